// The built application with a real desktop's tray: Xfce's panel, whose
// tray is a StatusNotifierItem watcher and host, started after the
// application as at a login, its bar at the bottom of the screen.

#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/TrayScreen.h"
#include "support/XDesktop.h"
#include "support/XfceBar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace scrivlet::testing {
namespace {

using std::chrono::seconds;

std::string registeredItems(const TrayScreen& screen) {
    return screen
        .sent({"/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
               "string:RegisteredStatusNotifierItems"},
              "org.kde.StatusNotifierWatcher")
        .out;
}

// Xfce's panel 3 s after the application: the icon is registered, and a click on it opens the panel above the bar, near the pointer, without
// covering the bar; a second click closes it and the application stays.
TEST(DesktopTrays, XfcesPanelStartedAfterTheApplicationGetsTheIconAndOpensThePanelAboveTheBar) {
    std::string xfwm4 = findOnPath("xfwm4"), panel = findOnPath("xfce4-panel");
    if (xfwm4.empty() || panel.empty()) GTEST_SKIP() << "xfwm4 or xfce4-panel is not installed (run ./scripts/setup)";
    TempDir home;
    // The panel's settings come from xfconfd, which the session bus starts.
    const auto desktop = xfceDesktop(home.path(), BarEdge::bottom);
    TrayScreen screen(desktop);
    if (!screen.whyNot.empty()) GTEST_SKIP() << screen.whyNot;
    const auto session = xfceSession(desktop, screen.display, screen.busAddress);
    ChildProgram manager(xfwm4, {}, session);

    ChildProgram app(binDir() + "/Scrivlet", {}, screen.environment());
    ASSERT_TRUE(within(kSlowMachine, [&] { return screen.serving(); })) << app.errors();
    std::this_thread::sleep_for(seconds(3));
    ChildProgram bar(panel, {}, session);
    ASSERT_TRUE(within(kSlowMachine, [&] { return registeredItems(screen).find("StatusNotifierItem") != std::string::npos; }))
        << "no item registered after the panel's arrival\n" << registeredItems(screen) << bar.errors();
    EXPECT_FALSE(shownPanel(screen.display)) << "the window was shown as well as the icon";

    // The tray's only icon sits at the bar's right end.
    std::optional<XWindow> shown;
    const int x = 1268, y = 886;
    auto click = [&] {
        Captured done = runProgram({findOnPath("xdotool"), "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                                   "", {"DISPLAY=" + screen.display});
        EXPECT_EQ(done.exitCode, 0) << done.err;
    };
    // The panel maps its bar once xfconfd has answered.
    ASSERT_TRUE(within(kSlowMachine, [&] {
        for (const auto& w : xWindows(screen.display))
            if (w.name == "xfce4-panel" && w.width == 1280 && w.y > 850 && mapped(screen.display, w.id)) return true;
        return false;
    })) << "Xfce's panel showed no bar\n" << bar.errors();
    // Its button for the item may come later still: a click that found none is
    // made again, once the one before has had ample time to open the panel.
    ASSERT_TRUE(within(kSlowMachine, [&] {
        click();
        return within(seconds(10), [&] { return (shown = shownPanel(screen.display)).has_value(); });
    })) << app.errors();
    EXPECT_LE(shown->y + shown->height, 871) << "panel at " << shown->y << ", " << shown->height << " tall";
    EXPECT_LE(y - (shown->y + shown->height), 40) << "panel at " << shown->y << ", " << shown->height << " tall";
    EXPECT_LE(x - (shown->x + shown->width), 40) << "panel at x " << shown->x;

    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // no double click
    click();
    EXPECT_TRUE(within(kSlowMachine, [&] { return !shownPanel(screen.display); })) << "a second click left it open";
    EXPECT_FALSE(app.waitForExit(std::chrono::milliseconds(0)).has_value()) << "closing the panel quit";
    EXPECT_TRUE(screen.serving());
    app.terminate();
    bar.terminate();
    manager.terminate();
}

}  // namespace
}  // namespace scrivlet::testing
