#include "platform/Process.h"

#include "platform/ErrorText.h"
#include "platform/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <utility>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace scrivlet {

namespace {

std::string errnoText(int error) { return errorText(error); }

[[noreturn]] void fail(const std::string& what, int error) {
    throw ProcessError(what + ": " + errnoText(error), errnoText(error));
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A descriptor number of 3 or more: the child's standard streams are dup2'ed
// onto 0-2, and an end that already sat there would keep its close-on-exec.
int aboveStandardStreams(int fd) {
    if (fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    if (moved < 0) errno = error;
    return moved;
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
};

void makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("could not create a pipe", errno);
    pipe.read = aboveStandardStreams(fds[0]);
    pipe.write = aboveStandardStreams(fds[1]);
    if (pipe.read < 0 || pipe.write < 0) fail("could not create a pipe", errno);
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

ProcessExit exitFrom(const siginfo_t& info) {
    ProcessExit exit;
    if (info.si_code == CLD_EXITED) {
        exit.code = info.si_status;
    } else {
        exit.signaled = true;
        exit.code = info.si_status;
    }
    return exit;
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool haveActions = false;
    bool haveAttributes = false;
    ~SpawnSetup() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttributes) posix_spawnattr_destroy(&attributes);
    }
};

void check(int result, const char* what) {
    if (result != 0) fail(what, result);
}

// A small file of /proc, read whole; empty when it cannot be read (its
// process has gone).
std::string readProcFile(const std::string& path) {
    try {
        return files::readAll(path);
    } catch (const files::FileError&) {
        return {};
    }
}

// The fields of /proc/<pid>/stat we use.
struct StatLine {
    char state = '?';
    pid_t group = -1;
    uint64_t startTime = 0;
};

std::optional<StatLine> readStat(pid_t pid) {
    std::string line = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces and parentheses itself.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;  // from the third field, the state, on
    std::string_view rest = std::string_view(line).substr(close + 1);
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    StatLine stat;
    stat.state = fields[0][0];
    auto number = [](std::string_view text, auto& value) {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && end == text.data() + text.size();
    };
    // Fields 5 (process group) and 22 (start time).
    if (!number(fields[2], stat.group) || !number(fields[19], stat.startTime)) return std::nullopt;
    return stat;
}

const std::string& currentBootID() {
    static const std::string id = [] {
        std::string text = readProcFile("/proc/sys/kernel/random/boot_id");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return id;
}

// Whether a live process other than `except` is in the group. A zombie is not
// live: it waits to be reaped, maybe by a first process that never does.
bool groupHasOthers(pid_t group, pid_t except) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        const char* name = entry->d_name;
        auto [end, error] = std::from_chars(name, name + std::strlen(name), pid);
        if (error != std::errc() || *end != 0 || pid == except) continue;
        auto stat = readStat(pid);
        if (stat && stat->group == group && stat->state != 'Z') {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

struct Process::State {
    pid_t pid = -1;
    int pidfd = -1;
    int wakeFd = -1;
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    Handlers handlers;
    std::chrono::milliseconds drainGrace{500};
    std::thread thread;

    bool ownGroup = false;
    std::optional<std::chrono::milliseconds> endGroupAfterExit;
    std::optional<ProcessStamp> stamp;
    size_t outputWindow = 0;
    std::atomic<size_t> outputHeld{0};  // handed out, not yet consumed

    bool outputPaused() const { return outputWindow > 0 && outputHeld.load() >= outputWindow; }

    size_t errorTail = 0;
    mutable std::mutex errorMutex;  // guards the two below
    std::string heldError;          // the newest errorTail bytes at most
    bool errorWaiting = false;      // told to the owner, not taken yet

    // Keeps the newest bytes; true when the owner is to be told.
    bool holdError(std::string_view bytes) {
        std::lock_guard lock(errorMutex);
        if (bytes.size() >= errorTail) {
            heldError.assign(bytes.substr(bytes.size() - errorTail));
        } else {
            size_t keep = std::min(heldError.size(), errorTail - bytes.size());
            heldError.erase(0, heldError.size() - keep);
            heldError.append(bytes);
        }
        return !std::exchange(errorWaiting, true);
    }

    std::atomic<bool> closing{false};
    std::atomic<bool> exited{false};
    std::atomic<bool> reaped{false};
    // Set once the exit is reported and only the rest of the group is left to
    // end: from then on the owner may go without waiting for that.
    std::mutex phaseMutex;
    std::condition_variable phaseChanged;
    bool endingGroup = false;  // under phaseMutex
    bool reporting = false;    // under phaseMutex: the exit handler is being called
    // Held while signalling and while reaping: an unreaped leader keeps its
    // pid, and with it the group's id, from being reused.
    std::mutex reapMutex;
    bool stopAsked = false;  // under reapMutex

    std::mutex mutex;  // guards the two below
    std::string queuedInput;
    bool inputQueued = false;

    ~State() {
        closeFd(pidfd);
        closeFd(wakeFd);
        closeFd(inFd);
        closeFd(outFd);
        closeFd(errFd);
    }

    void wake() const {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    bool signal(int number) {
        std::lock_guard lock(reapMutex);
        if (reaped.load()) return false;
        bool sent = ::pidfd_send_signal(pidfd, number, nullptr, 0) == 0;
        if (ownGroup) {
            stopAsked = true;
            // The leader may have left the group; the others are still signalled.
            sent = ::kill(-pid, number) == 0 || sent;
        }
        return sent;
    }

    // Reaps the exited child. After a stop was asked for, whatever is left
    // in its group is killed first, while the group's id is still ours. When
    // the group is to be ended after the exit and holds others, the child is
    // only read (keep is set) and the others get SIGTERM.
    int reap(siginfo_t& info, bool* keep = nullptr) {
        std::lock_guard lock(reapMutex);
        if (ownGroup && (stopAsked || closing.load())) {
            ::kill(-pid, SIGKILL);
        } else if (keep && ownGroup && endGroupAfterExit && groupHasOthers(pid, pid)) {
            int waited = ::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED | WNOWAIT);
            if (waited == 0) {
                *keep = true;
                exited.store(true);
                ::kill(-pid, SIGTERM);
                return 0;
            }
            if (errno == EINTR) return waited;
            reaped.store(true);
            exited.store(true);
            return waited;
        }
        int waited = ::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED);
        if (waited == 0 || errno != EINTR) {
            reaped.store(true);
            exited.store(true);
        }
        return waited;
    }

    // After the reported exit of a child kept unreaped: waits for the rest of
    // its group to go, kills what is still there at the deadline, then reaps.
    void endGroup();

    void run();
};

void Process::State::run() {
    std::string input;
    size_t inputOffset = 0;
    bool writingInput = false;
    std::optional<ProcessExit> exit;
    std::chrono::steady_clock::time_point drainDeadline;
    std::vector<char> buffer(65536);

    bool drainWaitsForOwner = false;
    bool keptForGroup = false;  // exited, but unreaped until its group is empty

    auto readFrom = [&](int& fd, const std::function<void(std::string_view)>& handler) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            if (&fd == &outFd && outputWindow > 0) outputHeld += size_t(n);
            if (&fd == &errFd && errorTail > 0) {
                if (holdError(std::string_view(buffer.data(), size_t(n))) && handler && !closing.load())
                    handler(std::string_view());
            } else if (handler && !closing.load()) {
                handler(std::string_view(buffer.data(), size_t(n)));
            }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            closeFd(fd);
        }
    };

