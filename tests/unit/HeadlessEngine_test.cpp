/*
 * Follows submissions through a HeadlessEngine that launches a scripted fake claude: starting,
 * waiting for a slot, retrying, cancelling, timing out and cleaning up. A scenario tells the fake
 * process what to write and when to wait or exit. The hub keeps what the engine reports as lines,
 * such as ack, fail or reply, and the stage keeps what each process was given. Once built, the
 * engine is called through hub.onQueue(), and tests wait for lines or files to learn how far it
 * has come. Run timeouts follow the clock moved by hub.advance(), while the processes run in real
 * time.
 */
#include "host/Headless.h"
#include "platform/ErrorText.h"
#include "platform/Files.h"

#include "support/FakeClaude.h"
#include "support/RecordingHub.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// The line feed is a separate ordinary literal because \n inside a raw string would stay a
// backslash and an n. With this as the only output before hang, the engine still reports ack,
// which tests use as the sign that a run is under way.
const std::string kInit = R"(out {"type":"system","subtype":"init","session_id":"s"})" "\n";

// dump() writes a line feed in the text as an escape, so the whole event stays on one scenario
// line.
std::string answer(const std::string& text, bool isError = false) {
    return "out " + Json{{"type", "result"}, {"is_error", isError}, {"result", text}}.dump() + "\n";
}

// Matches the start of a line: passing just "fail" finds a failure of whichever request, so a
// false result rules them all out. Text after the prefix goes unchecked.
bool contains(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); });
}

size_t countOf(const Lines& lines, const std::string& prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); }));
}

// Signal 0 sends nothing and only asks whether the process can be signalled. A process that has
// ended but has not been reaped still counts as alive. An empty record gives false as well.
bool pidAlive(const std::string& pidText) {
    if (pidText.empty()) return false;
    return ::kill(pid_t(std::stoi(pidText)), 0) == 0;
}

}  // namespace

class HeadlessEngineTest : public ::testing::Test {
protected:
    RecordingHub hub;
    FakeClaudeStage stage;
    TempDir tmp;
    std::string coding = tmp.file("coding");
    // Built from hub and coding, so both must be declared before it. Tests adjust it before they
    // call makeEngine().
    HostSettings config{hub.store().dataDir(), coding, 0};
    std::shared_ptr<HeadlessEngine> engine;

    void SetUp() override {
        fs::create_directories(coding);
        // The engine launches the fake program in place of claude. The fake finds its script and
        // the place for its records through the two variables below, so a test that switches to
        // another stage has to set both again.
        config.claudeBin = fakeClaudePath();
        config.claudeEnvironment = {{"FAKE_CLAUDE_SCENARIO", stage.scenarioPath()},
                                    {"FAKE_CLAUDE_RECORD", stage.recordsPath()}};
    }

    void TearDown() override {
        // Destroyed on the host queue: a child still running goes with it.
        hub.onQueue([&] { engine.reset(); });
    }

    // engine is empty until this runs, and deliver() and the counters dereference it, so the call
    // comes after the settings and before the first delivery.
    void makeEngine() { engine = HeadlessEngine::make(hub, config); }

    // The folder is relative to the coding root and is really created, because a run whose folder
    // is missing fails before claude starts.
    HostNotebook addNotebook(const std::string& id, const std::string& folder) {
        fs::create_directories(coding + "/" + folder);
        return hub.store().createNotebook(id, folder, "headless");
    }

    HostSubmission page(const std::string& requestID, const std::string& notebookID, std::string context = "") {
        HostSubmission s;
        s.requestID = requestID;
        s.notebookID = notebookID;
        s.revision = 1;
        s.snapshotID = "0e1d2c3b-4a59-4687-9a1b-2c3d4e5f6a7b";
        s.selection = "page";
        s.mode = "discuss";
        s.context = std::move(context);
        s.state = RequestState::queued;
        return s;
    }

    // Looks the notebook up anew at each delivery, so the engine gets its current record,
    // including whether its session has started. The notebook must exist, since the result is
    // dereferenced at once.
    void deliver(const HostSubmission& submission) {
        hub.onQueue([&] { engine->deliver(submission, *hub.store().notebook(submission.notebookID)); });
    }

    // Runs are numbered from 1. The wait is 4000 times 5 ms, so about 20 seconds. A failed ASSERT
    // leaves only this function; the calling test goes on.
    void waitForRun(int run) {
        for (int i = 0; i < 4000 && !fs::exists(stage.runFile(run, "pid")); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(fs::exists(stage.runFile(run, "pid"))) << "run " << run << " never started";
    }

    // The counterpart of gate(), whose scenario command holds the fake process until this file
    // exists. Both build the path from the stage's folder, so the same name has to be given to
    // both.
    void release(const std::string& gate) { writeText(stage.folder() + "/" + gate, ""); }
    std::string gate(const std::string& name) { return "wait-file " + stage.folder() + "/" + name + "\n"; }

    // n is written on the queue and read here right after, which works because onQueue() returns
    // only once the block has run.
    size_t running() {
        size_t n = 0;
        hub.onQueue([&] { n = engine->runningCount(); });
        return n;
    }
    size_t waiting() {
        size_t n = 0;
        hub.onQueue([&] { n = engine->waitingCount(); });
        return n;
    }
};

TEST_F(HeadlessEngineTest, AnswersAPageAndThenResumesTheSession) {
    auto notebook = addNotebook("nb1", "proj");
    stage.setScenario(kInit +
                      R"(out {"type":"stream_event","event":{"type":"message_start"}})" "\n"
                      R"(chunks 7 {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"The answer."}}})" "\n"
                      R"(out {"type":"stream_event","event":{"type":"message_stop"}})" "\n"
                      R"(out {"type":"assistant","message":{"model":"m1","content":[{"type":"text","text":"The answer."}],"usage":{"input_tokens":100,"cache_read_input_tokens":20,"output_tokens":5}}})" "\n"
                      R"(err some warning)" "\n"
                      R"(out {"type":"result","is_error":false,"result":"  The answer.\\n","duration_ms":42,"num_turns":1,"usage":{"output_tokens":5},"modelUsage":{"m1":{"contextWindow":200000}}})" "\n");
    makeEngine();
    auto submission = page("r1", "nb1");
    deliver(submission);
    ASSERT_TRUE(hub.waitForLine("reply r1"));
    // The list is complete and ordered, so an extra report would fail as well. The context of 125
    // tokens is 100 input, 20 read from the cache and 5 output, and the white space around the
    // result is gone from the reply.
    EXPECT_EQ(hub.lines(), (Lines{
                               "delivered r1",
                               "ack r1",
                               "progress r1 Claude has your page",
                               "draft r1 The answer.",
                               "progress r1 Writing the answer",
                               "usage r1 " + Json::parse(R"({"context_tokens":125,"context_window":200000,
                                   "output_tokens":5,"duration_ms":42,"steps":1,"model":"m1","limits":[]})").dump(),
                               "reply r1 final The answer.",
                           }));
    EXPECT_TRUE(hub.store().notebook("nb1")->started);

