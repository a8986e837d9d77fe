// The desktop controller against a real host in a temporary data folder, fake
// claude and tailscale scripts, virtual time for the pairing watcher and no
// display.

#include "app/HostController.h"
#include "host/Rules.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/DesktopFixture.h"
#include "support/Eventually.h"
#include "support/FakeClaude.h"
#include "support/HostHarness.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace scrivlet {
// Lets GoogleTest print a Pairing readably in failures. It is found by argument-dependent lookup,
// so it has to stand in the namespace of Pairing itself. The link is left out, so two pairings
// that differ only there print alike.
void PrintTo(const Pairing& p, std::ostream* out) {
    *out << "{code " << p.code << ", " << p.address << ", expires " << p.expires << (p.reachable ? ", reachable" : "")
         << (p.gone ? ", gone" : "") << "}";
}
}  // namespace scrivlet

namespace {

using Calls = std::vector<std::vector<std::string>>;

const std::string kStopped = R"({"BackendState":"Stopped"})";
const std::string kRunning = R"({"BackendState":"Running","Self":{"DNSName":"home-mac.tail1.ts.net."}})";

// Answers the fakes give unless a test says otherwise.
void usualAnswers(DesktopFixture& desk) {
    desk.claude().answer("version", "2.1.348 (Claude Code)\n");
    // The exit status 1 is what says that the connector is not registered.
    desk.claude().answer("mcp-get", "No MCP server found with name: scrivlet\n", 1);
    desk.tailscale().answer("status-json", kStopped);
}

// Pairs over HTTP as an iPad would and gives the token. An empty string means any status but 200,
// so callers test for refusal with empty().
std::string pairWith(uint16_t port, const std::string& code, const std::string& label) {
    RawReply reply = exchangeOne(port, "POST", "/api/pair", Json{{"code", code}, {"label", label}}.dump(),
                                 {{"content-type", "application/json"}});
    if (reply.status != 200) return {};
    return parsed(reply)["token"].get<std::string>();
}

// Gives the bare status code, so a test can tell a refused token, 401, from an accepted one.
int statusWith(uint16_t port, const std::string& token) {
    return exchangeOne(port, "GET", "/api/status", "", {{"authorization", "Bearer " + token}}).status;
}

// Sends one JSON-RPC call to the connector endpoint. Callers compare the result with 401 alone:
// any other status means that the token was accepted, whatever became of the call itself.
int mcpWith(uint16_t port, const std::string& token) {
    return exchangeOne(port, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})",
                       {{"authorization", "Bearer " + token},
                        {"content-type", "application/json"},
                        {"accept", "application/json, text/event-stream"}})
        .status;
}

// A listener on a free loopback port, held for the test.
struct TakenPort {
    int fd = -1;
    uint16_t port = 0;
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port stays 0 and the system picks a free one at bind. The choice is then
        // read back with getsockname.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // The port stays occupied until here, so the object must outlive whatever is meant to find it
    // taken.
    ~TakenPort() { ::close(fd); }
};

// The server that a registration call hands Claude Code; null when the call is not one.
Json registeredServer(const std::vector<std::string>& call) {
    // Checks the first five arguments exactly before parsing the sixth. Text that is not valid
    // JSON gives null as well, so callers test the result with is_object().
    if (call.size() != 6 || call[0] != "mcp" || call[1] != "add-json" || call[2] != "--scope" ||
        call[3] != "user" || call[4] != "scrivlet")
        return nullptr;
    return json::parse(call[5]).value_or(nullptr);
}

// The bearer token that a headers helper gives, run as Claude Code runs it: through the shell.
std::string helperToken(const std::string& helper) {
    // Gives an empty string on any departure: a failed run, output that is not JSON, or an object
    // with anything besides one Authorization string.
    auto run = MacSetup::run("/bin/sh", {"-c", helper}, 10);
    if (!run || run->status != 0) return {};
    auto headers = json::parse(run->output);
    if (!headers || !headers->is_object() || headers->size() != 1 || !headers->contains("Authorization") ||
        !(*headers)["Authorization"].is_string())
        return {};
    std::string value = (*headers)["Authorization"].get<std::string>();
    // Drops the 7 characters of "Bearer ", space included.
    return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

}  // namespace

// ---------------------------------------------------------------- start-up and checks

TEST(HostControllerStart, PortTakenKeepsRunningWithoutHost) {
    // Declared before the fixture, so the port is still held when the controller is torn down.
    TakenPort taken;
    DesktopFixture desk({.port = taken.port});
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        auto& c = desk.controller();
        EXPECT_EQ(c.hostState().kind, HostState::Kind::failed);
        // The system's own reason goes between the parentheses. Its wording is not fixed here,
        // just that the message closes after it.
        EXPECT_TRUE(c.hostState().message.starts_with("The host could not start on port " +
                                                      std::to_string(taken.port) +
                                                      ". Another copy may already be running. ("))
            << c.hostState().message;
        EXPECT_TRUE(c.hostState().message.ends_with(")"));
        EXPECT_EQ(c.host(), nullptr);
        EXPECT_TRUE(c.isQuiet());
        EXPECT_FALSE(c.ready());
        // Without a host there is no port to look for in Serve, and the Tailscale check is not
        // run: the state stays unset, which is not the same as not installed, and the fake records
        // no call.
        EXPECT_EQ(c.tailscale(), std::nullopt);
        // Claude Code is still checked.
        EXPECT_EQ(c.claude(), ClaudeState::found(desk.claude().path(), "2.1.348"));
        // Actions that need the host do nothing and say nothing.
        c.showPairingCode();
        // Asked for together with the pairing code, so the empty notice below covers both actions.
        c.signOutAllDevices();
        EXPECT_EQ(c.pairing(), std::nullopt);
        EXPECT_EQ(c.notice(), std::nullopt);
    });
    EXPECT_TRUE(desk.tailscale().calls().empty());
    desk.terminate();  // no host to stop
}

