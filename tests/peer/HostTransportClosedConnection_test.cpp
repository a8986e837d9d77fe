// The tablet's calls against a server that ends a kept connection (FIN, no
// GOAWAY) just as the next request's head arrives on it, as a proxy that
// drops idle connections on its own clock does: over HTTP/2 on TLS, as the
// tablet speaks through an HTTPS proxy, and over HTTP/1.1 on a plain socket.
// The server is a script of ours on python3-h2; libcurl trusts the test's CA
// inside a mount namespace of the calling thread, where the CA lies over the
// system bundle.

#include "kit/HostAPI.h"
#include "support/ChildProgram.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace scrivlet {
namespace {

using namespace std::chrono_literals;
using testing::ChildProgram;
using testing::runProgram;
using testing::TempDir;

const char* kPython = "/usr/bin/python3";
const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";  // libcurl's built-in CA file

// Makes a test CA and a leaf for 127.0.0.1 signed by it; returns why that
// failed, or "".
std::string makeCertificates(const TempDir& dir) {
    std::ofstream(dir.file("leaf.ext")) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                           "extendedKeyUsage=serverAuth\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir.file("ca.key"), "-out", dir.file("ca.pem"), "-days", "2", "-subj", "/CN=Scrivlet test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir.file("leaf.key"), "-out", dir.file("leaf.csr"), "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", dir.file("leaf.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
         dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("leaf.pem"), "-days", "2", "-extfile",
         dir.file("leaf.ext")},
    };
    for (const auto& step : steps) {
        auto run = runProgram(step);
        if (run.exitCode != 0) return "openssl failed: " + run.err;
    }
    return {};
}

enum class Protocol { http1, http2 };

// close-on-next-request.py, and what it saw.
class ClosingServer {
public:
    ClosingServer(Protocol protocol, const TempDir& dir, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {testing::sourceDir() + "/tests/peer/close-on-next-request.py",
                                         "--protocol", protocol == Protocol::http2 ? "h2" : "h1"};
        if (protocol == Protocol::http2)
            args.insert(args.end(), {"--cert", dir.file("leaf.pem"), "--key", dir.file("leaf.key")});
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<ChildProgram>(kPython, args);
        if (!server_->waitForText("\n", 30s)) throw std::runtime_error("no port: " + server_->errors());
        std::istringstream first(server_->output());
        std::string word;
        first >> word >> port_;
        if (word != "listening") throw std::runtime_error("unexpected: " + server_->output());
        base_ = std::string(protocol == Protocol::http2 ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }

    const std::string& baseURL() const { return base_; }

    struct Answered {
        int connection = 0;
        std::string method;
        std::string path;
        size_t bodyBytes = 0;
    };
    std::vector<Answered> answered() const {
        std::vector<Answered> found;
        std::istringstream in(server_->output());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string word;
            Answered one;
            if (words >> word >> one.connection >> one.method >> one.path >> one.bodyBytes && word == "answered")
                found.push_back(one);
        }
        return found;
    }
    // Waits until the server has answered a request for path.
    bool waitForAnswer(const std::string& path) {
        return server_->waitForOutput(
            [&](const std::string& out) { return out.find(" " + path + " ") != std::string::npos; }, 30s);
    }
    // The log lines of the requests it dropped.
    std::vector<std::string> cuts() const {
        std::vector<std::string> found;
        std::istringstream in(server_->output());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("cut ", 0) == 0) found.push_back(line);
        return found;
    }
    std::string log() const { return server_->output() + server_->errors(); }

private:
    std::unique_ptr<ChildProgram> server_;
    int port_ = 0;
    std::string base_;
};

