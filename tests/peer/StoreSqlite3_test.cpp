// The store's files as outside tools see them: the sqlite3 shell reads the
// schema, openssl recomputes the stored token digests, a shell holding the
// write lock meets a run in progress, and shells that come and go read the
// database of a running host.

#include "host/Hub.h"
#include "host/Store.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "support/HostHarness.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/RecordingEngine.h"
#include "support/StoreTestSupport.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace scrivlet;
using scrivlet::testing::TempDir;

namespace {

struct Output {
    int status = -1;
    std::string out;
};

// Runs a program with arguments (no shell) and collects its standard output.
Output runTool(const std::vector<std::string>& argv) {
    Output result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return result;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// An interactive sqlite3 shell: statements go to its standard input as the
// owner would type them, and its answers are read back.
class Sqlite3Shell {
public:
    Sqlite3Shell(const std::string& sqlite3, const std::string& database) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> argv = {sqlite3, "-batch", database};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, sqlite3.c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0) pid_ = -1;
    }
    ~Sqlite3Shell() {
        closeInput();
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }
    void type(const std::string& text) {
        if (input_ >= 0) [[maybe_unused]] auto n = ::write(input_, text.data(), text.size());
    }
    // What the shell wrote, once it holds `text`; waits at most 10 s.
    std::string readUntil(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{output_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            seen_.append(buffer, size_t(n));
        }
        return seen_;
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string seen_;
};

const char* kSqlite3 = "/usr/bin/sqlite3";
const char* kOpenSSL = "/usr/bin/openssl";

}  // namespace

