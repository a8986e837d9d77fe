// The data directory, notebooks, settings, artifact folders and the id rule.

#include "platform/Files.h"
#include "support/Paths.h"
#include "support/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// Holds the process umask at a given value for one scope. umask() returns the mask it replaces, so
// the constructor gets the old value in the same call, and the destructor puts it back even when a
// test leaves its scope early.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(StoreFolders, NewFoldersAre0700WhateverTheUmask) {
    // A mask of 0 strips nothing, so a folder made with the usual 0777 would stay open to
    // everyone, and 022 would leave 0755. Only 077 would give 0700 without any effort by the
    // store.
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        // Declared before the TempDir and the Store so that it is in force when they make folders.
        // Being destroyed last, it restores the old mask after both are gone.
        Umask umask(mask);
        TempDir dir;
        std::string dataDir = dir.file("a/b/data");
        Store store(dataDir);
        EXPECT_EQ(modeOf(dir.file("a")), 0700u);
        EXPECT_EQ(modeOf(dir.file("a/b")), 0700u);
        EXPECT_EQ(modeOf(dataDir), 0700u);
        EXPECT_EQ(modeOf(store.snapshotDir()), 0700u);
        EXPECT_EQ(store.snapshotDir(), dataDir + "/snapshots");
        EXPECT_TRUE(files::isRegularFile(dataDir + "/scrivlet.db"));

        std::string artifacts = store.artifactDir("nb_1");
        EXPECT_EQ(artifacts, dataDir + "/artifacts/nb_1");
        EXPECT_EQ(modeOf(dataDir + "/artifacts"), 0700u);
        EXPECT_EQ(modeOf(artifacts), 0700u);
    }
}

TEST(StoreFolders, AnExistingLooseDataDirectoryIsTightened) {
    TempDir dir;
    std::string dataDir = dir.file("data");
    ASSERT_EQ(::mkdir(dataDir.c_str(), 0755), 0);
    // The umask cuts the mode given to mkdir but not the one given to chmod. Under a umask of 077
    // mkdir alone would already give 0700 and the test would prove nothing.
    ASSERT_EQ(::chmod(dataDir.c_str(), 0755), 0);
    Store store(dataDir);
    EXPECT_EQ(modeOf(dataDir), 0700u);
}

TEST(StoreFolders, ADataDirectoryUnderAPlainFileFailsBeforeAnyDatabase) {
    TempDir dir;
    // The unnamed stream is closed at the end of the statement, so the file is on disk before the
    // store tries to use it as a folder.
    std::ofstream(dir.file("plain")) << "x";
    EXPECT_NE(storeErrorOf([&] { Store store(dir.file("plain/data")); }), "(no error)");
    EXPECT_FALSE(files::exists(dir.file("plain/data")));
}