// Follows one controller from its first checks through a busy spell to its end, and pins the
// command lines it runs for Claude Code and Tailscale.
TEST(HostControllerStart, ChecksRunWithExactArgumentsAndQuietFollowsSubmissions) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    uint16_t port = desk.port();
    ASSERT_NE(port, 0);
    desk.onMain([&] {
        auto& c = desk.controller();
        EXPECT_EQ(c.hostState(), HostState::running(port));
        EXPECT_EQ(c.claude(), ClaudeState::found(desk.claude().path(), "2.1.348"));
        EXPECT_FALSE(c.connectorAdded());
        EXPECT_EQ(c.tailscale(), MacSetup::Tailscale::stopped());
        EXPECT_EQ(c.tailscalePath(), desk.tailscale().path());
        EXPECT_FALSE(c.ready());
        EXPECT_TRUE(c.isQuiet());
        // The host is given the full path that was found, so its engine and the check run the same
        // program.
        EXPECT_EQ(c.host()->config().claudeBin, desk.claude().path());
    });
    // The version is asked first and the connector after it. The two tools are recorded
    // separately, so the order between Claude Code and Tailscale is left open.
    EXPECT_EQ(desk.claude().calls(), (Calls{{"--version"}, {"mcp", "get", "scrivlet"}}));
    // Serve is asked about even though the first answer says that Tailscale is stopped.
    EXPECT_EQ(desk.tailscale().calls(), (Calls{{"status", "--json"}, {"serve", "status", "--json"}}));

    // One queued submission anywhere makes the host busy.
    desk.host().sync([&] {
        // The row goes straight into the store, bypassing the hub, so it stays queued and no
        // engine run can finish it before the checks below.
        desk.host().store().createNotebook("nb1", desk.home(), "headless");
        desk.host().store().insertSubmission({"r1", "nb1", 1, "{}", "discuss", "", realPNG(4, 4)});
    });
    // Takes the test as a separate function object, to show that it gives the same answer as
    // isQuiet().
    std::function<bool()> quiet = desk.onMain([&] { return desk.controller().quietTest(); });
    desk.onMain([&] { EXPECT_FALSE(desk.controller().isQuiet()); });
    EXPECT_FALSE(desk.onMain([&] { return quiet(); }));

    // Termination stops the host: it no longer answers.
    desk.terminate();
    // Any answer would replace this with an HTTP status, so the 0 expected at the end can come
    // from the exception alone.
    int status = -1;
    try {
        status = exchangeOne(port, "GET", "/api/health", "", {}, 1s).status;
    } catch (const std::exception&) {
        status = 0;  // refused
    }
    EXPECT_EQ(status, 0);
}

// With Claude Code found, readiness still waits for Serve: first Tailscale runs without it, then
// Serve points at this host's port.
TEST(HostControllerStart, ReadyNeedsClaudeAndServe) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.tailscale().answer("status-json", kRunning);
    desk.make();
    ASSERT_TRUE(desk.settle());
    uint16_t port = desk.port();
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().tailscale(), MacSetup::Tailscale::running("https://home-mac.tail1.ts.net", false));
        EXPECT_FALSE(desk.controller().ready());
    });
    // Written after the start because the answer has to name the port, which is known once the
    // host runs. The next refresh is what reads it.
    desk.tailscale().answer("serve-status", "{\"Proxy\":\"http://127.0.0.1:" + std::to_string(port) + "\"}");
    desk.onMain([&] { desk.controller().refresh(); });
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] { EXPECT_TRUE(desk.controller().ready()); });
}

TEST(HostControllerChecks, BuiltInRunnerDeliversOnTheMainThreadAndIsWaitedFor) {
    DesktopOptions options;
    // Uses the controller's own way of running programs instead of the fixture's, so the results
    // are waited for by condition rather than with settle().
    options.builtInRunner = true;
    DesktopFixture desk(options);
    usualAnswers(desk);
    desk.tailscale().write("status-json.sleep", "0.3");
    desk.make();
    ASSERT_TRUE(desk.waitFor([&] { return desk.controller().claude().isFound(); }));
    // A set value is enough here; which state it holds is the concern of other tests.
    ASSERT_TRUE(desk.waitFor([&] { return desk.controller().tailscale().has_value(); }));
    // Another check still running when the controller goes: its end is waited
    // for and lands nowhere.
    desk.onMain([&] { desk.controller().refresh(); });
}

TEST(HostControllerChecks, ClaudeVersionAndConnectorTable) {
    // Each row gives what the two commands answer and what must come of it. The version is the
    // first piece between spaces, so leading spaces are skipped and "   lead trail" gives "lead".
    // The exit status of "mcp get" alone decides on the connector: 0 means added, 1 and 2 both
    // mean not.
    struct Case {
        std::string versionOutput;
        int mcpStatus;
        std::string version;
        bool connectorAdded;
    } cases[] = {
        {"2.1.348 (Claude Code)\n", 0, "2.1.348", true},
        {"", 1, "", false},
        {"2.1.348\n", 1, "2.1.348\n", false},  // one word keeps its line end
        {"   lead trail", 0, "lead", true},
        {"2.0\tbuild 7", 2, "2.0\tbuild", false},  // only spaces split
    };
    for (const auto& c : cases) {
        DesktopFixture desk({.fakeTailscale = false});
        desk.claude().answer("version", c.versionOutput);
        desk.claude().answer("mcp-get", "", c.mcpStatus);
        desk.make();
        ASSERT_TRUE(desk.settle());
        desk.onMain([&] {
            // Even an empty version counts as found: the program is there, it just said nothing.
            EXPECT_EQ(desk.controller().claude(), ClaudeState::found(desk.claude().path(), c.version)) << c.versionOutput;
            EXPECT_EQ(desk.controller().connectorAdded(), c.connectorAdded) << c.versionOutput;
            // No Tailscale program at all is a definite answer, unlike the unset state before a
            // check has run.
            EXPECT_EQ(desk.controller().tailscale(), MacSetup::Tailscale::notInstalled());
        });
    }
}

TEST(HostControllerChecks, ClaudeProgramLookup) {
    {
        // A bare name not found anywhere: the setting stays, nothing runs.
        DesktopFixture desk({.fakeClaude = false});
        desk.make();
        ASSERT_TRUE(desk.settle());
        desk.onMain([&] {
            EXPECT_EQ(desk.controller().settings().claudeBin, "claude");
            EXPECT_EQ(desk.controller().host()->config().claudeBin, "claude");
            EXPECT_EQ(desk.controller().claude(), ClaudeState::missing());
            // With no program to run, connecting ends at once: no notice, and nothing left marked
            // as busy.
            desk.controller().connectClaudeCode();
            EXPECT_EQ(desk.controller().notice(), std::nullopt);
            EXPECT_TRUE(desk.controller().busy().empty());
        });
        EXPECT_TRUE(desk.claude().calls().empty());
    }
    {
        // A bare name is looked up under its own name, not as "claude".
        TempDir other;
        FakeTool mine(other.file("bin"), "my-claude");
        FakeTool decoy(other.file("home/.local/bin"), "claude");
        DesktopOptions options{.fakeClaude = false};
        // The PATH has a relative entry ahead of the real folder. The lookup must still come to
        // the absolute path of my-claude.
        options.environment = {{"SCRIVLET_CLAUDE_BIN", "my-claude"}, {"PATH", "relative:" + other.file("bin")}};
        DesktopFixture desk(options);
        desk.make();
        ASSERT_TRUE(desk.settle());
        desk.onMain([&] { EXPECT_EQ(desk.controller().settings().claudeBin, mine.path()); });
        // The version and the connector check, both made with the program that was looked up.
        EXPECT_EQ(mine.calls().size(), 2u);
        EXPECT_TRUE(decoy.calls().empty());
    }
    {
        // "~/..." is expanded as the engine expands it.
        DesktopOptions options;
        options.environment = {{"SCRIVLET_CLAUDE_BIN", "~/bin/claude"}};
        DesktopFixture desk(options);
        // Set before make(), where the lookup happens. With HOME at the fixture's root,
        // "~/bin/claude" must come out as the path of the fake.
        ScopedEnv home("HOME", desk.root());
        desk.make();
        ASSERT_TRUE(desk.settle());
        desk.onMain([&] {
            EXPECT_EQ(desk.controller().settings().claudeBin, desk.claude().path());
            EXPECT_TRUE(desk.controller().claude().isFound());
        });
    }
}