    // Exactly the command line, folder and input the engine built.
    std::vector<std::string> expectedArgs;
    std::string expectedPrompt;
    // notebook is the copy taken before the run, and false asks for a fresh session, so this
    // rebuilds the list of the first run even though the store now says started.
    hub.onQueue([&] {
        expectedArgs = engine->arguments(notebook, false);
        expectedPrompt = engine->prompt(submission);
    });
    EXPECT_EQ(stage.arguments(1), expectedArgs);
    // Index 4 is the session option, after -p, --output-format, stream-json and --verbose; its id
    // follows at 5.
    EXPECT_EQ(stage.arguments(1)[4], "--session-id");
    // The process reports its folder with symbolic links resolved, so the expected path is made
    // canonical too. Temporary folders on macOS are usually reached through such a link.
    EXPECT_EQ(stage.record(1, "cwd"), fs::canonical(coding + "/proj").string());
    EXPECT_EQ(stage.record(1, "stdin"), expectedPrompt);
    EXPECT_EQ(stage.record(1, "fds"), "0\n1\n2\n");  // not the database, queue or pipes of the host
    EXPECT_EQ(running(), 0u);

    hub.clear();
    // The first answer marked the notebook as started, and deliver() reads that from the store, so
    // this run resumes the session under the same id.
    deliver(page("r2", "nb1"));
    ASSERT_TRUE(hub.waitForLine("reply r2"));
    EXPECT_EQ(stage.arguments(2)[4], "--resume");
    EXPECT_EQ(stage.arguments(2)[5], notebook.claudeSessionID);
}

TEST_F(HeadlessEngineTest, RunsAtMostMaxConcurrent) {
    for (const char* id : {"nb1", "nb2", "nb3"}) addNotebook(id, std::string("f-") + id);
    // Scripts are picked by folder, not by run number, because two processes start together and
    // either may be first. maxConcurrent is left at its default, which the counts below show to be
    // 2.
    stage.setScenario("@folder f-nb1\n" + gate("g1") + answer("one") + "@folder f-nb2\n" + gate("g2") +
                      "exit 1\n@folder f-nb3\n" + answer("three"));
    makeEngine();
    deliver(page("r1", "nb1"));
    deliver(page("r2", "nb2"));
    deliver(page("r3", "nb3"));
    deliver(page("r2", "nb2"));  // running: changes nothing
    deliver(page("r3", "nb3"));  // waiting: changes nothing
    waitForRun(1);
    waitForRun(2);
    EXPECT_EQ(running(), 2u);
    EXPECT_EQ(waiting(), 1u);
    EXPECT_FALSE(stage.ran(3));

    release("g2");  // the second ends without an answer; the third takes its slot
    ASSERT_TRUE(hub.waitForLine("reply r3"));
    EXPECT_TRUE(contains(hub.lines(), "fail r2"));
    EXPECT_FALSE(contains(hub.lines(), "reply r1"));
    release("g1");
    ASSERT_TRUE(hub.waitForLine("reply r1"));
    EXPECT_EQ(stage.runCount(), 3);
    // One delivered line for each request shows that the two repeated deliveries added nothing.
    EXPECT_EQ(countOf(hub.lines(), "delivered"), 3u);
}

TEST_F(HeadlessEngineTest, WaitingRequestsStartInArrivalOrder) {
    config.maxConcurrent = 1;
    for (const char* id : {"nb1", "nb2", "nb3", "nb4"}) addNotebook(id, id);
    // r3 is delivered before r2, so arrival order differs from the order of the names. With r2
    // cancelled, run 2 is nb3 and run 3 is nb4. Run 2 fails on purpose, which must pass the slot
    // on just as an answer does.
    stage.setScenario("@run 1\n" + gate("go") + answer("first") + "@run 2\nexit 1\n@run 3\n" + answer("x") +
                      "@run 4\n" + answer("y"));
    makeEngine();
    deliver(page("r1", "nb1"));
    waitForRun(1);
    deliver(page("r3", "nb3"));
    deliver(page("r2", "nb2"));
    deliver(page("r4", "nb4"));
    hub.onQueue([&] { engine->cancel("r2"); });  // a waiting request just leaves the queue
    EXPECT_EQ(waiting(), 2u);
    release("go");
    ASSERT_TRUE(hub.waitForLine("reply r4"));
    EXPECT_NE(stage.record(2, "stdin").find("Notebook nb3,"), std::string::npos);
    EXPECT_NE(stage.record(3, "stdin").find("Notebook nb4,"), std::string::npos);
    EXPECT_EQ(stage.runCount(), 3);
    EXPECT_TRUE(contains(hub.lines(), "fail r3"));
    EXPECT_FALSE(contains(hub.lines(), "delivered r2"));
}

