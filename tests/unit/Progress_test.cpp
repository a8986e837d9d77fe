/*
 * Feeds JSON lines to RunUsage, which gathers a run's figures, and to ProgressNote::describe,
 * which turns one assistant line into short phrases. RunUsage keeps state between take() calls and
 * later lines replace earlier figures, so the order of the calls in a test is part of what it
 * checks. describe depends only on its line and the snapshot folder. Lines of the wrong shape are
 * mixed in throughout, because both must get through them without throwing.
 */
#include "host/Progress.h"

#include <gtest/gtest.h>

using namespace scrivlet;

namespace {

Json parse(const char* text) { return Json::parse(text); }

// An assistant line with the four token counts that add up to the context size, and no content
// list.
Json assistantUsage(int input, int creation, int read, int output, const char* model = "claude-x") {
    return {{"type", "assistant"},
            {"message",
             {{"model", model},
              {"usage",
               {{"input_tokens", input},
                {"cache_creation_input_tokens", creation},
                {"cache_read_input_tokens", read},
                {"output_tokens", output}}}}}};
}

// Takes the block by value, so adding the type leaves the caller's row unchanged. The block
// becomes the only element of the content list.
Json toolUse(Json block) {
    block["type"] = "tool_use";
    return {{"type", "assistant"}, {"message", {{"content", Json::array({block})}}}};
}

}  // namespace

TEST(RunUsage, FreshRecordHasNoPayload) {
    RunUsage usage;
    EXPECT_FALSE(usage.payload().has_value());
    // Even a complete result line isn't enough: a payload needs the figures of at least one
    // assistant message.
    usage.take(parse(R"({"type":"result","duration_ms":5,"num_turns":1,"usage":{"output_tokens":3}})"));
    EXPECT_FALSE(usage.payload().has_value());  // no assistant figures
}

TEST(RunUsage, LatestAssistantMessageSetsTheContext) {
    RunUsage usage;
    usage.take(assistantUsage(100, 20, 300, 5));
    // 100 + 20 + 300 + 5: the output counts too, as it is part of the context from then on.
    EXPECT_EQ(usage.contextTokens, 425);
    EXPECT_EQ(usage.model, "claude-x");
    usage.take(assistantUsage(10, 0, 0, 1, ""));
    // 10 + 0 + 0 + 1. The new sum replaces the 425 and isn't added to it.
    EXPECT_EQ(usage.contextTokens, 11);
    EXPECT_EQ(usage.model, "claude-x");  // an empty model name does not replace it

    // Without a usage map nothing changes, not even the model.
    usage.take(parse(R"({"type":"assistant","message":{"model":"other","content":[]}})"));
    usage.take(parse(R"({"type":"assistant","message":{"model":"other","usage":7}})"));
    usage.take(parse(R"({"type":"assistant","message":"text"})"));
    EXPECT_EQ(usage.contextTokens, 11);
    EXPECT_EQ(usage.model, "claude-x");
}

