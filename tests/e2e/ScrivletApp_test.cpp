// The built Scrivlet program: its command-line modes on the offscreen platform,
// real starts on an X display with a clean stop on SIGTERM, and the host's
// stop when the display goes away under a claude run.

#include "support/ChildProgram.h"
#include "support/FakeClaude.h"
#include "support/HostHarness.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"

#include "host/Host.h"
#include "host/Store.h"
#include "platform/ErrorText.h"
#include "platform/Files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>

#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

namespace scrivlet::testing {
namespace {

// The sentence the application gives for an error: it takes the locale from
// the environment, as the toolkit does.
std::string errorTextInTheEnvironmentsLocale(int error) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "");
    std::string sentence = errorText(error);
    std::setlocale(LC_ALL, before.c_str());
    return sentence;
}

std::string scrivlet() { return binDir() + "/Scrivlet"; }

// A loopback listener nobody should call: the update feed of the render modes.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    bool called() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
        return c >= 0;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

uint16_t freePort() {
    Listener l;
    return l.port();
}

struct Setting {
    TempDir dir;
    Listener feed;
    uint16_t port = freePort();
    std::string dataDir() const { return dir.file("data"); }
    std::vector<std::string> environment() const {
        return {"SCRIVLET_DATA_DIR=" + dataDir(), "SCRIVLET_PORT=" + std::to_string(port), "HOME=" + dir.path(),
                "SCRIVLET_UPDATE_FEED=http://127.0.0.1:" + std::to_string(feed.port()) + "/feed",
                "XDG_RUNTIME_DIR=" + dir.path()};
    }
};

std::string decodeQR(const std::string& png) {
    Captured zbar = runProgram({"zbarimg", "--quiet", "--raw", png});
    return zbar.exitCode == 0 ? zbar.out : "zbarimg failed: " + zbar.err;
}

void expectPNGOfWidth(const std::string& path, uint32_t width) {
    std::string bytes = files::readAll(path);
    ASSERT_GT(bytes.size(), 24u);
    ASSERT_EQ(bytes.substr(1, 3), "PNG");
    uint32_t w = (uint8_t(bytes[16]) << 24) | (uint8_t(bytes[17]) << 16) | (uint8_t(bytes[18]) << 8) | uint8_t(bytes[19]);
    EXPECT_EQ(w, width);
}

TEST(ScrivletApp, RendersTheSampleMenuLightAndDarkWithAReadableQRCode) {
    if (findOnPath("zbarimg").empty()) GTEST_SKIP() << "zbarimg is not installed (run ./scripts/setup)";
    Setting s;
    for (bool dark : {false, true}) {
        std::string png = s.dir.file(dark ? "dark.png" : "light.png");
        std::vector<std::string> args = {scrivlet(), "--render", png};
        if (dark) args.push_back("--dark");
        Captured run = runProgram(args, "", s.environment());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        expectPNGOfWidth(png, 744);
        std::string link = decodeQR(png);
        EXPECT_EQ(link.rfind("scrivlet://pair?address=https://home-mac.", 0), 0u) << link;
        EXPECT_NE(link.find("code=428913"), std::string::npos) << link;
        EXPECT_NE(link.find("name=Home%20Mac"), std::string::npos) << link;
    }
    EXPECT_FALSE(files::exists(s.dataDir()));
    EXPECT_FALSE(s.feed.called());
}

TEST(ScrivletApp, RenderArgumentTable) {
    Setting s;
    // "--render --dark" writes a file named --dark, dark, in the current folder.
    Captured dark = runProgram({"/usr/bin/env", "-C", s.dir.path(), scrivlet(), "--render", "--dark"}, "",
                               s.environment());
    ASSERT_EQ(dark.exitCode, 0) << dark.err;
    expectPNGOfWidth(s.dir.file("--dark"), 744);

    // Only the first --render counts; a --check-window after it does not run.
    Captured first = runProgram({scrivlet(), "--render", s.dir.file("a.png"), "--render", s.dir.file("b.png"),
                                 "--check-window"}, "", s.environment());
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(files::exists(s.dir.file("a.png")));
    EXPECT_FALSE(files::exists(s.dir.file("b.png")));
    EXPECT_EQ(first.out.find("started 1000 tall"), std::string::npos);

    // A final --render renders nothing; --check-window elsewhere still runs.
    Captured last = runProgram({scrivlet(), "--check-window", "--render"}, "", s.environment());
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_NE(last.out.find("started 1000 tall"), std::string::npos);

    std::string missing = s.dir.file("no/such/folder/menu.png");
    Captured failed = runProgram({scrivlet(), "--render", missing}, "", s.environment());
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err.rfind("could not write " + missing + ": " + errorTextInTheEnvironmentsLocale(ENOENT) + "\n", 0), 0u)
        << failed.err;
    EXPECT_FALSE(files::exists(s.dataDir()));
    EXPECT_FALSE(s.feed.called());
}

