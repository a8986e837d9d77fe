/*
 * Turns JSON bytes into nlohmann values, converts those strictly to C++ types and writes them back
 * as text. parse() measures nesting on the raw bytes before nlohmann builds anything. The typed
 * require and optional readers fetch a member through required() or present(), hand it to one of
 * the as... converters and throw JSONError naming the key when the type is wrong. The second half
 * is a recursive-descent reader with one cursor over the bytes, for documents whose oversized
 * numbers must come back as infinities. Such an infinity passes through asDouble(), while dump()
 * refuses it.
 */
#include "platform/JSON.h"

#include "platform/Text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace scrivlet::json {

namespace {

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// find() on a value that is not an object just returns end(), so without this check an array or a
// text would pass for an object that lacks the member.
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

// Absent and null get separate messages. The reference points into object, so it lasts only as
// long as object is alive and unchanged.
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

// T is deduced from the converter, so the converter alone decides both the accepted types and the
// result type.
template <typename T>
T requireAs(const Json& object, std::string_view key, std::optional<T> (*convert)(const Json&), const char* expected) {
    auto value = convert(required(object, key));
    if (!value) wrongType(key, expected);
    return *value;
}

// Absent and null end here as nothing, but a wrong type still throws: with asInt64, {"n":null}
// gives nothing and {"n":"5"} throws.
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
            // Skips the escaped character too, so the quote in \" does not end the text.
            if (c == '\\') ++i;
            else if (c == '"') inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            // With limit 2, "[[1]]" reaches depth 2 and passes, while "[[[" fails at its third
            // bracket.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned
            // count. Bracket kinds are not matched here; "[}" is refused by the parser.
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parse(std::string_view bytes) {
    if (!nestsWithin(bytes, kMaxDepth)) return std::nullopt;
    // The false turns exceptions off: a syntax error comes back as a discarded value, tested next,
    // instead of being thrown.
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<int64_t> asInt64(const Json& value) {
    // nlohmann stores non-negative integers as unsigned.
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        // 9223372036854775807 passes; 9223372036854775808 is refused, as the cast below would make
        // it negative.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    // is_number_integer() is also true for unsigned values, so the unsigned branch has to come
    // first with its range check.
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        // An integral float counts as an integer: 3.0 gives 3, while 3.5 and 1e19 give nothing.
        // The range test must precede the cast, which is undefined for a double outside int64_t.
        double d = value.get<double>();
        // 2^63 is exactly representable; the range is [-2^63, 2^63).
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. An infinity is
// returned as it is, so a caller that needs a finite number must test for it.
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

// Checks the type itself rather than through requireAs(), which returns by value; the caller gets
// a reference into object, with no copy of the array.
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

// Recurses once per nesting level and stops at the first hit. Iterating an object visits its
// member values; integers cannot be non-finite and fall under default.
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
        // -1 means no line breaks or indentation, and false keeps non-ASCII characters as raw
        // UTF-8. The strict handler throws on ill-formed UTF-8, which the catch turns into
        // JSONError.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        throw JSONError(std::string("cannot write JSON: ") + e.what());
    }
}

// The fallback is "{}" whatever the type of value, so an array holding an infinity also comes back
// as an empty object. The catch covers every exception, since one leaving a noexcept function
// would end the process.
std::string dumpOrEmptyObject(const Json& value) noexcept {
    try {
        if (containsNonFinite(value)) return "{}";
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

}  // namespace scrivlet::json

// ---------------------------------------------------------------------------
// parseKeepingOverflow: a small RFC 8259 reader. nlohmann refuses a whole
// document for one number beyond the double range; this one reads it as an
// infinity and leaves the judgement to the caller. Everything else is read as
// nlohmann reads it, number types included.

namespace scrivlet::json {

namespace {

// Inside this unnamed namespace the name hides the header's kMaxDepth of 128. parse() stands above
// this line and sees only the 128; moved below it, its unqualified kMaxDepth would be ambiguous.
constexpr int kMaxDepth = 512;

// Decimal points are read in the C locale whatever the process's locale.
locale_t cLocale() {
    // Created once, on first use, and kept for the life of the process.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Serves for one document: the cursor is not reset after read(). The bytes are viewed, not copied,
// so they must outlive the reader.
class OverflowKeepingReader {
public:
    explicit OverflowKeepingReader(std::string_view bytes) : s_(bytes) {}

    std::optional<Json> read() {
        // A leading UTF-8 byte order mark is skipped, as nlohmann does.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
        Json value;
        if (!readValue(value, 0)) return std::nullopt;
        skipSpace();
        // Anything but white space after the value refuses the document, so "1 2" fails although
        // "1" was read.
        if (i_ != s_.size()) return std::nullopt;
        return value;
    }

private:
    std::string_view s_;
    // The next unread byte. It must not pass s_.size(), because s_.substr(i_, ...) throws beyond
    // the end. A failed method leaves it where it stopped; false then travels up to read() without
    // a second attempt.
    size_t i_ = 0;

    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool literal(std::string_view word) {
        // Near the end substr() returns a shorter view, which simply compares unequal. For "truex"
        // the "x" stays unread and the caller refuses it.
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // depth counts the arrays and objects around this value, 0 at the top. Only an opening bracket
    // raises it, so the container methods pass their own depth on unchanged.
    bool readValue(Json& out, int depth) {
        skipSpace();
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
        case '{': return readObject(out, depth + 1);
        case '[': return readArray(out, depth + 1);
        case '"': {
            std::string text;
            if (!readString(text)) return false;
            out = std::move(text);
            return true;
        }
        case 't': out = true; return literal("true");
        case 'f': out = false; return literal("false");
        case 'n': out = nullptr; return literal("null");
        // Every other character lands here, stray brackets included; readNumber() refuses what
        // does not start a number.
        default: return readNumber(out);
        }
    }

    bool readObject(Json& out, int depth) {
        // Level 512 is accepted and 513 refused, which also bounds the recursion between
        // readValue() and the container methods.
        if (depth > kMaxDepth) return false;
        ++i_;
        out = Json::object();
        skipSpace();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            skipSpace();
            // The loop returns here after a comma, so {"a":1,} fails for want of a key.
            if (i_ >= s_.size() || s_[i_] != '"') return false;
            std::string key;
            if (!readString(key)) return false;
            skipSpace();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            Json value;
            if (!readValue(value, depth)) return false;
            out[key] = std::move(value);  // a repeated key keeps the last value
            skipSpace();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            if (s_[i_] != ',') return false;
            ++i_;
        }
    }

    bool readArray(Json& out, int depth) {
        if (depth > kMaxDepth) return false;
        ++i_;
        out = Json::array();
        skipSpace();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            Json value;
            // In "[1,]" this call meets the bracket and fails, which refuses the trailing comma.
            if (!readValue(value, depth)) return false;
            out.push_back(std::move(value));
            skipSpace();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ']') {
                ++i_;
                return true;
            }
            if (s_[i_] != ',') return false;
            ++i_;
        }
    }

    bool hex4(uint32_t& value) {
        if (i_ + 4 > s_.size()) return false;
        value = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // Must be called with the cursor on the opening quote; on success it stands just past the
    // closing one.
    bool readString(std::string& out) {
        ++i_;  // the opening quote
        for (;;) {
            if (i_ >= s_.size()) return false;
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // Raw control characters are refused; they have to be written as escapes.
            if (c < 0x20) return false;
            if (c >= 0x80) {
                size_t n = text::wellFormedLength(s_, i_);
                if (n == 0) return false;
                out.append(s_.substr(i_, n));
                i_ += n;
                continue;
            }
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t unit = 0;
                if (!hex4(unit)) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate first
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    uint32_t low = 0;
                    if (s_.substr(i_, 2) != "\\u") return false;
                    i_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                text::appendUTF8(out, static_cast<char32_t>(unit));
                break;
            }
            default: return false;
            }
        }
    }

    bool digits() {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    // Checks the JSON grammar by hand first, because strtod() alone would also take forms such as
    // "0x10" or "inf".
    bool readNumber(Json& out) {
        size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        if (s_[i_] == '0') {
            // No digits may follow a leading zero: "012" is read as 0, and the leftover "12" makes
            // the caller refuse the document.
            ++i_;
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            digits();
        } else {
            return false;
        }
        bool integral = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            integral = false;
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        // The copy supplies the terminating null the C functions need; the view itself need not
        // have one.
        const std::string token(s_.substr(start, i_ - start));
        char* end = nullptr;
        if (integral) {
            // Must be cleared first, since a successful conversion leaves an older errno in place.
            errno = 0;
            if (negative) {
                long long value = strtoll_l(token.c_str(), &end, 10, cLocale());
                if (errno == 0) {
                    out = static_cast<int64_t>(value);
                    return true;
                }
            } else {
                // 18446744073709551615 still fits; 18446744073709551616 sets errno and falls
                // through to strtod_l(), becoming a double. Too small a negative integer does the
                // same.
                unsigned long long value = strtoull_l(token.c_str(), &end, 10, cLocale());
                if (errno == 0) {
                    out = static_cast<uint64_t>(value);
                    return true;
                }
            }
        }
        out = strtod_l(token.c_str(), &end, cLocale());  // beyond the range: an infinity
        return true;
    }
};

}  // namespace

std::optional<Json> parseKeepingOverflow(std::string_view bytes) { return OverflowKeepingReader(bytes).read(); }

}  // namespace scrivlet::json
