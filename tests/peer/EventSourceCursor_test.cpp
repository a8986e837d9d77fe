// The npm eventsource client resuming with a Last-Event-ID from another
// host (or an earlier data folder): the host here has stored far fewer
// events, and the client must still see every event of its new question,
// and every event stored while it is away.

#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/ChildProgram.h"
#include "support/HostHarness.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

TEST(EventSourceCursor, ACursorAheadOfTheStoreStillGetsTheNewQuestionsEvents) {
    const std::string node = findOnPath("node");
    const std::string modules = nodeModules();
    if (node.empty() || !files::exists(modules + "/eventsource/package.json")) {
        GTEST_SKIP() << "node or the eventsource package is missing (run ./scripts/setup)";
    }
    HostHarness harness;
    harness.registerNotebook("nb1");
    const std::string url = "http://127.0.0.1:" + std::to_string(harness.port()) + "/api/events";
    ChildProgram client(node, {sourceDir() + "/tests/e2e/host-events-client.mjs", modules, url, harness.ownerToken(),
                               "9007199254740993"});
    ASSERT_TRUE(client.waitForText(R"({"kind":"open"})")) << client.errors();

    auto form = submissionForm("r1", "nb1", pngHead(1, 1));
    ASSERT_EQ(harness.owner("POST", "/api/submissions", multipartBody(form),
                            {{"content-type", "multipart/form-data; boundary=XyZ"}})
                  .status,
              202);
    harness.advance(2600ms);
    const bool answered = client.waitForText(R"("state":"answered")", 10s);

    std::vector<std::string> types;
    std::vector<std::string> states;
    std::vector<int64_t> ids;
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
        Json value = Json::parse(line, nullptr, false);
        if (value.is_discarded() || value["kind"] != "event") continue;
        types.push_back(value["type"]);
        if (value["type"] == "reply.draft") continue;
        ids.push_back(std::stoll(value["id"].get<std::string>()));
        if (value["type"] == "request.state") states.push_back(value["data"]["state"]);
    }
    ASSERT_TRUE(answered) << "events seen: " << ::testing::PrintToString(types) << "\n" << client.errors();
    EXPECT_EQ(states, (std::vector<std::string>{"queued", "delivered_to_transport", "acknowledged", "answered"}));
    // The client's cursor is its own again: the ids it was given rise from the store's.
    ASSERT_FALSE(ids.empty());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_LT(ids.back(), 100);
    client.closeInput();
    EXPECT_TRUE(client.waitForExit(5s));
}

namespace {

std::vector<Json> lines(const std::string& output) {
    std::vector<Json> out;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        Json value = Json::parse(line, nullptr, false);
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
}

}  // namespace

// The host answers the cursor ahead of its store with an id-only block: the
// standard client takes it as its last event id, so its reconnect asks for
// what came after it instead of repeating its own cursor.
TEST(EventSourceCursor, TheClientResumesAfterTheIDTheHostSentBack) {
    const std::string node = findOnPath("node");
    const std::string modules = nodeModules();
    if (node.empty() || !files::exists(modules + "/eventsource/package.json")) {
        GTEST_SKIP() << "node or the eventsource package is missing (run ./scripts/setup)";
    }
    HostHarness harness;
    auto progress = [&](const std::string& note) {
        return harness.onQueue([&] {
            return harness.host().hub().publish("request.progress",
                                                 {{"request_id", "r1"}, {"notebook_id", "nb1"}, {"note", note}});
        }).id;
    };
    const int64_t newest = progress("before");
    const std::string url = "http://127.0.0.1:" + std::to_string(harness.port()) + "/api/events";
    ChildProgram client(node, {sourceDir() + "/tests/e2e/host-events-client.mjs", modules, url, harness.ownerToken(),
                               "33"});
    ASSERT_TRUE(client.waitForText(R"({"kind":"open"})")) << client.errors();

    // The host drops the stream; two events are stored while the client is away.
    ASSERT_EQ(harness.call("GET", "/dev/control?down=1").status, 200);
    harness.advance(ScrivletHost::kDropDelay);
    ASSERT_TRUE(client.waitForText(R"({"kind":"error"})", 5s)) << client.output();
    const std::vector<int64_t> stored = {progress("away 1"), progress("away 2")};
    ASSERT_EQ(harness.call("GET", "/dev/control?down=0").status, 200);
    ASSERT_TRUE(client.waitForText(R"("note":"away 2")", 5s)) << client.output() << client.errors();

    std::vector<std::optional<std::string>> sent;
    std::vector<int64_t> received;
    for (const Json& line : lines(client.output())) {
        if (line["kind"] == "connect") {
            sent.push_back(line["lastEventId"].is_null() ? std::nullopt
                                                         : std::optional(line["lastEventId"].get<std::string>()));
        }
        if (line["kind"] == "event") received.push_back(std::stoll(line["id"].get<std::string>()));
    }
    EXPECT_EQ(received, stored);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), "33");
    EXPECT_EQ(sent.back(), std::to_string(newest)) << "the id-only block set the client's last event id";
    client.closeInput();
    EXPECT_TRUE(client.waitForExit(5s));
}