TEST(ScrivletApp, WindowSelfTestFitsTheContentWithTheTopEdgeFixed) {
    Setting s;
    Captured run = runProgram({scrivlet(), "--check-window"}, "", s.environment());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("started 1000 tall; with the pairing code "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("; top edge moved by 0\n"), std::string::npos) << run.out;
    EXPECT_FALSE(files::exists(s.dataDir()));
    EXPECT_FALSE(s.feed.called());
}

bool lockIsFree(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(ScrivletApp, StartsOnAnXDisplayServesAndStopsCleanlyOnSIGTERM) {
    std::string xvfb = findOnPath("Xvfb");
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (run ./scripts/setup)";
    ChildProgram display(xvfb, {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    ASSERT_TRUE(display.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; }))
        << display.errors();
    std::string number = display.output().substr(0, display.output().find('\n'));

    Setting s;
    std::map<std::string, std::string> env = {{"DISPLAY", ":" + number}, {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& entry : s.environment()) env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    ChildProgram app(scrivlet(), {}, env);

    RawReply health;
    for (int i = 0; i < 100 && health.status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
            health = request(s.port, "GET", "/api/health");
        } catch (const std::exception&) {
        }
    }
    ASSERT_EQ(health.status, 200) << app.errors();
    std::string lock = s.dataDir() + "/host.lock";
    EXPECT_FALSE(lockIsFree(lock));

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto exit = app.waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->signaled) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, 0) << app.errors();
    EXPECT_TRUE(lockIsFree(lock));
    display.terminate();
}

