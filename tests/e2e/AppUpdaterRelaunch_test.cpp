// End to end: an application folder made by scripts/build-mac-app with the
// tests' release key checks a loopback feed, stages a newer sealed build,
// installs it while quiet and hands over; the new copy comes up in its place.

#include "app/AppUpdater.h"
#include "platform/Files.h"
#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/ScriptedServer.h"
#include "support/UpdateFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>
#include <unistd.h>

namespace scrivlet::testing {
namespace {

using namespace std::chrono_literals;

std::string testRelease(const std::string& name) { return std::string(SCRIVLET_TEST_RELEASE_DIR) + "/" + name; }

void buildApp(const std::string& out, int64_t build) {
    files::mkdirs(out);
    // Everything from this build's own folder, whatever it is called.
    Captured made = runProgram({sourceDir() + "/scripts/build-mac-app", "--programs", testRelease("bin"), "--out", out,
                                "--build", std::to_string(build), "--seal-key", testRelease("private.key"),
                                "--release-tool", binDir() + "/scrivlet-release"});
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
}

bool alive(pid_t pid) {
    auto stat = files::readAllIfPresent("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::string linkOf(const std::string& path) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : "";
}

// The live process running this program, other than skip.
pid_t findRunning(const std::string& program, pid_t skip) {
    for (const auto& name : files::listFolder("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (pid != skip && linkOf("/proc/" + name + "/exe") == program && alive(pid)) return pid;
    }
    return 0;
}

std::set<std::string> descriptorsOf(pid_t pid) {
    std::set<std::string> targets;
    for (const auto& fd : files::listFolder("/proc/" + std::to_string(pid) + "/fd"))
        targets.insert(linkOf("/proc/" + std::to_string(pid) + "/fd/" + fd));
    return targets;
}

bool healthy(uint16_t port) {
    try {
        return request(port, "GET", "/api/health").status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Build 101's archive of folder/Scrivlet.app on a loopback feed that counts
// what it is asked for.
struct Feed {
    explicit Feed(const std::string& folder) : archive(zipOf(folder, {"Scrivlet.app"})) {
        manifest = *UpdateRules::manifestFor(archive, "0.1.1", 101, *splitURL(server.baseURL() + "/Scrivlet.zip"),
                                             testPrivateKey(), "2.36");
    }
    std::string url() const { return server.baseURL() + "/latest.json"; }

    const std::string archive;
    std::string manifest;
    std::atomic<int> feeds{0}, archives{0};
    ScriptedServer server{[this](const RecordedRequest& r) {
        if (r.target == "/latest.json") {
            ++feeds;
            return ScriptedServer::json(200, manifest);
        }
        if (r.target == "/Scrivlet.zip") {
            ++archives;
            return ScriptedServer::reply(200, archive);
        }
        return ScriptedServer::reply(404, "");
    }};
};

// What the running copy is started with: its own data folder and port, the feed, and no display.
std::map<std::string, std::string> appEnvironment(const TempDir& root, uint16_t port, const Feed& feed) {
    return {
        {"SCRIVLET_DATA_DIR", root.file("data")},
        {"SCRIVLET_PORT", std::to_string(port)},
        {"SCRIVLET_UPDATE_FEED", feed.url()},
        {"HOME", root.path()},
        {"XDG_RUNTIME_DIR", root.path()},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

TEST(AppUpdaterRelaunch, TheNewCopyComesUpInTheOldOnesPlace) {
    if (!files::exists(testRelease("bin/Scrivlet"))) GTEST_SKIP() << "the application is not built";
    TempDir root;
    const std::string apps = root.file("Applications");
    buildApp(apps, 100);
    buildApp(root.file("next"), 101);
    const std::string app = apps + "/Scrivlet.app";
    const std::string program = app + "/Contents/MacOS/Scrivlet";
    ASSERT_EQ(runProgram({app + "/Contents/MacOS/scrivlet-seal", "--verify", app}).exitCode, 0);

    Feed feed(root.file("next"));
    const uint16_t port = freeLoopbackPort();
    std::map<std::string, std::string> env = appEnvironment(root, port, feed);
    env["SCRIVLET_TEST_MARK"] = "handed on";
    ChildProgram old(program, {}, env);
    ASSERT_TRUE(eventually([&] { return healthy(port); }, 10s)) << old.errors();
    const std::set<std::string> oldDescriptors = descriptorsOf(old.pid());

    // The first check runs 4 seconds after start; the host is quiet, so it installs at once.
    auto exit = old.waitForExit(30s);
    ASSERT_TRUE(exit.has_value()) << old.errors();
    EXPECT_EQ(exit->code, 0) << old.errors();
    EXPECT_TRUE(feed.server.requests().size() >= 2u);

    pid_t next = 0;
    ASSERT_TRUE(eventually([&] { return (next = findRunning(program, old.pid())) != 0; }, 20s));
    ASSERT_TRUE(eventually([&] { return healthy(port); }, 20s));  // it holds the data directory now
    EXPECT_NE(files::readAll(app + "/Contents/Info.plist").find("<string>101</string>"), std::string::npos);

    std::string environ = files::readAll("/proc/" + std::to_string(next) + "/environ");
    EXPECT_NE(environ.find(std::string("SCRIVLET_TEST_MARK=handed on") + '\0'), std::string::npos);
    EXPECT_NE(environ.find("SCRIVLET_UPDATE_FEED=" + feed.url()), std::string::npos);
    const auto nextDescriptors = descriptorsOf(next);
    EXPECT_EQ(linkOf("/proc/" + std::to_string(next) + "/fd/0"), "/dev/null");
    EXPECT_EQ(linkOf("/proc/" + std::to_string(next) + "/fd/1"), "/dev/null");
    for (const auto& target : oldDescriptors) {
        if (target.starts_with("pipe:") || target.starts_with("socket:")) {
            EXPECT_FALSE(nextDescriptors.contains(target)) << target;
        }
    }

    EXPECT_TRUE(eventually([&] { return !files::exists(apps + "/.Scrivlet-100.old.app"); }, 10s));
    // The new copy's started mark went with the old copy; nothing else is left beside it.
    EXPECT_EQ(files::listFolder(apps), std::vector<std::string>{"Scrivlet.app"});

    ASSERT_EQ(::kill(next, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !alive(next); }, 10s));
}

// The relaunch shell alone, with stand-in programs: the old copy goes only
// once the new one has left its mark, and is put back and started otherwise.
TEST(AppUpdaterRelaunch, TheShellKeepsTheOldCopyUntilTheNewOneRuns) {
    const struct {
        const char* what;
        const char* newProgram;
        bool rolledBack;
    } cases[] = {
        {"starts", "#!/bin/sh\n: >\"$SCRIVLET_UPDATE_STARTED\"\necho new >>\"$SCRIVLET_TEST_LOG\"\n", false},
        {"exits at once", "#!/bin/sh\necho broken >>\"$SCRIVLET_TEST_LOG\"\nexit 127\n", true},
    };
    for (const auto& c : cases) {
        TempDir root;
        const std::string apps = root.file("Applications");
        const std::string app = apps + "/Scrivlet.app";
        const std::string old = apps + "/.Scrivlet-100.old.app";
        const std::string log = root.file("log");
        auto program = [](const std::string& bundle, const std::string& text) {
            files::mkdirs(bundle + "/Contents/MacOS");
            files::writeAtomic(bundle + "/Contents/MacOS/Scrivlet", text, 0755);
            ::chmod((bundle + "/Contents/MacOS/Scrivlet").c_str(), 0755);
        };
        program(old, "#!/bin/sh\necho old \"$SCRIVLET_UPDATE_STARTED\" >>\"$SCRIVLET_TEST_LOG\"\n");
        program(app, c.newProgram);
        const std::string mark = apps + "/.scrivlet-started-101";
        const std::string refused = apps + "/.scrivlet-refused-build";
        // Standard input at the null device: the shell does not wait for an old process.
        Captured ran = runProgram({"/bin/sh", "-c", AppUpdater::kRelaunchScript, "sh", old, app, mark, refused, "101",
                                   "SCRIVLET_TEST_LOG=" + log});
        EXPECT_EQ(ran.exitCode, 0) << c.what;
        const std::string expectedLog = c.rolledBack ? "broken\nold \n" : "new\n";
        EXPECT_TRUE(eventually([&] { return files::readAllIfPresent(log).value_or("") == expectedLog; }, 5s))
            << c.what << ": " << files::readAllIfPresent(log).value_or("");
        auto left = files::listFolder(apps);
        std::set<std::string> expected = {"Scrivlet.app"};
        if (c.rolledBack) expected.insert(".scrivlet-refused-build");
        EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected) << c.what;
        const std::string now = files::readAll(app + "/Contents/MacOS/Scrivlet");
        EXPECT_EQ(now.find("echo old") != std::string::npos, c.rolledBack) << c.what;
        if (c.rolledBack) {
            EXPECT_EQ(files::readAll(refused), "101\n");
        }
    }
}

// Build 101 is signed and sealed but its program cannot start here (as one
// linked against newer libraries than the computer has): the old copy is put
// back at its place, started, and does not take build 101 again.
TEST(AppUpdaterRelaunch, ACopyThatCannotStartIsRolledBack) {
    if (!files::exists(testRelease("bin/Scrivlet"))) GTEST_SKIP() << "the application is not built";
    TempDir root;
    const std::string apps = root.file("Applications");
    buildApp(apps, 100);
    buildApp(root.file("next"), 101);
    const std::string broken = root.file("next") + "/Scrivlet.app";
    files::writeAtomic(broken + "/Contents/MacOS/Scrivlet",
                       "#!/bin/sh\necho 'error while loading shared libraries: libQt6Gui.so.6' >&2\nexit 127\n", 0755);
    ::chmod((broken + "/Contents/MacOS/Scrivlet").c_str(), 0755);
    reseal(broken);
    const std::string app = apps + "/Scrivlet.app";
    const std::string program = app + "/Contents/MacOS/Scrivlet";

    Feed feed(root.file("next"));
    const uint16_t port = freeLoopbackPort();
    const std::map<std::string, std::string> env = appEnvironment(root, port, feed);
    ChildProgram old(program, {}, env);
    ASSERT_TRUE(eventually([&] { return healthy(port); }, 10s)) << old.errors();
    auto exit = old.waitForExit(30s);
    ASSERT_TRUE(exit.has_value()) << old.errors();
    EXPECT_EQ(feed.archives.load(), 1);

    // Build 100 is back at its place and serves the port again.
    ASSERT_TRUE(eventually([&] { return healthy(port); }, 20s));
    pid_t back = findRunning(program, old.pid());
    ASSERT_NE(back, 0);
    EXPECT_NE(files::readAll(app + "/Contents/Info.plist").find("<string>100</string>"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return !files::exists(apps + "/.Scrivlet-100.old.app"); }, 5s));
    EXPECT_EQ(files::readAll(apps + "/.scrivlet-refused-build"), "101\n");

    // Its own first check finds build 101 offered again and leaves it.
    ASSERT_TRUE(eventually([&] { return feed.feeds.load() >= 2; }, 15s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(feed.archives.load(), 1);
    EXPECT_TRUE(alive(back));
    EXPECT_NE(files::readAll(app + "/Contents/Info.plist").find("<string>100</string>"), std::string::npos);
    auto left = files::listFolder(apps);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
              (std::set<std::string>{"Scrivlet.app", ".scrivlet-refused-build"}));

    ASSERT_EQ(::kill(back, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !alive(back); }, 10s));
}

}  // namespace
}  // namespace scrivlet::testing
