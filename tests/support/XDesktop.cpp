/*
 * Starts a small desktop and an accessibility bus, and reads what they show by running
 * command-line tools and parsing their output. startDesktop comes first, since its display is what
 * the window and pixel searches and startAccessibilityBus are given. The bus in turn serves
 * aReaderListens and a11yTree, whose list the last three functions search or print. A program that
 * is not installed gives nothing and a reason in whyNot, while one that is installed but does not
 * come up throws.
 */
#include "support/XDesktop.h"

#include "support/Paths.h"

#include "platform/Files.h"
#include "platform/JSON.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

namespace scrivlet::testing {

// Lists windows in the order xwininfo prints them, which is a snapshot: a window may be gone by
// the time its id is used.
std::vector<XWindow> xWindows(const std::string& display) {
    Captured tree = runProgram({findOnPath("xwininfo"), "-display", display, "-root", "-tree"});
    std::vector<XWindow> windows;
    std::istringstream lines(tree.out);
    std::string line;
    while (std::getline(lines, line)) {
        // 0x400006 "Scrivlet": ("Scrivlet" "Scrivlet")  24x24+0+0  +1095+875
        XWindow w;
        size_t quote = line.find('"');
        // A line without a pair of quotes, such as the heading, is passed over.
        size_t end = quote == std::string::npos ? quote : line.find('"', quote + 1);
        if (end == std::string::npos) continue;
        std::istringstream head(line.substr(0, quote));
        // The id is the first word before the name. For the depth, an indent of 5 gives (5 - 2) /
        // 3 = 1 and an indent of 8 gives 2.
        head >> w.id;
        // Children of the root are indented by 5, each level further by 3.
        w.depth = int(line.find_first_not_of(' ') - 2) / 3;
        w.name = line.substr(quote + 1, end - quote - 1);
        int relX = 0, relY = 0;
        // Searching for the last bracket keeps a name with brackets of its own from confusing the
        // parse. In the sample above, what follows gives 24x24, the offset 0,0 in the parent,
        // which is dropped, and the screen position 1095,875.
        size_t size = line.find_last_of(')');
        if (size == std::string::npos ||
            std::sscanf(line.c_str() + size + 1, " %dx%d%d%d %d%d", &w.width, &w.height, &relX, &relY, &w.x, &w.y) != 6)
            continue;
        windows.push_back(w);
    }
    return windows;
}

bool mapped(const std::string& display, const std::string& id) {
    Captured info = runProgram({findOnPath("xwininfo"), "-display", display, "-id", id});
    // IsViewable needs the ancestors to be mapped too. A window that has gone prints no such line
    // and counts as not mapped.
    return info.out.find("Map State: IsViewable") != std::string::npos;
}

// The panel is told from other windows of the same name by its width, 372 at scale 1 and 744 at
// scale 2.
std::optional<XWindow> shownPanel(const std::string& display, int scale) {
    for (const auto& w : xWindows(display))
        if (w.name == "Scrivlet" && w.width == 372 * scale && mapped(display, w.id)) return w;
    return std::nullopt;
}

// A depth above 1 means the window sits inside another, as a docked icon does, and not directly on
// the root. The width limits leave out one-pixel windows and anything as large as the panel.
std::optional<XWindow> trayIcon(const std::string& display) {
    for (const auto& w : xWindows(display))
        if (w.name == "Scrivlet" && w.width > 1 && w.width <= 48 && w.depth > 1 && mapped(display, w.id)) return w;
    return std::nullopt;
}

// Takes a picture of the whole screen, cuts out the given rectangle and returns the middle of its
// strongly blue pixels in screen coordinates.
std::optional<ScreenPoint> brandTileIn(const std::string& display, int x, int y, int width, int height) {
    Captured shot = runProgram({findOnPath("import"), "-window", "root", "png:-"}, "", {"DISPLAY=" + display});
    if (shot.exitCode != 0) return std::nullopt;
    const std::string crop =
        std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    // +repage resets the origin after the crop, so pixel positions count from the rectangle's
    // corner; x and y are added back at the end.
    Captured pixels = runProgram({findOnPath("convert"), "png:-", "-crop", crop, "+repage", "txt:-"}, shot.out);
    std::istringstream lines(pixels.out);
    std::string line;
    long n = 0, sx = 0, sy = 0;
    while (std::getline(lines, line)) {
        int px, py, r, g, b;
        if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &px, &py, &r, &g, &b) != 5) continue;
        // Blue must clearly exceed both others: 40,90,200 counts, since 200 is above 130 and 150,
        // while a light 180,200,255 does not.
        if (b > r + 90 && b > g + 60) ++n, sx += px, sy += py;
    }
    // A 20 px tile has some 330 of them; a few strays are no tile.
    if (n < 40) return std::nullopt;
    // The mean of the positions is the middle: with x 1000 and a mean of 12 the result is 1012.
    return ScreenPoint{int(x + sx / n), int(y + sy / n)};
}

