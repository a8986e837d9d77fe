#include "platform/Process.h"
#include "platform/ErrorText.h"

#include "support/FakeClaude.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Collects what the I/O thread reports and lets the test wait for the exit.
struct Recorder {
    // Guards the output, events and exit below, which the I/O thread writes while the test waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::string out, err;
    std::vector<std::string> events;  // "out", "err", "exit" in arrival order
    std::optional<ProcessExit> exit;
    // Size of out when the exit came in; output arriving later would make it smaller than the
    // final size.
    size_t outAtExit = 0;

    // The callbacks capture this, so the Recorder must outlive the Process that holds them. Tests
    // declare it before the Process, which is then destroyed first.
    Process::Handlers handlers() {
        return {
            [this](std::string_view bytes) {
                std::lock_guard lock(mutex);
                out.append(bytes);
                events.push_back("out");
                changed.notify_all();
            },
            [this](std::string_view bytes) {
                std::lock_guard lock(mutex);
                // No wake-up is needed here, since neither wait below looks at err.
                err.append(bytes);
                events.push_back("err");
            },
            [this](ProcessExit e) {
                std::lock_guard lock(mutex);
                exit = e;
                outAtExit = out.size();
                events.push_back("exit");
                changed.notify_all();
            },
        };
    }

    // Searches everything collected so far, so text split over several reads is found, and text
    // that came before the call returns at once.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return out.find(text) != std::string::npos; });
    }

    // Returns false on timeout. Tests also use that with a short limit to show that a child is
    // still running.
    bool waitForExit(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return exit.has_value(); });
    }
};

class ProcessTest : public ::testing::Test {
protected:
    FakeClaudeStage stage;
    // As a fixture member it outlives the Process that a test body holds in a local variable.
    Recorder recorder;

    // Starts from our own environment and adds the two paths through which the child finds its
    // scenario and its record files.
    ProcessOptions options(std::vector<std::string> arguments = {}) {
        ProcessOptions o;
        o.executable = fakeClaudePath();
        o.arguments = std::move(arguments);
        o.workingDirectory = stage.folder();
        auto env = Process::currentEnvironment();
        env["FAKE_CLAUDE_SCENARIO"] = stage.scenarioPath();
        env["FAKE_CLAUDE_RECORD"] = stage.recordsPath();
        o.environment = env;
        return o;
    }

    // For a child driven by a stage of its own (one per row of a table).
    ProcessOptions optionsFor(const FakeClaudeStage& own) {
        ProcessOptions o = options();
        // Overwrites the paths that options() has just set. The dereference holds because
        // options() always fills the environment; the working folder stays that of the fixture's
        // stage.
        o.environment->insert_or_assign("FAKE_CLAUDE_SCENARIO", own.scenarioPath());
        o.environment->insert_or_assign("FAKE_CLAUDE_RECORD", own.recordsPath());
        return o;
    }

    // Reports to the fixture's one recorder. A test with several runs needs a Recorder for each,
    // because a recorded exit stays set.
    std::unique_ptr<Process> start(const std::string& scenario, std::vector<std::string> arguments = {}) {
        stage.setScenario(scenario);
        return Process::launch(options(std::move(arguments)), recorder.handlers());
    }
};

// Signal 0 delivers nothing and only checks that the process exists. A zombie still counts as
// existing, so false means that the child was also reaped.
bool pidAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST_F(ProcessTest, PassesArgumentsFolderEnvironmentAndInput) {
    // An empty argument, a space and quotes would be lost or split if a shell came between.
    auto process = start("out hello\nerr oops\nexit 3\n", {"-p", "", "two words", "--x=\"q\""});
    process->writeInputAndClose("the prompt\nsecond line");
    // An ASSERT, since the lines below dereference the exit.
    ASSERT_TRUE(recorder.waitForExit());

    EXPECT_EQ(*recorder.exit, (ProcessExit{false, 3}));
    EXPECT_EQ(recorder.out, "hello\n");
    EXPECT_EQ(recorder.err, "oops\n");
    EXPECT_EQ(stage.arguments(1), (std::vector<std::string>{"-p", "", "two words", "--x=\"q\""}));
    EXPECT_EQ(stage.record(1, "cwd"), stage.folder());
    EXPECT_EQ(stage.record(1, "stdin"), "the prompt\nsecond line");
}