// Claude Code installed while the application runs, as the missing row advises:
// the next refresh finds it, and the host's engine runs it from then on.
TEST(HostControllerChecks, ClaudeInstalledLaterIsFoundAtTheNextRefresh) {
    // The real fake program is used here instead of a FakeTool, because the test goes on to run it
    // through the host's engine. The two environment variables tell it where its scenario and its
    // records are.
    FakeClaudeStage stage;
    stage.setScenario("@run 1\nout 2.1.400 (Claude Code)\n");
    ScopedEnv scenario("FAKE_CLAUDE_SCENARIO", stage.scenarioPath());
    ScopedEnv record("FAKE_CLAUDE_RECORD", stage.recordsPath());
    TempDir later;
    std::string folder = later.file("bin");
    files::mkdirs(folder);
    DesktopOptions options{.fakeClaude = false};
    // The folder is on the PATH from the start but empty, so putting the program there is the one
    // thing that changes.
    options.environment = {{"PATH", "/usr/bin:/bin:" + folder}};
    DesktopFixture desk(options);
    desk.make();
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().claude(), ClaudeState::missing());
        // A refresh with nothing installed must leave the state at missing, so the later success
        // comes from the new file and not from merely looking twice.
        desk.controller().refresh();
    });
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] { EXPECT_EQ(desk.controller().claude(), ClaudeState::missing()); });
    EXPECT_EQ(stage.runCount(), 0);

    std::string installed = folder + "/claude";
    // copy_file carries the permissions over too, so the copy can be executed.
    std::filesystem::copy_file(fakeClaudePath(), installed);
    desk.onMain([&] { desk.controller().refresh(); });
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().claude(), ClaudeState::found(installed, "2.1.400"));
        EXPECT_TRUE(desk.controller().connectorAdded());
        EXPECT_EQ(desk.controller().settings().claudeBin, installed);
    });
    // One run for the version and one for the connector check. Runs are numbered from 1, so
    // arguments(1) below is the version call.
    ASSERT_EQ(stage.runCount(), 2);
    EXPECT_EQ(stage.arguments(1), std::vector<std::string>{"--version"});

    // A page for a Claude Code notebook runs the program that was found.
    EXPECT_EQ(desk.host().sync([&] { return desk.host().headless().claudeURL(); }), installed);
    desk.host().sync([&] {
        desk.host().store().createNotebook("nb1", "", "headless");
        // Goes through the hub, unlike a bare insert into the store, so that the engine starts on
        // the page. That start is the third run.
        desk.host().hub().submit({"r1", "nb1", 1, "{}", "discuss", "", realPNG(4, 4)});
    });
    EXPECT_TRUE(eventually([&] { return stage.runCount() == 3; }, 10s));
    // Stops here if the run never came, since the record read next would not exist.
    ASSERT_EQ(stage.runCount(), 3);
    const std::vector<std::string> third = stage.arguments(3);
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(third.front(), "-p");

    // Found once, it is not looked for again: another copy earlier on the way changes nothing.
    FakeTool decoy(desk.home() + "/.local/bin", "claude");
    desk.onMain([&] { desk.controller().refresh(); });
    ASSERT_TRUE(desk.settle());
    // The path kept from the first find wins over the decoy, which is not even asked for its
    // version.
    desk.onMain([&] { EXPECT_EQ(desk.controller().claude().path, installed); });
    EXPECT_TRUE(decoy.calls().empty());
}

TEST(HostControllerChecks, TailscaleCandidatesInOrder) {
    TempDir extra;
    FakeTool broken(extra.file("one"), "tailscale");
    FakeTool good(extra.file("two"), "tailscale");
    // Something that is there but cannot answer: a failing exit and text that is not JSON. The
    // search has to go on past it to the next candidate.
    broken.answer("status-json", "The Tailscale CLI failed to start: no socket\n", 1);
    good.answer("status-json", kRunning);
    good.answer("serve-status", "{}");
    DesktopOptions options;
    // In order: a path with no file, one that fails, one that works. The last is chosen because
    // the two before it gave no usable state.
    options.tailscaleCandidates = {extra.file("missing/tailscale"), broken.path(), good.path()};
    DesktopFixture desk(options);
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().tailscalePath(), good.path());
        EXPECT_EQ(desk.controller().tailscale(), MacSetup::Tailscale::running("https://home-mac.tail1.ts.net", false));
    });
    // The failing candidate got both questions before it was passed over.
    EXPECT_EQ(broken.calls(), (Calls{{"status", "--json"}, {"serve", "status", "--json"}}));

    // Every candidate gone: not installed, and the last path that answered is kept.
    good.remove();
    broken.remove();
    desk.onMain([&] { desk.controller().refresh(); });
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        // The state and the path part ways here: the state says that nothing is installed, while
        // the path still names the program that last worked.
        EXPECT_EQ(desk.controller().tailscale(), MacSetup::Tailscale::notInstalled());
        EXPECT_EQ(desk.controller().tailscalePath(), good.path());
    });
}

TEST(HostControllerChecks, AnOlderCheckNeverOverwritesANewerOne) {
    // A tool call that has not ended yet. The test keeps the callback and decides when, and in
    // what order, each call finishes.
    struct Held {
        ToolCall call;
        std::function<void(std::optional<MacSetup::RunResult>)> done;
    };
    // The mutex and the list are declared before the fixture, so they outlive the controller whose
    // runner uses them by reference.
    std::mutex mutex;
    std::vector<Held> held;
    DesktopOptions options;
    options.runTool = [&](ToolCall call, std::function<void(std::optional<MacSetup::RunResult>)> done) {
        std::lock_guard lock(mutex);
        held.push_back({std::move(call), std::move(done)});
    };
    DesktopFixture desk(options);
    desk.make();
    desk.onMain([&] { desk.controller().refresh(); });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    // Ends one held call with the given output. The callback is copied out under the lock but
    // called after it is released, because it can start the next command, which comes back into
    // runTool and would wait forever on the same mutex.
    auto finish = [&](size_t index, std::string output, int status = 0) {
        std::function<void(std::optional<MacSetup::RunResult>)> done;
        {
            std::lock_guard lock(mutex);
            done = held.at(index).done;
        }
        done(MacSetup::RunResult{status, std::move(output)});
        // An empty trip through the main thread, so that what the callback handed over to it is
        // done before the test looks.
        desk.onMain([] {});
    };
    auto argumentsOf = [&](size_t index) {
        std::lock_guard lock(mutex);
        return held.at(index).call.arguments;
    };
    // Numbers 0 and 1 belong to the check made at the start, 2 and 3 to the refresh, version
    // before status in each pair. The indexes used below rest on this order.
    ASSERT_EQ(count(), 4u);  // two refreshes: --version and status --json each
    ASSERT_EQ(argumentsOf(0), (std::vector<std::string>{"--version"}));
    ASSERT_EQ(argumentsOf(2), (std::vector<std::string>{"--version"}));

    // The newer check answers first, and the older one arrives behind it with a different version,
    // which must be dropped.
    finish(2, "2.0-new");
    desk.onMain([&] { EXPECT_EQ(desk.controller().claude().version, "2.0-new"); });
    finish(0, "1.0-old");
    desk.onMain([&] { EXPECT_EQ(desk.controller().claude().version, "2.0-new"); });
    // The follow-up calls are numbered by when they were started: 4 comes from the newer check, 5
    // from the older. The older one still runs its second command although its version was
    // discarded.
    ASSERT_EQ(count(), 6u);  // each went on to "mcp get"
    finish(4, "", 0);  // the newer check's
    finish(5, "", 1);  // the older check's, later
    // The older check's exit status 1 would have turned this to false had it been taken.
    desk.onMain([&] { EXPECT_TRUE(desk.controller().connectorAdded()); });

    // The same race for Tailscale. The newer check's status leads to call 6, the older one's to
    // call 7, and the older answer, running, must not replace stopped.
    finish(3, kStopped);
    ASSERT_EQ(count(), 7u);
    finish(6, "");
    desk.onMain([&] { EXPECT_EQ(desk.controller().tailscale(), MacSetup::Tailscale::stopped()); });
    finish(1, kRunning);
    ASSERT_EQ(count(), 8u);
    finish(7, "");
    desk.onMain([&] { EXPECT_EQ(desk.controller().tailscale(), MacSetup::Tailscale::stopped()); });
}