    while (!closing.load()) {
        if (exit && outFd < 0 && errFd < 0) break;
        int timeout = -1;
        const bool paused = outFd >= 0 && outputPaused();
        if (exit && paused) {
            // Output still in the pipe is the child's own: the grace for
            // grandchildren starts again once the owner has caught up.
            drainWaitsForOwner = true;
        } else if (exit) {
            if (drainWaitsForOwner) {
                drainWaitsForOwner = false;
                drainDeadline = std::chrono::steady_clock::now() + drainGrace;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(drainDeadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeout = int(left.count());
        }

        pollfd fds[5];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) -> pollfd* {
            if (fd < 0) return nullptr;
            fds[count] = pollfd{fd, events, 0};
            return &fds[count++];
        };
        pollfd* wakeEntry = watch(wakeFd, POLLIN);
        pollfd* exitEntry = exit ? nullptr : watch(pidfd, POLLIN);
        pollfd* outEntry = paused ? nullptr : watch(outFd, POLLIN);
        pollfd* errEntry = watch(errFd, POLLIN);
        pollfd* inEntry = writingInput ? watch(inFd, POLLOUT) : nullptr;

        if (::poll(fds, count, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }

        if (wakeEntry->revents) {
            uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);
            std::lock_guard lock(mutex);
            if (inputQueued && !writingInput && inFd >= 0) {
                input = std::move(queuedInput);
                writingInput = true;
                if (input.empty()) {
                    closeFd(inFd);
                    writingInput = false;
                }
            }
            continue;  // the pipe set may have changed
        }
        if (inEntry && inEntry->revents) {
            while (inputOffset < input.size()) {
                ssize_t n = ::write(inFd, input.data() + inputOffset, input.size() - inputOffset);
                if (n > 0) {
                    inputOffset += size_t(n);
                } else {
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                    inputOffset = input.size();  // the reader is gone: drop the rest
                }
            }
            if (inputOffset >= input.size()) {
                closeFd(inFd);
                writingInput = false;
                std::string().swap(input);
            }
        }
        if (outEntry && outEntry->revents) readFrom(outFd, handlers.standardOutput);
        if (errEntry && errEntry->revents) readFrom(errFd, handlers.standardError);
        if (exitEntry && exitEntry->revents) {
            siginfo_t info{};
            int waited = reap(info, &keptForGroup);
            if (waited == 0 || errno != EINTR) {
                // Reaped by someone else (ECHILD) has no status to report.
                exit = waited == 0 ? exitFrom(info) : ProcessExit{false, -1};
                drainDeadline = std::chrono::steady_clock::now() + drainGrace;
                // Nobody reads the input any more.
                closeFd(inFd);
                writingInput = false;
            }
        }
    }

    closeFd(outFd);
    closeFd(errFd);
    closeFd(inFd);
    if (!exit) {
        // Only destruction ends the loop early; the child goes with its owner.
        ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
        siginfo_t info{};
        while (reap(info) != 0 && errno == EINTR) {
        }
        return;
    }
    bool report = false;
    {
        std::lock_guard lock(phaseMutex);
        report = !closing.load();
        reporting = report;
        if (report && keptForGroup) endingGroup = true;
    }
    if (report && handlers.exited) handlers.exited(*exit);
    {
        std::lock_guard lock(phaseMutex);
        reporting = false;
    }
    phaseChanged.notify_all();
    if (keptForGroup) endGroup();
}

void Process::State::endGroup() {
    // Nothing is reported any more; the owner's callbacks are let go now.
    handlers = Handlers();
    const auto deadline = std::chrono::steady_clock::now() + *endGroupAfterExit;
    while (!closing.load() && groupHasOthers(pid, pid)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{wakeFd, POLLIN, 0};
        if (::poll(&entry, 1, int(std::min<int64_t>(left.count(), 20))) > 0) {
            uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);
        }
    }
    std::lock_guard lock(reapMutex);
    // The unreaped child still holds the group's id, so this reaches only ours.
    if (groupHasOthers(pid, pid)) ::kill(-pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped.store(true);
}

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Process> Process::launch(ProcessOptions options, Handlers handlers) {
    ignoreBrokenPipes();
    if (options.executable.empty() || options.executable.front() != '/')
        throw ProcessError("the program path must be absolute: " + options.executable,
                           "the program path must be absolute");

    Pipe input, output, error;
    if (!options.nullInput) makePipe(input);
    makePipe(output);
    if (!options.combinedOutput) makePipe(error);

    SpawnSetup setup;
    check(posix_spawn_file_actions_init(&setup.actions), "could not prepare the child");
    setup.haveActions = true;
    check(posix_spawnattr_init(&setup.attributes), "could not prepare the child");
    setup.haveAttributes = true;

    if (options.nullInput)
        check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0),
              "could not prepare the child");
    else
        check(posix_spawn_file_actions_adddup2(&setup.actions, input.read, 0), "could not prepare the child");
    check(posix_spawn_file_actions_adddup2(&setup.actions, output.write, 1), "could not prepare the child");
    check(posix_spawn_file_actions_adddup2(&setup.actions, options.combinedOutput ? output.write : error.write, 2),
          "could not prepare the child");
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "could not prepare the child");
    if (!options.workingDirectory.empty())
        check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str()),
              "could not prepare the child");

    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, number);
    check(posix_spawnattr_setsigmask(&setup.attributes, &empty), "could not prepare the child");
    check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "could not prepare the child");
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownProcessGroup) {
        check(posix_spawnattr_setpgroup(&setup.attributes, 0), "could not prepare the child");
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&setup.attributes, flags), "could not prepare the child");

    std::vector<char*> argv;
    argv.push_back(options.executable.data());
    for (auto& argument : options.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentLines;
    std::vector<char*> envp;
    char** environment = environ;
    if (options.environment) {
        for (const auto& [key, value] : *options.environment) environmentLines.push_back(key + "=" + value);
        for (auto& line : environmentLines) envp.push_back(line.data());
        envp.push_back(nullptr);
        environment = envp.data();
    }

    pid_t pid = -1;
    int result = posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                             environment);
    if (result != 0) fail("could not start " + options.executable, result);

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->ownGroup = options.ownProcessGroup;
    if (options.endGroupAfterExit)
        state->endGroupAfterExit = std::max(*options.endGroupAfterExit, std::chrono::milliseconds(0));
    state->outputWindow = options.outputWindow;
    state->errorTail = options.errorTail;
    state->pidfd = ::pidfd_open(pid, 0);
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->pidfd < 0 || state->wakeFd < 0) {
        int cause = errno;
        // Still our unreaped child, so its pid cannot have been reused.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        fail("could not watch " + options.executable, cause);
    }
    state->stamp = ProcessStamp::of(pid);
    std::swap(state->inFd, input.write);
    std::swap(state->outFd, output.read);
    std::swap(state->errFd, error.read);
    if (state->inFd >= 0) setNonBlocking(state->inFd);
    setNonBlocking(state->outFd);
    if (state->errFd >= 0) setNonBlocking(state->errFd);
    state->handlers = std::move(handlers);
    state->drainGrace = std::max(options.drainGrace, std::chrono::milliseconds(0));
    // The child's ends close here, in the Pipe destructors, so EOF arrives when it exits.
    state->thread = std::thread([state] { state->run(); });
    return std::unique_ptr<Process>(new Process(state));
}

