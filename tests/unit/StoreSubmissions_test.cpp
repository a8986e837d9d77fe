// Submissions with their snapshot files, replies, events and pruning.

#include "platform/Files.h"
#include "support/Paths.h"
#include "support/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sys/stat.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of the store's timestamps.
constexpr int64_t kDay = 86'400'000;
// The time at which the fixture's clock starts. The prune tests set the clock back from here to
// make old rows, then prune as of kNow.
constexpr int64_t kNow = ClockedStore::start;

// Takes a copy and sorts it, because a folder listing comes in no fixed order and the snapshot
// names differ on each run.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A store with notebook nb_a already in it, because a submission must name an existing notebook or
// the foreign key refuses it.
struct Fixture : ClockedStore {
    Fixture() { store.createNotebook("nb_a", "a", "headless"); }

    // Fills in the fields that most tests do not care about: revision 1, selection "page", mode
    // "discuss" and no context. The snapshot id is chosen by the store, so tests take it from the
    // returned submission.
    HostSubmission submit(const std::string& id, std::string_view png = "png") {
        return store.insertSubmission({id, "nb_a", 1, "page", "discuss", "", png});
    }
    std::vector<std::string> snapshotFiles() const { return sorted(files::listFolder(store.snapshotDir())); }
};

}  // namespace

TEST(StoreSubmissions, InsertWritesAPrivateSnapshotAndAQueuedRow) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        // The mask covers both the opening of the store and the writing of the picture. With a
        // mask of 0, a file created with the usual 0666 would be readable by everyone, so the 0600
        // checked below has to come from the store itself.
        mode_t old = ::umask(mask);
        Fixture f;
        // The length is given because the bytes contain a NUL: without it the string would end
        // after 8 of its 10 bytes. Together with the 0xff at the end this shows that pictures are
        // handled as raw bytes and not as text.
        const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
        HostSubmission s = f.store.insertSubmission({"req_1", "nb_a", 7, "rect", "review", "near the top", png});
        ::umask(old);

        EXPECT_EQ(s.requestID, "req_1");
        EXPECT_EQ(s.notebookID, "nb_a");
        EXPECT_EQ(s.revision, 7);
        EXPECT_EQ(s.selection, "rect");
        EXPECT_EQ(s.mode, "review");
        EXPECT_EQ(s.context, "near the top");
        EXPECT_EQ(s.state, RequestState::queued);
        EXPECT_EQ(s.createdAt, kNow);
        EXPECT_EQ(s.updatedAt, kNow);
        EXPECT_EQ(s.snapshotID.size(), 36u);
        EXPECT_EQ(s.snapshotID.find_first_not_of("0123456789abcdef-"), std::string::npos);
        EXPECT_EQ(f.store.submission("req_1"), s);

        std::string path = *f.store.snapshotURL(s.snapshotID);
        EXPECT_EQ(path, f.store.snapshotDir() + "/" + s.snapshotID + ".png");
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(f.store.readSnapshot(s.snapshotID), png);
        EXPECT_EQ(f.snapshotFiles(), std::vector<std::string>{s.snapshotID + ".png"});  // no temporary file left
    }
}

TEST(StoreSubmissions, AnEmptyPictureGetsAnEmptyFile) {
    Fixture f;
    HostSubmission s = f.submit("req_note", "");
    // An empty file reads as an empty string, while a missing one reads as no value and would fail
    // this comparison.
    EXPECT_EQ(f.store.readSnapshot(s.snapshotID), "");
}

