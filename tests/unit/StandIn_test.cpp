// The stand-in engine's scripts on virtual time, its texts, and cancelling.

#include "host/StandIn.h"
#include "platform/Text.h"
#include "support/Paths.h"
#include "support/RecordingHub.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// The defaults are the values the expected texts below are written for: revision 3 of notebook
// nb1, selection "page", and no context.
HostSubmission submission(const std::string& id, const std::string& mode = "discuss", const std::string& context = "",
                          int64_t revision = 3) {
    HostSubmission s;
    s.requestID = id;
    s.notebookID = "nb1";
    s.revision = revision;
    s.selection = "page";
    s.mode = mode;
    s.context = context;
    s.state = RequestState::queued;
    return s;
}

// closingBlock adds a link when this variable holds a text, so each test that compares the closing
// block fixes its value first.
constexpr const char* kArtifactURL = "SCRIVLET_DEV_ARTIFACT_URL";

// Keeps empty lines, including the one after a final newline: "a\n" gives "a" and "", and an empty
// text gives one empty line. The line counts and indexes checked below rely on this.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Runs the engine against a recording hub whose clock moves only when a test advances it, so
// scripts of many seconds take no real waiting. The member order matters: the variable is cleared
// first, the hub and port exist before the engine that uses them, and the engine is destroyed
// before the hub.
struct StandInFixture : ::testing::Test {
    ScopedEnv noArtifact{kArtifactURL, nullptr};
    RecordingHub hub;
    uint16_t port = 4321;
    // The callback reads the member each time it is called, so a test can change the port after
    // the engine is made.
    std::shared_ptr<StandInEngine> engine = StandInEngine::make(hub, [this] { return port; });
    int64_t now = 0;  // virtual milliseconds since the delivery

    void deliver(const HostSubmission& s) {
        hub.onQueue([&] { engine->deliver(s, HostNotebook{}); });
    }
    // Takes a time since the start, not a step: the hub is moved by the difference. Times must
    // therefore not go backwards within a test.
    void advanceTo(int64_t ms) {
        hub.advance(std::chrono::milliseconds(ms - now));
        now = ms;
    }
    // Walks the timeline: nothing new 1 ms before each step, exactly its lines at it.
    void expectTimeline(const std::vector<std::pair<int64_t, std::vector<std::string>>>& steps) {
        size_t seen = 0;
        for (const auto& [at, lines] : steps) {
            // A step at 0 ms is checked without moving the clock, since its lines are there as
            // soon as deliver returns. Later steps are approached in two moves, which catches a
            // line that comes too early as well as one that comes late.
            if (at > now) {
                advanceTo(at - 1);
                EXPECT_EQ(hub.lines().size(), seen) << "before " << at << " ms";
                advanceTo(at);
            }
            auto all = hub.lines();
            // The min keeps the start iterator inside the list even if it held fewer lines than at
            // the last step.
            std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
            EXPECT_EQ(fresh, lines) << "at " << at << " ms";
            seen = all.size();
        }
    }
    // Counts characters rather than bytes and rounds down: 0.55 of 33 characters is 18.15, so 18
    // are kept.
    std::string prefix(const std::string& text, double fraction) {
        return text::characterPrefix(text, static_cast<size_t>(fraction * text::characterCount(text)));
    }
    std::string usageLinePrefix(const std::string& id) { return "usage " + id + " "; }
};

// Usage lines carry times of the moment: compare their start only.
std::vector<std::string> withoutUsageTimes(std::vector<std::string> lines) {
    // The search starts at 6, just past "usage ", and so finds the space after the id: "usage r2
    // {...}" becomes "usage r2". Other lines are left alone.
    for (auto& line : lines)
        if (line.starts_with("usage ")) line = line.substr(0, line.find(' ', 6));
    return lines;
}

}  // namespace