Process::~Process() {
    {
        std::unique_lock lock(state_->phaseMutex);
        if (state_->endingGroup) {
            // What is left of the group gets its grace without holding us up;
            // only the exit handler, when it is running, is waited for.
            if (state_->thread.get_id() != std::this_thread::get_id())
                state_->phaseChanged.wait(lock, [&] { return !state_->reporting; });
            state_->thread.detach();
            return;
        }
        state_->closing.store(true);
    }
    state_->signal(SIGKILL);
    state_->wake();
    if (state_->thread.joinable()) {
        if (state_->thread.get_id() == std::this_thread::get_id())
            state_->thread.detach();
        else
            state_->thread.join();
    }
}

pid_t Process::pid() const { return state_->pid; }

const std::optional<ProcessStamp>& Process::stamp() const { return state_->stamp; }

void Process::writeInputAndClose(std::string bytes) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->inputQueued) return;
        state_->inputQueued = true;
        state_->queuedInput = std::move(bytes);
    }
    state_->wake();
}

bool Process::terminate() { return state_->signal(SIGTERM); }
bool Process::kill() { return state_->signal(SIGKILL); }
bool Process::hasExited() const { return state_->exited.load(); }

void Process::outputConsumed(size_t bytes) {
    State& state = *state_;
    if (state.outputWindow == 0) return;
    size_t held = state.outputHeld.load();
    while (!state.outputHeld.compare_exchange_weak(held, held - std::min(held, bytes))) {
    }
    // Only this step takes the count back under the window: it wakes the reader.
    if (held >= state.outputWindow && held - std::min(held, bytes) < state.outputWindow) state.wake();
}