TEST(StoreSubmissions, AFailedInsertLeavesNoPictureBehind) {
    Fixture f;
    HostSubmission first = f.submit("req_1");
    // A second use of the id breaks the primary key; an unknown notebook the foreign key.
    EXPECT_NE(storeErrorOf([&] { f.store.insertSubmission({"req_1", "nb_a", 2, "page", "explore", "", "other"}); }),
              "(no error)");
    EXPECT_NE(storeErrorOf([&] { f.store.insertSubmission({"req_2", "nb_missing", 1, "page", "discuss", "", "x"}); }),
              "(no error)");
    EXPECT_EQ(f.store.submission("req_1"), first);
    EXPECT_FALSE(f.store.submission("req_2"));
    // Only the first picture is in the folder, so neither failed insert left a file behind, under
    // its final name or a temporary one.
    EXPECT_EQ(f.snapshotFiles(), std::vector<std::string>{first.snapshotID + ".png"});
}

TEST(StoreSubmissions, AnUnwritableSnapshotFolderFailsCleanly) {
    Fixture f;
    // A plain file in the folder's place makes the write fail for every user. Taking away write
    // permission would not stop a test run as root.
    ASSERT_TRUE(files::removeAll(f.store.snapshotDir()));
    std::ofstream(f.store.snapshotDir()) << "not a folder";
    EXPECT_NE(storeErrorOf([&] { f.submit("req_1"); }), "(no error)");
    // No row may exist without its picture, so the failed write must leave the request unknown to
    // the store.
    EXPECT_FALSE(f.store.submission("req_1"));
}

TEST(StoreSubmissions, SnapshotIdsOfAnotherFormNameNoFile) {
    Fixture f;
    // The third id has the right length of 36 but ends in a slash, and the last has 37 characters
    // and a letter that is not hex. A check of the length alone would let the slash through.
    for (const char* bad : {"../../scrivlet.db", "", "0123456789abcdef0123456789abcdef012/",
                            "0123456789abcdef0123456789abcdef0123x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(f.store.snapshotURL(bad));
        EXPECT_FALSE(f.store.readSnapshot(bad));
    }
    EXPECT_FALSE(f.store.readSnapshot("00000000-0000-4000-8000-000000000000"));  // right form, no file
}

TEST(StoreSubmissions, RowsReadWithFallbacksAndUnknownStates) {
    // A state name that is not known reads as unknown, and a revision stored as text gives 0: the
    // "3" is not parsed. The missing selection and mode become "page" and "discuss".
    HostSubmission s = HostSubmission::fromRow({{"state", SQLValue::text("cancelled")}, {"revision", SQLValue::text("3")}});
    EXPECT_EQ(s, (HostSubmission{"", "", 0, "", "page", "discuss", "", RequestState::unknown, 0, 0}));

    Fixture f;
    f.submit("req_1");
    // State names are matched with their case, so 'Queued' is not the queued state. The row can
    // still be read.
    f.store.db().run("UPDATE submissions SET state = 'Queued'");
    EXPECT_EQ(f.store.submission("req_1")->state, RequestState::unknown);
    // The snapshot id is new on each run, so it is spliced into the expected text. The context is
    // not part of the JSON.
    EXPECT_EQ(f.store.submission("req_1")->json(),
              Json::parse(R"({"request_id":"req_1","notebook_id":"nb_a","revision":1,"snapshot_id":")" +
                          f.store.submission("req_1")->snapshotID +
                          R"(","selection":"page","mode":"discuss","state":"unknown","created_at":1700000000000,
                              "updated_at":1700000000000})"));
}

