/*
 * Decodes, repairs, measures, trims and searches UTF-8 text, with its own byte decoder for
 * validation and ICU for character breaks, normalization and regular expressions. The repair,
 * validity and code point walks all advance by what decodeOne returns, and trimming uses it to
 * test one code point at a time. Trimming, prefix, suffix, folding and regex replacement first
 * pass their input through validOrRepaired, while character boundaries and match offsets stay tied
 * to the caller's bytes. State kept between calls is the per-thread break iterator, given new text
 * on each use, and the compiled pattern inside each Regex.
 */
#include "platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace scrivlet::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at bytes[i]. On success returns its length and sets c;
// otherwise returns 0 and sets length to the maximal subpart of an ill-formed
// sequence (at least 1 byte), as Unicode's "U+FFFD substitution of maximal
// subparts" practice defines it.
size_t decodeOne(std::string_view bytes, size_t i, char32_t& c, size_t& badLength) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range allowed for the second byte
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to the one-byte
    // error case, as do stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would be overlong, and after ED one above 9F would
        // encode a surrogate. The F0 and F4 limits below likewise shut out overlong forms and
        // values above U+10FFFF.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        badLength = 1;
        return 0;
    }
    // Keeps the payload bits of the lead byte: for length 3 the mask is 0x0F. E2 82 AC starts as
    // 0x2, becomes 0x82, then 0x20AC.
    char32_t value = b0 & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        size_t at = i + k;
        unsigned char lo = k == 1 ? low : 0x80;
        unsigned char hi = k == 1 ? high : 0xBF;
        if (at >= bytes.size() || byte(at) < lo || byte(at) > hi) {
            // The failing byte is not counted, so the caller decodes it afresh: E2 82 41 reports 2
            // and the 41 survives as "A". A sequence cut off by the end of the input is reported
            // the same way.
            badLength = k;
            return 0;
        }
        value = (value << 6) | (byte(at) & 0x3F);
    }
    c = value;
    return length;
}

// The end of the run of ASCII bytes from bytes[i], eight bytes at a time:
// most text the host handles (request heads, JSON, SQL results) is ASCII.
size_t asciiRunEnd(std::string_view bytes, size_t i) {
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    while (i + 8 <= bytes.size()) {
        uint64_t word;
        // memcpy because the address may be unaligned for a uint64_t. Byte order does not matter,
        // since the mask tests the same bit in each byte.
        std::memcpy(&word, bytes.data() + i, sizeof word);
        // Some byte in this word is not ASCII; the byte loop below finds which one.
        if (word & kHighBits) break;
        i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A UText over UTF-8 bytes: native indexes are byte offsets.
struct UTF8Text {
    // The UText reads the given bytes in place, so they must outlive this object.
    UText* text = nullptr;
    explicit UTF8Text(std::string_view bytes) {
        UErrorCode status = U_ZERO_ERROR;
        text = utext_openUTF8(nullptr, bytes.data(), static_cast<int64_t>(bytes.size()), &status);
        if (U_FAILURE(status)) throw std::runtime_error("utext_openUTF8 failed");
    }
    ~UTF8Text() { utext_close(text); }
    UTF8Text(const UTF8Text&) = delete;
    UTF8Text& operator=(const UTF8Text&) = delete;
};

// Creating a break iterator loads rules; keep one per thread.
icu::BreakIterator& characterIterator() {
    // If the initializer throws, the variable stays uninitialized and the next call on this thread
    // tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("ICU character break iterator unavailable");
        return made;
    }();
    return *iterator;
}

// Needs well-formed text. The result starts with 0 and ends with text.size(), so n characters give
// n + 1 entries and empty text gives just {0}. An "e" followed by U+0301 (two bytes) is one
// character and gives {0, 3}.
std::vector<size_t> boundariesOfValid(std::string_view text) {
    std::vector<size_t> out{0};
    if (text.empty()) return out;
    UTF8Text utext(text);
    icu::BreakIterator& it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    it.setText(utext.text, status);
    if (U_FAILURE(status)) throw std::runtime_error("BreakIterator::setText failed");
    for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next()) out.push_back(static_cast<size_t>(b));
    // Leave no reference to the UText we are about to close.
    it.setText(icu::UnicodeString());
    // Callers count and slice by the last entry, so it has to be the text's end.
    if (out.back() != text.size()) out.push_back(text.size());
    return out;
}

