#pragma once
// A connector over a real store, archive and hub in a temporary folder, with
// a coding folder beside the data folder and every hub event recorded.

#include "host/Connector.h"
#include "host/Hub.h"
#include "host/Store.h"
#include "host/Sync.h"
#include "platform/Files.h"
#include "platform/SerialQueue.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace scrivlet::testing {

inline constexpr const char* kHostID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// A notebook document as the tablet writes it; members can be added or replaced.
inline Json notebookDocument(const std::string& id, const std::string& title, const std::string& folder = "proj",
                             double updatedAt = 700'000'000, int64_t pageCount = 1) {
    return Json{{"id", id},       {"title", title},         {"hostID", kHostID},
                {"folder", folder}, {"createdAt", 600'000'000}, {"updatedAt", updatedAt},
                {"pageCount", pageCount}};
}

inline Json question(const std::string& id, int64_t page, const std::string& state, double createdAt) {
    return Json{{"id", id},
                {"revision", 1},
                {"page", page},
                {"state", state},
                {"createdAt", createdAt},
                {"region", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}};
}

inline Json block(const std::string& requestID, int64_t seq, const std::string& markdown, int64_t page, double y) {
    return Json{{"requestID", requestID}, {"seq", seq}, {"markdown", markdown}, {"page", page},
                {"y", y},               {"height", 40}};
}

class ConnectorFixture : public ::testing::Test {
protected:
    ConnectorFixture()
        : dataDir(dir.file("data")),
          codingRoot(dir.file("Coding")),
          store(std::make_unique<Store>(dataDir)),
          archive(std::make_unique<NotebookArchive>(dataDir)),
          hub(Hub::make(*store, queue, scheduler, 90)) {
        files::mkdirs(codingRoot + "/proj");
        stopListening = hub->subscribe([this](const HostEventRecord& event) { events.push_back(event); });
        remake();
    }
    // A connector with other limits in place of the current one.
    void remake(ConnectorLimits limits = {}) {
        connector = std::make_unique<Connector>(
            *store, *archive, *hub, queue, [this](const std::string& line) { logs.push_back(line); }, codingRoot,
            limits);
    }
    ~ConnectorFixture() override { stopListening(); }

    void put(const Json& document) { archive->saveNotebook(document["id"].get<std::string>(), document.dump()); }
    void transcript(const std::string& id, int64_t page, const std::string& text) {
        archive->savePage(id, page, std::nullopt, std::nullopt, text);
    }

    // A tool's result; the test fails unless it has the result's shape.
    Json call(const std::string& name, const Json& arguments = Json::object()) {
        Json result = connector->call(name, arguments);
        EXPECT_TRUE(result.is_object() && result.contains("content") && result["content"].is_array() &&
                    result.contains("isError") && result["isError"].is_boolean())
            << result.dump();
        return result;
    }
    // The text of a result's last item.
    static std::string textOf(const Json& result) {
        if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "<no content>";
        const Json& item = result["content"].back();
        return item.value("type", "") == "text" ? item.value("text", "") : "<not text>";
    }
    // Text of a successful call; the test fails when it is an error.
    std::string ok(const std::string& name, const Json& arguments = Json::object()) {
        Json result = call(name, arguments);
        EXPECT_FALSE(result.value("isError", true)) << textOf(result);
        return textOf(result);
    }
    // Text of a failed call; the test fails when it succeeded.
    std::string refused(const std::string& name, const Json& arguments = Json::object()) {
        Json result = call(name, arguments);
        EXPECT_TRUE(result.value("isError", false)) << textOf(result);
        return textOf(result);
    }

    std::vector<std::string> eventTypes() const {
        std::vector<std::string> types;
        for (const auto& e : events) types.push_back(e.type);
        return types;
    }

    TempDir dir;
    std::string dataDir;
    std::string codingRoot;
    std::unique_ptr<Store> store;
    std::unique_ptr<NotebookArchive> archive;
    SerialQueue queue{"scrivlet.host.test"};
    ManualScheduler scheduler;
    std::shared_ptr<Hub> hub;
    ListenerRemover stopListening;
    std::vector<HostEventRecord> events;
    std::vector<std::string> logs;
    std::unique_ptr<Connector> connector;
};

}  // namespace scrivlet::testing
