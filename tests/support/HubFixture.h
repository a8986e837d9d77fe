#pragma once
// A hub over a real store in a temporary folder, on virtual time, with a
// recording engine registered as "headless" and one listener recording
// every event it is handed.

#include "host/Hub.h"
#include "platform/Files.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"
#include "support/RecordingEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace scrivlet::testing {

// One line per event: "state acknowledged", "state failed: <detail>",
// "state acknowledged [connector]", "progress <note>", "draft <text>",
// "block 2", "block 3 final", "usage".
inline std::string describeEvent(const HostEventRecord& event) {
    const Json& p = event.payload;
    auto text = [&](const char* key) { return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : ""; };
    if (event.type == "request.state") {
        std::string line = "state " + text("state");
        if (p.contains("detail")) line += ": " + text("detail");
        if (p.contains("origin")) line += " [" + text("origin") + "]";
        return line;
    }
    if (event.type == "request.progress") return "progress " + text("note");
    if (event.type == "reply.draft") return "draft " + text("text");
    if (event.type == "reply.block") {
        std::string line = "block " + (p.contains("seq") ? p["seq"].dump() : "?");
        if (p.value("final", false)) line += " final";
        return line;
    }
    if (event.type == "notebook.usage") return "usage";
    return "other " + event.type;
}

class HubFixture : public ::testing::Test {
protected:
    // busyTimeout: how long the store waits for a lock held by another connection.
    explicit HubFixture(std::chrono::milliseconds busyTimeout = Database::kBusyTimeout)
        : store(std::make_unique<Store>(dir.path(), [this] { return ++clock; }, busyTimeout)),
          engine(std::make_shared<RecordingEngine>()),
          hub(Hub::make(*store, queue, scheduler, 90)) {
        hub->setEngine("headless", engine);
        hub->setLog([this](const std::string& line) { logs.push_back(line); });
        stopListening = hub->subscribe([this](const HostEventRecord& event) { events.push_back(event); });
        notebook = store->createNotebook("nb1", "proj", "headless");
    }

    // A page through the hub; the test fails unless it is accepted.
    HostSubmission submitPage(const std::string& requestID, int64_t revision = 1,
                              const std::string& notebookID = "nb1") {
        auto result = hub->submit({requestID, notebookID, revision, "page", "discuss", "", "\x89PNG page"});
        EXPECT_EQ(result.kind, SubmitResult::Kind::accepted) << requestID;
        return result.submission.value_or(HostSubmission{});
    }

    // A request put straight into a state through the store: no events.
    HostSubmission requestIn(RequestState state, const std::string& requestID = "r1",
                             const std::string& notebookID = "nb1", int64_t revision = 1) {
        store->insertSubmission({requestID, notebookID, revision, "page", "discuss", "", "png"});
        store->setState(requestID, state);
        return *store->submission(requestID);
    }

    RequestState stateOf(const std::string& requestID) {
        auto request = store->submission(requestID);
        EXPECT_TRUE(request.has_value()) << requestID;
        return request ? request->state : RequestState::saved;
    }

    std::vector<std::string> eventLines() const {
        std::vector<std::string> lines;
        for (const auto& event : events) lines.push_back(describeEvent(event));
        return lines;
    }

    std::vector<std::string> storedEventLines() {
        std::vector<std::string> lines;
        for (const auto& event : store->events(0, 10000)) lines.push_back(describeEvent(event));
        return lines;
    }

    // Makes every insert into table fail from now on.
    void breakInserts(const std::string& table) {
        store->db().exec("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
                         " BEGIN SELECT RAISE(FAIL, 'disk is full'); END;");
    }

    size_t snapshotFiles() { return files::listFolder(store->snapshotDir()).size(); }

    TempDir dir;
    int64_t clock = 1'700'000'000'000;  // ticks on every read, so rows never share a time
    std::unique_ptr<Store> store;
    SerialQueue queue{"scrivlet.host.test"};
    ManualScheduler scheduler;
    std::shared_ptr<RecordingEngine> engine;
    std::shared_ptr<Hub> hub;
    HostNotebook notebook;
    ListenerRemover stopListening;
    std::vector<HostEventRecord> events;
    std::vector<std::string> logs;
};

}  // namespace scrivlet::testing
