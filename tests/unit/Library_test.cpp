/*
 * Checks how LibraryStore keeps hosts and notebooks as files under one root folder, with a fresh
 * temporary folder for each test. The first half saves, loads and compares exact bytes, then tries
 * damaged files, numbers JSON cannot hold and ids that would leave the folder. The second half is
 * about crashes: a step log records the order of writes, flushes and renames, a loop file system
 * loses power, and a child process is killed during a delete. Cleaning up after a crash happens
 * when a store is opened, so those tests open a second store on the same root.
 */
#include "kit/Library.h"

#include "platform/Files.h"
#include "platform/JSON.h"
#include "kit/EventStream.h"
#include "support/DurableSteps.h"
#include "support/Paths.h"
#include "support/PowerCut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace scrivlet {
namespace {

using files::join;

class LibraryStoreTest : public ::testing::Test {
protected:
    // Members are set up in the order they are declared: the folder first, then the path inside
    // it, then the store that creates its own folders there. Changing the order would use a path
    // before it is set.
    testing::TempDir temp;
    std::string rootPath = join(temp.path(), "library");
    LibraryStore store{rootPath};

    std::string notebooks() const { return join(rootPath, "notebooks"); }

    // Every field but the id, the title made from it and updatedAt is fixed, so two notebooks
    // built with the same arguments compare equal. updatedAt is the key that loading sorts by.
    static Notebook notebook(const std::string& id, double updatedAt) {
        Notebook nb(id, "Title " + id, *UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "projects/app",
                    100);
        nb.updatedAt = updatedAt;
        return nb;
    }

    // All hosts share one id, written here in lower case. The saved file has it in upper case, so
    // the round trip also covers that change.
    static HostConfig host(const std::string& name, int64_t lastEventID) {
        return HostConfig{*UUID::fromString("0f8fad5b-d9cb-469f-a165-70867728950e"), name, "http://127.0.0.1:8788",
                          lastEventID};
    }

    // Puts bytes in place without going through the store, which lets a test plant content the
    // store itself would not write.
    void write(const std::string& path, const std::string& bytes) { files::writeAtomic(path, bytes); }

    static std::vector<std::string> ids(const std::vector<Notebook>& notebooks) {
        std::vector<std::string> out;
        for (const Notebook& nb : notebooks) out.push_back(nb.id);
        return out;
    }

