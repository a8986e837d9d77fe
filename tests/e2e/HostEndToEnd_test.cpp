// The built test host with its stand-in engine, driven the way a tablet
// would, through curl and the npm eventsource client.

#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/HostHarness.h"
#include "support/Paths.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Checks the host from outside its process, with a curl process for each request and a
// long-running curl or node process for the event stream. Each test gets a fresh host and must
// pair and register a notebook first, because that fills the token which the later calls send. A
// question is then submitted while a stream is being followed, and the events collected are
// compared with one fixed sequence. Both tests also switch the host down and up through its
// control path, to see how streams end and how a client picks up again.
struct CurlResult {
    int status = 0;    // HTTP status, 0 when none
    std::string body;
    // Stays -1 when curl has not exited within the 20 seconds run() allows.
    int exitCode = -1;
};

class EndToEnd : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so the tests can rely on curl and host
    // being set.
    void SetUp() override {
        curl = findOnPath("curl");
        if (curl.empty()) GTEST_SKIP() << "curl is not installed";
        host = std::make_unique<TestHostProcess>(std::vector<std::string>{"--stand-in"});
    }

    CurlResult run(std::vector<std::string> arguments) {
        // The status is written on a line of its own after the body, so one output carries both: a
        // body of {} with status 200 arrives as {}, a newline and 200.
        arguments.insert(arguments.begin(), {"-s", "-o", "-", "-w", "\n%{http_code}"});
        ChildProgram program(curl, arguments);
        auto exit = program.waitForExit(20s);
        CurlResult result;
        result.exitCode = exit ? exit->status() : -1;
        std::string out = program.output();
        // Cutting at the last newline keeps any newlines inside the body. Without a response curl
        // writes 000, which becomes status 0.
        size_t cut = out.rfind('\n');
        if (cut != std::string::npos) {
            result.status = std::atoi(out.c_str() + cut + 1);
            result.body = out.substr(0, cut);
        }
        return result;
    }
    CurlResult get(const std::string& path, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = extra;
        // Left out until pairing has filled the token, so the same helper can fetch the pairing
        // code.
        if (!token.empty()) arguments.insert(arguments.end(), {"-H", "Authorization: Bearer " + token});
        arguments.push_back(url(path));
        return run(arguments);
    }
    // Starts a curl that keeps running, and returns once the host has sent its ready comment.
    // Replayed events come before that comment, so they are already in the output by then. The
    // caller owns the process, and destroying the object ends the following.
    std::unique_ptr<ChildProgram> follow(const std::vector<std::string>& headers = {}) {
        // -N turns off curl's output buffering; otherwise events could sit in curl while the test
        // waits for them.
        std::vector<std::string> arguments = {"-sN", "-H", "Authorization: Bearer " + token};
        for (const auto& header : headers) arguments.insert(arguments.end(), {"-H", header});
        arguments.push_back(url("/api/events"));
        auto program = std::make_unique<ChildProgram>(curl, arguments);
        EXPECT_TRUE(program->waitForText(": ready\n\n")) << program->errors();
        return program;
    }
    // The order matters: the code buys the token, the token authorizes the registration, and the
    // registration names the folder made just before it.
    void pairAndRegister() {
        CurlResult code = get("/dev/pair");
        ASSERT_EQ(code.status, 200) << code.body;
        CurlResult paired = run({"-X", "POST", "-H", "content-type: application/json", "--data",
                                 Json{{"code", Json::parse(code.body)["code"]}, {"label", "End-to-end iPad"}}.dump(),
                                 url("/api/pair")});
        ASSERT_EQ(paired.status, 200) << paired.body;
        token = Json::parse(paired.body)["token"];
        files::mkdirs(host->codingRoot() + "/proj");
        CurlResult registered = run({"-X", "PUT", "-H", "Authorization: Bearer " + token, "--data",
                                     R"({"folder":"proj"})", url("/api/notebooks/nb1")});
        ASSERT_EQ(registered.status, 201) << registered.body;
    }
    // The -F options make curl send a multipart POST, with @ attaching the file's content. The
    // picture file is overwritten on each call, which is fine because run() waits for curl before
    // returning.
    CurlResult submit(const std::string& requestID, int revision) {
        const std::string png = pictures.file("page.png");
        files::writeAtomic(png, realPNG(64, 48));
        return run({"-H", "Authorization: Bearer " + token, "-F", "request_id=" + requestID, "-F", "notebook_id=nb1",
                    "-F", "revision=" + std::to_string(revision), "-F", "mode=review", "-F",
                    "context=see left margin", "-F", "snapshot=@" + png + ";type=image/png",
                    url("/api/submissions")});
    }

    std::string url(const std::string& path) const { return host->baseURL() + path; }

    std::string curl;
    std::unique_ptr<TestHostProcess> host;
    // Empty until pairAndRegister(); follow() and submit() send it without checking.
    std::string token;
    TempDir pictures;
};

