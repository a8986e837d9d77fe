/*
 * Runs NotebookArchive against a real temporary folder and checks both what it returns and what
 * lies on disk. Small helpers build JSON documents and change files behind the archive's back, so
 * reads can be compared with a known state. Tests on the ArchiveTest fixture get a new folder and
 * archive each; the odd-entry and size tests build their own, because they need one per entry kind
 * or a custom read limit. Together they pin a split: bad input to a save throws, while a bad or
 * missing file makes a read come back empty or zero.
 */
#include "host/StoreError.h"
#include "host/Sync.h"
#include "platform/Files.h"
#include "support/OddEntries.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>

using namespace scrivlet;
using scrivlet::testing::OddEntries;
using scrivlet::testing::OddEntry;
using scrivlet::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// The uneven spacing would vanish if the JSON were parsed and dumped again, so comparing bytes
// exposes any rewriting. `extra` is spliced in before the closing brace and must bring its own
// leading comma. The id is not escaped, so it can't hold quotes or backslashes.
std::string document(std::string_view id, double updatedAt, std::string_view extra = "") {
    return "{ \"id\" : \"" + std::string(id) +
           "\", \"title\":\"T\",\"hostID\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"folder\":\"f\","
           "\"createdAt\":0,\"updatedAt\":" +
           Json(updatedAt).dump() + std::string(extra) + "}";
}

