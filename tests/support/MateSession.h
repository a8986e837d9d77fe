#pragma once
// MATE for one test, as Debian 12 has it: marco and then mate-panel on a
// test screen (Xvfb 1280x900, or monitors side by side, and a session bus),
// in a home folder of its own with dconf behind GSettings. A fresh home gets
// mate-panel's default layout on the primary monitor: a top bar with the
// notification area (a StatusNotifierItem host and an XEmbed tray) left of
// the clock at its right end, and a bottom bar.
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
    static std::unique_ptr<MateSession> start(std::string& whyNot, const Monitors& monitors = {});
    ~MateSession();

    // Starts mate-panel; true once its tray is up: the notification area's
    // StatusNotifierWatcher on the bus and both bars mapped, the top one
    // reserving its strip.
    bool startPanel();
    // Turns the top bar into a side bar of that thickness along the primary
    // monitor's left edge, as its properties dialog does; true once it lies there.
    bool topBarToTheLeft(int thickness);

    const TrayScreen& screen() const { return *screen_; }
    const std::string& display() const { return screen_->display; }
    // The application in this session: the screen's environment with the session's home and desktop.
    std::map<std::string, std::string> environment() const;
    // A bar's window by its name, once mapped: "Top Panel" ("Left Panel"
    // once turned) and "Bottom Panel".
    std::optional<XWindow> bar(const std::string& name) const;
    // The top bar, which holds the notification area, wherever it lies.
    std::optional<XWindow> trayBar() const;
    // The primary monitor less the two bars, as they lie across it: between
    // them, or beside the top bar turned into a side bar.
    std::optional<WindowRect> freeArea() const;
    // The centre of the brand tile drawn in the top bar's far half (its
    // right half, or its bottom half as a side bar); empty until it is drawn.
    std::optional<ScreenPoint> iconInTopBar() const;
    std::string errors() const;

private:
    MateSession() = default;
    // _NET_WORKAREA's first rectangle.
    std::optional<WindowRect> workArea() const;
    // The home, runtime folder and desktop of the session, and with them its screen and bus.
    std::map<std::string, std::string> desktop() const;
    std::map<std::string, std::string> session() const;
    TempDir dir_;
    std::unique_ptr<TrayScreen> screen_;
    std::unique_ptr<ChildProgram> marco_, panel_;
};

}  // namespace scrivlet::testing