// One window of `xwininfo -root -tree`: its name and absolute rectangle.
struct XWindow {
    std::string id;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

std::vector<XWindow> xWindows(const std::string& display) {
    Captured tree = runProgram({findOnPath("xwininfo"), "-display", display, "-root", "-tree"});
    std::vector<XWindow> windows;
    std::istringstream lines(tree.out);
    std::string line;
    while (std::getline(lines, line)) {
        // 0x400006 "Scrivlet": ("Scrivlet" "Scrivlet")  24x24+0+0  +1095+875
        XWindow w;
        size_t quote = line.find('"');
        size_t end = quote == std::string::npos ? quote : line.find('"', quote + 1);
        if (end == std::string::npos) continue;
        std::istringstream head(line.substr(0, quote));
        head >> w.id;
        w.name = line.substr(quote + 1, end - quote - 1);
        int relX = 0, relY = 0;
        size_t size = line.find_last_of(')');
        if (size == std::string::npos ||
            std::sscanf(line.c_str() + size + 1, " %dx%d%d%d %d%d", &w.width, &w.height, &relX, &relY, &w.x, &w.y) != 6)
            continue;
        windows.push_back(w);
    }
    return windows;
}

bool mapped(const std::string& display, const std::string& id) {
    Captured info = runProgram({findOnPath("xwininfo"), "-display", display, "-id", id});
    return info.out.find("Map State: IsViewable") != std::string::npos;
}

// The panel as shown: a mapped window of the menu's width.
std::optional<XWindow> shownPanel(const std::string& display) {
    for (const auto& w : xWindows(display))
        if (w.name == "Scrivlet" && w.width == 372 && mapped(display, w.id)) return w;
    return std::nullopt;
}

template <typename Check>
bool within(std::chrono::milliseconds limit, Check check) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A desktop whose taskbar, tray included, is at the bottom of the screen, as
// on KDE Plasma, Xfce, Cinnamon and MATE: a click on the tray icon shows the
// whole panel above it, and a double click leaves it open.
TEST(ScrivletApp, ATrayAtTheBottomShowsTheWholePanelAboveIt) {
    std::string xvfb = findOnPath("Xvfb"), icewm = findOnPath("icewm"), xdotool = findOnPath("xdotool");
    if (xvfb.empty() || icewm.empty() || xdotool.empty() || findOnPath("xwininfo").empty())
        GTEST_SKIP() << "Xvfb, icewm, xdotool or xwininfo is not installed (run ./scripts/setup)";
    ChildProgram screen(xvfb, {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    ASSERT_TRUE(screen.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; }))
        << screen.errors();
    std::string display = ":" + screen.output().substr(0, screen.output().find('\n'));
    Setting s;
    ChildProgram manager(icewm, {}, {{"DISPLAY", display}, {"HOME", s.dir.path()}});
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
        for (const auto& w : xWindows(display))
            if (w.name == "TaskBar") return true;
        return false;
    })) << manager.errors();

    std::map<std::string, std::string> env = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& entry : s.environment()) env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    ChildProgram app(scrivlet(), {}, env);
    XWindow icon;
    ASSERT_TRUE(within(std::chrono::seconds(15), [&] {
        for (const auto& w : xWindows(display))
            if (w.name == "Scrivlet" && w.width > 1 && w.width <= 48 && w.y > 450) {
                icon = w;
                return true;
            }
        return false;
    })) << app.errors();
    std::string x = std::to_string(icon.x + icon.width / 2), y = std::to_string(icon.y + icon.height / 2);
    auto click = [&](std::vector<std::string> clicks) {
        // Apart from the click before by more than the double-click interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        std::vector<std::string> argv = {xdotool, "mousemove", x, y};
        argv.insert(argv.end(), clicks.begin(), clicks.end());
        Captured done = runProgram(argv, "", {"DISPLAY=" + display});
        EXPECT_EQ(done.exitCode, 0) << done.err;
    };

    click({"click", "1"});
    std::optional<XWindow> panel;
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return (panel = shownPanel(display)).has_value(); }))
        << app.errors();
    // Whole, on the screen and clear of the taskbar that holds the icon.
    EXPECT_GE(panel->x, 0);
    EXPECT_LE(panel->x + panel->width, 1280);
    EXPECT_GE(panel->y, 0);
    EXPECT_LE(panel->y + panel->height, icon.y) << "panel at " << panel->y << ", " << panel->height << " tall";
    EXPECT_GT(panel->height, 400);

    click({"click", "1"});
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !shownPanel(display); }));
    click({"click", "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return shownPanel(display).has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(shownPanel(display).has_value()) << "a double click closed the panel again";

    app.terminate();
    manager.terminate();
    screen.terminate();
}

// An X server of its own for one test, with icewm and its tray.
struct Desktop {
    std::unique_ptr<ChildProgram> server;
    std::unique_ptr<ChildProgram> manager;
    std::string display;
};

// Empty, with the reason in whyNot, when a piece is missing.
std::optional<Desktop> startDesktop(const std::string& home, std::string& whyNot) {
    std::string xvfb = findOnPath("Xvfb"), icewm = findOnPath("icewm");
    if (xvfb.empty() || icewm.empty() || findOnPath("xwininfo").empty()) {
        whyNot = "Xvfb, icewm or xwininfo is not installed (run ./scripts/setup)";
        return std::nullopt;
    }
    Desktop desktop;
    desktop.server = std::make_unique<ChildProgram>(
        xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    if (!desktop.server->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; })) {
        whyNot = "Xvfb did not start: " + desktop.server->errors();
        return std::nullopt;
    }
    desktop.display = ":" + desktop.server->output().substr(0, desktop.server->output().find('\n'));
    desktop.manager = std::make_unique<ChildProgram>(icewm, std::vector<std::string>{},
                                                     std::map<std::string, std::string>{{"DISPLAY", desktop.display},
                                                                                        {"HOME", home}});
    bool tray = within(std::chrono::seconds(10), [&] {
        for (const auto& w : xWindows(desktop.display))
            if (w.name == "TaskBar") return true;
        return false;
    });
    if (!tray) {
        whyNot = "icewm showed no taskbar: " + desktop.manager->errors();
        return std::nullopt;
    }
    return desktop;
}