// The mask drops the file type but keeps setuid, setgid and sticky, so comparing with 0700 rules
// those out too. If stat fails, the failure is recorded and 0 comes back from the zeroed struct.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Titles of equal length give files of equal size, which lets a test change the content without
// changing the size.
std::string titled(std::string_view id, std::string_view title) {
    return "{\"id\":\"" + std::string(id) + "\",\"title\":\"" + std::string(title) +
           "\",\"hostID\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"folder\":\"f\",\"createdAt\":0,\"updatedAt\":3}";
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Sets access and modification time to the nanosecond. A failed ASSERT leaves only this helper,
// and the calling test runs on.
void setModified(const std::string& path, timespec when) {
    timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Overwrites the file's bytes without replacing the file (same inode).
void overwriteInPlace(const std::string& path, const std::string& bytes) {
    // Without O_CREAT a missing file fails here instead of being created as a new inode.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// `dir` must stay declared before `archive`: members are built in order, and the archive takes its
// path from it. It also outlives the archive on destruction.
struct ArchiveTest : ::testing::Test {
    TempDir dir;
    NotebookArchive archive{dir.path()};
    // Joins without checking the id, so tests can reach folders under names the archive itself
    // refuses.
    std::string folder(std::string_view id) const { return archive.root() + "/" + std::string(id); }
};

}  // namespace

TEST_F(ArchiveTest, FreshArchiveIsAnEmptyPrivateFolder) {
    // No save has happened yet, so the constructor must have made the folder.
    EXPECT_EQ(modeOf(archive.root()), 0700u);
    EXPECT_TRUE(archive.allNotebooks().empty());
}

TEST_F(ArchiveTest, StoresTheUploadByteForByte) {
    // Re-dumping would turn 2.50 into 2.5 and lose the line break, so these bytes survive only if
    // stored untouched.
    std::string bytes = document("nb_1", 5, ",\n  \"unknownKey\" : [1, 2.50, {\"z\":1}] ");
    Notebook saved = archive.saveNotebook("nb_1", bytes);
    EXPECT_EQ(saved.id, "nb_1");
    EXPECT_EQ(archive.notebookDocument("nb_1"), bytes);
    EXPECT_EQ(modeOf(folder("nb_1")), 0700u);
    // A missing time reads as 0, so a positive value shows that the save recorded one.
    EXPECT_GT(archive.syncedAt("nb_1"), 0);
    ASSERT_TRUE(archive.notebook("nb_1"));
    EXPECT_EQ(archive.notebook("nb_1")->updatedAt, 5);
}

TEST_F(ArchiveTest, RefusedUploadsWriteNothing) {
    // In the last three cases the document agrees with the id asked for, so only the form of the
    // id can cause the refusal.
    struct Case {
        std::string id;
        std::string bytes;
    } cases[] = {
        {"nb_1", document("nb_2", 1)},  // names another notebook
        {"nb_1", "{}"},
        {"nb_1", "not json"},
        {"nb.1", document("nb.1", 1)},
        {"..", document("..", 1)},
        {"", document("", 1)},
    };
    // A catch block is used so the message can be checked as well. Any other exception type
    // escapes the loop and fails the test.
    for (const Case& c : cases) {
        try {
            archive.saveNotebook(c.id, c.bytes);
            ADD_FAILURE() << "accepted " << c.bytes;
        } catch (const StoreError& e) {
            EXPECT_EQ(std::string(e.what()), "not a notebook file for " + c.id);
        }
    }
    EXPECT_TRUE(files::listFolder(archive.root()).empty());
}

TEST_F(ArchiveTest, ListingFiltersAndOrders) {
    archive.saveNotebook("old", document("old", 1));
    archive.saveNotebook("new", document("new", 9));
    archive.saveNotebook("same_a", document("same_a", 5));
    archive.saveNotebook("same_b", document("same_b", 5));
    // The unwanted entries are dated 100, so any that slipped through would sort to the front as
    // well as upset the count.
    std::string longName(65, 'a');
    files::mkdirs(folder(longName));
    files::writeAtomic(folder(longName) + "/notebook.json", document(longName, 100));
    files::mkdirs(folder(".hidden"));
    // The document's own id is acceptable here, so the leading dot of the folder name is what
    // keeps it out.
    files::writeAtomic(folder(".hidden") + "/notebook.json", document("hidden", 100));
    files::writeAtomic(folder("plainfile"), document("plainfile", 100));
    files::mkdirs(folder("broken"));
    files::writeAtomic(folder("broken") + "/notebook.json", "{");
    // Listed under the document's own id, not the folder's name.
    files::mkdirs(folder("moved"));
    files::writeAtomic(folder("moved") + "/notebook.json", document("elsewhere", 7));

    std::vector<std::string> ids;
    for (const Notebook& n : archive.allNotebooks()) ids.push_back(n.id);
    // Expected order by updatedAt: new 9, elsewhere 7, the two at 5, then old 1.
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[0], "new");
    EXPECT_EQ(ids[1], "elsewhere");
    EXPECT_EQ(ids[4], "old");
    // Equal updatedAt keeps directory-listing order.
    std::vector<std::string> listing = files::listFolder(archive.root());
    auto at = [&](const std::string& name) { return std::find(listing.begin(), listing.end(), name) - listing.begin(); };
    bool aFirst = at("same_a") < at("same_b");
    EXPECT_EQ(ids[2], aFirst ? "same_a" : "same_b");
    EXPECT_EQ(ids[3], aFirst ? "same_b" : "same_a");
}

TEST_F(ArchiveTest, SummariesListWhatTheFullListingLists) {
    archive.saveNotebook("old", document("old", 1));
    archive.saveNotebook("new", document("new", 9));
    archive.saveNotebook("same_a", document("same_a", 5));
    archive.saveNotebook("same_b", document("same_b", 5));
    files::writeAtomic(folder("plainfile"), document("plainfile", 100));
    files::mkdirs(folder("broken"));
    files::writeAtomic(folder("broken") + "/notebook.json", "{");
    files::mkdirs(folder("moved"));
    files::writeAtomic(folder("moved") + "/notebook.json", document("elsewhere", 7));
    files::mkdirs(folder(std::string(65, 'a')));
    files::writeAtomic(folder(std::string(65, 'a')) + "/notebook.json", document(std::string(65, 'a'), 100));

    // The ASSERT on sizes returns from the lambda before the loop could index past the shorter
    // list.
    auto check = [&] {
        std::vector<Notebook> full = archive.allNotebooks();
        std::vector<NotebookSummary> summaries = archive.summaries();
        ASSERT_EQ(summaries.size(), full.size());
        for (size_t i = 0; i < full.size(); ++i) {
            EXPECT_EQ(summaries[i].id, full[i].id);
            EXPECT_EQ(summaries[i].title, full[i].title);
            EXPECT_EQ(summaries[i].folder, full[i].folder);
            EXPECT_EQ(summaries[i].pageCount, full[i].pageCount);
            EXPECT_EQ(summaries[i].updatedAt, full[i].updatedAt);
            EXPECT_EQ(archive.notebookIn(summaries[i]), full[i]);
        }
    };
    check();
    check();  // the second listing comes from memory
    // Index 1 is the document dated 7, after new at 9. Its id is "elsewhere", but `directory`
    // keeps the folder's name, which is where its file is found.
    EXPECT_EQ(archive.summaries()[1].directory, "moved");
    // Moves same_a from 5 to 20 and drops the leader, so a stale remembered list would show both a
    // wrong order and a wrong count.
    archive.saveNotebook("same_a", document("same_a", 20));
    archive.remove("new");
    check();
}

TEST_F(ArchiveTest, SummariesFollowEveryChangeOfTheFile) {
    const std::string path = folder("nb_1") + "/notebook.json";
    // Any count other than one gives a text such as "<0 notebooks>", so a single comparison covers
    // both the title and the number of entries. Each call also lets the archive remember the
    // current file, which sets up the next step.
    auto title = [&] {
        auto list = archive.summaries();
        return list.size() == 1 ? list[0].title : "<" + std::to_string(list.size()) + " notebooks>";
    };
    archive.saveNotebook("nb_1", titled("nb_1", "AAAA"));
    // Keeps the file's own second and fixes the nanoseconds at 100, a known start for the
    // comparisons below.
    const timespec second{statOf(path).st_mtim.tv_sec, 100};
    setModified(path, second);
    EXPECT_EQ(title(), "AAAA");

    // Same size, same inode, same second: only the nanoseconds differ.
    overwriteInPlace(path, titled("nb_1", "BBBB"));
    // Has to follow the write, which sets a modification time of its own.
    setModified(path, {second.tv_sec, 200});
    EXPECT_EQ(title(), "BBBB");

    // Same size and the very same modification time, but a new file.
    const ino_t before = statOf(path).st_ino;
    archive.saveNotebook("nb_1", titled("nb_1", "CCCC"));
    setModified(path, {second.tv_sec, 200});
    // With size and modification time equal, the inode is what must tell the files apart; were it
    // reused, the next check would prove nothing.
    ASSERT_NE(statOf(path).st_ino, before);
    EXPECT_EQ(title(), "CCCC");

    // Garbage drops out, and a readable document comes back.
    files::writeAtomic(path, "not a notebook at all");
    EXPECT_EQ(title(), "<0 notebooks>");
    archive.saveNotebook("nb_1", titled("nb_1", "DDDD"));
    EXPECT_EQ(title(), "DDDD");

    // A folder in place of the document drops out too, as does a removed notebook.
    files::removeAll(path);
    files::mkdirs(path);
    EXPECT_EQ(title(), "<0 notebooks>");
    // The folder is cleared first, since a folder at this path can make the save fail, as
    // FileErrorsAreNotRefusals shows.
    files::removeAll(path);
    archive.saveNotebook("nb_1", titled("nb_1", "EEEE"));
    EXPECT_EQ(title(), "EEEE");
    archive.remove("nb_1");
    EXPECT_EQ(title(), "<0 notebooks>");
}

TEST_F(ArchiveTest, PagesKeepAbsentPartsAndCheckRange) {
    archive.savePage("nb_1", 3, std::string("ink"), std::string("png"), std::string("text"));
    // nullopt leaves the stored part alone, so only the transcript changes.
    archive.savePage("nb_1", 3, std::nullopt, std::nullopt, std::string("new text"));
    EXPECT_EQ(archive.ink("nb_1", 3), "ink");
    EXPECT_EQ(archive.image("nb_1", 3), "png");
    EXPECT_EQ(archive.transcript("nb_1", 3), "new text");
    // An empty string counts as a part that is present, so it creates an empty file. The check
    // looks on disk because `transcript` returns "" for a missing page too.
    archive.savePage("nb_1", 4, std::nullopt, std::nullopt, std::string());
    EXPECT_TRUE(files::isRegularFile(folder("nb_1") + "/page-4.txt"));
    EXPECT_EQ(archive.transcript("nb_1", 5), "");
    EXPECT_FALSE(archive.image("nb_1", 5));

    // Valid pages run from 0 to maxPages - 1, so maxPages is the first one too many. Saving
    // throws, while reading the same number just finds nothing.
    for (int64_t page : {int64_t(-1), NotebookArchive::maxPages, int64_t(10'000'000), std::numeric_limits<int64_t>::min()}) {
        EXPECT_THROW(archive.savePage("nb_2", page, std::string("x"), std::nullopt, std::nullopt), StoreError);
        EXPECT_FALSE(archive.ink("nb_1", page));
    }
    // Page 0 is in range, so the id alone causes this refusal.
    EXPECT_THROW(archive.savePage("../x", 0, std::string("x"), std::nullopt, std::nullopt), StoreError);
    // The page check must come before the folder is made, or the refused saves would leave an
    // empty nb_2 behind.
    EXPECT_FALSE(files::exists(folder("nb_2")));
    for (int64_t page : {int64_t(499), int64_t(500), int64_t(9999), NotebookArchive::maxPages - 1}) {
        archive.savePage("nb_1", page, std::string("ink ") + std::to_string(page), std::nullopt, std::nullopt);
        EXPECT_EQ(archive.ink("nb_1", page), "ink " + std::to_string(page));
    }
    EXPECT_GE(NotebookArchive::maxPages, 10'000);
}

TEST_F(ArchiveTest, PagesOfADocumentAreBounded) {
    // Pages may arrive before the document: this save creates the notebook's folder itself, which
    // `saveClipping` refuses to do.
    archive.savePage("nb_1", 0, std::string("ink"), std::nullopt, std::string("zero"));
    Notebook n = archive.saveNotebook("nb_1", document("nb_1", 1));
    auto one = archive.pages(n);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (ArchivedPage{0, true, false, "zero"}));
    // The list grows with pageCount and not with the files stored, as one saved page still yields
    // maxPages entries. Without the cap this value would ask for more entries than memory can
    // hold.
    n.pageCount = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(archive.pages(n).size(), static_cast<size_t>(NotebookArchive::maxPages));
}

TEST_F(ArchiveTest, ClippingsNeedTheNotebookFolder) {
    // The same bytes with more after them are accepted below once the folder exists, so the
    // missing folder is the reason here.
    EXPECT_THROW(archive.saveClipping("nb_1", "c1", "\xFF\xD8\xFF"), StoreError);
    EXPECT_FALSE(files::exists(folder("nb_1")));
    archive.saveNotebook("nb_1", document("nb_1", 1));
    archive.saveClipping("nb_1", "c1", "\xFF\xD8\xFF jpeg");
    EXPECT_EQ(archive.clipping("nb_1", "c1"), "\xFF\xD8\xFF jpeg");
    EXPECT_THROW(archive.saveClipping("nb_1", "../c", "x"), StoreError);
    // A malformed clipping id throws on saving but reads as missing.
    EXPECT_FALSE(archive.clipping("nb_1", "../c"));
    EXPECT_FALSE(archive.clipping("nb_1", "c2"));
}

TEST_F(ArchiveTest, SyncedAtReadsOnlyAWholeInteger) {
    archive.saveNotebook("nb_1", document("nb_1", 1));
    // A leading sign is accepted, but a space, line break or fraction spoils the whole text. The
    // 20-digit case exceeds int64_t and gives 0 rather than a clamped value.
    struct Case {
        std::string text;
        int64_t expected;
    } cases[] = {{"123", 123}, {"+42", 42}, {"-5", -5}, {"123\n", 0}, {" 1", 0}, {"", 0},
                 {"99999999999999999999", 0}, {"1.5", 0}};
    for (const Case& c : cases) {
        files::writeAtomic(folder("nb_1") + "/synced-at", c.text);
        EXPECT_EQ(archive.syncedAt("nb_1"), c.expected) << c.text;
    }
    EXPECT_EQ(archive.syncedAt("missing"), 0);
    EXPECT_EQ(archive.syncedAt("bad/id"), 0);
}

TEST_F(ArchiveTest, RemoveReportsWhetherTheCopyIsGone) {
    // True means that no copy remains, so a notebook that never existed counts as removed.
    EXPECT_TRUE(archive.remove("never"));
    // Joined to the root, ".." would name its parent and "" the root itself. Both calls must
    // delete nothing, which the folder check below confirms.
    EXPECT_TRUE(archive.remove(".."));
    EXPECT_TRUE(archive.remove(""));
    EXPECT_TRUE(files::isFolder(archive.root()));
    archive.saveNotebook("nb_1", document("nb_1", 1));
    EXPECT_TRUE(archive.remove("nb_1"));
    EXPECT_FALSE(files::exists(folder("nb_1")));
}

TEST_F(ArchiveTest, FileErrorsAreNotRefusals) {
    // A folder where notebook.json should be: the write fails on the Mac's side.
    files::mkdirs(folder("nb_1") + "/notebook.json/inner");
    // FileError marks trouble with the disk and StoreError a refused upload; callers can tell them
    // apart only while the types stay distinct.
    EXPECT_THROW(archive.saveNotebook("nb_1", document("nb_1", 1)), files::FileError);
    // A plain file where the notebook's folder should be.
    files::writeAtomic(folder("nb_2"), "x");
    EXPECT_THROW(archive.savePage("nb_2", 0, std::string("ink"), std::nullopt, std::nullopt), files::FileError);
    // A plain file is not a notebook folder, so this is the same refusal as for a folder that is
    // absent.
    EXPECT_THROW(archive.saveClipping("nb_2", "c", "\xFF\xD8\xFF"), StoreError);
    // Reads treat the odd entries as missing instead of failing.
    EXPECT_FALSE(archive.notebookDocument("nb_1"));
    EXPECT_FALSE(archive.notebook("nb_1"));
    files::mkdirs(folder("nb_3") + "/page-0.png");
    files::mkdirs(folder("nb_3") + "/synced-at");
    files::mkdirs(folder("nb_3") + "/clip-c.jpg");
    EXPECT_FALSE(archive.image("nb_3", 0));
    EXPECT_EQ(archive.syncedAt("nb_3"), 0);
    EXPECT_FALSE(archive.clipping("nb_3", "c"));
    archive.saveNotebook("nb_4", document("nb_4", 1));
    // Only nb_4 counts: nb_1 has a folder for its document, nb_2 is a plain file and nb_3 has no
    // document.
    ASSERT_EQ(archive.allNotebooks().size(), 1u);
    // No temporary files left behind.
    for (const std::string& name : files::listFolder(folder("nb_1"))) EXPECT_EQ(name, "notebook.json");
}

// A FIFO or a socket left by an owner's tool, or a link to a device, where a
// notebook's file belongs: every read takes it for missing at once, and the
// regular files beside it still read.
TEST(ArchiveOddEntries, AnEntryThatIsNotARegularFileReadsAsMissingWithoutWaiting) {
    for (OddEntry kind : {OddEntry::fifo, OddEntry::linkToFIFO, OddEntry::unixSocket, OddEntry::linkToDevNull,
                          OddEntry::linkToDevZero}) {
        SCOPED_TRACE(std::string(scrivlet::testing::describe(kind)));
        TempDir dir;
        NotebookArchive archive{dir.path()};
        archive.saveNotebook("nb_1", document("nb_1", 1, ", \"pageCount\": 2"));
        for (int64_t page : {0, 1}) {
            const std::string n = std::to_string(page);
            archive.savePage("nb_1", page, "ink " + n, "png " + n, "text " + n);
        }
        archive.saveClipping("nb_1", "c", "\xFF\xD8\xFF jpeg");
        archive.saveNotebook("nb_2", document("nb_2", 2));
        OddEntries odd;
        const std::string one = archive.root() + "/nb_1/";
        // Page 1 keeps its regular files and serves as the control.
        for (const char* name : {"notebook.json", "page-0.drawing", "page-0.png", "page-0.txt", "clip-c.jpg"})
            odd.place(kind, one + name);
        // nb_2 loses only its time, so it must still be listed while nb_1 drops out.
        odd.place(kind, archive.root() + "/nb_2/synced-at");

        // Quoting separates an empty result from a missing one: `transcript` gives "" where the
        // other reads give no value.
        auto shown = [](const std::optional<std::string>& bytes) { return bytes ? "\"" + *bytes + "\"" : "missing"; };
        // Opening a FIFO for reading can block until a writer appears, so the reads run on their
        // own thread and this one can time them.
        auto reads = std::async(std::launch::async, [&] {
            std::map<std::string, std::string> seen;
            seen["document"] = shown(archive.notebookDocument("nb_1"));
            seen["notebook"] = archive.notebook("nb_1") ? "read" : "missing";
            seen["named"] = archive.notebookNamed("nb_1") ? "read" : "missing";
            seen["ink 0"] = shown(archive.ink("nb_1", 0));
            seen["image 0"] = shown(archive.image("nb_1", 0));
            seen["transcript 0"] = shown(archive.transcript("nb_1", 0));
            seen["clipping"] = shown(archive.clipping("nb_1", "c"));
            seen["ink 1"] = shown(archive.ink("nb_1", 1));
            seen["transcript 1"] = shown(archive.transcript("nb_1", 1));
            seen["synced-at"] = std::to_string(archive.syncedAt("nb_2"));
            for (const Notebook& n : archive.allNotebooks()) seen["listed"] += n.id + " ";
            for (const NotebookSummary& n : archive.summaries()) seen["summaries"] += n.id + " ";
            return seen;
        });
        // The future's destructor waits for its thread, so a blocked read would hang the whole
        // run. Releasing is repeated because each later read may block again.
        if (reads.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "a read is still waiting after 10 s";
            while (reads.wait_for(5ms) != std::future_status::ready) odd.releaseWaitingReaders();
        }
        const std::map<std::string, std::string> expected = {
            {"document", "missing"},     {"notebook", "missing"},         {"named", "missing"},
            {"ink 0", "missing"},        {"image 0", "missing"},          {"transcript 0", "\"\""},
            {"clipping", "missing"},     {"ink 1", "\"ink 1\""},          {"transcript 1", "\"text 1\""},
            {"synced-at", "0"},          {"listed", "nb_2 "},             {"summaries", "nb_2 "},
        };
        // `get` also rethrows anything a read threw. An empty listing leaves its key out of the
        // map, which fails the comparison too.
        EXPECT_EQ(reads.get(), expected);
        // An upload puts its file in the entry's place.
        archive.savePage("nb_1", 0, std::nullopt, std::nullopt, std::string("again"));
        EXPECT_EQ(archive.transcript("nb_1", 0), "again");
    }
}

// No upload is larger than the server takes in one body, or a clipping than
// its own bound; a larger file is none of the tablet's and is not read.
TEST(ArchiveFileSizes, AFileLargerThanAnyUploadReadsAsMissing) {
    TempDir dir;
    constexpr size_t bound = 4096;
    NotebookArchive archive{dir.path(), bound};
    // Trailing spaces keep the JSON valid. `size` must be at least the length of `bytes`, or the
    // unsigned subtraction wraps round.
    auto padded = [](std::string bytes, size_t size) { return bytes + std::string(size - bytes.size(), ' '); };
    archive.saveNotebook("nb_1", padded(document("nb_1", 1), bound));
    ASSERT_TRUE(archive.notebookDocument("nb_1"));
    EXPECT_EQ(archive.summaries().size(), 1u);
    // The save goes through at 4097 bytes: the limit acts on reading, and a file of exactly 4096
    // still reads.
    archive.saveNotebook("nb_1", padded(document("nb_1", 1), bound + 1));
    EXPECT_FALSE(archive.notebookDocument("nb_1"));
    EXPECT_FALSE(archive.notebookNamed("nb_1"));
    EXPECT_TRUE(archive.summaries().empty());
    EXPECT_TRUE(archive.allNotebooks().empty());

    archive.savePage("nb_1", 0, std::string(bound, 'i'), std::string(bound + 1, 'p'), std::string(bound, 't'));
    EXPECT_EQ(archive.ink("nb_1", 0), std::string(bound, 'i'));
    EXPECT_FALSE(archive.image("nb_1", 0));
    EXPECT_EQ(archive.transcript("nb_1", 0), std::string(bound, 't'));
    archive.savePage("nb_1", 0, std::nullopt, std::nullopt, std::string(bound + 1, 't'));
    // `transcript` has no missing value to return, so an oversized file shows up as empty text.
    EXPECT_EQ(archive.transcript("nb_1", 0).size(), 0u);

    // A second archive on the same folder, without the small limit, so that maxClippingBytes is
    // the limit under test.
    NotebookArchive unbounded{dir.path()};
    // Three opening bytes plus maxClippingBytes - 3 fill the limit exactly; the extra "j" below
    // goes one byte over.
    const std::string jpeg = "\xFF\xD8\xFF" + std::string(NotebookArchive::maxClippingBytes - 3, 'j');
    unbounded.saveClipping("nb_1", "c", jpeg);
    EXPECT_EQ(unbounded.clipping("nb_1", "c"), jpeg);
    unbounded.saveClipping("nb_1", "c", jpeg + "j");
    EXPECT_FALSE(unbounded.clipping("nb_1", "c"));
}

TEST(ArchiveTimes, MillisecondsAreClamped) {
    // Input is in seconds from an epoch 978,307,200 seconds after 1970, so 1.5 adds 1,500 ms to
    // that offset.
    EXPECT_EQ(millisSince1970(0), 978'307'200'000);
    EXPECT_EQ(millisSince1970(1.5), 978'307'201'500);
    // Casting a double beyond the int64_t range, or NaN, is undefined in C++, so these must be
    // settled before the conversion: the large ones go to the nearest limit and NaN to 0.
    EXPECT_EQ(millisSince1970(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(millisSince1970(-1e300), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(millisSince1970(std::nan("")), 0);
}
