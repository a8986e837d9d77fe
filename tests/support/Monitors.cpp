/*
 * Runs Xorg on its dummy driver and lays the monitors out from left to right with xrandr.
 * startMonitors() writes a configuration with room for all of them, learns the display number from
 * the server's output, gives each output a mode made from cvt's timings, then places them in one
 * xrandr call. A missing piece or a user other than root gives an empty result with whyNot set;
 * once the server has been launched, failures throw instead.
 */
#include "support/Monitors.h"

#include "support/Eventually.h"

#include "platform/Files.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace scrivlet::testing {

namespace {

const char* const kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

// Named by the size asked for and not by cvt's own name, so --newmode, --addmode and --mode agree
// on it.
std::string modeName(const Monitor& m) { return "m" + std::to_string(m.width) + "x" + std::to_string(m.height); }

// cvt's timings for the monitor, as xrandr --newmode takes them.
std::vector<std::string> modeline(const Monitor& m) {
    Captured cvt = runProgram({findOnPath("cvt"), std::to_string(m.width), std::to_string(m.height), "60"});
    // Modeline "1280x720_60.00"   74.50  1280 1344 1472 1664  720 723 728 748 -hsync +vsync
    size_t at = cvt.out.find("Modeline \"");
    if (cvt.exitCode != 0 || at == std::string::npos) throw std::runtime_error("cvt gave no mode: " + cvt.out + cvt.err);
    // at + 10 is just past the opening quote of cvt's name for the mode. The next quote closes
    // that name, and what follows it is the clock, the timings and the sync flags.
    std::istringstream words(cvt.out.substr(cvt.out.find('"', at + 10) + 1));
    std::vector<std::string> timings;
    for (std::string word; words >> word && word != "#";) timings.push_back(word);
    return timings;
}

Captured xrandr(const std::string& display, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {findOnPath("xrandr"), "-display", display});
    return runProgram(arguments);
}

}  // namespace

ScreenSize screenSize(const Monitors& monitors) {
    ScreenSize size;
    // Monitors of 1280x720 and 1920x1080 make a screen of 3200x1080; an empty list makes 0x0.
    for (const Monitor& m : monitors) size.width += m.width, size.height = std::max(size.height, m.height);
    return size;
}

std::optional<MonitorServer> startMonitors(const std::string& folder, const Monitors& monitors, std::string& whyNot) {
    const std::string xorg = findOnPath("Xorg");
    if (xorg.empty() || !files::isRegularFile(kDummyDriver) || findOnPath("xrandr").empty() || findOnPath("cvt").empty()) {
        whyNot = "Xorg, its dummy video driver, xrandr or cvt is not installed (run ./scripts/setup)";
        return std::nullopt;
    }
    if (::geteuid() != 0) {
        whyNot = "Xorg with the dummy video driver starts only as root";
        return std::nullopt;
    }
    // This becomes the Virtual size in the configuration. RandR cannot grow the screen beyond it
    // later, so it has to cover all the monitors from the start.
    const ScreenSize size = screenSize(monitors);
    files::mkdirs(folder + "/xorg.conf.d");
    const std::string config = folder + "/xorg.conf";
    files::writeAtomic(config, R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual )" + std::to_string(size.width) + " " + std::to_string(size.height) + R"(
  EndSubSection
EndSection
)", 0644);
    MonitorServer s;
    // Its own empty folder of configuration snippets: the system's may name input drivers not here.
    s.server = std::make_unique<ChildProgram>(
        xorg, std::vector<std::string>{"-config", config, "-configdir", folder + "/xorg.conf.d", "-logfile",
                                       folder + "/Xorg.log", "-noreset", "-nolisten", "tcp", "-novtswitch",
                                       "-sharevts", "-displayfd", "1"});
    // With -displayfd 1 the server picks a free display and writes its number and a newline to
    // standard output. Waiting for the newline keeps a partly read number, such as the 1 of 12,
    // from being used.
    if (!s.server->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                 kSlowMachine))
        throw std::runtime_error("Xorg did not start: " + s.server->errors());
    s.display = ":" + s.server->output().substr(0, s.server->output().find('\n'));

    std::vector<std::string> outputs;
    // The left edge of the next monitor: widths of 1280 and 1920 give the positions 0x0 and
    // 1280x0.
    int x = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const Monitor& m = monitors[i];
        const std::string output = "DUMMY" + std::to_string(i);
        std::vector<std::string> mode = {"--newmode", modeName(m)};
        for (const std::string& t : modeline(m)) mode.push_back(t);
        // A mode made for an earlier monitor of the same size is there already.
        xrandr(s.display, mode);
        // This result is checked, unlike that of --newmode: if the mode is really missing, adding
        // it to the output fails here.
        Captured added = xrandr(s.display, {"--addmode", output, modeName(m)});
        if (added.exitCode != 0) throw std::runtime_error("xrandr --addmode " + output + ": " + added.err);
        outputs.insert(outputs.end(), {"--output", output, "--mode", modeName(m), "--pos",
                                       std::to_string(x) + "x0"});
        if (m.primary) outputs.push_back("--primary");
        x += m.width;
    }
    Captured placed = xrandr(s.display, outputs);
    if (placed.exitCode != 0) throw std::runtime_error("xrandr could not place the monitors: " + placed.err);
    // The list has to begin with this count, so the wait lasts until the server reports as many
    // monitors as were asked for.
    const std::string count = "Monitors: " + std::to_string(monitors.size());
    if (!within(kSlowMachine, [&] { return xrandr(s.display, {"--listmonitors"}).out.find(count) == 0; }))
        throw std::runtime_error("xrandr lists other monitors: " + xrandr(s.display, {"--listmonitors"}).out);
    return s;
}

}  // namespace scrivlet::testing