TEST(StoreSubmissions, OpenAndLatestSubmissions) {
    Fixture f;
    f.store.createNotebook("nb_b", "b", "headless");
    f.submit("req_1");
    f.store.insertSubmission({"req_2", "nb_b", 1, "page", "discuss", "", "x"});  // same millisecond as req_1
    f.now += 10;
    f.submit("req_3");
    f.now += 10;
    f.submit("req_4");

    // A delivered request still counts as open, an answered one does not. That is why req_3 is in
    // the open lists below and req_4 is missing.
    f.store.setState("req_3", RequestState::deliveredToTransport);
    f.store.setState("req_4", RequestState::answered);
    // setState stamps the row with the current clock, here two steps of 10 ms after the start.
    // Pruning measures a picture's age from this time.
    EXPECT_EQ(f.store.submission("req_4")->updatedAt, kNow + 20);

    auto ids = [](const std::vector<HostSubmission>& list) {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s.requestID);
        return out;
    };
    // Open requests come oldest first, and of two from the same millisecond the one inserted first
    // leads. No notebook given means all notebooks.
    EXPECT_EQ(ids(f.store.openSubmissions(std::nullopt)), (std::vector<std::string>{"req_1", "req_2", "req_3"}));
    EXPECT_EQ(ids(f.store.openSubmissions(std::string("nb_a"))), (std::vector<std::string>{"req_1", "req_3"}));
    // This list runs the other way, newest first, and includes closed requests. The limit of 2
    // therefore drops req_1, the oldest.
    EXPECT_EQ(ids(f.store.submissions("nb_a", 2)), (std::vector<std::string>{"req_4", "req_3"}));
    EXPECT_EQ(ids(f.store.submissions("nb_a", 10)), (std::vector<std::string>{"req_4", "req_3", "req_1"}));

    // The unknown state is not open either, so a row whose state cannot be understood is not
    // picked up as waiting work.
    for (const char* id : {"req_1", "req_2", "req_3"}) f.store.setState(id, RequestState::unknown);
    f.store.setState("req_missing", RequestState::failed);  // changes nothing
    EXPECT_TRUE(f.store.openSubmissions(std::nullopt).empty());
}

TEST(StoreReplies, SequenceNumbersCountPerRequest) {
    Fixture f;
    f.submit("req_1");
    f.submit("req_2");
    HostReply one = f.store.addReply("req_1", "first", false);
    // Added between the two replies to req_1. A counter shared by all requests would give this one
    // 2 and the second reply to req_1 3.
    HostReply other = f.store.addReply("req_2", "other", true);
    f.now += 1;
    HostReply two = f.store.addReply("req_1", "second", true);
    EXPECT_EQ(one, (HostReply{"req_1", 1, "first", false, kNow}));
    EXPECT_EQ(other.seq, 1);
    EXPECT_EQ(two, (HostReply{"req_1", 2, "second", true, kNow + 1}));
    EXPECT_EQ(f.store.replies("req_1"), (std::vector<HostReply>{one, two}));
    EXPECT_TRUE(f.store.replies("req_none").empty());
    // Reading the replies of an unknown request gives an empty list, but adding one is an error.
    EXPECT_NE(storeErrorOf([&] { f.store.addReply("req_none", "x", true); }), "(no error)");
}

TEST(StoreEvents, AppendAndReadInPages) {
    Fixture f;
    HostEventRecord first = f.store.appendEvent("request.state", Json{{"request_id", "req_1"}, {"state", "queued"}});
    HostEventRecord second = f.store.appendEvent("request.progress", Json{{"text", "Claude has your page"}});
    EXPECT_GT(first.id, 0);
    EXPECT_GT(second.id, first.id);
    EXPECT_EQ(first.createdAt, kNow);

    // With the two events above this makes 602, more than a page of 500, so the second read has to
    // return the remaining 102.
    for (int i = 0; i < 600; ++i) f.store.appendEvent("request.progress", Json{{"n", i}});
    // Reading from 0 starts at the very beginning, because ids are greater than 0.
    auto page = f.store.events(0, 500);
    ASSERT_EQ(page.size(), 500u);
    EXPECT_EQ(page[0].id, first.id);
    EXPECT_EQ(page[0].type, "request.state");
    EXPECT_EQ(page[0].payload, first.payload);
    EXPECT_EQ(page[1].payload, second.payload);
    for (size_t i = 1; i < page.size(); ++i) EXPECT_GT(page[i].id, page[i - 1].id);
    // The first argument is the last id already seen and is itself left out. Passing the id of a
    // page's last event therefore goes on without a gap or a repeat, until an empty page marks the
    // end.
    auto rest = f.store.events(page.back().id, 500);
    EXPECT_EQ(rest.size(), 102u);
    EXPECT_TRUE(f.store.events(rest.back().id, 500).empty());
}

