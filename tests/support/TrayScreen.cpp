/*
 * Sets up a private X display and session bus for tray tests, and gives the environment that
 * points a program at them. The constructor brings up the display first, because the bus is
 * started with its DISPLAY, and then waits until the bus answers. When a tool is missing it
 * returns early with whyNot filled, so callers must check that before using the rest; a server
 * that is installed but does not come up throws. The tray watcher is a separate process on the
 * same bus, and its printed events tell which item registered.
 */
#include "support/TrayScreen.h"

#include "support/RawHTTP.h"
#include "support/XDesktop.h"

#include "platform/JSON.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace scrivlet::testing {

TrayScreen::TrayScreen(const std::map<std::string, std::string>& busEnvironment, const Monitors& monitors)
    : port(freeLoopbackPort()) {
    std::string xvfb = findOnPath("Xvfb"), daemon = findOnPath("dbus-daemon");
    for (const char* tool : {"xdotool", "xwininfo", "dbus-send"})
        if (findOnPath(tool).empty()) whyNot = std::string(tool) + " is not installed (run ./scripts/setup)";
    if (xvfb.empty() || daemon.empty()) whyNot = "Xvfb or dbus-daemon is not installed (run ./scripts/setup)";
    if (!whyNot.empty()) return;
    if (!monitors.empty()) {
        auto started = startMonitors(dir.file("xorg"), monitors, whyNot);
        if (!started) return;
        server = std::move(started->server);
        display = started->display;
    } else {
        // Xvfb picks a free display number itself and writes it to descriptor 1, so "7" and a
        // newline become ":7". Waiting for the newline makes sure the number is complete.
        server = std::make_unique<ChildProgram>(
            xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
        if (!server->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                   kSlowMachine))
            throw std::runtime_error("Xvfb did not start: " + server->errors());
        display = ":" + server->output().substr(0, server->output().find('\n'));
    }
    busAddress = "unix:path=" + dir.file("bus");
    // Services that the bus starts inherit its environment. DISPLAY is set after the copy, so it
    // wins over one from the caller.
    std::map<std::string, std::string> busEnv = busEnvironment;
    busEnv["DISPLAY"] = display;
    bus = std::make_unique<ChildProgram>(
        daemon, std::vector<std::string>{"--session", "--nofork", "--address=" + busAddress}, busEnv);
    // The daemon needs a moment to open its socket, so GetId is sent again until one call
    // succeeds.
    if (!within(kSlowMachine, [&] { return sent({"/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"}).exitCode == 0; }))
        throw std::runtime_error("the session bus did not start: " + bus->errors());
}

// HOME and XDG_RUNTIME_DIR lead into the test's own folder, which keeps the user's settings and
// sockets out of the test. The xcb platform holds Qt to this X display even in a Wayland session.
std::map<std::string, std::string> TrayScreen::environment() const {
    return {{"DISPLAY", display},
            {"QT_QPA_PLATFORM", "xcb"},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress},
            {"HOME", dir.path()},
            {"XDG_RUNTIME_DIR", dir.path()},
            {"SCRIVLET_DATA_DIR", dir.file("data")},
            {"SCRIVLET_PORT", std::to_string(port)},
            // Nothing listens there: no update is looked for.
            {"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:9/feed"}};
}

// The arguments are the object path, then interface and method, then any values. With
// --print-reply dbus-send waits for the answer, so an error reply shows in the exit code.
Captured TrayScreen::sent(std::vector<std::string> arguments, const std::string& destination) const {
    std::vector<std::string> argv = {findOnPath("dbus-send"), "--bus=" + busAddress, "--print-reply",
                                     "--dest=" + destination};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

// A refused connection throws and counts as not serving, so this can be polled while the program
// starts.
bool TrayScreen::serving() const {
    try {
        return request(port, "GET", "/api/health").status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

void TrayScreen::pointerTo(int x, int y) const {
    Captured moved = runProgram({findOnPath("xdotool"), "mousemove", std::to_string(x), std::to_string(y)}, "",
                                {"DISPLAY=" + display});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
}

// Returns once the watcher has printed "watching", so a program started afterwards finds it.
// hostAfter is passed on in milliseconds: 1500 ms adds "host-after" and "1500". A watcher that
// fails to come up marks the test failed but is still returned.
std::unique_ptr<ChildProgram> startTrayWatcher(const TrayScreen& screen,
                                               std::optional<std::chrono::milliseconds> hostAfter) {
    std::vector<std::string> arguments = {sourceDir() + "/tests/e2e/sni-watcher.py", "600"};
    if (hostAfter) arguments.insert(arguments.end(), {"host-after", std::to_string(hostAfter->count())});
    auto watcher = std::make_unique<ChildProgram>(
        "/usr/bin/python3", arguments, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", screen.busAddress}});
    EXPECT_TRUE(watcher->waitForText("\"watching\"", kSlowMachine)) << watcher->errors();
    return watcher;
}

// The last registration wins, so a program that registers again is found under its newer name.
// Lines that give no JSON object are passed over.
std::optional<TrayItem> registeredItem(const ChildProgram& watcher) {
    std::istringstream lines(watcher.output());
    std::string line;
    std::optional<TrayItem> item;
    while (std::getline(lines, line)) {
        auto event = json::parse(line);
        if (event && event->is_object() && event->value("event", "") == "registered")
            item = TrayItem{event->value("item", ""), event->value("path", "")};
    }
    return item;
}

// Asks the same interpreter that startTrayWatcher runs; another python3 on the PATH could have
// other modules.
bool pythonHasDBus() { return runProgram({"/usr/bin/python3", "-c", "import dbus, gi"}).exitCode == 0; }

}  // namespace scrivlet::testing
