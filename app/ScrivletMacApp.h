#pragma once
// The application's command line, read before the toolkit sees it (Qt removes
// arguments it knows, such as -style).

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

}  // namespace scrivlet