TEST(StoreSqlite3, SchemaOfANewDatabase) {
    if (::access(kSqlite3, X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed at " << kSqlite3;
    TempDir dir;
    { Store store(dir.path()); }
    Output schema = runTool({kSqlite3, dir.file("scrivlet.db"), ".schema"});
    ASSERT_EQ(schema.status, 0);
    EXPECT_GOLDEN("store/schema.sql", schema.out);
    Output mode = runTool({kSqlite3, dir.file("scrivlet.db"), "PRAGMA journal_mode;"});
    EXPECT_EQ(mode.out, "wal\n");
}

TEST(StoreSqlite3, SchemaOfAMigratedDatabase) {
    if (::access(kSqlite3, X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed at " << kSqlite3;
    TempDir dir;
    std::string fixture = scrivlet::testing::sourceDir() + "/tests/fixtures/store/old-submissions.sql";
    // The old database is made by the sqlite3 shell itself, not by our layer.
    ASSERT_EQ(runTool({kSqlite3, dir.file("scrivlet.db"), ".read " + fixture}).status, 0);
    { Store store(dir.path()); }
    Output schema = runTool({kSqlite3, dir.file("scrivlet.db"), ".schema submissions"});
    ASSERT_EQ(schema.status, 0);
    EXPECT_GOLDEN("store/schema-migrated-submissions.sql", schema.out);
    Output row = runTool({kSqlite3, dir.file("scrivlet.db"),
                          "SELECT request_id, snapshot_pruned, mode, quote(context) FROM submissions;"});
    EXPECT_EQ(row.out, "req_old|0|discuss|''\n");
}

TEST(StoreSqlite3, StoredTokenDigestsMatchOpenSSL) {
    if (::access(kSqlite3, X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed at " << kSqlite3;
    if (::access(kOpenSSL, X_OK) != 0) GTEST_SKIP() << "openssl is not installed at " << kOpenSSL;
    TempDir dir;
    std::string token;
    {
        Store store(dir.path());
        token = store.issueToken("Ana's iPad");
    }
    files::writeAtomic(dir.file("token.txt"), token);
    Output digest = runTool({kOpenSSL, "dgst", "-sha256", "-r", dir.file("token.txt")});
    ASSERT_EQ(digest.status, 0);
    ASSERT_GE(digest.out.size(), 64u);
    Output stored = runTool({kSqlite3, dir.file("scrivlet.db"), "SELECT lower(hex(token_hash)), label FROM tokens;"});
    EXPECT_EQ(stored.out, digest.out.substr(0, 64) + "|Ana's iPad\n");
    EXPECT_EQ(stored.out.find(token), std::string::npos);
}

// The owner left a sqlite3 shell inside BEGIN IMMEDIATE during a run: the
// hub's writes wait out the busy time-out once, not once each, the run's
// events still reach the tablet, and once the shell commits the answer is
// stored and the request answered. A short time-out keeps the test quick.
TEST(StoreSqlite3, AShellHoldingTheWriteLockDuringARun) {
    if (::access(kSqlite3, X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed at " << kSqlite3;
    constexpr auto kLockWait = std::chrono::milliseconds(300);
    TempDir dir;
    Store store(dir.path(), nowMillis, kLockWait);
    SerialQueue queue{"scrivlet.host.test"};
    ManualScheduler scheduler;
    auto hub = Hub::make(store, queue, scheduler, 90);
    auto engine = std::make_shared<scrivlet::testing::RecordingEngine>();
    engine->onDeliver = [&](const HostSubmission& s) { hub->markDelivered(s.requestID); };
    hub->setEngine("headless", engine);
    std::vector<std::string> logs;
    hub->setLog([&](const std::string& line) { logs.push_back(line); });
    size_t heard = 0;
    auto stop = hub->subscribe([&](const HostEventRecord&) { ++heard; });
    store.createNotebook("nb1", "proj", "headless");
    ASSERT_EQ(hub->submit({"r1", "nb1", 1, "page", "discuss", "", "png"}).kind, SubmitResult::Kind::accepted);
    heard = 0;

    Sqlite3Shell shell(kSqlite3, dir.file("scrivlet.db"));
    ASSERT_TRUE(shell.started());
    shell.type("BEGIN IMMEDIATE;\nINSERT INTO settings (key, value) VALUES ('owner', 'editing');\nSELECT 'locked';\n");
    ASSERT_NE(shell.readUntil("locked\n").find("locked\n"), std::string::npos) << shell.readUntil("");

    auto start = std::chrono::steady_clock::now();
    hub->acknowledge("r1");
    for (int i = 0; i < 10; ++i) hub->batch([&] { hub->progress("r1", "note " + std::to_string(i)); });
    EXPECT_TRUE(hub->reply("r1", "the answer", true, std::nullopt, Json::object()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * kLockWait);
    EXPECT_EQ(heard, 11u);
    EXPECT_TRUE(store.replies("r1").empty());
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.find("could not store") != std::string::npos; }),
              1);

    shell.type("COMMIT;\nSELECT 'released';\n");
    ASSERT_NE(shell.readUntil("released\n").find("released\n"), std::string::npos);
    scheduler.advance(Hub::kStateRetryInterval);
    EXPECT_EQ(store.submission("r1")->state, RequestState::answered);
    ASSERT_EQ(store.replies("r1").size(), 1u);
    EXPECT_EQ(heard, 13u);  // the block and "answered", now stored
    shell.closeInput();

    // What the shell sees: its own edit, the answer and every event of the run.
    Output seen = runTool({kSqlite3, dir.file("scrivlet.db"),
                           "SELECT value FROM settings WHERE key = 'owner'; SELECT markdown FROM replies; "
                           "SELECT COUNT(*) FROM events;"});
    EXPECT_EQ(seen.out, "editing\nthe answer\n15\n");
}

// The owner's sqlite3 shell sits inside BEGIN IMMEDIATE while the host starts
// and its tidy finds three failed pages' pictures due: none may go while
// their rows cannot say so, or a retry would run Claude without its page.
// Once the shell lets go, the next day's tidy takes them and each retry is
// refused as pruned.
TEST(StoreSqlite3, AShellHoldingTheWriteLockOverTheStartUpTidy) {
    if (::access(kSqlite3, X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed at " << kSqlite3;
    using scrivlet::testing::HostHarness;
    using scrivlet::testing::HostHarnessOptions;
    HostHarness harness(HostHarnessOptions().unstarted().withStoreBusyTimeout(std::chrono::milliseconds(300)));
    const std::vector<std::string> ids = {"r1", "r2", "r3"};
    const std::vector<std::string> pictures = harness.onQueue([&] {
        Store& store = harness.host().store();
        store.createNotebook("nb1", "", "headless");
        std::vector<std::string> paths;
        for (const std::string& id : ids) {
            paths.push_back(*store.snapshotURL(store.insertSubmission({id, "nb1", 1, "page", "discuss", "", "png"})
                                                   .snapshotID));
        }
        store.db().run("UPDATE submissions SET state = 'failed', updated_at = ?", {store.now() - 40 * 86'400'000LL});
        return paths;
    });
    harness.ownerToken();  // issued before the shell takes the lock
    const std::string database = harness.dataDir() + "/scrivlet.db";
    auto rows = [&] {
        return runTool({kSqlite3, database, "SELECT request_id, snapshot_pruned FROM submissions ORDER BY 1;"}).out;
    };
    auto picturesLeft = [&] {
        return std::count_if(pictures.begin(), pictures.end(), [](const std::string& p) { return files::exists(p); });
    };

    Sqlite3Shell shell(kSqlite3, database);
    ASSERT_TRUE(shell.started());
    shell.type("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
    ASSERT_NE(shell.readUntil("locked\n").find("locked\n"), std::string::npos) << shell.readUntil("");
    ASSERT_NE(harness.host().start(), 0);
    harness.onQueue([] {});  // the start-up tidy was queued behind the start
    EXPECT_EQ(picturesLeft(), 3) << rows();
    EXPECT_EQ(rows(), "r1|0\nr2|0\nr3|0\n");
    for (const std::string& line : harness.logs()) EXPECT_EQ(line.find("tidied"), std::string::npos) << line;

    shell.type("COMMIT;\nSELECT 'released';\n");
    ASSERT_NE(shell.readUntil("released\n").find("released\n"), std::string::npos);
    shell.closeInput();
    harness.advance(ScrivletHost::kTidyInterval);
    EXPECT_TRUE(harness.waitForLog("tidied 3 old snapshot(s) and 0 old event(s)"))
        << ::testing::PrintToString(harness.logs());
    EXPECT_EQ(picturesLeft(), 0);
    EXPECT_EQ(rows(), "r1|1\nr2|1\nr3|1\n");
    for (const std::string& id : ids) {
        auto retried = harness.owner("POST", "/api/requests/" + id + "/retry");
        EXPECT_EQ(retried.status, 410) << id << ": " << retried.body;
    }
}

// The owner's shell, a database browser or a backup script opens the
// database while the host commits and checks tokens. Each takes the host's
// lock on the shared index for a sign that the database is in use; were the
// lock gone, the first of them would rebuild the index under the host, which
// would die in its next commit or lose what it wrote.
TEST(StoreSqlite3, ShellsReadingARunningHostLeaveItUpAndEveryWriteStored) {
    if (::access(kSqlite3, X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed at " << kSqlite3;
    if (!scrivlet::testing::TestHostProcess::available())
        GTEST_SKIP() << scrivlet::testing::TestHostProcess::programPath() << " is not built";
    using scrivlet::testing::RawReply;
    scrivlet::testing::TestHostProcess host;
    const std::map<std::string, std::string> owner = {{"authorization", "Bearer " + host.pair()},
                                                      {"content-type", "application/json"}};
    files::mkdirs(host.codingRoot() + "/proj");
    const std::string database = host.dataDir() + "/scrivlet.db";
    const std::string index = database + "-shm";

    ASSERT_EQ(scrivlet::testing::request(host.port(), "GET", "/api/status", "", owner).status, 200);
    EXPECT_EQ(scrivlet::testing::posixLocksOn(host.pid(), index), "READ 128 128") << "after a token check";

    // The shells read while the host commits and checks tokens.
    constexpr int kReads = 200;
    std::atomic<bool> hostAnswers{true};
    std::atomic<int> reads{0};
    int failedReads = 0;
    std::thread shells([&] {
        for (; reads < kReads && hostAnswers; ++reads) {
            if (runTool({kSqlite3, database, "SELECT COUNT(*) FROM notebooks;"}).status != 0) ++failedReads;
        }
    });
    // A host that is gone answers with status 0.
    auto ask = [&](std::string_view method, const std::string& target, std::string_view body) {
        try {
            return scrivlet::testing::request(host.port(), method, target, body, owner);
        } catch (const std::exception&) {
            return RawReply{};
        }
    };
    int acknowledged = 0;
    RawReply refused;
    for (int i = 0; hostAnswers && reads < kReads; ++i) {
        RawReply made = ask("PUT", "/api/notebooks/nb" + std::to_string(i), R"({"folder":"proj"})");
        RawReply status = made.status == 201 ? ask("GET", "/api/status", "") : RawReply{};
        if (made.status == 201) ++acknowledged;
        if (status.status != 200) {
            refused = made.status == 201 ? status : made;
            hostAnswers = false;
        }
    }
    shells.join();
    EXPECT_TRUE(hostAnswers) << "after " << reads << " reads and " << acknowledged << " writes: " << refused.status
                             << " " << refused.body;
    EXPECT_EQ(failedReads, 0);
    EXPECT_GT(acknowledged, 0);
    EXPECT_EQ(scrivlet::testing::posixLocksOn(host.pid(), index), "READ 128 128");
    EXPECT_TRUE(host.stop()) << "the host did not end on its own";
    // Every write acknowledged is stored, and nothing else.
    EXPECT_EQ(runTool({kSqlite3, database, "SELECT COUNT(*) FROM notebooks WHERE notebook_id LIKE 'nb%';"}).out,
              std::to_string(acknowledged) + "\n");
    EXPECT_EQ(runTool({kSqlite3, database, "PRAGMA integrity_check;"}).out, "ok\n");
}