// ---------------------------------------------------------------- pairing

TEST(HostControllerPairing, WatcherSeesTheNewIPadAndClosesThePanel) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    uint16_t port = desk.port();
    // Copies the panel out on the main thread, so the test can read it from its own.
    Pairing pairing = desk.onMain([&] {
        desk.controller().showPairingCode();
        return *desk.controller().pairing();
    });
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(pairing.address, address);
    // Tailscale is stopped, so the address is the loopback one, which no iPad can reach; the panel
    // has to say so.
    EXPECT_FALSE(pairing.reachable);
    EXPECT_EQ(pairing.code.size(), 6u);
    EXPECT_EQ(pairing.link, MacSetup::pairingLink(address, pairing.code, "Test Mac"));
    // Ten minutes in milliseconds, counted from the fixture's virtual clock.
    EXPECT_EQ(pairing.expires, desk.now() + 600'000);

    // One tick of the watcher. Nobody has paired yet, so the panel must still be there.
    desk.advance(1500ms);
    desk.onMain([&] { EXPECT_TRUE(desk.controller().pairing()); });
    ASSERT_FALSE(pairWith(port, pairing.code, "Kid's iPad").empty());
    desk.onMain([&] { EXPECT_TRUE(desk.controller().pairing()); });  // not before the next tick
    desk.advance(1500ms);
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().pairing(), std::nullopt);
        EXPECT_EQ(desk.controller().notice(), "Paired with Kid's iPad.");
        // The list of devices is brought up to date together with the notice, without a refresh
        // asked for by the test.
        EXPECT_EQ(desk.controller().devices(), (std::vector<std::string>{"Kid's iPad"}));
    });
}

// Checks what the watcher must not react to, an iPad known before the code was shown, and then how
// a code ends by being replaced and by running out.
TEST(HostControllerPairing, ExpiryReplacementAndAnIPadThatPairedEarlier) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    uint16_t port = desk.port();

    // Paired since the last refresh: the watcher must not take it for the new pairing.
    desk.host().sync([&] { desk.host().store().issueToken("Old iPad"); });
    // Showing the code is the moment that counts: tokens already in the store by then are old
    // ones, even if the controller has not listed them yet.
    std::string first = desk.onMain([&] {
        desk.controller().showPairingCode();
        return desk.controller().pairing()->code;
    });
    // Two ticks, enough for the watcher to have noticed the earlier iPad if it were going to.
    desk.advance(3000ms);
    desk.onMain([&] {
        EXPECT_TRUE(desk.controller().pairing());
        EXPECT_EQ(desk.controller().notice(), std::nullopt);
        // Hiding and showing again makes a new code; the first stops working.
        desk.controller().hidePairingCode();
        EXPECT_EQ(desk.controller().pairing(), std::nullopt);
        desk.controller().showPairingCode();
    });
    std::string second = desk.onMain([&] { return desk.controller().pairing()->code; });
    // Codes are six digits, so two in a row can be equal by chance. The first would then still be
    // valid, and the check is skipped rather than failing now and then.
    if (second != first) {
        EXPECT_TRUE(pairWith(port, first, "Nope").empty());
    }

    // Left alone, the panel closes without a notice once the code has expired.
    desk.advance(598'500ms);
    // 598.5 of the 600 seconds have passed since the second code was made, so it has 1.5 seconds
    // left.
    desk.onMain([&] { EXPECT_TRUE(desk.controller().pairing()); });
    // Takes the clock to 601.5 seconds, past the end of the code, with a tick on the way that can
    // see it.
    desk.advance(3000ms);
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().pairing(), std::nullopt);
        EXPECT_EQ(desk.controller().notice(), std::nullopt);
    });
}

// The pairing panel's content right after the owner asked for a code.
Pairing showCode(DesktopFixture& desk) {
    // With no panel open this gives a default Pairing instead of reading an empty optional, so a
    // failure shows up in the caller's comparisons.
    return desk.onMain([&] {
        desk.controller().showPairingCode();
        return desk.controller().pairing().value_or(Pairing{});
    });
}