// How any JSON value becomes a count: booleans are 1 or 0, fractions are cut toward zero, numbers
// out of range stop at the nearest 64-bit limit, and everything else, numeric strings included, is
// 0.
TEST(RunUsage, NumberRule) {
    struct Case {
        const char* value;
        int64_t expected;
    } cases[] = {
        {"7", 7},
        {"-7", -7},
        {"true", 1},
        {"false", 0},
        {"2.9", 2},
        {"-2.9", -2},
        {"1e3", 1000},
        {"\"12\"", 0},
        {"null", 0},
        {"[1]", 0},
        {"{}", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},     // beyond signed 64 bits
        {"18446744073709551615", INT64_MAX},
        {"1e300", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-1e300", INT64_MIN},
        {"9.2233720368547758e18", INT64_MAX},   // 2^63 as a float
    };
    for (const auto& c : cases) {
        Json value = Json::parse(c.value);
        EXPECT_EQ(usageCount(&value), c.expected) << c.value;
        RunUsage usage;
        // The same rows go through take(), to make sure that a field of a result line follows the
        // rule as well.
        usage.take(Json::parse(std::string(R"({"type":"result","duration_ms":)") + c.value + "}"));
        EXPECT_EQ(usage.durationMs, c.expected) << c.value;
    }
    // A null pointer counts as 0, just like a JSON null.
    EXPECT_EQ(usageCount(nullptr), 0);

    // A context sum past 64 bits stays at the largest value.
    RunUsage usage;
    // Each count fits by itself, but adding the 5 would overflow a signed 64-bit sum, so the
    // addition has to stop at the limit too.
    usage.take(parse(R"({"type":"assistant","message":{"usage":{"input_tokens":9223372036854775807,"output_tokens":5}}})"));
    EXPECT_EQ(usage.contextTokens, INT64_MAX);
}

TEST(RunUsage, ResultLineFigures) {
    RunUsage usage;
    usage.take(parse(R"({"type":"result","duration_ms":1234.9,"num_turns":3,"usage":{"output_tokens":77}})"));
    // 1234.9 is cut, not rounded to 1235.
    EXPECT_EQ(usage.durationMs, 1234);
    EXPECT_EQ(usage.steps, 3);
    EXPECT_EQ(usage.outputTokens, 77);
    // A later result without them resets every one to 0.
    usage.take(parse(R"({"type":"result"})"));
    EXPECT_EQ(usage.durationMs, 0);
    EXPECT_EQ(usage.steps, 0);
    EXPECT_EQ(usage.outputTokens, 0);
}

// Window and model are chosen separately. The window comes from the entry of the model already
// seen, if that is a map, otherwise from the largest window among entries that are maps. The model
// changes only if none was seen, and then to the first key in code point order. So in the second
// row the window is zeta's 1000000 while the model is alpha.
TEST(RunUsage, ModelUsageSelection) {
    struct Case {
        const char* name;
        std::string seenModel;  // from the assistant lines
        const char* modelUsage;
        // An own entry that is a map settles the window even when its number is unusable: with
        // "200000" as a string the result is 0, not b's 4.
        int64_t window;
        std::string model;
    } cases[] = {
        {"the run's own model wins over a larger window", "m-small",
         R"({"m-big":{"contextWindow":1000000},"m-small":{"contextWindow":200000}})", 200000, "m-small"},
        {"no model seen: largest window, first key by code points", "",
         R"({"zeta":{"contextWindow":1000000},"alpha":{"contextWindow":200000}})", 1000000, "alpha"},
        {"own model missing: largest window among maps", "m-gone",
         R"({"a":{"contextWindow":5},"b":"skip","c":{"contextWindow":9}})", 9, "m-gone"},
        {"own model not a map: largest window", "a", R"({"a":3,"b":{"contextWindow":4}})", 4, "a"},
        {"own window not a number", "a", R"({"a":{"contextWindow":"200000"},"b":{"contextWindow":4}})", 0, "a"},
        {"window true counts as 1", "a", R"({"a":{"contextWindow":true}})", 1, "a"},
        {"fraction cut toward zero", "a", R"({"a":{"contextWindow":199999.9}})", 199999, "a"},
        {"empty map", "", R"({})", 0, ""},
        {"not a map", "", R"([{"contextWindow":5}])", 0, ""},
        {"upper case sorts before lower case", "", R"({"b":{},"B":{},"a":{}})", 0, "B"},
        {"keys of other kinds still name the model", "", R"({"z":1,"y":2})", 0, "y"},
    };
    for (const auto& c : cases) {
        RunUsage usage;
        // Set directly, in place of an assistant line that would name the model.
        usage.model = c.seenModel;
        usage.take(Json{{"type", "result"}, {"modelUsage", Json::parse(c.modelUsage)}});
        EXPECT_EQ(usage.contextWindow, c.window) << c.name;
        EXPECT_EQ(usage.model, c.model) << c.name;
    }
}

TEST(RunUsage, RateLimitWindowsAndPayload) {
    RunUsage usage;
    usage.take(assistantUsage(1, 2, 3, 4));
    // Only windows with a numeric utilization are kept, so "broken" and "text" leave no trace in
    // the payload.
    usage.take(parse(R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{
        "seven_day":{"utilization":0.25,"resetsAt":1760000000},
        "five_hour":{"utilization":0.5},
        "broken":{"resetsAt":5},
        "text":{"utilization":"0.5"}}}})"));
    // Events are merged by window name: five_hour gets new figures, and nothing is dropped for
    // being absent or unusable in a later event.
    usage.take(parse(R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{
        "five_hour":{"utilization":0.75,"resetsAt":1750000000.5},
        "seven_day":{"utilization":"later"}}}})"));  // skipped: the earlier figures stay
    // A list in place of the map is ignored and doesn't clear the limits.
    usage.take(parse(R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":[]}})"));
    usage.take(parse(R"({"type":"result","duration_ms":900,"num_turns":2,"usage":{"output_tokens":4},
        "modelUsage":{"claude-x":{"contextWindow":200000}}})"));

    // The context is 1 + 2 + 3 + 4 = 10. Limits are listed by name, so five_hour comes first
    // although the first event wrote it second; a fractional reset time is kept as it is.
    EXPECT_EQ(*usage.payload(), parse(R"({
        "context_tokens":10,"context_window":200000,"output_tokens":4,"duration_ms":900,"steps":2,
        "model":"claude-x",
        "limits":[{"name":"five_hour","used":0.75,"resets_at":1750000000.5},
                  {"name":"seven_day","used":0.25,"resets_at":1760000000}]})"));
    // A window without a reset time has no resets_at key at all.
    RunUsage plain;
    plain.take(assistantUsage(1, 0, 0, 0));
    plain.take(parse(R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"w":{"utilization":1}}}})"));
    EXPECT_EQ(plain.payload()->at("limits"), parse(R"([{"name":"w","used":1}])"));
}

