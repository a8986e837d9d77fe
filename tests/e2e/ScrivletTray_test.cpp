// The built application and trays that come after it, as at a login where
// the desktop's panel starts late: a StatusNotifierItem watcher of the tests'
// own (the tray of KDE Plasma, Xfce, waybar and GNOME's AppIndicator speaks
// it), trayer (XEmbed only), and none at all for a while. Where the tray
// reports no icon rectangle, a click puts the panel at the pointer.

#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/XDesktop.h"

#include "platform/JSON.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace scrivlet::testing {
namespace {

using std::chrono::seconds;

std::string scrivlet() { return binDir() + "/Scrivlet"; }

// An X screen of 1280 x 900 with a session bus and no window manager, so no
// tray is there until a test starts one.
struct Screen {
    TempDir dir;
    std::unique_ptr<ChildProgram> server, bus;
    std::string display, busAddress;
    uint16_t port = freeLoopbackPort();
    std::string whyNot;

    Screen() {
        std::string xvfb = findOnPath("Xvfb"), daemon = findOnPath("dbus-daemon");
        for (const char* tool : {"xdotool", "xwininfo", "dbus-send"})
            if (findOnPath(tool).empty()) whyNot = std::string(tool) + " is not installed (run ./scripts/setup)";
        if (xvfb.empty() || daemon.empty()) whyNot = "Xvfb or dbus-daemon is not installed (run ./scripts/setup)";
        if (!whyNot.empty()) return;
        server = std::make_unique<ChildProgram>(
            xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
        if (!server->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; })) {
            whyNot = "Xvfb did not start: " + server->errors();
            return;
        }
        display = ":" + server->output().substr(0, server->output().find('\n'));
        busAddress = "unix:path=" + dir.file("bus");
        bus = std::make_unique<ChildProgram>(daemon,
                                             std::vector<std::string>{"--session", "--nofork", "--address=" + busAddress});
        if (!within(seconds(10), [&] { return sent({"/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"}).exitCode == 0; }))
            whyNot = "the session bus did not start: " + bus->errors();
    }