// Each case ends the code behind the controller's back, directly in the store. The panel must then
// stay open and be marked as gone, with no notice, until the owner asks for a new code.
TEST(HostControllerPairing, ACodeGoneBeforeItsTimeIsSaidAtTheNextTick) {
    // How the shown code stops working, with nobody new among the paired iPads.
    struct Case {
        const char* how;
        std::function<void(Store&, const std::string& code)> end;
    } cases[] = {
        {"five wrong tries",
         [](Store& store, const std::string& code) {
             // Picks a code sure to be wrong: 000000, or 000001 when the real one happens to be
             // 000000.
             std::string wrong = code == "000000" ? "000001" : "000000";
             for (int i = 0; i < 5; ++i) EXPECT_FALSE(store.redeemPairingCode(wrong, "Stranger"));
         }},
        {"replaced by another code", [](Store& store, const std::string&) { store.createPairingCode(600); }},
        {"redeemed by an iPad signed out since",
         [](Store& store, const std::string& code) {
             ASSERT_TRUE(store.redeemPairingCode(code, "Someone"));
             // With the token revoked, no new iPad is on the list, so the watcher cannot take the
             // used code for a pairing. All it can see is that the code no longer works.
             store.revokeTokens(std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        DesktopFixture desk;
        usualAnswers(desk);
        desk.make();
        ASSERT_TRUE(desk.settle());
        Pairing shown = showCode(desk);
        EXPECT_FALSE(shown.gone);
        desk.host().sync([&] { c.end(desk.host().store(), shown.code); });
        desk.onMain([&] { EXPECT_EQ(desk.controller().pairing(), shown); });  // not before the next tick
        desk.advance(1500ms);
        desk.onMain([&] {
            // The expected panel is the old one with a single flag changed, so code, address, link
            // and expiry must stay as they were.
            Pairing gone = shown;
            gone.gone = true;
            EXPECT_EQ(desk.controller().pairing(), gone);
            EXPECT_EQ(desk.controller().notice(), std::nullopt);
        });
        // The panel waits for the owner, past the code's ten minutes too.
        desk.advance(601'500ms);
        // A live code that runs out closes its panel, but one marked as gone does not: the mark
        // outlasts the expiry time.
        desk.onMain([&] { EXPECT_TRUE(desk.controller().pairing() && desk.controller().pairing()->gone); });

        // New code: a live one, which pairs.
        Pairing fresh = showCode(desk);
        EXPECT_FALSE(fresh.gone);
        desk.advance(1500ms);
        // After a full tick the new code is unchanged, so nothing of the old one's end has carried
        // over to it.
        desk.onMain([&] { EXPECT_EQ(desk.controller().pairing(), fresh); });
        ASSERT_FALSE(pairWith(desk.port(), fresh.code, "Kid's iPad").empty());
        desk.advance(1500ms);
        desk.onMain([&] {
            EXPECT_EQ(desk.controller().pairing(), std::nullopt);
            EXPECT_EQ(desk.controller().notice(), "Paired with Kid's iPad.");
        });
    }
}

// Fixes the limit from both sides: four failures change nothing, and the fifth ends the code.
TEST(HostControllerPairing, FourWrongTriesLeaveTheCodeShown) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    Pairing shown = showCode(desk);
    std::string wrong = shown.code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pairWith(desk.port(), wrong, "Stranger").empty());
    // Two ticks pass, so the watcher has had its chance to see the four failures and leave the
    // panel alone.
    desk.advance(3000ms);
    desk.onMain([&] { EXPECT_EQ(desk.controller().pairing(), shown); });
    // The fifth ends it, over the network as a stranger would.
    EXPECT_TRUE(pairWith(desk.port(), wrong, "Stranger").empty());
    desk.advance(1500ms);
    desk.onMain([&] { EXPECT_TRUE(desk.controller().pairing() && desk.controller().pairing()->gone); });
    // Even the right code is refused now, so the mark on the panel matches what the host does.
    EXPECT_TRUE(pairWith(desk.port(), shown.code, "Owner's iPad").empty());
}

TEST(HostControllerPairing, ServeAddressWhenServeIsOn) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.tailscale().answer("status-json", kRunning);
    desk.make();
    ASSERT_TRUE(desk.settle());
    // The port is known only after the start, hence the second refresh. The answer is a bare
    // address and not JSON, and it still counts as Serve pointing at this host.
    desk.tailscale().answer("serve-status", "http://127.0.0.1:" + std::to_string(desk.port()));
    desk.onMain([&] { desk.controller().refresh(); });
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        desk.controller().showPairingCode();
        // This reference points into the controller's own state, so it is used up before
        // hidePairingCode() clears that state.
        const Pairing& p = *desk.controller().pairing();
        EXPECT_EQ(p.address, "https://home-mac.tail1.ts.net");
        EXPECT_TRUE(p.reachable);
        EXPECT_EQ(p.link, MacSetup::pairingLink("https://home-mac.tail1.ts.net", p.code, "Test Mac"));
        desk.controller().hidePairingCode();
    });
}

TEST(HostControllerPairing, StoreFailuresAreReportedNotShown) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] { EXPECT_TRUE(desk.controller().claude().isFound()); });
    // Closing the store under a running host makes whatever needs it fail from here on, which
    // reaches the three error paths below.
    desk.host().sync([&] { desk.host().store().close(); });
    // Taken before the failing actions, so the last loop looks at the calls made after the store
    // was closed and not at those from the start.
    size_t claudeCalls = desk.claude().calls().size();
    desk.onMain([&] {
        auto& c = desk.controller();
        c.showPairingCode();
        EXPECT_EQ(c.pairing(), std::nullopt);
        ASSERT_TRUE(c.notice());
        EXPECT_TRUE(c.notice()->starts_with("No pairing code could be made: ")) << *c.notice();

        // Replaces the notice from the failed code, so the second check cannot pass on the first
        // message.
        c.signOutAllDevices();
        ASSERT_TRUE(c.notice());
        EXPECT_TRUE(c.notice()->starts_with("The iPads could not be signed out: ")) << *c.notice();
    });
    ASSERT_TRUE(desk.settle());
    ASSERT_TRUE(desk.await([&](auto done) { desk.controller().connectClaudeCode(done); }));
    desk.onMain([&] {
        auto& c = desk.controller();
        ASSERT_TRUE(c.notice());
        // The notice has two parts: what did not happen, then the step that failed, followed by
        // its reason.
        EXPECT_TRUE(c.notice()->starts_with("Claude Code would not add the connector. The host could not make its token: "))
            << *c.notice();
        // A failure has to clear the busy mark as success does, or the action would look as if it
        // were still running.
        EXPECT_TRUE(c.busy().empty());
        EXPECT_TRUE(c.isQuiet());
    });
    // No registration was attempted with a token that does not exist.
    auto calls = desk.claude().calls();
    for (size_t i = claudeCalls; i < calls.size(); ++i)
        EXPECT_FALSE(calls[i].size() > 1 && (calls[i][1] == "add" || calls[i][1] == "remove"));
}

// ---------------------------------------------------------------- signing out

TEST(HostControllerSignOut, CountsIPadsKeepsTheConnectorAndEndsStreams) {
    // Goes through none, one and two iPads, since the notice is worded differently for each, while
    // a connector token exists the whole time.
    DesktopFixture desk;
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    uint16_t port = desk.port();
    // Puts a token straight into the store, which spares the test a pairing for each iPad.
    auto issue = [&](const std::string& label) {
        return desk.host().sync([&] { return desk.host().store().issueToken(label); });
    };
    auto signOut = [&] {
        return desk.onMain([&] {
            desk.controller().signOutAllDevices();
            return desk.controller().notice().value_or("");
        });
    };
    std::string connector = desk.host().newConnectorToken();

    // The connector's token is already there and is not counted as an iPad.
    EXPECT_EQ(signOut(), "No iPads were paired.");
    std::string one = issue("iPad One");
    auto stream = StreamClient::events(port, one);
    // The stream has to be open before the sign-out; otherwise its end would prove nothing.
    ASSERT_TRUE(stream->waitFor(": ready"));
    EXPECT_EQ(signOut(), "Signed out 1 iPad. Pair again to reconnect.");
    // Its open event stream ends and its token is refused from now on.
    EXPECT_TRUE(stream->waitClosed());
    EXPECT_EQ(statusWith(port, one), 401);

    std::string a = issue("iPad A");
    std::string b = issue("iPad B");
    auto streamA = StreamClient::events(port, a);
    auto streamB = StreamClient::events(port, b);
    ASSERT_TRUE(streamA->waitFor(": ready"));
    ASSERT_TRUE(streamB->waitFor(": ready"));
    desk.onMain([&] {
        desk.controller().refresh();
        // Read right after refresh() in the same turn on the main thread: the device list does not
        // wait for the tool checks that the refresh also starts.
        EXPECT_EQ(desk.controller().devices(), (std::vector<std::string>{"iPad A", "iPad B"}));
    });
    EXPECT_EQ(signOut(), "Signed out 2 iPads. Pair again to reconnect.");
    EXPECT_TRUE(streamA->waitClosed());
    EXPECT_TRUE(streamB->waitClosed());
    desk.onMain([&] { EXPECT_TRUE(desk.controller().devices().empty()); });
    EXPECT_EQ(statusWith(port, b), 401);
    // The connector's token keeps working.
    EXPECT_NE(mcpWith(port, connector), 401);
    // The control for the line before: the endpoint does answer 401 to an unknown token, so the
    // absence of a 401 means something.
    EXPECT_EQ(mcpWith(port, "not-a-token"), 401);
    // Lets the tool checks started by the refresh above finish before the fixture goes.
    ASSERT_TRUE(desk.settle());
}