TEST(RunUsage, OtherLinesChangeNothing) {
    RunUsage usage;
    usage.take(assistantUsage(1, 1, 1, 1));
    // A copy taken before the loop, so each line is compared with the same starting state.
    RunUsage before = usage;
    for (const char* line : {R"({"type":"system","subtype":"init","model":"m"})",
                             R"({"type":"stream_event","event":{"type":"message_start"}})", R"({"type":5})",
                             R"({"usage":{"input_tokens":9}})", R"([1,2])", R"("text")"}) {
        usage.take(parse(line));
        EXPECT_EQ(usage.contextTokens, before.contextTokens) << line;
        EXPECT_EQ(usage.model, before.model) << line;
        EXPECT_EQ(usage.limits, before.limits) << line;
        // The same lines give no phrase either; only assistant lines are described.
        EXPECT_TRUE(ProgressNote::describe(parse(line), "/data/snapshots").empty()) << line;
    }
}

TEST(ProgressNote, ToolPhrases) {
    const std::string dir = "/data/snapshots";
    // Fifty characters, ten more than a quoted pattern may have.
    std::string pattern50 = "abcdefghij0123456789abcdefghij0123456789ABCDEFGHIJ";
    // 41 user-perceived characters, the first a flag of two code points.
    std::string flags = "\U0001F1E9\U0001F1EA" + std::string(40, 'x');
    // The block is the tool call without its type, which toolUse() adds.
    struct Case {
        Json block;
        std::string phrase;
    } cases[] = {
        {{{"name", "Read"}, {"input", {{"file_path", "/data/snapshots/abc.png"}}}}, "Looking at your page"},
        {{{"name", "Read"}, {"input", {{"file_path", "/repo/src/main.cpp"}}}}, "Reading main.cpp"},
        {{{"name", "Read"}, {"input", {{"file_path", "/repo/src/"}}}}, "Reading src"},
        {{{"name", "Read"}, {"input", {{"file_path", 5}}}}, "Reading a file"},
        {{{"name", "Read"}}, "Reading a file"},
        {{{"name", "Grep"}, {"input", {{"pattern", pattern50}}}},
         "Searching the code for \u201C" + pattern50.substr(0, 40) + "\u201D"},
        {{{"name", "Grep"}, {"input", {{"pattern", flags}}}},
         "Searching the code for \u201C" + flags.substr(0, 8 + 39) + "\u201D"},
        {{{"name", "Grep"}, {"input", {{"pattern", "todo"}}}}, "Searching the code for \u201Ctodo\u201D"},
        {{{"name", "Grep"}, {"input", {{"pattern", ""}}}}, "Searching the code"},
        {{{"name", "Grep"}, {"input", "not a map"}}, "Searching the code"},
        {{{"name", "Glob"}, {"input", {{"pattern", "**/*.h"}}}}, "Looking for files"},
        {{{"name", "Write"}, {"input", {{"file_path", "/a/artifact.html"}}}}, "Writing artifact.html"},
        {{{"name", "Edit"}, {"input", {}}}, "Writing a file"},
        {{{"name", "Artifact"}}, "Publishing the artifact"},
        {{{"name", "Bash"}}, "Using Bash"},
        {{{"name", "read"}}, "Using read"},
        {{{"name", ""}}, "Working"},
        {{{"name", 12}}, "Working"},
        {Json::object(), "Working"},
    };
    // Each row is a single block and must give exactly one phrase.
    for (const auto& c : cases)
        EXPECT_EQ(ProgressNote::describe(toolUse(c.block), dir), std::vector<std::string>{c.phrase}) << c.block;

    // Without a snapshot folder a Read of the snapshot reads as any file.
    EXPECT_EQ(ProgressNote::describe(toolUse({{"name", "Read"}, {"input", {{"file_path", "/data/snapshots/a.png"}}}}), ""),
              std::vector<std::string>{"Reading a.png"});
}