TEST(StoreEvents, UnwritablePayloadsAndUnreadableRows) {
    Fixture f;
    // The byte 0xff is not valid UTF-8, so this payload cannot be written as JSON text. The event
    // is still stored and gets an id, but with an empty object as its payload.
    HostEventRecord bad = f.store.appendEvent("request.progress", Json{{"text", std::string("a\xff")}});
    EXPECT_GT(bad.id, 0);
    // Reads the column itself, because events() also turns unreadable payloads into an empty
    // object and would hide what was stored.
    auto rows = f.store.db().query("SELECT payload FROM events WHERE id = ?", {bad.id});
    EXPECT_EQ(*rows.at(0).at("payload").asText(), "{}");

    // Written past the store to get payloads it would not produce: valid JSON that is no object,
    // then text that is not JSON. Both rows must still be returned, so that one bad row does not
    // hide the events after it.
    f.store.db().run("INSERT INTO events (type, payload, created_at) VALUES ('x', '[1]', 5)");
    f.store.db().run("INSERT INTO events (type, payload, created_at) VALUES ('y', 'not json', 6)");
    auto read = f.store.events(bad.id, 10);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].payload, Json::object());
    EXPECT_EQ(read[1].payload, Json::object());
    EXPECT_EQ(read[1].createdAt, 6);
}

TEST(StoreSubmissions, AfterCloseEachOperationFailsTheWayItShould) {
    Fixture f;
    HostSubmission s = f.submit("req_1");
    f.store.close();
    EXPECT_EQ(storeErrorOf([&] { f.submit("req_2"); }), "database is closed");
    // The refused submission left no picture, so the folder still holds only the first one.
    EXPECT_EQ(f.snapshotFiles(), std::vector<std::string>{s.snapshotID + ".png"});
    EXPECT_EQ(storeErrorOf([&] { f.store.addReply("req_1", "x", true); }), "database is closed");
    EXPECT_FALSE(f.store.submission("req_1"));
    EXPECT_TRUE(f.store.openSubmissions(std::nullopt).empty());
    EXPECT_TRUE(f.store.submissions("nb_a", 5).empty());
    EXPECT_TRUE(f.store.replies("req_1").empty());
    EXPECT_TRUE(f.store.events(0, 500).empty());
    f.store.setState("req_1", RequestState::failed);  // ignored
    HostEventRecord e = f.store.appendEvent("request.state", Json{{"state", "failed"}});
    // appendEvent does not fail on a closed database. It returns the event with its type and
    // payload, and the id -1 tells that it was not stored, since stored ids are greater than 0.
    EXPECT_EQ(e.id, -1);
    EXPECT_EQ(e.type, "request.state");
    EXPECT_EQ(e.payload, (Json{{"state", "failed"}}));
    EXPECT_EQ(f.store.readSnapshot(s.snapshotID), "png");  // files stay readable
    EXPECT_EQ(f.store.prune(0, 0, kNow + kDay), PruneResult{});
}

// ------------------------------------------------------------------ pruning