std::string Process::takeError() {
    std::lock_guard lock(state_->errorMutex);
    state_->errorWaiting = false;
    return std::exchange(state_->heldError, std::string());
}

size_t Process::heldErrorBytes() const {
    std::lock_guard lock(state_->errorMutex);
    return state_->heldError.size();
}

std::optional<ProcessStamp> ProcessStamp::of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = readStat(pid);
    if (!stat) return std::nullopt;
    return ProcessStamp{pid, stat->startTime, currentBootID()};
}

size_t Process::endGroups(const std::vector<ProcessStamp>& leaders, std::chrono::milliseconds grace) {
    std::vector<pid_t> groups;
    for (const ProcessStamp& leader : leaders) {
        if (leader.pid <= 1) continue;
        int fd = ::pidfd_open(leader.pid, 0);
        if (fd < 0) continue;
        auto stat = readStat(leader.pid);
        bool same = stat && stat->state != 'Z' && stat->group == leader.pid && leader.bootID == currentBootID() &&
                    stat->startTime == leader.startTime;
        // Alive after the reading, so /proc spoke of the process the pidfd holds,
        // and while it lives its pid and group id are its own.
        if (same && ::pidfd_send_signal(fd, 0, nullptr, 0) == 0 && ::kill(-leader.pid, SIGTERM) == 0)
            groups.push_back(leader.pid);
        ::close(fd);
    }
    const size_t signalled = groups.size();
    const auto deadline = std::chrono::steady_clock::now() + std::max(grace, std::chrono::milliseconds(0));
    for (;;) {
        std::erase_if(groups, [](pid_t group) { return !groupHasOthers(group, 0); });
        if (groups.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A group with live members keeps its id from being reused.
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    return signalled;
}

std::map<std::string, std::string> Process::currentEnvironment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view line(*entry);
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        result.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return result;
}

void Process::ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

}  // namespace scrivlet
