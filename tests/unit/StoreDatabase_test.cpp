// The SQLite layer, the schema script and the migration of old databases.

#include "platform/Files.h"
#include "support/Paths.h"
#include "support/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

std::string fixture(const std::string& name) {
    return files::readAll(scrivlet::testing::sourceDir() + "/tests/fixtures/store/" + name);
}

std::vector<std::string> columns(Database& db, const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : db.query("PRAGMA table_info(" + table + ")")) names.push_back(*row.at("name").asText());
    return names;
}

}  // namespace

TEST(StoreDatabase, OpeningInsideAMissingFolderFailsWithThePath) {
    TempDir dir;
    std::string path = dir.file("missing/scrivlet.db");
    EXPECT_EQ(storeErrorOf([&] { Database db(path); }), "could not open the database at " + path);
}

TEST(StoreDatabase, ValuesBindAndReadBackByType) {
    TempDir dir;
    Database db(dir.file("t.db"));
    db.exec("CREATE TABLE t (v);");

    struct Case {
        const char* name;
        SQLValue bound;
        SQLValue read;
        const char* typeofText;
    };
    const std::string invalid = "a\xff" "b";
    const Case cases[] = {
        {"integer", SQLValue::integer(std::numeric_limits<int64_t>::min()),
         SQLValue::integer(std::numeric_limits<int64_t>::min()), "integer"},
        {"text", SQLValue::text("h\xc3\xa9llo"), SQLValue::text("h\xc3\xa9llo"), "text"},
        {"empty text", SQLValue::text(""), SQLValue::text(""), "text"},
        {"invalid UTF-8 is repaired", SQLValue::text(invalid), SQLValue::text("a\xef\xbf\xbd" "b"), "text"},
        {"blob with zero bytes", SQLValue::blob(std::string("\0\x01", 2)), SQLValue::blob(std::string("\0\x01", 2)),
         "blob"},
        {"empty blob stays a blob", SQLValue::blob(""), SQLValue::blob(""), "blob"},
        {"null", SQLValue::null(), SQLValue::null(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.run("DELETE FROM t");
        db.run("INSERT INTO t (v) VALUES (?)", {c.bound});
        auto rows = db.query("SELECT v, typeof(v) AS kind FROM t");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at("v"), c.read);
        EXPECT_EQ(*rows[0].at("kind").asText(), c.typeofText);
    }

    // There is no floating-point case: a REAL cell reads as null.
    auto real = db.query("SELECT 1.5 AS r");
    EXPECT_TRUE(real.at(0).at("r").isNull());
}

TEST(StoreDatabase, ArgumentsBeyondTheParametersAreDroppedAndMissingOnesAreNull) {
    TempDir dir;
    Database db(dir.file("t.db"));
    auto rows = db.query("SELECT ? AS a, ? AS b", {1});
    EXPECT_EQ(rows.at(0).at("a"), SQLValue::integer(1));
    EXPECT_TRUE(rows.at(0).at("b").isNull());
    rows = db.query("SELECT ? AS a", {1, "extra"});
    EXPECT_EQ(rows.at(0).at("a"), SQLValue::integer(1));
}

TEST(StoreDatabase, ALaterColumnOfTheSameNameWins) {
    TempDir dir;
    Database db(dir.file("t.db"));
    auto rows = db.query("SELECT 1 AS x, 2 AS x");
    EXPECT_EQ(rows.at(0).at("x"), SQLValue::integer(2));
}

TEST(StoreDatabase, RunOfAStatementThatReturnsARowFails) {
    TempDir dir;
    Database db(dir.file("t.db"));
    EXPECT_NE(storeErrorOf([&] { db.run("SELECT 1"); }), "(no error)");
}

TEST(StoreDatabase, AQueryThatFailsPartWayReturnsNoRows) {
    TempDir dir;
    Database db(dir.file("t.db"));
    // Rows 1 and 2 come out before row 3 overflows abs().
    const char* sql =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
        "SELECT CASE WHEN x < 3 THEN x ELSE abs(-9223372036854775807 - 1) END AS v FROM c";
    EXPECT_EQ(storeErrorOf([&] { db.query(sql); }), "integer overflow");
}

TEST(StoreDatabase, SyntaxErrorsCarrySQLitesMessage) {
    TempDir dir;
    Database db(dir.file("t.db"));
    EXPECT_EQ(storeErrorOf([&] { db.query("SELECT * FROM nowhere"); }), "no such table: nowhere");
    EXPECT_EQ(storeErrorOf([&] { db.exec("CREATE TABLE"); }), "incomplete input");
}

TEST(StoreDatabase, EveryOperationFailsOnceClosed) {
    TempDir dir;
    Database db(dir.file("t.db"));
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(storeErrorOf([&] { db.run("CREATE TABLE t (v)"); }), "database is closed");
    EXPECT_EQ(storeErrorOf([&] { db.query("SELECT 1"); }), "database is closed");
    EXPECT_EQ(storeErrorOf([&] { db.exists("SELECT 1"); }), "database is closed");
    EXPECT_EQ(storeErrorOf([&] { db.exec("SELECT 1;"); }), "database is closed");
    EXPECT_EQ(storeErrorOf([&] { db.lastInsertRowID(); }), "database is closed");
    db.close();  // closing twice does nothing
}

TEST(StoreDatabase, TransactionRollsBackWhenItsBodyThrows) {
    TempDir dir;
    Database db(dir.file("t.db"));
    db.exec("CREATE TABLE t (v INTEGER PRIMARY KEY);");
    EXPECT_NE(storeErrorOf([&] {
                  db.transaction([&] {
                      db.run("INSERT INTO t VALUES (1)");
                      db.run("INSERT INTO t VALUES (1)");  // primary key
                  });
              }),
              "(no error)");
    EXPECT_TRUE(db.query("SELECT * FROM t").empty());
    db.transaction([&] { db.run("INSERT INTO t VALUES (2)"); });
    EXPECT_EQ(db.query("SELECT * FROM t").size(), 1u);
}

// Statements are kept between calls; each call must still behave as if its
// statement were compiled afresh.
TEST(StoreDatabase, KeptStatementsStartEachCallClean) {
    TempDir dir;
    Database db(dir.file("t.db"));
    db.exec("CREATE TABLE t (v INTEGER PRIMARY KEY);");

    // Arguments of an earlier call never linger.
    const char* pair = "SELECT ? AS a, ? AS b";
    db.query(pair, {1, 2});
    auto rows = db.query(pair, {3});
    EXPECT_EQ(rows.at(0).at("a"), SQLValue::integer(3));
    EXPECT_TRUE(rows.at(0).at("b").isNull());

    // A failed run leaves its statement usable, and holds no lock: the table
    // can still be dropped after a run that stopped on a row.
    const char* insert = "INSERT INTO t VALUES (?)";
    db.run(insert, {1});
    EXPECT_NE(storeErrorOf([&] { db.run(insert, {1}); }), "(no error)");
    EXPECT_EQ(db.run(insert, {2}), 1);
    EXPECT_NE(storeErrorOf([&] { db.run("SELECT v FROM t"); }), "(no error)");
    EXPECT_EQ(storeErrorOf([&] { db.query("SELECT CASE WHEN v = 2 THEN abs(-9223372036854775807 - 1) END FROM t"); }),
              "integer overflow");
    db.exec("BEGIN; DELETE FROM t WHERE v = 1; COMMIT;");
    EXPECT_EQ(db.query("SELECT v FROM t").size(), 1u);

    // A kept statement sees a changed table.
    db.exec("ALTER TABLE t ADD COLUMN w TEXT NOT NULL DEFAULT 'x';");
    rows = db.query("SELECT * FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("w"), SQLValue::text("x"));
    db.exec("DROP TABLE t;");
    EXPECT_EQ(storeErrorOf([&] { db.query("SELECT * FROM t"); }), "no such table: t");

    db.close();
    EXPECT_EQ(storeErrorOf([&] { db.query(pair, {1, 2}); }), "database is closed");
}

TEST(StoreDatabase, ExistsAnswersWhetherAStatementYieldsARow) {
    TempDir dir;
    Database db(dir.file("t.db"));
    db.exec("CREATE TABLE t (k BLOB PRIMARY KEY, label TEXT); INSERT INTO t VALUES (x'00ff', 'a'), (x'01', 'b');");
    const char* sql = "SELECT 1 FROM t WHERE k = ?";
    EXPECT_TRUE(db.exists(sql, {SQLValue::blob(std::string("\0\xff", 2))}));
    EXPECT_FALSE(db.exists(sql, {SQLValue::blob(std::string("\0", 1))}));
    EXPECT_FALSE(db.exists(sql));  // an unbound argument is NULL
    EXPECT_TRUE(db.exists("SELECT label FROM t"));
    EXPECT_EQ(storeErrorOf([&] { db.exists("SELECT 1 FROM nowhere"); }), "no such table: nowhere");
    EXPECT_EQ(storeErrorOf([&] { db.exists("SELECT abs(-9223372036854775807 - 1)"); }), "integer overflow");

    // Stopping at the first of several rows holds no read lock afterwards:
    // another connection can still write and checkpoint.
    Database other(dir.file("t.db"));
    db.exec("PRAGMA journal_mode=WAL;");
    EXPECT_TRUE(db.exists("SELECT label FROM t"));
    other.run("INSERT INTO t VALUES (x'02', 'c')");
    EXPECT_EQ(other.query("PRAGMA wal_checkpoint(TRUNCATE)").at(0).at("busy"), SQLValue::integer(0));
    EXPECT_TRUE(db.exists(sql, {SQLValue::blob("\x02")}));
}

// The same statement text from several threads at once: a statement in use
// is never handed to a second caller.
TEST(StoreDatabase, AStatementInUseIsNotSharedBetweenCallers) {
    TempDir dir;
    Database db(dir.file("t.db"));
    const char* sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50) "
                      "SELECT ? AS id, count(*) AS n FROM c";
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto rows = db.query(sql, {t * 1000 + i});
                if (rows.size() != 1 || rows[0].at("id") != SQLValue::integer(t * 1000 + i) ||
                    rows[0].at("n") != SQLValue::integer(50))
                    ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(StoreDatabase, AReadTransactionSeesOneSnapshotAndEndsWithItsScope) {
    TempDir dir;
    Database db(dir.file("t.db"));
    db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER);");
    Database other(dir.file("t.db"));
    auto count = [&] { return *db.query("SELECT count(*) AS n FROM t").front().at("n").asInt(); };
    {
        Database::ReadTransaction reading(db);
        EXPECT_EQ(count(), 0);
        other.run("INSERT INTO t VALUES (1)");  // a writer is not blocked by the reader
        EXPECT_EQ(count(), 0);
    }
    EXPECT_EQ(count(), 1);
    // Back in autocommit: a write transaction starts, and the other
    // connection can write once it ends.
    db.transaction([&] { db.run("INSERT INTO t VALUES (2)"); });
    other.run("INSERT INTO t VALUES (3)");
    EXPECT_EQ(count(), 3);

    // Inside a write transaction it neither commits nor ends it.
    EXPECT_THROW(db.transaction([&] {
        db.run("INSERT INTO t VALUES (4)");
        { Database::ReadTransaction reading(db); }
        db.run("INSERT INTO t VALUES (5)");
        throw std::runtime_error("undo");
    }),
                 std::runtime_error);
    EXPECT_EQ(count(), 3);

    db.close();
    EXPECT_NO_THROW({ Database::ReadTransaction reading(db); });
}

// Another connection (another program, for the store) holds the write lock.
// Short time-outs keep the test quick; the waits are measured only against
// them, with room to spare.
TEST(StoreDatabase, ALockHeldElsewhereIsWaitedForOnlyOnceInARow) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kTimeout = std::chrono::milliseconds(400);
    TempDir dir;
    Database db(dir.file("t.db"), kTimeout);
    db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER);");
    Database other(dir.file("t.db"));
    other.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (0);");
    auto timed = [](auto&& step) {
        auto start = Clock::now();
        std::string error = storeErrorOf(step);
        return std::make_pair(error, Clock::now() - start);
    };

    auto [first, firstWait] = timed([&] { db.run("INSERT INTO t VALUES (1)"); });
    EXPECT_EQ(first, "database is locked");
    EXPECT_GE(firstWait, kTimeout);
    EXPECT_TRUE(db.lockedElsewhere());

    // Behind it: writes, a transaction's start, a batch of statements, all at once.
    auto start = Clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(storeErrorOf([&] { db.run("INSERT INTO t VALUES (2)"); }), "database is locked");
    EXPECT_EQ(storeErrorOf([&] { db.exec("BEGIN IMMEDIATE"); }), "database is locked");
    EXPECT_EQ(storeErrorOf([&] { db.transaction([&] { db.run("INSERT INTO t VALUES (3)"); }); }),
              "database is locked");
    EXPECT_LT(Clock::now() - start, kTimeout);
    // Reads go on beside the lock and do not count as its end.
    EXPECT_EQ(*db.query("SELECT COUNT(*) AS n FROM t").at(0).at("n").asInt(), 0);
    EXPECT_TRUE(db.lockedElsewhere());

    // Once a busy time-out has passed, one write may wait its full time again.
    std::this_thread::sleep_for(kTimeout);
    auto [again, againWait] = timed([&] { db.run("INSERT INTO t VALUES (4)"); });
    EXPECT_EQ(again, "database is locked");
    EXPECT_GE(againWait, kTimeout);

    // The lock goes: the next write gets through, not turned away, and ends the rule.
    other.exec("COMMIT");
    EXPECT_EQ(storeErrorOf([&] { db.run("INSERT INTO t VALUES (5)"); }), "(no error)");
    EXPECT_FALSE(db.lockedElsewhere());
    EXPECT_EQ(*db.query("SELECT COUNT(*) AS n FROM t").at(0).at("n").asInt(), 2);

    // A later lock is waited for in full once more.
    other.exec("BEGIN IMMEDIATE");
    auto [later, laterWait] = timed([&] { db.run("INSERT INTO t VALUES (6)"); });
    EXPECT_EQ(later, "database is locked");
    EXPECT_GE(laterWait, kTimeout);
    other.exec("ROLLBACK");
}