// A data folder with one notebook and one paired iPad, and a coding folder
// where the fake claude starts a run that goes on until it is stopped, with a
// child of its own in its process group.
struct RunningPage {
    Setting setting;
    FakeClaudeStage stage;
    std::string token;

    RunningPage() {
        files::mkdirs(setting.dir.file("code/proj"));
        Store store(setting.dataDir());
        store.createNotebook("nb1", "proj", "headless");
        token = store.issueToken("iPad");
        // The menu's own calls (--version, mcp get) answer at once.
        stage.setScenario("out 2.1.348 (Claude Code)\n@folder proj\n"
                          R"(out {"type":"system","subtype":"init","session_id":"s"})" "\n"
                          "background 120000\nhang\n");
    }

    std::map<std::string, std::string> environment(const std::map<std::string, std::string>& display) const {
        std::map<std::string, std::string> env = display;
        for (const auto& entry : setting.environment())
            env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        env["SCRIVLET_CODING_ROOT"] = setting.dir.file("code");
        env["SCRIVLET_CLAUDE_BIN"] = fakeClaudePath();
        env["FAKE_CLAUDE_SCENARIO"] = stage.scenarioPath();
        env["FAKE_CLAUDE_RECORD"] = stage.recordsPath();
        return env;
    }

    std::string runsFolder() const { return setting.dataDir() + "/runs"; }

    // Waits until the application's host answers; false when it never does.
    bool serving(ChildProgram& app) const {
        RawReply health;
        for (int i = 0; i < 150 && health.status != 200 && !app.waitForExit(std::chrono::milliseconds(0)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            try {
                health = request(setting.port, "GET", "/api/health");
            } catch (const std::exception&) {
            }
        }
        return health.status == 200;
    }

    // Sends the page; the pids of claude and its child once the run is under way.
    std::optional<std::pair<pid_t, pid_t>> send(ChildProgram& app) {
        if (!serving(app)) return std::nullopt;
        RawReply sent = request(setting.port, "POST", "/api/submissions",
                                multipartBody(submissionForm("r1", "nb1", realPNG(64, 48))),
                                {{"authorization", "Bearer " + token},
                                 {"content-type", "multipart/form-data; boundary=XyZ"}});
        if (sent.status >= 300) return std::nullopt;
        std::string claude, child;
        bool started = within(std::chrono::seconds(10), [&] {
            for (int n = 1; n <= stage.runCount(); ++n)
                if (stage.record(n, "cwd").find("/code/proj") != std::string::npos) {
                    claude = stage.record(n, "pid");
                    child = stage.record(n, "background");
                }
            return !claude.empty() && !child.empty() && files::listFolder(runsFolder()).size() == 1;
        });
        if (!started) return std::nullopt;
        return std::make_pair(pid_t(std::stoi(claude)), pid_t(std::stoi(child)));
    }
};

// How the application's session ends while claude is answering a page.
struct Ending {
    const char* name;
    bool displayGoes;  // else the owner quits (SIGHUP, as a session manager sends)
    std::map<std::string, std::string> environment;
};

// The application is ended while claude runs; it must stop its host as on a
// quit: claude and what it started ended, their note gone, the request as
// stored and its events kept; the next host finds no run to end and gives
// the request its final state.
void expectTheHostStops(const Ending& ending, RunningPage& page, ChildProgram& app, ChildProgram& displayServer) {
    SCOPED_TRACE(ending.name);
    auto run = page.send(app);
    ASSERT_TRUE(run.has_value()) << app.errors();
    auto [claude, child] = *run;
    // A failed check leaves nothing running behind the test.
    struct Reap {
        pid_t group, child;
        ~Reap() {
            if (!processGone(group) || !processGone(child)) ::kill(-group, SIGKILL);
        }
    } reap{claude, child};

    auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(ending.displayGoes ? displayServer.pid() : app.pid(), ending.displayGoes ? SIGTERM : SIGHUP), 0);
    auto exit = app.waitForExit(std::chrono::seconds(3));
    ASSERT_TRUE(exit.has_value()) << app.errors();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    std::printf("%s: exit status %d after %lld ms\n", ending.name, exit->code, (long long)took.count());
    EXPECT_FALSE(exit->signaled) << "ended by signal " << exit->code;
    EXPECT_TRUE(processGone(claude)) << app.errors();
    EXPECT_TRUE(processGone(child));
    EXPECT_EQ(files::listFolder(page.runsFolder()), std::vector<std::string>{});
    // Qt's message about it is shown unless the logging rules hide warnings.
    bool shown = app.errors().find(" connection broke") != std::string::npos;
    EXPECT_EQ(shown, ending.displayGoes && !ending.environment.count("QT_LOGGING_RULES")) << app.errors();
    {
        Store store(page.setting.dataDir());
        auto request = store.submission("r1");
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->state, RequestState::acknowledged);
        int notes = 0;
        for (const auto& event : store.events(0, 100))
            if (event.type == "request.progress" && event.payload.value("request_id", "") == "r1") ++notes;
        EXPECT_GE(notes, 1) << "the run's progress was not kept";
    }

    std::vector<std::string> logs;
    // A free port: "0" reads as the default port, where the owner's own copy may listen.
    auto next = ScrivletHost::make(HostSettings::fromEnvironment({{"SCRIVLET_DATA_DIR", page.setting.dataDir()},
                                                                  {"SCRIVLET_PORT", std::to_string(freeLoopbackPort())}}),
                                   false, false, [&logs](const std::string& line) { logs.push_back(line); });
    next->start();
    EXPECT_EQ(next->sync([&] { return next->store().submission("r1")->state; }), RequestState::unknown);
    next->stop();
    for (const auto& line : logs) EXPECT_EQ(line.find("left running by an earlier host"), std::string::npos) << line;
}

