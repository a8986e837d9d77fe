// The built application and trays that come after it, as at a login where
// the desktop's panel starts late: a StatusNotifierItem watcher of the tests'
// own (the tray of KDE Plasma, Xfce, waybar and GNOME's AppIndicator speaks
// it), trayer (XEmbed only), and none at all for a while. Where the tray
// reports no icon rectangle, a click puts the panel at the pointer.

#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/TrayScreen.h"
#include "support/XDesktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace scrivlet::testing {
namespace {

using std::chrono::seconds;

std::string scrivlet() { return binDir() + "/Scrivlet"; }

// Waits for the panel to show, or to be gone.
std::optional<XWindow> panelWithin(const std::string& display, bool shown) {
    std::optional<XWindow> panel;
    within(kSlowMachine, [&] { return (panel = shownPanel(display)).has_value() == shown; });
    return panel;
}

// A tray there before Qt is first asked whether there is one: the icon
// registers once the watcher arrives, the host serving all along, and no
// window is shown meanwhile. A click (the host's Activate with the
// pointer where it clicked) opens the panel at the pointer on the screen's
// side away from the bar; the next one closes it, and the application stays.
TEST(ScrivletTray, AStatusNotifierTrayThatComesLateGetsTheIconAndClicksOpenThePanelAtThePointer) {
    if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    TrayScreen screen;
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    ChildProgram app(scrivlet(), {}, screen.environment());
    ASSERT_TRUE(within(kSlowMachine, [&] { return screen.serving(); })) << app.errors();
    std::this_thread::sleep_for(seconds(3));
    EXPECT_FALSE(shownPanel(screen.display)) << "a window was shown before the tray came";

    auto watcher = startTrayWatcher(screen);
    std::optional<TrayItem> item;
    ASSERT_TRUE(within(kSlowMachine, [&] { return (item = registeredItem(*watcher)).has_value(); }))
        << "no item registered after the watcher's arrival\n" << watcher->output() << app.errors();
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

        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // no double click
        ASSERT_EQ(screen.sent(activate, item->name).exitCode, 0);
        EXPECT_FALSE(panelWithin(screen.display, false)) << "a second click left the panel open";
    }
    EXPECT_FALSE(app.waitForExit(std::chrono::milliseconds(0)).has_value()) << "closing the panel quit";
    EXPECT_TRUE(screen.serving());
    app.terminate();
}

// A watcher whose host comes seconds after it, as KDE Plasma's kded5 keeps
// the watcher before plasmashell's tray is up at a login, and MATE's
// notification area on a busy machine. Qt keeps its first answer, and has
// no tray without a host: the application, waiting for a tray, asks it only
// once the host is there, so the item registers and no window is shown in
// the icon's stead.
TEST(ScrivletTray, AWatcherWhoseHostComesAfterItStillGetsTheIcon) {
    if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    TrayScreen screen;
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    ChildProgram app(scrivlet(), {}, screen.environment());
    ASSERT_TRUE(within(kSlowMachine, [&] { return screen.serving(); })) << app.errors();
    // The application looks for a tray every half second, so it sees the watcher before its host.
    auto watcher = startTrayWatcher(screen, seconds(3));
    ASSERT_TRUE(watcher->waitForText("\"hosted\"", kSlowMachine)) << watcher->errors();
    std::optional<TrayItem> item;
    EXPECT_TRUE(within(kSlowMachine, [&] { return (item = registeredItem(*watcher)).has_value(); }))
        << "no item registered after the host's arrival\n" << watcher->output() << app.errors();
    EXPECT_FALSE(shownPanel(screen.display)) << "a window was shown in the icon's stead";
    app.terminate();
}

// trayer's rectangle: the window trayer names "panel".
std::optional<XWindow> trayerBar(const std::string& display) {
    for (const auto& w : xWindows(display))
        if (w.name == "panel" && w.width >= 100) return w;
    return std::nullopt;
}

// trayer, which speaks XEmbed only and reserves no room for its bar, started
// after the application: the icon docks. A click on it, in the
// screen's bottom right corner, opens the panel above the bar, covering
// neither the icon nor the bar; a second click closes it.
TEST(ScrivletTray, AnXEmbedTrayThatComesLateDocksTheIconAndThePanelStaysOffItsBar) {
    std::string trayer = findOnPath("trayer");
    if (trayer.empty()) GTEST_SKIP() << "trayer is not installed (run ./scripts/setup)";
    TrayScreen screen;
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    ChildProgram app(scrivlet(), {}, screen.environment());
    ASSERT_TRUE(within(kSlowMachine, [&] { return screen.serving(); })) << app.errors();
    std::this_thread::sleep_for(seconds(3));

    ChildProgram tray(trayer, {"--edge", "bottom", "--align", "right", "--widthtype", "percent", "--width", "100",
                               "--height", "28", "--SetDockType", "true", "--SetPartialStrut", "false"},
                      {{"DISPLAY", screen.display}, {"HOME", screen.dir.path()}});
    std::optional<XWindow> icon;
    ASSERT_TRUE(within(kSlowMachine, [&] { return (icon = trayIcon(screen.display)).has_value() && icon->y > 850; }))
        << "no icon docked after the tray's arrival\n" << tray.errors() << app.errors();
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
    TrayScreen screen;
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    ChildProgram app(scrivlet(), {}, screen.environment());
    ASSERT_TRUE(within(kSlowMachine, [&] { return screen.serving(); })) << app.errors();
    EXPECT_TRUE(within(kSlowMachine, [&] { return shownPanel(screen.display).has_value(); }))
        << "no window without a tray\n" << app.errors();

    auto watcher = startTrayWatcher(screen);
    EXPECT_TRUE(within(kSlowMachine, [&] { return registeredItem(*watcher).has_value(); }))
        << "no item registered after the watcher's arrival\n" << watcher->output() << app.errors();
    EXPECT_FALSE(panelWithin(screen.display, false)) << "the window stayed as well as the icon";
    EXPECT_TRUE(screen.serving());
    EXPECT_FALSE(app.waitForExit(std::chrono::milliseconds(0)).has_value());
    app.terminate();
}

}  // namespace
}  // namespace scrivlet::testing
