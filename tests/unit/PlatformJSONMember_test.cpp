/*
 * Feeds JSON texts to json::appendWithMember and checks its shortcut, adding an integer member
 * without parsing, against the slow way of parsing, setting the member and dumping. Both a taken
 * and a refused text go through takenAsItStands, which compares the output with reference() and
 * reports which way it went. The tests then fix which texts must be taken and which refused, and a
 * random run looks for any text where the two ways differ.
 */
#include "platform/JSON.h"
#include "platform/JSONMember.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

using namespace scrivlet;

namespace {

// What reading the text and writing it again with the member set gives.
std::string reference(std::string_view text, int64_t at) {
    // A text that doesn't parse, or parses to something other than an object, counts as an empty
    // object, so "[1]" gives just the "at" member. An "at" already in the text is overwritten.
    auto parsed = json::parse(text);
    Json value = parsed && parsed->is_object() ? *parsed : Json::object();
    value["at"] = at;
    try {
        return json::dump(value);
    } catch (const JSONError&) {
        return "{}";
    }
}

// Whether the text was taken without parsing; when it was, the result must
// be exactly what parsing and writing again gives.
bool takenAsItStands(std::string_view text, int64_t at = 1718000000123) {
    // The existing content shows that the call appends instead of assigning, and that a refusal
    // leaves the string as it was, with no half-written output.
    std::string out = "prefix";
    const bool taken = json::appendWithMember(out, text, "at", at);
    if (taken) {
        EXPECT_EQ(out, "prefix" + reference(text, at)) << text;
    } else {
        EXPECT_EQ(out, "prefix") << "nothing is appended when the text is refused: " << text;
    }
    return taken;
}

// The object is the first level and the arrays supply the other depth - 1, so nested(3) is
// {"a":[[1]]}. That lets the tests hit json::kMaxDepth exactly and go one past it.
std::string nested(size_t depth) {
    std::string open = "{\"a\":", close = "}";
    std::string text;
    for (size_t i = 1; i < depth; ++i) text += "[";
    text += "1";
    for (size_t i = 1; i < depth; ++i) text += "]";
    return open + text + close;
}

}  // namespace

TEST(JSONMember, TextAsDumpWritesItIsTakenAsItStands) {
    // The keys around "at" decide where the member goes: before "au" but after "as", and before
    // "at0", which it is a prefix of. An "at" inside a nested object is no clash. The integer
    // 999999999999999999 has 18 digits and is still taken.
    const std::vector<std::string> texts = {
        "{}",
        R"({"a":1})",
        R"({"b":1})",
        R"({"a":1,"b":2})",
        R"({"answer":"x","request_id":"r"})",
        R"({"as":1,"au":2})",
        R"({"at0":1,"b":2})",
        R"({"a":{"at":2,"z":1}})",
        R"({"k":[true,false,null,[],{}],"m":0,"n":-12,"o":999999999999999999})",
        "{\"n\":\"\xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"}",
        R"({"n":"q\"b\\n\nt\tr\rf\fb\b\u0001\u001f\u0000"})",
        "{\"n\":\"\x7F\"}",
        // Keys sort by their bytes: "\xC3\xA9" (é) after "z".
        "{\"z\":2,\"\xC3\xA9\":1}",
        nested(json::kMaxDepth),
    };
    for (const std::string& text : texts) EXPECT_TRUE(takenAsItStands(text)) << text;
    EXPECT_TRUE(takenAsItStands("{}", -5));
}

TEST(JSONMember, TextThatWritingAgainWouldChangeIsLeftToTheParser) {
    // Some of these are valid JSON that dump() would write differently, such as spaces, unsorted
    // or repeated keys, "\/" or uppercase hex in an escape. Others are broken or not objects. The
    // 19-digit 1234567890123456789 is refused although it would fit in an int64_t.
    const std::vector<std::string> texts = {
        R"( {"a":1})",
        R"({"a": 1})",
        R"({"a":1} )",
        R"({"b":1,"a":2})",
        R"({"a":1,"a":2})",
        R"({"a":{"b":1,"a":2}})",
        R"({"at":1})",
        R"({"a":1.5})",
        R"({"a":1e3})",
        R"({"a":-0})",
        R"({"a":01})",
        R"({"a":1234567890123456789})",
        R"({"a":"\/"})",
        R"({"a":"\u0041"})",
        R"({"a":"\u000a"})",
        R"({"a":"\u001F"})",
        R"({"a\n":1})",
        R"({"a":"\x"})",
        "{\"a\":\"tab\there\"}",
        "{\"a\":\"bad \xFF byte\"}",
        "{\"a\":\"\xED\xA0\x80\"}",
        "{\"a\":\"\xC0\xAF\"}",
        "{\"a\":\"\xF4\x90\x80\x80\"}",
        "{\"a\":\"\xE2\x9C\"}",
        "\xEF\xBB\xBF{}",
        "[1]",
        "\"x\"",
        "",
        "not json",
        R"({"a":1}x)",
        R"({"a":)",
        R"({"a":1,})",
        R"({"a":tru})",
        R"({"a":"open)",
        nested(json::kMaxDepth + 1),
    };
    for (const std::string& text : texts) EXPECT_FALSE(takenAsItStands(text)) << text;
}

