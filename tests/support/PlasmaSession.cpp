/*
 * Starts KDE Plasma for a test, on kwin_wayland with Xwayland or on an X server with xfwm4.
 * start() goes from the bus to the display server, the activity manager and kded5, the tray's
 * watcher and at last the shell, and waits along the way for the files, bus names and work area
 * that show a step is done. A program that is missing or does not come up gives null with the
 * reason in whyNot, though startMonitors() may also throw. environment() serves Plasma's own
 * programs as well as the application, and an empty waylandDisplay_ marks a session on X11.
 */
#include "support/PlasmaSession.h"

#include "support/XDesktop.h"

#include "platform/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <sstream>

namespace scrivlet::testing {

namespace {

using std::chrono::seconds;

// The order counts: start() picks programs from here by index and leaves out the first on X11, so
// kwin_wayland has to stay first and the others keep their places.
const char* const kPrograms[] = {"/usr/bin/kwin_wayland", "/usr/bin/plasmashell", "/usr/bin/kded5",
                                 "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd", "/usr/bin/xprop"};

// Every quoted string of a dbus-send reply, in order.
std::vector<std::string> quoted(const std::string& reply) {
    // A reply with string "a" and string "b" gives a and b. Each search resumes at the closing
    // quote of the last one found, and a string without a closing quote ends the list.
    std::vector<std::string> found;
    const std::string mark = "string \"";
    for (size_t at = reply.find(mark); at != std::string::npos; at = reply.find(mark, at)) {
        at += mark.size();
        size_t end = reply.find('"', at);
        if (end == std::string::npos) break;
        found.push_back(reply.substr(at, end - at));
        at = end;
    }
    return found;
}

// Starts kwin_wayland with Xwayland; its DISPLAY in x11Display.
std::unique_ptr<ChildProgram> startKWin(const std::string& folder, const std::string& socket,
                                        const std::map<std::string, std::string>& env, std::string& x11Display,
                                        std::string& whyNot) {
    // kwin_wayland carries a file capability, which a container may not
    // grant: a copy without it runs.
    const std::string kwin = folder + "/kwin_wayland";
    // A plain cp leaves out extended attributes, where Linux keeps file capabilities, but carries
    // over the permission bits, so the copy can still be run.
    Captured copied = runProgram({"/bin/cp", "/usr/bin/kwin_wayland", kwin});
    if (copied.exitCode != 0) {
        whyNot = "could not copy kwin_wayland: " + copied.err;
        return nullptr;
    }
    // The session's first program tells what kwin gives its programs, then
    // lasts as long as kwin does, so none is left behind once it ends.
    const std::string announce = folder + "/announce";
    files::writeAtomic(announce,
                       "#!/bin/sh\necho \"$DISPLAY\" > " + folder + "/session.tmp && mv " + folder + "/session.tmp " +
                           folder + "/session\nexec tail -f --pid=$PPID /dev/null\n",
                       0755);
    auto server = std::make_unique<ChildProgram>(
        kwin,
        std::vector<std::string>{"--virtual", "--xwayland", "--width", "1280", "--height", "900", "--socket", socket,
                                 "--no-lockscreen", "--no-global-shortcuts", announce},
        env);
    if (!within(seconds(60), [&] { return files::isRegularFile(folder + "/session"); })) {
        whyNot = "kwin_wayland started no Xwayland: " + server->errors();
        return nullptr;
    }
    // Reading a word drops the newline. An empty DISPLAY leaves x11Display empty, in which case
    // whyNot is set although the server is still returned.
    std::istringstream(files::readAll(folder + "/session")) >> x11Display;
    if (x11Display.empty()) whyNot = "kwin_wayland gave its programs no DISPLAY: " + server->errors();
    return server;
}

// Starts Xvfb; its DISPLAY in x11Display.
std::unique_ptr<ChildProgram> startXvfb(std::string& x11Display, std::string& whyNot) {
    auto server = std::make_unique<ChildProgram>(
        findOnPath("Xvfb"), std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    if (!server->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                               seconds(60))) {
        whyNot = "Xvfb did not start: " + server->errors();
        return nullptr;
    }
    // The server writes only the number: 99 and a newline become :99.
    x11Display = ":" + server->output().substr(0, server->output().find('\n'));
    return server;
}

}  // namespace

std::unique_ptr<PlasmaSession> PlasmaSession::start(const std::string& folder, Display display, std::string& whyNot,
                                                    const Monitors& monitors) {
    // kwin_x11 is not among them: on X11, xfwm4 is the window manager.
    std::vector<std::string> needed(std::begin(kPrograms) + (display == Display::x11 ? 1 : 0), std::end(kPrograms));
    if (display == Display::x11) needed.insert(needed.end(), {"/usr/bin/Xvfb", "/usr/bin/xfwm4"});
    for (const std::string& program : needed) {
        if (!files::isRegularFile(program)) {
            whyNot = program +
                     " is not installed: KDE Plasma (kwin-wayland, plasma-workspace, plasma-desktop, qtwayland5; about "
                     "700 MB) is left out of scripts/setup";
            return nullptr;
        }
    }
    std::unique_ptr<PlasmaSession> s(new PlasmaSession());
    s->folder_ = folder;
    // run gets mode 0700 at its creation and again through chmod, which also covers a folder that
    // was already there with other permissions.
    const std::string run = folder + "/run", home = folder + "/home";
    files::mkdirs(home);
    ::mkdir(run.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    s->busAddress_ = "unix:path=" + run + "/bus";
    // kwin makes its socket under this name, and clients get the same name as WAYLAND_DISPLAY. The
    // process id keeps test processes that run side by side apart.
    s->waylandDisplay_ = "scrivlet-plasma-" + std::to_string(::getpid());
    // Both display variables are blank, so a program started with this environment does not turn
    // to the caller's own desktop.
    const std::map<std::string, std::string> base = {{"HOME", home},
                                                     {"XDG_CONFIG_HOME", home + "/.config"},
                                                     {"XDG_RUNTIME_DIR", run},
                                                     {"DBUS_SESSION_BUS_ADDRESS", s->busAddress_},
                                                     {"DISPLAY", ""},
                                                     {"WAYLAND_DISPLAY", ""}};
    s->bus_ = std::make_unique<ChildProgram>(findOnPath("dbus-daemon"),
                                             std::vector<std::string>{"--session", "--nofork", "--address=" + s->busAddress_},
                                             base);
    // dbus-daemon makes this socket when it binds its address, so the file shows that the bus has
    // got that far.
    if (!within(seconds(60), [&] { return files::exists(run + "/bus"); })) {
        whyNot = "the session bus did not start: " + s->bus_->errors();
        return nullptr;
    }
    if (display == Display::wayland) {
        s->server_ = startKWin(folder, s->waylandDisplay_, base, s->x11Display_, whyNot);
    } else {
        // Cleared because environment() tells X11 from Wayland by this name alone.
        s->waylandDisplay_.clear();
        if (monitors.empty()) {
            s->server_ = startXvfb(s->x11Display_, whyNot);
        } else if (auto started = startMonitors(folder + "/xorg", monitors, whyNot)) {
            s->server_ = std::move(started->server);
            s->x11Display_ = started->display;
        }
        if (s->server_) {
            std::map<std::string, std::string> env = base;
            env["DISPLAY"] = s->x11Display_;
            // The panel's reserved strip becomes a work area only through a window manager, and
            // the last wait in start() depends on that.
            s->manager_ = std::make_unique<ChildProgram>("/usr/bin/xfwm4", std::vector<std::string>{}, env);
        }
    }
    // Both are tested, as startKWin() can return a running server and still set whyNot when it
    // found no DISPLAY.
    if (!s->server_ || !whyNot.empty()) return nullptr;
    // Taken only now, since x11Display_ is not known until the display server is up.
    const auto env = s->environment();
    auto sent = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {findOnPath("dbus-send"), "--bus=" + s->busAddress_, "--print-reply"});
        return runProgram(arguments);
    };
    // Compares the beginning of each name on the bus, because a tray host adds a suffix of its own
    // after "org.kde.StatusNotifierHost-".
    auto comesUp = [&](const std::string& prefix) {
        return within(seconds(60), [&] {
            for (const auto& name : quoted(sent({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.ListNames"})
                                               .out))
                if (name.rfind(prefix, 0) == 0) return true;
            return false;
        });
    };
    // Plasma's shell loads nothing without the activity manager; kded5 keeps the tray's watcher.
    s->activities_ = std::make_unique<ChildProgram>(kPrograms[3], std::vector<std::string>{}, env);
    s->kded_ = std::make_unique<ChildProgram>(kPrograms[2], std::vector<std::string>{}, env);
    if (!comesUp("org.kde.ActivityManager") || !comesUp("org.kde.kded5")) {
        whyNot = "kactivitymanagerd or kded5 did not come up: " + s->errors();
        return nullptr;
    }
    // The reply is not looked at: whether the module was loaded shows below, when the watcher's
    // name has to appear on the bus.
    sent({"--dest=org.kde.kded5", "/kded", "org.kde.kded5.loadModule", "string:statusnotifierwatcher"});
    s->shell_ = std::make_unique<ChildProgram>(kPrograms[1], std::vector<std::string>{}, env);
    if (!comesUp("org.kde.StatusNotifierWatcher") || !comesUp("org.kde.StatusNotifierHost-")) {
        whyNot = "Plasma's tray did not come up: " + s->errors();
        return nullptr;
    }
    // The bar is up once the X side's free area leaves it out.
    auto workArea = [&] {
        return runProgram({kPrograms[4], "-root", "_NET_WORKAREA"}, "", {"DISPLAY=" + s->x11Display_}).out;
    };
    // On a screen of 1280x900 a work area of 0, 0, 1280, 900 means that no bar has reserved room
    // yet, while 0, 0, 1280, 856 ends the wait. The area must still start at the origin and span
    // the full width, so a bar along the bottom edge is expected. Output without the property
    // matches neither and keeps the wait going.
    const ScreenSize size = monitors.empty() ? ScreenSize{1280, 900} : screenSize(monitors);
    const std::string whole = "0, 0, " + std::to_string(size.width) + ", ";
    if (!within(seconds(60), [&] {
            const std::string area = workArea();
            return area.find(whole + std::to_string(size.height)) == std::string::npos && area.find(whole) != std::string::npos;
        })) {
        whyNot = "Plasma's panel reserved no room: " + workArea() + s->errors();
        return nullptr;
    }
    return s;
}

PlasmaSession::~PlasmaSession() {
    // Clients end before what they are connected to: the shell first, then the services and window
    // manager, then the display server, and the bus last. Programs that were not started are null
    // and passed over, so a session given up halfway is cleared in the same way.
    for (auto* program : {&shell_, &kded_, &activities_, &manager_, &server_, &bus_})
        if (*program) (*program)->terminate();
}

std::map<std::string, std::string> PlasmaSession::environment() const {
    // On Wayland DISPLAY is filled in as well and leads to Xwayland, while QT_QPA_PLATFORM has Qt
    // programs use Wayland.
    const bool wayland = !waylandDisplay_.empty();
    return {{"HOME", folder_ + "/home"},
            {"XDG_CONFIG_HOME", folder_ + "/home/.config"},
            {"XDG_RUNTIME_DIR", folder_ + "/run"},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"WAYLAND_DISPLAY", waylandDisplay_},
            {"DISPLAY", x11Display_},
            {"QT_QPA_PLATFORM", wayland ? "wayland" : "xcb"},
            {"XDG_SESSION_TYPE", wayland ? "wayland" : "x11"},
            {"XDG_CURRENT_DESKTOP", "KDE"},
            {"KDE_FULL_SESSION", "true"},
            {"KDE_SESSION_VERSION", "5"}};
}

std::vector<std::string> PlasmaSession::statusItems() const {
    Captured reply = runProgram({findOnPath("dbus-send"), "--bus=" + busAddress_, "--print-reply",
                                 "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
                                 "string:RegisteredStatusNotifierItems"});
    // Empty both when no item is registered and when the watcher does not answer.
    return quoted(reply.out);
}

std::string PlasmaSession::errors() const {
    std::string all;
    // Takes the first 4000 characters of each program in the order they were started, and skips
    // those this session doesn't have, such as xfwm4 on Wayland.
    for (const auto* program : {&server_, &manager_, &activities_, &kded_, &shell_})
        if (*program) all += (*program)->errors().substr(0, 4000);
    return all;
}

}  // namespace scrivlet::testing
