/*
 * Runs a headless sway desktop with its own session bus and a waybar tray, and asks it about
 * windows and tray items. start() writes the configuration, launches the bus and then sway, and
 * waits for a file in which sway's own child reports the display and socket names. Those names
 * feed environment() for programs under test, and window() for swaymsg. statusItems() and
 * activate() talk to the tray over the bus with dbus-send. All of these programs run through the
 * SessionUser kept in user_.
 */
#include "support/SwaySession.h"

#include "support/XDesktop.h"

#include "platform/Files.h"
#include "platform/JSON.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace scrivlet::testing {

namespace {

// The names are written to session.tmp and then renamed, so start(), which waits for the file to
// appear, never reads it half written.
std::string swayConfig(const SessionUser& user, bool xwayland) {
    return "output HEADLESS-1 resolution 1280x900\n"
           "xwayland " + std::string(xwayland ? "enable" : "disable") + "\n"
           // What sway gives its programs, for the test's own.
           "exec sh -c 'echo \"$WAYLAND_DISPLAY\" \"$SWAYSOCK\" \"$DISPLAY\" > " + user.file("session.tmp") +
           " && mv " + user.file("session.tmp") + " " + user.file("session") + "'\n"
           "exec waybar -c " + user.file("waybar.json") + "\n";
}

// The tray module matters most here: start() waits for the bus name that it brings up.
const char* const kWaybar = R"({"position": "top", "height": 30, "modules-left": ["sway/workspaces"],
 "modules-right": ["tray"], "tray": {"icon-size": 22}})";

// The strings of a dbus-send reply, in order.
std::vector<std::string> replyStrings(const std::string& reply) {
    // A line such as `string ":1.7/StatusNotifierItem"` gives :1.7/StatusNotifierItem: the 8
    // skipped characters are the word, the space and the opening quote. Empty strings are dropped.
    std::vector<std::string> strings;
    std::istringstream lines(reply);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find("string \"");
        if (at == std::string::npos) continue;
        size_t end = line.rfind('"');
        if (end > at + 8) strings.push_back(line.substr(at + 8, end - at - 8));
    }
    return strings;
}

// Walks the tree depth first and stops at the first match. Only a visible node with a pid counts,
// which keeps out workspaces and outputs of the same name. Once the walk passes through
// floating_nodes, everything below is floating, however deep it is nested.
void findWindow(const Json& node, const std::string& name, bool floating, std::optional<SwayWindow>& found) {
    if (found || !node.is_object()) return;
    if (node.contains("pid") && node.value("name", "") == name && node.value("visible", false)) {
        SwayWindow w;
        w.name = name;
        w.shell = node.value("shell", "");
        w.floating = floating;
        const Json& rect = node["rect"];
        w.x = rect.value("x", 0), w.y = rect.value("y", 0);
        w.width = rect.value("width", 0), w.height = rect.value("height", 0);
        // The title bar has its own rectangle in sway's tree; only its height is kept.
        if (node.contains("deco_rect")) w.titleHeight = node["deco_rect"].value("height", 0);
        found = w;
        return;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
        if (!node.contains(key)) continue;
        for (const Json& child : node[key]) findWindow(child, name, floating || std::string(key) == "floating_nodes", found);
    }
}

}  // namespace