TEST(StoreFolders, ArtifactFoldersRefuseBadIdsAndCreateNothing) {
    TempDir dir;
    Store store(dir.path());
    // Joined to the artifacts folder, "../x" and ".." would climb out of it, "a/b" would nest and
    // an empty id would name the folder itself.
    for (const char* bad : {"../x", "a/b", "..", "", "nb 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(storeErrorOf([&] { store.artifactDir(bad); }), "invalid notebook id");
    }
    // The id has to be checked before anything is made: not even the parent folder may appear.
    EXPECT_FALSE(files::exists(dir.file("artifacts")));
    // Asking again for a folder that now exists gives the same path and no error.
    EXPECT_EQ(store.artifactDir("nb_2"), store.artifactDir("nb_2"));
}

TEST(StoreIDs, TheIdRule) {
    struct Case {
        // A std::string, because a C string would end at the NUL: "a\0b" would arrive as "a",
        // which is valid.
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"a", true},
        {"nb_0123456789abcdef0123456789abcdef", true},
        {"A-Z_a-z-0-9", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {"nb 1", false},
        {"nb\n", false},  // no final line break slips through
        {"caf\xc3\xa9", false},
        {"a.b", false},
        {"a/b", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Store::isValidID(c.id), c.valid) << "id: " << c.id;
}

TEST(StoreNotebooks, CreateReadMoveAndList) {
    TempDir dir;
    int64_t now = 1'700'000'000'000;
    // The clock captures now by reference, so changing the variable moves the store's time.
    Store store(dir.path(), [&] { return now; });

    EXPECT_FALSE(store.notebook("nb_a"));
    HostNotebook a = store.createNotebook("nb_a", "proj/a", "headless");
    EXPECT_EQ(a.id, "nb_a");
    EXPECT_EQ(a.folder, "proj/a");
    EXPECT_EQ(a.engine, "headless");
    EXPECT_FALSE(a.started);
    EXPECT_EQ(a.createdAt, now);
    // 36 characters of lower-case hex digits and dashes, the length of a UUID in text form.
    EXPECT_EQ(a.claudeSessionID.size(), 36u);
    EXPECT_EQ(a.claudeSessionID.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(store.notebook("nb_a"), a);

    // Same millisecond: the later one still lists first.
    HostNotebook b = store.createNotebook("nb_b", "proj/b", "headless");
    EXPECT_NE(a.claudeSessionID, b.claudeSessionID);
    now += 5;
    HostNotebook c = store.createNotebook("nb_c", "proj/c", "headless");
    auto all = store.allNotebooks();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], c);
    EXPECT_EQ(all[1], b);
    EXPECT_EQ(all[2], a);

    // A duplicate id is refused and must not overwrite: the row read next still has its first
    // folder and engine.
    EXPECT_NE(storeErrorOf([&] { store.createNotebook("nb_a", "elsewhere", "other"); }), "(no error)");
    EXPECT_EQ(store.notebook("nb_a"), a);

    // Marked before the move, so that the move is seen to keep the flag along with the session id
    // and the creation time.
    store.markNotebookStarted("nb_a");
    HostNotebook moved = store.moveNotebook("nb_a", "proj/moved", "demo");
    EXPECT_EQ(moved.folder, "proj/moved");
    EXPECT_EQ(moved.engine, "demo");
    EXPECT_TRUE(moved.started);
    EXPECT_EQ(moved.claudeSessionID, a.claudeSessionID);
    EXPECT_EQ(moved.createdAt, a.createdAt);
    EXPECT_EQ(storeErrorOf([&] { store.moveNotebook("nb_missing", "x", "y"); }), "notebook not found");

    EXPECT_FALSE(store.hasSubmissions("nb_b"));
    store.insertSubmission({"req_1", "nb_b", 1, "page", "discuss", "", "png"});
    EXPECT_TRUE(store.hasSubmissions("nb_b"));
}

TEST(StoreNotebooks, RowsSurviveASecondStoreOnTheSameFolder) {
    TempDir dir;
    HostNotebook made;
    {
        // This store is destroyed at the end of the block, so the second one can only get the rows
        // from disk.
        Store store(dir.path());
        made = store.createNotebook("nb_a", "f", "headless");
        store.setSetting("inbox_notebook_id", "nb_a");
    }
    Store store(dir.path());
    EXPECT_EQ(store.notebook("nb_a"), made);
    EXPECT_EQ(store.setting("inbox_notebook_id"), "nb_a");
}

TEST(StoreNotebooks, RowsReadWithFallbacks) {
    // A value of the wrong type counts as absent: the integer id becomes "" and the text "1" does
    // not make started true.
    HostNotebook n = HostNotebook::fromRow({{"notebook_id", SQLValue::integer(3)}, {"started", SQLValue::text("1")}});
    EXPECT_EQ(n, (HostNotebook{"", "", "headless", "", false, 0}));
    EXPECT_EQ(n.json(), Json::parse(R"({"notebook_id":"","folder":"","engine":"headless","claude_session_id":"",
                                        "started":false,"created_at":0})"));
}

TEST(StoreSettings, AbsentThenReplaced) {
    TempDir dir;
    Store store(dir.path());
    EXPECT_FALSE(store.setting("inbox_notebook_id"));
    store.setSetting("inbox_notebook_id", "one");
    store.setSetting("inbox_notebook_id", "two");
    EXPECT_EQ(store.setting("inbox_notebook_id"), "two");
    // One row left means that the second value replaced the first and was not added beside it.
    EXPECT_EQ(store.db().query("SELECT * FROM settings").size(), 1u);
}

TEST(StoreNotebooks, AfterCloseLookupsAreEmptyAndWritesFail) {
    TempDir dir;
    Store store(dir.path());
    store.createNotebook("nb_a", "f", "headless");
    store.close();
    // The row was stored before the close, so the empty answer comes from the closed database and
    // not from a missing notebook.
    EXPECT_FALSE(store.notebook("nb_a"));
    EXPECT_TRUE(store.allNotebooks().empty());
    EXPECT_FALSE(store.hasSubmissions("nb_a"));
    EXPECT_FALSE(store.setting("k"));
    store.setSetting("k", "v");     // ignored
    store.markNotebookStarted("a");  // ignored
    // The two calls that return a notebook have nothing to hand back, so they report the closed
    // database, unlike the silent writes above.
    EXPECT_EQ(storeErrorOf([&] { store.createNotebook("nb_b", "f", "headless"); }), "database is closed");
    EXPECT_EQ(storeErrorOf([&] { store.moveNotebook("nb_a", "f", "headless"); }), "database is closed");
}
