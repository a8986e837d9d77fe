// The /dev/ test controls of a stand-in host, and the beacon log.

#include "host/Host.h"
#include "support/HostHarness.h"

#include <gtest/gtest.h>

#include <thread>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// GoogleTest builds a new fixture for each test, so every test gets its own harness, and modes or
// log lines do not carry over.
struct ControlsFixture : ::testing::Test {
    HostHarness harness;

    // The checks are EXPECT, not ASSERT, because ASSERT needs a void function and this one returns
    // the parsed answer.
    Json control(const std::string& query) {
        RawReply reply = harness.call("GET", "/dev/control" + query);
        EXPECT_EQ(reply.status, 200) << query;
        EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
        return parsed(reply);
    }
    // Reads the engine through onQueue instead of straight from the test thread, as the tests
    // below do for the hub and the store.
    StandInEngine::Mode mode() {
        return harness.onQueue([&] { return harness.host().standIn()->mode(); });
    }
};

}  // namespace

TEST_F(ControlsFixture, ControlQueryTable) {
    // An unknown mode is ignored, and the match is case-sensitive, so "FAIL" leaves slow in place.
    // A down parameter means down for "1" and up for the other values tried; leaving it out keeps
    // the current state, as the second "?mode=slow" row shows.
    struct Row {
        std::string query;
        Json answer;
        const char* log;
    };
    // In order: each row starts from the state the one before left.
    const std::vector<Row> rows = {
        {"", {{"mode", "ok"}, {"down", false}}, "dev control: mode=ok down=false"},
        {"?mode=fast", {{"mode", "ok"}, {"down", false}}, "dev control: mode=ok down=false"},
        {"?mode=slow", {{"mode", "slow"}, {"down", false}}, "dev control: mode=slow down=false"},
        {"?mode=FAIL", {{"mode", "slow"}, {"down", false}}, "dev control: mode=slow down=false"},
        {"?mode=fail&down=true", {{"mode", "fail"}, {"down", false}}, "dev control: mode=fail down=false"},
        {"?mode=ok&down=1", {{"mode", "ok"}, {"down", true}}, "dev control: mode=ok down=true"},
        {"?mode=slow", {{"mode", "slow"}, {"down", true}}, "dev control: mode=slow down=true"},
        {"?down=", {{"mode", "slow"}, {"down", false}}, "dev control: mode=slow down=false"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(control(row.query), row.answer) << row.query;
        EXPECT_EQ(harness.logs().back(), row.log) << row.query;
    }
    // The rows check what the host reports; this checks that the engine really holds the last
    // mode.
    EXPECT_EQ(mode(), StandInEngine::Mode::slow);
}

TEST_F(ControlsFixture, ModeAppliesToLaterSubmissions) {
    harness.registerNotebook("nb1");
    control("?mode=fail");
    auto form = submissionForm("r1", "nb1", pngHead(1, 1));
    // The submission is accepted with 202 even in fail mode. The failure shows up later, in the
    // request's state, once the harness clock has moved on.
    ASSERT_EQ(harness.owner("POST", "/api/submissions", multipartBody(form),
                            {{"content-type", "multipart/form-data; boundary=XyZ"}})
                  .status,
              202);
    harness.advance(600ms);
    Json request = parsed(harness.owner("GET", "/api/requests/r1"))["request"];
    EXPECT_EQ(request["state"], "failed");
}

TEST_F(ControlsFixture, DownDropsEveryConnectionAfterAPauseAndRefusesUntilUp) {
    auto stream = StreamClient::events(harness.port(), harness.ownerToken());
    // Waiting for the ready line makes sure the stream is established before the host goes down.
    ASSERT_TRUE(stream->waitFor(": ready\n\n"));
    // The control request's own keep-alive connection is dropped as well.
    StreamClient keptAlive(harness.port(), "GET /dev/control?mode=slow&down=1 HTTP/1.1\r\nhost: x\r\n\r\n");
    // The whole reply has to arrive before the connection is dropped, which is what the pause is
    // for.
    ASSERT_TRUE(keptAlive.readUntil([](const std::string& r) { return completeReplyLength(r).has_value(); }));
    EXPECT_EQ(parseReply(keptAlive.received())->body, R"({"down":true,"mode":"slow"})");

    // The pause is 150 ms of harness time: at 149 both connections are still open, and one more
    // millisecond closes them. The drain waits in real time, so an early close would have a chance
    // to arrive.
    harness.advance(149ms);
    stream->drain(30ms);
    EXPECT_FALSE(stream->closedByPeer());
    EXPECT_FALSE(keptAlive.closedByPeer());
    harness.advance(1ms);
    EXPECT_TRUE(stream->waitClosed());
    EXPECT_TRUE(keptAlive.waitClosed());
    // Dropping the connection must also remove its listener from the hub.
    EXPECT_EQ(harness.onQueue([&] { return harness.host().hub().listenerCount(); }), 0u);

    // Asleep: no reply at all, not even to health; the listener stays open.
    for (const char* target : {"/api/health", "/api/status", "/beacon?via=image"}) {
        // The owner token is sent so that a missing reply cannot be put down to authorization.
        RawReply reply = harness.call("GET", target, "", {}, harness.ownerToken());
        EXPECT_EQ(reply.status, 0) << target;
        EXPECT_EQ(reply.raw, "") << target;
    }
    // Beacons are logged even while down. With no reply to mark when the request was handled, the
    // test has to wait for the line.
    EXPECT_TRUE(harness.waitForLog("beacon /beacon?via=image"));

    // The control route still answers while the host is down; otherwise nothing could bring it
    // back up. The mode survives the outage.
    EXPECT_EQ(control("?down=0"), (Json{{"mode", "slow"}, {"down", false}}));
    EXPECT_EQ(harness.call("GET", "/api/health").status, 200);
}

TEST_F(ControlsFixture, PairingCodesAndConnectorTokensWithoutTheOwner) {
    const std::string owner = harness.ownerToken();
    Json first = parsed(harness.call("GET", "/dev/pair"));
    Json second = parsed(harness.call("POST", "/dev/pair"));
    ASSERT_TRUE(first["code"].is_string() && second["code"].is_string());
    EXPECT_EQ(first["code"].get<std::string>().size(), 6u);
    EXPECT_NE(first["code"], second["code"]);
    RawReply paired = harness.call("POST", "/api/pair", Json{{"code", second["code"]}}.dump());
    EXPECT_EQ(paired.status, 200) << paired.body;

    Json one = parsed(harness.call("GET", "/dev/connector"));
    Json two = parsed(harness.call("GET", "/dev/connector"));
    ASSERT_TRUE(one["token"].is_string() && two["token"].is_string());
    // Issuing the second connector token leaves the first valid. A connector token verifies under
    // its own name but not with nullopt, which the owner token passes, and so the status route
    // below answers it with 401.
    harness.onQueue([&] {
        Store& store = harness.host().store();
        EXPECT_TRUE(store.verifyToken(one["token"], std::string("connector:claude-code")));
        EXPECT_TRUE(store.verifyToken(two["token"], std::string("connector:claude-code")));
        EXPECT_FALSE(store.verifyToken(two["token"], std::nullopt));
        EXPECT_TRUE(store.verifyToken(owner, std::nullopt));
    });
    EXPECT_EQ(harness.call("GET", "/api/status", "", {}, two["token"].get<std::string>()).status, 401);
}

TEST_F(ControlsFixture, SignInPages) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
        RawReply page = harness.call(method, "/dev/signin");
        EXPECT_EQ(page.status, 200) << method;
        EXPECT_EQ(page.body, ScrivletHost::signInPage()) << method;
        // Checked in the raw reply because the headers map is read by lower-case names and would
        // not show the casing sent.
        EXPECT_NE(page.raw.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page.raw;
        // The length is fixed in bytes, so a change to the page means updating this number as well
        // as the golden file.
        EXPECT_EQ(page.headers["content-length"], "570");
    }
    // Browsers send the origin "null" for opaque origins such as sandboxed frames, and the popup
    // must still load.
    RawReply popup = harness.call("GET", "/dev/signin-popup", "", {{"origin", "null"}});
    EXPECT_EQ(popup.status, 200);
    EXPECT_EQ(popup.body, ScrivletHost::signInPopupPage());
    EXPECT_EQ(popup.body.size(), 514u);
    EXPECT_GOLDEN("host/signin.html", ScrivletHost::signInPage());
    EXPECT_GOLDEN("host/signin-popup.html", ScrivletHost::signInPopupPage());
}

