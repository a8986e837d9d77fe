#pragma once
// KDE Plasma's Wayland session for one test: kwin_wayland without a screen
// (one 1280x900 output) and with Xwayland, plasmashell's default bottom
// panel and its system tray, kded5's StatusNotifierWatcher, and a session bus
// and runtime folder of its own.

#include "support/ChildProgram.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scrivlet::testing {

class PlasmaSession {
public:
    // Empty, with the reason in whyNot, when a piece is missing or did not come up.
    static std::unique_ptr<PlasmaSession> start(const std::string& folder, std::string& whyNot);
    ~PlasmaSession();

    // What a program of this session is given: WAYLAND_DISPLAY, Xwayland's DISPLAY, the bus, XDG_*.
    std::map<std::string, std::string> environment() const;
    const std::string& x11Display() const { return x11Display_; }
    const std::string& busAddress() const { return busAddress_; }
    // The items registered with the session's StatusNotifierWatcher.
    std::vector<std::string> statusItems() const;
    std::string errors() const;

private:
    PlasmaSession() = default;
    std::string folder_, busAddress_, waylandDisplay_, x11Display_;
    std::unique_ptr<ChildProgram> bus_, kwin_, activities_, kded_, shell_;
};

}  // namespace scrivlet::testing
