// The built application in a Wayland session as an owner of sway has it:
// waybar's tray at the top of the one output, with Xwayland (the usual
// session) and without it. A click on the icon (waybar calls the item's
// Activate) shows the panel floating at its own size, wholly on the output,
// without a title bar: never a tiled window filling the workspace.

#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/SwaySession.h"
#include "support/XDesktop.h"

#include <gtest/gtest.h>

namespace scrivlet::testing {
namespace {

std::string scrivlet() { return binDir() + "/Scrivlet"; }

// What is wrong with the panel's window, or "": shell is the one it should have.
std::string faults(const SwayWindow& panel, const std::string& shell) {
    std::string wrong;
    auto check = [&](bool holds, const std::string& what) {
        if (!holds) wrong += what + "; ";
    };
    // Through Xwayland where the session has it, so compositors that
    // honour an X11 window's position put the panel beside the icon.
    check(panel.shell == shell, "a window of " + panel.shell);
    check(panel.floating, "tiled");
    check(panel.titleHeight == 0, "a title bar");
    check(panel.width == 372, "not 372 wide");
    check(panel.height > 400 && panel.height < 870, "not at its own height");
    check(panel.x >= 0 && panel.y >= 0 && panel.x + panel.width <= 1280 && panel.y + panel.height <= 900,
          "not wholly on the output");
    return wrong.empty() ? "" : wrong + std::to_string(panel.width) + "x" + std::to_string(panel.height) + " at " +
                                    std::to_string(panel.x) + "," + std::to_string(panel.y);
}

TEST(WaylandSession, ThePanelFromWaybarsTrayFloatsAtItsOwnSizeOnTheOutput) {
    for (bool xwayland : {true, false}) {
        SCOPED_TRACE(xwayland ? "with Xwayland" : "without Xwayland");
        TempDir dir;
        std::string whyNot;
        auto session = SwaySession::start(dir.file("session"), xwayland, whyNot);
        if (!session) GTEST_SKIP() << whyNot;
        if (!session->user().canRun(scrivlet()))
            GTEST_SKIP() << "the session's user (uid 65534 under root) cannot run " << scrivlet();
        auto env = session->environment();
        env["SCRIVLET_DATA_DIR"] = session->user().file("data");
        env["SCRIVLET_PORT"] = std::to_string(freeLoopbackPort());
        env["SCRIVLET_UPDATE_FEED"] = "http://127.0.0.1:9/feed";  // nothing listens there
        auto app = session->user().start({scrivlet()}, env);

        std::string item;
        ASSERT_TRUE(within(kSlowMachine, [&] {
            auto items = session->statusItems();
            if (!items.empty()) item = items.front();
            return !item.empty();
        })) << "no icon in waybar's tray\n" << app->errors();
        // The icon sits at the bar's right end.
        ASSERT_TRUE(session->activate(item, 1258, 15));
        // The panel fits its height to the content once shown: waited for until it sits as it should.
        const std::string shell = xwayland ? "xwayland" : "xdg_shell";
        std::optional<SwayWindow> panel;
        within(kSlowMachine, [&] { return (panel = session->window("Scrivlet")) && faults(*panel, shell).empty(); });
        ASSERT_TRUE(panel.has_value()) << "no panel\n" << app->errors();
        EXPECT_EQ(faults(*panel, shell), "");
        app->terminate();
    }
}

}  // namespace
}  // namespace scrivlet::testing
