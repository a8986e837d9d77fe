#pragma once
// An X screen for the built application and the trays the tests start
// beside it: Xvfb (or Xorg for several monitors) with a session bus and no
// window manager (so no tray until a test starts one), and a
// StatusNotifierItem watcher of the tests' own.

#include "support/ChildProgram.h"
#include "support/Monitors.h"
#include "support/Paths.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scrivlet::testing {

struct TrayScreen {
    TempDir dir;
    std::unique_ptr<ChildProgram> server, bus;
    std::string display, busAddress;
    uint16_t port;
    std::string whyNot;  // set when a piece is missing

    // The session bus gets busEnvironment (a desktop's D-Bus activated helpers
    // read it). One 1280x900 monitor (Xvfb), or those monitors side by side
    // (Xorg). Throws when the X server or the bus does not come up.
    explicit TrayScreen(const std::map<std::string, std::string>& busEnvironment = {},
                        const Monitors& monitors = {});
    // The application's environment on this screen, with a data folder and port of its own.
    std::map<std::string, std::string> environment() const;
    // dbus-send --print-reply on the session bus to destination.
    Captured sent(std::vector<std::string> arguments, const std::string& destination = "org.freedesktop.DBus") const;
    bool serving() const;
    void pointerTo(int x, int y) const;
};

// A StatusNotifierItem's bus name and object path, as the watcher was told.
struct TrayItem {
    std::string name, path;
};

// The test watcher (tests/e2e/sni-watcher.py) on the screen's session bus,
// once it owns the watcher's name; its host comes at once, or hostAfter later.
std::unique_ptr<ChildProgram> startTrayWatcher(const TrayScreen& screen,
                                               std::optional<std::chrono::milliseconds> hostAfter = std::nullopt);
// The last item the watcher's output says registered.
std::optional<TrayItem> registeredItem(const ChildProgram& watcher);
bool pythonHasDBus();

}  // namespace scrivlet::testing
