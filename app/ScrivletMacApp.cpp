#include "app/ScrivletMacApp.h"

#include <algorithm>

namespace scrivlet {

CommandLine readCommandLine(const std::vector<std::string>& arguments) {
    auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
    auto render = std::find(arguments.begin(), arguments.end(), "--render");
    if (render != arguments.end() && render + 1 != arguments.end())
        return {CommandLine::Mode::render, *(render + 1), has("--dark")};
    if (has("--check-window")) return {CommandLine::Mode::checkWindow, {}, false};
    return {};
}

}  // namespace scrivlet