std::optional<Desktop> startDesktop(const std::string& home, std::string& whyNot) {
    std::string xvfb = findOnPath("Xvfb"), icewm = findOnPath("icewm");
    if (xvfb.empty() || icewm.empty() || findOnPath("xwininfo").empty()) {
        whyNot = "Xvfb, icewm or xwininfo is not installed (run ./scripts/setup)";
        return std::nullopt;
    }
    Desktop desktop;
    // With -displayfd the server picks a free display number itself and prints it to standard
    // output, so desktops started side by side do not collide.
    desktop.server = std::make_unique<ChildProgram>(
        xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    if (!desktop.server->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                       kSlowMachine))
        throw std::runtime_error("Xvfb did not start: " + desktop.server->errors());
    // The newline waited for above shows that the number is complete; "99" and a newline become
    // ":99".
    desktop.display = ":" + desktop.server->output().substr(0, desktop.server->output().find('\n'));
    // HOME is the caller's folder, so icewm looks for personal settings there and not in those of
    // whoever runs the tests.
    desktop.manager = std::make_unique<ChildProgram>(icewm, std::vector<std::string>{},
                                                     std::map<std::string, std::string>{{"DISPLAY", desktop.display},
                                                                                        {"HOME", home}});
    // A running process does not yet mean a usable desktop, so the taskbar's window is the sign
    // that icewm is ready.
    bool tray = within(kSlowMachine, [&] {
        for (const auto& w : xWindows(desktop.display))
            if (w.name == "TaskBar") return true;
        return false;
    });
    if (!tray) throw std::runtime_error("icewm showed no taskbar: " + desktop.manager->errors());
    return desktop;
}

