#include "platform/JSON.h"

#include <cmath>
#include <limits>

namespace scrivlet::json {

namespace {

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

void requireObjectValue(const Json& object, std::string_view key) {
    if (!object.is_object()) throw JSONError("cannot read member " + quoted(key) + " of a value that is not an object");
}

// The member, or nullptr when absent or null.
const Json* present(const Json& object, std::string_view key) {
    requireObjectValue(object, key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& required(const Json& object, std::string_view key) {
    requireObjectValue(object, key);
    auto it = object.find(key);
    if (it == object.end()) throw JSONError("missing member " + quoted(key));
    if (it->is_null()) throw JSONError("member " + quoted(key) + " is null");
    return *it;
}

[[noreturn]] void wrongType(std::string_view key, const char* expected) {
    throw JSONError("member " + quoted(key) + " is not " + expected);
}

template <typename T>
T requireAs(const Json& object, std::string_view key, std::optional<T> (*convert)(const Json&), const char* expected) {
    auto value = convert(required(object, key));
    if (!value) wrongType(key, expected);
    return *value;
}

template <typename T>
std::optional<T> optionalAs(const Json& object, std::string_view key, std::optional<T> (*convert)(const Json&),
                            const char* expected) {
    const Json* member = present(object, key);
    if (!member) return std::nullopt;
    auto value = convert(*member);
    if (!value) wrongType(key, expected);
    return value;
}

// Whether arrays and objects nest at most limit deep. Brackets inside texts
// do not count; what is not JSON at all is left for the parser to refuse.
bool nestsWithin(std::string_view bytes, size_t limit) {
    size_t depth = 0;
    bool inText = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inText) {
            if (c == '\\') ++i;
            else if (c == '"') inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parse(std::string_view bytes) {
    if (!nestsWithin(bytes, kMaxDepth)) return std::nullopt;
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<int64_t> asInt64(const Json& value) {
    // nlohmann stores non-negative integers as unsigned.
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 is exactly representable; the range is [-2^63, 2^63).
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> asDouble(const Json& value) {
    if (!value.is_number()) return std::nullopt;  // booleans are not numbers here
    return value.get<double>();
}

std::optional<bool> asBool(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::string> asString(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) throw JSONError(std::string(what) + " is not an object");
    return value;
}

int64_t requireInt64(const Json& object, std::string_view key) { return requireAs(object, key, asInt64, "an integer"); }

double requireDouble(const Json& object, std::string_view key) { return requireAs(object, key, asDouble, "a number"); }

bool requireBool(const Json& object, std::string_view key) { return requireAs(object, key, asBool, "a boolean"); }

std::string requireString(const Json& object, std::string_view key) {
    return requireAs(object, key, asString, "a string");
}

const Json& requireArray(const Json& object, std::string_view key) {
    const Json& member = required(object, key);
    if (!member.is_array()) wrongType(key, "an array");
    return member;
}

const Json& requireMember(const Json& object, std::string_view key) { return required(object, key); }

std::optional<int64_t> optionalInt64(const Json& object, std::string_view key) {
    return optionalAs(object, key, asInt64, "an integer");
}

std::optional<double> optionalDouble(const Json& object, std::string_view key) {
    return optionalAs(object, key, asDouble, "a number");
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
    return optionalAs(object, key, asBool, "a boolean");
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    return optionalAs(object, key, asString, "a string");
}

const Json* optionalMember(const Json& object, std::string_view key) { return present(object, key); }

bool containsNonFinite(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            return !std::isfinite(value.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            for (const Json& element : value)
                if (containsNonFinite(element)) return true;
            return false;
        default:
            return false;
    }
}

std::string dump(const Json& value) {
    // nlohmann would write NaN and infinity as null: a document our own reader refuses.
    if (containsNonFinite(value)) throw JSONError("cannot write a non-finite number");
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        throw JSONError(std::string("cannot write JSON: ") + e.what());
    }
}

std::string dumpOrEmptyObject(const Json& value) noexcept {
    try {
        if (containsNonFinite(value)) return "{}";
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

}  // namespace scrivlet::json