    // Takes its list by value and sorts the copy. Folder listings come in no fixed order, so they
    // are sorted before being compared with a fixed list.
    std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(LibraryStoreTest, FreshRootGetsItsNotebooksFolderAndReadsEmpty) {
    EXPECT_TRUE(files::isFolder(notebooks()));
    struct stat info {};
    ASSERT_EQ(stat(notebooks().c_str(), &info), 0);
    // The mask keeps only the permission bits, without the file type. 0700 gives access to the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(store.loadHosts().empty());
    EXPECT_TRUE(store.loadNotebooks().empty());
    EXPECT_EQ(store.root(), rootPath);
}

TEST_F(LibraryStoreTest, CreationFailsWhenTheRootIsAFile) {
    write(temp.file("plain"), "x");
    // The store has to create "notebooks" below its root, which cannot be done below a plain file,
    // so construction throws instead of leaving a store without its folder.
    EXPECT_THROW(LibraryStore(temp.file("plain")), files::FileError);
}

TEST_F(LibraryStoreTest, HostsRoundTripAsSortedCompactJSON) {
    std::vector<HostConfig> hosts = {host("Studio", 42), host("Laptop", 0)};
    hosts[1].baseURL = "https://mac.tail1234.ts.net";
    store.saveHosts(hosts);
    EXPECT_EQ(store.loadHosts(), hosts);
    // Pins the exact bytes: no spaces and each object's keys in byte order, while the array keeps
    // the order given, Studio before Laptop.
    EXPECT_EQ(files::readAll(join(rootPath, "hosts.json")),
              R"([{"baseURL":"http://127.0.0.1:8788","id":"0F8FAD5B-D9CB-469F-A165-70867728950E","lastEventID":42,)"
              R"("name":"Studio"},{"baseURL":"https://mac.tail1234.ts.net","id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
              R"("lastEventID":0,"name":"Laptop"}])");

    store.saveHosts({});
    EXPECT_TRUE(store.loadHosts().empty());
    // An empty list is written as an empty array. The file is not removed.
    EXPECT_EQ(files::readAll(join(rootPath, "hosts.json")), "[]");
}

TEST_F(LibraryStoreTest, HostsFileThatIsNotAnArrayOfHostsReadsEmpty) {
    const std::string valid =
        R"({"baseURL":"http://127.0.0.1:8788","id":"0F8FAD5B-D9CB-469F-A165-70867728950E","lastEventID":1,"name":"M"})";
    // Covers text that is not JSON, JSON that is not an array, and arrays with a bad entry. One
    // bad entry empties the whole list: "[valid,{}]" gives no hosts, not one. An event id of 1.5
    // or a missing one is refused as well.
    const std::vector<std::string> contents = {
        "",
        "not json",
        "null",
        "{}",
        valid,
        "[1]",
        "[" + valid + ",{}]",
        R"([{"baseURL":"http://x","id":"not-a-uuid","lastEventID":1,"name":"M"}])",
        R"([{"baseURL":"http://x","id":"0F8FAD5B-D9CB-469F-A165-70867728950E","lastEventID":1.5,"name":"M"}])",
        R"([{"baseURL":"http://x","id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"M"}])",
    };
    for (const std::string& content : contents) {
        write(join(rootPath, "hosts.json"), content);
        EXPECT_TRUE(store.loadHosts().empty()) << content;
    }
    // The same object loads once it stands in an array, so the empty results above come from the
    // damage and not from the sample.
    write(join(rootPath, "hosts.json"), "[" + valid + "]");
    EXPECT_EQ(store.loadHosts().size(), 1u);

    ASSERT_TRUE(files::removeAll(join(rootPath, "hosts.json")));
    // A folder in place of the file has to read as empty too, not throw.
    files::mkdirs(join(rootPath, "hosts.json"));
    EXPECT_TRUE(store.loadHosts().empty());
}

TEST_F(LibraryStoreTest, FailedHostsSaveLeavesTheOldFile) {
    store.saveHosts({host("Studio", 7)});
    std::string before = files::readAll(join(rootPath, "hosts.json"));
    // The byte 0xff never occurs in UTF-8, so turning the name into JSON throws before the old
    // file is touched.
    EXPECT_THROW(store.saveHosts({host("bad \xff name", 8)}), JSONError);
    EXPECT_EQ(files::readAll(join(rootPath, "hosts.json")), before);
    EXPECT_EQ(files::listFolder(rootPath).size(), 2u);  // hosts.json and notebooks, no temporary file
}

TEST_F(LibraryStoreTest, SavingTwiceLeavesOneSortedDocumentWithTheSecondContent) {
    Notebook nb = notebook("nb_one", 200);
    store.save(nb);
    nb.title = "Renamed";
    nb.replies.push_back(ReplyBlock{"req_1", 1, "**Hi**", true, 0, 40, 120, 0, false});
    store.save(nb);

    std::string folder = join(notebooks(), "nb_one");
    // The second save replaces the file, and no temporary file stays beside it.
    EXPECT_EQ(files::listFolder(folder), std::vector<std::string>{"notebook.json"});
    std::string bytes = files::readAll(join(folder, "notebook.json"));
    std::optional<Json> parsed = json::parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(bytes, json::dump(*parsed));  // compact, keys in byte order
    EXPECT_LT(bytes.find("\"backedUp\""), bytes.find("\"createdAt\""));
    EXPECT_LT(bytes.find("\"replies\""), bytes.find("\"title\""));
    EXPECT_EQ(store.loadNotebooks(), std::vector<Notebook>{nb});
}

TEST_F(LibraryStoreTest, NonFiniteNumberFailsTheSaveAndLeavesTheOldFile) {
    Notebook nb = notebook("nb_one", 200);
    store.save(nb);
    std::string path = join(join(notebooks(), "nb_one"), "notebook.json");
    std::string before = files::readAll(path);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Four copies of a good notebook, each spoiled in one place: its own time, a reply's position,
    // a request's region and a usage limit. JSON has no way to write NaN or infinity, so each of
    // them has to be caught wherever it is nested.
    std::vector<Notebook> broken(4, nb);
    broken[0].updatedAt = nan;
    broken[1].replies.push_back(ReplyBlock{"req_1", 1, "x", true, 0, inf, 10, 0, false});
    AskRequest ask;
    ask.id = "req_1";
    ask.region = PageRect{0, -inf, 10, 10};
    broken[2].requests.push_back(ask);
    broken[3].usage = NotebookUsage{1, 2, 3, 4, 5, "m", {NotebookUsage::Limit{"five_hour", nan, std::nullopt}}, 0};
    for (const Notebook& b : broken) {
        EXPECT_THROW(store.save(b), JSONError);
        EXPECT_EQ(files::readAll(path), before);
    }
    EXPECT_EQ(files::listFolder(join(notebooks(), "nb_one")), std::vector<std::string>{"notebook.json"});

    Notebook fresh = notebook("nb_two", nan);
    EXPECT_THROW(store.save(fresh), JSONError);
    // For a new notebook the numbers are checked before its folder is made, so a refused save
    // leaves no empty folder.
    EXPECT_FALSE(files::exists(join(notebooks(), "nb_two")));
}

TEST_F(LibraryStoreTest, LoadSkipsWhatIsNotAReadableNotebook) {
    store.save(notebook("nb_good", 300));
    write(join(notebooks(), "stray.json"), "{}");
    files::mkdirs(join(notebooks(), "empty"));
    files::mkdirs(join(notebooks(), "damaged"));
    // Valid JSON that lacks fields a notebook needs. It is skipped like the garbage below, and
    // neither stops the good notebook from loading.
    write(join(join(notebooks(), "damaged"), "notebook.json"), R"({"id":"nb_damaged","title":"T"})");
    files::mkdirs(join(notebooks(), "garbage"));
    write(join(join(notebooks(), "garbage"), "notebook.json"), "\x89PNG");
    // Here the name notebook.json belongs to a folder, so it can be found but not read as a file.
    files::mkdirs(join(join(notebooks(), "folderfile"), "notebook.json"));

    std::vector<Notebook> loaded = store.loadNotebooks();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, "nb_good");
}

TEST_F(LibraryStoreTest, LoadSortsNewestFirstAndKeepsListingOrderForTies) {
    store.save(notebook("nb_old", 10));
    store.save(notebook("nb_new", 30));
    store.save(notebook("nb_mid", 20));
    std::vector<Notebook> loaded = store.loadNotebooks();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].id, "nb_new");
    EXPECT_EQ(loaded[1].id, "nb_mid");
    EXPECT_EQ(loaded[2].id, "nb_old");

    // All four share the time 40, which is later than the 30 of nb_new, so they fill the first
    // four places and nb_new moves to index 4.
    for (const char* id : {"nb_tie_a", "nb_tie_b", "nb_tie_c", "nb_tie_d"}) store.save(notebook(id, 40));
    std::vector<std::string> listing;
    // The expected order is read from the disk because the file system decides it. The sort has to
    // be stable to keep it for equal times.
    for (const std::string& name : files::listFolder(notebooks())) {
        if (name.starts_with("nb_tie_")) listing.push_back(name);
    }
    loaded = store.loadNotebooks();
    ASSERT_EQ(loaded.size(), 7u);
    std::vector<std::string> tied;
    for (size_t i = 0; i < 4; ++i) tied.push_back(loaded[i].id);
    EXPECT_EQ(tied, listing);
    EXPECT_EQ(loaded[4].id, "nb_new");
}