// Random documents as dump() writes them are taken (unless they hold what the
// reader leaves to the parser), and no text changed by a byte is ever written
// differently from what parsing and writing again gives.
TEST(JSONMember, RandomDocumentsAndTheirDamagedCopies) {
    // The fixed seed makes the engine yield the same numbers in each run, so a failure can be
    // repeated.
    std::mt19937 random(20261217);
    const std::vector<std::string> keys = {"a", "as", "at", "au", "b", "request_id", "\xC3\xA9", "z", ""};
    const std::vector<std::string> texts = {"", "x", "\"", "\\", "\n", std::string(1, '\x01'), "\x7F",
                                            "\xE2\x9C\x93", "\xF0\x9F\x98\x80", "/", "plain words"};
    // A std::function is used because the lambda calls itself through the captured reference. Past
    // depth 3 only the five plain values can be chosen, which bounds the recursion.
    std::function<Json(int)> make = [&](int depth) -> Json {
        switch (random() % (depth > 3 ? 5 : 7)) {
        // The cast comes before the subtraction; in unsigned arithmetic, values below 1000 would
        // wrap around instead of turning negative.
        case 0: return static_cast<int64_t>(random() % 2000) - 1000;
        case 1: return texts[random() % texts.size()] + texts[random() % texts.size()];
        case 2: return random() % 2 == 0;
        case 3: return nullptr;
        // The factors stay below 2^30 and 2^32, so the product is below 2^62 and can't overflow.
        // Many results have 19 digits, which the shortcut leaves to the parser.
        case 4: return static_cast<int64_t>(random() >> 2) * static_cast<int64_t>(random()) * (random() % 2 ? 1 : -1);
        case 5: {
            Json array = Json::array();
            for (int i = random() % 4; i > 0; --i) array.push_back(make(depth + 1));
            return array;
        }
        default: {
            Json object = Json::object();
            // A key drawn twice overwrites its earlier value, so the object may end up with fewer
            // members than the loop has rounds.
            for (int i = random() % 5; i > 0; --i) object[keys[random() % keys.size()]] = make(depth + 1);
            return object;
        }
        }
    };
    size_t taken = 0;
    for (int round = 0; round < 3000; ++round) {
        Json document = Json::object();
        for (int i = random() % 6; i > 0; --i) document[keys[random() % keys.size()]] = make(1);
        const std::string text = json::dump(document);
        if (takenAsItStands(text)) ++taken;

        std::string damaged = text;
        if (!damaged.empty()) {
            const size_t at = random() % damaged.size();
            const char bytes[] = {' ', '"', '\\', ',', ':', '}', ']', '0', '-', '.', 'e', '\x80', '\xFF', 'a'};
            damaged[at] = bytes[random() % sizeof bytes];
            // The result is ignored because either answer is fine for a damaged text; the
            // comparison inside the call is what counts.
            takenAsItStands(damaged);
        }
    }
    // Most documents have no "at" and no long number: the reader is not refusing everything.
    EXPECT_GT(taken, 1000u);
}

TEST(JSONMember, AKeyThatNeedsEscapingIsRefused) {
    std::string out;
    EXPECT_FALSE(json::appendWithMember(out, "{}", "a\"b", 1));
    EXPECT_FALSE(json::appendWithMember(out, "{}", "a\\b", 1));
    // Both refusals above must have left the output untouched.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(json::appendWithMember(out, R"({"a":1})", "b", 2));
    EXPECT_EQ(out, R"({"a":1,"b":2})");
}
