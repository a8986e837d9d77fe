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

std::string lastOf(const std::string& text, size_t most = 4000) {
    return text.substr(text.size() > most ? text.size() - most : 0);
}

}  // namespace

std::unique_ptr<MateSession> MateSession::start(std::string& whyNot) {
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
    const std::string run = s->dir_.file("run");
    ::mkdir(run.c_str(), 0700);
    // dconf-service and the panel's applets are started by the bus, and
    // would keep their settings in the caller's home without these.
    s->screen_ = std::make_unique<TrayScreen>(s->desktop());
    if (!s->screen_->whyNot.empty()) {
        whyNot = s->screen_->whyNot;
        return nullptr;
    }
    s->marco_ = std::make_unique<ChildProgram>(findOnPath("marco"), std::vector<std::string>{}, s->session());
    // The bar's strut only narrows the free area once a window manager reads it.
    bool managed = within(kSlowMachine, [&] {
        Captured check =
            runProgram({findOnPath("xprop"), "-display", s->display(), "-root", "_NET_SUPPORTING_WM_CHECK"});
        return check.out.find("window id #") != std::string::npos;
    });
    if (!managed) throw std::runtime_error("marco did not come up: " + lastOf(s->marco_->errors()));
    return s;
}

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
    // The top bar reserves the free area's top strip, and its window is shown.
    auto barUp = [&] {
        auto free = freeArea();
        if (!free || free->y <= 0) return false;
        for (const auto& w : xWindows(display()))
            if (w.x == 0 && w.y == 0 && w.width == 1280 && w.height == free->y && mapped(display(), w.id)) return true;
        return false;
    };
    return within(kSlowMachine, watcherOnTheBus) && within(kSlowMachine, barUp);
}

std::map<std::string, std::string> MateSession::environment() const {
    auto env = screen_->environment();
    for (const auto& [name, value] : desktop()) env[name] = value;
    return env;
}

std::optional<WindowRect> MateSession::freeArea() const {
    Captured area = runProgram({findOnPath("xprop"), "-display", display(), "-root", "_NET_WORKAREA"});
    // _NET_WORKAREA(CARDINAL) = 0, 25, 1280, 851, 0, 25, 1280, 851, ...
    size_t equals = area.out.find('=');
    WindowRect a;
    if (equals == std::string::npos ||
        std::sscanf(area.out.c_str() + equals + 1, " %d, %d, %d, %d", &a.x, &a.y, &a.width, &a.height) != 4)
        return std::nullopt;
    return a;
}

std::optional<ScreenPoint> MateSession::iconInTopBar() const {
    auto free = freeArea();
    if (!free || free->y <= 0) return std::nullopt;
    // The bar's right half, the notification area and the clock: the
    // workspace switcher in the bottom bar is blue too.
    return brandTileIn(display(), 640, 0, 640, free->y);
}

std::string MateSession::errors() const {
    std::string all;
    if (marco_) all += "marco: " + lastOf(marco_->errors()) + "\n";
    if (panel_) all += "mate-panel: " + lastOf(panel_->errors()) + "\n";
    return all;
}

}  // namespace scrivlet::testing
