/*
 * Runs the test host as a child whose standard output is a pipe, and learns from its first lines
 * the port, pairing code and connector token. The constructor returns once the port is known, so
 * pair() can speak HTTP to it and keep the token it gets. stop() and crash() both reap the child
 * and reset pid_, which makes a later call, the destructor's included, do nothing. The folder is
 * removed at the end only when the constructor made it.
 */
#include "support/TestHostProcess.h"

#include "support/Paths.h"
#include "support/RawHTTP.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace scrivlet::testing {

namespace {

// The null-ended array that posix_spawn wants. The pointers lead into texts, which must outlive
// the spawn and stay unchanged until then.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// This process's environment, with entries of extra in place of those of the same name. The whole
// name is compared: PATH=/x replaces PATH but leaves PATHS alone.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const std::string& x : extra) {
            if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

std::string TestHostProcess::programPath() { return binDir() + "/scrivlet-test-host"; }

bool TestHostProcess::available() { return access(programPath().c_str(), X_OK) == 0; }

TestHostProcess::TestHostProcess(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, const std::string& root) {
    if (root.empty()) {
        char pattern[] = "/tmp/scrivlet-host-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    } else {
        root_ = root;
        ownsRoot_ = false;
    }
    dataDir_ = root_ + "/data";
    codingRoot_ = root_ + "/code";
    // A given root may already hold this folder from an earlier host; mkdir then fails and the
    // folder is used as it is.
    mkdir(codingRoot_.c_str(), 0700);

    int out[2];
    // Both ends close on exec, but the copy that dup2 puts on descriptor 1 does not, so the child
    // keeps just its standard output.
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{programPath(), "--port", "0"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> extra{"SCRIVLET_DATA_DIR=" + dataDir_, "SCRIVLET_CODING_ROOT=" + codingRoot_};
    extra.insert(extra.end(), environment.begin(), environment.end());
    std::vector<std::string> env = environmentWith(extra);
    auto argp = pointers(args);
    auto envp = pointers(env);
    int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With this write end closed, read() below returns 0 once the child is gone, instead of the
    // wait running to its deadline.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("could not start " + programPath());
    }
    outFD_ = out[0];

    // Read lines until the port (and any asked-for code or token) is known.
    bool wantCode = false, wantToken = false;
    for (const std::string& a : arguments) {
        wantCode |= a == "--pairing-code";
        wantToken |= a == "--connector-token";
    }
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The 20 seconds cover the whole wait, not each read. Only a missing port is an error
    // afterwards; a code or token that never came stays empty.
    while (port_ == 0 || (wantCode && pairingCode_.empty()) || (wantToken && connectorToken_.empty())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{outFD_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        ssize_t n = read(outFD_, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = received.find('\n')) != std::string::npos) {
            std::string line = received.substr(0, newline);
            received.erase(0, newline + 1);
            if (line.rfind("listening 127.0.0.1:", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(20)));
            if (line.rfind("pairing-code ", 0) == 0) pairingCode_ = line.substr(13);
            if (line.rfind("connector-token ", 0) == 0) connectorToken_ = line.substr(16);
        }
    }
    if (port_ == 0) {
        stop();
        throw std::runtime_error("the test host did not start");
    }
}

TestHostProcess::~TestHostProcess() {
    // The host has to be gone before its folder is removed, or it could still write there.
    stop();
    std::error_code ec;
    if (ownsRoot_ && !root_.empty()) std::filesystem::remove_all(root_, ec);
}

// Waits for the exit without a limit. False also when a signal ended the host or none was running.
bool TestHostProcess::stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (outFD_ >= 0) close(outFD_), outFD_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void TestHostProcess::crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (outFD_ >= 0) close(outFD_), outFD_ = -1;
}

std::string TestHostProcess::pair(const std::string& label) {
    if (!token_.empty()) return token_;
    nlohmann::json body{{"code", pairingCode_}, {"label", label}};
    RawReply reply = request(port_, "POST", "/api/pair", body.dump(), {{"content-type", "application/json"}});
    // Without exceptions a bad body becomes a discarded value, which is_object() refuses. That
    // test must come before value["token"], which throws on a string or an array; a missing token
    // reads as null and fails is_string().
    auto value = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !value.is_object() || !value["token"].is_string()) {
        throw std::runtime_error("pairing failed: " + reply.body);
    }
    token_ = value["token"].get<std::string>();
    return token_;
}

}  // namespace scrivlet::testing
