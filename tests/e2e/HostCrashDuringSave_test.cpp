// The built test host dies part-way through writing a notebook document; the
// next start on the same data folder clears the half-written temporary file
// and keeps the document that was saved before.

#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Three host processes take turns on one data folder: the first saves a small document, the second
// runs under a file-size limit and dies on a larger one, and the third runs without a limit and is
// inspected. Each start waits for the host's output and reads the port from it, so requests go to
// the current process. The access token comes from the first run alone and is used again in the
// later ones. The limit is 1 MiB (1048576 bytes) and covers every file the second host writes.
constexpr size_t kFileSizeLimit = 1 << 20;

std::string document(const std::string& title) {
    return Json{{"id", "nb1"},   {"title", title},  {"hostID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                {"folder", "f"}, {"createdAt", 0}, {"updatedAt", 1}}
        .dump();
}

// The temporary names in a folder (its entries beginning with a dot).
std::vector<std::string> hidden(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : files::listFolder(folder))
        if (name.starts_with(".")) names.push_back(name);
    return names;
}

struct CrashTest : ::testing::Test {
    // Declared before the paths built from it, and destroyed after the host, which still uses the
    // folder.
    TempDir root;
    std::string dataDir = root.file("data");
    std::string codingRoot = root.file("code");
    // Where the host keeps what is uploaded as nb1; the temporary file is made here too, next to
    // notebook.json.
    std::string folder = root.file("data/notebooks/nb1");
    std::unique_ptr<ChildProgram> host;
    uint16_t port = 0;

    void SetUp() override {
        if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
        files::mkdirs(codingRoot);
    }

    // The test host on this test's folders; wrapper: programs put before it (prlimit and its options).
    void start(std::vector<std::string> wrapper = {}) {
        std::vector<std::string> arguments(wrapper.begin(), wrapper.end());
        std::string executable = TestHostProcess::programPath();
        // A wrapper's first entry becomes the program and the host's path moves behind the
        // wrapper's options: prlimit --fsize=1048576 --core=0 -- <host> --port 0 --pairing-code.
        if (!arguments.empty()) {
            executable = arguments.front();
            arguments.erase(arguments.begin());
            arguments.push_back(TestHostProcess::programPath());
        }
        arguments.insert(arguments.end(), {"--port", "0", "--pairing-code"});
        host = std::make_unique<ChildProgram>(
            executable, arguments,
            std::map<std::string, std::string>{{"SCRIVLET_DATA_DIR", dataDir}, {"SCRIVLET_CODING_ROOT", codingRoot}});
        ASSERT_TRUE(host->waitForText("pairing-code ", 20s)) << host->output() << host->errors();
        const std::string out = host->output();
        // The marker is 20 characters long, so the number starts right behind it and stoi stops at
        // the first non-digit. The line must be in the output by the time the pairing code is.
        port = static_cast<uint16_t>(std::stoi(out.substr(out.find("listening 127.0.0.1:") + 20)));
    }
    std::string pair() {
        const std::string out = host->output();
        const size_t at = out.find("pairing-code ") + 13;
        RawReply reply = request(port, "POST", "/api/pair",
                                 Json{{"code", out.substr(at, out.find('\n', at) - at)}, {"label", "iPad"}}.dump(),
                                 {{"content-type", "application/json"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body, nullptr, false).value("token", "");
    }
    RawReply upload(const std::string& token, const std::string& bytes) {
        return request(port, "PUT", "/api/sync/notebooks/nb1", bytes,
                       {{"authorization", "Bearer " + token}, {"content-type", "application/json"}});
    }
};

}  // namespace

TEST_F(CrashTest, AHostThatDiesWhileSavingANotebookLeavesNoTemporaryFileAfterItsRestart) {
    const std::string prlimit = findOnPath("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed";

    start();
    const std::string token = pair();
    const std::string saved = document("saved before");
    ASSERT_EQ(upload(token, saved).status, 200);
    ASSERT_TRUE(host->terminate());
    ASSERT_TRUE(host->waitForExit(10s));

    // Past the file-size limit the kernel ends the host with SIGXFSZ, in the
    // middle of writing the temporary file, as a kill -9 would.
    start({prlimit, "--fsize=" + std::to_string(kFileSizeLimit), "--core=0", "--"});
    // The title alone is 2097152 bytes, so the write is certain to cross the limit.
    const std::string big = document(std::string(2 * kFileSizeLimit, 'x'));
    try {
        upload(token, big);
    } catch (const std::exception&) {
        // No reply: the host is gone.
    }
    auto exit = host->waitForExit(10s);
    ASSERT_TRUE(exit);
    // prlimit replaces itself with the host, so the signal seen here is the host's own.
    ASSERT_TRUE(exit->signaled) << exit->status();
    EXPECT_EQ(exit->status(), SIGXFSZ);
    const auto left = hidden(folder);
    ASSERT_EQ(left.size(), 1u) << "the crash left no temporary file to clear";
    EXPECT_TRUE(left[0].starts_with(".notebook.json.tmp-")) << left[0];
    struct stat info {};
    ASSERT_EQ(::stat(files::join(folder, left[0]).c_str(), &info), 0);
    // The write that crosses the limit is cut short at it, and the next one raises the signal,
    // which leaves exactly 1048576 bytes.
    EXPECT_EQ(static_cast<size_t>(info.st_size), kFileSizeLimit);

    // The folder is checked as soon as this returns, so the clearing has to be done before the
    // host prints its pairing code.
    start();
    EXPECT_EQ(hidden(folder), std::vector<std::string>{});
    EXPECT_EQ(files::readAll(files::join(folder, "notebook.json")), saved);
    // No new pairing: the first run's token must still be accepted after both restarts.
    RawReply read = request(port, "GET", "/api/sync/notebooks/nb1", "", {{"authorization", "Bearer " + token}});
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, saved);
    ASSERT_TRUE(host->terminate());
}
