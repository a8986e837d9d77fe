// Temporary files that a host killed part-way through a save left behind:
// the next start removes those of its own naming in the folders it owns,
// and nothing else.

#include "host/Host.h"
#include "host/Sync.h"
#include "platform/Files.h"
#include "support/HostHarness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

const std::string kSnapshot = "0b6d2c1e-5f4a-4c3b-9a8d-7e6f5a4b3c2d";
const std::string kOtherSnapshot = "1c7e3d2f-6a5b-4d4c-8b9e-8f7a6b5c4d3e";

std::string document(std::string_view id) {
    return "{\"id\":\"" + std::string(id) +
           "\",\"title\":\"T\",\"hostID\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"folder\":\"f\","
           "\"createdAt\":0,\"updatedAt\":1}";
}

void put(const std::string& path, std::string_view bytes = "half a document") {
    files::writeAtomic(path, bytes);
}

bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

struct LeftoversTest : ::testing::Test {
    TempDir outside;
    HostHarness harness{HostHarnessOptions().unstarted()};
    std::string notebooks = files::join(harness.dataDir(), "notebooks");
    std::string nb1 = files::join(notebooks, "nb1");
    std::string snapshots = files::join(harness.dataDir(), "snapshots");
    std::string in(const std::string& folder, std::string_view name) const { return files::join(folder, name); }
};

}  // namespace

TEST_F(LeftoversTest, TheHostRemovesItsOwnStaleTemporaryFilesWhenItStarts) {
    files::mkdirs(nb1);
    put(in(nb1, "notebook.json"), document("nb1"));
    const std::vector<std::string> stale = {
        ".notebook.json.tmp-0123456789ab", ".synced-at.tmp-ffffffffffff", ".page-0.drawing.tmp-000000000000",
        ".page-499.png.tmp-a1b2c3d4e5f6", ".page-12.txt.tmp-abcdefabcdef", ".clip-c_1-x.jpg.tmp-9876543210fe",
        ".page-99999.png.tmp-0123456789ab",
    };
    for (const std::string& name : stale) put(in(nb1, name));
    // Of another naming, or for a file the archive never writes: not ours.
    const std::vector<std::string> alike = {
        ".notebook.json.tmp-0123456789AB", ".notebook.json.tmp-0123456789a", ".notebook.json.tmp-0123456789abc",
        "notebook.json.tmp-0123456789ab",  ".notebook.json.tmp-0123456789ab~", ".notebook.json.tmp0123456789ab",
        ".tmp-0123456789ab",               "..tmp-0123456789ab",              ".notes.txt.tmp-0123456789ab",
        ".page-100000.png.tmp-0123456789ab", ".page-07.png.tmp-0123456789ab",   ".page-1.jpg.tmp-0123456789ab",
        ".clip-a b.jpg.tmp-0123456789ab",  ".notebook.json.tmp-01234567-9ab", "page-1.png",
    };
    for (const std::string& name : alike) put(in(nb1, name));
    // Our naming, but not a plain file: a folder, and links to files and folders elsewhere.
    files::mkdirs(in(nb1, ".page-1.png.tmp-111111111111"));
    put(outside.file("precious"), "not the host's");
    ASSERT_EQ(::symlink(outside.file("precious").c_str(), in(nb1, ".page-2.png.tmp-222222222222").c_str()), 0);
    // A notebook folder that is a link is not walked into.
    files::mkdirs(outside.file("elsewhere"));
    put(outside.file("elsewhere/.notebook.json.tmp-333333333333"));
    ASSERT_EQ(::symlink(outside.file("elsewhere").c_str(), in(notebooks, "linked").c_str()), 0);
    // Only notebook folders are the archive's: names that break the id rule are left as they are.
    files::mkdirs(in(notebooks, ".hidden"));
    put(in(notebooks, ".hidden/.notebook.json.tmp-444444444444"));
    put(in(notebooks, ".notebook.json.tmp-555555555555"));

    // Page snapshots are written under their own temporary name.
    put(in(snapshots, kSnapshot + ".png"), "picture");
    put(in(snapshots, kSnapshot + ".png.4294967295.tmp"));
    put(in(snapshots, kOtherSnapshot + ".png.0.tmp"));
    const std::vector<std::string> snapshotAlike = {
        kOtherSnapshot + ".png.4294967296.tmp", kOtherSnapshot + ".png..tmp", kOtherSnapshot + ".png.12a.tmp",
        kOtherSnapshot + ".png.-1.tmp",         "not-a-snapshot.png.7.tmp",  kOtherSnapshot + ".jpg.7.tmp",
        kOtherSnapshot + ".png.07.tmp",
    };
    for (const std::string& name : snapshotAlike) put(in(snapshots, name));
    ASSERT_EQ(::symlink(outside.file("precious").c_str(), in(snapshots, kSnapshot + ".png.8.tmp").c_str()), 0);

    // The tablet's diagnostics file lives in the data folder itself.
    put(in(harness.dataDir(), ".ipad-diagnostics.log.tmp-0a1b2c3d4e5f"));
    put(in(harness.dataDir(), ".scrivlet.db.tmp-0a1b2c3d4e5f"));

    harness.host().start();

    std::vector<std::string> expected = alike;
    expected.insert(expected.end(), {"notebook.json", ".page-1.png.tmp-111111111111", ".page-2.png.tmp-222222222222"});
    EXPECT_EQ(sorted(files::listFolder(nb1)), sorted(expected));
    EXPECT_EQ(files::readAll(in(nb1, "notebook.json")), document("nb1"));
    EXPECT_TRUE(isLink(in(nb1, ".page-2.png.tmp-222222222222")));
    EXPECT_EQ(files::readAll(outside.file("precious")), "not the host's");
    EXPECT_TRUE(files::exists(outside.file("elsewhere/.notebook.json.tmp-333333333333")));
    EXPECT_TRUE(files::exists(in(notebooks, ".hidden/.notebook.json.tmp-444444444444")));
    EXPECT_TRUE(files::exists(in(notebooks, ".notebook.json.tmp-555555555555")));

    std::vector<std::string> snapshotsLeft = snapshotAlike;
    snapshotsLeft.insert(snapshotsLeft.end(), {kSnapshot + ".png", kSnapshot + ".png.8.tmp"});
    EXPECT_EQ(sorted(files::listFolder(snapshots)), sorted(snapshotsLeft));

    EXPECT_FALSE(files::exists(in(harness.dataDir(), ".ipad-diagnostics.log.tmp-0a1b2c3d4e5f")));
    EXPECT_TRUE(files::exists(in(harness.dataDir(), ".scrivlet.db.tmp-0a1b2c3d4e5f")));

    // The archive still lists and saves as before.
    auto listed = harness.onQueue([&] { return harness.host().archive().allNotebooks(); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "nb1");
}

// A second copy of the host, refused the data folder, must not take the
// running copy's save in progress for a leftover.
TEST_F(LeftoversTest, ACopyThatCannotLockTheDataFolderRemovesNothing) {
    harness.host().start();
    files::mkdirs(nb1);
    put(in(nb1, ".notebook.json.tmp-0123456789ab"));
    HostSettings settings(harness.dataDir(), harness.codingRoot(), 0);
    auto second = ScrivletHost::make(settings, true, false, nullptr);
    EXPECT_THROW(second->start(), StoreError);
    EXPECT_TRUE(files::exists(in(nb1, ".notebook.json.tmp-0123456789ab")));
}