// The commit mark: the same while nothing is committed, new after every
// commit, ours or another connection's, and nothing when it cannot be told.
TEST(StoreDatabase, TheCommitMarkMovesWithEveryCommitAndOnlyThen) {
    TempDir dir;
    const std::string path = dir.file("t.db");
    Database db(path);
    db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v);");
    auto mark = db.commitMark();
    ASSERT_TRUE(mark);
    db.query("SELECT * FROM t");
    EXPECT_EQ(db.commitMark(), mark) << "a read is no commit";

    db.run("INSERT INTO t VALUES (1)");
    auto afterOwn = db.commitMark();
    ASSERT_TRUE(afterOwn);
    EXPECT_NE(afterOwn, mark);

    {
        Database other(path);
        other.run("DELETE FROM t");
        EXPECT_NE(db.commitMark(), afterOwn) << "another connection's commit";
        // A checkpoint that starts the log over, then a commit of the same size.
        auto beforeRestart = db.commitMark();
        other.exec("PRAGMA wal_checkpoint(TRUNCATE);");
        other.run("INSERT INTO t VALUES (1)");
        EXPECT_NE(db.commitMark(), beforeRestart);
    }

    db.transaction([&] {
        db.run("INSERT INTO t VALUES (2)");
        EXPECT_EQ(db.commitMark(), std::nullopt) << "inside a transaction";
    });
    EXPECT_TRUE(db.commitMark());
    db.close();
    EXPECT_EQ(db.commitMark(), std::nullopt);

    Database rollback(dir.file("r.db"));
    rollback.exec("CREATE TABLE t (v);");
    EXPECT_EQ(rollback.commitMark(), std::nullopt) << "not in WAL mode";
}