    std::map<std::string, std::string> environment() const {
        return {{"DISPLAY", display},
                {"QT_QPA_PLATFORM", "xcb"},
                {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                {"HOME", dir.path()},
                {"XDG_RUNTIME_DIR", dir.path()},
                {"SCRIVLET_DATA_DIR", dir.file("data")},
                {"SCRIVLET_PORT", std::to_string(port)},
                // Nothing listens there: no update is looked for.
                {"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:9/feed"}};
    }

    // dbus-send with the destination first in arguments when it has one.
    Captured sent(std::vector<std::string> arguments, const std::string& destination = "org.freedesktop.DBus") const {
        std::vector<std::string> argv = {findOnPath("dbus-send"), "--bus=" + busAddress, "--print-reply",
                                         "--dest=" + destination};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProgram(argv);
    }

    bool serving() const {
        try {
            return request(port, "GET", "/api/health").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    }

    void pointerTo(int x, int y) const {
        Captured moved = runProgram({findOnPath("xdotool"), "mousemove", std::to_string(x), std::to_string(y)}, "",
                                    {"DISPLAY=" + display});
        EXPECT_EQ(moved.exitCode, 0) << moved.err;
    }
};

// The watcher's "registered" line: the item's bus name and object path.
struct Item {
    std::string name, path;
};

std::optional<Item> registeredItem(const ChildProgram& watcher) {
    std::istringstream lines(watcher.output());
    std::string line;
    std::optional<Item> item;
    while (std::getline(lines, line)) {
        auto event = json::parse(line);
        if (event && event->is_object() && event->value("event", "") == "registered")
            item = Item{event->value("item", ""), event->value("path", "")};
    }
    return item;
}

std::unique_ptr<ChildProgram> startWatcher(const Screen& screen) {
    auto watcher = std::make_unique<ChildProgram>(
        "/usr/bin/python3", std::vector<std::string>{sourceDir() + "/tests/e2e/sni-watcher.py", "600"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", screen.busAddress}});
    EXPECT_TRUE(watcher->waitForText("\"watching\"")) << watcher->errors();
    return watcher;
}

bool pythonHasDBus() { return runProgram({"/usr/bin/python3", "-c", "import dbus, gi"}).exitCode == 0; }

// Waits for the panel to show, or to be gone.
std::optional<XWindow> panelWithin(const std::string& display, bool shown) {
    std::optional<XWindow> panel;
    within(seconds(10), [&] { return (panel = shownPanel(display)).has_value() == shown; });
    return panel;
}

// A tray there before Qt is first asked whether there is one: the icon
// registers within 5 s of the watcher's arrival, the host serving all along,
// and no window is shown meanwhile. A click (the host's Activate with the
// pointer where it clicked) opens the panel at the pointer on the screen's
// side away from the bar; the next one closes it, and the application stays.
TEST(ScrivletTray, AStatusNotifierTrayThatComesLateGetsTheIconAndClicksOpenThePanelAtThePointer) {
    if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    Screen screen;
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    ChildProgram app(scrivlet(), {}, screen.environment());
    ASSERT_TRUE(within(seconds(15), [&] { return screen.serving(); })) << app.errors();
    std::this_thread::sleep_for(seconds(3));
    EXPECT_FALSE(shownPanel(screen.display)) << "a window was shown before the tray came";

    auto watcher = startWatcher(screen);
    std::optional<Item> item;
    EXPECT_TRUE(within(seconds(5), [&] { return (item = registeredItem(*watcher)).has_value(); }))
        << "no item registered within 5 s of the watcher's arrival\n" << watcher->output() << app.errors();
    ASSERT_TRUE(within(seconds(10), [&] { return (item = registeredItem(*watcher)).has_value(); }));
    EXPECT_TRUE(screen.serving());

    struct Click {
        const char* name;
        int x, y;
        bool below;
    };
    const Click clicks[] = {
        {"bottom bar, right", 1200, 886, false},
        {"bottom bar, left", 20, 890, false},
        {"top bar, right", 1250, 12, true},
        {"top bar, middle", 640, 10, true},
    };
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.name);
        screen.pointerTo(click.x, click.y);
        const std::vector<std::string> activate = {item->path, "org.kde.StatusNotifierItem.Activate",
                                                   "int32:" + std::to_string(click.x), "int32:" + std::to_string(click.y)};
        Captured called = screen.sent(activate, item->name);
        ASSERT_EQ(called.exitCode, 0) << called.err;
        auto panel = panelWithin(screen.display, true);
        ASSERT_TRUE(panel) << app.errors();
        EXPECT_GE(panel->x, 0);
        EXPECT_GE(panel->y, 0);
        EXPECT_LE(panel->x + panel->width, 1280);
        EXPECT_LE(panel->y + panel->height, 900);
        const int nearerEdge = click.below ? panel->y : panel->y + panel->height;
        EXPECT_EQ(nearerEdge > click.y, click.below) << "panel at " << panel->y << ", " << panel->height << " tall";
        EXPECT_LE(std::abs(nearerEdge - click.y), 40) << "panel at " << panel->y << ", " << panel->height << " tall";
        const int apart = std::max({0, panel->x - click.x, click.x - (panel->x + panel->width)});
        EXPECT_LE(apart, 40) << "panel at x " << panel->x;

        ASSERT_EQ(screen.sent(activate, item->name).exitCode, 0);
        EXPECT_FALSE(panelWithin(screen.display, false)) << "a second click left the panel open";
    }
    EXPECT_FALSE(app.waitForExit(std::chrono::milliseconds(0)).has_value()) << "closing the panel quit";
    EXPECT_TRUE(screen.serving());
    app.terminate();
}

// trayer's rectangle: the window trayer names "panel".
std::optional<XWindow> trayerBar(const std::string& display) {
    for (const auto& w : xWindows(display))
        if (w.name == "panel" && w.width >= 100) return w;
    return std::nullopt;
}

// trayer, which speaks XEmbed only and reserves no room for its bar, started
// after the application: the icon docks within 5 s. A click on it, in the
// screen's bottom right corner, opens the panel above the bar, covering
// neither the icon nor the bar; a second click closes it.
TEST(ScrivletTray, AnXEmbedTrayThatComesLateDocksTheIconAndThePanelStaysOffItsBar) {
    std::string trayer = findOnPath("trayer");
    if (trayer.empty()) GTEST_SKIP() << "trayer is not installed (run ./scripts/setup)";
    Screen screen;
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    ChildProgram app(scrivlet(), {}, screen.environment());
    ASSERT_TRUE(within(seconds(15), [&] { return screen.serving(); })) << app.errors();
    std::this_thread::sleep_for(seconds(3));

    ChildProgram tray(trayer, {"--edge", "bottom", "--align", "right", "--widthtype", "percent", "--width", "100",
                               "--height", "28", "--SetDockType", "true", "--SetPartialStrut", "false"},
                      {{"DISPLAY", screen.display}, {"HOME", screen.dir.path()}});
    std::optional<XWindow> icon;
    EXPECT_TRUE(within(seconds(5), [&] { return (icon = trayIcon(screen.display)).has_value() && icon->y > 850; }))
        << "no icon docked within 5 s of the tray's arrival\n" << tray.errors() << app.errors();
    ASSERT_TRUE(within(seconds(10), [&] { return (icon = trayIcon(screen.display)).has_value() && icon->y > 850; }));
    auto bar = trayerBar(screen.display);
    ASSERT_TRUE(bar) << tray.errors();

    Captured clicked = runProgram({findOnPath("xdotool"), "mousemove", std::to_string(icon->x + icon->width / 2),
                                   std::to_string(icon->y + icon->height / 2), "click", "1"},
                                  "", {"DISPLAY=" + screen.display});
    ASSERT_EQ(clicked.exitCode, 0) << clicked.err;
    auto panel = panelWithin(screen.display, true);
    ASSERT_TRUE(panel) << app.errors();
    auto overlaps = [](const XWindow& a, const XWindow& b) {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    };
    EXPECT_FALSE(overlaps(*panel, *icon)) << "panel at " << panel->x << "," << panel->y << " " << panel->height << " tall";
    EXPECT_FALSE(overlaps(*panel, *bar)) << "panel at " << panel->x << "," << panel->y << " " << panel->height
                                         << " tall, bar at " << bar->y;
    EXPECT_LE(bar->y - (panel->y + panel->height), 40);

    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // no double click
    clicked = runProgram({findOnPath("xdotool"), "click", "1"}, "", {"DISPLAY=" + screen.display});
    EXPECT_FALSE(panelWithin(screen.display, false)) << "a second click left the panel open";
    EXPECT_FALSE(app.waitForExit(std::chrono::milliseconds(0)).has_value()) << "closing the panel quit";
    EXPECT_TRUE(screen.serving());
    app.terminate();
}

// No tray at all: after its wait the application shows its window, so the
// owner still gets it. A tray that comes later still gets the icon, and the
// window becomes its panel.
TEST(ScrivletTray, WithoutATrayTheWindowShowsAndATrayThatComesLaterStillGetsTheIcon) {
    if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    Screen screen;
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    ChildProgram app(scrivlet(), {}, screen.environment());
    ASSERT_TRUE(within(seconds(15), [&] { return screen.serving(); })) << app.errors();
    EXPECT_TRUE(within(seconds(20), [&] { return shownPanel(screen.display).has_value(); }))
        << "no window without a tray\n" << app.errors();

    auto watcher = startWatcher(screen);
    EXPECT_TRUE(within(seconds(5), [&] { return registeredItem(*watcher).has_value(); }))
        << "no item registered within 5 s of the watcher's arrival\n" << watcher->output() << app.errors();
    EXPECT_FALSE(panelWithin(screen.display, false)) << "the window stayed as well as the icon";
    EXPECT_TRUE(screen.serving());
    EXPECT_FALSE(app.waitForExit(std::chrono::milliseconds(0)).has_value());
    app.terminate();
}

}  // namespace
}  // namespace scrivlet::testing
