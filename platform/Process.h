#pragma once
// Child processes on posix_spawn: an absolute executable and an argument
// array, never a shell. The child gets three pipes as its standard streams and
// no other descriptor of ours, its own working folder, an empty signal mask
// and default signal dispositions. Each child has one I/O thread that writes
// its input without blocking anyone, reads its output as it arrives and
// watches its exit through a pidfd.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace scrivlet {

struct ProcessError : std::runtime_error {
    ProcessError(const std::string& message, std::string reason)
        : std::runtime_error(message), reason_(std::move(reason)) {}
    // The cause alone, such as "Permission denied".
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// One process told apart from any later one that gets its pid: when it
// started, in clock ticks since boot, and which boot that was.
struct ProcessStamp {
    pid_t pid = -1;
    uint64_t startTime = 0;
    std::string bootID;

    // The process that has this pid now; absent when there is none.
    static std::optional<ProcessStamp> of(pid_t pid);
    bool operator==(const ProcessStamp&) const = default;
};

// How a child ended: its exit code, or the signal that ended it.
struct ProcessExit {
    bool signaled = false;
    int code = 0;  // exit code, or the signal number when signaled

    // The exit code, or the signal number for a child ended by a signal.
    int status() const { return code; }
    bool operator==(const ProcessExit&) const = default;
};

struct ProcessOptions {
    std::string executable;              // absolute path; a relative one is refused
    std::vector<std::string> arguments;  // after argv[0], which is the executable
    std::string workingDirectory;        // empty: the caller's own
    // The child's whole environment; absent: a copy of ours.
    std::optional<std::map<std::string, std::string>> environment;
    // After the child exits, its output pipes are read for at most this long:
    // a grandchild may still hold them open.
    std::chrono::milliseconds drainGrace{500};
    // Standard error shares standard output's pipe, so both arrive in the
    // order written, through standardOutput.
    bool combinedOutput = false;
    // Standard input is /dev/null instead of a pipe.
    bool nullInput = false;
    // The child leads a process group of its own, and terminate() and kill()
    // signal the whole group, so what it started goes with it.
    bool ownProcessGroup = false;
    // With ownProcessGroup: once the child has ended by itself, what is left
    // in its group gets SIGTERM, and SIGKILL this long after. The exit is
    // reported without waiting for that; the child stays unreaped until the
    // group is empty, so the group's id cannot pass to another process.
    std::optional<std::chrono::milliseconds> endGroupAfterExit;
    // When above 0: at most about this many bytes of standard output are
    // handed out and not yet given back with outputConsumed(). Past it the
    // pipe is not read, so a child that writes faster than its owner keeps
    // up waits on a full pipe instead of filling our memory.
    size_t outputWindow = 0;
    // When above 0: standard error is not handed out as it is read. Only its
    // last errorTail bytes are kept, until takeError() takes them, and
    // standardError is called (with no bytes) whenever bytes start waiting
    // where none waited. What is held stays bounded however slow the owner.
    size_t errorTail = 0;
};

class Process {
public:
    // Called on the child's I/O thread, one at a time and in this order: output
    // chunks as they are read, then exited once, after the last chunk. They
    // must not block on the thread that owns the Process.
    struct Handlers {
        std::function<void(std::string_view)> standardOutput;
        std::function<void(std::string_view)> standardError;
        std::function<void(ProcessExit)> exited;
    };

    // Starts the child. Throws ProcessError, whose text describes the failure.
    static std::unique_ptr<Process> launch(ProcessOptions options, Handlers handlers);

    // A child still running is killed (SIGKILL) and reaped; no handler is
    // called once destruction has begun. Joins the I/O thread.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const;
    // Taken at launch, while the child could not have been reaped yet.
    const std::optional<ProcessStamp>& stamp() const;

    // Queues bytes for standard input and closes it once they are written.
    // The I/O thread writes them as the child reads; a child that exits or
    // closes its input first makes the rest be dropped quietly.
    void writeInputAndClose(std::string bytes);

    // Signals through the pidfd, so a reaped child's reused pid is never hit.
    // False when the child has already been reaped or the signal failed.
    bool terminate();  // SIGTERM
    bool kill();       // SIGKILL

    bool hasExited() const;

    // From any thread: bytes of standard output the owner has dealt with,
    // which reopens the output window.
    void outputConsumed(size_t bytes);

    // From any thread, with errorTail: the standard error kept since the last
    // take (at most errorTail bytes, the newest), and how much that is now.
    std::string takeError();
    size_t heldErrorBytes() const;

    // Ends the process groups led by these processes, which need not be our
    // children (an earlier run of ours may have started them): a group is
    // signalled only while its leader is still the very process stamped and
    // leads it. SIGTERM, then SIGKILL to what is left after grace. Returns
    // how many groups were signalled.
    static size_t endGroups(const std::vector<ProcessStamp>& leaders, std::chrono::milliseconds grace);

    // Our own environment as a map.
    static std::map<std::string, std::string> currentEnvironment();
    // Writes to a pipe whose reader is gone must fail with EPIPE, not end us.
    // launch() calls it; the host may call it earlier.
    static void ignoreBrokenPipes();

private:
    struct State;
    explicit Process(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace scrivlet