// Frames without an event name, such as the ready comment, are skipped so that only real events
// are compared.
std::vector<std::string> types(const std::vector<SSEFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& frame : frames)
        if (!frame.event.empty()) out.push_back(frame.event);
    return out;
}

// Drafts have no id and drop out. The comparison is strict because the cursor names an event
// already received: after 3, ids 2, 3 and 4 leave only 4.
std::vector<SSEFrame> storedFrames(const std::vector<SSEFrame>& frames, int64_t after) {
    std::vector<SSEFrame> out;
    for (const auto& frame : frames)
        if (frame.id && *frame.id > after) out.push_back(frame);
    return out;
}

// One question gives these twelve events in this order. The four request.state entries are queued,
// delivered_to_transport, acknowledged and answered; the last one ends the sequence, so waiting
// for it means the rest has arrived.
const std::vector<std::string> kLifeCycle = {
    "request.state", "request.state", "request.state", "reply.block",    "reply.draft",   "reply.draft",
    "reply.draft",   "reply.draft",   "reply.draft",   "notebook.usage", "reply.block",   "request.state"};

std::vector<Json> jsonLines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions gives a discarded value for text that is not JSON, including
        // a last line still being written.
        Json value = Json::parse(line, nullptr, false);
        if (!value.is_discarded()) lines.push_back(value);
    }
    return lines;
}

}  // namespace

TEST_F(EndToEnd, AQuestionsWholeLifeCycleOverCurl) {
    pairAndRegister();
    // Followed before the submission, so the stream covers the request from its first event.
    auto follower = follow();

    CurlResult accepted = submit("r1", 1);
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    EXPECT_EQ(Json::parse(accepted.body)["status"], "accepted");
    ASSERT_TRUE(follower->waitForText("\"state\":\"answered\"")) << follower->output();

    auto frames = parseFrames(follower->output());
    EXPECT_EQ(types(frames), kLifeCycle);
    std::vector<std::string> states;
    for (const auto& frame : frames)
        if (frame.event == "request.state") states.push_back(Json::parse(frame.data)["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"queued", "delivered_to_transport", "acknowledged", "answered"}));
    for (const auto& frame : frames) {
        if (frame.event.empty()) continue;  // a comment
        // An event stream client resumes from the last id it saw, so a draft without one leaves
        // that position unchanged.
        if (frame.event == "reply.draft") {
            EXPECT_FALSE(frame.id);
        } else {
            EXPECT_TRUE(frame.id) << frame.event;
        }
    }

    // The finished request, with the stand-in's closing text naming this port.
    CurlResult request = get("/api/requests/r1");
    Json read = Json::parse(request.body);
    EXPECT_EQ(read["request"]["state"], "answered");
    ASSERT_EQ(read["replies"].size(), 2u);
    EXPECT_NE(read["replies"][1]["markdown"].get<std::string>().find("127.0.0.1:" + std::to_string(host->port())),
              std::string::npos);

    // Reconnecting after the acknowledgement gives exactly the later stored events.
    int64_t cursor = 0;
    for (const auto& frame : frames)
        if (frame.event == "request.state" && frame.data.find("acknowledged") != std::string::npos) cursor = *frame.id;
    // Still 0 if no acknowledged event was found, which would make the resume below meaningless.
    ASSERT_GT(cursor, 0);
    auto resumed = follow({"Last-Event-ID: " + std::to_string(cursor)});
    auto again = parseFrames(resumed->output());
    ASSERT_FALSE(again.empty());
    again.pop_back();  // ": ready"
    // With the sequence above, four events follow the acknowledgement: reply.block,
    // notebook.usage, reply.block and request.state. The five drafts are not replayed.
    auto expected = storedFrames(frames, cursor);
    ASSERT_EQ(again.size(), expected.size()) << resumed->output();
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].id, expected[i].id);
        EXPECT_EQ(again[i].event, expected[i].event);
        EXPECT_EQ(again[i].data, expected[i].data);
    }

    // Going down drops both streams; while down nothing answers; up again serves.
    CurlResult down = get("/dev/control?down=1");
    EXPECT_EQ(Json::parse(down.body), (Json{{"down", true}, {"mode", "ok"}}));
    EXPECT_TRUE(follower->waitForExit(5s));
    EXPECT_TRUE(resumed->waitForExit(5s));
    // The control path keeps answering while the host is down, which is how it can be brought
    // back. Other requests have their connection closed without a response.
    CurlResult refused = get("/api/health");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.exitCode, 52) << "curl: empty reply from server";
    EXPECT_EQ(get("/dev/control?down=0").status, 200);
    EXPECT_EQ(get("/api/health").status, 200);

    // The host stops on SIGTERM and exits 0.
    EXPECT_TRUE(host->stop());
}

