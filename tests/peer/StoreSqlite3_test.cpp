// The store's files as outside tools see them: the sqlite3 shell reads the
// schema, openssl recomputes the stored token digests.

#include "host/Store.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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