TEST_F(LibraryStoreTest, DeleteRemovesTheNotebookFolderAndIgnoresMissingOnes) {
    store.save(notebook("nb_one", 1));
    store.save(notebook("nb_two", 2));
    // Only gives the path. The test writes the drawing itself, so the delete is shown to remove
    // files the store did not write.
    std::optional<std::string> drawing = store.drawingURL("nb_one", 0);
    ASSERT_TRUE(drawing);
    write(*drawing, "ink");
    store.writeSnapshot("png", "nb_one", "req_1");

    store.deleteNotebook("nb_one");
    EXPECT_FALSE(files::exists(join(notebooks(), "nb_one")));
    EXPECT_TRUE(files::exists(join(join(notebooks(), "nb_two"), "notebook.json")));

    // Deleting an unknown id does nothing and does not throw.
    store.deleteNotebook("nb_never");
    EXPECT_EQ(files::listFolder(notebooks()), std::vector<std::string>{"nb_two"});
}

TEST_F(LibraryStoreTest, DeletingALinkedNotebookLeavesTheLinkedFolder) {
    std::string outside = join(temp.path(), "elsewhere");
    files::mkdirs(outside);
    write(join(outside, "keep.txt"), "keep");
    ASSERT_EQ(symlink(outside.c_str(), join(notebooks(), "nb_link").c_str()), 0);
    store.deleteNotebook("nb_link");
    // The linked folder still exists, so a link left behind would be found here. Deleting has to
    // remove the link and never follow it.
    EXPECT_FALSE(files::exists(join(notebooks(), "nb_link")));
    EXPECT_EQ(files::readAll(join(outside, "keep.txt")), "keep");
}

