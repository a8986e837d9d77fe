#pragma once
// Outside programs run by tests: one that keeps running while the test talks
// to it, and one run to completion with its output captured.

#include "platform/Process.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet::testing {

// A program run for a test, its output gathered as it arrives.
class ChildProgram {
public:
    // executable: absolute path. environment: laid over our own.
    ChildProgram(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {});
    ~ChildProgram();  // a child still running is killed
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    std::string output() const;
    std::string errors() const;
    // Waits on real time until done(output) holds; true when it did.
    bool waitForOutput(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitForText(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The exit, or nothing when it did not come within the limit.
    std::optional<ProcessExit> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void closeInput();
    // Feeds bytes to standard input, then closes it.
    void writeInputAndClose(std::string bytes);
    bool terminate();
    pid_t pid() const { return process_->pid(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string errors_;
    std::optional<ProcessExit> exit_;
    std::unique_ptr<Process> process_;
};

// An executable found on PATH, or "" when there is none.
std::string findOnPath(std::string_view name);

struct Captured {
    int exitCode = -1;  // -1 when killed by a signal or not started
    std::string out;
    std::string err;
};

// Runs an absolute executable (or one found on PATH) with arguments, feeding
// input on standard input, and waits for it. extraEnvironment: "NAME=value"
// entries laid over our own environment.
Captured runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                    const std::vector<std::string>& extraEnvironment = {});

}  // namespace scrivlet::testing