// Runs fn on a thread of its own whose mount namespace has the CA over the
// system bundle, so that libcurl trusts the test's server there and nowhere
// else. Returns why it could not, or "".
std::string withTestCA(const std::string& ca, const std::function<void()>& fn) {
    std::string failure;
    std::thread([&] {
        // A mount namespace for this thread alone; the process keeps its own.
        if (unshare(CLONE_NEWNS) != 0) {
            failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(ca.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
            failure = std::string("mount: ") + std::strerror(errno);
            return;
        }
        fn();
    }).join();
    return failure;
}

class HostTransportClosedConnection : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        if (runProgram({kPython, "-c", "import h2"}).exitCode != 0)
            GTEST_SKIP() << "python3-h2 is not installed (run ./scripts/setup)";
        if (GetParam() == Protocol::http2) {
            if (testing::findOnPath("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
            std::string failed = makeCertificates(dir_);
            ASSERT_EQ(failed, "");
        }
    }

    // Runs fn as the tablet would reach the server.
    void asClient(const std::function<void()>& fn) {
        if (GetParam() == Protocol::http1) return fn();
        std::string failed = withTestCA(dir_.file("ca.pem"), fn);
        if (!failed.empty()) GTEST_SKIP() << "no mount namespace for the test's CA: " << failed;
    }

    TempDir dir_;
};

struct Call {
    std::string name;
    std::string method;
    std::string path;
    bool safeToRepeat;
    size_t bodyAtLeast;  // bytes of the request's body the server must see
    std::function<void(const HostAPI&)> run;
};

const std::vector<Call>& calls() {
    static const std::vector<Call> table = {
        {"status", "GET", "/api/status", true, 0, [](const HostAPI& api) { api.status(); }},
        {"syncPage", "PUT", "/api/sync/notebooks/nb_1/pages/0", true, 1 << 20,
         [](const HostAPI& api) { api.syncPage("nb_1", 0, std::string(1 << 20, 'i'), std::string("png"), "t"); }},
        {"submit", "POST", "/api/submissions", true, 1 << 20,
         [](const HostAPI& api) {
             api.submit("req_1", "nb_1", 4, "page", AskMode::discuss, "", std::string(1 << 20, 'p'));
         }},
        {"cancel", "POST", "/api/requests/req_1/cancel", false, 0, [](const HostAPI& api) { api.cancel("req_1"); }},
        {"retry", "POST", "/api/requests/req_1/retry", false, 0, [](const HostAPI& api) { api.retry("req_1"); }},
        {"pair", "POST", "/api/pair", false, 0,
         [](const HostAPI& api) { HostAPI::pair(api.baseURL(), "123456", "iPad", api.session()); }},
    };
    return table;
}

const std::string kFirst = "/api/sync/notebooks/nb_1/pages/9/ink";  // the kept connection's first request
const std::string kAfter = "/api/sync/notebooks/nb_1/pages/8/ink";  // a call after the one under test

// Runs the call, expecting it to succeed or to fail as a lost connection.
void expectOutcome(const Call& call, const HostAPI& api, bool succeeds) {
    try {
        call.run(api);
        if (!succeeds) ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
        if (succeeds) ADD_FAILURE() << "failed: " << error.what() << " (" << error.detail << ")";
        else EXPECT_EQ(error.code, TransportError::Code::networkConnectionLost) << error.detail;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "failed: " << error.what();
    }
}

// Waits for the server to answer the call after the one under test, and
// checks that it dropped the one under test; false when the first never came.
bool expectCut(ClosingServer& server, const Call& call) {
    if (!server.waitForAnswer(kAfter)) {
        ADD_FAILURE() << "the call after it was not answered\n" << server.log();
        return false;
    }
    EXPECT_EQ(server.cuts(), std::vector<std::string>{"cut 1 " + call.method + " " + call.path}) << server.log();
    return true;
}

// The connection ends as the call's request arrives on it. A call safe to
// repeat goes once more on a fresh connection and is answered; cancel, retry
// and pair fail as a lost connection and reach the server only once. Either
// way the session goes on, on the fresh connection. Also when the server
// resets the connection instead of closing it, which libcurl itself answers
// by sending the request again.
TEST_P(HostTransportClosedConnection, AKeptConnectionThatEndsAsACallArrivesRepeatsOnlyCallsSafeToRepeat) {
    for (bool reset : {false, true}) {
        for (const Call& call : calls()) {
            SCOPED_TRACE(call.name + (reset ? ", reset" : ", closed"));
            ClosingServer server(GetParam(), dir_, reset ? std::vector<std::string>{"--reset"}
                                                         : std::vector<std::string>{});
            asClient([&] {
                const HostAPI api(server.baseURL(), "tok", HostSession{});
                EXPECT_EQ(api.restoreInk("nb_1", 9), "{}");
                expectOutcome(call, api, call.safeToRepeat);
                EXPECT_EQ(api.restoreInk("nb_1", 8), "{}");
            });
            if (HasFatalFailure() || IsSkipped()) return;

            if (!expectCut(server, call)) continue;
            int resentOn = 0;
            int afterOn = 0;
            for (const auto& seen : server.answered()) {
                if (seen.method == call.method && seen.path == call.path) {
                    EXPECT_EQ(resentOn, 0) << "answered twice\n" << server.log();
                    resentOn = seen.connection;
                    EXPECT_GE(seen.bodyBytes, call.bodyAtLeast) << "sent again whole";
                }
                if (seen.path == kAfter) afterOn = seen.connection;
            }
            if (call.safeToRepeat) {
                EXPECT_GT(resentOn, 1) << "answered on a fresh connection\n" << server.log();
                EXPECT_EQ(afterOn, resentOn) << "the session keeps the fresh connection\n" << server.log();
            } else {
                EXPECT_EQ(resentOn, 0) << "never sent again\n" << server.log();
            }
        }
    }
}

// A call whose connection was fresh, not kept, and ended before an answer is
// never sent again, safe to repeat or not.
TEST_P(HostTransportClosedConnection, ACallOnAFreshConnectionThatFailsIsNotRepeated) {
    for (const Call& call : calls()) {
        SCOPED_TRACE(call.name);
        ClosingServer server(GetParam(), dir_, {"--cut-at", "1"});
        asClient([&] {
            const HostAPI api(server.baseURL(), "tok", HostSession{});
            expectOutcome(call, api, false);
            EXPECT_EQ(api.restoreInk("nb_1", 8), "{}");
        });
        if (HasFatalFailure() || IsSkipped()) return;

        if (!expectCut(server, call)) continue;
        for (const auto& seen : server.answered())
            EXPECT_FALSE(seen.method == call.method && seen.path == call.path) << "sent again\n" << server.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, HostTransportClosedConnection,
                         ::testing::Values(Protocol::http1, Protocol::http2),
                         [](const auto& info) { return info.param == Protocol::http2 ? "HTTP2" : "HTTP1"; });

}  // namespace
}  // namespace scrivlet