TEST_F(ProcessTest, ReportsExitCodesAndSignals) {
    struct Case {
        const char* scenario;
        ProcessExit expected;
    } cases[] = {
        {"exit 0\n", {false, 0}},
        {"exit 1\n", {false, 1}},
        {"exit 255\n", {false, 255}},
        {"signal 9\n", {true, 9}},
        {"signal 15\n", {true, 15}},
    };
    for (const auto& c : cases) {
        // A fresh Recorder for each row: a reused one would still hold the previous exit, and the
        // wait would return at once.
        Recorder r;
        stage.setScenario(c.scenario);
        auto process = Process::launch(options(), r.handlers());
        process->writeInputAndClose("");
        ASSERT_TRUE(r.waitForExit()) << c.scenario;
        EXPECT_EQ(*r.exit, c.expected) << c.scenario;
        // status() is the bare code in both kinds of exit: signal 9 gives 9, not the 137 that a
        // shell would show.
        EXPECT_EQ(r.exit->status(), c.expected.code);
    }
}

TEST_F(ProcessTest, EveryOutputByteArrivesBeforeTheExit) {
    // 4 MB in one line plus a tail without a line feed, then an immediate exit.
    auto process = start("bigline 4000000\nraw tail\nexit 0\n");
    process->writeInputAndClose("");
    ASSERT_TRUE(recorder.waitForExit());
    // Equal sizes mean that no output callback ran after the exit callback.
    EXPECT_EQ(recorder.outAtExit, recorder.out.size());
    // The 4000000 bytes include the line feed that ends the long line, as the next check shows;
    // "tail" adds 4.
    EXPECT_EQ(recorder.out.size(), 4000000u + 4u);
    EXPECT_EQ(recorder.out.substr(recorder.out.size() - 5), "\ntail");
    EXPECT_EQ(recorder.events.back(), "exit");
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "exit"), 1);
}

// With a bounded tail, standard error is kept, not handed out: however much
// the child writes while its owner takes nothing, only the newest bytes are held.
TEST_F(ProcessTest, StandardErrorTailStaysBoundedWhileNobodyTakesIt) {
    // Far below the 32 MiB that the child writes to standard error, so nearly all of it has to be
    // discarded.
    constexpr size_t kTail = 4096;
    stage.setScenario("errbig 33554432\nerr last words\nexit 3\n");
    ProcessOptions o = options();
    o.errorTail = kTail;
    std::atomic<int> told{0};
    std::atomic<size_t> handedOut{0};
    std::atomic<size_t> mostHeld{0};
    // Set only after launch() has returned, while the callback may run before that on the I/O
    // thread. Hence the mutex and the null check.
    Process* seen = nullptr;
    std::mutex seenMutex;
    Process::Handlers handlers = recorder.handlers();
    // Replaces the recorder's callback. With errorTail set it is only told that bytes are waiting,
    // so the view it gets is empty.
    handlers.standardError = [&](std::string_view bytes) {
        ++told;
        handedOut += bytes.size();
        std::lock_guard lock(seenMutex);
        if (seen) mostHeld = std::max(mostHeld.load(), seen->heldErrorBytes());
    };
    auto process = Process::launch(o, handlers);
    {
        std::lock_guard lock(seenMutex);
        seen = process.get();
    }
    process->writeInputAndClose("");
    // The child can only get this far if its standard error is read continuously; otherwise it
    // would block on a full pipe.
    ASSERT_TRUE(recorder.waitForExit(30s));
    EXPECT_EQ(recorder.exit->code, 3);
    EXPECT_EQ(handedOut.load(), 0u);
    EXPECT_EQ(told.load(), 1);  // nothing was taken, so bytes waited all along
    EXPECT_LE(mostHeld.load(), kTail);
    EXPECT_EQ(process->heldErrorBytes(), kTail);
    std::string tail = process->takeError();
    // "last words\n" is 11 bytes, so 4085 bytes of the long run are left in front of it.
    EXPECT_EQ(tail, std::string(kTail - 11, 'e') + "last words\n");
    // Taking the tail empties it, and taking again gives an empty string.
    EXPECT_EQ(process->heldErrorBytes(), 0u);
    EXPECT_EQ(process->takeError(), "");
}

