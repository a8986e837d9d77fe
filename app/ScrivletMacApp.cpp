/*
 * Turns the argument list and the environment into two decisions, the run mode and the platform
 * string, without touching the toolkit.
 */
#include "app/ScrivletMacApp.h"

#include <algorithm>

namespace scrivlet {

CommandLine readCommandLine(const std::vector<std::string>& arguments) {
    auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
    auto render = std::find(arguments.begin(), arguments.end(), "--render");
    // A final "--render" falls through to the next test, so "--check-window --render" runs the
    // window test.
    if (render != arguments.end() && render + 1 != arguments.end())
        return {CommandLine::Mode::render, *(render + 1), has("--dark")};
    if (has("--check-window")) return {CommandLine::Mode::checkWindow, {}, false};
    return {};
}

std::string chosenPlatform(const std::vector<std::string>& arguments,
                           const std::function<const char*(const char*)>& variable) {
    auto set = [&](const char* name) {
        const char* value = variable(name);
        // An empty value counts as unset, so an empty QT_QPA_PLATFORM still leaves the choice to
        // the lines below.
        return value && *value;
    };
    if (set("QT_QPA_PLATFORM")) return "";
    // Qt takes the option with one hyphen or two.
    for (const std::string& a : arguments)
        if (a == "-platform" || a == "--platform") return "";
    return set("WAYLAND_DISPLAY") && set("DISPLAY") ? "xcb;wayland" : "";
}

}  // namespace scrivlet
