/*
 * Brings up MATE in two steps: start() checks for the programs, makes the screen and bus and runs
 * marco, and startPanel() adds mate-panel later. The order matters, as session() reads the display
 * and bus address from screen_, which must exist before either program is started. Each step polls
 * what can be seen from outside, such as root window properties, bus names and mapped windows,
 * until it holds or time runs out. The geometry methods look the bars up by name on each call, so
 * they follow a bar that has been turned.
 */
#include "support/MateSession.h"

#include "support/Eventually.h"
#include "support/XDesktop.h"

#include "platform/Files.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace scrivlet::testing {

namespace {

using std::chrono::seconds;

// marco aborts at its start without this schema, which only mate-settings-daemon-common ships.
const char* const kMouseSchema = "/usr/share/glib-2.0/schemas/org.mate.peripherals-mouse.gschema.xml";

// Keeps the end of a long log, where the reason for a failure usually stands: 5000 characters lose
// their first 1000.
std::string lastOf(const std::string& text, size_t most = 4000) {
    return text.substr(text.size() > most ? text.size() - most : 0);
}

}  // namespace

std::unique_ptr<MateSession> MateSession::start(std::string& whyNot, const Monitors& monitors) {
    for (const char* program : {"marco", "mate-panel", "xprop", "xdotool", "import", "convert"})
        if (findOnPath(program).empty()) {
            whyNot = std::string(program) + " is not installed (run ./scripts/setup)";
            return nullptr;
        }
    if (!files::isRegularFile("/usr/libexec/dconf-service")) {
        whyNot = "dconf-service is not installed (run ./scripts/setup)";
        return nullptr;
    }
    if (!files::isRegularFile(kMouseSchema)) {
        whyNot = "marco needs mate-settings-daemon-common's schemas (run ./scripts/setup)";
        return nullptr;
    }
    std::unique_ptr<MateSession> s(new MateSession());
    files::mkdirs(s->dir_.file("home/.config"));
    // The runtime folder is for its owner alone (0700), as XDG_RUNTIME_DIR has to be.
    const std::string run = s->dir_.file("run");
    ::mkdir(run.c_str(), 0700);
    // dconf-service and the panel's applets are started by the bus, and
    // would keep their settings in the caller's home without these.
    s->screen_ = std::make_unique<TrayScreen>(s->desktop(), monitors);
    if (!s->screen_->whyNot.empty()) {
        whyNot = s->screen_->whyNot;
        return nullptr;
    }
    s->marco_ = std::make_unique<ChildProgram>(findOnPath("marco"), std::vector<std::string>{}, s->session());
    // The bar's strut only narrows the free area once a window manager reads it.
    bool managed = within(kSlowMachine, [&] {
        // A window manager that follows EWMH sets this property on the root window, so a window id
        // in the answer means that marco has taken over the screen. Without the property xprop
        // prints no id and the wait goes on.
        Captured check =
            runProgram({findOnPath("xprop"), "-display", s->display(), "-root", "_NET_SUPPORTING_WM_CHECK"});
        return check.out.find("window id #") != std::string::npos;
    });
    if (!managed) throw std::runtime_error("marco did not come up: " + lastOf(s->marco_->errors()));
    return s;
}

// The panel ends first, while it still has a window manager. Both end before the members are
// destroyed, and so before the screen and bus they are connected to.
MateSession::~MateSession() {
    if (panel_) panel_->terminate();
    if (marco_) marco_->terminate();
}

std::map<std::string, std::string> MateSession::desktop() const {
    return {{"HOME", dir_.file("home")},
            {"XDG_CONFIG_HOME", dir_.file("home/.config")},
            {"XDG_RUNTIME_DIR", dir_.file("run")},
            {"XDG_CURRENT_DESKTOP", "MATE"},
            {"XDG_SESSION_TYPE", "x11"}};
}

std::map<std::string, std::string> MateSession::session() const {
    // Needs screen_: start() may call this only after it has made the screen, while desktop()
    // works from the folder alone.
    auto env = desktop();
    env["DISPLAY"] = display();
    env["DBUS_SESSION_BUS_ADDRESS"] = screen_->busAddress;
    return env;
}

bool MateSession::startPanel() {
    panel_ = std::make_unique<ChildProgram>(findOnPath("mate-panel"), std::vector<std::string>{}, session());
    auto watcherOnTheBus = [&] {
        return screen_->sent({"/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.kde.StatusNotifierWatcher"})
                   .out.find("boolean true") != std::string::npos;
    };
    // Both bars are shown and the top one reserves its strip.
    auto barsUp = [&] {
        // With a top bar at y 0 and 25 high, the work area must start at 25 or lower. A bar that
        // is mapped but has no strip reserved yet keeps the wait going.
        auto top = bar("Top Panel");
        auto area = workArea();
        return top && bar("Bottom Panel") && area && area->y >= top->y + top->height;
    };
    // The two waits follow each other, each with its own limit, so a failure can take twice
    // kSlowMachine.
    return within(kSlowMachine, watcherOnTheBus) && within(kSlowMachine, barsUp);
}