// Fails in two ways. A missing program or a folder that cannot be prepared gives null with the
// reason in whyNot, so a test can tell that the session is not available here; a session that was
// launched but does not come up throws, with the programs' error output in the message.
std::unique_ptr<SwaySession> SwaySession::start(const std::string& folder, bool xwayland, std::string& whyNot) {
    for (const char* program : {"sway", "swaymsg", "waybar", "dbus-daemon", "dbus-send"}) {
        if (findOnPath(program).empty()) {
            whyNot = std::string(program) + " is not installed (run ./scripts/setup)";
            return nullptr;
        }
    }
    if (xwayland && !files::isRegularFile("/usr/bin/Xwayland")) {
        whyNot = "Xwayland is not installed (run ./scripts/setup)";
        return nullptr;
    }
    // Xwayland run by an ordinary user would make the X socket folder its
    // own, closed to other users; an X server expects it root's and open.
    if (xwayland && ::geteuid() == 0 && ::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    // Owned from the start, so a later return or throw runs the destructor, which ends whatever
    // was launched by then.
    std::unique_ptr<SwaySession> session(new SwaySession());
    session->user_ = SessionUser::make(folder, whyNot);
    if (!session->user_) return nullptr;
    const SessionUser& user = *session->user_;
    // Both files must be there before sway starts, since it reads one and its waybar the other.
    if (!user.write("sway.conf", swayConfig(user, xwayland)) || !user.write("waybar.json", kWaybar)) {
        whyNot = "could not write the session's configuration in " + folder;
        return nullptr;
    }
    session->busAddress_ = "unix:path=" + user.file("bus");
    // The address is fixed in advance rather than read from the daemon, so sway and the later
    // dbus-send calls can be given it directly.
    session->bus_ = user.start({"dbus-daemon", "--session", "--nofork", "--address=" + session->busAddress_});
    // wlroots is told to use no real output, to render in software and to go on without input
    // devices, so no graphics card or seat is needed.
    session->sway_ = user.start({"sway", "-c", user.file("sway.conf")},
                                {{"WLR_BACKENDS", "headless"},
                                 {"WLR_RENDERER", "pixman"},
                                 {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                 {"DBUS_SESSION_BUS_ADDRESS", session->busAddress_}});
    if (!within(kSlowMachine, [&] { return files::isRegularFile(user.file("session")); }))
        throw std::runtime_error("sway did not start: " + session->errors());
    std::istringstream values(files::readAll(user.file("session")));
    // Reading splits on blanks. Without Xwayland the DISPLAY field is empty, as SessionUser clears
    // the tests' own, so x11Display_ stays empty; with Xwayland asked for, that is an error.
    values >> session->waylandDisplay_ >> session->swaySocket_ >> session->x11Display_;
    if (xwayland && session->x11Display_.empty()) throw std::runtime_error("sway started no Xwayland: " + session->errors());
    // waybar's tray is the session's StatusNotifierWatcher.
    if (!user.busNameComesUp(session->busAddress_, "org.kde.StatusNotifierWatcher", kSlowMachine))
        throw std::runtime_error("waybar's tray did not come up: " + session->errors());
    return session;
}

SwaySession::~SwaySession() {
    // sway goes before the bus that it and its bar use. Either pointer is null when start() gave
    // up before launching that program.
    if (sway_) sway_->terminate();
    if (bus_) bus_->terminate();
}

// Meant to be laid over SessionUser's cleared environment, which removes the tests' own values of
// these names. DISPLAY is set only when there is an Xwayland, so otherwise X clients find no
// server.
std::map<std::string, std::string> SwaySession::environment() const {
    std::map<std::string, std::string> env = {{"WAYLAND_DISPLAY", waylandDisplay_},
                                              {"XDG_SESSION_TYPE", "wayland"},
                                              {"XDG_CURRENT_DESKTOP", "sway"},
                                              {"DBUS_SESSION_BUS_ADDRESS", busAddress_}};
    if (!x11Display_.empty()) env["DISPLAY"] = x11Display_;
    return env;
}

std::vector<std::string> SwaySession::statusItems() const {
    Captured reply = user_->run({"dbus-send", "--bus=" + busAddress_, "--print-reply",
                                 "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
                                 "string:RegisteredStatusNotifierItems"});
    // The items come back in the order the watcher lists them; a failed call leaves nothing to
    // parse and so gives an empty list.
    return replyStrings(reply.out);
}

bool SwaySession::activate(const std::string& item, int x, int y) const {
    // An item is a bus name and an object path in one: ":1.7/StatusNotifierItem" is split into the
    // destination ":1.7" and the path "/StatusNotifierItem", which keeps its slash. An item
    // without a path cannot be called.
    size_t slash = item.find('/');
    if (slash == std::string::npos) return false;
    return user_
               ->run({"dbus-send", "--bus=" + busAddress_, "--print-reply", "--dest=" + item.substr(0, slash),
                      item.substr(slash), "org.kde.StatusNotifierItem.Activate", "int32:" + std::to_string(x),
                      "int32:" + std::to_string(y)})
               .exitCode == 0;
}

// Takes a fresh snapshot of the tree on each call, so a caller waiting for a window has to ask
// again. A failed swaymsg or unreadable JSON looks the same as no such window.
std::optional<SwayWindow> SwaySession::window(const std::string& name) const {
    Captured tree = user_->run({"swaymsg", "-s", swaySocket_, "-t", "get_tree", "-r"});
    auto parsed = json::parse(tree.out);
    std::optional<SwayWindow> found;
    if (tree.exitCode == 0 && parsed) findWindow(*parsed, name, false, found);
    return found;
}

std::string SwaySession::errors() const {
    std::string text;
    // Only the last 4000 characters of sway's output are kept: of 10000, those from 6000 on. The
    // bus's output is added whole.
    if (sway_) text += sway_->errors().substr(sway_->errors().size() > 4000 ? sway_->errors().size() - 4000 : 0);
    if (bus_) text += bus_->errors();
    return text;
}

}  // namespace scrivlet::testing
