// Every file the host acknowledges is on the disk before the reply: for each
// route that writes, the steps the file layer reports while the route runs
// show each file's data flushed before its rename, and each folder flushed
// once after the last rename into it, all before the reply arrived.

#include "app/MacSetup.h"
#include "platform/Files.h"
#include "support/DurableSteps.h"
#include "support/HostHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

using Step = DurableStepRecord;
using StepLog = DurableStepLog;

// Everything before the last slash. A path without a slash would come back whole, because rfind
// then gives npos; the paths used here start with the data folder.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A small notebook document to back up. The id and title are pasted in without escaping, so they
// must not contain quotes or backslashes.
std::string document(const std::string& id, const std::string& title = "T") {
    return R"({"id":")" + id + R"(","title":")" + title +
           R"(","hostID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","folder":"f","createdAt":0,"updatedAt":1})";
}

const std::string kJPEG = "\xFF\xD8\xFF jpeg";

struct Row {
    std::string name;
    // Runs the write (a route, or a call on the host's behalf) and says whether it succeeded.
    std::function<bool(HostHarness&)> run;
    // The files it must leave on the disk, relative to the data folder; a
    // name ending in "/*.png" stands for the one new picture in that folder.
    std::vector<std::string> files;
};

}  // namespace

TEST(HostDurableWrites, EachAcknowledgedFileIsFlushedBeforeItsRenameAndItsFolderOnceBeforeTheReply) {
    HostHarness harness;
    harness.registerNotebook("nbS");
    const std::string pageForm = multipartBody(
        {{"ink", "strokes", std::nullopt}, {"image", pngHead(4, 3), std::nullopt}, {"transcript", "hi", std::nullopt}});
    const std::map<std::string, std::string> formType = {{"content-type", "multipart/form-data; boundary=XyZ"}};
    // The rows run in order on one host and build on each other: the second replaces the notebook
    // that the first created, and the page and the clipping go into the same folder. Moving or
    // removing the first row changes what the later ones test.
    const std::vector<Row> rows = {
        {"new notebook backup",
         [](HostHarness& h) { return h.owner("PUT", "/api/sync/notebooks/nb1", document("nb1")).status == 200; },
         {"notebooks/nb1/notebook.json", "notebooks/nb1/synced-at"}},
        {"replaced notebook backup",
         [](HostHarness& h) {
             return h.owner("PUT", "/api/sync/notebooks/nb1", document("nb1", "Renamed")).status == 200;
         },
         {"notebooks/nb1/notebook.json", "notebooks/nb1/synced-at"}},
        {"page ink, picture and transcript",
         [&](HostHarness& h) {
             return h.owner("PUT", "/api/sync/notebooks/nb1/pages/3", pageForm, formType).status == 200;
         },
         {"notebooks/nb1/page-3.drawing", "notebooks/nb1/page-3.png", "notebooks/nb1/page-3.txt",
          "notebooks/nb1/synced-at"}},
        {"clipping",
         [](HostHarness& h) { return h.owner("PUT", "/api/sync/notebooks/nb1/clippings/c1", kJPEG).status == 200; },
         {"notebooks/nb1/clip-c1.jpg", "notebooks/nb1/synced-at"}},
        {"page submission's snapshot",
         [&](HostHarness& h) {
             // 202 means the submission was accepted while its work may go on afterwards, so only
             // the snapshot has to be on the disk by then.
             return h.owner("POST", "/api/submissions", multipartBody(submissionForm("r1", "nbS", pngHead(4, 3))),
                            formType)
                        .status == 202;
         },
         {"snapshots/*.png"}},
        {"tablet's diagnostics report",
         [](HostHarness& h) { return h.owner("POST", "/api/diagnostics", "report").status == 200; },
         {"ipad-diagnostics.log"}},
        {"Claude Code skill",
         [](HostHarness& h) {
             // Not a route but a direct call, so its return takes the place of the reply.
             MacSetup::installSkill(h.dataDir() + "/skills/scrivlet/SKILL.md");
             return true;
         },
         {"skills/scrivlet/SKILL.md"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The snapshot's name is not known beforehand, so it is found later as the .png that was
        // not in this list.
        const std::set<std::string> before = [&] {
            std::set<std::string> names;
            for (const std::string& name : files::listFolder(harness.dataDir() + "/snapshots")) names.insert(name);
            return names;
        }();
        std::vector<Step> steps, settled;
        {
            StepLog log;
            ASSERT_TRUE(row.run(harness));
            // Copied as soon as the route returns. The empty task on the queue then waits for work
            // already queued there, and the second copy shows what was written too late.
            steps = log.steps();  // all the reply waited for
            harness.onQueue([] {});
            settled = log.steps();
        }
        std::vector<std::string> expected;
        for (const std::string& file : row.files) {
            if (!file.ends_with("/*.png")) {
                expected.push_back(harness.dataDir() + "/" + file);
                continue;
            }
            const std::string folder = harness.dataDir() + "/" + file.substr(0, file.size() - 6);
            for (const std::string& name : files::listFolder(folder))
                if (!before.count(name) && name.ends_with(".png")) expected.push_back(folder + "/" + name);
            ASSERT_EQ(expected.size(), 1u) << "no new picture in " << folder;
        }
        std::set<std::string> folders;
        for (const std::string& path : expected) {
            EXPECT_TRUE(files::isRegularFile(path)) << path;
            folders.insert(folderOf(path));
            // The size serves as "not found", being one past the last index. The loop keeps the
            // first flush and the last rename of the path; a missing flush stays at the size, is
            // not below the rename, and so fails the second check.
            size_t flushed = steps.size(), renamed = steps.size();
            for (size_t i = 0; i < steps.size(); ++i) {
                if (steps[i].path != path) continue;
                if (steps[i].step == files::DurableStep::flushedData && flushed == steps.size()) flushed = i;
                if (steps[i].step == files::DurableStep::renamed) renamed = i;
            }
            EXPECT_LT(renamed, steps.size()) << path << " was not renamed into place before the reply";
            EXPECT_LT(flushed, renamed) << path << "'s data was not flushed before its rename";
        }
        // Files in the same folder share one flush: the page row renames four files into
        // notebooks/nb1 and may flush that folder only once, after the last of them.
        for (const std::string& folder : folders) {
            size_t lastRename = 0, flushes = 0, flushedAt = 0;
            for (size_t i = 0; i < steps.size(); ++i) {
                if (steps[i].step == files::DurableStep::renamed && folderOf(steps[i].path) == folder) lastRename = i;
                if (steps[i].step == files::DurableStep::flushedFolder && steps[i].path == folder) {
                    ++flushes;
                    flushedAt = i;
                }
            }
            // This also covers a folder that was not flushed at all, where flushedAt would still
            // be 0.
            EXPECT_EQ(flushes, 1u) << folder << " should be flushed once per route";
            EXPECT_GT(flushedAt, lastRename) << folder << " was not flushed after its last rename";
        }
        // The log only grows, so entries from steps.size() on happened after the reply. Steps in
        // other folders are allowed there; those in a folder this row checks are not.
        for (size_t i = steps.size(); i < settled.size(); ++i) {
            EXPECT_FALSE(folders.count(settled[i].path) || folders.count(folderOf(settled[i].path)))
                << settled[i].path << " was still being written after the reply";
        }
    }
}