TEST_F(ProcessTest, ChildSeesOnlyTheStandardStreams) {
    // Descriptors of ours without close-on-exec: a file and a listening socket.
    int file = ::open("/dev/null", O_RDONLY);
    // Opened without SOCK_CLOEXEC, as the file is without O_CLOEXEC, so both would survive exec in
    // the child unless launching closes them there.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(sock, 0);
    auto process = start("exit 0\n");
    process->writeInputAndClose("");
    ASSERT_TRUE(recorder.waitForExit());
    ::close(file);
    ::close(sock);
    // The whole list is compared, so one inherited descriptor would show up as an extra line.
    EXPECT_EQ(stage.record(1, "fds"), "0\n1\n2\n");
}

TEST_F(ProcessTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
    // This thread blocks TERM and ignores HUP and INT; our process ignores PIPE.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A blocked mask and ignored signals both survive exec, so without a reset in the child they
    // would carry over from this thread and process.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    auto oldHup = std::signal(SIGHUP, SIG_IGN);
    auto oldInt = std::signal(SIGINT, SIG_IGN);

    auto process = start("exit 0\n");

    // Restored right after the launch and before any assertion can leave the test, so later tests
    // run with the usual signal state.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::signal(SIGHUP, oldHup);
    std::signal(SIGINT, oldInt);
    process->writeInputAndClose("");
    ASSERT_TRUE(recorder.waitForExit());
    std::string signals = stage.record(1, "signals");
    // Sixteen zeros are the empty mask, in the format of /proc/self/status.
    EXPECT_NE(signals.find("SigBlk:\t0000000000000000\n"), std::string::npos) << signals;
    size_t at = signals.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    // "SigIgn:" and its tab are 8 characters, followed by 16 hex digits. Signal n is bit n - 1, so
    // an ignored SIGTERM (15) would show as 0x4000.
    uint64_t ignored = std::stoull(signals.substr(at + 8, 16), nullptr, 16);
    for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
        EXPECT_EQ(ignored & (uint64_t(1) << (number - 1)), 0u) << "signal " << number << " ignored";
}

TEST_F(ProcessTest, RefusesWhatCannotStart) {
    struct Case {
        std::string executable;
        std::string folder;
        // Part of the expected message. Rows that fail with an errno build it with errorText, so
        // they follow that helper's wording.
        std::string words;
    } cases[] = {
        {"fake-claude", "", "must be absolute"},
        {"./fake-claude", "", "must be absolute"},
        {"/nonexistent/claude", "", errorText(ENOENT)},
        {stage.folder() + "/scenario", "", errorText(EACCES)},  // not executable
        {fakeClaudePath(), "/nonexistent/folder", errorText(ENOENT)},
    };
    stage.setScenario("exit 0\n");
    for (const auto& c : cases) {
        ProcessOptions o = options();
        o.executable = c.executable;
        // An empty folder in a row keeps the stage's folder.
        if (!c.folder.empty()) o.workingDirectory = c.folder;
        try {
            Process::launch(o, recorder.handlers());
            // Reached only if launch() returned, since failing to start must throw.
            ADD_FAILURE() << c.executable << " started";
        } catch (const ProcessError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
        }
    }
    // The failures came from launch() itself and not from a child that had begun its scenario.
    EXPECT_EQ(stage.runCount(), 0);
}

TEST_F(ProcessTest, LargeInputIsWrittenWithoutBlockingTheCaller) {
    // The child reads nothing until the test lets it, so a writer on the
    // calling thread would block on the full pipe and never return.
    std::string gate = stage.folder() + "/go";
    std::string prompt(3 * 1024 * 1024, 'p');
    // An end marker, so that input cut short can't pass for the whole prompt.
    prompt += "end";
    auto process = start("wait-file " + gate + "\nread-stdin\nout done\n");
    // Runs the call on a thread of its own, so that a blocking write shows up as a timeout instead
    // of hanging the test.
    auto handed = std::async(std::launch::async, [&] { process->writeInputAndClose(prompt); });
    bool returned = handed.wait_for(10s) == std::future_status::ready;
    // Opened before the result is checked: a blocked writer is released in either case, and the
    // future's destructor, which waits for its thread, can finish.
    writeText(gate, "");
    EXPECT_TRUE(returned);
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(stage.record(1, "stdin"), prompt);
    EXPECT_EQ(recorder.out, "done\n");
}