TEST_F(LibraryStoreTest, PathsNameTheLayoutAndCreateNothing) {
    EXPECT_EQ(store.drawingURL("nb_one", 3), rootPath + "/notebooks/nb_one/page-3.drawing");
    EXPECT_EQ(store.snapshotURL("nb_one", "req_9"), rootPath + "/notebooks/nb_one/req_9.png");
    // Asking for a path has no effect on the disk. The folder appears with the first save or
    // snapshot.
    EXPECT_FALSE(files::exists(join(notebooks(), "nb_one")));
}

TEST_F(LibraryStoreTest, SnapshotsWriteReadAndRemove) {
    EXPECT_EQ(store.readSnapshot("nb_one", "req_1"), std::nullopt);
    // Removing a snapshot that was never written is allowed and does nothing.
    store.removeSnapshot("nb_one", "req_1");

    // The length is given because the bytes contain zeros: 8 before them, 2 zeros and 6 letters
    // make 16. Without it the string would end after the first 8, and the test would not cover
    // zeros.
    const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
    store.writeSnapshot(png, "nb_one", "req_1");
    EXPECT_EQ(store.readSnapshot("nb_one", "req_1"), png);
    EXPECT_EQ(files::readAll(*store.snapshotURL("nb_one", "req_1")), png);
    store.writeSnapshot("second", "nb_one", "req_1");
    EXPECT_EQ(store.readSnapshot("nb_one", "req_1"), "second");

    store.removeSnapshot("nb_one", "req_1");
    EXPECT_EQ(store.readSnapshot("nb_one", "req_1"), std::nullopt);
    EXPECT_TRUE(files::isFolder(join(notebooks(), "nb_one")));
}

// Ids are path components: none of these may reach outside its notebook's folder.
const std::vector<std::string> kBadIDs = {
    "", ".", "..", "../..", "../outside", "a/b", "/", "/etc", "nb\n", "nb one", std::string("nb\0x", 4),
    std::string(65, 'a'), "n\xc3\xa9", "nb.png", "~", "%2e%2e",
};

TEST_F(LibraryStoreTest, TraversalIdsAreRefused) {
    store.save(notebook("nb_keep", 5));
    store.writeSnapshot("keep", "nb_keep", "req_keep");
    store.saveHosts({host("Studio", 1)});
    // These two files lie exactly where the ids further down would lead, so an empty result there
    // means the id was refused and not that the file was missing.
    write(join(temp.path(), "outside.png"), "outside");
    write(join(rootPath, "secret.png"), "secret");
    const std::vector<std::string> rootBefore = sorted(files::listFolder(rootPath));
    const std::vector<std::string> tempBefore = sorted(files::listFolder(temp.path()));

    for (const std::string& bad : kBadIDs) {
        SCOPED_TRACE("id \"" + bad + "\"");
        // Each kind of call refuses a bad id in its own way. Deletes and removals do nothing,
        // saves and snapshot writes throw invalid_argument, and reads and path lookups give
        // nullopt.
        store.deleteNotebook(bad);
        EXPECT_THROW(store.save(notebook(bad, 1)), std::invalid_argument);
        EXPECT_THROW(store.writeSnapshot("x", bad, "req_1"), std::invalid_argument);
        EXPECT_THROW(store.writeSnapshot("x", "nb_keep", bad), std::invalid_argument);
        EXPECT_EQ(store.readSnapshot(bad, "req_keep"), std::nullopt);
        EXPECT_EQ(store.readSnapshot("nb_keep", bad), std::nullopt);
        store.removeSnapshot(bad, "req_keep");
        store.removeSnapshot("nb_keep", bad);
        EXPECT_EQ(store.drawingURL(bad, 0), std::nullopt);
        EXPECT_EQ(store.snapshotURL(bad, "req_1"), std::nullopt);
        EXPECT_EQ(store.snapshotURL("nb_keep", bad), std::nullopt);
    }
    // From notebooks/nb_keep, "../../secret" with ".png" added would be secret.png in the root.
    // The next line would go from notebooks through ".." and "../outside" to outside.png in the
    // temporary folder.
    EXPECT_EQ(store.readSnapshot("nb_keep", "../../secret"), std::nullopt);
    EXPECT_EQ(store.readSnapshot("..", "../outside"), std::nullopt);

    // Comparing the listings from before and after the loop catches files made or removed outside
    // the notebooks folder, which the return values alone would not show.
    EXPECT_EQ(sorted(files::listFolder(rootPath)), rootBefore);
    EXPECT_EQ(sorted(files::listFolder(temp.path())), tempBefore);
    EXPECT_EQ(files::listFolder(notebooks()), std::vector<std::string>{"nb_keep"});
    EXPECT_EQ(sorted(files::listFolder(join(notebooks(), "nb_keep"))),
              (std::vector<std::string>{"notebook.json", "req_keep.png"}));
    EXPECT_EQ(store.loadNotebooks().size(), 1u);
    EXPECT_EQ(store.loadHosts().size(), 1u);
    EXPECT_EQ(files::readAll(join(temp.path(), "outside.png")), "outside");
}