// Walks the bytes as code points and maximal ill-formed subparts; an
// ill-formed unit is visited as U+FFFD.
template <typename Visit>
void forEachUnit(std::string_view bytes, Visit visit) {
    // Both branches advance by at least one byte, so the walk ends. Each unit is a view into
    // bytes, which lets characterBoundaries compute its offset from the data pointer.
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t c = 0;
        size_t bad = 0;
        size_t n = decodeOne(bytes, i, c, bad);
        if (n > 0) {
            visit(bytes.substr(i, n), c, true);
            i += n;
        } else {
            visit(bytes.substr(i, bad), kReplacement, false);
            i += bad;
        }
    }
}

std::string validOrRepaired(std::string_view text) {
    return isValidUTF8(text) ? std::string(text) : repairUTF8(text);
}

template <typename Predicate>
std::string trim(std::string_view input, Predicate isTrimmed) {
    // Once repaired, the text holds no ill-formed unit, and decoding from any lead byte succeeds.
    std::string text = validOrRepaired(input);
    size_t begin = 0, end = text.size();
    while (begin < end) {
        char32_t c = 0;
        size_t bad = 0;
        size_t n = decodeOne(text, begin, c, bad);
        if (n == 0 || !isTrimmed(c)) break;
        begin += n;
    }
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte. With "a" and U+00A0 (C2 A0), end is
        // 3, start moves from 2 to 1, and a trimmed space leaves end at 1.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        size_t bad = 0;
        size_t n = decodeOne(text, start, c, bad);
        if (n == 0 || !isTrimmed(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string repairUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Well-formed bytes are copied a run at a time, up to each ill-formed unit.
    size_t i = 0, kept = 0;
    // Bytes from kept to i are well-formed but not yet copied. For 61 FF 62 the scan stops at 1,
    // "a" and U+FFFD are appended, kept becomes 2, and the final append adds "b".
    while ((i = asciiRunEnd(bytes, i)) < bytes.size()) {
        char32_t c = 0;
        size_t bad = 0;
        if (size_t n = decodeOne(bytes, i, c, bad)) {
            i += n;
            continue;
        }
        out.append(bytes.substr(kept, i - kept));
        appendUTF8(out, kReplacement);
        i += bad;
        kept = i;
    }
    // Copies the tail after the last ill-formed unit, or the whole input if there was none.
    out.append(bytes.substr(kept));
    return out;
}

// Stops at the first ill-formed unit; empty input is valid.
bool isValidUTF8(std::string_view bytes) {
    size_t i = 0;
    while ((i = asciiRunEnd(bytes, i)) < bytes.size()) {
        char32_t c = 0;
        size_t bad = 0;
        size_t n = decodeOne(bytes, i, c, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::vector<size_t> characterBoundaries(std::string_view text) {
    if (!isValidUTF8(text)) {
        // Boundaries must fall between code points of the given bytes: treat
        // each ill-formed subpart as one character of its own.
        std::string repaired;
        std::vector<size_t> origin;  // repaired byte -> start of its unit in text
        forEachUnit(text, [&](std::string_view unit, char32_t, bool wellFormed) {
            if (wellFormed) repaired.append(unit);
            else appendUTF8(repaired, kReplacement);
            // resize fills only the bytes just appended, so all three bytes of a U+FFFD map to the
            // start of the unit it replaced. For 61 FF 62, origin is {0, 1, 1, 1, 2}.
            origin.resize(repaired.size(), static_cast<size_t>(unit.data() - text.data()));
        });
        // The last boundary equals repaired.size(), one past the mapped bytes, and needs an entry
        // too. In the example above, boundaries 0, 1, 4, 5 then map to 0, 1, 2, 3.
        origin.push_back(text.size());
        std::vector<size_t> out;
        for (size_t b : boundariesOfValid(repaired)) out.push_back(origin[b]);
        return out;
    }
    return boundariesOfValid(text);
}

size_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    return characterBoundaries(text).size() - 1;
}

std::string characterPrefix(std::string_view input, size_t count) {
    std::string text = validOrRepaired(input);
    std::vector<size_t> bounds = boundariesOfValid(text);
    // For "abc" the bounds are {0, 1, 2, 3}: a count of 2 cuts at bounds[2] and gives "ab", while
    // 3 returns the whole text.
    if (count + 1 >= bounds.size()) return text;
    return text.substr(0, bounds[count]);
}

std::string characterSuffix(std::string_view input, size_t count) {
    std::string text = validOrRepaired(input);
    std::vector<size_t> bounds = boundariesOfValid(text);
    if (count + 1 >= bounds.size()) return text;
    // Counts back from the end boundary: for "abc" and count 1 the index is 4 - 1 - 1 = 2, giving
    // "c". A count of 0 starts at the end and gives an empty string.
    return text.substr(bounds[bounds.size() - 1 - count]);
}

bool isSpaceOrTab(char32_t c) {
    // Tab is a control character, not a space separator, so it needs its own test. Line feeds and
    // U+2028 fail both tests and are kept by trimSpacesAndTabs.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isWhiteSpaceOrLineBreak(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string trimSpacesAndTabs(std::string_view text) { return trim(text, isSpaceOrTab); }

std::string trimWhiteSpace(std::string_view text) { return trim(text, isWhiteSpaceOrLineBreak); }

std::optional<int64_t> parseInt64(std::string_view text) {
    // std::from_chars takes '-' but not '+'; after a '+' only digits may follow.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this check "+-5" would be accepted as -5.
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value, 10);
    // Empty text and values outside 64 bits set error; trailing characters, as in "12a", leave ptr
    // short of end.
    if (error != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<int64_t> parseIndex(std::string_view text) {
    // Refuses "007" but lets "0" through, so each number has one accepted spelling.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Only digits get this far, so the sign handling in parseInt64 plays no part and overflow is
    // the one remaining reason for nullopt.
    return parseInt64(text);
}

std::string foldCase(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalizer unavailable");
    // Composing first makes "e" plus U+0301 fold to the same result as the single code point
    // U+00E9.
    icu::UnicodeString normalized = nfc->normalize(toUnicode(validOrRepaired(text)), status);
    if (U_FAILURE(status)) throw std::runtime_error("NFC normalization failed");
    // Full folding can lengthen the text: U+00DF becomes "ss".
    normalized.foldCase(U_FOLD_CASE_DEFAULT);
    return toUTF8(normalized);
}

std::string lowercaseCodePoints(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each code point maps to exactly one, without looking at its neighbours, so a capital sigma
    // at the end of a word becomes the ordinary small sigma, not the final form.
    for (char32_t c : decodeUTF8(text)) appendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    return out;
}

std::string asciiDigits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decodeUTF8(text)) {
        const auto scalar = static_cast<UChar32>(c);
        if (u_charType(scalar) == U_DECIMAL_DIGIT_NUMBER) {
            // U+0665 has digit value 5 and becomes '5', so two bytes shrink to one.
            out.push_back(static_cast<char>('0' + u_charDigitValue(scalar)));
        } else {
            appendUTF8(out, c);
        }
    }
    return out;
}

std::u32string decodeUTF8(std::string_view text) {
    std::u32string out;
    // Every unit holds at least one byte and yields one code point, so the byte count is enough
    // room.
    out.reserve(text.size());
    forEachUnit(text, [&](std::string_view, char32_t c, bool) { out.push_back(c); });
    return out;
}

// i must be below bytes.size(), because decodeOne reads the first byte without a bounds check.
size_t wellFormedLength(std::string_view bytes, size_t i) {
    char32_t c;
    size_t badLength = 0;
    return decodeOne(bytes, i, c, badLength);
}

void appendUTF8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the appended
    // bytes well-formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // U+1F600 gives F0 9F 98 80: the top three bits, then three groups of six.
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encodeUTF8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) appendUTF8(out, c);
    return out;
}

// --- Regex ---

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;

    // Matchers are not thread-safe; the pattern is, so each call gets its own.
    std::unique_ptr<icu::RegexMatcher> matcher(UText* input) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(status));
        if (U_FAILURE(status) || !m) throw std::runtime_error("ICU regex matcher unavailable");
        // The matcher reads the text through input and refers to the pattern, so the bytes, the
        // UText and this Impl must all stay alive while it is used.
        m->reset(input);
        return m;
    }
};