TEST_F(ControlsFixture, BeaconsAreLoggedThenAnsweredAsUsual) {
    RawReply fetch = harness.call("GET", "/beacon?via=fetch");
    EXPECT_EQ(fetch.status, 401);
    EXPECT_EQ(harness.logs().back(), "beacon /beacon?via=fetch");
    // This request has no token either, so 403 instead of 401 shows that the origin is checked
    // first.
    RawReply image = harness.call("GET", "/beacon?via=image", "", {{"origin", "http://127.0.0.1"}});
    EXPECT_EQ(image.status, 403);
    EXPECT_EQ(harness.logs().back(), "beacon /beacon?via=image");
    // Logging goes by the start of the path, so /beacons/x counts too, and the target is logged
    // undecoded: %41 does not become A.
    EXPECT_EQ(harness.owner("GET", "/beacons/x?y=%41").status, 404);
    EXPECT_EQ(harness.logs().back(), "beacon /beacons/x?y=%41");

    // Control characters in the target cannot forge log lines or drive a terminal.
    StreamClient raw(harness.port(), "GET /beacon?a=\x1b[2J\nforged\x7f\xc2\x9b\\ HTTP/1.1\r\nhost: x\r\n\r\n");
    // A reply shows that the bare line feed did not end the request line, so the whole target
    // reaches the log.
    ASSERT_TRUE(raw.readUntil([](const std::string& r) { return completeReplyLength(r).has_value(); }));
    EXPECT_EQ(harness.logs().back(), "beacon /beacon?a=\\x1b[2J\\x0aforged\\x7f\\u009b\\\\");
}

TEST(HostLogEscaping, ControlCharactersAndBackslashes) {
    struct Row {
        std::string in;
        std::string out;
    };
    // The NUL row gives its length, 3 + 1 + 3 = 7, because a string built from the bare literal
    // would stop at the NUL.
    for (const Row& row : std::vector<Row>{
             {"plain /beacon?via=fetch", "plain /beacon?via=fetch"},
             {std::string("nul\0end", 7), "nul\\x00end"},
             {"tab\tcr\rlf\n", "tab\\x09cr\\x0dlf\\x0a"},
             {"del\x7f esc\x1b", "del\\x7f esc\\x1b"},
             {"c1 \xc2\x85 \xc2\x9f", "c1 \\u0085 \\u009f"},
             {"not c1 \xc2\xa0 é", "not c1 \xc2\xa0 é"},
             {"back\\slash \\x41", "back\\\\slash \\\\x41"},
         }) {
        EXPECT_EQ(ScrivletHost::escapeForLog(row.in), row.out);
    }
}
