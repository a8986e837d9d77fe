// The built test host stopped with SIGTERM, or killed, while its start-up
// tidy works through thousands of failed pages' pictures, at several points
// of it.

#include "host/Store.h"
#include "platform/Files.h"
#include "support/HostHarness.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kDue = 4'000;
constexpr int64_t kDay = 86'400'000;

struct Row {
    std::string requestID;
    std::string picture;
    int64_t pruned = 0;
};

// Read on a connection of its own, beside a host that may be running.
std::vector<Row> readRows(const std::string& dataDir) {
    Database db(dataDir + "/scrivlet.db");
    std::vector<Row> rows;
    for (const SQLRow& row : db.query("SELECT request_id, snapshot_id, snapshot_pruned FROM submissions")) {
        rows.push_back({row.at("request_id").asText().value_or(""),
                        dataDir + "/snapshots/" + row.at("snapshot_id").asText().value_or("") + ".png",
                        row.at("snapshot_pruned").asInt().value_or(-1)});
    }
    return rows;
}

// A data folder whose kDue failed requests were last changed 40 days ago,
// each with its picture; returns an owner token.
std::string prepareDueStore(const std::string& dataDir) {
    std::string token;
    {
        Store store(dataDir);
        store.createNotebook("nb1", "", "headless");
        token = store.issueToken("Test iPad");
        const int64_t old = store.now() - 40 * kDay;
        store.db().run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                       "INSERT INTO submissions (request_id, notebook_id, revision, snapshot_id, selection, state, "
                       "created_at, updated_at) SELECT 'r' || i, 'nb1', 1, "
                       "printf('%08d-0000-4000-8000-000000000000', i), 'page', 'failed', ?, ? FROM n",
                       {kDue, old, old});
    }
    for (const Row& row : readRows(dataDir)) std::ofstream(row.picture) << "png";
    return token;
}

size_t picturesLeft(const std::string& dataDir) { return files::listFolder(dataDir + "/snapshots").size(); }

}  // namespace

// Whenever the stop comes, no picture is gone while its row says it is kept,
// so the retry of every page whose picture is gone is refused as pruned; a
// picture a kill left under a marked row goes at the next start.
TEST(HostStopDuringTidy, EveryPictureGoneHasItsRowMarkedAndItsRetryRefused) {
    if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
    struct Cut {
        const char* name;
        size_t picturesLeft;  // stopped once no more than this many are left
        bool kill;            // SIGKILL, as a crash, instead of SIGTERM
    };
    const Cut cuts[] = {
        {"as it listens", kDue, false},
        {"at the first picture gone", kDue - 1, false},
        {"half-way", kDue / 2, false},
        {"near the end", kDue / 8, false},
        {"killed inside a slice", kDue / 2 + Store::kPruneSlicePictures / 2, true},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        TempDir root;
        const std::string dataDir = root.file("data");
        const std::string token = prepareDueStore(dataDir);
        const std::map<std::string, std::string> owner = {{"authorization", "Bearer " + token}};

        auto host = std::make_unique<TestHostProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                      root.path());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        size_t left = 0;
        while ((left = picturesLeft(dataDir)) > cut.picturesLeft && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100us);
        ASSERT_LE(left, cut.picturesLeft) << "the tidy did not get that far";
        if (cut.kill) {
            host->crash();
        } else {
            EXPECT_TRUE(host->stop()) << "the host did not end on its own";
        }

        std::vector<std::string> gone;
        int64_t goneUnmarked = 0;
        for (const Row& row : readRows(dataDir)) {
            if (files::exists(row.picture)) continue;
            gone.push_back(row.requestID);
            if (row.pruned == 0) ++goneUnmarked;
        }
        EXPECT_EQ(goneUnmarked, 0) << "of " << gone.size() << " pictures gone";

        // Started again with nothing due by age, so only what the stop left is tidied.
        host = std::make_unique<TestHostProcess>(std::vector<std::string>{},
                                                 std::vector<std::string>{"SCRIVLET_SNAPSHOT_DAYS=100000"},
                                                 root.path());
        auto markedWithPicture = [&] {
            int64_t count = 0;
            for (const Row& row : readRows(dataDir)) count += row.pruned != 0 && files::exists(row.picture);
            return count;
        };
        int64_t leftover = 0;
        const auto tidied = std::chrono::steady_clock::now() + 30s;
        while ((leftover = markedWithPicture()) > 0 && std::chrono::steady_clock::now() < tidied)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(leftover, 0) << "pictures left under marked rows";

        int64_t refused = 0;
        std::string other;
        for (const std::string& id : gone) {
            RawReply reply = request(host->port(), "POST", "/api/requests/" + id + "/retry", "", owner);
            if (reply.status == 410 && errorWord(reply) == "snapshot_pruned") {
                ++refused;
            } else if (other.empty()) {
                other = id + ": " + std::to_string(reply.status) + " " + reply.body;
            }
        }
        EXPECT_EQ(refused, static_cast<int64_t>(gone.size())) << other;
        EXPECT_TRUE(host->stop());
    }
}