TEST_F(ProcessTest, ChildThatExitsWithoutReadingItsInput) {
    // More than the pipe holds, to a child that never reads: the rest is
    // dropped and our process (SIGPIPE ignored) carries on.
    auto process = start("stdin ignore\nsleep 20\nout bye\nexit 0\n");
    process->writeInputAndClose(std::string(8 * 1024 * 1024, 'p'));
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(*recorder.exit, (ProcessExit{false, 0}));
    EXPECT_EQ(recorder.out, "bye\n");
    // No record of standard input exists, which confirms that the child never read it.
    EXPECT_FALSE(std::ifstream(stage.runFile(1, "stdin")).good());
}

TEST_F(ProcessTest, TerminateAndKill) {
    auto process = start("stdin ignore\nhang\n");
    // The timeout is the expected result: the child hangs until it is signalled.
    EXPECT_FALSE(recorder.waitForExit(30ms));
    EXPECT_TRUE(process->terminate());
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(*recorder.exit, (ProcessExit{true, SIGTERM}));
    EXPECT_TRUE(process->hasExited());
    EXPECT_FALSE(process->terminate());  // reaped: nothing to signal
    EXPECT_FALSE(process->kill());
}

TEST_F(ProcessTest, ChildIgnoringTerminateNeedsKill) {
    auto process = start("stdin ignore\nignore-term\nout ready\nhang\n");
    // "ready" is printed after the step that ignores SIGTERM. A signal sent earlier could still
    // end the child and make the test flaky.
    ASSERT_TRUE(recorder.waitForOutput("ready"));
    EXPECT_TRUE(process->terminate());
    // terminate() returned true because the signal was sent, which doesn't mean that the child
    // ends.
    EXPECT_FALSE(recorder.waitForExit(100ms));
    EXPECT_TRUE(process->kill());
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(*recorder.exit, (ProcessExit{true, SIGKILL}));
}