TEST_F(LibraryStoreTest, LongestAndShortestValidIdsWork) {
    // Five characters, with upper and lower case, hyphen, underscore and digit, plus 59 more make
    // 64. The refused list above has one of 65.
    const std::string longest = "A-z_9" + std::string(59, 'x');
    ASSERT_EQ(longest.size(), 64u);
    for (const std::string& id : {longest, std::string("x")}) {
        store.save(notebook(id, 1));
        store.writeSnapshot("png", id, id);
        EXPECT_EQ(store.readSnapshot(id, id), "png");
        // Deleting renames the folder first, to ".deleting-", the id and a suffix like
        // "-0123456789ab". For the longest id that is 10 + 64 + 13 = 87 characters, which still
        // has to work as a file name.
        store.deleteNotebook(id);
        EXPECT_FALSE(files::exists(join(notebooks(), id)));
    }
}

// ---------------------------------------------------------------------------
// Durability: what a save leaves on the disk, and what a crash leaves behind.

using Step = scrivlet::testing::DurableStepRecord;
using StepLog = scrivlet::testing::DurableStepLog;

// Creates a small file with plain system calls, so it adds no flushes of its own. O_EXCL makes it
// fail if the path is already taken. A failed ASSERT leaves only this helper, so a caller that
// must stop has to check HasFatalFailure.
void plantFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "ink", 3), 3);
    ::close(fd);
}

