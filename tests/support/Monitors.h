#pragma once
// Monitors side by side for one test: Xorg with its dummy video driver,
// whose outputs DUMMY0, DUMMY1, ... are real RandR outputs that desktops
// place their bars by. Xvfb has one output, so on it they see one monitor
// whatever xrandr --setmonitor says.

#include "support/ChildProgram.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scrivlet::testing {

struct Monitor {
    int width = 0, height = 0;
    bool primary = false;
};

// Left to right, their top edges in line.
using Monitors = std::vector<Monitor>;

// The X screen they make up: their widths side by side, the tallest's height.
struct ScreenSize {
    int width = 0, height = 0;
};
ScreenSize screenSize(const Monitors& monitors);

struct MonitorServer {
    std::unique_ptr<ChildProgram> server;
    std::string display;
};

// The X server with its files in folder; empty, with the reason in whyNot,
// when a piece is missing or the test is not root (Xorg's); throws when it
// does not come up with the monitors.
std::optional<MonitorServer> startMonitors(const std::string& folder, const Monitors& monitors, std::string& whyNot);

}  // namespace scrivlet::testing
