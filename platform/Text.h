#pragma once
// Text helpers on ICU. "Characters" are user-perceived characters
// (extended grapheme clusters). All texts are UTF-8; helpers that return text
// repair ill-formed input first (one U+FFFD per maximal ill-formed subsequence).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet::text {

// Replaces each maximal ill-formed subsequence with one U+FFFD.
std::string repairUTF8(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);

size_t characterCount(std::string_view text);
std::string characterPrefix(std::string_view text, size_t count);
std::string characterSuffix(std::string_view text, size_t count);
// Byte offsets of every character boundary, from 0 to text.size() inclusive,
// into the bytes given (each ill-formed subsequence counts as one character).
std::vector<size_t> characterBoundaries(std::string_view text);

// Unicode category Zs plus U+0009.
bool isSpaceOrTab(char32_t c);
// The Unicode White_Space property.
bool isWhiteSpaceOrLineBreak(char32_t c);
std::string trimSpacesAndTabs(std::string_view text);
std::string trimWhiteSpace(std::string_view text);

// An optional sign, ASCII digits only, the whole text, within 64 bits.
std::optional<int64_t> parseInt64(std::string_view text);
// A count or index as std::to_string writes it: ASCII digits only, no sign,
// no leading zero (but "0" itself), within 64 bits.
std::optional<int64_t> parseIndex(std::string_view text);

// NFC, then full case folding: for case-insensitive matching.
std::string foldCase(std::string_view text);
// Per code point, locale-independent lowercasing (simple mapping).
std::string lowercaseCodePoints(std::string_view text);
// Every decimal digit of any script (general category Nd: Arabic-Indic,
// Devanagari, fullwidth ...) replaced by the ASCII digit of its value; every
// other code point, other numerics included (circled digits, fractions),
// kept as it is. Ill-formed input is repaired.
std::string asciiDigits(std::string_view text);

// Text for one log line: backslashes, C0 controls, DEL and the C1 controls
// (U+0080 to U+009F) escaped, so outside text can neither start a line of
// its own nor steer a terminal.
std::string escapeForLog(std::string_view text);

// Decodes valid UTF-8 (ill-formed bytes become U+FFFD).
std::u32string decodeUTF8(std::string_view text);
std::string encodeUTF8(std::u32string_view text);
void appendUTF8(std::string& out, char32_t c);
// Bytes of the well-formed UTF-8 sequence at bytes[i], or 0 when it is ill-formed.
size_t wellFormedLength(std::string_view bytes, size_t i);

// ICU regular expression (same syntax as the platform's NSRegularExpression).
class Regex {
public:
    // Throws std::invalid_argument for a bad pattern.
    explicit Regex(std::string_view pattern, bool caseInsensitive = false);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // Whole-text match (ICU matches()).
    bool matches(std::string_view text) const;
    // Any match within the text. Offsets index the bytes given; ICU reads an
    // ill-formed byte as U+FFFD.
    bool search(std::string_view text) const;
    struct Match {
        size_t begin = 0;  // byte offsets into the searched text
        size_t end = 0;
        std::vector<std::optional<std::pair<size_t, size_t>>> groups;  // group 1..n
    };
    std::optional<Match> firstMatch(std::string_view text) const;
    std::vector<Match> allMatches(std::string_view text) const;
    // ICU replacement syntax ($1 for groups).
    std::string replaceAll(std::string_view text, std::string_view replacement) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace scrivlet::text
