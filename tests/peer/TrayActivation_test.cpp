// Clicks on the status item where the tray is a StatusNotifierItem host,
// which reports no icon rectangle and calls the item's Activate(x, y) for
// each click: a double click leaves the panel open, two clicks further apart
// open and close it, and the panel opens beside the place the owner clicked:
// the pointer's on X11, the point the host hands over where the pointer is
// out in the free area or cannot be trusted. A host of the tests' own sends
// the clicks as a desktop's tray does; Xfce's and MATE's panels are real
// ones (MATE's sends its bar's corner for every click), and so is KDE
// Plasma's Wayland session, where the application runs on Xwayland, whose
// pointer a click in Plasma's bar never moves.

#include "support/ChildProgram.h"
#include "support/MateSession.h"
#include "support/Monitors.h"
#include "support/Paths.h"
#include "support/PlasmaSession.h"
#include "support/RawHTTP.h"
#include "support/TrayScreen.h"
#include "support/WorkArea.h"
#include "support/XDesktop.h"
#include "support/XfceBar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

namespace scrivlet::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string scrivlet() { return binDir() + "/Scrivlet"; }

// Whether check holds all through span, looked at every 100 ms.
template <typename Check>
bool throughout(milliseconds span, Check check) {
    return !within(span, [&] { return !check(); });
}

// Past the desktop's double-click time (Qt's 400 ms where no desktop says otherwise).
void pastADoubleClick() { std::this_thread::sleep_for(milliseconds(700)); }

std::string geometry(const XWindow& w) {
    return std::to_string(w.width) + "x" + std::to_string(w.height) + " at " + std::to_string(w.x) + "," +
           std::to_string(w.y);
}

// Waits for the shown panel to pass check, which says what is wrong with it
// ("" for nothing), as a window manager may map it elsewhere or at another
// height first. "" once one passed, else what was wrong with the last one.
std::string untilPlaced(const std::string& display, const std::function<std::string(const XWindow&)>& check,
                        int scale = 1) {
    std::string wrong;
    within(seconds(60), [&] {
        auto panel = shownPanel(display, scale);
        wrong = panel ? check(*panel) : "no panel shown";
        if (panel && wrong.empty()) std::printf("panel %s\n", geometry(*panel).c_str());
        return wrong.empty();
    });
    return wrong;
}

// The pointer's own clicks at (x, y): times of them, apart milliseconds apart.
void clickAt(const std::string& display, int x, int y, int times = 1, int apart = 0) {
    Captured done = runProgram({findOnPath("xdotool"), "mousemove", std::to_string(x), std::to_string(y), "click",
                                "--repeat", std::to_string(times), "--delay", std::to_string(apart), "1"},
                               "", {"DISPLAY=" + display});
    EXPECT_EQ(done.exitCode, 0) << done.err;
}

// Double clicks at (x, y) 60 to 300 ms apart, the panel closed before each:
// each leaves the panel open, and a single click later closes it.
void doubleClicksLeaveThePanelOpen(const std::string& display, int x, int y, const ChildProgram& app) {
    auto shown = [&] { return shownPanel(display).has_value(); };
    for (int apart : {60, 150, 300}) {
        SCOPED_TRACE("clicks " + std::to_string(apart) + " ms apart");
        pastADoubleClick();
        clickAt(display, x, y, 2, apart);
        EXPECT_TRUE(within(seconds(60), shown)) << app.errors();
        EXPECT_TRUE(throughout(seconds(2), shown)) << "the double click closed the panel again";
        clickAt(display, x, y);
        EXPECT_TRUE(within(seconds(60), [&] { return !shown(); })) << "a single click left the panel open";
    }
}

// The application on an X screen whose tray is the tests' own watcher.
class TrayActivation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
        screen = std::make_unique<TrayScreen>();
        if (!screen->whyNot.empty()) GTEST_SKIP() << screen->whyNot;
        watcher = startTrayWatcher(*screen);
    }

    // The application on the screen with more in its environment, once its item has registered.
    void startApplication(const std::map<std::string, std::string>& more = {}) {
        auto environment = screen->environment();
        for (const auto& [name, value] : more) environment[name] = value;
        app = std::make_unique<ChildProgram>(scrivlet(), std::vector<std::string>{}, environment);
        ASSERT_TRUE(within(seconds(60), [&] { return (item = registeredItem(*watcher)).has_value(); }))
            << "no item registered\n" << watcher->output() << app->errors();
    }

    // One click at (x, y) and one more after each pause, sent as a tray
    // sends them; back once the item has answered them all.
    void clicks(int x, int y, const std::vector<int>& pauses = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tests/e2e/sni-clicks.py", item->name,
                                         item->path, std::to_string(x), std::to_string(y)};
        for (int pause : pauses) argv.push_back(std::to_string(pause));
        Captured sent = runProgram(argv, "", {"DBUS_SESSION_BUS_ADDRESS=" + screen->busAddress});
        EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    }

    bool shown() const { return shownPanel(screen->display).has_value(); }

    std::unique_ptr<TrayScreen> screen;
    std::unique_ptr<ChildProgram> watcher, app;
    std::optional<TrayItem> item;
};