TEST(ProgressNote, BlocksAndShapes) {
    auto describe = [](const char* line) { return ProgressNote::describe(Json::parse(line), "/s"); };
    using List = std::vector<std::string>;
    // Text made only of white space, here including the ideographic space U+3000, gives no phrase,
    // so the tool call stands alone.
    EXPECT_EQ(describe(R"({"type":"assistant","message":{"content":[
        {"type":"text","text":" \n\t\u3000"},{"type":"tool_use","name":"Glob"}]}})"),
              List{"Looking for files"});
    // Phrases follow the order of the blocks, and equal ones aren't merged. The thinking block and
    // the blocks with a numeric or missing type are passed over without affecting their
    // neighbours.
    EXPECT_EQ(describe(R"({"type":"assistant","message":{"content":[
        {"type":"text","text":"Hello"},{"type":"thinking","thinking":"x"},{"type":7},{"text":"no type"},
        {"type":"tool_use","name":"Bash"},{"type":"text","text":"more"}]}})"),
              (List{"Writing the answer", "Using Bash", "Writing the answer"}));
    // A text block without its text counts as empty.
    EXPECT_EQ(describe(R"({"type":"assistant","message":{"content":[{"type":"text"}]}})"), List{});
    // A content list with any element that is not a map gives nothing at all.
    EXPECT_EQ(describe(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},"b"]}})"), List{});
    EXPECT_EQ(describe(R"({"type":"assistant","message":{"content":"text"}})"), List{});
    EXPECT_EQ(describe(R"({"type":"assistant","message":[]})"), List{});
    // The content is one that an assistant line would get a phrase for, so it is the type "user"
    // that rules it out.
    EXPECT_EQ(describe(R"({"type":"user","message":{"content":[{"type":"text","text":"a"}]}})"), List{});
}