TEST_F(EndToEnd, TheEventSourceClientFollowsAndResumesAfterADrop) {
    const std::string node = findOnPath("node");
    const std::string modules = nodeModules();
    if (node.empty() || !files::exists(modules + "/eventsource/package.json")) {
        GTEST_SKIP() << "node or the eventsource package is missing (run ./scripts/setup)";
    }
    pairAndRegister();
    ChildProgram client(node, {sourceDir() + "/tests/e2e/host-events-client.mjs", modules,
                               url("/api/events"), token});
    ASSERT_TRUE(client.waitForText(R"({"kind":"open"})")) << client.errors();

    ASSERT_EQ(submit("r1", 1).status, 202);
    ASSERT_TRUE(client.waitForText(R"("state":"answered")")) << client.output() << client.errors();
    std::vector<std::string> seen;
    for (const Json& line : jsonLines(client.output()))
        if (line["kind"] == "event") seen.push_back(line["type"]);
    EXPECT_EQ(seen, kLifeCycle);

    // The drop ends the stream; the client retries (refused while down) until the host is up.
    ASSERT_EQ(get("/dev/control?down=1").status, 200);
    // Waiting for the error before going up again makes sure the client has noticed the drop.
    ASSERT_TRUE(client.waitForText(R"({"kind":"error"})", 5s));
    ASSERT_EQ(get("/dev/control?down=0").status, 200);
    ASSERT_TRUE(client.waitForOutput(
        [](const std::string& out) {
            // The output still holds the open line from the first connection, so only one found
            // after the error counts as a reconnection.
            size_t error = out.find(R"({"kind":"error"})");
            return error != std::string::npos && out.find(R"({"kind":"open"})", error) != std::string::npos;
        },
        15s))
        << client.output();

    // Resumed with Last-Event-ID: the second question's events, and none of the first's again.
    ASSERT_EQ(submit("r2", 2).status, 202);
    // Matches r2 by name, because the first question's answered event is already in the output.
    ASSERT_TRUE(client.waitForOutput([](const std::string& out) {
        return out.find(R"("request_id":"r2","revision":2,"state":"answered")") != std::string::npos;
    })) << client.output();
    // A multiset keeps duplicates: an event of r1 sent again after the reconnection would give its
    // id a count of 2.
    std::multiset<std::string> stateIDs;
    std::vector<std::string> r2;
    for (const Json& line : jsonLines(client.output())) {
        if (line["kind"] != "event") continue;
        // Drafts have no id of their own, so they cannot be told apart this way.
        if (line["type"] != "reply.draft") stateIDs.insert(line["id"].get<std::string>());
        if (line["data"].value("request_id", "") == "r2") r2.push_back(line["type"]);
    }
    EXPECT_EQ(r2, kLifeCycle);
    for (const auto& id : stateIDs) EXPECT_EQ(stateIDs.count(id), 1u) << "event " << id << " arrived twice";
    // The client is expected to end by itself once its input closes.
    client.closeInput();
    EXPECT_TRUE(client.waitForExit(5s));
}