TEST(StoreSchema, RunsTwiceWithoutChangeAndEnforcesItsKeys) {
    TempDir dir;
    {
        Store store(dir.path());
        store.db().run("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    }
    Store store(dir.path());
    Database& db = store.db();
    EXPECT_EQ(*store.setting("k"), "v");
    EXPECT_EQ(*db.query("PRAGMA journal_mode").at(0).at("journal_mode").asText(), "wal");
    EXPECT_EQ(*db.query("PRAGMA foreign_keys").at(0).at("foreign_keys").asInt(), 1);

    // Foreign keys are on for this connection.
    EXPECT_NE(storeErrorOf([&] {
                  db.run("INSERT INTO replies (request_id, seq, markdown, final, created_at) VALUES ('nope', 1, '', 1, 0)");
              }),
              "(no error)");
    EXPECT_NE(storeErrorOf([&] {
                  db.run("INSERT INTO submissions (request_id, notebook_id, revision, snapshot_id, selection, state, "
                         "created_at, updated_at) VALUES ('r', 'missing', 1, 's', 'page', 'queued', 0, 0)");
              }),
              "(no error)");

    // Event ids only grow, even after the newest row is deleted.
    db.run("INSERT INTO events (type, payload, created_at) VALUES ('a', '{}', 0)");
    int64_t first = db.lastInsertRowID();
    db.run("DELETE FROM events WHERE id = ?", {first});
    db.run("INSERT INTO events (type, payload, created_at) VALUES ('b', '{}', 0)");
    EXPECT_GT(db.lastInsertRowID(), first);

    EXPECT_EQ(columns(db, "submissions"),
              (std::vector<std::string>{"request_id", "notebook_id", "revision", "snapshot_id", "selection", "state",
                                        "created_at", "updated_at", "snapshot_pruned", "mode", "context"}));
}

TEST(StoreSchema, AnOldSubmissionsTableGainsItsColumnsOnce) {
    TempDir dir;
    {
        Database old(dir.file("scrivlet.db"));
        old.exec(fixture("old-submissions.sql"));
    }
    int64_t versionAfterMigration = 0;
    {
        Store store(dir.path());
        EXPECT_EQ(columns(store.db(), "submissions"),
                  (std::vector<std::string>{"request_id", "notebook_id", "revision", "snapshot_id", "selection",
                                            "state", "created_at", "updated_at", "snapshot_pruned", "mode",
                                            "context"}));
        auto old = store.submission("req_old");
        ASSERT_TRUE(old);
        EXPECT_EQ(old->mode, "discuss");
        EXPECT_EQ(old->context, "");
        EXPECT_EQ(old->state, RequestState::answered);
        EXPECT_EQ(*store.db().query("SELECT snapshot_pruned FROM submissions").at(0).at("snapshot_pruned").asInt(), 0);
        EXPECT_EQ(store.replies("req_old").size(), 1u);
        versionAfterMigration = *store.db().query("PRAGMA schema_version").at(0).at("schema_version").asInt();
    }
    // ALTER TABLE bumps the schema version; a second open must not.
    Store again(dir.path());
    EXPECT_EQ(*again.db().query("PRAGMA schema_version").at(0).at("schema_version").asInt(), versionAfterMigration);
    EXPECT_TRUE(again.notebook("nb_old"));
}

TEST(StoreSchema, APartlyMigratedTableGainsOnlyWhatItLacks) {
    TempDir dir;
    {
        Database old(dir.file("scrivlet.db"));
        std::string script = fixture("old-submissions.sql");
        old.exec(script);
        old.exec("ALTER TABLE submissions ADD COLUMN snapshot_pruned INTEGER NOT NULL DEFAULT 0;");
        old.run("UPDATE submissions SET snapshot_pruned = 1");
    }
    Store store(dir.path());
    auto names = columns(store.db(), "submissions");
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(names[9], "mode");
    EXPECT_EQ(names[10], "context");
    EXPECT_EQ(*store.db().query("SELECT snapshot_pruned FROM submissions").at(0).at("snapshot_pruned").asInt(), 1);
}

// The queries of every status, every submission and the daily tidy read only
// the rows they need, so their cost does not grow with the pages ever
// submitted or the events ever sent. A store made before the indexes existed
// gains them when it is opened.
TEST(StoreSchema, SubmissionLookupsAndThePruneUseIndexesAlsoInOlderStores) {
    TempDir fresh;
    TempDir older;
    {
        Database old(older.file("scrivlet.db"));
        old.exec(fixture("old-submissions.sql"));
    }
    // As the store runs them: the open requests everywhere and of one
    // notebook, a notebook's newest submission, and whether it has any.
    struct Query {
        const char* sql;
        const char* index;  // the plan's search
        std::vector<SQLValue> args = {"nb", 1};
    } queries[] = {
        {"SELECT * FROM submissions WHERE state IN ('queued', 'delivered_to_transport', 'acknowledged') "
         "ORDER BY created_at, rowid",
         "INDEX submissions_open (state=?)"},
        {"SELECT * FROM submissions INDEXED BY submissions_open "
         "WHERE state IN ('queued', 'delivered_to_transport', 'acknowledged') "
         "AND notebook_id = ? ORDER BY created_at, rowid",
         "INDEX submissions_open (state=? AND notebook_id=?)"},
        {"SELECT * FROM submissions WHERE notebook_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?",
         "INDEX submissions_by_notebook (notebook_id=?)"},
        {"SELECT 1 AS ok FROM submissions WHERE notebook_id = ? LIMIT 1",
         "INDEX submissions_by_notebook (notebook_id=?)"},
        // The daily tidy, which the first request after a start waits behind:
        // the pictures due, those an earlier tidy marked but left on disk,
        // and the events past their days.
        {"SELECT snapshot_id FROM submissions WHERE state IN ('answered', 'failed') "
         "AND updated_at < ? AND snapshot_pruned = 0",
         "INDEX submissions_unpruned (snapshot_pruned=? AND state=? AND updated_at<?)",
         {1}},
        {"SELECT rowid, snapshot_id FROM submissions WHERE snapshot_pruned = 2 LIMIT ?",
         "INDEX submissions_unpruned (snapshot_pruned=?)", {1}},
        {"DELETE FROM events WHERE created_at < ?", "INDEX events_by_time (created_at<?)", {1}},
    };
    for (const std::string& path : {fresh.path(), older.path()}) {
        SCOPED_TRACE(path == fresh.path() ? "new store" : "older store");
        Store store(path);
        for (const Query& query : queries) {
            SCOPED_TRACE(query.sql);
            std::string plan;
            for (const SQLRow& row :
                 store.db().query(std::string("EXPLAIN QUERY PLAN ") + query.sql, query.args))
                plan += row.at("detail").asText().value_or("") + "; ";
            EXPECT_EQ(plan.find("SCAN "), std::string::npos) << plan;
            EXPECT_NE(plan.find(query.index), std::string::npos) << plan;
        }
    }
}
