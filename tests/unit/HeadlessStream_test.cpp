#include "host/Headless.h"

#include "support/RecordingHub.h"

#include <gtest/gtest.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

std::string delta(const std::string& text) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
           text + R"("}},"session_id":"s"})" + "\n";
}
const std::string kStart = R"({"type":"stream_event","event":{"type":"message_start","message":{}}})" "\n";
const std::string kStop = R"({"type":"stream_event","event":{"type":"message_stop"}})" "\n";

// A run as Claude Code prints it, with a sub-task's events, a line that is not
// JSON, one that is not an object, blank lines and bytes that are not UTF-8.
std::string fixture(const std::string& snapshotDir) {
    std::string s;
    s += R"({"type":"system","subtype":"init","session_id":"s","tools":["Read"]})" "\n";
    s += kStart + delta("Let me ") + delta("look.") + kStop;
    s += R"({"type":"assistant","message":{"model":"claude-test","content":[{"type":"text","text":"Let me look."},)"
         R"({"type":"tool_use","name":"Read","input":{"file_path":")" + snapshotDir + R"(/a.png"}}],)"
         R"("usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":5,"output_tokens":3}}})" "\n";
    s += R"({"type":"stream_event","parent_tool_use_id":"tu1","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"sub"}}})" "\n";
    s += "this is not json\n\n[1,2,3]\n\r\n";
    s += R"({"type":"system","subtype":"status","note":"\u00e9"})" "\n";
    s += R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"five_hour":{"utilization":0.5,"resetsAt":1700000000}}}})" "\n";
    s += kStart + delta("The answer \xC3\xA9 ") + delta("is 42.") + kStop;
    s += R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})" "\n";
    s += "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xFF byte\"}]}}\n";
    s += R"({"type":"result","subtype":"success","is_error":false,"result":"first","num_turns":1})" "\n";
    s += R"({"type":"result","subtype":"success","is_error":false,"result":"The answer is 42.","duration_ms":1500,)"
         R"("num_turns":2,"usage":{"output_tokens":9},"modelUsage":{"claude-test":{"contextWindow":200000}}})";
    return s;  // the last line has no line feed
}

struct Trace {
    Lines lines;
    Json result;
    Json usage;
    bool operator==(const Trace&) const = default;
};

}  // namespace

class ClaudeStreamTest : public ::testing::Test {
protected:
    RecordingHub hub;
    std::string snapshots = hub.store().snapshotDir();

    Trace feed(const std::vector<std::string_view>& pieces) {
        hub.clear();
        Trace trace;
        {
            ClaudeStream stream(hub, "r1", snapshots);
            for (auto piece : pieces) stream.consume(piece);
            stream.consume("\n");  // as at the end of a run
            EXPECT_EQ(stream.bufferedBytes(), 0u);
            trace.result = stream.resultLine().value_or(Json());
            trace.usage = stream.usage().payload().value_or(Json());
        }
        trace.lines = hub.lines();
        return trace;
    }
};

TEST_F(ClaudeStreamTest, WholeRunTrace) {
    std::string text = fixture(snapshots);
    Trace whole = feed({text});
    EXPECT_EQ(whole.lines, (Lines{
                               "ack r1",
                               "progress r1 Claude has your page",
                               "draft r1 Let me look.",
                               "progress r1 Writing the answer",
                               "progress r1 Looking at your page",
                               "draft r1 The answer \xC3\xA9 is 42.",
                               "progress r1 Writing the answer",  // the line with a bad byte, repaired
                           }));
    EXPECT_EQ(whole.result.value("result", ""), "The answer is 42.");
    EXPECT_EQ(whole.usage, Json::parse(R"({"context_tokens":18,"context_window":200000,"output_tokens":9,
        "duration_ms":1500,"steps":2,"model":"claude-test",
        "limits":[{"name":"five_hour","used":0.5,"resets_at":1700000000}]})"));
}

TEST_F(ClaudeStreamTest, SameTraceWhereverTheBytesAreCut) {
    std::string text = fixture(snapshots);
    Trace whole = feed({text});
    std::string_view view = text;
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        Trace split = feed({view.substr(0, cut), view.substr(cut)});
        ASSERT_EQ(split, whole) << "cut at byte " << cut;
    }
    // And in three pieces around every line feed.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        Trace split = feed({view.substr(0, at), view.substr(at, 1), view.substr(at + 1)});
        ASSERT_EQ(split, whole) << "around byte " << at;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < text.size(); ++i) bytes.push_back(view.substr(i, 1));
    EXPECT_EQ(feed(bytes), whole);
}

