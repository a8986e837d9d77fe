// The HTTP server against curl: keep-alive reuse, Expect: 100-continue,
// refused uploads, HEAD, and an event stream read with -N.

#include "host/HTTPServer.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

// Each test runs curl as a child process against an HTTPServer on a loopback port and judges by
// curl's exit code, its saved output and the connection ids the handler noted. The handler's
// records are shared with the test thread, so tests read them, and write to open streams, inside
// queue.sync. Most tests use curl(), which waits for the exit; the event stream test uses
// startCurl, because it must act while curl is still running.
extern char** environ;

using namespace scrivlet;
using namespace std::chrono_literals;

namespace {

// A full path, since posix_spawn does not search PATH.
const char* const kCurl = "/usr/bin/curl";

// A file that cannot be opened reads as an empty string, so a caller that polls simply tries
// again.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

struct CurlRun {
    pid_t pid = -1;
    std::string out;  // files the output goes to
    std::string err;

    // Call it once for each run, as it reaps the child. A curl ended by a signal gives -1, which
    // no exit code can equal.
    int wait() const {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Starts curl with stdout and stderr in files; never through a shell.
CurlRun startCurl(const scrivlet::testing::TempDir& dir, const std::vector<std::string>& args) {
    // Numbers the output files, so a second run in the same folder does not overwrite the first:
    // out1 and err1, then out2 and err2. The counter rises in the first use only, which keeps the
    // pair together.
    static int runs = 0;
    CurlRun run;
    run.out = dir.file("out" + std::to_string(++runs));
    run.err = dir.file("err" + std::to_string(runs));
    // --show-error keeps error messages that --silent would drop, and the limit of 20 seconds
    // keeps wait() from hanging on a server that never answers.
    std::vector<std::string> all{kCurl, "--silent", "--show-error", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, which must not change or go away before
    // posix_spawn returns. The list has to end with a null pointer.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(posix_spawn(&run.pid, kCurl, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

struct CurlResult {
    int exitCode;
    std::string out;
    std::string err;
};

CurlResult curl(const scrivlet::testing::TempDir& dir, const std::vector<std::string>& args) {
    CurlRun run = startCurl(dir, args);
    // Waits before reading, since the files are complete only once curl has exited.
    int code = run.wait();
    return {code, readFile(run.out), readFile(run.err)};
}

class HTTPServerCurlTest : public ::testing::Test {
public:
    void SetUp() override {
        if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed at " << kCurl;
        server = std::make_shared<HTTPServer>(queue, kMaxBody, [this](const HTTPRequest& request,
                                                                     const std::shared_ptr<HTTPResponder>& r) {
            // Noted before the reply is sent, so the id is there by the time curl has its answer.
            connectionIDs.push_back(r->connection()->id());
            if (request.path == "/events") {
                auto stream = r->stream();
                stream->write("data: one\n\n");
                // Kept open and stored, so that the test can write more and close it later.
                streams.push_back(stream);
                return;
            }
            r->send(200, {{"content-type", "text/plain"}},
                    request.method + " " + request.path + " " + std::to_string(request.body.size()) + "\n");
        });
        // Port 0 lets the system choose a free port, and start returns the one chosen.
        port = server->start(0);
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when no server was made.
        if (!server) return;
        queue.sync([&] {
            streams.clear();
            server->stop();
            server.reset();
        });
    }
    std::vector<int64_t> ids() {
        std::vector<int64_t> copy;
        queue.sync([&] { copy = connectionIDs; });
        return copy;
    }

    // 1,048,576 bytes: the small upload of 524,288 fits, the large one of 2,097,152 does not.
    static constexpr int64_t kMaxBody = 1 << 20;
    SerialQueue queue{"test.http.curl"};
    std::shared_ptr<HTTPServer> server;
    uint16_t port = 0;
    std::string base;
    std::vector<int64_t> connectionIDs;
    std::vector<std::shared_ptr<EventStream>> streams;
    scrivlet::testing::TempDir dir;
};

}  // namespace

TEST_F(HTTPServerCurlTest, KeepAliveReusesTheConnection) {
    // Given two URLs in one command, curl keeps the connection if the server allows it. The
    // handler echoes the path without its query, so "/b?x=1" comes back as "/b".
    CurlResult result = curl(dir, {base + "/a", base + "/b?x=1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "GET /a 0\nGET /b 0\n");
    std::vector<int64_t> seen = ids();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(HTTPServerCurlTest, HeadRepliesHaveNoBodyOnAReusedConnection) {
    // A body after a HEAD reply would be read as the start of the next reply.
    CurlResult result = curl(dir, {"--verbose", "--head", base + "/a", base + "/b"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.find("HEAD /a"), std::string::npos);
    // The length is that of the body a HEAD reply leaves out: "HEAD /a 0" and its newline make 10
    // bytes.
    EXPECT_NE(result.out.find("content-length: 10"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("Excess found"), std::string::npos) << result.err;
    std::vector<int64_t> seen = ids();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(HTTPServerCurlTest, UploadsWithAndWithoutContinue) {
    const std::string small = dir.file("small.bin");
    const std::string large = dir.file("large.bin");
    // The unnamed streams close at the end of their statements, so both files are complete before
    // curl reads them.
    std::ofstream(small, std::ios::binary) << std::string(512 * 1024, 's');
    std::ofstream(large, std::ios::binary) << std::string(2 * 1024 * 1024, 'L');
    const std::string tooLarge = R"({"error":"too_large","message":"That upload is larger than the host accepts."})";
    struct Case {
        std::string name;
        std::string file;
        std::string expect;  // the Expect header curl sends; empty to send none
        std::string out;
        bool continued;      // curl saw 100 Continue
    };
    // "Expect:" without a value tells curl to leave out the header, which it may otherwise add to
    // large uploads by itself.
    const Case cases[] = {
        {"continue", small, "Expect: 100-continue", "POST /upload 524288\n", true},
        {"no expect", small, "Expect:", "POST /upload 524288\n", false},
        {"too large, refused before the body", large, "Expect: 100-continue", tooLarge, false},
        {"too large, body sent anyway", large, "Expect:", tooLarge, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlResult result = curl(dir, {"--verbose", "-H", c.expect, "--data-binary", "@" + c.file, base + "/upload"});
        // Without --fail curl also exits with 0 on an HTTP error, so this shows that a whole reply
        // arrived, even to a refused upload. The body tells the two outcomes apart.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err.find("< HTTP/1.1 100 Continue") != std::string::npos, c.continued) << result.err;
    }
}

TEST_F(HTTPServerCurlTest, EventStreamArrivesAsWritten) {
    // --no-buffer makes curl write each piece as it comes; otherwise the first event could stay in
    // its buffer while the loop below looks for it.
    CurlRun run = startCurl(dir, {"--no-buffer", "--include", base + "/events"});
    // The first event reaches curl's output while the stream is still open.
    bool first = false;
    // At most 500 waits of 10 ms, about 5 seconds, well inside curl's own limit of 20.
    for (int i = 0; i < 500 && !first; ++i) {
        first = readFile(run.out).find("data: one\n\n") != std::string::npos;
        if (!first) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(first);
    queue.sync([&] {
        ASSERT_EQ(streams.size(), 1u);
        streams[0]->write("event: request.state\ndata: {\"a\":1}\n\n");
        // Closing ends the reply, which lets curl exit with 0; on an open stream it would run into
        // its time limit.
        streams[0]->close();
    });
    EXPECT_EQ(run.wait(), 0) << readFile(run.err);
    std::string out = readFile(run.out);
    EXPECT_EQ(out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(out.find("content-type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
    // The first empty line ends the headers, and the + 4 skips it. Comparing all the rest shows
    // that nothing was added before, between or after the two events.
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "data: one\n\nevent: request.state\ndata: {\"a\":1}\n\n");
}
