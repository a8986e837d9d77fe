// The built test host with --demo: a tour notebook's sample page answered by
// the demo engine, followed through /api/events with curl.

#include "host/Demo.h"
#include "kit/DemoTour.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/HostHarness.h"
#include "support/Paths.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

// Runs one page submission through a real host process and checks what a client sees from outside.
// After pairing, the token goes into every curl call: one registers a notebook, a second stays
// connected to the event stream, a third uploads the picture. The stream's collected output is
// then parsed once and compared with text built here from the same demo functions.
TEST(DemoEndToEnd, TheSamplePageIsAnsweredThroughTheEventStream) {
    const std::string curl = findOnPath("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
    if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
    TestHostProcess host({"--demo", "--pairing-code"});
    const std::string token = host.pair();
    ASSERT_FALSE(token.empty());
    // Uses EXPECT, since gtest's ASSERT macros cannot return from a lambda that yields a value; a
    // time-out is recorded and whatever output came is still returned.
    auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-s", "-H", "Authorization: Bearer " + token});
        ChildProgram program(curl, arguments);
        EXPECT_TRUE(program.waitForExit(20s));
        return program.output();
    };

    const std::string notebook = DemoTour::newNotebookID();
    files::mkdirs(host.codingRoot() + "/tour");
    std::string registered =
        run({"-X", "PUT", "--data", R"({"folder":"tour"})", host.baseURL() + "/api/notebooks/" + notebook});
    ASSERT_NE(registered.find(notebook), std::string::npos) << registered;

    // -N turns off curl's output buffering, so frames can be seen while the stream is still open.
    ChildProgram follower(curl, {"-sN", "-H", "Authorization: Bearer " + token, host.baseURL() + "/api/events"});
    // Waiting here puts the subscription before the upload, so the early states are not missed.
    ASSERT_TRUE(follower.waitForText(": ready\n\n")) << follower.errors();

    // A picture with the sample region's proportions.
    const double ratio = DemoTour::pageWidth / DemoTour::region().height;
    TempDir pictures;
    const std::string png = pictures.file("page.png");
    // Height is fixed at 133 and width rounded to the nearest pixel: a ratio of 1.5 would give
    // 199.5, so 200.
    files::writeAtomic(png, realPNG(static_cast<uint32_t>(std::llround(ratio * 133)), 133));
    std::string accepted = run({"-F", "request_id=r1", "-F", "notebook_id=" + notebook, "-F", "revision=1", "-F",
                                "mode=discuss", "-F", "snapshot=@" + png + ";type=image/png",
                                host.baseURL() + "/api/submissions"});
    ASSERT_NE(accepted.find("\"accepted\""), std::string::npos) << accepted;
    // The output is parsed right after this wait, so drafts and block must arrive before the
    // answered state.
    ASSERT_TRUE(follower.waitForText("\"state\":\"answered\"", 20s)) << follower.output();

    std::vector<std::string> states, notes, drafts;
    std::optional<Json> block;
    for (const auto& frame : parseFrames(follower.output())) {
        // Comment frames such as ": ready" name no event and carry no JSON to parse.
        if (frame.event.empty()) continue;
        Json data = Json::parse(frame.data);
        EXPECT_EQ(data.value("request_id", ""), "r1") << frame.event;
        if (frame.event == "request.state") states.push_back(data["state"]);
        if (frame.event == "request.progress") notes.push_back(data["note"]);
        if (frame.event == "reply.draft") {
            EXPECT_FALSE(frame.id) << "drafts are not stored";
            drafts.push_back(data["text"]);
        }
        if (frame.event == "reply.block") block = data;
    }
    // Compares whole lists, so a repeated, missing or reordered state fails too.
    EXPECT_EQ(states, (std::vector<std::string>{"queued", "delivered_to_transport", "acknowledged", "answered"}));
    EXPECT_EQ(notes, (std::vector<std::string>{"Claude has your page", "Reading Sources/SyncStore",
                                               "Looking at how failed writes are retried"}));
    const std::string markdown = std::string(DemoEngine::label) + "\n\n" + DemoEngine::samplePage();
    // Must stop the test on a mismatch, because back() on an empty vector is undefined. Only the
    // last draft's text is compared.
    ASSERT_EQ(drafts.size(), 4u);
    EXPECT_EQ(drafts.back(), DemoEngine::draftSource(markdown));
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ((*block)["final"], true);
    EXPECT_EQ((*block)["markdown"], markdown) << "the same sample ink, and so the same marks, in both processes";
    EXPECT_TRUE(host.stop());
}