TEST_F(ClaudeStreamTest, PartialLineWaitsForTheRest) {
    ClaudeStream stream(hub, "r1", snapshots);
    stream.consume(R"({"type":"system","sub)");
    EXPECT_EQ(stream.bufferedBytes(), 21u);
    EXPECT_TRUE(hub.lines().empty());
    stream.consume(R"(type":"init"})" "\n" R"({"type":"res)");
    EXPECT_EQ(hub.lines(), (Lines{"ack r1", "progress r1 Claude has your page"}));
    EXPECT_EQ(stream.bufferedBytes(), 12u);
    EXPECT_FALSE(stream.resultLine().has_value());
    stream.consume(R"(ult","result":"x"})");
    EXPECT_FALSE(stream.resultLine().has_value());  // still no line feed
    stream.consume("\n");
    EXPECT_EQ(stream.resultLine()->value("result", ""), "x");
}

TEST_F(ClaudeStreamTest, DeltasThatAreNotTextAddNothing) {
    ClaudeStream stream(hub, "r1", snapshots);
    stream.consume(kStart);
    stream.consume(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}}})" "\n");
    stream.consume(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":5}}})" "\n");
    stream.consume(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":"text"}})" "\n");
    stream.consume(R"({"type":"stream_event","event":"message_stop"})" "\n");
    stream.consume(R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"ok"}}})" "\n");
    stream.consume(R"({"type":"stream_event","parent_tool_use_id":"t","event":{"type":"message_stop"}})" "\n");
    EXPECT_TRUE(hub.lines().empty());
    stream.consume(kStop);
    EXPECT_EQ(hub.lines(), Lines{"draft r1 ok"});  // a null parent is the main task
}

TEST_F(ClaudeStreamTest, DraftsAreThrottledOnVirtualTime) {
    ManualScheduler& clock = hub.manualScheduler();
    ClaudeStream stream(hub, "r1", snapshots);

    // Two deltas 0.1 s apart and the stop 0.15 s after the first: one draft, at the stop.
    stream.consume(kStart + delta("a"));
    clock.advance(100ms);
    stream.consume(delta("b"));
    clock.advance(50ms);
    stream.consume(kStop);
    EXPECT_EQ(hub.lines(), Lines{"draft r1 ab"});
    clock.advance(1s);
    EXPECT_EQ(hub.lines(), Lines{"draft r1 ab"});
    EXPECT_EQ(clock.pendingCount(), 0u);

    // A delta every 50 ms for a second: a draft every 0.2 s with the whole text so far.
    hub.clear();
    stream.consume(kStart);
    std::string sofar;
    for (int i = 0; i < 20; ++i) {
        std::string piece(1, char('a' + i));
        sofar += piece;
        stream.consume(delta(piece));
        clock.advance(50ms);
    }
    EXPECT_EQ(hub.lines(), (Lines{"draft r1 abcd", "draft r1 abcdefgh", "draft r1 abcdefghijkl",
                                  "draft r1 abcdefghijklmnop", "draft r1 abcdefghijklmnopqrst"}));
    stream.consume(kStop);  // nothing new since the last flush
    EXPECT_EQ(hub.lines().size(), 5u);

    // A message without text after one with text sends the empty draft once.
    hub.clear();
    stream.consume(kStart + kStop + kStart + kStop);
    EXPECT_EQ(hub.lines(), Lines{"draft r1 "});

    // A pending flush dropped at the end of the run is never sent.
    hub.clear();
    stream.consume(kStart + delta("late"));
    EXPECT_EQ(clock.pendingCount(), 1u);
    stream.cancelFlush();
    clock.advance(1s);
    EXPECT_TRUE(hub.lines().empty());
}

TEST_F(ClaudeStreamTest, DestroyedStreamLeavesNoFlushBehind) {
    ManualScheduler& clock = hub.manualScheduler();
    {
        ClaudeStream stream(hub, "r1", snapshots);
        stream.consume(kStart + delta("x"));
    }
    clock.advance(1s);
    EXPECT_TRUE(hub.lines().empty());
}

TEST_F(ClaudeStreamTest, WithoutPartialMessagesOnlyNotesAndTheResult) {
    ClaudeStream stream(hub, "r1", snapshots);
    stream.consume(R"({"type":"system","subtype":"init"})" "\n"
                   R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{"pattern":"main"}}]}})" "\n"
                   R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done."}]}})" "\n"
                   R"({"type":"result","is_error":false,"result":"Done."})" "\n");
    EXPECT_EQ(hub.lines(), (Lines{"ack r1", "progress r1 Claude has your page",
                                  "progress r1 Searching the code for \u201Cmain\u201D", "progress r1 Writing the answer"}));
    EXPECT_EQ(hub.manualScheduler().pendingCount(), 0u);
}