// ---------------------------------------------------------------- Serve

TEST(HostControllerServe, EachAnswerOfTheServeCommand) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.tailscale().answer("status-json", kRunning);
    desk.make();
    ASSERT_TRUE(desk.settle());
    uint16_t port = desk.port();
    // Runs the action to its end and gives its notice. The busy mark is checked twice: set as soon
    // as the call returns, and cleared by the time it has reported back.
    auto serve = [&] {
        EXPECT_TRUE(desk.await([&](auto done) {
            desk.controller().turnOnServe(done);
            EXPECT_EQ(desk.controller().busy(), (std::set<std::string>{"serve"}));
        }));
        return desk.onMain([&] {
            EXPECT_TRUE(desk.controller().busy().empty());
            return desk.controller().notice().value_or("");
        });
    };
    const std::string link = "https://login.tailscale.com/f/serve?node=nXYZ";

    // Tailscale asks for Serve to be enabled on its page.
    desk.tailscale().answer("serve-bg", "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n   " + link + "\n", 1);
    // The page's address is picked out of the command's output and kept for the menu, while the
    // notice itself does not show it.
    EXPECT_EQ(serve(),
              "Serve is switched off for your Tailscale account. Enable it on Tailscale's page, then choose Turn on "
              "Serve again.");
    desk.onMain([&] { EXPECT_EQ(desk.controller().serveEnableLink(), link); });
    // Calls 0 and 1 are the two status checks of the start, so number 2 is the first command that
    // this action ran.
    EXPECT_EQ(desk.tailscale().calls().at(2),
              (std::vector<std::string>{"serve", "--bg", "http://127.0.0.1:" + std::to_string(port)}));

    // Another refusal: its first line; the link stays for the menu.
    desk.tailscale().answer("serve-bg", "\n  error: access denied  \nmore\n", 1);
    // Blank lines are skipped and the spaces around the first real line trimmed, so "  error:
    // access denied  " is shown without them and "more" is dropped.
    EXPECT_EQ(serve(), "Tailscale would not turn Serve on. error: access denied");
    desk.onMain([&] { EXPECT_EQ(desk.controller().serveEnableLink(), link); });

    // Serve comes on: only the fresh check counts, the link is cleared.
    desk.tailscale().answer("serve-bg", "", 1);
    // The command itself still ends with status 1 and no output. Success is told from the status
    // check made afterwards, which now names this port.
    desk.tailscale().write("serve-status.after-serve-bg.out",
                           "{\"Proxy\":\"http://127.0.0.1:" + std::to_string(port) + "\"}");
    EXPECT_EQ(serve(), "Serve is on. The iPad can reach this Mac.");
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().serveEnableLink(), std::nullopt);
        EXPECT_TRUE(desk.controller().tailscale()->serving());
    });

    // The program is gone.
    desk.tailscale().remove();
    // With no output to quote, the notice says that there was no answer instead of ending in an
    // empty reason.
    EXPECT_EQ(serve(), "Tailscale would not turn Serve on. It did not answer.");
}

// The callback must still be called when there is nothing to run, or whoever waits for it would
// wait in vain.
TEST(HostControllerServe, NothingWithoutATailscaleProgram) {
    DesktopFixture desk({.fakeTailscale = false});
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    EXPECT_TRUE(desk.await([&](auto done) { desk.controller().turnOnServe(done); }));
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().notice(), std::nullopt);
        EXPECT_TRUE(desk.controller().busy().empty());
    });
}

// ---------------------------------------------------------------- connector

// Connects once and gives the token that Claude Code's headers helper hands it.
std::string connectOnce(DesktopFixture& desk) {
    // Calls are counted from here, so the helper can be used several times on one fixture.
    size_t before = desk.claude().calls().size();
    EXPECT_TRUE(desk.await([&](auto done) {
        desk.controller().connectClaudeCode(done);
        // The mark is set before connectClaudeCode() returns, so a caller can see the action in
        // progress at once.
        EXPECT_EQ(desk.controller().busy(), (std::set<std::string>{"connector"}));
    }));
    auto calls = desk.claude().calls();
    EXPECT_EQ(calls.size(), before + 2);
    // The count check lets the test go on, so this keeps the at() calls below from throwing.
    if (calls.size() != before + 2) return {};
    // The old registration goes first, whichever way it was made.
    EXPECT_EQ(calls.at(before), (std::vector<std::string>{"mcp", "remove", "--scope", "user", "scrivlet"}));
    Json server = registeredServer(calls.at(before + 1));
    EXPECT_TRUE(server.is_object()) << ::testing::PrintToString(calls.at(before + 1));
    if (!server.is_object()) return {};
    // Exactly type, url and headersHelper. A further member, such as headers written out in full,
    // would fail here.
    EXPECT_EQ(server.size(), 3u) << server.dump();
    EXPECT_EQ(server.value("type", ""), "http");
    EXPECT_EQ(server.value("url", ""), "http://127.0.0.1:" + std::to_string(desk.port()) + "/mcp");
    // Runs the helper for real, so the token returned is the one Claude Code would send and not
    // one read from the host.
    return helperToken(server.value("headersHelper", ""));
}

// Each connection makes a new token and ends the one before, so a second registration does not
// leave two valid tokens behind.
TEST(HostControllerConnector, ConnectingTwiceLeavesOnlyTheSecondTokenWorking) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    uint16_t port = desk.port();

    std::string first = connectOnce(desk);
    ASSERT_EQ(first.size(), 43u) << first;
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().notice(), "Claude Code on this Mac can now read your notebooks.");
        EXPECT_TRUE(desk.controller().connectorAdded());
        EXPECT_TRUE(desk.controller().busy().empty());
    });
    EXPECT_NE(mcpWith(port, first), 401);
    std::string second = connectOnce(desk);
    EXPECT_NE(first, second);
    // The first token was accepted a moment ago, so this 401 comes from the second connection.
    EXPECT_EQ(mcpWith(port, first), 401);
    EXPECT_NE(mcpWith(port, second), 401);

    // The old registration is removed before the new one is tried. When adding then fails, nothing
    // is registered, so connectorAdded() has to fall back to false.
    desk.claude().answer("mcp-add-json", "\nError: Invalid configuration\nUsage: ...\n", 1);
    connectOnce(desk);
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().notice(), "Claude Code would not add the connector. Error: Invalid configuration");
        EXPECT_FALSE(desk.controller().connectorAdded());
    });
}

