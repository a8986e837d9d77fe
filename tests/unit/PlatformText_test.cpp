/*
 * Checks the text helpers against literal bytes: UTF-8 repair, user-perceived characters, white
 * space, strict integer parsing, case mapping, digit conversion and regular expressions. Each test
 * stands alone and calls the helpers directly; the one value they share is the replacement
 * character that expected strings are built from. The table-driven tests stream a row's name or
 * input into the assertion, so a failure points at its row. Non-ASCII text is written as byte
 * escapes, which keeps byte counts and offsets visible.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

using namespace scrivlet::text;

namespace {

// A std::string rather than a literal, so that R + R and "a" + R concatenate.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A row whose expected text equals its input is a well-formed one; the validity check relies on
// that.
struct RepairCase {
    const char* name;
    std::string input;
    std::string expected;
};

// One U+FFFD replaces each longest prefix of a well-formed sequence, or a single byte where no
// such prefix exists. E1 80 cut short therefore gives one, while the surrogate ED A0 80 gives
// three, because A0 can never follow ED.
TEST(PlatformText, RepairReplacesEachMaximalSubpart) {
    // The NUL row passes its length, since a string built from a plain literal would end at the
    // NUL. One row splits its literal after \xAF because a hex escape goes on for as long as hex
    // digits follow.
    const RepairCase cases[] = {
        {"valid ascii", "abc", "abc"},
        {"valid multibyte", "\xE2\x82\xAC \xF0\x9D\x84\x9E \xC3\xA9", "\xE2\x82\xAC \xF0\x9D\x84\x9E \xC3\xA9"},
        {"mixed truncations (Unicode table 3-8)", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", R + R + R + R + R + R + R + R + "A"},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", R + R + R + R + R + R + R + R + "A"},
        {"beyond U+10FFFF and stray bytes", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", R + R + R + R + R + "A" + R + R + "B"},
        {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
        {"truncated at the end", "ab\xE2\x82", "ab" + R},
        {"lone continuation", "\x80", R},
        {"F5 and above", "\xF5\xF8\xFE", R + R + R},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
        // ASCII is skipped eight bytes at a time: units on either side of a window's edge.
        {"stray byte right after eight ASCII", "abcdefgh\x80ijklmnopq", "abcdefgh" + R + "ijklmnopq"},
        {"stray byte closing a window", "abcdefg\xFFhijklmnop", "abcdefg" + R + "hijklmnop"},
        {"multibyte across a window's edge", "abcdefg\xC3\xA9hijklmnop\xE2\x82\xAC",
         "abcdefg\xC3\xA9hijklmnop\xE2\x82\xAC"},
        {"truncated after two windows", "0123456789abcdef\xE2\x82", "0123456789abcdef" + R},
        {"ill-formed between long runs", "0123456789abcdef\xC0\xAF" "0123456789abcdef",
         "0123456789abcdef" + R + R + "0123456789abcdef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUTF8(c.input), c.expected) << c.name;
        // Repair leaves well-formed text alone, so validity follows from comparing the two
        // columns.
        EXPECT_EQ(isValidUTF8(c.input), c.input == c.expected) << c.name;
        EXPECT_TRUE(isValidUTF8(repairUTF8(c.input))) << c.name;
        // Decoding has to replace the same subparts as repairUTF8, or the round trip would differ
        // from the expected text.
        EXPECT_EQ(encodeUTF8(decodeUTF8(c.input)), c.expected) << c.name;
    }
}

// The same n is taken from both ends: prefix holds the first n characters, suffix the last n.
struct GraphemeCase {
    const char* name;
    std::string text;
    size_t count;
    size_t n;
    std::string prefix;
    std::string suffix;
};

TEST(PlatformText, CharactersAreGraphemeClusters) {
    // Man, woman and girl joined by two U+200D: five code points and 18 bytes, yet one character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // A flag is a pair of regional indicators. Put side by side, fr and de are four indicators in
    // a row, which must be paired from the start to count as 2.
    const std::string fr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    const std::string eAcute = "e\xCC\x81";  // e + combining acute
    // In the CR LF row the prefix and the suffix of 2 both contain the line break, because
    // "a\r\nb" has only three characters. An n beyond the length gives the whole text, and 0 gives
    // an empty one.
    const GraphemeCase cases[] = {
        {"empty", "", 0, 1, "", ""},
        {"ascii", "hello", 5, 2, "he", "lo"},
        {"combining mark", eAcute + "cole", 5, 1, eAcute, "e"},
        {"stacked marks", "a\xCC\x81\xCC\xA3" "b", 2, 1, "a\xCC\x81\xCC\xA3", "b"},
        {"emoji ZWJ family", family + "x", 2, 1, family, "x"},
        {"CR LF is one", "a\r\nb", 3, 2, "a\r\n", "\r\nb"},
        {"flags", fr + de, 2, 1, fr, de},
        {"count beyond length", "ab", 2, 5, "ab", "ab"},
        {"zero", "ab", 2, 0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(characterCount(c.text), c.count) << c.name;
        EXPECT_EQ(characterPrefix(c.text, c.n), c.prefix) << c.name;
        EXPECT_EQ(characterSuffix(c.text, c.n), c.suffix) << c.name;
        auto bounds = characterBoundaries(c.text);
        // Both ends are listed, so five characters give six offsets, and empty text gives the
        // single offset 0 that is front and back at once.
        EXPECT_EQ(bounds.size(), c.count + 1) << c.name;
        EXPECT_EQ(bounds.front(), 0u) << c.name;
        EXPECT_EQ(bounds.back(), c.text.size()) << c.name;
    }
}

TEST(PlatformText, BoundariesOfIllFormedTextIndexTheGivenBytes) {
    // FF is a character by itself at offset 1; E2 82 is one truncated sequence covering offsets 2
    // and 3. The literal is split because b is a hex digit and would join the escape before it.
    const std::string text = "a\xFF\xE2\x82" "b";
    // In the repaired text, where each U+FFFD takes three bytes, the offsets would be 0, 1, 4, 7,
    // 8. Callers slice the bytes they passed in, so those are the ones indexed.
    EXPECT_EQ(characterBoundaries(text), (std::vector<size_t>{0, 1, 2, 4, 5}));
    EXPECT_EQ(characterCount(text), 4u);
    // The prefix, unlike the offsets, comes back repaired.
    EXPECT_EQ(characterPrefix(text, 2), "a" + R);
}

// The narrow set lies inside the wide one; what separates them are the line breaks, vertical tab
// and form feed. The zero-width characters U+200B and U+FEFF belong to neither.
TEST(PlatformText, TwoWhiteSpaceSets) {
    struct Case {
        char32_t c;
        bool spaceOrTab;
        bool whiteSpace;
    };
    const Case cases[] = {
        {U' ', true, true},       {U'\t', true, true},       {0x00A0, true, true},  {0x3000, true, true},
        {0x2003, true, true},     {0x202F, true, true},      {U'\n', false, true},  {U'\r', false, true},
        {0x000B, false, true},    {0x000C, false, true},     {0x0085, false, true}, {0x2028, false, true},
        {0x2029, false, true},    {U'a', false, false},      {0x200B, false, false}, {0xFEFF, false, false},
        {0x180E, false, false},
    };
    for (const auto& c : cases) {
        // The cast makes the stream print a hexadecimal code point instead of being handed a
        // character type.
        EXPECT_EQ(isSpaceOrTab(c.c), c.spaceOrTab) << std::hex << static_cast<uint32_t>(c.c);
        EXPECT_EQ(isWhiteSpaceOrLineBreak(c.c), c.whiteSpace) << std::hex << static_cast<uint32_t>(c.c);
    }
}

TEST(PlatformText, TrimmingDecodesCodePoints) {
    // The line feed is outside the narrow set, so trimming from the right stops at once and the
    // space before it stays.
    EXPECT_EQ(trimSpacesAndTabs("\xC2\xA0\t x y \n"), "x y \n");
    EXPECT_EQ(trimSpacesAndTabs("\xE3\x80\x80x\xE3\x80\x80"), "x");
    // The wide set also takes the line feed after the ideographic space and the closing U+2028.
    EXPECT_EQ(trimWhiteSpace("\xE3\x80\x80\n x\xE2\x80\xA8"), "x");
    EXPECT_EQ(trimWhiteSpace("\r\n\t "), "");
    EXPECT_EQ(trimWhiteSpace(""), "");
    // U+00E0 ends in byte A0, which must not be mistaken for a no-break space.
    EXPECT_EQ(trimSpacesAndTabs("\xC3\xA0"), "\xC3\xA0");
    // FF is not white space, so it stops the trimming, and it comes out repaired.
    EXPECT_EQ(trimWhiteSpace("  \xFF "), R);
}

// Accepts one optional sign and then at least one ASCII digit, with nothing before or after.
// Leading zeros are fine.
TEST(PlatformText, ParseInt64IsStrict) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    // Each limit stands next to its neighbour one step outside. Overflow gives no value instead of
    // the nearest limit.
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++7", std::nullopt},
        {"+-7", std::nullopt},
        {"-+7", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"7a", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
        {"\xD9\xA1\xD9\xA2", std::nullopt},  // Arabic-Indic one, two
        {"\xEF\xBC\x91", std::nullopt},      // fullwidth one
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.expected) << '"' << c.text << '"';
}

// Stricter than parseInt64: each number has just one accepted spelling, so different texts can't
// name the same index. "7" passes, while "007" and "+7" don't.
TEST(PlatformText, ParseIndexTakesOnlyWhatToStringWrites) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"499", 499},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"00", std::nullopt},
        {"007", std::nullopt},
        {"+7", std::nullopt},
        {"-7", std::nullopt},
        {"-0", std::nullopt},
        {" 7", std::nullopt},
        {"7a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIndex(c.text), c.expected) << '"' << c.text << '"';
}

// Normalizing first makes composed and decomposed spellings of one word compare equal; folding
// then removes case.
TEST(PlatformText, FoldCaseNormalizesThenFolds) {
    const std::string ecoleNFC = "\xC3\xA9" "cole";
    const std::string ecoleNFD = "e\xCC\x81" "cole";
    EXPECT_EQ(foldCase("\xC3\x89" "COLE"), ecoleNFC);
    EXPECT_EQ(foldCase(ecoleNFC), ecoleNFC);
    EXPECT_EQ(foldCase(ecoleNFD), ecoleNFC);
    EXPECT_EQ(foldCase("E\xCC\x81" "COLE"), ecoleNFC);
    // Folding may lengthen the text in characters: sharp s becomes "ss", which lets it match the
    // capital spelling below.
    EXPECT_EQ(foldCase("Stra\xC3\x9F" "e"), "strasse");
    EXPECT_EQ(foldCase("STRASSE"), "strasse");
    // Comparing the two results with each other is enough: what matters is that both sigmas land
    // on the same letter.
    EXPECT_EQ(foldCase("\xCE\xA3"), foldCase("\xCF\x82"));  // capital sigma, final sigma
}

// Unlike foldCase, this maps one code point to one code point, so sharp s stays as it is.
TEST(PlatformText, LowercaseIsPerCodePoint) {
    EXPECT_EQ(lowercaseCodePoints("\xC3\x89" "COLE"), "\xC3\xA9" "cole");
    EXPECT_EQ(lowercaseCodePoints("Stra\xC3\x9F" "E"), "stra\xC3\x9F" "e");  // no expansion
    EXPECT_EQ(lowercaseCodePoints("I"), "i");  // no Turkish locale
    EXPECT_EQ(lowercaseCodePoints("A\r\nB"), "a\r\nb");
}

TEST(PlatformText, AsciiDigitsReadsDecimalDigitsOfEveryScript) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Only characters with a decimal digit value are converted, one by one: Bengali five, ASCII 7
    // and Thai eight give "578". Circled, superscript, fraction and Roman forms have numeric
    // values too, but are kept.
    const Case cases[] = {
        {"ASCII", "120345", "120345"},
        {"Arabic-Indic", "\xD9\xA1\xD9\xA2\xD9\xA0\xD9\xA3\xD9\xA4\xD9\xA9", "120349"},
        {"extended Arabic-Indic (Persian)", "\xDB\xB1\xDB\xB2\xDB\xB0\xDB\xB3\xDB\xB4\xDB\xB9", "120349"},
        {"Devanagari", "\xE0\xA5\xA7\xE0\xA5\xA8\xE0\xA5\xA6\xE0\xA5\xA9\xE0\xA5\xAA\xE0\xA5\xAF", "120349"},
        {"fullwidth", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x99", "120349"},
        {"Bengali and Thai mixed with ASCII", "\xE0\xA7\xAB" "7" "\xE0\xB9\x98", "578"},
        {"mathematical bold digit (outside the BMP)", "\xF0\x9D\x9F\x8F", "1"},
        {"circled digit one is not a decimal digit", "\xE2\x91\xA0", "\xE2\x91\xA0"},
        {"vulgar fraction one half", "\xC2\xBD", "\xC2\xBD"},
        {"superscript two", "\xC2\xB2", "\xC2\xB2"},
        {"Roman numeral one", "\xE2\x85\xA0", "\xE2\x85\xA0"},
        {"letters and spaces kept", "a \xD9\xA1" "b", "a 1b"},
        {"ill-formed byte repaired", "1\xFF" "2", "1\xEF\xBF\xBD" "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(asciiDigits(c.text), c.expected) << c.name;
}

TEST(PlatformText, RegexUsesICU) {
    Regex digits("([0-9]+)-([a-z]+)?");
    // matches() needs the pattern to cover the whole text, so a trailing "!" defeats it, whereas
    // search() accepts a hit anywhere.
    EXPECT_TRUE(digits.matches("12-ab"));
    EXPECT_FALSE(digits.matches("12-ab!"));
    EXPECT_TRUE(digits.search("x 12- y"));

    // The accented letter takes two bytes, so b begins at 2, although it is the second character.
    auto m = Regex("b(x)?").firstMatch("\xC3\xA9" "b");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->begin, 2u);  // byte offsets
    EXPECT_EQ(m->end, 3u);
    // The whole match isn't counted among the groups. A group that took no part is present but
    // empty, which keeps group numbers stable.
    ASSERT_EQ(m->groups.size(), 1u);
    EXPECT_FALSE(m->groups[0]);

    auto all = Regex("[0-9]+").allMatches("a1 22 \xE2\x82\xAC" "333");
    ASSERT_EQ(all.size(), 3u);
    // "a1 22 " is six bytes and the euro sign three, so 333 covers bytes 9 to 12, end excluded.
    EXPECT_EQ(all[2].begin, 9u);
    EXPECT_EQ(all[2].end, 12u);

    EXPECT_EQ(Regex("(\\w+)@").replaceAll("me@ you@", "<$1>"), "<me> <you>");
    // The second argument turns on case-insensitive matching, which must also work outside ASCII.
    EXPECT_TRUE(Regex("\xC3\xA9" "cole", true).matches("\xC3\x89" "COLE"));
    EXPECT_FALSE(Regex("abc").matches("ABC"));
    // A malformed pattern is reported when the Regex is built, before any text is matched.
    EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
    // \s follows Unicode white space, as on the original platform.
    EXPECT_TRUE(Regex("a\\sb").matches("a\xE3\x80\x80" "b"));
}

}  // namespace
