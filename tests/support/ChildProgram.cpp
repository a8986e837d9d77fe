/*
 * Runs a child process for a test and gathers what it writes and how it ends. Process handlers
 * append to the buffers or store the exit under one mutex and signal one condition variable, on
 * which the wait methods sleep. runProgram wraps this for the simple case: start, send the input,
 * wait, and return the collected text and exit code.
 */
#include "support/ChildProgram.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace scrivlet::testing {

// The child gets this process's environment with the given entries laid over it, so a name in both
// takes the given value. The handlers hold this object's address, so it must stay in place while
// the process can still call them.
ChildProgram::ChildProgram(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    ProcessOptions options;
    options.executable = executable;
    options.arguments = arguments;
    auto env = Process::currentEnvironment();
    for (const auto& [name, value] : environment) env[name] = value;
    options.environment = env;
    Process::Handlers handlers;
    handlers.standardOutput = [this](std::string_view bytes) {
        std::lock_guard lock(mutex_);
        output_.append(bytes);
        changed_.notify_all();
    };
    handlers.standardError = [this](std::string_view bytes) {
        std::lock_guard lock(mutex_);
        errors_.append(bytes);
        changed_.notify_all();
    };
    handlers.exited = [this](ProcessExit exit) {
        std::lock_guard lock(mutex_);
        exit_ = exit;
        changed_.notify_all();
    };
    process_ = Process::launch(std::move(options), std::move(handlers));
}

// Let go of the process first, while the mutex, buffers and condition variable its handlers use
// still exist.
ChildProgram::~ChildProgram() { process_.reset(); }

std::string ChildProgram::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::string ChildProgram::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

// The condition is tested at once and again after each change, with the lock held, so done must
// use the string it is given and not call output(), which takes the same lock. False means the
// limit passed first.
bool ChildProgram::waitForOutput(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(output_); });
}

// Searches everything written so far, so text that arrived before the call, or split between two
// reads, is found.
bool ChildProgram::waitForText(std::string_view text, std::chrono::milliseconds limit) {
    return waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
}

// Empty if the child is still running at the limit. The exit is kept, so later calls return it at
// once.
std::optional<ProcessExit> ChildProgram::waitForExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return exit_.has_value(); });
    return exit_;
}

void ChildProgram::closeInput() { process_->writeInputAndClose(""); }

void ChildProgram::writeInputAndClose(std::string bytes) { process_->writeInputAndClose(std::move(bytes)); }

bool ChildProgram::terminate() { return process_->terminate(); }

// With PATH "/a::bin:/b" this tries /a and /b, skipping the empty and relative entries. An unset
// PATH falls back to the two system directories; no match gives "".
std::string findOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}


// An empty argv, a program not found or a failed launch returns the result with its exitCode
// untouched, as does a child ended by a signal or still running after two minutes.
Captured runProgram(const std::vector<std::string>& argv, const std::string& input,
                    const std::vector<std::string>& extraEnvironment) {
    Captured result;
    if (argv.empty()) return result;
    const std::string executable = argv[0].find('/') != std::string::npos ? argv[0] : findOnPath(argv[0]);
    if (executable.empty()) return result;
    std::map<std::string, std::string> environment;
    for (const std::string& entry : extraEnvironment) {
        // Splits at the first equals sign: "A=b=c" sets A to "b=c", and "A" alone sets it to
        // empty.
        const size_t equals = entry.find('=');
        environment[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
    }
    std::optional<ProcessExit> exit;
    try {
        ChildProgram program(executable, std::vector<std::string>(argv.begin() + 1, argv.end()), environment);
        // Sent even when empty, since closing the input is what lets a child that reads to the end
        // finish.
        program.writeInputAndClose(input);
        exit = program.waitForExit(std::chrono::minutes(2));
        result.out = program.output();
        result.err = program.errors();
    } catch (const ProcessError&) {
        return result;
    }
    if (exit && !exit->signaled) result.exitCode = exit->code;
    return result;
}

}  // namespace scrivlet::testing
