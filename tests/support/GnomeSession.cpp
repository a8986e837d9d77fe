/*
 * Brings up GNOME Shell on a virtual X server with buses of its own, then answers questions about
 * its status items and its pixels. start() goes in order: check the machine, start the X server
 * and both buses, switch the extension on, start the shell, and leave its overview. What the
 * machine lacks gives null with a reason, while a server, session bus or shell that does not come
 * up throws. The later questions go over the session bus or straight to the display.
 */
#include "support/GnomeSession.h"

#include "support/XDesktop.h"

#include "platform/Files.h"

#include <unistd.h>

#include <stdexcept>

namespace scrivlet::testing {

namespace {

// The extension counts as installed when this file is there.
const char* const kExtension = "/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com/metadata.json";

}  // namespace

std::unique_ptr<GnomeSession> GnomeSession::start(const std::string& folder, std::string& whyNot) {
    if (findOnPath("gnome-shell").empty() || !files::isRegularFile(kExtension)) {
        whyNot = "GNOME Shell or its AppIndicator extension is not installed (gnome-shell, "
                 "gnome-shell-extension-appindicator: too heavy for ./scripts/setup)";
        return nullptr;
    }
    // Looked for up front, so a missing program is named before anything has been started.
    for (const char* program : {"Xvfb", "xdotool", "gsettings", "unshare", "dbus-daemon", "dbus-send"}) {
        if (findOnPath(program).empty()) {
            whyNot = std::string(program) + " is not installed (run ./scripts/setup)";
            return nullptr;
        }
    }
    if (::geteuid() != 0) {
        whyNot = "GNOME Shell's session needs root here, to give it an empty /run/systemd in a mount namespace";
        return nullptr;
    }
    // From here on the session owns what is started, so every early return or throw below runs the
    // destructor and ends the programs begun so far.
    std::unique_ptr<GnomeSession> session(new GnomeSession());
    session->user_ = SessionUser::make(folder, whyNot);
    if (!session->user_) return nullptr;
    const SessionUser& user = *session->user_;

    // With -displayfd 1 the server picks a free display itself and writes its number to standard
    // output.
    session->server_ = std::make_unique<ChildProgram>(
        findOnPath("Xvfb"), std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    // The newline shows that the number is complete; "99\n" becomes display ":99" below.
    if (!session->server_->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                         kSlowMachine))
        throw std::runtime_error("Xvfb did not start: " + session->server_->errors());
    session->display_ = ":" + session->server_->output().substr(0, session->server_->output().find('\n'));
    session->busAddress_ = "unix:path=" + user.file("bus");
    std::string systemBus = "unix:path=" + user.file("system-bus");
    session->bus_ = user.start({"dbus-daemon", "--session", "--nofork", "--address=" + session->busAddress_});
    // A second session-type daemon plays the system bus, so the shell does not talk to the
    // machine's own.
    session->systemBus_ = user.start({"dbus-daemon", "--session", "--nofork", "--address=" + systemBus});
    auto env = session->environment();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus;
    // The daemon makes its socket file when it begins to listen, and gsettings below needs a bus
    // to reach.
    if (!within(kSlowMachine, [&] { return files::exists(user.file("bus")); }))
        throw std::runtime_error("the session bus did not start: " + session->bus_->errors());
    // Both settings are written before the shell starts, so it finds the extension enabled when it
    // first reads them.
    Captured on = user.run({"gsettings", "set", "org.gnome.shell", "enabled-extensions", "['ubuntu-appindicators@ubuntu.com']"}, env);
    Captured allowed = user.run({"gsettings", "set", "org.gnome.shell", "disable-user-extensions", "false"}, env);
    if (on.exitCode != 0 || allowed.exitCode != 0) {
        whyNot = "could not turn the extension on: " + on.err + allowed.err + session->bus_->errors();
        return nullptr;
    }
    // unshare -m gives the shell its own mounts, and make-rprivate keeps the tmpfs over
    // /run/systemd from spreading back to the machine. The last "sh" fills $0, so the command
    // appended below is exactly "$@"; exec then puts it in place of /bin/sh.
    std::vector<std::string> shell = {"-m", "/bin/sh", "-c",
                                      "mount --make-rprivate / && mount -t tmpfs none /run/systemd && exec \"$@\"", "sh"};
    for (const std::string& part : user.command({"gnome-shell", "--x11", "--replace", "--sm-disable"}, env))
        shell.push_back(part);
    session->shell_ = std::make_unique<ChildProgram>(findOnPath("unshare"), shell);
    // The watcher's name on the bus is the sign that the extension is running, not merely the
    // shell.
    if (!user.busNameComesUp(session->busAddress_, "org.kde.StatusNotifierWatcher", kSlowMachine))
        throw std::runtime_error("GNOME Shell's AppIndicator extension did not come up: " + session->errors());
    // The shell starts in its overview; the owner leaves it for the desktop.
    if (!within(kSlowMachine, [&] { return session->overviewShown(env) == true; }))
        throw std::runtime_error("GNOME Shell never showed its overview: " + session->errors());
    const std::string xdotool = findOnPath("xdotool");
    // A key press may come to nothing, so Escape is sent again after each 5 s in which the
    // overview did not close. Only a clear "false" ends this; a query without an answer does not.
    bool left = within(kSlowMachine, [&] {
        runProgram({xdotool, "key", "Escape"}, "", {"DISPLAY=" + session->display_});
        return within(std::chrono::seconds(5), [&] { return session->overviewShown(env) == false; });
    });
    if (!left) throw std::runtime_error("GNOME Shell stayed in its overview: " + session->errors());
    return session;
}

GnomeSession::~GnomeSession() {
    // Clients go before what they are connected to: the shell, then the buses, then the X server.
    // The checks are for a session that start() gave up halfway.
    if (shell_) shell_->terminate();
    if (systemBus_) systemBus_->terminate();
    if (bus_) bus_->terminate();
    if (server_) server_->terminate();
}

std::map<std::string, std::string> GnomeSession::environment() const {
    return {{"DISPLAY", display_},
            {"XDG_SESSION_TYPE", "x11"},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_}};
}