// Two clicks 60 and 300 ms apart (KDE's trays send them so) leave the panel
// open, and a single click later closes it; two clicks 1.5 s apart open and
// close it.
TEST_F(TrayActivation, ADoubleClickLeavesThePanelOpenAndClicksFurtherApartOpenAndCloseIt) {
    startApplication();
    const int x = 1200, y = 886;
    screen->pointerTo(x, y);
    struct Case {
        const char* name;
        int pause;
        bool leftOpen;
    };
    const Case cases[] = {
        {"double click, 60 ms apart", 60, true},
        {"double click, 300 ms apart", 300, true},
        {"two clicks 1.5 s apart", 1500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(shown());
        clicks(x, y, {c.pause});
        if (c.leftOpen) {
            EXPECT_TRUE(within(seconds(60), [&] { return shown(); })) << "the clicks left no panel\n" << app->errors();
            EXPECT_TRUE(throughout(seconds(2), [&] { return shown(); })) << "the double click closed the panel again";
            clicks(x, y);
        }
        EXPECT_TRUE(within(seconds(60), [&] { return !shown(); })) << "the last click left the panel open";
        pastADoubleClick();
    }
    EXPECT_FALSE(app->waitForExit(milliseconds(0)).has_value()) << "closing the panel quit";
}

// How the application sees the screen: at which of Qt's scales, and whether
// as on Xwayland (WAYLAND_DISPLAY set), where a pointer over no window of its
// own is not where a click in the Wayland bar was.
struct Session {
    const char* name;
    int scale;
    bool xwayland;
};

void PrintTo(const Session& session, std::ostream* out) { *out << session.name; }

class TrayPlacement : public TrayActivation, public ::testing::WithParamInterface<Session> {};

// The screen reserves 25 px at the top and 28 px at the bottom for bars, as
// a window manager does for its panels. The host's point and the pointer
// are in the screen's pixels, whatever the application's scale. On X11 the
// pointer, where the owner clicked, wins over a point MATE's tray sends for
// every click (its bar's lower left corner); the host's point on a bar wins
// over a pointer out in the free area, as after an activation from the
// keyboard, and wherever the pointer cannot be trusted (Xwayland). The panel
// opens beside the place that wins, on the side away from the bar, wholly on
// screen and off the bars.
TEST_P(TrayPlacement, ThePanelOpensBesideThePlaceTheOwnerClicked) {
    const Session session = GetParam();
    const int top = 25, bottom = 900 - 28;
    // Qt rounds the free area's top and height to its own pixels each: at
    // scale 2 the edge of an odd bar may lie one of them further out.
    const int rounding = session.scale > 1 ? session.scale : 0;
    WorkArea area(screen->display, 0, top, 1280, bottom - top);
    ASSERT_EQ(area.whyNot(), "");
    std::map<std::string, std::string> more = {{"QT_SCALE_FACTOR", std::to_string(session.scale)}};
    // Nothing listens there: the application stays on the X screen it is given.
    if (session.xwayland) more["WAYLAND_DISPLAY"] = "scrivlet-no-compositor";
    startApplication(more);

    struct Click {
        const char* name;
        ScreenPoint sent, pointer;
        bool byThePointer, onXwaylandToo;
    };
    const Click cases[] = {
        {"MATE's bar corner for a click on the icon at the top right", {0, 25}, {1139, 11}, true, false},
        {"the host's point on the bottom bar, right, the pointer in the free area", {1200, 886}, {640, 450}, false, true},
        {"the host's point on the bottom bar, left, the pointer in the free area", {20, 890}, {640, 450}, false, true},
        {"the host's point on the top bar, right, the pointer in the free area", {1250, 12}, {640, 450}, false, true},
    };
    for (const Click& click : cases) {
        if (session.xwayland && !click.onXwaylandToo) continue;
        SCOPED_TRACE(click.name);
        screen->pointerTo(click.pointer.x, click.pointer.y);
        const ScreenPoint at = click.byThePointer ? click.pointer : click.sent;
        const bool below = at.y < 450;
        clicks(click.sent.x, click.sent.y);
        EXPECT_EQ(untilPlaced(screen->display, [&](const XWindow& panel) -> std::string {
                      const int nearerEdge = below ? panel.y : panel.y + panel.height;
                      const int apart = std::max({0, panel.x - at.x, at.x - (panel.x + panel.width)});
                      if (panel.x < 0 || panel.x + panel.width > 1280 || panel.y < top - rounding ||
                          panel.y + panel.height > bottom + rounding)
                          return "off the screen or over a bar: " + geometry(panel);
                      if (panel.height < 500) return "cut short: " + geometry(panel);
                      if ((nearerEdge > at.y) != below || std::abs(nearerEdge - at.y) > 40 || apart > 40)
                          return "not beside " + std::to_string(at.x) + "," + std::to_string(at.y) + ": " +
                                 geometry(panel);
                      return "";
                  }, session.scale),
                  "")
            << app->errors();
        pastADoubleClick();
        clicks(click.sent.x, click.sent.y);
        EXPECT_TRUE(within(seconds(60), [&] { return !shownPanel(screen->display, session.scale); }))
            << "a second click left the panel open";
        pastADoubleClick();
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, TrayPlacement,
                         ::testing::Values(Session{"X11", 1, false}, Session{"X11AtScale2", 2, false},
                                           Session{"Xwayland", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two monitors, a 1280x800 laptop at the left of a 1920x1080 primary, where
// the window manager draws its bar itself (Cinnamon's muffin: no dock
// window) and says so only in the work area, one rectangle for the whole
// desktop that leaves out the bar's 40 px at the bottom. A tray of the
// tests' own sends the icon's point on that bar with the pointer out in the
// free area, as after an activation from the keyboard: the panel opens above
// the bar beside the point, wholly on the primary monitor.
TEST(TrayPlacementOnTwoMonitors, AWorkAreaWithoutDockWindowsLeavesOutTheBarOnItsMonitor) {
    if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    TrayScreen screen({}, {{1280, 800}, {1920, 1080, true}});
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    WorkArea area(screen.display, 0, 0, 3200, 1040);
    ASSERT_EQ(area.whyNot(), "");
    auto watcher = startTrayWatcher(screen);
    ChildProgram app(scrivlet(), {}, screen.environment());
    std::optional<TrayItem> item;
    ASSERT_TRUE(within(seconds(60), [&] { return (item = registeredItem(*watcher)).has_value(); }))
        << "no item registered\n" << watcher->output() << app.errors();
    const ScreenPoint sent{3100, 1060};
    screen.pointerTo(2240, 500);
    Captured clicked = runProgram({"/usr/bin/python3", sourceDir() + "/tests/e2e/sni-clicks.py", item->name, item->path,
                                   std::to_string(sent.x), std::to_string(sent.y)},
                                  "", {"DBUS_SESSION_BUS_ADDRESS=" + screen.busAddress});
    ASSERT_EQ(clicked.exitCode, 0) << clicked.out << clicked.err;
    EXPECT_EQ(untilPlaced(screen.display, [&](const XWindow& panel) -> std::string {
                  const int apart = std::max({0, panel.x - sent.x, sent.x - (panel.x + panel.width)});
                  if (panel.x < 1280 || panel.y < 0 || panel.x + panel.width > 3200 || panel.y + panel.height > 1040)
                      return "off the primary monitor or over the bar: " + geometry(panel);
                  if (panel.height < 500) return "cut short: " + geometry(panel);
                  if (panel.y + panel.height < 1040 - 40 || apart > 40)
                      return "not beside " + std::to_string(sent.x) + "," + std::to_string(sent.y) + ": " + geometry(panel);
                  return "";
              }),
              "")
        << app.errors();
    app.terminate();
}

// Xfce's panel, its tray a StatusNotifierItem host at the right end of a top
// bar: the owner's double clicks (the pointer's own, 60 to 300 ms apart)
// leave the panel open, and a single click closes it.
TEST(TrayActivationOnXfce, ADoubleClickOnXfcesTrayLeavesThePanelOpen) {
    std::string xfwm4 = findOnPath("xfwm4"), bar = findOnPath("xfce4-panel");
    if (xfwm4.empty() || bar.empty() || findOnPath("xdotool").empty())
        GTEST_SKIP() << "xfwm4, xfce4-panel or xdotool is not installed (run ./scripts/setup)";
    TempDir home;
    const auto desktop = xfceDesktop(home.path(), BarEdge::top);
    TrayScreen screen(desktop);
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    const auto session = xfceSession(desktop, screen.display, screen.busAddress);
    ChildProgram manager(xfwm4, {}, session);
    ChildProgram panel(bar, {}, session);
    ChildProgram app(scrivlet(), {}, screen.environment());

    const int x = 1268, y = 14;
    auto shown = [&] { return shownPanel(screen.display).has_value(); };
    // The icon is there once a single click opens the panel; the next one closes it.
    ASSERT_TRUE(within(seconds(60), [&] {
        clickAt(screen.display, x, y);
        return within(seconds(2), shown);
    })) << "no click opened the panel\n" << app.errors() << panel.errors();
    pastADoubleClick();
    clickAt(screen.display, x, y);
    ASSERT_TRUE(within(seconds(60), [&] { return !shown(); })) << "a single click left the panel open";
    doubleClicksLeaveThePanelOpen(screen.display, x, y, app);
    app.terminate();
    panel.terminate();
    manager.terminate();
}

// Xfce's panel at the top of a 1920x1080 primary monitor at the right of a
// 1280x800 laptop. The pointer rests out in the free area while the tray
// calls Activate with the icon's own point, as after an activation from the
// keyboard: the panel opens below the bar beside the icon, on two monitors
// as on one, not at the pointer. So it does at a real click on the icon.
TEST(TrayActivationOnXfce, OnTwoMonitorsAClickAndAnActivationFromTheKeyboardOpenThePanelBesideTheIcon) {
    std::string xfwm4 = findOnPath("xfwm4"), bar = findOnPath("xfce4-panel");
    if (xfwm4.empty() || bar.empty() || !pythonHasDBus())
        GTEST_SKIP() << "xfwm4, xfce4-panel or python3-dbus is not installed (run ./scripts/setup)";
    TempDir home;
    const auto desktop = xfceDesktop(home.path(), BarEdge::top, "Primary");
    TrayScreen screen(desktop, {{1280, 800}, {1920, 1080, true}});
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    const auto session = xfceSession(desktop, screen.display, screen.busAddress);
    ChildProgram manager(xfwm4, {}, session);
    ChildProgram panel(bar, {}, session);
    // Across the top of the primary monitor, where the panel puts it once it has read the monitors.
    std::optional<XWindow> shownBar;
    ASSERT_TRUE(within(seconds(60), [&] {
        for (const auto& w : xWindows(screen.display))
            if (w.name == "xfce4-panel" && w.x == 1280 && w.y == 0 && w.width == 1920 && mapped(screen.display, w.id))
                shownBar = w;
        return shownBar.has_value();
    })) << "Xfce's panel showed no bar on the primary monitor\n" << panel.errors();
    ChildProgram app(scrivlet(), {}, screen.environment());
    // The item as Xfce's watcher has it: "<bus name>/<path>".
    std::string item;
    ASSERT_TRUE(within(seconds(60), [&] {
        Captured items = screen.sent({"/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                                      "string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"},
                                     "org.kde.StatusNotifierWatcher");
        const size_t end = items.out.find("/StatusNotifierItem");
        const size_t start = end == std::string::npos ? end : items.out.rfind('"', end);
        if (start != std::string::npos) item = items.out.substr(start + 1, items.out.find('"', end) - start - 1);
        return !item.empty();
    })) << "no item registered\n" << app.errors() << panel.errors();
    const std::string name = item.substr(0, item.find('/')), path = item.substr(item.find('/'));

    // The tray's only icon at the bar's right end.
    const ScreenPoint icon{shownBar->x + shownBar->width - 12, shownBar->y + shownBar->height / 2};
    screen.pointerTo(2240, 500);
    Captured sent = runProgram({"/usr/bin/python3", sourceDir() + "/tests/e2e/sni-clicks.py", name, path,
                                std::to_string(icon.x), std::to_string(icon.y)},
                               "", {"DBUS_SESSION_BUS_ADDRESS=" + screen.busAddress});
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    const int freeTop = shownBar->y + shownBar->height;
    auto besideTheIcon = [&](const XWindow& shown) -> std::string {
        const int apart = std::max({0, shown.x - icon.x, icon.x - (shown.x + shown.width)});
        if (shown.x < 1280 || shown.x + shown.width > 3200 || shown.y < freeTop || shown.y + shown.height > 1080)
            return "off the free area of the primary monitor: " + geometry(shown);
        if (shown.height < 500) return "cut short: " + geometry(shown);
        if (shown.y - freeTop > 40 || apart > 40)
            return "not beside the icon at " + std::to_string(icon.x) + "," + std::to_string(icon.y) + ": " +
                   geometry(shown);
        return "";
    };
    EXPECT_EQ(untilPlaced(screen.display, besideTheIcon), "") << "from the keyboard\n" << app.errors();
    pastADoubleClick();
    clickAt(screen.display, icon.x, icon.y);
    ASSERT_TRUE(within(seconds(60), [&] { return !shownPanel(screen.display); })) << "a click left the panel open";
    pastADoubleClick();
    clickAt(screen.display, icon.x, icon.y);
    EXPECT_EQ(untilPlaced(screen.display, besideTheIcon), "") << "at a click\n" << app.errors();
    app.terminate();
    panel.terminate();
    manager.terminate();
}

// The application's environment in Plasma's session, with a data folder and port of its own.
std::map<std::string, std::string> applicationIn(const PlasmaSession& plasma, const TempDir& dir) {
    auto env = plasma.environment();
    env["SCRIVLET_DATA_DIR"] = dir.file("data");
    env["SCRIVLET_PORT"] = std::to_string(freeLoopbackPort());
    env["SCRIVLET_UPDATE_FEED"] = "http://127.0.0.1:9/feed";  // nothing listens there
    return env;
}

// KDE Plasma's Wayland session, the application on Xwayland and its pointer
// left in the middle of the screen: Plasma's tray calls Activate with the
// icon's point in its bottom bar, and the panel opens just above it at its
// own height; opened from the item's menu, where no point comes, it opens at
// its own height in the free area's bottom right corner, off the bar.
TEST(TrayActivationOnPlasma, InKWinsWaylandSessionThePanelOpensOffTheBarAtItsOwnHeight) {
    if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    TempDir dir;
    std::string whyNot;
    auto plasma = PlasmaSession::start(dir.path(), PlasmaSession::Display::wayland, whyNot);
    if (!plasma) GTEST_SKIP() << whyNot;
    auto env = applicationIn(*plasma, dir);
    env["QT_QPA_PLATFORM"] = "";  // the application's own choice: Xwayland
    ChildProgram app(scrivlet(), {}, env);
    std::string item;
    ASSERT_TRUE(within(seconds(60), [&] {
        for (const auto& registered : plasma->statusItems())
            if (registered.find("StatusNotifierItem") != std::string::npos) item = registered;
        return !item.empty();
    })) << "no item registered\n" << app.errors() << plasma->errors();
    const std::string name = item.substr(0, item.find('/')), path = item.substr(item.find('/'));
    const std::string display = plasma->x11Display();
    ASSERT_EQ(runProgram({findOnPath("xdotool"), "mousemove", "640", "450"}, "", {"DISPLAY=" + display}).exitCode, 0);
    auto sniClicks = [&](std::vector<std::string> what) {
        std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tests/e2e/sni-clicks.py", name, path};
        argv.insert(argv.end(), what.begin(), what.end());
        Captured sent = runProgram(argv, "", {"DBUS_SESSION_BUS_ADDRESS=" + plasma->busAddress()});
        EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    };
    auto shown = [&] { return shownPanel(display).has_value(); };
    // The free area above the 44 px bar.
    const int freeBottom = 856;

    // Wholly on screen, off the bar, at its own height, and placed as beside says.
    auto offTheBar = [&](std::function<bool(const XWindow&)> beside) {
        return [beside](const XWindow& panel) -> std::string {
            if (panel.x < 0 || panel.y < 0 || panel.x + panel.width > 1280) return "off the screen: " + geometry(panel);
            if (panel.y + panel.height > freeBottom) return "over the bar: " + geometry(panel);
            if (panel.height < 500) return "cut short: " + geometry(panel);
            if (panel.y + panel.height < freeBottom - 40 || !beside(panel)) return "elsewhere: " + geometry(panel);
            return "";
        };
    };
    // The tray's icon in the bar, left of the clock.
    const int iconX = 1150, iconY = 878;
    const std::vector<std::string> click = {std::to_string(iconX), std::to_string(iconY)};

    // First from the menu, before any click has brought a point: the bottom right corner.
    sniClicks({"menu"});
    EXPECT_EQ(untilPlaced(display, offTheBar([](const XWindow& panel) { return panel.x + panel.width >= 1280 - 40; })),
              "")
        << app.errors();
    pastADoubleClick();
    sniClicks(click);
    ASSERT_TRUE(within(seconds(60), [&] { return !shown(); })) << "a click left the panel open";
    pastADoubleClick();

    sniClicks(click);
    EXPECT_EQ(untilPlaced(display, offTheBar([&](const XWindow& panel) {
                  return std::max({0, panel.x - iconX, iconX - (panel.x + panel.width)}) <= 40;
              })),
              "")
        << app.errors();
    pastADoubleClick();
    sniClicks(click);
    EXPECT_TRUE(within(seconds(60), [&] { return !shown(); })) << "a second click left the panel open";
    app.terminate();
}

// The centre of the item's icon in the tray of Plasma's bottom bar (44 px):
// the brand tile's blue in the bar's right part, where the tray sits right
// of the task manager; empty until it is drawn.
std::optional<ScreenPoint> iconInPlasmasBar(const std::string& display) {
    return brandTileIn(display, 768, 856, 512, 44);
}

// Plasma's shell on X11, a real click on the icon in its tray: the panel
// opens beside the icon above the bar, double clicks 60 to 300 ms apart
// leave it open, and a single click closes it.
TEST(TrayActivationOnPlasma, OnX11ADoubleClickOnPlasmasTrayLeavesThePanelOpenBesideTheIcon) {
    if (findOnPath("xdotool").empty() || findOnPath("import").empty())
        GTEST_SKIP() << "xdotool or imagemagick is not installed (run ./scripts/setup)";
    TempDir dir;
    std::string whyNot;
    auto plasma = PlasmaSession::start(dir.path(), PlasmaSession::Display::x11, whyNot);
    if (!plasma) GTEST_SKIP() << whyNot;
    auto env = applicationIn(*plasma, dir);
    ChildProgram app(scrivlet(), {}, env);
    const std::string display = plasma->x11Display();
    std::optional<ScreenPoint> icon;
    ASSERT_TRUE(within(seconds(60), [&] { return (icon = iconInPlasmasBar(display)).has_value(); }))
        << "no icon in Plasma's tray\n" << app.errors() << plasma->errors();
    auto shown = [&] { return shownPanel(display).has_value(); };
    auto besideTheIcon = [&](const XWindow& panel) -> std::string {
        const int apart = std::max({0, panel.x - icon->x, icon->x - (panel.x + panel.width)});
        if (panel.x < 0 || panel.y < 0 || panel.x + panel.width > 1280 || panel.y + panel.height > 856)
            return "off the screen or over the bar: " + geometry(panel);
        if (panel.height < 500) return "cut short: " + geometry(panel);
        if (panel.y + panel.height < 856 - 40 || apart > 40) return "not beside the icon: " + geometry(panel);
        return "";
    };

    clickAt(display, icon->x, icon->y);
    EXPECT_EQ(untilPlaced(display, besideTheIcon), "") << app.errors();
    pastADoubleClick();
    clickAt(display, icon->x, icon->y);
    ASSERT_TRUE(within(seconds(60), [&] { return !shown(); })) << "a single click left the panel open";
    doubleClicksLeaveThePanelOpen(display, icon->x, icon->y, app);
    app.terminate();
}

// Plasma's shell on X11 with a 1920x1080 primary monitor at the right of a
// 1280x800 laptop, its 44 px bottom bar on the primary: a real click on the
// icon opens the panel above the bar beside the icon, wholly on that
// monitor; "Pair an iPad" (Space: the focus is on it as the panel opens)
// grows it upwards, still above the bar.
TEST(TrayActivationOnPlasma, OnX11OnTwoMonitorsThePanelOpensAboveTheBarBesideTheIconAndGrowsOnThatMonitor) {
    if (findOnPath("xdotool").empty() || findOnPath("import").empty())
        GTEST_SKIP() << "xdotool or imagemagick is not installed (run ./scripts/setup)";
    TempDir dir;
    std::string whyNot;
    auto plasma = PlasmaSession::start(dir.path(), PlasmaSession::Display::x11, whyNot, {{1280, 800}, {1920, 1080, true}});
    if (!plasma) GTEST_SKIP() << whyNot;
    auto env = applicationIn(*plasma, dir);
    ChildProgram app(scrivlet(), {}, env);
    const std::string display = plasma->x11Display();
    const int freeBottom = 1080 - 44;
    std::optional<ScreenPoint> icon;
    ASSERT_TRUE(within(seconds(60), [&] { return (icon = brandTileIn(display, 2240, freeBottom, 960, 44)).has_value(); }))
        << "no icon in the right half of Plasma's bar on the primary monitor\n" << app.errors() << plasma->errors();
    int opened = 0;
    auto aboveTheBar = [&](const XWindow& panel) -> std::string {
        const int apart = std::max({0, panel.x - icon->x, icon->x - (panel.x + panel.width)});
        if (panel.x < 1280 || panel.y < 0 || panel.x + panel.width > 3200 || panel.y + panel.height > freeBottom)
            return "off the primary monitor or over the bar: " + geometry(panel);
        if (panel.height < 500) return "cut short: " + geometry(panel);
        if (panel.y + panel.height < freeBottom - 40 || apart > 40) return "not beside the icon: " + geometry(panel);
        return "";
    };
    clickAt(display, icon->x, icon->y);
    EXPECT_EQ(untilPlaced(display, [&](const XWindow& panel) {
                  opened = panel.height;
                  return aboveTheBar(panel);
              }),
              "")
        << app.errors();
    Captured pressed = runProgram({findOnPath("xdotool"), "key", "space"}, "", {"DISPLAY=" + display});
    ASSERT_EQ(pressed.exitCode, 0) << pressed.err;
    EXPECT_EQ(untilPlaced(display, [&](const XWindow& panel) -> std::string {
                  if (std::string wrong = aboveTheBar(panel); !wrong.empty()) return wrong;
                  return panel.height > opened ? "" : "not grown: " + geometry(panel);
              }),
              "")
        << "after \"Pair an iPad\"\n" << app.errors();
    app.terminate();
}

// When the application comes: once MATE's tray is up, or before mate-panel
// (as at login), waiting for a tray that comes later.
enum class Start { afterTheTray, beforeThePanel };

void PrintTo(Start start, std::ostream* out) {
    *out << (start == Start::afterTheTray ? "after the tray" : "before the panel");
}

class TrayActivationOnMate : public ::testing::TestWithParam<Start> {};

// MATE 1.26, the pointer's own clicks on the icon in the notification area
// at the right end of its top bar, which calls Activate(0, 25) for every
// click wherever the icon is: each open puts the panel below the bar beside
// the icon, a click closes it, and double clicks leave it open.
TEST_P(TrayActivationOnMate, ThePanelOpensBelowTheTopBarBesideTheIcon) {
    std::string whyNot;
    auto mate = MateSession::start(whyNot);
    if (!mate) GTEST_SKIP() << whyNot;
    const std::string& display = mate->display();
    std::unique_ptr<ChildProgram> app;
    auto startApp = [&] {
        app = std::make_unique<ChildProgram>(scrivlet(), std::vector<std::string>{}, mate->environment());
    };
    if (GetParam() == Start::afterTheTray) {
        ASSERT_TRUE(mate->startPanel()) << "MATE's tray did not come up\n" << mate->errors();
        startApp();
    } else {
        startApp();
        ASSERT_TRUE(within(seconds(60), [&] { return mate->screen().serving(); })) << app->errors();
        ASSERT_TRUE(mate->startPanel()) << "MATE's tray did not come up\n" << mate->errors() << app->errors();
    }
    std::optional<ScreenPoint> icon;
    ASSERT_TRUE(within(seconds(60), [&] { return (icon = mate->iconInTopBar()).has_value(); }))
        << "no icon in MATE's top bar\n" << app->errors() << mate->errors();
    const auto free = mate->freeArea();
    ASSERT_TRUE(free.has_value());
    std::printf("icon at %d,%d; free area %dx%d at %d,%d\n", icon->x, icon->y, free->width, free->height, free->x,
                free->y);
    auto shown = [&] { return shownPanel(display).has_value(); };
    // A window shown for want of a tray is hidden once the icon is there.
    ASSERT_TRUE(within(seconds(60), [&] { return !shown(); })) << "a panel is open before any click";
    auto besideTheIcon = [&](const XWindow& panel) -> std::string {
        const int apart = std::max({0, panel.x - icon->x, icon->x - (panel.x + panel.width)});
        if (panel.x < free->x || panel.x + panel.width > free->x + free->width ||
            panel.y + panel.height > free->y + free->height)
            return "off the free area: " + geometry(panel);
        if (panel.y < free->y) return "over the top bar: " + geometry(panel);
        if (panel.height < 500) return "cut short: " + geometry(panel);
        if (panel.y - free->y > 40 || apart > 40)
            return "not beside the icon at " + std::to_string(icon->x) + "," + std::to_string(icon->y) + ": " +
                   geometry(panel);
        return "";
    };

    // A click the tray took before it was ready does nothing: it is made
    // again, where the icon is then (the clock, coming later on a busy
    // machine, moves the notification area to its left).
    ASSERT_TRUE(within(seconds(60), [&] {
        if (auto now = mate->iconInTopBar()) icon = now;
        clickAt(display, icon->x, icon->y);
        return within(seconds(5), shown);
    })) << "no click opened the panel\n" << app->errors() << mate->errors();
    std::printf("clicked at %d,%d\n", icon->x, icon->y);
    EXPECT_EQ(untilPlaced(display, besideTheIcon), "") << "the first open\n" << app->errors();
    pastADoubleClick();
    clickAt(display, icon->x, icon->y);
    ASSERT_TRUE(within(seconds(60), [&] { return !shown(); })) << "a single click left the panel open";

    pastADoubleClick();
    clickAt(display, icon->x, icon->y);
    EXPECT_EQ(untilPlaced(display, besideTheIcon), "") << "the second open\n" << app->errors();
    pastADoubleClick();
    clickAt(display, icon->x, icon->y);
    ASSERT_TRUE(within(seconds(60), [&] { return !shown(); })) << "a single click left the panel open";

    doubleClicksLeaveThePanelOpen(display, icon->x, icon->y, *app);
    EXPECT_FALSE(app->waitForExit(milliseconds(0)).has_value()) << "closing the panel quit";
    app->terminate();
}

INSTANTIATE_TEST_SUITE_P(Starts, TrayActivationOnMate, ::testing::Values(Start::afterTheTray, Start::beforeThePanel),
                         [](const ::testing::TestParamInfo<Start>& info) {
                             return info.param == Start::afterTheTray ? "AppAfterTheTray" : "AppBeforeThePanel";
                         });

// MATE on monitors side by side, its bars on the primary one: the
// application started once the tray is up, and opened with a real click on
// its icon (a click the tray took before it was ready is made again).
class TrayActivationOnMateWithTwoMonitors : public ::testing::Test {
protected:
    // Empty when MATE is there; else why the test cannot run.
    std::string start(const Monitors& monitors) {
        std::string whyNot;
        mate = MateSession::start(whyNot, monitors);
        if (!mate) return whyNot;
        if (!mate->startPanel()) ADD_FAILURE() << "MATE's tray did not come up\n" << mate->errors();
        return "";
    }
    void startApplication() {
        app = std::make_unique<ChildProgram>(scrivlet(), std::vector<std::string>{}, mate->environment());
    }
    // The panel opened by a click on the icon in the top bar, wherever the bar lies.
    bool open() {
        if (!within(seconds(60), [&] { return (icon = mate->iconInTopBar()).has_value(); })) {
            ADD_FAILURE() << "no icon in MATE's top bar\n" << app->errors() << mate->errors();
            return false;
        }
        // Where the icon is at each click: the clock may move it on a busy machine.
        const bool opened = within(seconds(60), [&] {
            if (auto now = mate->iconInTopBar()) icon = now;
            clickAt(mate->display(), icon->x, icon->y);
            return within(seconds(5), [&] { return shownPanel(mate->display()).has_value(); });
        });
        std::printf("clicked at %d,%d\n", icon->x, icon->y);
        return opened;
    }
    // What is wrong with the panel's place in the free area, beside the icon; "" for nothing.
    std::string besideTheIcon(const XWindow& panel, const WindowRect& free) const {
        if (panel.x < free.x || panel.y < free.y || panel.x + panel.width > free.x + free.width ||
            panel.y + panel.height > free.y + free.height)
            return "off the free area " + std::to_string(free.width) + "x" + std::to_string(free.height) + " at " +
                   std::to_string(free.x) + "," + std::to_string(free.y) + ": " + geometry(panel);
        const int apartX = std::max({0, panel.x - icon->x, icon->x - (panel.x + panel.width)});
        const int apartY = std::max({0, panel.y - icon->y, icon->y - (panel.y + panel.height)});
        if (apartX > 60 || apartY > 60)
            return "not beside the icon at " + std::to_string(icon->x) + "," + std::to_string(icon->y) + ": " +
                   geometry(panel);
        return "";
    }

    std::unique_ptr<MateSession> mate;
    std::unique_ptr<ChildProgram> app;
    std::optional<ScreenPoint> icon;
};

// A 1280x720 laptop as the primary monitor, both bars on it, beside a
// 1920x1080 monitor at its right. The panel opens below the top bar beside
// the icon; "Pair an iPad" (Space: the focus is on it as the panel opens)
// grows it down to the bottom bar and no further, the rest scrolling.
TEST_F(TrayActivationOnMateWithTwoMonitors, OnALaptopBesideAMonitorThePairingPanelGrowsDownToTheBottomBar) {
    if (std::string whyNot = start({{1280, 720, true}, {1920, 1080}}); !whyNot.empty()) GTEST_SKIP() << whyNot;
    ASSERT_FALSE(HasFailure());
    startApplication();
    ASSERT_TRUE(open()) << "no click opened the panel\n" << app->errors() << mate->errors();
    const auto free = mate->freeArea();
    ASSERT_TRUE(free.has_value());
    ASSERT_EQ(free->y + free->height, 696) << "MATE's bottom bar is elsewhere";
    int opened = 0;
    EXPECT_EQ(untilPlaced(mate->display(), [&](const XWindow& panel) {
                  opened = panel.height;
                  return besideTheIcon(panel, *free);
              }),
              "")
        << "the first open\n" << app->errors();

    Captured pressed = runProgram({findOnPath("xdotool"), "key", "space"}, "", {"DISPLAY=" + mate->display()});
    ASSERT_EQ(pressed.exitCode, 0) << pressed.err;
    EXPECT_EQ(untilPlaced(mate->display(), [&](const XWindow& panel) -> std::string {
                  if (std::string wrong = besideTheIcon(panel, *free); !wrong.empty()) return wrong;
                  // The pairing panel is taller than the room below the top bar.
                  if (panel.y + panel.height < free->y + free->height - 8) return "not grown: " + geometry(panel);
                  return panel.height > opened ? "" : "not grown: " + geometry(panel);
              }),
              "")
        << "after \"Pair an iPad\"\n" << app->errors();
}

// A 1280x800 laptop at the left of a 1920x1080 primary monitor, MATE's top
// bar turned into a 48 px side bar along the primary's left edge (whose
// strut mate-panel writes wrongly there, so the work area keeps no room for
// it and marco leaves the panel where it asks to be). The icon is near the
// bar's bottom; the panel opens beside the bar, not over it.
TEST_F(TrayActivationOnMateWithTwoMonitors, ASideBarOnTheRightMonitorIsLeftUncovered) {
    if (std::string whyNot = start({{1280, 800}, {1920, 1080, true}}); !whyNot.empty()) GTEST_SKIP() << whyNot;
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(mate->topBarToTheLeft(48)) << "the top bar never lay along the left edge\n" << mate->errors();
    const auto side = mate->trayBar();
    ASSERT_TRUE(side.has_value());
    ASSERT_EQ(side->x, 1280) << "MATE's side bar is not on the primary monitor";
    startApplication();
    ASSERT_TRUE(open()) << "no click opened the panel\n" << app->errors() << mate->errors();
    const auto free = mate->freeArea();
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(untilPlaced(mate->display(), [&](const XWindow& panel) { return besideTheIcon(panel, *free); }), "")
        << app->errors();
}

}  // namespace
}  // namespace scrivlet::testing
