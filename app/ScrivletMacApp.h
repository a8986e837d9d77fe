#pragma once
// The application's command line, read before the toolkit sees it (Qt removes
// arguments it knows, such as -style).

#include <functional>
#include <string>
#include <vector>

namespace scrivlet {

struct CommandLine {
    enum class Mode { render, checkWindow, normal };
    Mode mode = Mode::normal;
    std::string path;  // render: the output file, unchanged
    bool dark = false; // render: "--dark" anywhere in the list
    bool operator==(const CommandLine&) const = default;
};

// The whole argument list, the program's own path first. The first "--render"
// that has an element after it renders to that element; a final "--render"
// renders nothing. Otherwise "--check-window" anywhere runs the window test.
CommandLine readCommandLine(const std::vector<std::string>& arguments);

// The toolkit's platform the application asks for, or "" for the toolkit's
// own choice. In a Wayland session that also offers X11 (Xwayland: both
// WAYLAND_DISPLAY and DISPLAY set) it is "xcb;wayland": X11 first, where the
// tray's panel is a tool window a compositor floats, placed beside its icon
// (a Wayland client can place no window of its own), and Wayland when the X
// server cannot be reached after all. The owner's choice stands: a
// QT_QPA_PLATFORM, or "-platform" on the command line. variable: the
// environment's value of a name, null when unset.
std::string chosenPlatform(const std::vector<std::string>& arguments,
                           const std::function<const char*(const char*)>& variable);

}  // namespace scrivlet
