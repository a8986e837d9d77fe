#pragma once
// A Wayland session for one test: sway without a screen (one 1280x900
// output), waybar's tray at the top, a session bus of its own and, when
// asked, Xwayland; all run as the session's ordinary user (sway refuses root).

#include "support/ChildProgram.h"
#include "support/SessionUser.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scrivlet::testing {

// A window as sway's tree gives it.
struct SwayWindow {
    std::string name;
    std::string shell;  // "xwayland" for an X11 window, "xdg_shell" for a Wayland one
    bool floating = false;
    int x = 0, y = 0, width = 0, height = 0;  // on the output, title bar and border included
    int titleHeight = 0;                       // the title bar sway draws, 0 for none
};

class SwaySession {
public:
    // Empty, with the reason in whyNot, when sway, waybar or a piece of the
    // session is missing; throws when one does not come up.
    static std::unique_ptr<SwaySession> start(const std::string& folder, bool xwayland, std::string& whyNot);
    ~SwaySession();

    const SessionUser& user() const { return *user_; }
    // What a program of this session is given: WAYLAND_DISPLAY, DISPLAY with Xwayland, the bus, XDG_SESSION_TYPE.
    std::map<std::string, std::string> environment() const;
    // The items registered with waybar's StatusNotifierWatcher ("<bus name>/<path>").
    std::vector<std::string> statusItems() const;
    // Calls an item's Activate(x, y), as waybar does on a click.
    bool activate(const std::string& item, int x, int y) const;
    // The mapped window of that name, from `swaymsg -t get_tree`.
    std::optional<SwayWindow> window(const std::string& name) const;
    std::string errors() const;

private:
    SwaySession() = default;
    std::optional<SessionUser> user_;
    std::unique_ptr<ChildProgram> bus_;
    std::unique_ptr<ChildProgram> sway_;
    std::string busAddress_;
    std::string waylandDisplay_, x11Display_, swaySocket_;
};

}  // namespace scrivlet::testing