TEST_F(HeadlessEngineTest, CancelThenDeliverAgain) {
    addNotebook("nb1", "proj");
    stage.setScenario("@run 1\n" + kInit + "hang\n@run 2\n" + answer("second try"));
    makeEngine();
    auto submission = page("r1", "nb1");
    deliver(submission);
    ASSERT_TRUE(hub.waitForLine("ack r1"));
    // Both calls share one block, so the end of the old process cannot be handled between them.
    // The engine still has the old process under this request id, and the new delivery must not be
    // dropped as a repeat.
    hub.onQueue([&] {
        engine->cancel("r1");
        engine->deliver(submission, *hub.store().notebook("nb1"));
        EXPECT_EQ(engine->waitingCount(), 1u);  // until the old process has ended
    });
    ASSERT_TRUE(hub.waitForLine("reply r1 final second try"));
    EXPECT_EQ(stage.runCount(), 2);
    EXPECT_FALSE(contains(hub.lines(), "fail"));  // the cancelled run reported nothing
    // A cancelled request is forgotten, so delivering it again is reported anew, unlike the repeat
    // of a running one.
    EXPECT_EQ(countOf(hub.lines(), "delivered r1"), 2u);
}

TEST_F(HeadlessEngineTest, StopEndsEverythingQuietly) {
    config.maxConcurrent = 2;
    for (const char* id : {"nb1", "nb2", "nb3"}) addNotebook(id, id);
    stage.setScenario(kInit + "hang\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    deliver(page("r2", "nb2"));
    deliver(page("r3", "nb3"));
    waitForRun(1);
    waitForRun(2);
    // Two runs hang and r3 waits for a slot. Stopping must drop r3 as well, or the slots freed by
    // the other two would start it.
    hub.onQueue([&] { engine->stop(); });
    // The count falls as the processes end, which may be after stop() has returned, so it is
    // polled for about 10 seconds.
    for (int i = 0; i < 2000 && running() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running(), 0u);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_FALSE(pidAlive(stage.record(1, "pid")));
    EXPECT_FALSE(pidAlive(stage.record(2, "pid")));
    EXPECT_FALSE(stage.ran(3));
    Lines lines = hub.lines();
    EXPECT_FALSE(contains(lines, "fail"));
    EXPECT_FALSE(contains(lines, "reply"));
}

TEST_F(HeadlessEngineTest, RetryRules) {
    struct Case {
        const char* name;
        bool started;
        std::string scenario;
        std::vector<Lines> sessionFlags;  // per run: the session option, then the last two arguments
        std::string outcome;
    };
    const std::string inUse = "err Error: Session ID 5f0c is already in use.\nexit 1\n";
    const std::string exists = "err Error: Session 5f0c Already Exists\nexit 1\n";
    // This phrase arrives as an error result on standard output, while the session-in-use phrases
    // come on standard error; the engine has to look in both.
    const std::string noConversation =
        answer("No conversation found with session ID: 5f0c", true) + "exit 1\n";
    const std::string restricted = "err error: unknown option '--restricted'\nexit 1\n";
    // Two causes allow another run: the session option was the wrong one of the pair, or
    // --restricted is unknown. Each changes the command line once. In the case with three runs the
    // first switches --session-id to --resume, the second replaces --restricted by
    // --setting-sources with an empty value, and the third fails for good though its error names
    // both causes again. The option's name on a different line from the words "unknown option"
    // does not count.
    std::vector<Case> cases = {
        {"a fresh session already in use is resumed", false, "@run 1\n" + inUse + "@run 2\n" + answer("ok"),
         {{"--session-id", "dontAsk", "--restricted"}, {"--resume", "dontAsk", "--restricted"}}, "reply r1 final ok"},
        {"a fresh session that already exists is resumed", false, "@run 1\n" + exists + "@run 2\n" + answer("ok"),
         {{"--session-id", "dontAsk", "--restricted"}, {"--resume", "dontAsk", "--restricted"}}, "reply r1 final ok"},
        {"an unknown conversation is created, once", true, noConversation,
         {{"--resume", "dontAsk", "--restricted"}, {"--session-id", "dontAsk", "--restricted"}},
         "fail r1 Claude Code stopped with an error: No conversation found with session ID: 5f0c"},
        {"a resumed session in use is not retried", true, inUse, {{"--resume", "dontAsk", "--restricted"}},
         "fail r1 Claude Code stopped with an error: Error: Session ID 5f0c is already in use."},
        {"no conversation on a fresh session is not retried", false, noConversation,
         {{"--session-id", "dontAsk", "--restricted"}},
         "fail r1 Claude Code stopped with an error: No conversation found with session ID: 5f0c"},
        {"the option on another line is not the rejection", false,
         "err error: unknown option\nerr '--restricted'\nexit 1\n", {{"--session-id", "dontAsk", "--restricted"}},
         "fail r1 Claude Code stopped with an error: error: unknown option"},
        {"at most three runs", false, "err Session ID in use: already in use\n" + restricted,
         {{"--session-id", "dontAsk", "--restricted"},
          {"--resume", "dontAsk", "--restricted"},
          {"--resume", "--setting-sources", ""}},
         "fail r1 Claude Code stopped with an error: Session ID in use: already in use"},
        {"phrases pushed out of the error tail do not count", false,
         "err Error: Session ID 5f0c is already in use.\nerr " + std::string(2100, 'z') + "\nexit 1\n",
         {{"--session-id", "dontAsk", "--restricted"}}, "fail r1 Claude Code stopped with an error: " + std::string(240, 'z')},
    };
    // In the last case 2100 letters follow the phrase and push it out of the tail the engine
    // keeps, so no retry happens, and the sentence shows 240 of the letters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stage gives each case its own records, with runs counted from 1. The environment
        // must point at it before the engine is made.
        FakeClaudeStage fresh;
        config.claudeEnvironment = {{"FAKE_CLAUDE_SCENARIO", fresh.scenarioPath()},
                                    {"FAKE_CLAUDE_RECORD", fresh.recordsPath()}};
        fresh.setScenario(c.scenario);
        hub.clear();
        // The old engine is released on the queue, as in TearDown(), before makeEngine() replaces
        // the pointer from the test's thread.
        hub.onQueue([&] { engine.reset(); });
        makeEngine();
        // The position in the table gives nb0, nb1 and so on. An answered case leaves its notebook
        // marked as started, which would change the first session option of the next case if they
        // shared one.
        std::string id = std::string("nb") + std::to_string(&c - cases.data());
        addNotebook(id, id);
        if (c.started) hub.store().markNotebookStarted(id);
        auto submission = page("r1", id);
        deliver(submission);
        ASSERT_TRUE(hub.waitUntil([](const Lines& l) { return contains(l, "fail r1") || contains(l, "reply r1"); }));
        Lines lines = hub.lines();
        EXPECT_TRUE(contains(lines, c.outcome)) << ::testing::PrintToString(lines);
        // An ASSERT, since the loop below reads the arguments of each expected run and must not go
        // on when one did not happen.
        ASSERT_EQ(fresh.runCount(), int(c.sessionFlags.size()));
        for (size_t run = 0; run < c.sessionFlags.size(); ++run) {
            auto args = fresh.arguments(int(run) + 1);
            Lines got = {args[4], args[args.size() - 2], args.back()};
            EXPECT_EQ(got, c.sessionFlags[run]) << "run " << run + 1;
        }
        // However many runs it took, the request is closed once.
        EXPECT_EQ(countOf(lines, "fail") + countOf(lines, "reply"), 1u);
    }
}

