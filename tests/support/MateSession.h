#pragma once
// MATE for one test, as Debian 12 has it: marco and then mate-panel on a
// test screen (Xvfb 1280x900 and a session bus), in a home folder of its own
// with dconf behind GSettings. A fresh home gets mate-panel's default
// layout: a top bar with the notification area (a StatusNotifierItem host
// and an XEmbed tray) left of the clock at its right end, and a bottom bar.
// The panel is started on its own, so a test can start the application
// before it, as at login.

#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/TrayScreen.h"
#include "support/WindowEvents.h"
#include "support/XDesktop.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace scrivlet::testing {

class MateSession {
public:
    // The screen with marco managing it. Empty, with the reason in whyNot,
    // when a program is missing; throws when the screen or marco does not
    // come up.
    static std::unique_ptr<MateSession> start(std::string& whyNot);
    ~MateSession();

    // Starts mate-panel; true once its tray is up: the notification area's
    // StatusNotifierWatcher on the bus and the top bar mapped, the free area
    // leaving out its strip.
    bool startPanel();

    const TrayScreen& screen() const { return *screen_; }
    const std::string& display() const { return screen_->display; }
    // The application in this session: the screen's environment with the session's home and desktop.
    std::map<std::string, std::string> environment() const;
    // _NET_WORKAREA's first rectangle: the screen less the bars.
    std::optional<WindowRect> freeArea() const;
    // The centre of the brand tile drawn in the top bar's right half; empty until it is drawn.
    std::optional<ScreenPoint> iconInTopBar() const;
    std::string errors() const;

private:
    MateSession() = default;
    // The home, runtime folder and desktop of the session, and with them its screen and bus.
    std::map<std::string, std::string> desktop() const;
    std::map<std::string, std::string> session() const;
    TempDir dir_;
    std::unique_ptr<TrayScreen> screen_;
    std::unique_ptr<ChildProgram> marco_, panel_;
};

}  // namespace scrivlet::testing
