// The panel's window as real window managers get it on the first open after
// a start, watched from its creation by an X client of the test's own:
// openbox with LXQt's panel (a StatusNotifierItem tray at the bottom, with a
// task bar), and icewm with its XEmbed tray and task bar. The size it is
// created, configured and mapped at, where it settles, what it asks of task
// bars, and what it does when the window manager leaves it elsewhere.

#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/StubbornWindowManager.h"
#include "support/TrayScreen.h"
#include "support/WindowEvents.h"
#include "support/XDesktop.h"

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

namespace scrivlet::testing {
namespace {

using std::chrono::seconds;

constexpr int kScreenWidth = 1280, kScreenHeight = 900;

// A bottom bar across the primary monitor, 32 px tall unless told: the
// task bar, then the StatusNotifierItem tray at its right end.
void writeLxqtPanel(const std::string& home, int size) {
    files::mkdirs(home + "/.config/lxqt");
    files::writeAtomic(home + "/.config/lxqt/panel.conf", R"([General]
__userfile__=true

[panel1]
plugins=taskbar, statusnotifier
position=Bottom
desktop=0
panelSize=)" + std::to_string(size) + R"(
iconSize=22
width=100
width-percent=true
hidable=false

[taskbar]
type=taskbar
groupingEnabled=false

[statusnotifier]
alignment=Right
type=statusnotifier
)", 0644);
}

std::string describe(const std::vector<WindowEvent>& events) {
    static const char* kinds[] = {"created", "configured", "mapped", "unmapped"};
    std::ostringstream out;
    for (const auto& e : events) out << "  " << kinds[int(e.kind)] << " " << e.width << "x" << e.height << "\n";
    return out.str();
}

std::string describe(const WindowRect& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
}

// Empty when every size the window was created, configured and mapped at had
// the height it settled at; else the events.
std::string otherHeights(const WindowEvents& watch, uint32_t window, const WindowRect& settled) {
    const auto events = watch.eventsOf(window);
    if (std::all_of(events.begin(), events.end(), [&](const auto& e) { return e.height == settled.height; })) return "";
    return "the window took another height before it settled at " + describe(settled) + ":\n" + describe(events);
}

bool overlaps(const WindowRect& a, const XWindow& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool holds(const std::vector<std::string>& atoms, const std::string& atom) {
    return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

std::optional<XWindow> namedWindow(const std::string& display, const std::string& name) {
    for (const auto& w : xWindows(display))
        if (w.name == name && w.width > 1 && mapped(display, w.id)) return w;
    return std::nullopt;
}

// One desktop on a test screen: a window manager and the bar that holds the
// tray (icewm's own, or LXQt's panel beside openbox).
struct Desk {
    std::string name;
    std::string manager;  // program name
    std::string bar;      // the name of the bar's window
    int barSize = 32;     // LXQt's
};

void PrintTo(const Desk& desk, std::ostream* out) { *out << desk.name; }

class DeskScreen : public ::testing::Test {
protected:
    explicit DeskScreen(const Monitors& monitors = {}) : screen({}, monitors) {}

    // The desktop's programs on the screen; empty when one is not installed.
    std::string start(const Desk& desk, bool withTray) {
        std::string manager = findOnPath(desk.manager);
        if (manager.empty()) return desk.manager + " is not installed (run ./scripts/setup)";
        std::map<std::string, std::string> session = {{"DISPLAY", screen.display},
                                                      {"DBUS_SESSION_BUS_ADDRESS", screen.busAddress},
                                                      {"HOME", home.path()},
                                                      {"XDG_CONFIG_HOME", home.file(".config")},
                                                      {"XDG_RUNTIME_DIR", home.path()}};
        programs.push_back(std::make_unique<ChildProgram>(manager, std::vector<std::string>{}, session));
        if (desk.manager == "openbox" && withTray) {
            std::string panel = findOnPath("lxqt-panel");
            if (panel.empty()) return "lxqt-panel is not installed (run ./scripts/setup)";
            writeLxqtPanel(home.path(), desk.barSize);
            programs.push_back(std::make_unique<ChildProgram>(panel, std::vector<std::string>{}, session));
        }
        return "";
    }

    // The application, its Claude Code check settled at once (there is none).
    void startApplication() {
        auto environment = screen.environment();
        environment["SCRIVLET_CLAUDE_BIN"] = home.file("no-claude");
        app = std::make_unique<ChildProgram>(binDir() + "/Scrivlet", std::vector<std::string>{}, environment);
    }

    void click(int x, int y) {
        Captured done = runProgram({findOnPath("xdotool"), "mousemove", std::to_string(x), std::to_string(y), "click",
                                    "1"},
                                   "", {"DISPLAY=" + screen.display});
        EXPECT_EQ(done.exitCode, 0) << done.err;
    }

    // Where the owner clicks: the XEmbed icon's own window once it is docked
    // in the bar (false until then), or the right end of the bar where the
    // StatusNotifierItem tray draws it.
    bool iconIn(const Desk& desk, const XWindow& bar, int& x, int& y) {
        if (desk.manager != "icewm") {
            x = bar.x + bar.width - 16, y = bar.y + bar.height / 2;
            return true;
        }
        std::optional<XWindow> icon = trayIcon(screen.display);
        if (!icon) return false;
        x = icon->x + icon->width / 2;
        y = icon->y + icon->height / 2;
        return x >= bar.x && x < bar.x + bar.width && y >= bar.y && y < bar.y + bar.height;
    }

    // Clicks on (x, y) until the panel's window is made: the tray may take a
    // while to show the icon. Before each click, where's says where the icon is now.
    bool openByClicks(int& x, int& y, const std::function<void()>& where = [] {}) {
        return within(seconds(60), [&] {
            where();
            click(x, y);
            return within(seconds(3), [&] { return !watch->createdWithWidth(372).empty(); });
        });
    }

    // The application's one window of the menu's width, once it is viewable
    // and has kept its place and size for a while.
    std::optional<uint32_t> settledWindow(std::chrono::milliseconds limit, WindowRect& settled) {
        std::optional<uint32_t> found;
        std::optional<WindowRect> last;
        auto since = std::chrono::steady_clock::now();
        bool steady = within(limit, [&] {
            auto created = watch->createdWithWidth(372);
            if (created.empty() || !watch->viewable(created.back())) return false;
            found = created.back();
            auto now = watch->rect(*found);
            if (!now || !last || !(*now == *last)) {
                last = now;
                since = std::chrono::steady_clock::now();
                return false;
            }
            return std::chrono::steady_clock::now() - since > seconds(2);
        });
        if (!steady) return std::nullopt;
        settled = *last;
        return found;
    }

    TempDir home;
    TrayScreen screen;
    std::unique_ptr<WindowEvents> watch;
    std::vector<std::unique_ptr<ChildProgram>> programs;
    std::unique_ptr<ChildProgram> app;
};

class PanelWindow : public DeskScreen, public ::testing::WithParamInterface<Desk> {};
using PanelWindowWithoutTray = DeskScreen;

// The first click after a start: the window is created, configured and
// mapped at the height it keeps, beside the icon, wholly on the screen and
// off the bar; it asks task bars and pagers to leave it out and is no
// ordinary window. Given another place and size, as a window manager may
// leave it, it fits itself again.
TEST_P(PanelWindow, TheFirstOpenMapsThePanelAtItsOwnHeightBesideTheIconAndFitsAgainWhereLeftElsewhere) {
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    watch = std::make_unique<WindowEvents>(screen.display);
    ASSERT_EQ(watch->whyNot(), "");
    if (std::string whyNot = start(GetParam(), true); !whyNot.empty()) GTEST_SKIP() << whyNot;
    std::optional<XWindow> bar;
    ASSERT_TRUE(within(seconds(60), [&] { return (bar = namedWindow(screen.display, GetParam().bar)).has_value(); }))
        << "no bar " << GetParam().bar << " came up\n" << programs.back()->errors();

    startApplication();
    ASSERT_TRUE(within(seconds(60), [&] { return screen.serving(); })) << app->errors();
    int x = 0, y = 0;
    ASSERT_TRUE(within(seconds(60), [&] { return iconIn(GetParam(), *bar, x, y); }))
        << "the icon was never docked in the bar\n" << app->errors();
    ASSERT_TRUE(openByClicks(x, y, [&] { iconIn(GetParam(), *bar, x, y); }))
        << "no panel opened at clicks on " << x << "," << y << "\n" << app->errors();

    WindowRect settled;
    std::optional<uint32_t> panel = settledWindow(seconds(60), settled);
    ASSERT_TRUE(panel) << "the panel never settled\n" << app->errors();
    EXPECT_EQ(otherHeights(*watch, *panel, settled), "");
    EXPECT_GE(settled.height, 300) << describe(settled);

    EXPECT_GE(settled.x, 0) << describe(settled);
    EXPECT_GE(settled.y, 0) << describe(settled);
    EXPECT_LE(settled.x + settled.width, kScreenWidth) << describe(settled);
    EXPECT_LE(settled.y + settled.height, kScreenHeight) << describe(settled);
    EXPECT_FALSE(overlaps(settled, *bar)) << describe(settled) << " over the bar at y " << bar->y;
    EXPECT_LE(y - (settled.y + settled.height), 40) << describe(settled) << ", icon at " << x << "," << y;
    EXPECT_LE(std::max({0, settled.x - x, x - (settled.x + settled.width)}), 40) << describe(settled);

    const auto state = watch->atoms(*panel, "_NET_WM_STATE");
    EXPECT_TRUE(holds(state, "_NET_WM_STATE_SKIP_TASKBAR") && holds(state, "_NET_WM_STATE_SKIP_PAGER"))
        << "_NET_WM_STATE " << ::testing::PrintToString(state);
    const auto types = watch->atoms(*panel, "_NET_WM_WINDOW_TYPE");
    EXPECT_TRUE(!types.empty() && types.front() != "_NET_WM_WINDOW_TYPE_NORMAL")
        << "_NET_WM_WINDOW_TYPE " << ::testing::PrintToString(types);

    // Left taller and higher up, over where it belongs.
    watch->configure(*panel, {settled.x - 100, 20, 372, 820});
    EXPECT_TRUE(within(seconds(60), [&] {
        auto now = watch->rect(*panel);
        return now && *now == settled;
    })) << "left at " << describe(watch->rect(*panel).value_or(WindowRect{})) << ", not back at " << describe(settled);

    // Closed and opened again: window managers drop the state of a window they withdraw.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // no double click
    click(x, y);
    ASSERT_TRUE(within(seconds(60), [&] { return !watch->viewable(*panel); })) << "a second click left it open";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    click(x, y);
    ASSERT_TRUE(within(seconds(60), [&] { return watch->viewable(*panel); })) << "a third click did not open it";
    EXPECT_TRUE(within(seconds(60), [&] {
        auto again = watch->atoms(*panel, "_NET_WM_STATE");
        return holds(again, "_NET_WM_STATE_SKIP_TASKBAR") && holds(again, "_NET_WM_STATE_SKIP_PAGER");
    })) << "_NET_WM_STATE " << ::testing::PrintToString(watch->atoms(*panel, "_NET_WM_STATE"));
    EXPECT_FALSE(app->waitForExit(std::chrono::milliseconds(0)).has_value()) << app->errors();
}

INSTANTIATE_TEST_SUITE_P(Desks, PanelWindow,
                         ::testing::Values(Desk{"OpenboxAndLxqtPanel", "openbox", "LXQt Panel"},
                                           Desk{"Icewm", "icewm", "TaskBar"}),
                         [](const auto& info) { return info.param.name; });

// A 1280x800 laptop at the left of a 1920x1080 primary monitor, the bar
// along the bottom of one of them (LXQt's 56 px tall on the primary). The
// window managers leave windows where they ask to be. The panel opens above
// the bar beside the icon, at its own height, wholly on the bar's monitor
// and over no part of the bar.
class PanelWindowOnTwoMonitors : public DeskScreen, public ::testing::WithParamInterface<Desk> {
protected:
    PanelWindowOnTwoMonitors() : DeskScreen({{1280, 800}, {1920, 1080, true}}) {}
};

TEST_P(PanelWindowOnTwoMonitors, ThePanelOpensBesideTheIconWhollyOnTheBarsMonitorAndOverNoPartOfTheBar) {
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    watch = std::make_unique<WindowEvents>(screen.display);
    ASSERT_EQ(watch->whyNot(), "");
    const Desk desk = GetParam();
    if (std::string whyNot = start(desk, true); !whyNot.empty()) GTEST_SKIP() << whyNot;
    const WindowRect laptop{0, 0, 1280, 800}, primary{1280, 0, 1920, 1080};
    // The bar where the desktop settles it (a panel may map it elsewhere first).
    auto monitorOf = [&](const XWindow& w) { return w.x >= primary.x ? primary : laptop; };
    std::optional<XWindow> bar;
    ASSERT_TRUE(within(seconds(60), [&] {
        bar = namedWindow(screen.display, desk.bar);
        if (!bar || bar->y + bar->height != monitorOf(*bar).y + monitorOf(*bar).height) return false;
        return desk.manager != "openbox" ||
               describe(WindowRect{bar->x, bar->y, bar->width, bar->height}) == "1920x56+1280+1024";
    })) << "no bar came up along the bottom edge of its monitor (LXQt's: 1920x56+1280+1024)\n"
        << programs.back()->errors();
    const WindowRect monitor = monitorOf(*bar);

    startApplication();
    ASSERT_TRUE(within(seconds(60), [&] { return screen.serving(); })) << app->errors();
    int x = 0, y = 0;
    ASSERT_TRUE(within(seconds(60), [&] { return iconIn(desk, *bar, x, y); }))
        << "the icon was never docked in the bar\n" << app->errors();
    ASSERT_TRUE(openByClicks(x, y, [&] { iconIn(desk, *bar, x, y); }))
        << "no panel opened at clicks on " << x << "," << y << "\n" << app->errors();
    WindowRect settled;
    std::optional<uint32_t> panel = settledWindow(seconds(60), settled);
    ASSERT_TRUE(panel) << "the panel never settled\n" << app->errors();
    std::printf("bar %s, panel %s\n", describe(WindowRect{bar->x, bar->y, bar->width, bar->height}).c_str(),
                describe(settled).c_str());
    EXPECT_EQ(otherHeights(*watch, *panel, settled), "");
    EXPECT_GE(settled.height, 300) << describe(settled);
    EXPECT_TRUE(settled.x >= monitor.x && settled.y >= monitor.y && settled.x + settled.width <= monitor.x + monitor.width &&
                settled.y + settled.height <= monitor.y + monitor.height)
        << describe(settled) << " is not wholly on the bar's monitor " << describe(monitor);
    EXPECT_FALSE(overlaps(settled, *bar)) << describe(settled) << " over the bar at y " << bar->y;
    EXPECT_LE(y - (settled.y + settled.height), 40) << describe(settled) << ", icon at " << x << "," << y;
    EXPECT_LE(std::max({0, settled.x - x, x - (settled.x + settled.width)}), 40) << describe(settled);
}

INSTANTIATE_TEST_SUITE_P(Desks, PanelWindowOnTwoMonitors,
                         ::testing::Values(Desk{"OpenboxAndLxqtPanelOf56px", "openbox", "LXQt Panel", 56},
                                           Desk{"Icewm", "icewm", "TaskBar"}),
                         [](const auto& info) { return info.param.name; });

// Where the desktop has no tray the window is the application's own: an
// ordinary window with its entry in task bars, mapped at its own height too.
TEST_F(PanelWindowWithoutTray, TheWindowIsMappedAtItsOwnHeightAndKeepsItsTaskBarEntry) {
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    watch = std::make_unique<WindowEvents>(screen.display);
    ASSERT_EQ(watch->whyNot(), "");
    if (std::string whyNot = start({"Openbox", "openbox", ""}, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    startApplication();
    WindowRect settled;
    // It waits for a tray a while first.
    std::optional<uint32_t> window = settledWindow(seconds(90), settled);
    ASSERT_TRUE(window) << "no window was shown\n" << app->errors();
    EXPECT_EQ(otherHeights(*watch, *window, settled), "");
    const auto state = watch->atoms(*window, "_NET_WM_STATE");
    EXPECT_FALSE(holds(state, "_NET_WM_STATE_SKIP_TASKBAR") || holds(state, "_NET_WM_STATE_SKIP_PAGER"))
        << "_NET_WM_STATE " << ::testing::PrintToString(state);
    const auto types = watch->atoms(*window, "_NET_WM_WINDOW_TYPE");
    EXPECT_TRUE(types.empty() || types.front() == "_NET_WM_WINDOW_TYPE_NORMAL")
        << "_NET_WM_WINDOW_TYPE " << ::testing::PrintToString(types);
}

// Window managers of the test's own that map the panel in the top left
// corner of the screen: its icon is in a bottom bar's StatusNotifierItem tray.
class PanelWindowLeftElsewhere : public DeskScreen {
protected:
    // The panel once it has settled after a click on the icon.
    std::optional<uint32_t> openUnder(StubbornWindowManager::Ways ways, WindowRect& settled) {
        watch = std::make_unique<WindowEvents>(screen.display);
        EXPECT_EQ(watch->whyNot(), "");
        manager = std::make_unique<StubbornWindowManager>(screen.display, ways);
        EXPECT_EQ(manager->whyNot(), "");
        auto watcher = startTrayWatcher(screen);
        startApplication();
        std::optional<TrayItem> item;
        EXPECT_TRUE(within(seconds(60), [&] { return (item = registeredItem(*watcher)).has_value(); }))
            << watcher->output() << app->errors();
        EXPECT_TRUE(within(seconds(60), [&] { return screen.serving(); })) << app->errors();
        if (!item) return std::nullopt;
        screen.pointerTo(1200, 886);
        Captured called = screen.sent({item->path, "org.kde.StatusNotifierItem.Activate", "int32:1200", "int32:886"},
                                      item->name);
        EXPECT_EQ(called.exitCode, 0) << called.err;
        auto panel = settledWindow(seconds(60), settled);
        EXPECT_TRUE(panel) << "the panel never settled\n" << app->errors();
        return panel;
    }

    std::unique_ptr<StubbornWindowManager> manager;
};

// It maps the panel taller than it is and takes the place of the panel's
// next request but not its size, as openbox sometimes does: the panel asks
// again and ends where and as tall as it asked to be mapped.
TEST_F(PanelWindowLeftElsewhere, ThePanelLeftTallerAndElsewhereIsPutBackAtItsOwnPlaceAndHeight) {
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    WindowRect settled;
    std::optional<uint32_t> panel = openUnder({820, 1, true}, settled);
    ASSERT_TRUE(panel);
    std::optional<WindowRect> asked = manager->askedBeforeMapping(*panel);
    ASSERT_TRUE(asked);
    EXPECT_EQ(describe(settled), describe(*asked)) << "mapped at 372x820+0+0:\n" << describe(watch->eventsOf(*panel));
    EXPECT_GE(manager->refused(*panel), 1) << "the manager was never asked to resize it";
}

// It keeps the panel in the corner, refusing every request: the panel asks
// to be put back a few times, then stays instead of asking on and on.
TEST_F(PanelWindowLeftElsewhere, ThePanelKeptInACornerAsksAFewTimesThenStays) {
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    if (!pythonHasDBus()) GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    WindowRect settled;
    std::optional<uint32_t> panel = openUnder({0, -1, false}, settled);
    ASSERT_TRUE(panel);
    // Until it has not asked again for a while.
    int refused = -1;
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(within(seconds(60), [&] {
        if (int now = manager->refused(*panel); now != refused) {
            refused = now;
            since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since > seconds(2);
    })) << "still asking after " << refused << " refusals";
    EXPECT_GE(refused, 1) << "it never asked to be put back";
    EXPECT_LE(refused, 4);
    EXPECT_EQ(settled.x, 0) << describe(settled);
    EXPECT_EQ(settled.y, 0) << describe(settled);
    EXPECT_FALSE(app->waitForExit(std::chrono::milliseconds(0)).has_value()) << app->errors();
}

}  // namespace
}  // namespace scrivlet::testing