std::optional<AccessibilityBus> startAccessibilityBus(const std::string& folder, const std::string& display,
                                                      std::string& whyNot) {
    const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
    std::string daemon = findOnPath("dbus-daemon"), send = findOnPath("dbus-send");
    // Importing pyatspi is tried out in Python itself, as the module has no program to look for on
    // the path.
    if (daemon.empty() || send.empty() || !files::isRegularFile(launcher) ||
        runProgram({"/usr/bin/python3", "-c", "import pyatspi"}).exitCode != 0) {
        whyNot = "dbus-daemon, at-spi2-core or python3-pyatspi is not installed (run ./scripts/setup)";
        return std::nullopt;
    }
    AccessibilityBus bus;
    // The address is chosen here, so it is known without reading it from the daemon's output. It
    // holds only for a folder not already serving another bus.
    bus.address = "unix:path=" + folder + "/session-bus";
    bus.session = std::make_unique<ChildProgram>(
        daemon, std::vector<std::string>{"--session", "--nofork", "--address=" + bus.address});
    // Its socket goes in the runtime folder, named by the display's number: a
    // shared one would hold an earlier test's socket for a reused number, and
    // that bus, left behind, removes the name as it ends.
    bus.launcher = std::make_unique<ChildProgram>(
        launcher, std::vector<std::string>{"--launch-immediately"},
        std::map<std::string, std::string>{
            {"DBUS_SESSION_BUS_ADDRESS", bus.address}, {"DISPLAY", display}, {"XDG_RUNTIME_DIR", folder}});
    // The launcher is ready once it answers on the session bus, so the same question is repeated
    // until it succeeds or time runs out.
    bool up = within(kSlowMachine, [&] {
        return runProgram({send, "--bus=" + bus.address, "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                           "org.a11y.Bus.GetAddress"})
                   .exitCode == 0;
    });
    if (!up)
        throw std::runtime_error("the accessibility bus did not start: " + bus.session->errors() +
                                 bus.launcher->errors());
    return bus;
}

// Accessibility has a bus of its own. The session bus is asked for its address first, then the
// registry on that second bus for the events that clients have registered for.
bool aReaderListens(const AccessibilityBus& bus) {
    const std::string send = findOnPath("dbus-send");
    Captured address = runProgram({send, "--bus=" + bus.address, "--print-reply", "--dest=org.a11y.Bus",
                                   "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
    size_t start = address.out.find("string \""), end = address.out.rfind('"');
    // The marker is 8 characters long, so the address runs from start + 8 up to the last quote. An
    // empty address fails the test on end.
    if (address.exitCode != 0 || start == std::string::npos || end <= start + 8) return false;
    Captured events = runProgram({send, "--bus=" + address.out.substr(start + 8, end - start - 8), "--print-reply",
                                  "--dest=org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                  "org.a11y.atspi.Registry.GetRegisteredEvents"});
    // dbus-send prints each registered event as a struct, so an empty list has none and means that
    // nobody listens.
    return events.exitCode == 0 && events.out.find("struct {") != std::string::npos;
}

std::vector<A11yElement> a11yTree(const AccessibilityBus& bus, const std::string& display,
                                  const std::string& application) {
    Captured dump = runProgram({"/usr/bin/python3", sourceDir() + "/tests/e2e/atspi-tree.py", application}, "",
                               {"DBUS_SESSION_BUS_ADDRESS=" + bus.address, "DISPLAY=" + display});
    std::vector<A11yElement> tree;
    auto parsed = json::parse(dump.out);
    // A failed script and output that is not a JSON array both give an empty tree, so a caller
    // cannot tell them from an application with no elements.
    if (dump.exitCode != 0 || !parsed || !parsed->is_array()) return tree;
    for (const Json& e : *parsed) {
        A11yElement element;
        // A missing key takes the default given here, so an incomplete element is still listed.
        element.depth = e.value("depth", 0);
        element.role = e.value("role", "");
        element.name = e.value("name", "");
        element.description = e.value("description", "");
        for (const Json& state : e.value("states", Json::array())) element.states.insert(state.get<std::string>());
        element.children = e.value("children", 0);
        tree.push_back(element);
    }
    return tree;
}

// Returns the first match in the tree's order; an empty role matches any. The pointer leads into
// the caller's vector, so the vector must outlive it and stay unchanged.
const A11yElement* shownNamed(const std::vector<A11yElement>& tree, const std::string& name,
                              const std::string& role) {
    for (const auto& e : tree)
        if (e.name == name && e.has("showing") && (role.empty() || e.role == role)) return &e;
    return nullptr;
}

// The pointer is bound to the vector here too, and is null when nothing has the focus.
const A11yElement* focusedElement(const std::vector<A11yElement>& tree) {
    for (const auto& e : tree)
        if (e.has("focused")) return &e;
    return nullptr;
}

std::string describe(const std::vector<A11yElement>& tree) {
    std::string out;
    for (const auto& e : tree)
        out += std::string(size_t(e.depth) * 2, ' ') + e.role + " \"" + e.name + "\" \"" + e.description + "\"" +
               (e.has("showing") ? "" : " (not showing)") + (e.has("focused") ? " (focused)" : "") + "\n";
    return out;
}

}  // namespace scrivlet::testing