TEST_F(ProcessTest, GrandchildHoldingOutputDoesNotHoldTheExit) {
    stage.setScenario("stdin ignore\nout before\ngrandchild 20000\nexit 4\n");
    ProcessOptions o = options();
    // The grandchild inherits standard output, so the pipe reaches no end of file when the child
    // exits. This bounds how long Process goes on reading before it reports the exit.
    o.drainGrace = 150ms;
    auto before = std::chrono::steady_clock::now();
    auto process = Process::launch(o, recorder.handlers());
    ASSERT_TRUE(recorder.waitForExit(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(*recorder.exit, (ProcessExit{false, 4}));
    // What the child wrote before it exited still arrives, although the pipe was never closed by
    // all its writers.
    EXPECT_EQ(recorder.out, "before\n");
}

// A child in a group of its own: terminate and kill reach what it started,
// also a grandchild that ignores the polite request along with it.
TEST_F(ProcessTest, OwnProcessGroupIsSignalledWhole) {
    struct Case {
        const char* scenario;
        // True for the row that ignores SIGTERM, where only kill() can end the group.
        bool byKill;
    } cases[] = {
        {"stdin ignore\ngrandchild 30000\nout ready\nhang\n", false},
        {"stdin ignore\nignore-term\ngrandchild 30000\nout ready\nhang\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        FakeClaudeStage own;
        Recorder record;
        own.setScenario(c.scenario);
        ProcessOptions o = optionsFor(own);
        o.ownProcessGroup = true;
        o.drainGrace = 100ms;
        auto process = Process::launch(o, record.handlers());
        ASSERT_TRUE(record.waitForOutput("ready"));
        // The child leads its group, so the group's ID is its own process ID; signals to the whole
        // group rely on that.
        EXPECT_EQ(::getpgid(process->pid()), process->pid());
        // The scenario starts the grandchild before it prints "ready", so its record can be read
        // here.
        pid_t grandchild = pid_t(std::stoi(own.record(1, "grandchild")));
        EXPECT_EQ(::getpgid(grandchild), process->pid());
        if (c.byKill) {
            EXPECT_TRUE(process->terminate());
            EXPECT_FALSE(record.waitForExit(100ms));
            // Both survived SIGTERM, so the end that follows is the work of kill().
            EXPECT_FALSE(processGone(grandchild));
            EXPECT_TRUE(process->kill());
        } else {
            EXPECT_TRUE(process->terminate());
        }
        ASSERT_TRUE(record.waitForExit());
        // The grandchild isn't our child and can't be waited for with waitpid, so its end is
        // polled for. It may come slightly after the leader's exit.
        EXPECT_TRUE(waitUntilGone(grandchild));
    }
}

// A child that ends by itself takes what it left in its group along: SIGTERM
// first, SIGKILL once the grace is over. Its exit is reported meanwhile, and
// the owner may go before the grace ends without cutting it short.
TEST_F(ProcessTest, WhatTheChildLeftInItsGroupEndsAfterItsExit) {
    struct Case {
        const char* name;
        const char* scenario;
        bool ignoresTerm;
    } cases[] = {
        {"stops on SIGTERM", "stdin ignore\nbackground 30000\nexit 3\n", false},
        {"ignores SIGTERM", "stdin ignore\nignore-term\nbackground 30000\nexit 3\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClaudeStage own;
        Recorder record;
        own.setScenario(c.scenario);
        ProcessOptions o = optionsFor(own);
        o.ownProcessGroup = true;
        // Time between SIGTERM and SIGKILL for what is left in the group.
        o.endGroupAfterExit = 300ms;
        auto process = Process::launch(o, record.handlers());
        ASSERT_TRUE(record.waitForExit());
        EXPECT_EQ(*record.exit, (ProcessExit{false, 3}));
        EXPECT_TRUE(process->hasExited());
        const pid_t background = pid_t(std::stoi(own.record(1, "background")));
        // Destroyed while the grace may still be running; ending the group must not depend on this
        // object.
        process.reset();
        EXPECT_TRUE(waitUntilGone(background));
        // The file appears only in the row that ignores SIGTERM. It shows that SIGTERM came first
        // and that the process outlived it until SIGKILL.
        EXPECT_EQ(fs::exists(own.runFile(1, "background-term")), c.ignoresTerm);
    }
}

// While the grace runs, the exit is in but the group is still the child's:
// kill() still reaches what is left, and the owner going does not cut it short.
TEST_F(ProcessTest, GroupLeftAfterTheExitKeepsItsGrace) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "owner destroyed" : "killed");
        FakeClaudeStage own;
        Recorder record;
        own.setScenario("stdin ignore\nignore-term\nbackground 30000\nexit 0\n");
        ProcessOptions o = optionsFor(own);
        o.ownProcessGroup = true;
        // Longer than the test could run, so a SIGKILL at the end of the grace can't be what ends
        // the background process.
        o.endGroupAfterExit = 60s;
        auto process = Process::launch(o, record.handlers());
        ASSERT_TRUE(record.waitForExit());
        if (destroy) process.reset();
        const pid_t background = pid_t(std::stoi(own.record(1, "background")));
        // Waits up to 2000 times 5 ms, or 10 s, for the sign that SIGTERM has arrived; only then
        // does being alive show that the grace is kept.
        for (int i = 0; i < 2000 && !fs::exists(own.runFile(1, "background-term")); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(fs::exists(own.runFile(1, "background-term")));
        EXPECT_FALSE(processGone(background));
        if (destroy) {
            ::kill(background, SIGKILL);  // the grace would outlast the test
        } else {
            // Still true although the child has exited, since its group has a member left.
            EXPECT_TRUE(process->kill());
        }
        EXPECT_TRUE(waitUntilGone(background));
    }
}

// Groups an earlier owner left: only a leader that is still the stamped
// process, and leads its group, has its group ended.
TEST_F(ProcessTest, EndsLeftGroupsOnlyUnderTheirStampedLeader) {
    auto self = ProcessStamp::of(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_FALSE(self->bootID.empty());
    // Taking the stamp twice gives equal values; comparing a stored stamp with a fresh one depends
    // on this.
    EXPECT_EQ(ProcessStamp::of(::getpid()), self);

    stage.setScenario("stdin ignore\nbackground 30000\nout ready\nhang\n");
    ProcessOptions o = options();
    o.ownProcessGroup = true;
    auto leader = Process::launch(o, recorder.handlers());
    ASSERT_TRUE(recorder.waitForOutput("ready"));
    ASSERT_TRUE(leader->stamp().has_value());
    // Process ID, start time and boot ID together. The ID alone could belong to another process by
    // the time the stamp is used.
    const ProcessStamp stamp = *leader->stamp();
    EXPECT_EQ(ProcessStamp::of(leader->pid()), stamp);
    const pid_t background = pid_t(std::stoi(stage.record(1, "background")));

    // A child in our own group: signalling its "group" would hit us.
    FakeClaudeStage other;
    other.setScenario("stdin ignore\nout ready\nhang\n");
    ProcessOptions inOurGroup = optionsFor(other);
    Recorder otherRecord;
    auto member = Process::launch(inOurGroup, otherRecord.handlers());
    ASSERT_TRUE(otherRecord.waitForOutput("ready"));

    // Same process ID as the leader, but one differs in start time and the other in boot, as after
    // the ID was reused or the machine restarted.
    ProcessStamp later = stamp, otherBoot = stamp;
    later.startTime += 1;
    otherBoot.bootID = "another boot";
    // Four stamps to refuse: the two altered ones, a process that doesn't lead its group, and a
    // process ID beyond Linux's limit of 4194304. The result counts the groups ended, so it must
    // be 0, and the checks below make sure that nothing was signalled.
    EXPECT_EQ(Process::endGroups({later, otherBoot, *member->stamp(), ProcessStamp{999999999, 0, stamp.bootID}}, 100ms),
              0u);
    EXPECT_FALSE(recorder.waitForExit(50ms));
    EXPECT_FALSE(processGone(background));
    EXPECT_FALSE(member->hasExited());

    // The genuine stamp is accepted. The grace of 2 s is an upper bound, and the exit by SIGTERM
    // shows that SIGKILL wasn't needed for the leader.
    EXPECT_EQ(Process::endGroups({stamp}, 2s), 1u);
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(*recorder.exit, (ProcessExit{true, SIGTERM}));
    EXPECT_TRUE(processGone(background));  // gone before endGroups returned
}

TEST_F(ProcessTest, ChildrenStayInOurGroupUnlessAsked) {
    auto process = start("stdin ignore\nout ready\nhang\n");
    ASSERT_TRUE(recorder.waitForOutput("ready"));
    // getpgid(0) is the caller's own group.
    EXPECT_EQ(::getpgid(process->pid()), ::getpgid(0));
}

TEST_F(ProcessTest, DestroyingARunningProcessKillsItQuietly) {
    auto process = start("stdin ignore\nignore-term\nhang\n");
    // Kept aside because the object is gone when the check needs it.
    pid_t pid = process->pid();
    ASSERT_TRUE(pidAlive(pid));
    process.reset();
    EXPECT_FALSE(pidAlive(pid));  // killed and reaped, not a zombie
    // The exit callback isn't called for a child that ends through destruction, so an owner gets
    // no callback while it is tearing down.
    EXPECT_FALSE(recorder.exit.has_value());
}

TEST_F(ProcessTest, CurrentEnvironmentAndReplacement) {
    ::setenv("SCRIVLET_PROCESS_TEST", "a=b", 1);
    auto env = Process::currentEnvironment();
    // Entries are split at the first equals sign only, so a value may contain more of them.
    EXPECT_EQ(env["SCRIVLET_PROCESS_TEST"], "a=b");
    ::unsetenv("SCRIVLET_PROCESS_TEST");

    // The child gets exactly the given environment.
    stage.setScenario("exit 0\n");
    ProcessOptions o = options();
    // A given environment replaces ours and isn't merged with it.
    o.environment = std::map<std::string, std::string>{{"FAKE_CLAUDE_RECORD", stage.recordsPath()},
                                                       {"FAKE_CLAUDE_SCENARIO", stage.scenarioPath()}};
    auto process = Process::launch(o, recorder.handlers());
    process->writeInputAndClose("");
    ASSERT_TRUE(recorder.waitForExit());
    // Compared as a whole, so a single inherited variable such as PATH would fail the test.
    EXPECT_EQ(stage.record(1, "env"),
              "FAKE_CLAUDE_RECORD=" + stage.recordsPath() + "\nFAKE_CLAUDE_SCENARIO=" + stage.scenarioPath() + "\n");
}