TEST_F(LibraryStoreTest, EverySaveReturnsOnlyOnceItsFileAndFolderAreFlushed) {
    using S = files::DurableStep;
    const std::string one = join(notebooks(), "nb_one");
    const std::string two = join(notebooks(), "nb_two");
    // The four steps that make a replaced file last, each named by the final path: write the
    // bytes, flush them, rename into place, flush the folder. Renaming before the data is flushed
    // could leave the final name on an incomplete file after a crash.
    const auto durable = [](const std::string& file, const std::string& folder) {
        return std::vector<Step>{
            {S::written, file}, {S::flushedData, file}, {S::renamed, file}, {S::flushedFolder, folder}};
    };
    // Joins two step lists. It takes the first by value, so appending changes only the copy.
    const auto after = [](std::vector<Step> first, const std::vector<Step>& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    struct Case {
        const char* what;
        std::function<void()> save;
        std::vector<Step> steps;
    };
    // The cases run in order and build on each other: the second finds the nb_one folder made by
    // the first, and the fourth finds nb_two. Only a new folder needs the extra flush of
    // notebooks, without which a flushed file could be lost along with its folder's entry.
    const std::vector<Case> cases = {
        {"a new notebook: its folder is flushed into notebooks first",
         [&] { store.save(notebook("nb_one", 1)); },
         after({{S::flushedFolder, notebooks()}}, durable(join(one, "notebook.json"), one))},
        {"a notebook saved again", [&] { store.save(notebook("nb_one", 2)); },
         durable(join(one, "notebook.json"), one)},
        {"the first snapshot of a notebook", [&] { store.writeSnapshot("png", "nb_two", "r0"); },
         after({{S::flushedFolder, notebooks()}}, durable(join(two, "r0.png"), two))},
        {"another snapshot", [&] { store.writeSnapshot("png", "nb_two", "r1"); }, durable(join(two, "r1.png"), two)},
        {"the hosts", [&] { store.saveHosts({host("Studio", 3)}); }, durable(join(rootPath, "hosts.json"), rootPath)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new log for each case, so the steps of earlier saves do not count.
        StepLog log;
        c.save();
        EXPECT_EQ(log.steps(), c.steps);
    }
}

// The tablet applies an event to its notebook, saves it, and only then
// stores the resume point that covers it.
TEST_F(LibraryStoreTest, TheResumePointReachesTheDiskOnlyAfterTheNotebookItCovers) {
    using S = files::DurableStep;
    std::vector<HostConfig> hosts = {host("Studio", 4)};
    store.saveHosts(hosts);
    ReplayCursor cursor(hosts[0].lastEventID);
    // Starts after the first saveHosts, so the only hosts write in the log is the one carrying the
    // new resume point.
    StepLog log;

    Notebook nb = notebook("nb_new", 1);
    nb.replies.push_back(ReplyBlock{"req_1", 1, "**Hi**", true, 0, 40, 120, 0, false});
    store.save(nb);
    // The cursor started at 4 and event 5 has been applied, so the resume point moves to 5. It is
    // stored only after the notebook has been saved.
    std::optional<int64_t> resume = cursor.didApply(5, true);
    ASSERT_EQ(resume, 5);
    hosts[0].lastEventID = *resume;
    store.saveHosts(hosts);

    const std::string folder = join(notebooks(), "nb_new");
    const std::string hostsFile = join(rootPath, "hosts.json");
    const std::vector<Step> steps = log.steps();
    // Gives the end of the list for a step that never happened. End is not before the hosts write,
    // so a missing step fails the comparison below just as a late one does.
    const auto at = [&](const Step& step) { return std::find(steps.begin(), steps.end(), step); };
    const auto hostsWritten = at({S::written, hostsFile});
    // Without this check a missing hosts write would also be the end, and every recorded step
    // would pass as coming before it.
    ASSERT_NE(hostsWritten, steps.end());
    const std::vector<Step> covered = {
        {S::flushedFolder, notebooks()}, {S::flushedData, join(folder, "notebook.json")}, {S::flushedFolder, folder}};
    for (const Step& step : covered) {
        EXPECT_LT(at(step), hostsWritten) << step << " must come before the resume point is written";
    }
    EXPECT_NE(at({S::flushedData, hostsFile}), steps.end());
    // Ends with the flush of the root, which makes the rename of hosts.json last.
    EXPECT_EQ(steps.back(), (Step{S::flushedFolder, rootPath}));
}

TEST_F(LibraryStoreTest, ANotebookItsSnapshotAndTheResumePointSurviveAPowerCutWhole) {
    std::string why;
    auto fs = testing::LoopFileSystem::make(&why);
    // Where such a file system cannot be set up, the test is skipped with the reason and does not
    // fail.
    if (!fs) GTEST_SKIP() << why;
    std::string png(300 * 1024, '\0');
    // Since 7 is odd, the bytes run through all 256 values before repeating: 0, 7, 14 and so on,
    // with index 37 giving 259 - 256 = 3. A block that came back as zeros would not match.
    for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7);
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal flushed" : "journal lost");
        // Each pass has a root of its own, so files from the first cannot make the second pass.
        const std::string root = fs->file(journal ? "journal-flushed/library" : "journal-lost/library");
        Notebook nb = notebook("nb_cut", 50);
        nb.replies.push_back(ReplyBlock{"r0", 1, "**Hi**", true, 0, 40, 120, 0, false});
        const std::vector<HostConfig> hosts = {host("Studio", 5)};
        {
            LibraryStore tablet(root);
            tablet.save(nb);
            tablet.writeSnapshot(png, "nb_cut", "r0");
            tablet.saveHosts(hosts);
        }
        fs->cutPowerAndRemount(journal);
        LibraryStore restarted(root);
        const std::vector<Notebook> notebooks = restarted.loadNotebooks();
        EXPECT_EQ(ids(notebooks), std::vector<std::string>{"nb_cut"});
        EXPECT_TRUE(notebooks == std::vector<Notebook>{nb});
        const std::optional<std::string> snapshot = restarted.readSnapshot("nb_cut", "r0");
        // The size is compared first for a readable message. The contents go through a plain true
        // check, so a failure does not print 300 KiB of bytes.
        EXPECT_EQ(snapshot ? snapshot->size() : 0, png.size());
        EXPECT_TRUE(snapshot == png);
        EXPECT_EQ(restarted.loadHosts(), hosts);
    }
}

