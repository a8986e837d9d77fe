/*
 * Pins down how the json helpers read and write: parse() returns an empty result for bad text,
 * while the require and optional readers throw JSONError when a member has the wrong type. The
 * reading tests mostly parse a small document through parsed() and then probe its members. The
 * writing tests check dump()'s exact bytes and its refusals, the fallback of dumpOrEmptyObject(),
 * and that written integers come back unchanged.
 */
#include "platform/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace scrivlet;

namespace {

// A failed parse is recorded as a test failure but still yields a null value, so the calling test
// carries on without dereferencing an empty result.
Json parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

TEST(PlatformJSON, ParseRefusesWhatIsNotJSON) {
    // Each text has a different fault: nothing at all, an unclosed object, trailing content, a
    // trailing comma, single quotes, a cut-off literal, a byte that is not UTF-8, a comment, NaN
    // and a leading zero.
    for (const char* bad : {"", "{", "{} x", "[1,]", "{'a':1}", "nul", "\"\xFF\"", "// c\n{}", "NaN", "01"})
        EXPECT_FALSE(json::parse(bad)) << bad;
    EXPECT_TRUE(json::parse(" [1, {\"a\": null}] "));
    EXPECT_TRUE(json::parse("\"\xC3\xA9\""));
}

// Copies and dumps of a parsed value recurse once per level: a document that
// nests past the limit is refused as unreadable, before any of that happens.
TEST(PlatformJSON, NestingPastTheLimitIsRefused) {
    // Repeats the opening text depth times, then the inner value, then the closing text as often.
    // An inner "[]" adds a level of its own, while "1" does not.
    auto nested = [](size_t depth, const char* open, const char* close, const char* inner) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += open;
        text += inner;
        for (size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    const size_t limit = json::kMaxDepth;
    EXPECT_TRUE(json::parse(nested(limit, "[", "]", "1")));
    // limit - 1 objects and the inner array make exactly limit levels, so objects and arrays count
    // towards the same limit.
    EXPECT_TRUE(json::parse(nested(limit - 1, "{\"k\":", "}", "[]")));
    EXPECT_FALSE(json::parse(nested(limit, "{\"k\":", "}", "[]")));  // one level too many
    EXPECT_FALSE(json::parse(nested(limit + 1, "[", "]", "")));
    EXPECT_FALSE(json::parse(nested(100'000, "[", "]", "")));
    // The deep part sits in the middle of an otherwise ordinary object, so the limit has to hold
    // for member values as well as for the outermost value.
    EXPECT_FALSE(json::parse("{\"id\":" + nested(100'000, "[", "]", "") + ",\"method\":\"ping\"}"));
    // Brackets inside texts are not nesting, escaped quotes included.
    std::string brackets(5'000, '[');
    // The escaped quote stands between two runs of brackets. A depth count that took it for the
    // end of the text would count the second run as nesting.
    EXPECT_TRUE(json::parse("{\"t\":\"" + brackets + "\\\"" + brackets + "\"}"));
    // Sibling values do not add up.
    std::string siblings = "[";
    // Each sibling is limit - 1 deep and the outer array adds one, so every one of them reaches
    // the limit exactly. A count that failed to go down at closing brackets would refuse this.
    for (int i = 0; i < 1'000; ++i) siblings += (i ? "," : "") + nested(limit - 1, "[", "]", "");
    EXPECT_TRUE(json::parse(siblings + "]"));
}

TEST(PlatformJSON, IntegerReadingIsStrict) {
    struct Case {
        const char* document;
        std::optional<int64_t> expected;  // nullopt: refused
    };
    // The value decides, not the spelling: 34.0 and 1e2 are whole numbers and are read as 34 and
    // 100, while 1.5 is refused. Both ends of the int64_t range are accepted and
    // 9223372036854775808, one past the top, is refused instead of wrapping. Booleans and numeric
    // strings are not converted.
    const Case cases[] = {
        {R"({"n": 34})", 34},
        {R"({"n": -34})", -34},
        {R"({"n": 34.0})", 34},
        {R"({"n": -0.0})", 0},
        {R"({"n": 1e2})", 100},
        {R"({"n": 9223372036854775807})", INT64_MAX},
        {R"({"n": -9223372036854775808})", INT64_MIN},
        {R"({"n": 9223372036854775808})", std::nullopt},
        {R"({"n": 18446744073709551615})", std::nullopt},
        {R"({"n": 18446744073709551616})", std::nullopt},
        {R"({"n": 9.3e18})", std::nullopt},
        {R"({"n": 1e20})", std::nullopt},
        {R"({"n": 1.5})", std::nullopt},
        {R"({"n": true})", std::nullopt},
        {R"({"n": false})", std::nullopt},
        {R"({"n": "7"})", std::nullopt},
        {R"({"n": [7]})", std::nullopt},
        {R"({"n": null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        Json doc = parsed(c.document);
        if (c.expected) {
            EXPECT_EQ(json::requireInt64(doc, "n"), *c.expected) << c.document;
        } else {
            EXPECT_THROW(json::requireInt64(doc, "n"), JSONError) << c.document;
        }
    }
}

// Absent and null both give an empty result, but a present value of the wrong type throws, so a
// caller can't mistake a malformed member for a missing one. Widening goes one way: the integer 3
// is read as the double 3.0, but 2.5 is refused as an integer.
TEST(PlatformJSON, OptionalMembersTreatNullAsAbsentButRefuseOtherTypes) {
    Json doc = parsed(R"({"null": null, "flag": true, "n": 3, "s": "x", "f": 2.5, "extra": {"deep": 1}})");
    EXPECT_EQ(json::optionalInt64(doc, "absent"), std::nullopt);
    EXPECT_EQ(json::optionalInt64(doc, "null"), std::nullopt);
    EXPECT_EQ(json::optionalInt64(doc, "n"), 3);
    EXPECT_THROW(json::optionalInt64(doc, "flag"), JSONError);
    EXPECT_THROW(json::optionalInt64(doc, "f"), JSONError);
    EXPECT_EQ(json::optionalString(doc, "null"), std::nullopt);
    EXPECT_EQ(json::optionalString(doc, "s"), "x");
    EXPECT_THROW(json::optionalString(doc, "n"), JSONError);
    EXPECT_EQ(json::optionalBool(doc, "flag"), true);
    EXPECT_THROW(json::optionalBool(doc, "n"), JSONError);
    EXPECT_EQ(json::optionalDouble(doc, "n"), 3.0);
    EXPECT_THROW(json::optionalDouble(doc, "flag"), JSONError);
    EXPECT_EQ(json::optionalMember(doc, "null"), nullptr);
    EXPECT_EQ(json::optionalMember(doc, "absent"), nullptr);
    // Must stop the test on failure, since the next line dereferences the pointer.
    ASSERT_NE(json::optionalMember(doc, "extra"), nullptr);
    EXPECT_TRUE(json::optionalMember(doc, "extra")->is_object());
}

// Here null is as much an error as absence, even for requireMember, which otherwise takes a value
// of whatever type.
TEST(PlatformJSON, RequiredMembersRefuseNullAbsentAndOtherTypes) {
    Json doc = parsed(R"({"null": null, "flag": true, "one": 1, "s": "x", "f": 2.5, "list": [], "obj": {}})");
    EXPECT_EQ(json::requireDouble(doc, "f"), 2.5);
    EXPECT_EQ(json::requireDouble(doc, "one"), 1.0);
    EXPECT_THROW(json::requireDouble(doc, "flag"), JSONError);
    EXPECT_THROW(json::requireDouble(doc, "null"), JSONError);
    EXPECT_EQ(json::requireBool(doc, "flag"), true);
    EXPECT_THROW(json::requireBool(doc, "one"), JSONError);
    EXPECT_EQ(json::requireString(doc, "s"), "x");
    EXPECT_THROW(json::requireString(doc, "one"), JSONError);
    EXPECT_THROW(json::requireString(doc, "null"), JSONError);
    EXPECT_THROW(json::requireString(doc, "absent"), JSONError);
    EXPECT_TRUE(json::requireArray(doc, "list").is_array());
    EXPECT_THROW(json::requireArray(doc, "obj"), JSONError);
    EXPECT_TRUE(json::requireMember(doc, "obj").is_object());
    EXPECT_THROW(json::requireMember(doc, "null"), JSONError);
    EXPECT_THROW(json::requireObject(doc["list"], "list"), JSONError);

    // Reading a member of something that is not an object is a type error too.
    Json list = parsed("[1]");
    EXPECT_THROW(json::requireInt64(list, "n"), JSONError);
    // The optional reader throws as well: a missing member is acceptable, but a container that
    // can't have members is not.
    EXPECT_THROW(json::optionalInt64(list, "n"), JSONError);

    // That this throws is checked above; the catch is there to look at the message, which must
    // contain the member's name.
    try {
        json::requireString(doc, "absent");
    } catch (const JSONError& e) {
        EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos) << e.what();
    }
}

TEST(PlatformJSON, DumpIsCompactSortedAndRefusesWhatCannotBeRead) {
    // Keys are ordered by byte value, so "Z" (0x5A) comes before "a" (0x61) and the key starting
    // with 0xC3 comes last. The big number is above INT64_MAX and must still be written in full,
    // not as a negative or rounded value.
    Json value = {{"b", 1}, {"a", "x/y"}, {"\xC3\x89", 2}, {"Z", {34, -1, 2.5}}, {"big", 18446744073709551615ull}};
    EXPECT_EQ(json::dump(value),
              "{\"Z\":[34,-1,2.5],\"a\":\"x/y\",\"b\":1,\"big\":18446744073709551615,\"\xC3\x89\":2}");
    EXPECT_EQ(json::dump(Json("\xE2\x82\xAC\n")), "\"\xE2\x82\xAC\\n\"");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(json::dump(Json(nan)), JSONError);
    // The infinity lies in an object within an array within an object, so looking only at the top
    // level would miss it.
    EXPECT_THROW(json::dump(Json{{"deep", {1, {{"x", -inf}}}}}), JSONError);
    EXPECT_THROW(json::dump(Json("bad \xFF byte")), JSONError);
    // Keys are checked like values: this one ends in a lead byte with nothing after it.
    EXPECT_THROW(json::dump(Json{{"k\xC3", 1}}), JSONError);
    EXPECT_TRUE(json::containsNonFinite(Json{1, {{"x", inf}}}));
    // 1e308 is close to the largest double but still finite, so size alone must not trip the
    // check.
    EXPECT_FALSE(json::containsNonFinite(Json{1, {{"x", 1e308}}}));
}

// The two kinds of bad input end differently. A bad byte is replaced by U+FFFD and the rest of the
// document is kept, while a NaN costs the whole document and leaves "{}".
TEST(PlatformJSON, DumpOrEmptyObjectRepairsTextAndFallsBack) {
    std::string text = json::dumpOrEmptyObject(Json{{"k", "bad \xFF byte"}});
    auto back = json::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ((*back)["k"], "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(json::dumpOrEmptyObject(Json{{"n", std::numeric_limits<double>::quiet_NaN()}}), "{}");
    EXPECT_EQ(json::dumpOrEmptyObject(Json{{"b", 1}, {"a", 2}}), "{\"a\":2,\"b\":1}");
}

TEST(PlatformJSON, WrittenIntegersReadBack) {
    // INT64_MIN is the delicate one, because its magnitude is one more than an int64_t can hold as
    // a positive number.
    for (int64_t n : {INT64_MIN, int64_t(-1), int64_t(0), INT64_MAX}) {
        auto back = json::parse(json::dump(Json{{"n", n}}));
        ASSERT_TRUE(back);
        EXPECT_EQ(json::requireInt64(*back, "n"), n);
    }
}

}  // namespace
