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

#include <thread>

namespace scrivlet::testing {
namespace {

std::string scrivlet() { return binDir() + "/Scrivlet"; }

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
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
            auto items = session->statusItems();
            if (!items.empty()) item = items.front();
            return !item.empty();
        })) << "no icon in waybar's tray\n" << app->errors();
        // The icon sits at the bar's right end.
        ASSERT_TRUE(session->activate(item, 1258, 15));
        std::optional<SwayWindow> panel;
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return (panel = session->window("Scrivlet")).has_value(); }))
            << app->errors();
        // Settled: the panel fits its height to the content once shown.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        panel = session->window("Scrivlet");
        ASSERT_TRUE(panel.has_value());
        std::string where = std::to_string(panel->width) + "x" + std::to_string(panel->height) + " at " +
                            std::to_string(panel->x) + "," + std::to_string(panel->y);
        // Through Xwayland where the session has it, so compositors that
        // honour an X11 window's position put the panel beside the icon.
        EXPECT_EQ(panel->shell, xwayland ? "xwayland" : "xdg_shell") << where;
        EXPECT_TRUE(panel->floating) << "tiled, " << where;
        EXPECT_EQ(panel->titleHeight, 0) << where;
        EXPECT_EQ(panel->width, 372) << where;
        EXPECT_GT(panel->height, 400) << where;
        EXPECT_LT(panel->height, 870) << where;
        EXPECT_GE(panel->x, 0) << where;
        EXPECT_GE(panel->y, 0) << where;
        EXPECT_LE(panel->x + panel->width, 1280) << where;
        EXPECT_LE(panel->y + panel->height, 900) << where;
        app->terminate();
    }
}

}  // namespace
}  // namespace scrivlet::testing