TEST_F(LibraryStoreTest, OpeningRemovesTheTemporaryFilesOfItsOwnWritesOnly) {
    store.save(notebook("nb_one", 1));
    const std::string one = join(notebooks(), "nb_one");
    const std::string outside = join(temp.path(), "elsewhere");
    files::mkdirs(outside);
    // The names the store gives its unfinished writes: a dot, the name of a file it writes,
    // ".tmp-" and twelve lower-case hex digits.
    const std::vector<std::string> leftovers = {
        join(rootPath, ".hosts.json.tmp-0123456789ab"),
        join(one, ".notebook.json.tmp-a1b2c3d4e5f6"),
        join(one, ".r0.png.tmp-ffffffffffff"),
    };
    // Each path misses the rule in one way, such as upper-case digits, eleven digits instead of
    // twelve, no leading dot, or a space in the id. Removing by a looser pattern would take files
    // that belong to the app.
    const std::vector<std::string> kept = {
        join(one, ".page-0.drawing.tmp-0123456789ab"),  // the app writes drawings its own way
        join(rootPath, ".settings.json.tmp-0123456789ab"),  // the root is the app's folder
        join(one, ".r0.png.tmp-0123456789AB"),
        join(one, ".r0.png.tmp-0123456789a"),
        join(one, "r0.png.tmp-0123456789ab"),
        join(one, ".bad id.png.tmp-0123456789ab"),
        join(one, "page-0.drawing"),
        join(outside, ".r0.png.tmp-0123456789ab"),  // reached only through links below
    };
    for (const std::string& path : leftovers) plantFile(path);
    for (const std::string& path : kept) plantFile(path);
    // The link and the folder made below have names that fit the rule exactly. They stay because
    // only regular files are removed.
    const std::string link = join(one, ".r1.png.tmp-0123456789ab");
    ASSERT_EQ(symlink(join(outside, ".r0.png.tmp-0123456789ab").c_str(), link.c_str()), 0);
    // Makes the outside folder look like a notebook. The file in it has a matching name, so it
    // would vanish if the cleaning went through links.
    ASSERT_EQ(symlink(outside.c_str(), join(notebooks(), "nb_link").c_str()), 0);
    const std::string folder = join(one, ".r2.png.tmp-0123456789ab");
    files::mkdirs(folder);

    // The cleaning is done by the constructor, so opening the root again is all it takes.
    LibraryStore reopened(rootPath);
    for (const std::string& path : leftovers) EXPECT_FALSE(files::exists(path)) << path;
    for (const std::string& path : kept) EXPECT_TRUE(files::isRegularFile(path)) << path;
    EXPECT_TRUE(files::exists(link));
    EXPECT_TRUE(files::isFolder(folder));
    EXPECT_EQ(reopened.loadNotebooks(), std::vector<Notebook>{notebook("nb_one", 1)});
}