TEST(StorePrune, SnapshotCutOffs) {
    // This many days in milliseconds does not fit in 64 bits. The cut-off must not wrap round to a
    // later time, or a huge day count, which should keep everything, would delete it.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        RequestState state;
        int64_t age;  // milliseconds before now at the last state change
        int64_t snapshotDays;
        bool pruned;
    };
    // Only answered and failed requests lose their picture, and only when the last change is
    // strictly before the cut-off. With 30 days an age of exactly 2,592,000,000 ms stays and one
    // millisecond more goes.
    const Case cases[] = {
        {"answered 31 days ago", RequestState::answered, 31 * kDay, 30, true},
        {"failed 31 days ago", RequestState::failed, 31 * kDay, 30, true},
        {"answered 29 days ago", RequestState::answered, 29 * kDay, 30, false},
        {"exactly at the cut-off", RequestState::answered, 30 * kDay, 30, false},
        {"one millisecond past it", RequestState::answered, 30 * kDay + 1, 30, true},
        {"queued for years", RequestState::queued, 1000 * kDay, 30, false},
        {"acknowledged for years", RequestState::acknowledged, 1000 * kDay, 30, false},
        {"unknown for years", RequestState::unknown, 1000 * kDay, 30, false},
        {"0 days, changed before now", RequestState::answered, 1, 0, true},
        {"0 days, changed at now", RequestState::answered, 0, 0, false},
        {"largest day count", RequestState::answered, 1000 * kDay, kMax, false},
        {"largest day count, oldest row", RequestState::failed, kNow, kMax, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The row and its state change both get this time. The last case has an age of kNow, which
        // puts them at time 0.
        f.now = kNow - c.age;
        HostSubmission s = f.submit("req_1");
        f.store.setState("req_1", c.state);
        f.store.addReply("req_1", "answer", true);

        PruneResult result = f.store.prune(c.snapshotDays, 180, kNow);
        EXPECT_EQ(result.snapshots, c.pruned ? 1 : 0);
        // The count, the file and the flag in the row are checked apart, because a prune could get
        // one right and miss another.
        EXPECT_EQ(f.store.readSnapshot(s.snapshotID).has_value(), !c.pruned);
        auto flag = f.store.db().query("SELECT snapshot_pruned FROM submissions").at(0).at("snapshot_pruned");
        EXPECT_EQ(flag, SQLValue::integer(c.pruned ? 1 : 0));
        // Rows and answers are kept either way; a second prune finds nothing more.
        EXPECT_EQ(f.store.submission("req_1")->state, c.state);
        EXPECT_EQ(f.store.replies("req_1").size(), 1u);
        EXPECT_EQ(f.store.prune(c.snapshotDays, 180, kNow).snapshots, 0);
    }
}

TEST(StorePrune, EventCutOffs) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t eventDays;
        std::vector<int64_t> ages;  // of the stored events, milliseconds before now
        int64_t deleted;
    };
    // In the first case the events aged 181 days and 180 days plus 1 ms go, while the one at
    // exactly 180 days stays. The last case prunes a store with no events.
    const Case cases[] = {
        {180, {181 * kDay, 180 * kDay + 1, 180 * kDay, 179 * kDay, 0}, 2},
        {0, {kDay, 1, 0}, 2},
        {kMax, {kNow, kDay}, 0},
        {1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eventDays);
        Fixture f;
        for (int64_t age : c.ages) {
            f.now = kNow - age;
            f.store.appendEvent("request.state", Json::object());
        }
        EXPECT_EQ(f.store.prune(30, c.eventDays, kNow).events, c.deleted);
        EXPECT_EQ(static_cast<int64_t>(f.store.events(0, 100).size()), static_cast<int64_t>(c.ages.size()) - c.deleted);
        for (const auto& e : f.store.events(0, 100)) {
            // The largest day count is treated apart because multiplying it by kDay would overflow
            // here in the test as well.
            int64_t cut = c.eventDays == kMax ? std::numeric_limits<int64_t>::min() : kNow - c.eventDays * kDay;
            // The count alone could be right with the wrong events deleted, so each one that was
            // kept is checked against the cut-off.
            EXPECT_GE(e.createdAt, cut);
        }
    }
}