TEST_F(StandInFixture, OkTimeline) {
    const HostSubmission s = submission("r1");
    const std::string closing = StandInEngine::closingBlock(port);
    deliver(s);
    expectTimeline({
        {0, {"delivered r1"}},
        {700, {"ack r1"}},
        {1800, {"reply r1 " + StandInEngine::firstBlock(s)}},
        {1900, {"draft r1 - Blocks arrive"}},
        {2030, {"draft r1 " + prefix(closing, 0.12)}},
        {2160, {"draft r1 " + prefix(closing, 0.3)}},
        {2290, {"draft r1 " + prefix(closing, 0.55)}},
        {2420, {"draft r1 " + prefix(closing, 0.8)}},
    });
    advanceTo(2599);
    // Counted 1 ms before the end, so the two lines at 2600 can be found by position. They are
    // checked outside expectTimeline because the usage line holds the current time and cannot be
    // compared whole.
    const size_t before = hub.lines().size();
    advanceTo(2600);
    auto lines = hub.lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_TRUE(lines[before].starts_with(usageLinePrefix("r1"))) << lines[before];
    EXPECT_EQ(lines[before + 1], "reply r1 final " + closing);
    // A long stretch afterwards shows that nothing follows the final reply.
    advanceTo(30'000);
    EXPECT_EQ(hub.lines().size(), before + 2);
}

TEST_F(StandInFixture, SlowTimelineRunsFifteenSecondsOfNotesAndDraftsFirst) {
    engine->setMode(StandInEngine::Mode::slow);
    const HostSubmission s = submission("r2", "discuss", "", 12);
    const std::string slow = StandInEngine::slowText(s);
    EXPECT_EQ(slow, "**Stand-in reply.** The host received revision 12 of notebook. This sentence is here so that the "
                    "answer takes a while to write and can be watched arriving on the page, a few words at a time.");
    const std::string closing = StandInEngine::closingBlock(port);
    deliver(s);
    // The acknowledgement comes at 700 ms as in the ok script, but everything from the first block
    // on is 15,000 ms later: 1800 becomes 16800 and the end moves from 2600 to 17600. The drafts
    // before that build up the slow text until it is whole at 14900.
    expectTimeline({
        {0, {"delivered r2"}},
        {700, {"ack r2"}},
        {1500, {"progress r2 Looking at your page"}},
        {5000, {"progress r2 Reading README.md"}},
        {10000, {"progress r2 Writing the answer"}},
        {11000, {"draft r2 " + prefix(slow, 0.15)}},
        {12300, {"draft r2 " + prefix(slow, 0.4)}},
        {13600, {"draft r2 " + prefix(slow, 0.7)}},
        {14900, {"draft r2 " + slow}},
        {16800, {"reply r2 " + StandInEngine::firstBlock(s)}},
        {16900, {"draft r2 - Blocks arrive"}},
        {17030, {"draft r2 " + prefix(closing, 0.12)}},
        {17160, {"draft r2 " + prefix(closing, 0.3)}},
        {17290, {"draft r2 " + prefix(closing, 0.55)}},
        {17420, {"draft r2 " + prefix(closing, 0.8)}},
    });
    advanceTo(17'600);
    auto lines = withoutUsageTimes(hub.lines());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "usage r2");
    EXPECT_EQ(lines.back(), "reply r2 final " + closing);
}

TEST_F(StandInFixture, FailModeFailsWithoutAnAcknowledgement) {
    engine->setMode(StandInEngine::Mode::fail);
    deliver(submission("r3"));
    // The failure at 600 ms comes before the 700 ms at which the other modes acknowledge.
    expectTimeline({
        {0, {"delivered r3"}},
        {600, {"fail r3 Claude Code on the host is signed out. Run claude on that Mac, sign in, then retry."}},
    });
    advanceTo(20'000);
    EXPECT_EQ(hub.lines().size(), 2u);
}

// The mode is taken when a submission is delivered, so "early" finishes its ok script although the
// engine is in fail mode by then.
TEST_F(StandInFixture, ModeChangesApplyToLaterDeliveriesOnly) {
    deliver(submission("early"));
    engine->setMode(StandInEngine::Mode::fail);
    deliver(submission("late"));
    advanceTo(2600);
    auto lines = withoutUsageTimes(hub.lines());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "usage early"), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("fail late"); }), 1);
    // Two lines in all, the delivery and the failure, means that "late" got neither an
    // acknowledgement nor an answer.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find(" late") != std::string::npos; }), 2);
}