TEST_F(LibraryStoreTest, ANotebookBeingDeletedIsNeitherLoadedNorKeptAtTheNextOpen) {
    using S = files::DurableStep;
    store.save(notebook("nb_one", 1));
    store.save(notebook("nb_two", 2));

    // What a delete killed after its first step leaves.
    const std::string leftover = join(notebooks(), ".deleting-nb_gone-0123456789ab");
    files::mkdirs(leftover);
    // The document inside is complete and would load under an ordinary name. Only the folder's
    // name keeps it out of the list.
    write(join(leftover, "notebook.json"), json::dump(notebook("nb_gone", 3).toJSON()));
    write(join(leftover, "page-0.drawing"), "ink");
    const std::string outside = join(temp.path(), "elsewhere");
    files::mkdirs(outside);
    write(join(outside, "keep.txt"), "keep");
    ASSERT_EQ(symlink(outside.c_str(), join(notebooks(), ".deleting-nb_link-0123456789ab").c_str()), 0);

    // This store was opened before the leftovers were planted and has not cleaned them, so loading
    // itself has to skip them. nb_two comes first as the newer one.
    EXPECT_EQ(ids(store.loadNotebooks()), (std::vector<std::string>{"nb_two", "nb_one"}));
    LibraryStore reopened(rootPath);
    // Opening finishes the interrupted delete. The link with a matching name goes as well, while
    // the folder it points to keeps its file.
    EXPECT_EQ(sorted(files::listFolder(notebooks())), (std::vector<std::string>{"nb_one", "nb_two"}));
    EXPECT_EQ(files::readAll(join(outside, "keep.txt")), "keep");

    // Gone in one step, and that step on the disk, before anything in it is removed.
    StepLog log;
    reopened.deleteNotebook("nb_one");
    const std::vector<Step> steps = log.steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].step, S::renamed);
    // Only the start of the new name is compared, because the suffix differs from one delete to
    // the next.
    EXPECT_TRUE(steps[0].path.starts_with(join(notebooks(), ".deleting-nb_one-"))) << steps[0];
    // The flush puts the rename on the disk before files start to go. Otherwise a power cut could
    // bring the notebook back under its old name with some files missing.
    EXPECT_EQ(steps[1], (Step{S::flushedFolder, notebooks()}));
    EXPECT_EQ(files::listFolder(notebooks()), std::vector<std::string>{"nb_two"});
}

TEST_F(LibraryStoreTest, AKillPartWayThroughADeleteNeverLeavesAPartialNotebook) {
    // Enough files for the delete to take a while, so the kill has a good chance of landing
    // between the first removal and the last.
    constexpr size_t kDrawings = 20000;
    store.save(notebook("nb_big", 1));
    store.save(notebook("nb_other", 2));
    for (size_t page = 0; page < kDrawings; ++page) {
        plantFile(*store.drawingURL("nb_big", static_cast<int64_t>(page)));
        // A failed ASSERT inside plantFile does not end this test, so it has to be checked for
        // here.
        if (HasFatalFailure()) return;
    }
    // The notebook's files still there, whatever its folder is called now.
    const auto filesLeft = [&] {
        // Counts the files of each folder except nb_other's, so the rename alone leaves the sum
        // unchanged. The first drop means that removal has begun.
        size_t count = 0;
        for (const std::string& entry : files::listFolder(notebooks())) {
            if (entry != "nb_other") count += files::listFolder(join(notebooks(), entry)).size();
        }
        return count;
    };
    // The one extra file is notebook.json.
    ASSERT_EQ(filesLeft(), kDrawings + 1);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        store.deleteNotebook("nb_big");
        // Ends the child at once, without unwinding into the rest of the test or running exit
        // handlers copied from the parent.
        _exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    // Waits until a file is gone or the child has ended. waitpid gives 0 while the child runs, and
    // it is not called once the count has dropped, so ended stays 0 when there is still a child to
    // kill.
    while (filesLeft() == kDrawings + 1 && (ended = waitpid(child, &status, WNOHANG)) == 0) {
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        // Waits for the killed child to be gone, so nothing is still deleting while the files are
        // counted and the store is reopened.
        waitpid(child, &status, 0);
    }
    // A child that finished by itself was not killed part-way, so the run would prove nothing. It
    // fails here and does not pass by luck.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the delete ended before the kill";
    const size_t left = filesLeft();
    ASSERT_GT(left, 0u) << "the delete ended before the kill";

    LibraryStore reopened(rootPath);
    std::vector<Notebook> loaded = reopened.loadNotebooks();
    const bool listed =
        std::any_of(loaded.begin(), loaded.end(), [](const Notebook& nb) { return nb.id == "nb_big"; });
    // Either outcome is allowed as long as it is whole: listed with all 20,001 files, or gone with
    // nothing left in the notebooks folder but nb_other.
    if (listed) {
        EXPECT_EQ(files::listFolder(join(notebooks(), "nb_big")).size(), kDrawings + 1)
            << "listed again with part of its drawings";
    } else {
        EXPECT_EQ(files::listFolder(notebooks()), std::vector<std::string>{"nb_other"})
            << "part of the notebook stayed behind (" << left << " files were left at the kill)";
    }
}

}  // namespace
}  // namespace scrivlet