Regex::Regex(std::string_view pattern, bool caseInsensitive) : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    uint32_t flags = caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
    // Ill-formed bytes in the pattern become U+FFFD instead of being refused. Only the ICU error
    // name reaches the exception; the position in parseError is dropped.
    impl_->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), flags, parseError, status));
    if (U_FAILURE(status) || !impl_->pattern)
        throw std::invalid_argument("bad regular expression: " + std::string(u_errorName(status)));
}

// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type. A
// moved-from Regex has a null impl_ and may only be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::matches(std::string_view input) const {
    // Repairing a copy does no harm here, since no offsets are returned. The locals are destroyed
    // in reverse order: matcher, then UText, then the string beneath them.
    std::string text = validOrRepaired(input);
    UTF8Text utext(text);
    auto m = impl_->matcher(utext.text);
    UErrorCode status = U_ZERO_ERROR;
    bool result = m->matches(status);
    // An ICU error during matching counts as no match.
    return U_SUCCESS(status) && result;
}

bool Regex::search(std::string_view text) const { return firstMatch(text).has_value(); }

namespace {

// Call only after a successful find on m. Offsets are native UText indexes, hence bytes.
Regex::Match matchFrom(icu::RegexMatcher& m) {
    UErrorCode status = U_ZERO_ERROR;
    Regex::Match match;
    match.begin = static_cast<size_t>(m.start64(status));
    match.end = static_cast<size_t>(m.end64(status));
    for (int32_t g = 1; g <= m.groupCount(); ++g) {
        int64_t s = m.start64(g, status);
        int64_t e = m.end64(g, status);
        // A group that took no part starts at -1 and is stored as nullopt, so groups[g - 1] still
        // belongs to group g. With (a)|(b) on "b" the groups are nullopt and {0, 1}.
        if (U_FAILURE(status) || s < 0) match.groups.emplace_back(std::nullopt);
        else match.groups.emplace_back(std::make_pair(static_cast<size_t>(s), static_cast<size_t>(e)));
        // ICU calls do nothing when handed a failed status, so one bad group would otherwise blank
        // all later ones.
        status = U_ZERO_ERROR;
    }
    return match;
}

}  // namespace