bool MateSession::topBarToTheLeft(int thickness) {
    const std::string gsettings = findOnPath("gsettings");
    if (gsettings.empty()) return false;
    std::vector<std::string> env;
    // gsettings has its changes written by dconf-service over the session bus, so it needs this
    // session's bus address and home to reach the running panel.
    for (const auto& [name, value] : session()) env.push_back(name + "=" + value);
    // The schema is relocatable: the part after the colon is the path of the one bar that is
    // changed.
    const std::string schema = "org.mate.panel.toplevel:/org/mate/panel/toplevels/top/";
    const std::vector<std::pair<std::string, std::string>> keys = {{"orientation", "left"},
                                                                   {"size", std::to_string(thickness)}};
    for (const auto& [key, value] : keys)
        if (runProgram({gsettings, "set", schema, key, value}, "", env).exitCode != 0) return false;
    // The settings are written before the panel acts on them. For a thickness of 48 the wait ends
    // at a window exactly 48 wide and more than 192 high, so a bar not yet fully turned doesn't
    // count.
    return within(kSlowMachine, [&] {
        auto side = bar("Left Panel");
        return side && side->width == thickness && side->height > 4 * thickness;
    });
}

std::optional<XWindow> MateSession::bar(const std::string& name) const {
    for (const auto& w : xWindows(display()))
        if (w.name == name && w.width > 1 && w.height > 1 && mapped(display(), w.id)) return w;
    return std::nullopt;
}

// Tries the bar's first name, then the one it goes by after topBarToTheLeft().
std::optional<XWindow> MateSession::trayBar() const {
    auto top = bar("Top Panel");
    return top ? top : bar("Left Panel");
}

std::map<std::string, std::string> MateSession::environment() const {
    auto env = screen_->environment();
    // The session's values replace the screen's where both have the same name.
    for (const auto& [name, value] : desktop()) env[name] = value;
    return env;
}

std::optional<WindowRect> MateSession::freeArea() const {
    auto top = trayBar(), bottom = bar("Bottom Panel");
    if (!top || !bottom) return std::nullopt;
    // A bar at least as wide as it is high lies along the top. One of 1280x25 at the origin, with
    // the bottom bar at y 875, leaves 1280x850 starting at y 25.
    if (top->width >= top->height) {
        const int y = top->y + top->height;
        return WindowRect{top->x, y, top->width, bottom->y - y};
    }
    // A side bar along the left edge, the bottom bar beside it.
    const int x = top->x + top->width;
    // The right edge is taken from the bottom bar: with a side bar 48 wide at x 0 and a bottom bar
    // that ends at 1280, the free width is 1232.
    return WindowRect{x, top->y, bottom->x + bottom->width - x, bottom->y - top->y};
}

std::optional<WindowRect> MateSession::workArea() const {
    Captured area = runProgram({findOnPath("xprop"), "-display", display(), "-root", "_NET_WORKAREA"});
    // _NET_WORKAREA(CARDINAL) = 0, 25, 1280, 851, 0, 25, 1280, 851, ...
    size_t equals = area.out.find('=');
    WindowRect a;
    // Without the property xprop prints no equals sign, which gives an empty result, just as fewer
    // than four numbers do.
    if (equals == std::string::npos ||
        std::sscanf(area.out.c_str() + equals + 1, " %d, %d, %d, %d", &a.x, &a.y, &a.width, &a.height) != 4)
        return std::nullopt;
    return a;
}

std::optional<ScreenPoint> MateSession::iconInTopBar() const {
    auto top = trayBar();
    if (!top) return std::nullopt;
    // The notification area and the clock: the workspace switcher in the
    // bottom bar is blue too.
    if (top->width >= top->height)
        return brandTileIn(display(), top->x + top->width / 2, top->y, top->width / 2, top->height);
    // For a side bar 875 high the search starts 437 below its top.
    return brandTileIn(display(), top->x, top->y + top->height / 2, top->width, top->height / 2);
}

std::string MateSession::errors() const {
    std::string all;
    if (marco_) all += "marco: " + lastOf(marco_->errors()) + "\n";
    if (panel_) all += "mate-panel: " + lastOf(panel_->errors()) + "\n";
    return all;
}

}  // namespace scrivlet::testing