// Spelled out as ASCII ranges, so the answer does not depend on the locale as isalnum would.
bool isTokenCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every stretch of 43 token characters in text, as an issued token is written.
std::vector<std::string> tokenShapedPieces(const std::string& text) {
    std::vector<std::string> pieces;
    // The window moves by one character, so a token with other token characters stuck to it is
    // found too: a run of 45 gives 3 overlapping pieces. Adding 43 to i, rather than subtracting
    // it from the size, keeps short text from wrapping around below zero.
    for (size_t i = 0; i + 43 <= text.size(); ++i)
        if (std::all_of(text.begin() + i, text.begin() + i + 43, isTokenCharacter)) pieces.push_back(text.substr(i, 43));
    return pieces;
}

TEST(HostControllerConnector, NoProgramItRunsIsHandedAToken) {
    // Data folders whose names a shell would split or expand.
    for (std::string name : {"data", "Owner's \"notes\" $HOME `id` ;&"}) {
        // Names the folder in failures, since both rounds run the same checks.
        SCOPED_TRACE(name);
        TempDir outside;
        // The path ends up inside the helper's command line, which a shell runs. The second name
        // has quotes, a dollar sign, backticks and separators, so the helper works there only if
        // the path is quoted properly.
        const std::string dataDir = outside.file(name);
        DesktopOptions options;
        options.environment = {{"SCRIVLET_DATA_DIR", dataDir}};
        DesktopFixture desk(options);
        usualAnswers(desk);
        desk.tailscale().answer("status-json", kRunning);
        desk.make();
        ASSERT_TRUE(desk.settle());
        uint16_t port = desk.port();

        std::string token = connectOnce(desk);
        // Repeats the checks once the token exists, so their arguments are looked at as well as
        // those from before.
        desk.onMain([&] { desk.controller().refresh(); });
        ASSERT_TRUE(desk.settle());

        // No argument of any call, checks and registration alike, carries a
        // bearer header or anything that works as a token.
        auto calls = desk.claude().calls();
        auto tailscaleCalls = desk.tailscale().calls();
        calls.insert(calls.end(), tailscaleCalls.begin(), tailscaleCalls.end());
        // Keeps the loops below from passing on an empty list. Claude Code alone accounts for six:
        // two checks, a removal, a registration, and two checks again.
        ASSERT_GE(calls.size(), 6u);
        for (const auto& call : calls)
            for (const auto& argument : call) {
                EXPECT_EQ(argument.find("Bearer"), std::string::npos) << argument;
                // The shape alone proves nothing, as long names match it too, so each piece is
                // tried as a token and must be refused.
                for (const auto& piece : tokenShapedPieces(argument))
                    EXPECT_EQ(mcpWith(port, piece), 401) << argument;
            }

        // Claude Code gets the token from the helper instead.
        ASSERT_EQ(token.size(), 43u) << token;
        EXPECT_NE(mcpWith(port, token), 401);
        // What the helper reads: the header alone, for the owner's eyes only.
        const std::string headerFile = dataDir + "/connector-header.json";
        // Compared byte for byte, line end included, with the token that the helper handed over.
        EXPECT_EQ(readText(headerFile), "{\"Authorization\":\"Bearer " + token + "\"}\n");
        // Masking with all keeps every permission bit, so any access for group or others fails the
        // check.
        EXPECT_EQ(std::filesystem::status(headerFile).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // The helper names the data folder, never the application, so it outlives an update or a move.
        std::string helper;
        // The last registration found wins, which is the one in force.
        for (const auto& call : desk.claude().calls())
            if (Json server = registeredServer(call); server.is_object()) helper = server.value("headersHelper", "");
        // The executable's path cut at its last slash, which leaves the folder that holds it.
        const std::string programFolder = desk.executable().substr(0, desk.executable().rfind('/'));
        EXPECT_EQ(helper.find(programFolder), std::string::npos) << helper;
    }
}

// The token is saved before Claude Code is touched, so a failed save leaves an earlier
// registration as it was.
TEST(HostControllerConnector, AHeaderThatCannotBeSavedRegistersNothing) {
    DesktopFixture desk;
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    // A folder where the file should be: the save fails.
    std::filesystem::create_directories(desk.host().config().dataDir + "/connector-header.json/x");
    size_t before = desk.claude().calls().size();
    ASSERT_TRUE(desk.await([&](auto done) { desk.controller().connectClaudeCode(done); }));
    desk.onMain([&] {
        ASSERT_TRUE(desk.controller().notice());
        EXPECT_TRUE(desk.controller().notice()->starts_with(
            "Claude Code would not add the connector. The token could not be saved: "))
            << *desk.controller().notice();
        EXPECT_TRUE(desk.controller().busy().empty());
    });
    // Not even the removal has run: the count is the same as before the attempt.
    EXPECT_EQ(desk.claude().calls().size(), before);
}

// ---------------------------------------------------------------- skill file and login item

TEST(HostControllerSetup, SkillFileInstallAndFailure) {
    // Takes the skill file through absent, current, out of date and impossible to write.
    DesktopFixture desk({.fakeTailscale = false});
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    const std::string path = desk.home() + "/.claude/skills/scrivlet-notebook/SKILL.md";
    desk.onMain([&] {
        auto& c = desk.controller();
        EXPECT_FALSE(c.skillInstalled());
        c.installSkill();
        EXPECT_EQ(c.notice(), "The notebook skill is installed for Claude Code.");
        EXPECT_TRUE(c.skillInstalled());
    });
    // What is on disk is the rules' text plus a final line end.
    EXPECT_EQ(files::readAll(path), NotebookRules::skillMarkdown() + "\n");

    // Out of date: refresh notices.
    files::writeAtomic(path, "---\nname: scrivlet-notebook\n---\nold rules\n");
    desk.onMain([&] {
        desk.controller().refresh();
        // The file still exists, so being installed means that its content matches, not just that
        // it is there.
        EXPECT_FALSE(desk.controller().skillInstalled());
    });
    ASSERT_TRUE(desk.settle());

    files::removeAll(desk.home() + "/.claude");
    // With a plain file in place of the .claude folder, the folders below it cannot be made, so
    // the write must fail.
    files::writeAtomic(desk.home() + "/.claude", "not a folder");
    desk.onMain([&] {
        auto& c = desk.controller();
        c.installSkill();
        ASSERT_TRUE(c.notice());
        EXPECT_TRUE(c.notice()->starts_with("The skill could not be written: ")) << *c.notice();
        // Longer than the fixed opening, so some reason does follow it, whatever the system's
        // wording.
        EXPECT_GT(c.notice()->size(), std::string("The skill could not be written: ").size());
        EXPECT_FALSE(c.skillInstalled());
    });
}

TEST(HostControllerSetup, StartAtLoginOnAndOff) {
    // The program is placed inside an application folder here, which is what makes starting at
    // login available.
    DesktopFixture desk({.fakeTailscale = false, .inBundle = true});
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        auto& c = desk.controller();
        EXPECT_TRUE(c.canStartAtLogin());
        EXPECT_FALSE(c.startsAtLogin());
        c.setStartsAtLogin(true);
        EXPECT_TRUE(c.startsAtLogin());
        EXPECT_EQ(c.notice(), std::nullopt);
    });
    std::string text = files::readAll(desk.autostartFile());
    EXPECT_EQ(text, desktop::autostartEntry(desk.executable()));
    // The golden entry, with this test's folder put back to the golden's.
    std::string shown = text;
    // The executable's path differs from run to run, so it is swapped for a fixed one before the
    // comparison with the stored file. The find succeeds because the text was just shown to equal
    // the entry for this path.
    shown.replace(shown.find(desk.executable()), desk.executable().size(),
                  "/home/me/Apps/Scrivlet.app/Contents/MacOS/Scrivlet");
    EXPECT_GOLDEN("app/scrivlet.desktop", shown);

    desk.onMain([&] {
        desk.controller().refresh();
        // Still on after a refresh, so the setting is read back from the entry on disk and not
        // lost.
        EXPECT_TRUE(desk.controller().startsAtLogin());
        desk.controller().setStartsAtLogin(false);
        EXPECT_FALSE(desk.controller().startsAtLogin());
    });
    // Switching off removes the entry altogether rather than leaving a disabled one.
    EXPECT_FALSE(files::exists(desk.autostartFile()));
    ASSERT_TRUE(desk.settle());

    // A file where the config folder belongs: the failure notice, still off.
    files::removeAll(desk.home() + "/.config");
    // The autostart folder belongs below .config, and nothing can be created below a plain file.
    files::writeAtomic(desk.home() + "/.config", "not a folder");
    desk.onMain([&] {
        auto& c = desk.controller();
        c.setStartsAtLogin(true);
        ASSERT_TRUE(c.notice());
        EXPECT_TRUE(c.notice()->starts_with("macOS would not change the login item: ")) << *c.notice();
        // The setting shows what was achieved, not what was asked for.
        EXPECT_FALSE(c.startsAtLogin());
    });
}

