#pragma once
// A terminal for a program to write its log to. A program buffers what it
// writes to a file in blocks, so a block's end can sit unwritten for as long
// as the program has nothing more to say; to a terminal it writes each line
// at once, and the test reads the lines as they come.

#include <mutex>
#include <string>
#include <thread>

namespace scrivlet::testing {

class TerminalLog {
public:
    TerminalLog();  // throws when no terminal can be had
    ~TerminalLog();
    TerminalLog(const TerminalLog&) = delete;
    TerminalLog& operator=(const TerminalLog&) = delete;

    // The terminal's device, for the program to open as its log file.
    const std::string& path() const { return path_; }
    // What was written so far.
    std::string text() const;

private:
    void read();

    int controller_ = -1, device_ = -1, stop_ = -1;
    std::string path_;
    mutable std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

}  // namespace scrivlet::testing