TEST_F(StandInFixture, CancelStopsTheStepsNotYetRun) {
    deliver(submission("r4"));
    deliver(submission("other"));
    advanceTo(1000);
    // At 1000 ms the acknowledgement has run. Still waiting are the first block, five drafts, and
    // the usage and final reply at 2600, which makes eight.
    EXPECT_EQ(engine->timerCount("r4"), 8u);
    // Cancelling goes through the hub's queue, as deliver does. It adds no line of its own: the
    // list for r4 ends with its acknowledgement.
    hub.onQueue([&] { engine->cancel("r4"); });
    EXPECT_EQ(engine->timerCount("r4"), 0u);
    advanceTo(5000);
    std::vector<std::string> mine;
    for (const auto& line : hub.lines())
        if (line.find(" r4") != std::string::npos) mine.push_back(line);
    EXPECT_EQ(mine, (std::vector<std::string>{"delivered r4", "ack r4"}));
    // The other request's script is untouched; unknown ids are ignored.
    EXPECT_EQ(hub.lines().back(), "reply other final " + StandInEngine::closingBlock(port));
    // Nothing is expected here beyond the call returning normally.
    hub.onQueue([&] { engine->cancel("never-seen"); });
}

TEST_F(StandInFixture, StepsDoNothingOnceTheEngineIsGone) {
    deliver(submission("r5"));
    advanceTo(100);
    // Drops the fixture's reference while steps are still due. If a waiting step kept the engine
    // alive, "ack r5" would appear when the clock passes 700 ms.
    engine.reset();
    advanceTo(5000);
    EXPECT_EQ(hub.lines(), (std::vector<std::string>{"delivered r5"}));
}

TEST_F(StandInFixture, ClosingTextUsesThePortAtDelivery) {
    port = 1111;
    deliver(submission("r6"));
    // Changed before any step with the closing text has run. The final reply still names 1111, so
    // the text must be fixed at delivery and not when it is sent.
    port = 2222;
    advanceTo(2600);
    EXPECT_EQ(hub.lines().back(), "reply r6 final " + StandInEngine::closingBlock(1111));
}

TEST(StandInTexts, FirstBlockByModeAndContext) {
    struct Row {
        std::string mode;
        std::string context;
        std::string expected;
    };
    const std::string sentence =
        "**Stand-in reply.** The host received revision 3 of notebook `nb1` (page). No Claude session was involved.";
    // Opens with a blank line so that Markdown sees a table of its own instead of more of the
    // sentence before it.
    const std::string table =
        "\n\n| Engine | What it uses | Tools? |\n|---|---|---|\n"
        "| **Job queue** | Postgres only (`jobs` table, `SKIP LOCKED`) | No |\n"
        "| **Matching runs** | SQL filters, then embeddings, then a model that scores each pair and writes the intro "
        "note | No |\n"
        "| **Her own follow-ups** | A real turn with her whole chat | **Yes, the 8 safe ones** |";
    // The order is fixed: sentence, mode, context, table. The default mode is not mentioned, an
    // empty context leaves no label behind, and only review brings the table.
    const std::vector<Row> rows = {
        {"discuss", "", sentence},
        {"discuss", "near the top", sentence + " Context: near the top"},
        {"challenge", "", sentence + " Mode: challenge."},
        {"review", "see left margin", sentence + " Mode: review. Context: see left margin" + table},
        {"review", "", sentence + " Mode: review." + table},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(StandInEngine::firstBlock(submission("r", row.mode, row.context)), row.expected)
            << row.mode << "/" << row.context;
    }
}

TEST(StandInTexts, ModeTexts) {
    // Every mode must survive the trip to text and back, so a new one needs an entry in both
    // directions.
    for (auto mode : {StandInEngine::Mode::ok, StandInEngine::Mode::fail, StandInEngine::Mode::slow}) {
        EXPECT_EQ(StandInEngine::modeFromText(StandInEngine::text(mode)), mode);
    }
    for (const char* other : {"", "OK", "fast", "slow ", " fail"}) {
        EXPECT_FALSE(StandInEngine::modeFromText(other)) << other;
    }
}

