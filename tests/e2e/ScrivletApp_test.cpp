// The built Scrivlet program: its command-line modes on the offscreen platform,
// real starts on an X display with a clean stop on SIGTERM, and the host's
// stop when the display goes away under a claude run.

#include "support/ChildProgram.h"
#include "support/FakeClaude.h"
#include "support/HostHarness.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/XDesktop.h"

#include "host/Host.h"
#include "host/Store.h"
#include "platform/ErrorText.h"
#include "platform/Files.h"
#include "platform/JSON.h"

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
#include <functional>
#include <optional>
#include <set>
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

struct Setting {
    TempDir dir;
    Listener feed;
    uint16_t port = freeLoopbackPort();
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
    ASSERT_TRUE(display.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                      kSlowMachine))
        << display.errors();
    std::string number = display.output().substr(0, display.output().find('\n'));

    Setting s;
    std::map<std::string, std::string> env = {{"DISPLAY", ":" + number}, {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& entry : s.environment()) env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    ChildProgram app(scrivlet(), {}, env);

    RawReply health;
    within(kSlowMachine, [&] {
        try {
            health = request(s.port, "GET", "/api/health");
        } catch (const std::exception&) {
        }
        return health.status == 200;
    });
    ASSERT_EQ(health.status, 200) << app.errors();
    std::string lock = s.dataDir() + "/host.lock";
    EXPECT_FALSE(lockIsFree(lock));

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto exit = app.waitForExit(kSlowMachine);
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->signaled) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, 0) << app.errors();
    EXPECT_TRUE(lockIsFree(lock));
    display.terminate();
}

