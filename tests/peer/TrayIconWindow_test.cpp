// The window the desktop tests click as the application's tray icon: the one
// its tray holds, never a window of the application's name on the root, as
// the icon's own window is for an instant before icewm has reparented it into
// its tray (a click there lands on the desktop a moment later).

#include "support/Paths.h"
#include "support/XDesktop.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <string>

namespace scrivlet::testing {
namespace {

// Windows made on the test's display as the tray and the application make
// them: override-redirect, so icewm leaves them where they are put.
class HandMadeWindows {
public:
    explicit HandMadeWindows(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (!xcb_connection_has_error(connection_))
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~HandMadeWindows() { xcb_disconnect(connection_); }
    HandMadeWindows(const HandMadeWindows&) = delete;
    HandMadeWindows& operator=(const HandMadeWindows&) = delete;
    bool connected() const { return root_ != 0; }

    uint32_t mapped(const std::string& name, int x, int y, int width, int height) {
        const uint32_t window = xcb_generate_id(connection_);
        const uint32_t overrideRedirect = 1;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, int16_t(x), int16_t(y), uint16_t(width),
                          uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            uint32_t(name.size()), name.data());
        xcb_map_window(connection_, window);
        xcb_flush(connection_);
        return window;
    }
    // As a tray docks an icon; a mapped window stays mapped.
    void reparent(uint32_t window, uint32_t parent, int x, int y) {
        xcb_reparent_window(connection_, window, parent, int16_t(x), int16_t(y));
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
    uint32_t root_ = 0;
};

std::string hex(uint32_t window) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", window);
    return text;
}

TEST(TrayIconWindow, IsTheWindowInTheTrayNotOneOnTheRoot) {
    TempDir dir;
    std::string whyNot;
    auto desktop = startDesktop(dir.path(), whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    HandMadeWindows windows(desktop->display);
    ASSERT_TRUE(windows.connected());

    const uint32_t bar = windows.mapped("a tray", 1000, 860, 200, 30);
    // At its size before the tray sets it, in the screen's top left corner.
    const uint32_t icon = windows.mapped("Scrivlet", 0, 0, 22, 22);
    ASSERT_TRUE(within(kSlowMachine, [&] { return mapped(desktop->display, hex(icon)); }));
    std::optional<XWindow> found = trayIcon(desktop->display);
    EXPECT_FALSE(found) << "taken for the icon: the window on the root at " << found->x << "," << found->y;

    windows.reparent(icon, bar, 4, 4);
    ASSERT_TRUE(within(kSlowMachine, [&] { return (found = trayIcon(desktop->display)).has_value(); }));
    EXPECT_EQ(found->id, hex(icon));
    EXPECT_EQ(found->x, 1004);
    EXPECT_EQ(found->y, 864);
}

}  // namespace
}  // namespace scrivlet::testing