TEST(StandInTexts, ClosingBlockGolden) {
    {
        // Each block has its own scope, so the variable is restored before the next one sets it.
        ScopedEnv unset(kArtifactURL, nullptr);
        const std::string text = StandInEngine::closingBlock(8788);
        EXPECT_GOLDEN("standin/closing.md", text);
        EXPECT_EQ(splitLines(text).size(), 34u);
        EXPECT_EQ(StandInEngine::closingBlock(8788), text);
    }
    {
        // A variable set to an empty text counts as unset: the same 34 lines, with no link.
        ScopedEnv empty(kArtifactURL, "");
        EXPECT_EQ(splitLines(StandInEngine::closingBlock(8788)).size(), 34u);
    }
    {
        ScopedEnv set(kArtifactURL, "https://claude.ai/public/artifacts/0b4e-stand-in");
        const std::string text = StandInEngine::closingBlock(8788);
        EXPECT_GOLDEN("standin/closing-artifact.md", text);
        auto lines = splitLines(text);
        // The link adds two lines to the 34, a blank one and the link itself. The assertion stops
        // the test before the indexes below could run past the end.
        ASSERT_EQ(lines.size(), 36u);
        EXPECT_EQ(lines[34], "");
        EXPECT_EQ(lines[35], "[Stand-in artifact](https://claude.ai/public/artifacts/0b4e-stand-in)");
    }
}

TEST(StandInTexts, ClosingBlockParts) {
    ScopedEnv unset(kArtifactURL, nullptr);
    auto lines = splitLines(StandInEngine::closingBlock(40123));
    ASSERT_EQ(lines.size(), 34u);
    // The marks: one compact JSON object over three lines, eight marks in order.
    Json marks = Json::parse(lines[4] + lines[5] + lines[6], nullptr, false);
    // Parsing was told not to throw, so broken JSON yields a discarded value, which is not an
    // object and ends the test here.
    ASSERT_TRUE(marks.is_object());
    std::vector<std::string> types;
    for (const Json& mark : marks["marks"]) types.push_back(mark["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"circle", "underline", "arrow", "note", "hologram", "highlight", "box",
                                               "strike"}));
    EXPECT_EQ(marks["marks"][3], (Json{{"type", "note"}, {"at", {550, 300}}, {"text", "Stand-in note"}}));
    EXPECT_TRUE(lines[5].starts_with(" {") && lines[6].starts_with(" {"));
    EXPECT_EQ(lines[9], "```svg Stand-in diagram");
    EXPECT_EQ(lines[20], "</svg>");
    for (size_t i = 11; i < 20; ++i) EXPECT_TRUE(lines[i].starts_with("  <")) << i;
    EXPECT_EQ(lines[23], "```html Stand-in preview");
    // The closing quote is part of the search, so the address must end right after the query. The
    // port is the one passed to closingBlock.
    EXPECT_NE(lines[30].find("'http://127.0.0.1:40123/beacon?via=fetch'"), std::string::npos);
    EXPECT_EQ(lines[31], "new Image().src = 'http://127.0.0.1:40123/beacon?via=image';");
    EXPECT_EQ(lines[33], "```");
}

TEST(StandInTexts, UsagePayload) {
    // Taken before the payload is built. The reset times are relative to the moment of the call,
    // 10,800 s (three hours) and 259,200 s (three days) ahead, so they are compared with 5 seconds
    // to spare.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json usage = StandInEngine::usagePayload();
    EXPECT_EQ(usage["context_tokens"], 48200);
    EXPECT_EQ(usage["context_window"], 200000);
    EXPECT_EQ(usage["output_tokens"], 312);
    EXPECT_EQ(usage["duration_ms"], 2600);
    EXPECT_EQ(usage["steps"], 3);
    EXPECT_EQ(usage["model"], "stand-in");
    ASSERT_EQ(usage["limits"].size(), 2u);
    EXPECT_EQ(usage["limits"][0]["name"], "five_hour");
    EXPECT_EQ(usage["limits"][0]["used"], 0.08);
    EXPECT_NEAR(usage["limits"][0]["resets_at"].get<double>(), now + 10'800, 5);
    EXPECT_EQ(usage["limits"][1]["name"], "seven_day");
    EXPECT_EQ(usage["limits"][1]["used"], 0.32);
    EXPECT_NEAR(usage["limits"][1]["resets_at"].get<double>(), now + 259'200, 5);
    // The comparison above would accept an integer too, as get converts it; this pins the JSON
    // type itself.
    EXPECT_TRUE(usage["limits"][0]["resets_at"].is_number_float());
}