TEST_F(HeadlessEngineTest, RestrictedLatchHoldsForLaterRuns) {
    addNotebook("nb1", "a");
    addNotebook("nb2", "b");
    // Run 3 complains about --restricted although it was not given it. Since the fallback is
    // already in use, this must count as an ordinary failure and not lead to a fourth run.
    stage.setScenario("@run 1\nerr error: unknown option '--restricted'\nexit 1\n@run 2\n" + answer("one") +
                      "@run 3\nerr error: unknown option '--restricted'\nexit 1\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("reply r1 final one"));
    EXPECT_TRUE(contains(hub.lines(),
                         "log this Claude Code does not know --restricted; using --setting-sources instead"));
    EXPECT_EQ(stage.arguments(1).back(), "--restricted");
    EXPECT_EQ(stage.arguments(2).back(), "");
    EXPECT_EQ(stage.arguments(2)[stage.arguments(2).size() - 2], "--setting-sources");

    // Latched: the next question starts with the other form and is not retried for it.
    deliver(page("r2", "nb2"));
    ASSERT_TRUE(hub.waitForLine("fail r2")) << ::testing::PrintToString(hub.lines()) << stage.runCount();
    EXPECT_EQ(stage.arguments(3).back(), "");
    EXPECT_EQ(stage.runCount(), 3);
    EXPECT_EQ(countOf(hub.lines(), "log this Claude Code"), 1u);
}

TEST_F(HeadlessEngineTest, OutcomesWithoutAnAnswer) {
    // An answer must be a string, hold more than white space and not be flagged as an error;
    // without one, even an exit with code 0 is a failure. A signal is reported by its number, so
    // signal 9 gives code 9. Of standard error, the first line that is not blank is used, trimmed.
    struct Case {
        std::string scenario;
        std::string outcome;
    } cases[] = {
        {"exit 1\n", "fail r1 Claude Code exited without an answer (code 1)."},
        {"signal 9\n", "fail r1 Claude Code exited without an answer (code 9)."},
        {answer(" \n\t "), "fail r1 Claude Code exited without an answer (code 0)."},
        {answer("Invalid API key. Please run /login", true) + "exit 1\n",
         "fail r1 Claude Code on the host is signed out. Run claude on that Mac, sign in, then retry."},
        {answer("A real answer", true), "fail r1 Claude Code stopped with an error: A real answer"},
        {"err \n" "err   panic: out of memory  \nexit 2\n", "fail r1 Claude Code stopped with an error: panic: out of memory"},
        {"out {\"type\":\"result\",\"result\":17}\nexit 3\n", "fail r1 Claude Code exited without an answer (code 3)."},
    };
    addNotebook("nb1", "proj");
    for (const auto& c : cases) {
        FakeClaudeStage fresh;
        config.claudeEnvironment = {{"FAKE_CLAUDE_SCENARIO", fresh.scenarioPath()},
                                    {"FAKE_CLAUDE_RECORD", fresh.recordsPath()}};
        fresh.setScenario(c.scenario);
        hub.clear();
        hub.onQueue([&] { engine.reset(); });
        makeEngine();
        deliver(page("r1", "nb1"));
        // The log line follows the failure.
        ASSERT_TRUE(hub.waitForLine("log headless run failed r1 code=")) << c.scenario;
        EXPECT_TRUE(contains(hub.lines(), c.outcome)) << ::testing::PrintToString(hub.lines());
        EXPECT_FALSE(contains(hub.lines(), "usage"));
    }
    // None of these runs counts as a start, so the next one would again create the session instead
    // of resuming it.
    EXPECT_FALSE(hub.store().notebook("nb1")->started);
}

TEST_F(HeadlessEngineTest, FailureLogLineCarriesStatusAndShortDetail) {
    addNotebook("nb1", "proj");
    stage.setScenario("err " + std::string(500, 'e') + "\nexit 4\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("log headless run failed"));
    // contains() matches prefixes, so finding 300 letters and not 301 shows the exact cut in the
    // log line. The owner's sentence has a shorter limit of 240.
    EXPECT_TRUE(contains(hub.lines(), "log headless run failed r1 code=4 " + std::string(300, 'e')));
    EXPECT_FALSE(contains(hub.lines(), "log headless run failed r1 code=4 " + std::string(301, 'e')));
}

TEST_F(HeadlessEngineTest, FailuresBeforeTheProcessStartsLetTheNextOneRun) {
    // With a single slot, r2 can run only if the failed r1 gave it back.
    config.maxConcurrent = 1;
    addNotebook("nb1", "gone");
    // Removed after the notebook was created, so the store still names a folder that is gone.
    fs::remove(coding + "/gone");
    addNotebook("nb2", "here");
    stage.setScenario(answer("fine"));
    makeEngine();
    deliver(page("r1", "nb1"));
    deliver(page("r2", "nb2"));
    ASSERT_TRUE(hub.waitForLine("reply r2"));
    EXPECT_TRUE(contains(hub.lines(), "fail r1 The folder \"gone\" no longer exists on this Mac."));

    // The coding folder itself, when it is missing.
    HostSettings missingRoot = config;
    missingRoot.codingRoot = tmp.file("no-such-root");
    auto other = HeadlessEngine::make(hub, missingRoot);
    hub.store().createNotebook("nb3", "", "headless");
    // The line is checked right after this block without waiting, so the failure has to be
    // reported within it.
    hub.onQueue([&] { other->deliver(page("r3", "nb3"), *hub.store().notebook("nb3")); });
    EXPECT_TRUE(contains(hub.lines(), "fail r3 The folder \"(coding folder)\" no longer exists on this Mac."));

    struct Case {
        std::string bin;
        std::string sentence;
    } cases[] = {
        {"/nonexistent/claude", "Claude Code was not found on the host (looked for \"/nonexistent/claude\")."},
        {"claude-not-on-this-machine", "Claude Code was not found on the host (looked for \"claude-not-on-this-machine\")."},
        {tmp.file("garbage"), "Could not start Claude Code on the host: " + errorText(ENOEXEC)},
    };
    // The file gets execute permission below, so the lookup accepts it and the failure comes from
    // the launch itself.
    writeText(tmp.file("garbage"), "\x7f\x01\x02\x03 not a program");
    ::chmod(tmp.file("garbage").c_str(), 0755);
    for (const auto& c : cases) {
        HostSettings settings = config;
        settings.claudeBin = c.bin;
        auto broken = HeadlessEngine::make(hub, settings);
        hub.clear();
        // Two deliveries in one block with maxConcurrent at 1: if the first kept its slot, the
        // second would be left waiting and report nothing. Both failures must be listed when the
        // block ends.
        hub.onQueue([&] {
            broken->deliver(page("r4", "nb2"), *hub.store().notebook("nb2"));
            broken->deliver(page("r5", "nb2"), *hub.store().notebook("nb2"));
            EXPECT_EQ(broken->runningCount(), 0u);
            EXPECT_EQ(broken->waitingCount(), 0u);
        });
        EXPECT_EQ(hub.lines(), (Lines{"fail r4 " + c.sentence, "fail r5 " + c.sentence}));
    }
}

TEST_F(HeadlessEngineTest, NotebookMovedWhileWaitingRunsInItsNewFolder) {
    config.maxConcurrent = 1;
    addNotebook("nb1", "first");
    addNotebook("nb2", "old");
    fs::create_directories(coding + "/new");
    stage.setScenario("@run 1\n" + gate("go") + answer("one") + "@run 2\n" + answer("two"));
    makeEngine();
    deliver(page("r1", "nb1"));
    deliver(page("r2", "nb2"));
    waitForRun(1);
    // Just the store changes here; r2 was handed over with the old folder in its record. The
    // engine has to read the folder again when the run starts. As the old folder still exists, a
    // stale path would launch without an error and show only in cwd.
    hub.onQueue([&] { hub.store().moveNotebook("nb2", "new", "headless"); });
    release("go");
    ASSERT_TRUE(hub.waitForLine("reply r2"));
    EXPECT_EQ(stage.record(2, "cwd"), fs::canonical(coding + "/new").string());
}

TEST_F(HeadlessEngineTest, TimeOutOnVirtualTime) {
    config.runTimeout = 90;
    addNotebook("nb1", "proj");
    stage.setScenario(kInit + "hang\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("ack r1"));
    // One millisecond short of the 90 seconds. The real sleep gives a timer that fired too early
    // time to end the process and have it reported.
    hub.advance(89'999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(contains(hub.lines(), "fail"));
    hub.advance(1ms);
    // The log line follows the failure, so waiting for it means both are there. 90 seconds are 1.5
    // minutes, told as 2, and code 15 is SIGTERM.
    ASSERT_TRUE(hub.waitForLine("log headless run failed"));
    EXPECT_TRUE(contains(hub.lines(), "fail r1 Claude took longer than 2 minutes and was stopped."));
    EXPECT_TRUE(contains(hub.lines(), "log headless run failed r1 code=15"));
}

TEST_F(HeadlessEngineTest, ProcessIgnoringTerminateIsKilledTenSecondsLater) {
    config.runTimeout = 60;
    addNotebook("nb1", "proj");
    stage.setScenario("ignore-term\n" + kInit + "hang\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("ack r1"));
    hub.advance(60s);  // SIGTERM, ignored
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(pidAlive(stage.record(1, "pid")));
    EXPECT_FALSE(contains(hub.lines(), "fail"));
    // The 10 seconds count from SIGTERM: 9,999 ms must change nothing and one more must end the
    // process. Code 9 then shows which signal did it.
    hub.advance(9'999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(contains(hub.lines(), "fail"));
    hub.advance(1ms);  // SIGKILL
    ASSERT_TRUE(hub.waitForLine("log headless run failed"));
    EXPECT_TRUE(contains(hub.lines(), "fail r1 Claude took longer than 1 minutes and was stopped."));
    EXPECT_TRUE(contains(hub.lines(), "log headless run failed r1 code=9"));
}

TEST_F(HeadlessEngineTest, CancelledProcessIgnoringTerminateGivesUpItsSlot) {
    config.maxConcurrent = 1;
    addNotebook("nb1", "a");
    addNotebook("nb2", "b");
    stage.setScenario("@run 1\nignore-term\n" + kInit + "hang\n@run 2\n" + answer("next"));
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("ack r1"));
    deliver(page("r2", "nb2"));
    hub.onQueue([&] { engine->cancel("r1"); });
    std::this_thread::sleep_for(100ms);
    // The slot stays taken while the cancelled process lives, so r2 is held back. Advancing by
    // kKillAfter brings the SIGKILL that frees it.
    EXPECT_FALSE(stage.ran(2));
    hub.advance(HeadlessEngine::kKillAfter);
    ASSERT_TRUE(hub.waitForLine("reply r2 final next"));
    EXPECT_FALSE(contains(hub.lines(), "fail r1"));
    EXPECT_FALSE(pidAlive(stage.record(1, "pid")));
}

// What claude started goes with it when the run is timed out or cancelled.
TEST_F(HeadlessEngineTest, TimedOutOrCancelledRunTakesItsChildrenAlong) {
    config.runTimeout = 60;
    addNotebook("nb1", "a");
    addNotebook("nb2", "b");
    stage.setScenario(kInit + "grandchild 30000\nhang\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    deliver(page("r2", "nb2"));
    ASSERT_TRUE(hub.waitForLine("ack r1"));
    ASSERT_TRUE(hub.waitForLine("ack r2"));
    // The record may come later than the ack, so it is polled for about 10 seconds. If it stays
    // empty, stoi throws and the test fails.
    auto grandchildOf = [&](int run) {
        std::string text;
        for (int i = 0; i < 2000 && (text = stage.record(run, "grandchild")).empty(); ++i) std::this_thread::sleep_for(5ms);
        return pid_t(std::stoi(text));
    };
    // Read before the clock moves: a run stopped before it had started its grandchild would leave
    // no record to follow.
    const pid_t first = grandchildOf(1), second = grandchildOf(2);
    hub.advance(60s);  // both time out
    ASSERT_TRUE(hub.waitForLine("fail r1 Claude took longer"));
    ASSERT_TRUE(hub.waitForLine("fail r2 Claude took longer"));
    EXPECT_TRUE(waitUntilGone(first));
    EXPECT_TRUE(waitUntilGone(second));

    hub.clear();
    deliver(page("r3", "nb1"));
    ASSERT_TRUE(hub.waitForLine("ack r3"));
    // The stage goes on counting, so the run of r3 is number 3.
    const pid_t third = grandchildOf(3);
    hub.onQueue([&] { engine->cancel("r3"); });
    EXPECT_TRUE(waitUntilGone(third));
}

// A run that ends by itself, answered or failed, leaves nothing running: what
// claude left in its group gets SIGTERM, and SIGKILL when it ignores that.
TEST_F(HeadlessEngineTest, EndedRunTakesWhatItLeftBehind) {
    struct Case {
        const char* name;
        std::string scenario;
        std::string outcome;
        bool ignoresTerm;
    } cases[] = {
        {"answered", kInit + "background 60000\n" + answer("done"), "reply r1 final done", false},
        {"answered, ignoring SIGTERM", kInit + "ignore-term\nbackground 60000\n" + answer("done"),
         "reply r1 final done", true},
        {"failed", kInit + "background 60000\nerr boom\nexit 1\n", "fail r1 Claude Code stopped with an error: boom",
         false},
    };
    addNotebook("nb1", "proj");
    makeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clear();
        // The cases share one stage and one engine, so the run number is worked out from the count
        // before the delivery.
        const int run = stage.runCount() + 1;
        stage.setScenario(c.scenario);
        deliver(page("r1", "nb1"));
        ASSERT_TRUE(hub.waitForLine(c.outcome));
        const pid_t background = pid_t(std::stoi(stage.record(run, "background")));
        // The hub's clock is not advanced here, so the process that ignores SIGTERM has to be
        // killed without the test moving time on.
        EXPECT_TRUE(waitUntilGone(background));
        // Expected just for the case that ignores SIGTERM, where the process outlives that signal
        // and is ended by the later SIGKILL.
        EXPECT_EQ(fs::exists(stage.runFile(run, "background-term")), c.ignoresTerm);
    }
}

// While claude runs, the data folder names its process group, so a host
// started after a crash can end it; the note goes with the run.
TEST_F(HeadlessEngineTest, RunNotesItsGroupUntilItEnds) {
    addNotebook("nb1", "proj");
    stage.setScenario(kInit + "hang\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("ack r1"));
    const std::string folder = hub.store().dataDir() + "/runs";
    // Taken while the process hangs. A pid can be used again after its process ends, so the note
    // also holds the start time and a boot id, which tell whether it is still the same process.
    const auto stamp = ProcessStamp::of(pid_t(std::stoi(stage.record(1, "pid"))));
    ASSERT_TRUE(stamp.has_value());
    const std::string name = std::to_string(stamp->pid) + "-" + std::to_string(stamp->startTime);
    // Exactly one entry: a temporary file left over from writing the note would fail this too.
    EXPECT_EQ(files::listFolder(folder), Lines{name});
    EXPECT_EQ(readText(folder + "/" + name),
              std::to_string(stamp->pid) + " " + std::to_string(stamp->startTime) + " " + stamp->bootID + "\n");
    hub.onQueue([&] { engine->cancel("r1"); });
    for (int i = 0; i < 2000 && running() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running(), 0u);
    EXPECT_EQ(files::listFolder(folder), Lines{});
}

// At start the engine ends the groups an earlier host noted, and only those
// whose leader is still the very process noted; every note is dropped.
TEST_F(HeadlessEngineTest, EndsRunsAnEarlierHostLeftRunning) {
    // Each process gets its own stage, so both are run 1 in their own records and neither
    // overwrites the other's pids.
    struct Left {
        FakeClaudeStage stage;
        std::unique_ptr<Process> process;
    };
    auto leave = [&](Left& left) {
        left.stage.setScenario("stdin ignore\nbackground 30000\nout ready\nhang\n");
        ProcessOptions o;
        o.executable = fakeClaudePath();
        o.workingDirectory = left.stage.folder();
        o.environment = Process::currentEnvironment();
        o.environment->insert_or_assign("FAKE_CLAUDE_SCENARIO", left.stage.scenarioPath());
        o.environment->insert_or_assign("FAKE_CLAUDE_RECORD", left.stage.recordsPath());
        // Makes the process the leader of its own group, which the background child belongs to, so
        // that ending the group reaches both.
        o.ownProcessGroup = true;
        o.drainGrace = 100ms;
        left.process = Process::launch(o, {});
        // Waits about 10 seconds for the background child to be recorded, because its pid is what
        // the test follows afterwards.
        for (int i = 0; i < 2000 && left.stage.record(1, "background").empty(); ++i) std::this_thread::sleep_for(5ms);
        return pid_t(std::stoi(left.stage.record(1, "background")));
    };
    Left noted, reused;
    const pid_t notedChild = leave(noted), reusedChild = leave(reused);
    const ProcessStamp a = *noted.process->stamp(), b = *reused.process->stamp();
    const std::string folder = hub.store().dataDir() + "/runs";
    files::mkdirs(folder);
    auto note = [&](const ProcessStamp& s) {
        writeText(folder + "/" + std::to_string(s.pid) + "-" + std::to_string(s.startTime),
                  std::to_string(s.pid) + " " + std::to_string(s.startTime) + " " + s.bootID + "\n");
    };
    note(a);
    note(ProcessStamp{b.pid, b.startTime + 1, b.bootID});  // its pid, but another process
    // Neither this nor the next file is a usable note: one has letters where numbers belong, the
    // other is empty. They must end nothing and still be cleared from the folder.
    writeText(folder + "/garbage", "12 x y z\n");
    writeText(folder + "/.1-2.tmp-abc", "");

    makeEngine();
    size_t ended = 0;
    hub.onQueue([&] { ended = engine->endRunsLeftBehind(); });
    // Just the first process is counted. The note for the second has a start time that is off by
    // one, and a matching pid must not be enough to end it.
    EXPECT_EQ(ended, 1u);
    EXPECT_TRUE(contains(hub.lines(), "log ended 1 claude run(s) left running by an earlier host"));
    // Checked without waiting, so the group's child has to be gone by the time endRunsLeftBehind()
    // returns. The leader is a child of this test process and lingers until it is reaped, hence
    // the wait on the next line.
    EXPECT_TRUE(processGone(notedChild));
    EXPECT_TRUE(waitUntilGone(noted.process->pid()));
    EXPECT_FALSE(processGone(reusedChild));
    EXPECT_FALSE(reused.process->hasExited());
    EXPECT_EQ(files::listFolder(folder), Lines{});

    // With the notes gone, a second call has nothing to end.
    hub.onQueue([&] { ended = engine->endRunsLeftBehind(); });
    EXPECT_EQ(ended, 0u);
    // The test started this group, so it ends it; the kill has to reach the background child as
    // well.
    reused.process->kill();
    EXPECT_TRUE(waitUntilGone(reusedChild));
}

// A crafted standard error cannot forge a log line or reach the terminal.
TEST_F(HeadlessEngineTest, StandardErrorIsEscapedInTheLog) {
    addNotebook("nb1", "proj");
    // The doubled backslashes put escapes into the scenario, which the fake turns into bytes: an
    // escape character, a delete character, a two-byte control character and a backslash.
    stage.setScenario("err \\x1b[2Jboom\nerr headless run failed forged\\x7f\\xc2\\x9b\\\\\nexit 1\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("log headless run failed"));
    std::vector<std::string> logs;
    for (const auto& line : hub.lines())
        if (line.starts_with("log ")) logs.push_back(line);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "log headless run failed r1 code=1 \\x1b[2Jboom\\x0aheadless run failed forged\\x7f\\u009b\\\\");
    // The owner's sentence is not a log line: it keeps the text as written.
    EXPECT_TRUE(contains(hub.lines(), "fail r1 Claude Code stopped with an error: \x1b[2Jboom"));
}

// One line past the limit: the run fails with a sentence and claude is
// killed, instead of the host holding the line in memory for as long as it grows.
TEST_F(HeadlessEngineTest, ALineLongerThanTheLimitEndsTheRun) {
    addNotebook("nb1", "proj");
    // 2 MB beyond the limit is more than a pipe normally holds, so the fake cannot finish its
    // write once the host has stopped reading, and the mark after it must not appear.
    stage.setScenario(kInit + "rawbig " + std::to_string(ClaudeStream::kMaxLineBytes + 2 * 1024 * 1024) +
                      "\nmark wrote-it-all\n" + answer("never"));
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("log headless run failed", 60s));  // after the failure
    EXPECT_TRUE(contains(hub.lines(),
                         "fail r1 Claude Code wrote a line of output longer than 64 MB, so the host stopped it."));
    // 64 * 1024 * 1024 = 67108864. Code 9 shows that the process ended by SIGKILL, not by the
    // SIGTERM a timeout starts with.
    EXPECT_TRUE(contains(hub.lines(), "log headless run failed r1 code=9 a line of output passed 67108864 bytes"));
    EXPECT_FALSE(contains(hub.lines(), "reply r1"));
    EXPECT_FALSE(fs::exists(stage.runFile(1, "wrote-it-all")));
    EXPECT_TRUE(waitUntilGone(pid_t(std::stoi(stage.record(1, "pid")))));
    EXPECT_EQ(running(), 0u);
}

// While the host queue is busy, claude's output waits in its pipe, not in
// our memory: a child writing 20 MB cannot finish until the queue has read it.
TEST_F(HeadlessEngineTest, OutputWaitsWhileTheHostQueueIsBusy) {
    addNotebook("nb1", "proj");
    stage.setScenario(kInit + R"(repeat 200000 {"type":"stream_event","event":{"type":"ping"},"pad":"..................................................................."})" "\n"
                      "mark wrote-it-all\n" + answer("done"));
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("ack r1"));
    // A promise, which hides the fixture's gate() function in this test.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // async() comes back at once while its block holds the queue until set_value(). onQueue()
    // would not do: it would wait for the block, and the block for this thread.
    hub.queue().async([opened] { opened.wait(); });
    // Real time for the fake to write as far as it can before the mark is looked for.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(stage.runFile(1, "wrote-it-all")));
    gate.set_value();
    ASSERT_TRUE(hub.waitForLine("reply r1 final done", 60s));
    EXPECT_TRUE(fs::exists(stage.runFile(1, "wrote-it-all")));
}

// Standard error written while the host queue is held up is not queued up
// with it: the run still ends with the newest of it once the queue is free.
TEST_F(HeadlessEngineTest, StandardErrorWrittenWhileTheQueueIsBusyKeepsItsTail) {
    addNotebook("nb1", "proj");
    stage.setScenario(kInit + "errbig 67108864\nerr \nerr the last complaint\nmark wrote-it-all\nexit 1\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("ack r1"));
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    hub.queue().async([opened] { opened.wait(); });
    // Standard error is read whatever the queue does, so the child gets to its end.
    for (int i = 0; i < 2000 && !fs::exists(stage.runFile(1, "wrote-it-all")); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(stage.runFile(1, "wrote-it-all")));
    gate.set_value();
    ASSERT_TRUE(hub.waitForLine("fail r1", 60s));
    // The tail that is kept reaches back past the last complaint into the long line of letters,
    // and that is its first line that is not blank. So the sentence shows 240 letters, not the
    // complaint.
    EXPECT_TRUE(contains(hub.lines(), "fail r1 Claude Code stopped with an error: " + std::string(240, 'e')));
    ASSERT_TRUE(hub.waitForLine("log headless run failed"));
    for (const auto& line : hub.lines()) {
        if (!line.starts_with("log headless run failed")) continue;
        // The detail in the log is cut to 300 characters after the fixed part, the same limit as
        // for a short standard error.
        EXPECT_EQ(line.size(), std::string("log headless run failed r1 code=1 ").size() + 300) << line.substr(0, 80);
    }
}

TEST_F(HeadlessEngineTest, GrandchildHoldingOutputDoesNotHoldTheAnswer) {
    addNotebook("nb1", "proj");
    // The grandchild inherits the output pipe and can keep it open after claude exits, so the end
    // of output may not come. The answer has to be reported within the 10 seconds without waiting
    // for it.
    stage.setScenario(kInit + answer("done") + "grandchild 30000\nexit 0\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("reply r1 final done", 10s));
}

TEST_F(HeadlessEngineTest, LastLineWithoutLineFeedIsRead) {
    addNotebook("nb1", "proj");
    // raw, unlike out, adds no line feed of its own; the one here ends the scenario command. The
    // engine has to handle what is left over when the output ends.
    stage.setScenario("raw " + Json{{"type", "result"}, {"is_error", false}, {"result", "tail"}}.dump() + "\n");
    makeEngine();
    deliver(page("r1", "nb1"));
    ASSERT_TRUE(hub.waitForLine("reply r1 final tail"));
}

TEST_F(HeadlessEngineTest, LargePromptWithAndWithoutAReader) {
    addNotebook("nb1", "proj");
    // 4 MB is far more than a pipe normally holds, so the prompt cannot be written in one go
    // before the child reads. The host has to keep writing while the run goes on.
    std::string context(4 * 1024 * 1024, 'c');
    stage.setScenario("@run 1\n" + answer("read it") + "@run 2\nstdin ignore\n" + answer("ignored it"));
    makeEngine();
    auto submission = page("r1", "nb1", context);
    deliver(submission);
    ASSERT_TRUE(hub.waitForLine("reply r1"));
    std::string prompt;
    hub.onQueue([&] { prompt = engine->prompt(submission); });
    EXPECT_EQ(stage.record(1, "stdin"), prompt);

    // A child that exits without reading: the write fails quietly, the host goes on.
    deliver(page("r2", "nb1", context));
    // By default a write to a pipe without a reader raises SIGPIPE and ends the writing process,
    // which here would be the test itself. The answer must still come through.
    ASSERT_TRUE(hub.waitForLine("reply r2 final ignored it"));
}