TEST(StorePrune, MissingFilesAndForeignIdsNeitherStopNorEscape) {
    Fixture f;
    f.now = kNow - 40 * kDay;
    HostSubmission gone = f.submit("req_gone");
    HostSubmission odd = f.submit("req_odd");
    f.store.setState("req_gone", RequestState::answered);
    f.store.setState("req_odd", RequestState::failed);
    // The picture is gone before the prune, which must take that as done and go on to the next
    // row.
    ASSERT_EQ(::unlink(f.store.snapshotURL(gone.snapshotID)->c_str()), 0);
    // A hand-edited row must never make the prune delete outside the snapshot folder.
    std::ofstream(f.dir.file("keep.png")) << "keep";
    // Joined to the snapshot folder with ".png" added, this id would name the keep.png one level
    // up.
    f.store.db().run("UPDATE submissions SET snapshot_id = '../keep' WHERE request_id = 'req_odd'");

    PruneResult result = f.store.prune(30, 180, kNow);
    // Both due rows are counted and marked, although this prune found no file to remove for
    // either.
    EXPECT_EQ(result.snapshots, 2);
    EXPECT_TRUE(files::exists(f.dir.file("keep.png")));
    EXPECT_TRUE(f.store.db().query("SELECT * FROM submissions WHERE snapshot_pruned = 0").empty());
    // The picture first written for req_odd stays, because its row no longer names it.
    EXPECT_EQ(f.snapshotFiles(), std::vector<std::string>{odd.snapshotID + ".png"});
}

// A prune in slices: each takes at most its bound of either kind, and once
// the last says finished exactly the due pictures and events are gone.
TEST(StorePrune, SlicesTakeAtMostTheirRowsAndTogetherExactlyWhatIsDue) {
    Fixture f;
    f.now = kNow - 40 * kDay;
    // Seven due pictures and seven due events, with answered and failed taking turns so that both
    // closed states are in the slices.
    for (int i = 0; i < 7; ++i) {
        const std::string id = "due_" + std::to_string(i);
        f.submit(id);
        f.store.setState(id, i % 2 ? RequestState::failed : RequestState::answered);
        f.store.appendEvent("request.state", Json::object());
    }
    // As old as the due ones but still queued, so its age does not matter and the picture stays.
    HostSubmission open = f.submit("open");
    f.now = kNow - 10 * kDay;
    HostSubmission young = f.submit("young");
    f.store.setState("young", RequestState::answered);
    f.store.appendEvent("request.state", Json::object());

    std::vector<std::pair<int64_t, int64_t>> slices;
    // The limit of 10 slices ends the loop if finished never comes, so that the test fails and
    // does not hang.
    for (bool finished = false; !finished && slices.size() < 10;) {
        // At most 3 pictures and 2 events in one call, with a cut-off of 30 days for both.
        PruneSlice slice = f.store.pruneSlice(30, 30, kNow, 3, 2);
        slices.emplace_back(slice.removed.snapshots, slice.removed.events);
        finished = slice.finished;
    }
    // Seven pictures go as 3, 3 and 1, seven events as 2, 2, 2 and 1. The third slice has room
    // left for pictures but still fills its event bound, so a fourth is needed for the last event.
    EXPECT_EQ(slices, (std::vector<std::pair<int64_t, int64_t>>{{3, 2}, {3, 2}, {1, 2}, {0, 1}}));
    EXPECT_EQ(f.snapshotFiles(), sorted({open.snapshotID + ".png", young.snapshotID + ".png"}));
    auto kept = f.store.db().query("SELECT request_id FROM submissions WHERE snapshot_pruned = 0 ORDER BY 1");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].at("request_id").asText(), "open");
    EXPECT_EQ(kept[1].at("request_id").asText(), "young");
    EXPECT_EQ(f.store.events(0, 100).size(), 1u);
    EXPECT_EQ(f.store.pruneSlice(30, 30, kNow, 3, 2).removed, PruneResult{});
}

