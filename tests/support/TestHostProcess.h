#pragma once
// The build's scrivlet-test-host as a child process for end-to-end tests.
// Outside programs (curl, node) run through support/ChildProgram.h.

#include "support/ChildProgram.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace scrivlet::testing {

class TestHostProcess {
public:
    // Starts the test host on a free port with its own data directory and
    // coding folder, or those under root when one is given (kept afterwards, so a
    // later host can start on the same data); extra arguments are appended (e.g. "--stand-in").
    explicit TestHostProcess(const std::vector<std::string>& arguments = {"--stand-in", "--pairing-code"},
                             const std::vector<std::string>& environment = {}, const std::string& root = "");
    ~TestHostProcess();  // SIGTERM, then waits
    TestHostProcess(const TestHostProcess&) = delete;
    TestHostProcess& operator=(const TestHostProcess&) = delete;

    static bool available();  // the program is built
    static std::string programPath();

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& pairingCode() const { return pairingCode_; }
    const std::string& connectorToken() const { return connectorToken_; }
    const std::string& dataDir() const { return dataDir_; }
    const std::string& codingRoot() const { return codingRoot_; }
    // Pairs with the printed code through POST /api/pair (once) and returns the token.
    std::string pair(const std::string& label = "Test iPad");
    // Stops the host; true when it exited with 0.
    bool stop();
    // Ends the host with SIGKILL, as a crash would, and reaps it.
    void crash();

private:
    pid_t pid_ = -1;
    int outFD_ = -1;
    std::string root_;
    bool ownsRoot_ = true;
    std::string dataDir_;
    std::string codingRoot_;
    uint16_t port_ = 0;
    std::string pairingCode_;
    std::string connectorToken_;
    std::string token_;
};

}  // namespace scrivlet::testing
