// The built test host on a loop-mounted ext4 data folder: what it answered
// 200 or 202 for is still there, byte for byte, after it is killed and the
// power is cut, with or without the journal's last commit.

#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/HostHarness.h"
#include "support/PowerCut.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <memory>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// The padding makes the document more than 20,000 bytes long, so a file cut short or filled with
// zeros differs plainly from what was sent. The title tells the two versions apart.
std::string document(const std::string& id, const std::string& title) {
    std::string padding(20'000, 'p');
    return R"({"id":")" + id + R"(","title":")" + title +
           R"(","hostID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","folder":"f","createdAt":0,"updatedAt":1,)"
           R"("transcripts":{"0":")" + padding + R"("}})";
}

// The bodies as sent, kept so that the replies after a cut can be compared with them.
struct Backups {
    std::string notebook;
    std::string ink;
};

}  // namespace

TEST(HostPowerCut, AcknowledgedBackupsAndSnapshotsSurviveAKillAndAPowerCut) {
    std::string why;
    auto fs = LoopFileSystem::make(&why);
    if (!fs) GTEST_SKIP() << why;
    if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";

    // Each way of cutting the power gets a folder of its own on the one file system, so the second
    // turn starts without the first one's notebook.
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal flushed" : "journal lost");
        const std::string root = fs->file(journal ? "with-journal" : "no-journal");
        files::mkdirs(root);
        auto host = std::make_unique<TestHostProcess>(std::vector<std::string>{"--stand-in", "--pairing-code"},
                                                      std::vector<std::string>{}, root);
        // Paired once, on the first start. The later starts have no pairing code and the same
        // token is used after them, so the pairing has to survive the cut as well.
        const std::map<std::string, std::string> owner = {{"authorization", "Bearer " + host->pair()}};
        auto withType = [&](const std::string& type) {
            auto headers = owner;
            headers["content-type"] = type;
            return headers;
        };
        // ASSERT returns from the lambda alone, so after a failure here the test goes on; the
        // comparison after the cut then fails too.
        auto backUp = [&](const Backups& b) {
            RawReply notebook = request(host->port(), "PUT", "/api/sync/notebooks/nb1", b.notebook, owner);
            ASSERT_EQ(notebook.status, 200) << notebook.body;
            RawReply page = request(host->port(), "PUT", "/api/sync/notebooks/nb1/pages/0",
                                    multipartBody({{"ink", b.ink, std::nullopt}}),
                                    withType("multipart/form-data; boundary=XyZ"));
            ASSERT_EQ(page.status, 200) << page.body;
        };
        // The order matters. The host is killed before the cut, so it cannot write anything more
        // on its way out and holds no file open when the folder is mounted again. The new host
        // then finds just what reached the disk.
        auto restartAfterTheCut = [&] {
            host->crash();
            fs->cutPowerAndRemount(journal);
            host = std::make_unique<TestHostProcess>(std::vector<std::string>{"--stand-in"},
                                                     std::vector<std::string>{}, root);
        };
        auto expectBackups = [&](const Backups& b) {
            RawReply notebook = request(host->port(), "GET", "/api/sync/notebooks/nb1", "", owner);
            EXPECT_EQ(notebook.status, 200);
            // Compared inside EXPECT_TRUE so that a failure prints the size and not 20,000
            // characters.
            EXPECT_TRUE(notebook.body == b.notebook) << "notebook of " << notebook.body.size() << " bytes";
            RawReply ink = request(host->port(), "GET", "/api/sync/notebooks/nb1/pages/0/ink", "", owner);
            EXPECT_EQ(ink.status, 200);
            EXPECT_TRUE(ink.body == b.ink) << "ink of " << ink.body.size() << " bytes";
            RawReply listing = request(host->port(), "GET", "/api/sync/notebooks", "", owner);
            ASSERT_EQ(listing.status, 200);
            const Json notebooks = parsed(listing)["notebooks"];
            // The listing must show the notebook exactly once: neither lost nor doubled by what an
            // interrupted write left behind.
            ASSERT_EQ(notebooks.size(), 1u) << listing.body;
            EXPECT_EQ(notebooks[0]["notebook_id"], "nb1");
        };

        // New files in a new notebook folder.
        const Backups first{document("nb1", "First"), std::string(15'360, 'i')};
        backUp(first);
        const std::string clipping = "\xFF\xD8\xFF" + std::string(10'000, 'c');
        ASSERT_EQ(request(host->port(), "PUT", "/api/sync/notebooks/nb1/clippings/c1", clipping, owner).status, 200);
        ASSERT_EQ(request(host->port(), "PUT", "/api/notebooks/nb1", R"({"folder":""})",
                          withType("application/json"))
                      .status,
                  201);
        const std::string png = realPNG(120, 80);
        RawReply submitted = request(host->port(), "POST", "/api/submissions",
                                     multipartBody(submissionForm("r1", "nb1", png)),
                                     withType("multipart/form-data; boundary=XyZ"));
        ASSERT_EQ(submitted.status, 202) << submitted.body;
        // Comes straight after the 202, with no pause in which the host could still write. What it
        // acknowledged has to be on the disk by then.
        restartAfterTheCut();
        expectBackups(first);
        RawReply clip = request(host->port(), "GET", "/api/sync/notebooks/nb1/clippings/c1", "", owner);
        EXPECT_EQ(clip.status, 200);
        EXPECT_TRUE(clip.body == clipping) << "clipping of " << clip.body.size() << " bytes";
        // Just the status is checked, as the state of the request depends on how far the run had
        // come when the host was killed.
        EXPECT_EQ(request(host->port(), "GET", "/api/requests/r1", "", owner).status, 200);
        const std::vector<std::string> snapshots = files::listFolder(host->dataDir() + "/snapshots");
        // One picture was sent, so one file is expected; a second would be something left over
        // from writing it.
        ASSERT_EQ(snapshots.size(), 1u);
        const std::string snapshot = files::readAll(host->dataDir() + "/snapshots/" + snapshots[0]);
        EXPECT_TRUE(snapshot == png) << "snapshot of " << snapshot.size() << " bytes, " << png.size() << " sent";

        // Replacing them: the acknowledged new version is what is left.
        const Backups second{document("nb1", "Second"), std::string(15'360, 'j')};
        // The new ink is as long as the old, 15,360 bytes, so the size would not give away an old
        // version; the letters do.
        backUp(second);
        restartAfterTheCut();
        expectBackups(second);
        // Ends the host before the next turn mounts the file system again, which it would
        // otherwise keep busy.
        host->stop();
    }
}
