#pragma once
// KDE Plasma for one test: its Wayland session (kwin_wayland without a
// screen, one 1280x900 output, with Xwayland) or its shell on an X screen
// (Xvfb 1280x900 with xfwm4 as the window manager, kwin_x11 not being
// installed); plasmashell's default bottom panel and its system tray,
// kded5's StatusNotifierWatcher, and a session bus and runtime folder of
// its own.

#include "support/ChildProgram.h"
#include "support/Monitors.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scrivlet::testing {

class PlasmaSession {
public:
    enum class Display { wayland, x11 };
    // Empty, with the reason in whyNot, when a piece is missing or did not
    // come up. On X11 monitors side by side instead of Xvfb's one, if given.
    static std::unique_ptr<PlasmaSession> start(const std::string& folder, Display display, std::string& whyNot,
                                                const Monitors& monitors = {});
    ~PlasmaSession();

    // What a program of this session is given: WAYLAND_DISPLAY (Wayland only), DISPLAY, the bus, XDG_*.
    std::map<std::string, std::string> environment() const;
    const std::string& x11Display() const { return x11Display_; }
    const std::string& busAddress() const { return busAddress_; }
    // The items registered with the session's StatusNotifierWatcher.
    std::vector<std::string> statusItems() const;
    std::string errors() const;

private:
    PlasmaSession() = default;
    std::string folder_, busAddress_, waylandDisplay_, x11Display_;
    std::unique_ptr<ChildProgram> bus_, server_, manager_, activities_, kded_, shell_;
};

}  // namespace scrivlet::testing