// Outside an application folder the setting is off and stays out of the way: it neither believes
// an existing entry nor touches it.
TEST(HostControllerSetup, BareProgramCannotStartAtLogin) {
    DesktopFixture desk({.fakeTailscale = false});
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    // Even an entry naming this program does not count outside an application folder.
    files::mkdirs(desk.home() + "/.config/autostart");
    files::writeAtomic(desk.autostartFile(), desktop::autostartEntry(desk.executable()));
    desk.onMain([&] {
        auto& c = desk.controller();
        EXPECT_FALSE(c.canStartAtLogin());
        c.refresh();
        EXPECT_FALSE(c.startsAtLogin());
        // Switching off would remove the entry where the setting is available; here it must do
        // nothing, and the file is still there at the end.
        c.setStartsAtLogin(false);
        EXPECT_EQ(c.notice(), std::nullopt);
    });
    EXPECT_TRUE(files::exists(desk.autostartFile()));
    ASSERT_TRUE(desk.settle());
}

// ---------------------------------------------------------------- sample state, observers, QR

TEST(HostControllerSample, FixedValuesAndNothingStarted) {
    // The sample state is filled in without a host, so the values below are fixed and do not
    // depend on the machine the test runs on.
    DesktopFixture desk({.sample = true});
    desk.make();
    desk.onMain([&] {
        auto& c = desk.controller();
        EXPECT_TRUE(c.isSample());
        EXPECT_EQ(c.hostState(), HostState::running(8788));
        EXPECT_EQ(c.claude(), ClaudeState::found("/Users/you/.local/bin/claude", "2.1.332"));
        EXPECT_TRUE(c.tailscale()->serving());
        EXPECT_EQ(c.devices(), (std::vector<std::string>{"iPad Pro"}));
        EXPECT_EQ(c.notebooks(), 4);
        EXPECT_TRUE(c.connectorAdded() && c.skillInstalled() && c.startsAtLogin());
        ASSERT_TRUE(c.pairing());
        // The link must agree with the address and the code shown beside it, so the three cannot
        // drift apart in the sample.
        EXPECT_EQ(c.pairing()->link, MacSetup::pairingLink(c.tailscale()->address(), c.pairing()->code, "Home Mac"));
        EXPECT_EQ(c.pairing()->expires, desk.now() + 600'000);
        EXPECT_TRUE(c.pairing()->reachable);
        EXPECT_TRUE(c.ready());
        EXPECT_TRUE(c.isQuiet());
        EXPECT_TRUE(c.canStartAtLogin());
        // The state says running on 8788, yet there is no host behind it, so code that uses host()
        // has to check for null here too.
        EXPECT_EQ(c.host(), nullptr);
        // Must start no check: the settle and the empty call lists below would show one.
        c.refresh();
    });
    EXPECT_TRUE(desk.settle());
    EXPECT_TRUE(desk.claude().calls().empty());
    EXPECT_TRUE(desk.tailscale().calls().empty());
    // The data folder would be a trace of a host having been started.
    EXPECT_FALSE(files::exists(desk.root() + "/data"));
}

TEST(HostControllerObservers, ToldAfterTheValueIsStored) {
    DesktopFixture desk({.fakeTailscale = false});
    usualAnswers(desk);
    desk.make();
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        auto& c = desk.controller();
        std::vector<std::optional<std::string>> seen;
        // Reads the notice from the controller inside the callback, so it would record the
        // previous value if observers were told before the new one was stored. The callback refers
        // to a local list, and it is removed before that list goes.
        auto id = c.observe([&](HostProperty property) {
            if (property == HostProperty::notice) seen.push_back(c.notice());
        });
        c.installSkill();
        c.clearNotice();
        c.clearNotice();  // unchanged: nobody is told
        c.removeObserver(id);
        // Sets the notice again after the observer was removed. A third entry in the list would
        // mean that it is still being told.
        c.installSkill();
        // Two entries for five calls: the install and the first clearing.
        EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"The notebook skill is installed for Claude Code.",
                                                                std::nullopt}));
    });
}

TEST(HostControllerQR, ModulesAtLevelM) {
    // The same form of link as the pairing panel uses, with the longer loopback address and an
    // escaped space in the name.
    auto code = HostController::qrCode("scrivlet://pair?address=http://127.0.0.1:8788&code=012345&name=Home%20Mac");
    ASSERT_TRUE(code);
    // 73 bytes at level M need version 5: 37 modules a side.
    EXPECT_EQ(code->size, 37);
    // One entry for each module, row upon row. The side follows from the version: 17 + 4 × 5 = 37.
    EXPECT_EQ(code->modules.size(), 37u * 37u);
    // The finder patterns' corners are dark, the separator beside them light.
    EXPECT_TRUE(code->dark(0, 0) && code->dark(36, 0) && code->dark(0, 36));
    // A finder pattern is 7 modules wide, 0 to 6, so number 7 is the first of the light separator.
    EXPECT_FALSE(code->dark(7, 0));
    // More than the largest QR code holds at level M, which is 2331 bytes, so there is no code to
    // give and the result is empty rather than cut short.
    EXPECT_EQ(HostController::qrCode(std::string(4000, 'x')), std::nullopt);
}