bool GnomeSession::hasStatusItem() const {
    Captured reply = user_->run({"dbus-send", "--bus=" + busAddress_, "--print-reply",
                                 "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
                                 "string:RegisteredStatusNotifierItems"});
    // The reply prints each registered item as a quoted string, so an empty list has none. A
    // failed call leaves no such text either and reads as no item.
    return reply.out.find("string \"") != std::string::npos;
}

// Nothing is returned when the call fails or the reply holds no boolean, so a caller can tell a
// shell that is not answering yet from one whose overview is closed.
std::optional<bool> GnomeSession::overviewShown(const std::map<std::string, std::string>& environment) const {
    Captured reply = user_->run({"dbus-send", "--bus=" + busAddress_, "--print-reply", "--dest=org.gnome.Shell",
                                 "/org/gnome/Shell", "org.freedesktop.DBus.Properties.Get", "string:org.gnome.Shell",
                                 "string:OverviewActive"},
                                environment);
    if (reply.exitCode != 0) return std::nullopt;
    if (reply.out.find("boolean true") != std::string::npos) return true;
    if (reply.out.find("boolean false") != std::string::npos) return false;
    return std::nullopt;
}

// Looks at a square of 16 by 16 pixels around the point, moved down if it would begin above the
// screen. One pixel with a channel over 96 is enough: (100, 20, 20) counts, (90, 90, 90) does not,
// so this suits a dark background. The script exits with 0 for such a pixel, 1 for none and 2 for
// no picture; anything but 0 gives false, a failure of Python included.
bool GnomeSession::drawsAt(int x, int y) const {
    // The root window holds what the shell composited.
    static const char* const script = R"(import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y = int(sys.argv[1]), int(sys.argv[2])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x - 8, max(y - 8, 0), 16, 16)
if shot is None:
    sys.exit(2)
pixels, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
for row in range(shot.get_height()):
    for col in range(shot.get_width()):
        at = row * stride + col * n
        if max(pixels[at:at + 3]) > 96:
            sys.exit(0)
sys.exit(1)
)";
    return runProgram({"/usr/bin/python3", "-c", script, std::to_string(x), std::to_string(y)}, "",
                      {"DISPLAY=" + display_})
               .exitCode == 0;
}

std::string GnomeSession::errors() const {
    std::string text;
    if (shell_) {
        const std::string& e = shell_->errors();
        // Keeps the last 4000 bytes, where the latest messages are: of 5000 it starts at 1000, and
        // shorter text is taken whole.
        text += e.substr(e.size() > 4000 ? e.size() - 4000 : 0);
    }
    return text;
}

}  // namespace scrivlet::testing