// Another program holds the write lock over a prune (a sqlite3 shell, a
// database browser): the rows cannot be marked, so no picture may go, and
// nothing is counted. Once the lock is gone, the next prune takes them all.
TEST(StorePrune, AMarkThatCannotBeWrittenRemovesNoPicture) {
    TempDir dir;
    // The rows are made 40 days back and the clock then moves to kNow, so all three are past the
    // 30 days when the prune runs.
    int64_t now = kNow - 40 * kDay;
    Store store(dir.path(), [&] { return now; }, std::chrono::milliseconds(100));
    store.createNotebook("nb_a", "a", "headless");
    std::vector<std::string> pictures;
    for (const char* id : {"req_1", "req_2", "req_3"}) {
        pictures.push_back(*store.snapshotURL(store.insertSubmission({id, "nb_a", 1, "page", "discuss", "", "png"})
                                                  .snapshotID));
        store.setState(id, RequestState::failed);
    }
    now = kNow;
    // Counts every value other than 0, so a row that was only half way through a prune would show
    // up too.
    auto marked = [&] {
        return *store.db().query("SELECT count(*) AS n FROM submissions WHERE snapshot_pruned <> 0").at(0).at("n")
                    .asInt();
    };

    {
        // A second connection to the same file. BEGIN IMMEDIATE takes SQLite's write lock at once
        // and not at the first write, while the store can still read, which the checks in this
        // block need.
        Database other(dir.file("scrivlet.db"));
        other.exec("BEGIN IMMEDIATE");
        // The prune reports the lock as nothing removed and throws no error.
        EXPECT_EQ(store.prune(30, 180, kNow), PruneResult{});
        for (const std::string& picture : pictures) EXPECT_TRUE(files::exists(picture)) << picture;
        EXPECT_EQ(marked(), 0);
        for (const char* id : {"req_1", "req_2", "req_3"}) EXPECT_FALSE(store.snapshotPruned(id)) << id;
        other.exec("ROLLBACK");
    }

    EXPECT_EQ(store.prune(30, 180, kNow).snapshots, 3);
    for (const std::string& picture : pictures) EXPECT_FALSE(files::exists(picture)) << picture;
    EXPECT_EQ(marked(), 3);
}

// A stop or a failed write between marking a slice's rows and removing their
// pictures leaves the pictures on disk under rows that say they are gone.
// The next prune removes them, whatever their age now, and counts only the
// files it really removed.
TEST(StorePrune, PicturesLeftUnderMarkedRowsGoOnTheNextPrune) {
    Fixture f;
    f.now = kNow - 40 * kDay;
    std::vector<std::string> left;
    for (const char* id : {"req_1", "req_2", "req_3"}) {
        left.push_back(*f.store.snapshotURL(f.submit(id).snapshotID));
        f.store.setState(id, RequestState::answered);
    }
    f.now = kNow;
    // Left unmarked by the update below, this row shows that the clean-up goes by the mark and
    // does not empty the folder.
    HostSubmission kept = f.submit("req_young");
    f.store.setState("req_young", RequestState::answered);
    // As an earlier prune leaves them when cut off after its commit, one
    // picture already removed.
    f.store.db().run("UPDATE submissions SET snapshot_pruned = 2 WHERE request_id <> 'req_young'");
    ASSERT_EQ(::unlink(left[0].c_str()), 0);
    // A row marked 2 already answers that its picture is pruned, even while the file is still on
    // disk.
    for (const char* id : {"req_1", "req_2", "req_3"}) EXPECT_TRUE(f.store.snapshotPruned(id)) << id;

    // With days that make nothing due.
    EXPECT_EQ(f.store.prune(1000, 180, kNow).snapshots, 2);
    EXPECT_EQ(f.snapshotFiles(), std::vector<std::string>{kept.snapshotID + ".png"});
    // The mark goes from 2 to 1 once the file is known to be gone. That includes req_1, whose file
    // was removed before the prune: three rows are settled but only two files were counted. Rows
    // at 1 are not tried again, so the next prune finds nothing.
    EXPECT_EQ(f.store.db().query("SELECT request_id FROM submissions WHERE snapshot_pruned = 1").size(), 3u);
    EXPECT_EQ(f.store.prune(1000, 180, kNow), PruneResult{});
}
