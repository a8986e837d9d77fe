/*
 * Launches a test's programs under one user account with a scrubbed environment. make() prepares
 * the user's folder and fixes in switches_ whether privileges must be dropped, and later calls
 * rely on that choice. command() builds the full command line: setpriv when switching, then env,
 * then the program itself. start() hands that line to a ChildProgram, run() waits for its captured
 * result, and the bus and file checks go through run() so that they see what the user sees.
 */
#include "support/SessionUser.h"

#include "support/XDesktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

namespace scrivlet::testing {

namespace {

constexpr uid_t kNobody = 65534;

// Set by the tests' own environment or a desktop they run in; the session sets its own.
const char* const kCleared[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                                "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                                "SWAYSOCK", "XAUTHORITY"};

}  // namespace

std::optional<SessionUser> SessionUser::make(const std::string& folder, std::string& whyNot) {
    SessionUser user;
    user.folder_ = folder;
    user.switches_ = ::geteuid() == 0;
    if (user.switches_ && findOnPath("setpriv").empty()) {
        whyNot = "setpriv is not installed (util-linux), so the session cannot run as an ordinary user";
        // Checked before anything on disk is touched, so a missing tool leaves the folders as they
        // were.
        return std::nullopt;
    }
    std::string parent = folder.substr(0, folder.rfind('/'));
    struct stat info {};
    // Only search permission is added to the parent: 0700 becomes 0711, so the other uid can reach
    // the folder by name but cannot list its neighbours. Without root the parent is left alone.
    if (user.switches_ && (::stat(parent.c_str(), &info) != 0 || ::chmod(parent.c_str(), (info.st_mode & 07777) | 0111) != 0)) {
        whyNot = "could not open " + parent + " for the session's user";
        return std::nullopt;
    }
    // A folder that exists already is accepted, which is why the mode is set again below; mkdir's
    // own mode is also subject to the umask.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        whyNot = "could not make " + folder;
        return std::nullopt;
    }
    if (::chmod(folder.c_str(), 0700) != 0 || (user.switches_ && ::chown(folder.c_str(), kNobody, kNobody) != 0)) {
        whyNot = "could not hand " + folder + " to the session's user";
        return std::nullopt;
    }
    return user;
}

bool SessionUser::write(const std::string& name, const std::string& text) const {
    std::string path = file(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One write call must take the whole text; a short write counts as failure.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (switches_ && ::fchown(fd, kNobody, kNobody) != 0) ok = false;
    // close() stands first so that the descriptor is closed even when an earlier step failed.
    return ::close(fd) == 0 && ok;
}

// Order matters to env: the -u options come before the assignments, and the program follows them.
// The caller's variables come after HOME and XDG_RUNTIME_DIR, so they win over these and can set
// again a name that was just cleared. An empty argv throws from at(0).
std::vector<std::string> SessionUser::command(const std::vector<std::string>& argv,
                                              const std::map<std::string, std::string>& environment) const {
    std::vector<std::string> line;
    if (switches_) {
        line = {findOnPath("setpriv"), "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                "--clear-groups", "--"};
    }
    line.push_back("/usr/bin/env");
    for (const char* name : kCleared) line.insert(line.end(), {"-u", name});
    line.push_back("HOME=" + folder_);
    line.push_back("XDG_RUNTIME_DIR=" + folder_);
    for (const auto& [name, value] : environment) line.push_back(name + "=" + value);
    std::string program = argv.at(0);
    if (program.find('/') == std::string::npos) program = findOnPath(program);
    line.push_back(program);
    line.insert(line.end(), argv.begin() + 1, argv.end());
    return line;
}

std::unique_ptr<ChildProgram> SessionUser::start(const std::vector<std::string>& argv,
                                                 const std::map<std::string, std::string>& environment) const {
    std::vector<std::string> line = command(argv, environment);
    return std::make_unique<ChildProgram>(line.front(), std::vector<std::string>(line.begin() + 1, line.end()));
}

Captured SessionUser::run(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment) const {
    return runProgram(command(argv, environment));
}

bool SessionUser::busNameComesUp(const std::string& address, const std::string& name,
                                 std::chrono::milliseconds limit) const {
    return within(limit, [&] {
        // Asked afresh on each try, as the session's user, since the bus may not be listening yet;
        // a failed call prints no "boolean true" and counts as not yet.
        Captured owned = run({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
        return owned.out.find("boolean true") != std::string::npos;
    });
}

bool SessionUser::canRun(const std::string& path) const {
    // Run as that user rather than checked from here, so closed folders along the path count too.
    return run({"/usr/bin/test", "-r", path, "-a", "-x", path}).exitCode == 0;
}

}  // namespace scrivlet::testing
