#pragma once
// The owner of a desktop session started by a test. sway and GNOME Shell
// refuse or misbehave as root, and a session bus answers only its own user,
// so every program of the session (the compositor, its bar, the application,
// the tools that ask them) runs as one ordinary user: uid 65534 when the
// tests run as root, else the tests' own user.

#include "support/ChildProgram.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scrivlet::testing {

class SessionUser {
public:
    // folder becomes the user's home and runtime folder (mode 0700, its own);
    // its parent, a test's own temporary folder, is opened for passing through.
    // Empty, with the reason in whyNot, when that cannot be done.
    static std::optional<SessionUser> make(const std::string& folder, std::string& whyNot);

    const std::string& folder() const { return folder_; }
    std::string file(const std::string& name) const { return folder_ + "/" + name; }
    // Writes a file the user owns.
    bool write(const std::string& name, const std::string& text) const;

    // argv (argv[0] found on PATH unless absolute) as that user, with HOME and
    // XDG_RUNTIME_DIR on the folder and none of the tests' own display, bus
    // or platform variables; environment is laid over that.
    std::unique_ptr<ChildProgram> start(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& environment = {}) const;
    Captured run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {}) const;
    // Whether name gets an owner on the user's session bus at address within limit.
    bool busNameComesUp(const std::string& address, const std::string& name, std::chrono::milliseconds limit) const;
    // Whether this user may read and run the file (a build folder closed to others is not).
    bool canRun(const std::string& path) const;
    // The command line start() and run() use, for a program that wraps it.
    std::vector<std::string> command(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& environment) const;

private:
    std::string folder_;
    bool switches_ = false;  // root hands the programs to uid 65534
};

}  // namespace scrivlet::testing
