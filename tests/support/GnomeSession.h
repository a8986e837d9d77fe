#pragma once
// GNOME Shell's X11 session for one test, as its owner has it on Ubuntu:
// the AppIndicator extension on, on an X server of its own, with a session
// bus and a private system bus. The shell runs as the session's ordinary
// user inside a mount namespace whose /run/systemd is empty, so it takes its
// stand-in for the login manager (that needs root).

#include "support/ChildProgram.h"
#include "support/SessionUser.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace scrivlet::testing {

class GnomeSession {
public:
    // Empty, with the reason in whyNot, when GNOME Shell, the extension or a
    // piece of the session is missing; throws when one does not come up.
    static std::unique_ptr<GnomeSession> start(const std::string& folder, std::string& whyNot);
    ~GnomeSession();

    const SessionUser& user() const { return *user_; }
    const std::string& display() const { return display_; }
    // What a program of this session is given: DISPLAY, the bus, XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP.
    std::map<std::string, std::string> environment() const;
    // Whether a StatusNotifierItem is registered with the extension's watcher.
    bool hasStatusItem() const;
    // Whether the top bar draws something other than its dark ground in the
    // 16 px square around (x, y): an icon there.
    bool drawsAt(int x, int y) const;
    std::string errors() const;

private:
    GnomeSession() = default;
    // Whether the shell shows its overview; empty while it does not answer.
    std::optional<bool> overviewShown(const std::map<std::string, std::string>& environment) const;
    std::optional<SessionUser> user_;
    std::unique_ptr<ChildProgram> server_, bus_, systemBus_, shell_;
    std::string display_, busAddress_;
};

}  // namespace scrivlet::testing