// Logging out ends the X server under the application. Qt then ends the
// process itself with exit(); the host stops first, as when the owner quits,
// also when the logging rules hide Qt's warning about it.
TEST(ScrivletApp, TheHostStopsWhenTheXServerGoesAsWhenTheOwnerQuits) {
    const Ending endings[] = {
        {"the owner quits", false, {}},
        {"the X server ends", true, {}},
        {"the X server ends, Qt's warnings filtered out", true, {{"QT_LOGGING_RULES", "*.warning=false"}}},
    };
    for (const Ending& ending : endings) {
        RunningPage page;
        std::string whyNot;
        auto desktop = startDesktop(page.setting.dir.path(), whyNot);
        if (!desktop) GTEST_SKIP() << whyNot;
        auto env = page.environment({{"DISPLAY", desktop->display}, {"QT_QPA_PLATFORM", "xcb"}});
        env.insert(ending.environment.begin(), ending.environment.end());
        ChildProgram app(scrivlet(), {}, env);
        expectTheHostStops(ending, page, app, *desktop->server);
    }
}

// The same on Wayland when the compositor goes (weston without a screen),
// where Qt ends the process with _exit.
TEST(ScrivletApp, TheHostStopsWhenTheWaylandCompositorGoes) {
    std::string weston = findOnPath("weston");
    if (weston.empty()) GTEST_SKIP() << "weston is not installed (run ./scripts/setup)";
    const Ending endings[] = {
        {"the compositor ends", true, {}},
        {"the compositor ends, Qt's warnings filtered out", true, {{"QT_LOGGING_RULES", "*.warning=false"}}},
    };
    for (const Ending& ending : endings) {
        RunningPage page;
        std::string runtime = page.setting.dir.path();  // XDG_RUNTIME_DIR of the setting
        ChildProgram compositor(
            weston, {"--backend=headless-backend.so", "--no-config", "--socket=scrivlet-test", "--idle-time=0"},
            {{"XDG_RUNTIME_DIR", runtime}});
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return files::exists(runtime + "/scrivlet-test"); }))
            << compositor.errors();
        auto env = page.environment({{"WAYLAND_DISPLAY", "scrivlet-test"}, {"QT_QPA_PLATFORM", "wayland"}});
        env.insert(ending.environment.begin(), ending.environment.end());
        ChildProgram app(scrivlet(), {}, env);
        if (!page.serving(app) && app.errors().find("platform plugin \"wayland\"") != std::string::npos)
            GTEST_SKIP() << "Qt's Wayland plugin is not installed (run ./scripts/setup)";
        expectTheHostStops(ending, page, app, compositor);
    }
}

}  // namespace
}  // namespace scrivlet::testing
