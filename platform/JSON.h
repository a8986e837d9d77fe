#pragma once
// Strict JSON reading and writing on nlohmann::json.
// Readers refuse what the platform's decoders refused: an integer refuses
// booleans, fractions and values outside 64 bits (an integral float is
// accepted); a number refuses booleans; a required member that is null fails;
// an absent or null optional member is absent; extra members are ignored.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace scrivlet {

using Json = nlohmann::json;

struct JSONError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace json {

// The deepest nesting of arrays and objects a document may have. No document
// of ours goes past about ten levels (Claude's tool inputs included); copying
// or writing a parsed value recurses once per level, and 128 levels of that
// stay far inside any thread's stack.
inline constexpr size_t kMaxDepth = 128;

// A value, or nothing when the bytes are not JSON or nest deeper than kMaxDepth.
std::optional<Json> parse(std::string_view bytes);
// The same reading, except that a number too large for a double becomes an
// infinity instead of refusing the whole document, and nesting deeper than
// 512 arrays and objects is refused. For readers that judge each number on
// its own. Numbers get the same types as in parse().
std::optional<Json> parseKeepingOverflow(std::string_view bytes);

// Value conversions; nothing when the value has another type.
std::optional<int64_t> asInt64(const Json& value);
std::optional<double> asDouble(const Json& value);
std::optional<bool> asBool(const Json& value);
std::optional<std::string> asString(const Json& value);

// Members of an object. The require* forms throw JSONError naming the key
// when the member is absent, null or of another type; the optional* forms
// return nothing for absent or null and throw for another type.
const Json& requireObject(const Json& value, std::string_view what);
int64_t requireInt64(const Json& object, std::string_view key);
double requireDouble(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);
const Json& requireMember(const Json& object, std::string_view key);
std::optional<int64_t> optionalInt64(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<std::string> optionalString(const Json& object, std::string_view key);
const Json* optionalMember(const Json& object, std::string_view key);  // null counts as absent

// True when a number anywhere inside is NaN or infinite.
bool containsNonFinite(const Json& value);
// Compact text with sorted keys; throws JSONError for non-finite numbers or
// text that is not valid UTF-8.
std::string dump(const Json& value);
// Compact text with sorted keys; ill-formed UTF-8 is written as U+FFFD, and
// "{}" comes back when the value cannot be written (non-finite numbers).
std::string dumpOrEmptyObject(const Json& value) noexcept;

}  // namespace json
}  // namespace scrivlet