// A desktop whose taskbar, tray included, is at the bottom of the screen, as
// on KDE Plasma, Xfce, Cinnamon and MATE: a click on the tray icon shows the
// whole panel above it, and a double click leaves it open.
TEST(ScrivletApp, ATrayAtTheBottomShowsTheWholePanelAboveIt) {
    std::string xvfb = findOnPath("Xvfb"), icewm = findOnPath("icewm"), xdotool = findOnPath("xdotool");
    if (xvfb.empty() || icewm.empty() || xdotool.empty() || findOnPath("xwininfo").empty())
        GTEST_SKIP() << "Xvfb, icewm, xdotool or xwininfo is not installed (run ./scripts/setup)";
    ChildProgram screen(xvfb, {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    ASSERT_TRUE(screen.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                     kSlowMachine))
        << screen.errors();
    std::string display = ":" + screen.output().substr(0, screen.output().find('\n'));
    Setting s;
    ChildProgram manager(icewm, {}, {{"DISPLAY", display}, {"HOME", s.dir.path()}});
    ASSERT_TRUE(within(kSlowMachine, [&] {
        for (const auto& w : xWindows(display))
            if (w.name == "TaskBar") return true;
        return false;
    })) << manager.errors();

    std::map<std::string, std::string> env = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& entry : s.environment()) env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    ChildProgram app(scrivlet(), {}, env);
    XWindow icon;
    ASSERT_TRUE(within(kSlowMachine, [&] {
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
    ASSERT_TRUE(within(kSlowMachine, [&] { return (panel = shownPanel(display)).has_value(); })) << app.errors();
    // Whole, on the screen and clear of the taskbar that holds the icon.
    EXPECT_GE(panel->x, 0);
    EXPECT_LE(panel->x + panel->width, 1280);
    EXPECT_GE(panel->y, 0);
    EXPECT_LE(panel->y + panel->height, icon.y) << "panel at " << panel->y << ", " << panel->height << " tall";
    EXPECT_GT(panel->height, 400);

    click({"click", "1"});
    EXPECT_TRUE(within(kSlowMachine, [&] { return !shownPanel(display); }));
    click({"click", "--repeat", "2", "--delay", "80", "1"});
    ASSERT_TRUE(within(kSlowMachine, [&] { return shownPanel(display).has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(shownPanel(display).has_value()) << "a double click closed the panel again";

    app.terminate();
    manager.terminate();
    screen.terminate();
}

// The panel as a blind owner who uses only the keyboard meets it: Orca's
// bridge (the accessibility bus) on, the panel opened from the tray, then
// keys alone. Every text reads with its words, a status row is one element,
// pairing puts the focus on the code, an iPad that pairs is announced,
// "Sign out all" takes the focus of "Sign out", and Escape closes the pairing
// panel, then the panel, while the host keeps serving.
TEST(ScrivletApp, AScreenReaderReadsThePanelAndTheKeyboardDrivesIt) {
    Setting s;
    std::string whyNot;
    auto desktop = startDesktop(s.dir.path(), whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    std::string xdotool = findOnPath("xdotool");
    if (xdotool.empty()) GTEST_SKIP() << "xdotool is not installed (run ./scripts/setup)";
    auto bus = startAccessibilityBus(s.dir.path(), desktop->display, whyNot);
    if (!bus) GTEST_SKIP() << whyNot;
    const std::string& display = desktop->display;

    std::map<std::string, std::string> env = {{"DISPLAY", display},
                                              {"QT_QPA_PLATFORM", "xcb"},
                                              {"DBUS_SESSION_BUS_ADDRESS", bus->address},
                                              {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    for (const auto& entry : s.environment()) env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    ChildProgram app(scrivlet(), {}, env);
    std::optional<XWindow> icon;
    ASSERT_TRUE(within(kSlowMachine, [&] { return (icon = trayIcon(display)).has_value(); })) << app.errors();
    Captured clicked = runProgram({xdotool, "mousemove", std::to_string(icon->x + icon->width / 2),
                                   std::to_string(icon->y + icon->height / 2), "click", "1"},
                                  "", {"DISPLAY=" + display});
    ASSERT_EQ(clicked.exitCode, 0) << clicked.err;
    ASSERT_TRUE(within(kSlowMachine, [&] { return shownPanel(display).has_value(); })) << app.errors();

    std::vector<A11yElement> tree;
    auto readUntil = [&](const std::function<bool()>& done) {
        return within(kSlowMachine, [&] {
            tree = a11yTree(*bus, display);
            return done();
        });
    };
    auto treeText = [&] { return describe(tree); };
    auto shownWhere = [&](const std::function<bool(const A11yElement&)>& match) -> const A11yElement* {
        for (const auto& e : tree)
            if (e.has("showing") && match(e)) return &e;
        return nullptr;
    };
    auto startsWith = [](const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; };
    // Once the checks of Claude Code and Tailscale end, no row says "Checking".
    ASSERT_TRUE(readUntil([&] {
        return shownNamed(tree, "Pair an iPad") && !shownWhere([&](const A11yElement& e) {
                   return e.description == "Checking" || e.name.find(", Checking") != std::string::npos;
               });
    })) << treeText() << app.errors();

    // Every text reads with its words, and shows.
    const std::string port = std::to_string(s.port);
    for (const std::string text :
         {"Scrivlet", "Not ready yet: see below", "SET UP ONCE", "Claude Code connector",
          "Lets Claude Code sessions on this Mac read your notebooks and send to a page.", "Notebook skill",
          "The rules Claude follows on a notebook, for every Claude Code session.", "Start at login",
          "Available once Scrivlet is installed as an app (scripts/build-mac-app).", "Updates are off for this copy"})
        EXPECT_TRUE(shownNamed(tree, text, "label")) << "no label showing reads \"" << text << "\"\n" << treeText();
    EXPECT_TRUE(shownWhere([&](const A11yElement& e) { return e.role == "label" && startsWith(e.name, "Version "); }))
        << treeText();
    // A status row is one element that reads its title and detail, with no filler inside.
    const std::string listening = ", Listening on port " + port + ", for this Mac only";
    const A11yElement* hostRow = shownWhere([&](const A11yElement& e) {
        return e.name.size() > listening.size() && e.name.substr(e.name.size() - listening.size()) == listening;
    });
    const A11yElement* iPadRow = shownNamed(tree, "iPads, None paired yet");
    EXPECT_TRUE(hostRow && iPadRow) << "no row reads its title and detail\n" << treeText();
    for (const A11yElement* row : {hostRow, iPadRow}) {
        if (!row) continue;
        EXPECT_EQ(row->role, "label") << row->name;
        EXPECT_EQ(row->children, 0) << row->name;
    }

    auto press = [&](const std::string& keys) {
        Captured done = runProgram({xdotool, "key", "--delay", "100", keys}, "", {"DISPLAY=" + display});
        EXPECT_EQ(done.exitCode, 0) << done.err;
    };

    // From here on, what a screen reader hears of renamings and of elements coming into view.
    ChildProgram listener("/usr/bin/python3", {sourceDir() + "/tests/e2e/atspi-events.py", "Scrivlet", "600"},
                          {{"DBUS_SESSION_BUS_ADDRESS", bus->address}, {"DISPLAY", display}});
    ASSERT_TRUE(listener.waitForText("listening\n", kSlowMachine)) << listener.errors();
    struct Heard {
        std::string type, role, name;
        int detail1 = 0;
    };
    auto heard = [&] {
        std::vector<Heard> events;
        std::istringstream lines(listener.output());
        std::string line;
        while (std::getline(lines, line)) {
            auto e = json::parse(line);
            if (!e || !e->is_object()) continue;
            events.push_back({e->value("type", ""), e->value("role", ""), e->value("name", ""), e->value("detail1", 0)});
        }
        return events;
    };
    auto announced = [&](const std::string& sentence) {
        for (const auto& e : heard())
            if (e.type == "object:state-changed:showing" && e.detail1 == 1 && e.role == "notification" &&
                e.name == sentence)
                return true;
        return false;
    };
    auto renamings = [&](const std::string& start) {
        int n = 0;
        for (const auto& e : heard())
            if (e.type.rfind("object:property-change:accessible-", 0) == 0 && startsWith(e.name, start)) ++n;
        return n;
    };
    auto heardText = [&] {
        std::string out;
        for (const auto& e : heard()) out += e.type + " " + e.role + " \"" + e.name + "\"\n";
        return out;
    };
    // The application sends its events only once it has learnt of the
    // listener; a focus change it sends shows it has.
    ASSERT_TRUE(within(kSlowMachine, [&] {
        press("Tab");
        return within(std::chrono::seconds(2), [&] {
            for (const auto& e : heard())
                if (e.type == "object:state-changed:focused") return true;
            return false;
        });
    })) << "the application sent the listener no event\n" << heardText() << listener.errors();

    auto focusedName = [&] {
        const A11yElement* f = focusedElement(tree);
        return f ? f->name : std::string("(nothing focused)");
    };
    auto focusOn = [&](const std::string& name) {
        tree = a11yTree(*bus, display);
        for (int i = 0; i < 25 && focusedName() != name; ++i) {
            const std::string before = focusedName();
            press("Tab");
            // Each Tab waited for: a look before the focus moved would press on past the one looked for.
            readUntil([&] { return focusedName() != before; });
        }
        return focusedName() == name;
    };

    // "Install" redraws the panel with a notice: a row whose words stay is not
    // renamed, and the notice is read out.
    ASSERT_TRUE(focusOn("Install")) << treeText();
    press("space");
    const A11yElement* notice = nullptr;
    EXPECT_TRUE(readUntil([&] { return (notice = shownWhere([](const A11yElement& e) { return e.role == "notification"; })); }))
        << "no notification shows\n" << treeText();
    EXPECT_EQ(renamings("iPads"), 0) << heardText();
    if (notice) {
        EXPECT_TRUE(within(kSlowMachine, [&] { return announced(notice->name); })) << heardText();
    }

    // Pairing by keyboard: the focus lands on the line with the code (Serve is off here).
    ASSERT_TRUE(focusOn("Pair an iPad")) << treeText();
    press("space");
    const std::string simulator = "For the iOS Simulator on this Mac only: http://127.0.0.1:" + port + ", code ";
    ASSERT_TRUE(readUntil([&] { return focusedName().rfind(simulator, 0) == 0; })) << focusedName() << "\n"
                                                                                    << treeText();
    const std::string code = focusedName().substr(simulator.size());
    ASSERT_EQ(code.size(), 6u) << focusedName();
    EXPECT_TRUE(shownNamed(tree, "An iPad cannot pair yet"));

    // An iPad pairs: its notice takes the place of the shown one and is read out.
    RawReply paired = request(s.port, "POST", "/api/pair", R"({"code":")" + code + R"(","label":"Kitchen iPad"})",
                              {{"content-type", "application/json"}});
    ASSERT_EQ(paired.status, 200) << paired.body;
    // A reading is no snapshot: its text inside may be renamed before the notice is.
    ASSERT_TRUE(readUntil([&] { return shownNamed(tree, "Paired with Kitchen iPad.", "notification"); })) << treeText();
    EXPECT_TRUE(within(kSlowMachine, [&] { return announced("Paired with Kitchen iPad."); })) << heardText();

    // "Sign out", then Space again on the button that took its place.
    ASSERT_TRUE(focusOn("Sign out")) << treeText();
    press("space");
    ASSERT_TRUE(readUntil([&] { return shownNamed(tree, "Sign out all"); })) << treeText();
    EXPECT_EQ(focusedName(), "Sign out all");
    press("space");
    EXPECT_TRUE(readUntil([&] { return shownNamed(tree, "iPads, None paired yet"); })) << treeText();
    // Its notice takes the place of the shown one, and is read out in turn.
    notice = shownWhere([](const A11yElement& e) { return e.role == "notification"; });
    ASSERT_TRUE(notice) << treeText();
    EXPECT_NE(notice->name, "Paired with Kitchen iPad.");
    EXPECT_TRUE(within(kSlowMachine, [&] { return announced(notice->name); })) << heardText();

    // Escape: first the pairing panel, as "Done" does, then the panel itself.
    ASSERT_TRUE(focusOn("Pair an iPad")) << treeText();
    press("space");
    ASSERT_TRUE(readUntil([&] { return shownNamed(tree, "An iPad cannot pair yet"); })) << treeText();
    press("Escape");
    EXPECT_TRUE(readUntil([&] { return !shownNamed(tree, "An iPad cannot pair yet") && focusedName() == "Pair an iPad"; }))
        << focusedName() << "\n" << treeText();
    EXPECT_TRUE(shownPanel(display).has_value());
    press("Escape");
    EXPECT_TRUE(within(kSlowMachine, [&] { return !shownPanel(display); }));
    EXPECT_EQ(request(s.port, "GET", "/api/health").status, 200);
    EXPECT_FALSE(app.waitForExit(std::chrono::milliseconds(0)).has_value());
    app.terminate();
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
        within(kSlowMachine, [&] {
            try {
                health = request(setting.port, "GET", "/api/health");
            } catch (const std::exception&) {
            }
            return health.status == 200 || app.waitForExit(std::chrono::milliseconds(0)).has_value();
        });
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
        bool started = within(kSlowMachine, [&] {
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
    auto exit = app.waitForExit(kSlowMachine);
    ASSERT_TRUE(exit.has_value()) << app.errors();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    std::printf("%s: exit status %d after %lld ms\n", ending.name, exit->code, (long long)took.count());
    EXPECT_FALSE(exit->signaled) << "ended by signal " << exit->code;
    // Signalled before the exit, though on a busy machine not always gone by then.
    EXPECT_TRUE(waitUntilGone(claude, kSlowMachine)) << app.errors();
    EXPECT_TRUE(waitUntilGone(child, kSlowMachine));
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
        ASSERT_TRUE(within(kSlowMachine, [&] { return files::exists(runtime + "/scrivlet-test"); }))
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