std::optional<Regex::Match> Regex::firstMatch(std::string_view input) const {
    // Offsets must index the caller's bytes, so ill-formed input is not repaired
    // here: ICU reads each ill-formed byte as U+FFFD.
    UTF8Text utext(input);
    auto m = impl_->matcher(utext.text);
    UErrorCode status = U_ZERO_ERROR;
    // An ICU error yields nullopt, just like a text without a match.
    if (!m->find(0, status) || U_FAILURE(status)) return std::nullopt;
    return matchFrom(*m);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view input) const {
    UTF8Text utext(input);
    auto m = impl_->matcher(utext.text);
    // Each find resumes after the previous match: \d+ on "a12b3" gives {1, 3} and {4, 5}.
    std::vector<Match> out;
    while (m->find()) out.push_back(matchFrom(*m));
    return out;
}

std::string Regex::replaceAll(std::string_view input, std::string_view replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    // Works on a UTF-16 copy, which is fine because only text is returned. It is declared before m
    // so that it outlives the matcher.
    const icu::UnicodeString text = toUnicode(validOrRepaired(input));  // the matcher keeps a reference
    std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(text, status));
    if (U_FAILURE(status) || !m) throw std::runtime_error("ICU regex matcher unavailable");
    icu::UnicodeString result = m->replaceAll(toUnicode(replacement), status);
    // A reference in the replacement to a group the pattern lacks ends up here.
    if (U_FAILURE(status)) throw std::invalid_argument("bad regular expression replacement");
    return toUTF8(result);
}

std::string escapeForLog(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            // Doubling keeps the output unambiguous: a literal \x0a in the text comes out as
            // \\x0a, while a real line feed comes out as \x0a.
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: C1 controls, which some terminals obey like ESC sequences.
            const auto low = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[low >> 4];
            out += hex[low & 0xF];
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace scrivlet::text
