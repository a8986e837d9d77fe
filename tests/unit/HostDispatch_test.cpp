// The dispatcher's route table and the small routes it answers itself:
// health, pairing, status, folders and diagnostics.

#include "host/Host.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "support/HostHarness.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Which token a table row sends. runTable maps none to no token at all, owner and connector to
// tokens from the harness, and wrong to a fixed text that the rows expect to be refused like a
// missing one.
enum class Credential { none, owner, connector, wrong };

// A connection that sends its request in pieces and reads nothing but its end.
class Trickle {
public:
    // Connects and sends the first piece at once, so the request is already under way when the
    // constructor returns.
    Trickle(uint16_t port, std::string_view first) : fd_(connectLoopback(port)) { send(first); }
    ~Trickle() { ::close(fd_); }
    // The result is dropped and MSG_NOSIGNAL set because the host may already have closed the
    // connection: ABodyMustKeepArriving still sends to its stranger at step 4, after that
    // connection's time ran out at step 3. Without the flag such a send could raise SIGPIPE and
    // end the whole test run.
    void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // True when the host has closed the connection within the time.
    bool closedWithin(std::chrono::milliseconds limit) {
        // The limit is real time on the steady clock. It has nothing to do with the host's time,
        // which tests move with harness.advance.
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // Waits of at most 10 ms keep the deadline checked. A timeout (0) and a failed poll
            // (-1) both lead to another try.
            if (::poll(&p, 1, 10) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly end and a negative result an error such as a reset; both count as
            // closed. Bytes that do arrive are thrown away and the loop goes on, so a reply sent
            // ahead of the close is not mistaken for it.
            if (n <= 0) return true;
        }
        return false;
    }

private:
    int fd_;
};

// One request and the reply it must get. The error word is compared in each row, so "" asserts
// that the reply carries none, whereas a null message leaves the wording unchecked.
struct DispatchRow {
    const char* method;
    const char* target;
    Credential credential;
    std::map<std::string, std::string> headers;
    int status;
    const char* error;    // "" for a reply without an error word
    const char* message;  // checked when not null
};

// Sends the rows in order to one harness, so they share its state. The checks are EXPECTs: a
// failing row is reported and the rows after it still run.
void runTable(HostHarness& harness, const std::vector<DispatchRow>& rows) {
    // Taken once before the loop, so all connector rows present the same token.
    const std::string connector = harness.connectorToken();
    for (const DispatchRow& row : rows) {
        std::optional<std::string> token;
        switch (row.credential) {
            case Credential::none: break;
            case Credential::owner: token = harness.ownerToken(); break;
            case Credential::connector: token = connector; break;
            case Credential::wrong: token = "not-a-token"; break;
        }
        RawReply reply = harness.call(row.method, row.target, "", row.headers, token);
        // The trace lasts until the end of this pass and puts the row's method and target on each
        // failure below.
        SCOPED_TRACE(std::string(row.method) + " " + row.target);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        EXPECT_EQ(errorWord(reply), row.error) << reply.body;
        if (row.message) {
            EXPECT_EQ(message(reply), row.message);
        }
    }
}

}  // namespace

// Pins the order in which the dispatcher decides: origin first, then the open routes, then the
// token, and the route itself last. So /api/nothing is 401 without a token and 404 with the
// owner's; a caller without a token can't learn from the status which routes exist.
TEST(HostDispatch, RouteTablePrecedence) {
    HostHarness harness(HostHarnessOptions().withoutStandIn());
    // The segment rows need a notebook that exists to get a 200. No request r1 is made, which is
    // why those rows end in "No such request." rather than "No such route."
    harness.registerNotebook("nb1");
    // Browsers send the literal text "null" for an opaque origin, so it has to be refused just as
    // a site's address is.
    const std::map<std::string, std::string> nullOrigin{{"origin", "null"}};
    const std::map<std::string, std::string> siteOrigin{{"origin", "https://example.com"}};
    // Several rows pair a path that exists with a method it does not take, such as GET
    // /api/diagnostics. The expected answer is the plain 404 of an unknown route, not a 405.
    runTable(harness, {
        // Origin refusal comes before everything, tokens included.
        {"GET", "/api/health", Credential::none, nullOrigin, 403, "origin_not_allowed", "Browser origins are not allowed."},
        {"GET", "/api/status", Credential::owner, siteOrigin, 403, "origin_not_allowed", nullptr},
        {"POST", "/api/pair", Credential::none, siteOrigin, 403, "origin_not_allowed", nullptr},
        {"POST", "/mcp", Credential::connector, siteOrigin, 403, "origin_not_allowed", nullptr},
        // Health needs no token; only its exact path and method.
        {"GET", "/api/health", Credential::none, {}, 200, "", nullptr},
        {"GET", "/api/health?x=1", Credential::none, {}, 200, "", nullptr},
        {"GET", "/api/health/", Credential::none, {}, 401, "unauthorized", "Missing or invalid owner token."},
        {"GET", "/api/health/", Credential::owner, {}, 404, "not_found", "No such route."},
        {"GET", "/API/health", Credential::owner, {}, 404, "not_found", "No such route."},
        {"POST", "/api/health", Credential::none, {}, 401, "unauthorized", nullptr},
        {"GET", "/api/pair", Credential::none, {}, 401, "unauthorized", nullptr},
        // Owner routes: connector tokens and unknown tokens are not owners.
        {"GET", "/api/status", Credential::none, {}, 401, "unauthorized", nullptr},
        {"GET", "/api/status", Credential::wrong, {}, 401, "unauthorized", nullptr},
        {"GET", "/api/status", Credential::connector, {}, 401, "unauthorized", nullptr},
        {"GET", "/api/status", Credential::owner, {}, 200, "", nullptr},
        {"GET", "/api/status/", Credential::owner, {}, 404, "not_found", nullptr},
        {"POST", "/api/status", Credential::owner, {}, 404, "not_found", nullptr},
        {"GET", "/api/folders", Credential::owner, {}, 200, "", nullptr},
        {"GET", "/api/diagnostics", Credential::owner, {}, 404, "not_found", nullptr},
        {"GET", "/api/submissions", Credential::owner, {}, 404, "not_found", nullptr},
        {"POST", "/api/events", Credential::owner, {}, 404, "not_found", nullptr},
        {"GET", "/api/nothing", Credential::none, {}, 401, "unauthorized", nullptr},
        {"GET", "/api/nothing", Credential::owner, {}, 404, "not_found", "No such route."},
        // The connector's path, exactly; a trailing slash is an owner route.
        {"GET", "/mcp/", Credential::connector, {}, 401, "unauthorized", nullptr},
        {"GET", "/MCP", Credential::connector, {}, 401, "unauthorized", nullptr},
        // Segment rows: doubled and trailing slashes change nothing, extra segments do.
        {"GET", "/api/notebooks/nb1", Credential::owner, {}, 200, "", nullptr},
        {"GET", "//api//notebooks/nb1/", Credential::owner, {}, 200, "", nullptr},
        {"GET", "/api/notebooks/nb1/extra", Credential::owner, {}, 404, "not_found", "No such route."},
        {"GET", "/api/notebooks", Credential::owner, {}, 404, "not_found", "No such route."},
        {"GET", "/api/requests/r1", Credential::owner, {}, 404, "not_found", "No such request."},
        {"POST", "/api/requests/r1/retry/more", Credential::owner, {}, 404, "not_found", "No such request."},
        {"GET", "/api/requests", Credential::owner, {}, 404, "not_found", "No such route."},
        {"GET", "/api/sync", Credential::owner, {}, 404, "not_found", "No such route."},
        {"GET", "/api/sync/notebooks", Credential::none, {}, 401, "unauthorized", nullptr},
        {"GET", "/api/sync/notebooks", Credential::owner, {}, 200, "", nullptr},
        // Test controls do not exist without the stand-in engine.
        {"GET", "/dev/control", Credential::none, {}, 401, "unauthorized", nullptr},
        {"GET", "/dev/pair", Credential::owner, {}, 404, "not_found", nullptr},
    });
}

TEST(HostDispatch, ConnectorPathReachesTheConnector) {
    HostHarness harness(HostHarnessOptions().withoutStandIn());
    const std::string token = harness.connectorToken();
    // The query is not part of the path; the owner-token row never sees the request.
    for (const char* target : {"/mcp", "/mcp?session=1"}) {
        RawReply reply = harness.call("POST", target, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                      {{"content-type", "application/json"}}, token);
        // Only the owner-token refusal is ruled out. The connector's own status and body are left
        // open here, so this checks the routing and not the protocol behind it.
        EXPECT_NE(errorWord(reply), "unauthorized") << target << " " << reply.raw;
        EXPECT_NE(message(reply), "Missing or invalid owner token.") << target;
    }
}

// A token that stops counting is refused by the very next request, however
// it was ended, though the requests before found it good.
TEST(HostDispatch, AnEndedTokenIsRefusedByTheNextRequest) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::map<std::string, std::string> json = {{"content-type", "application/json"}};
    struct Case {
        const char* how;
        bool connector;  // the token is the connector's, else an owner's
        // Ends the token in the way named by how. The second case deletes the rows through a
        // Database of its own, so no call on the host tells it that the tokens are gone; it must
        // notice by itself at the next request.
        std::function<void(HostHarness&)> end;
    } cases[] = {
        {"the owner signs out every iPad", false, [](HostHarness& h) { h.host().signOutDevices(); }},
        {"another program deletes the tokens", false,
         [](HostHarness& h) { Database(h.dataDir() + "/scrivlet.db").run("DELETE FROM tokens"); }},
        {"a new connector token", true, [](HostHarness& h) { h.host().newConnectorToken(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A new harness for each case, so tokens ended in one case cannot affect the next.
        HostHarness harness(HostHarnessOptions().withoutStandIn());
        const std::string token = c.connector ? harness.connectorToken() : harness.ownerToken();
        // Each kind of token is asked on a route that accepts it: a connector token is refused on
        // /api/status and an owner token on /mcp, so a single route could not serve both.
        auto ask = [&] {
            return c.connector ? harness.call("POST", "/mcp", ping, json, token)
                               : harness.call("GET", "/api/status", "", {}, token);
        };
        // Three good answers first, so that a host which remembers verified tokens has had the
        // chance to do so. ASSERT stops here on a failure, since a 401 afterwards would prove
        // nothing about a token that was not accepted before.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(ask().status, 200);
        c.end(harness);
        RawReply refused = ask();
        EXPECT_EQ(refused.status, 401) << refused.body;
        EXPECT_EQ(errorWord(refused), "unauthorized");
    }
}

TEST(HostDispatch, TestControlsComeBeforeTheOriginRefusal) {
    HostHarness harness;
    RawReply reply = harness.call("GET", "/dev/control", "", {{"origin", "null"}});
    EXPECT_EQ(reply.status, 200);
    runTable(harness, {
        {"GET", "/dev/control/", Credential::none, {}, 401, "unauthorized", nullptr},
        {"GET", "/DEV/control", Credential::none, {}, 401, "unauthorized", nullptr},
        {"GET", "/dev/control/", Credential::owner, {}, 404, "not_found", nullptr},
        {"GET", "/api/health", Credential::none, {{"origin", "null"}}, 403, "origin_not_allowed", nullptr},
    });
}

TEST(HostDispatch, HealthAndStatusBodies) {
    HostHarness harness(HostHarnessOptions().withoutStandIn());
    // The whole object is compared, so a field added to the health reply fails here. The status
    // checks below look at single fields and allow others.
    EXPECT_EQ(parsed(harness.call("GET", "/api/health")), (Json{{"ok", true}, {"service", "scrivlet-host"}}));
    RawReply health = harness.call("GET", "/api/health");
    EXPECT_EQ(health.headers["content-type"], "application/json; charset=utf-8");

    Json status = parsed(harness.owner("GET", "/api/status"));
    EXPECT_EQ(status["host"], "up");
    EXPECT_EQ(status["engines"]["headless"], true);
    EXPECT_EQ(status["open"], Json::array());
}

TEST(HostDispatch, FoldersListTheCodingRoot) {
    HostHarness harness(HostHarnessOptions().withoutStandIn());
    harness.makeFolder("alpha/inner");
    // The .git folder makes beta count as a repository. It must not show up as a folder of its own
    // in the list.
    harness.makeFolder("beta/.git");
    Json body = parsed(harness.owner("GET", "/api/folders"));
    // Stops the test before the loop walks a value that is not an array.
    ASSERT_TRUE(body["folders"].is_array()) << body;
    std::vector<std::string> paths;
    for (const Json& entry : body["folders"]) paths.push_back(entry["path"].get<std::string>());
    // The empty path is the root itself, and alpha's subfolder comes before beta. This exact order
    // is what lets the next line take index 3 as beta.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "alpha", "alpha/inner", "beta"}));
    EXPECT_EQ(body["folders"][3]["repo"], true);
}

// ---------------------------------------------------------------- pairing

namespace {

// The ASCII digits of code written with the decimal digits that start at zero.
std::string inDigits(const std::string& code, char32_t zero) {
    std::string out;
    // Works by offset: '3' with zero 0x0660 becomes U+0663. The code must hold ASCII digits only,
    // as any other character would land on an unrelated code point. The result is UTF-8 with more
    // than one byte per digit for the scripts used here, so cut a code into parts before
    // converting it, not after.
    for (char c : code) text::appendUTF8(out, zero + static_cast<char32_t>(c - '0'));
    return out;
}

// Starts each pairing test with a new host and one live code. Store calls go through onQueue,
// while pairing itself goes through the real route.
struct PairingFixture : ::testing::Test {
    HostHarness harness{HostHarnessOptions().withoutStandIn()};
    // Its initialiser uses harness, so it has to stay declared after it.
    std::string code = harness.onQueue([this] { return harness.host().store().createPairingCode(600); });

    // Sends no token, because pairing is how a device gets its first one.
    RawReply pair(const Json& body) { return harness.call("POST", "/api/pair", body.dump()); }
    std::vector<std::string> devices() {
        return harness.onQueue([this] { return harness.host().store().pairedDevices(); });
    }
};

}  // namespace

TEST_F(PairingFixture, CodeFormsAndRefusals) {
    struct Row {
        std::string name;
        std::string body;
        int status;
        const char* error;
    };
    // Picks a well-formed code that is sure to differ from the live one, even when the live one
    // happens to be 000000.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // Three outcomes are kept apart. A body that is not a JSON object is bad_json; a code that is
    // not a string of six decimal digits is bad_code; six digits that do not match are
    // pairing_failed with 401. A line feed is not trimmed as spaces and tabs are, and circled,
    // superscript, fraction and Roman characters have numeric values but are not decimal digits.
    const std::vector<Row> rows = {
        {"not JSON", "nope", 400, "bad_json"},
        {"an array", "[1,2]", 400, "bad_json"},
        {"a string", R"("123456")", 400, "bad_json"},
        {"no code", "{}", 400, "bad_code"},
        {"code as a number", R"({"code":123456})", 400, "bad_code"},
        {"five digits", R"({"code":"12345"})", 400, "bad_code"},
        {"seven digits", R"({"code":"1234567"})", 400, "bad_code"},
        {"a letter", R"({"code":"12345a"})", 400, "bad_code"},
        {"line feed after", Json{{"code", code + "\n"}}.dump(), 400, "bad_code"},
        {"line feed before", Json{{"code", "\n" + code}}.dump(), 400, "bad_code"},
        {"space inside", Json{{"code", code.substr(0, 3) + " " + code.substr(3)}}.dump(), 400, "bad_code"},
        {"wrong ASCII code", Json{{"code", wrong}}.dump(), 401, "pairing_failed"},
        {"wrong code in Arabic-Indic digits", Json{{"code", inDigits(wrong, 0x0660)}}.dump(), 401, "pairing_failed"},
        {"wrong code in full-width digits", Json{{"code", inDigits(wrong, 0xFF10)}}.dump(), 401, "pairing_failed"},
        {"circled digits", R"({"code":"①②③④⑤⑥"})", 400, "bad_code"},
        {"fractions", R"({"code":"½½½½½½"})", 400, "bad_code"},
        {"superscript digits", R"({"code":"¹²³¹²³"})", 400, "bad_code"},
        {"Roman numerals", R"({"code":"ⅠⅡⅢⅣⅤⅥ"})", 400, "bad_code"},
        {"a digit with a combining mark", Json{{"code", code.substr(0, 5) + code.substr(5) + "\u0301"}}.dump(), 400,
         "bad_code"},
    };
    for (const Row& row : rows) {
        // Sent as raw text and not through pair(), which takes a Json and so could not send a body
        // that fails to parse.
        RawReply reply = harness.call("POST", "/api/pair", row.body);
        EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
        EXPECT_EQ(errorWord(reply), row.error) << row.name;
    }
    // This is the fourth wrong code of the test, after three in the table, one short of the five
    // that use up a live code.
    EXPECT_EQ(message(pair({{"code", wrong}})),
              "That pairing code is wrong or has expired. Ask the Mac for a new one.");
}

TEST_F(PairingFixture, SpacesAndTabsAroundTheCodeAreTrimmed) {
    // Tab, no-break space and ideographic space are all "spaces and tabs" (Zs or U+0009).
    RawReply reply = pair({{"code", "\t \u00A0" + code + "\u3000 "}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string token = parsed(reply)["token"];
    // Asks the store about the token, so a reply that merely contains some text under that name
    // would not pass.
    EXPECT_TRUE(harness.onQueue([&] { return harness.host().store().verifyToken(token, std::nullopt); }));
    // The request had no label, so the device is listed under the default name.
    EXPECT_EQ(devices(), (std::vector<std::string>{"iPad"}));
}

TEST_F(PairingFixture, TheRightCodeInAnyScriptsDigitsPairs) {
    // Number pads set to Arabic, Persian, Hindi, Japanese full-width and
    // Bengali type their own digits.
    const struct {
        const char* script;
        // The code point of the script's digit zero; the other nine follow it without a gap, which
        // inDigits relies on. Mathematical bold starts at 0x1D7CE, beyond U+FFFF, so its digits
        // take four bytes in UTF-8 and would need two units in UTF-16.
        char32_t zero;
    } scripts[] = {{"Arabic-Indic", 0x0660}, {"Persian", 0x06F0}, {"Devanagari", 0x0966},
                   {"full-width", 0xFF10},   {"Bengali", 0x09E6}, {"mathematical bold", 0x1D7CE}};
    size_t paired = 0;
    for (const auto& script : scripts) {
        // A new code for each pass, so no script is tried with a code that an earlier pass has
        // redeemed.
        const std::string fresh = harness.onQueue([this] { return harness.host().store().createPairingCode(600); });
        RawReply reply = pair({{"code", inDigits(fresh, script.zero)}, {"label", script.script}});
        EXPECT_EQ(reply.status, 200) << script.script << ": " << reply.body;
        if (reply.status == 200) ++paired;
    }
    // Compared with the number of successes and not with the six scripts: a script that fails is
    // already reported above, and this line checks only that each success added one device.
    EXPECT_EQ(devices().size(), paired);
    // Scripts mixed within one code still read as its digits.
    const std::string fresh = harness.onQueue([this] { return harness.host().store().createPairingCode(600); });
    // For 123456 this gives 12 in Arabic-Indic, 34 in ASCII and 56 in full-width digits.
    const std::string mixed = inDigits(fresh.substr(0, 2), 0x0660) + fresh.substr(2, 2) + inDigits(fresh.substr(4), 0xFF10);
    EXPECT_EQ(pair({{"code", mixed}}).status, 200);
}

TEST_F(PairingFixture, WrongCodesInOtherDigitsCountAsTriesAndOtherNumericsDoNot) {
    // Written in Arabic-Indic digits, so that a 401 shows the digits were read and compared, not
    // refused for their form.
    const std::string wrong = inDigits(code == "000000" ? "111111" : "000000", 0x0660);
    // Refused shapes are not tries.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pair({{"code", "①②③④⑤⑥"}}).status, 400);
    // Four wrong tries in Arabic digits leave the code; the fifth try redeems it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pair({{"code", wrong}}).status, 401);
    // The tenth request on this code. Had the five refused shapes counted along with the four
    // wrong codes, the limit of five would have been passed and this would be a 401.
    EXPECT_EQ(pair({{"code", code}}).status, 200);

    // Five wrong tries delete the live code, so the right code fails afterwards.
    const std::string next = harness.onQueue([this] { return harness.host().store().createPairingCode(600); });
    // Chosen afresh against the new code, since the earlier wrong value could happen to equal it.
    const std::string wrongNext = inDigits(next == "000000" ? "111111" : "000000", 0x06F0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pair({{"code", wrongNext}}).status, 401);
    // The answer is the same 401 as for a wrong code, so a caller is not told that the code is
    // gone.
    EXPECT_EQ(pair({{"code", next}}).status, 401);
    // The one device comes from the first code; nothing was paired with the second.
    EXPECT_EQ(devices().size(), 1u);
}

// A full disk must not tell the right code from a wrong one.
TEST_F(PairingFixture, WhileTheStoreCannotBeWrittenRightAndWrongCodesGetOneAnswer) {
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // query_only makes SQLite refuse writes on this connection, which stands in for the full disk
    // while reads still work. It has to be set on the store's own connection, as the setting does
    // not reach others.
    harness.onQueue([this] { harness.host().store().db().exec("PRAGMA query_only = ON"); });
    RawReply right = pair({{"code", code}});
    RawReply other = pair({{"code", wrong}});
    // Lifted before the checks, because the last pairing needs a store that can be written.
    harness.onQueue([this] { harness.host().store().db().exec("PRAGMA query_only = OFF"); });
    EXPECT_EQ(right.status, 401);
    EXPECT_EQ(other.status, 401);
    // The bodies must match in full. Any difference in wording would tell the caller which of the
    // two codes was the right one.
    EXPECT_EQ(right.body, other.body);
    EXPECT_EQ(errorWord(right), "pairing_failed");
    EXPECT_TRUE(devices().empty());
    // Two tries counted; once it can be written again the code still pairs.
    EXPECT_EQ(pair({{"code", code}}).status, 200);
}

TEST_F(PairingFixture, BodyLimitComesBeforeParsing) {
    auto padded = [&](size_t size) {
        std::string body = Json{{"code", code}}.dump();
        // Puts the spaces right after the opening brace, where JSON allows them, so the padded
        // body still parses to the same code. For a 17-byte body such as {"code":"123456"}, a size
        // of 4097 inserts 4080 spaces. The size must not be below the unpadded length, or the
        // subtraction wraps around.
        body.insert(1, size - body.size(), ' ');
        return body;
    };
    RawReply over = harness.call("POST", "/api/pair", padded(4097));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(errorWord(over), "too_large");
    // Refused unread: the code is still good, in a body of exactly the limit.
    RawReply atLimit = harness.call("POST", "/api/pair", padded(4096));
    EXPECT_EQ(atLimit.status, 200) << atLimit.body;
}

TEST_F(PairingFixture, LabelIsCutToEightyCharactersNotBytes) {
    std::string label;
    // Each step adds one character as a reader sees it: an e with a combining accent (two code
    // points, 3 bytes) or a woman, joiner and laptop (three code points, 11 bytes). The 80 that
    // are kept come to 200 code points and 560 bytes, so a cut by either of those counts would
    // give a different label.
    for (int i = 0; i < 100; ++i) label += (i % 2 == 0) ? "e\u0301" : "\U0001F469\u200D\U0001F4BB";
    std::string expected;
    for (int i = 0; i < 80; ++i) expected += (i % 2 == 0) ? "e\u0301" : "\U0001F469\u200D\U0001F4BB";
    ASSERT_EQ(pair({{"code", code}, {"label", label}}).status, 200);
    EXPECT_EQ(devices(), (std::vector<std::string>{expected}));
}

TEST_F(PairingFixture, LabelOfAnotherTypeIsTheDefaultAndEmptyStaysEmpty) {
    ASSERT_EQ(pair({{"code", code}, {"label", 7}}).status, 200);
    // The second pairing gets a code of its own, since the first was redeemed above.
    code = harness.onQueue([this] { return harness.host().store().createPairingCode(600); });
    ASSERT_EQ(pair({{"code", code}, {"label", " "}}).status, 200);
    // A number is not taken as a label and falls back to the default name. The single space is a
    // string, so it is stored as sent, neither trimmed nor replaced.
    EXPECT_EQ(devices(), (std::vector<std::string>{"iPad", " "}));
}

// ---------------------------------------------------------------- diagnostics

namespace {

// 2024-05-01T12:00:00Z and a bit.
constexpr int64_t kMay1Noon = 1'714'564'800'123;

// Fixes the host's clock, so the time written above each report is known beforehand. The odd 123
// ms must not show up in it, as the header has whole seconds.
struct DiagnosticsFixture : ::testing::Test {
    HostHarness harness{HostHarnessOptions().withoutStandIn().withClock([] { return kMay1Noon; })};
    std::string file = harness.dataDir() + "/ipad-diagnostics.log";

    // The body is plain text and is sent as it stands, under the owner's token.
    RawReply report(std::string_view body) { return harness.owner("POST", "/api/diagnostics", body); }
};

}  // namespace

TEST_F(DiagnosticsFixture, SizeAndTextLimits) {
    struct Row {
        std::string name;
        std::string body;
        int status;
    };
    // The limit of 32,768 is inclusive and counted in bytes: the last row is 32,766 letters plus a
    // two-byte é, exactly at the limit. In the second row \xC3 opens a two-byte sequence that the
    // bracket cannot complete, so it is not valid UTF-8.
    const std::vector<Row> rows = {
        {"empty", "", 400},
        {"not UTF-8", "report \xC3(", 400},
        {"one byte", "x", 200},
        {"exactly 32,768 bytes", std::string(32'768, 'a'), 200},
        {"32,769 bytes", std::string(32'769, 'a'), 400},
        {"multi-byte text at the limit", std::string(32'766, 'a') + "\u00E9", 200},
    };
    for (const Row& row : rows) {
        RawReply reply = report(row.body);
        EXPECT_EQ(reply.status, row.status) << row.name;
        // Empty, oversized and undecodable reports all share one error word and one message.
        if (row.status == 400) {
            EXPECT_EQ(errorWord(reply), "bad_report") << row.name;
            EXPECT_EQ(message(reply), "A report is up to 32 KB of text.");
        } else {
            EXPECT_EQ(parsed(reply), (Json{{"ok", true}})) << row.name;
        }
    }
}

TEST_F(DiagnosticsFixture, EntriesAreAppendedWithTheArrivalTime) {
    ASSERT_EQ(report("first\n=== not a header").status, 200);
    ASSERT_EQ(report("second").status, 200);
    // Each entry is a time line, the report as sent and a line feed. A report line that itself
    // starts with === is kept without escaping, so that mark alone does not prove a new entry.
    EXPECT_EQ(files::readAll(file),
              "=== 2024-05-01T12:00:00Z\nfirst\n=== not a header\n=== 2024-05-01T12:00:00Z\nsecond\n");
}

TEST_F(DiagnosticsFixture, RotationAtTheExactByteCounts) {
    const std::string entry = "=== 2024-05-01T12:00:00Z\nnew\n";
    struct Row {
        size_t before;
        size_t keptBytes;
    };
    // A log of up to 1,000,000 bytes is kept whole; one byte more and only its last 500,000 stay.
    // The size is judged before the 29-byte entry is added, so the first row ends at 1,000,029
    // bytes and the second at 500,029.
    for (Row row : {Row{1'000'000, 1'000'000}, Row{1'000'001, 500'000}, Row{2'345'678, 500'000}}) {
        // Distinct bytes show which end was kept.
        std::string old(row.before, 'x');
        // Replaces five bytes with five, here and below, so the size under test does not change.
        old.replace(0, 5, "HEAD|");
        old.replace(row.before - 5, 5, "|TAIL");
        files::writeAtomic(file, old);
        ASSERT_EQ(report("new").status, 200);
        const std::string after = files::readAll(file);
        EXPECT_EQ(after.size(), row.keptBytes + entry.size()) << row.before;
        EXPECT_EQ(after.substr(row.keptBytes), entry) << row.before;
        // For 2,345,678 bytes the kept part starts at 1,845,678, which drops HEAD and keeps TAIL.
        // In the first row it starts at 0 and both marks stay.
        EXPECT_EQ(after.substr(0, row.keptBytes), old.substr(row.before - row.keptBytes)) << row.before;
    }
}

TEST_F(DiagnosticsFixture, AFileThatCannotBeWrittenStillAnswersOK) {
    files::mkdirs(file);  // a folder where the file should be
    RawReply reply = report("lost");
    // The tablet is told OK although the report is lost: a log that cannot be written is not
    // treated as the sender's error.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(parsed(reply), (Json{{"ok", true}}));
    EXPECT_TRUE(files::isFolder(file));
}

TEST(HostDiagnosticsTime, InternetDateTimeInUTC) {
    struct Row {
        int64_t millis;
        const char* text;
    };
    // Milliseconds are rounded down, not towards zero: 999 stays in second 0, while -1 belongs to
    // the second before 1970, where a plain division by 1000 would give 0. The other rows cover
    // the leap day of 2000, a century year that has one, and the last second with a four-digit
    // year.
    for (Row row : {Row{0, "1970-01-01T00:00:00Z"}, Row{999, "1970-01-01T00:00:00Z"},
                    Row{-1, "1969-12-31T23:59:59Z"}, Row{951'782'400'000, "2000-02-29T00:00:00Z"},
                    Row{kMay1Noon, "2024-05-01T12:00:00Z"}, Row{253'402'300'799'000, "9999-12-31T23:59:59Z"}}) {
        EXPECT_EQ(ScrivletHost::internetTime(row.millis), row.text) << row.millis;
    }
}

// An upload that needs a token is answered as soon as its head is complete,
// without a byte of its body, and the connection closes; a verified one is
// asked for its body.
TEST(HostDispatch, BodiesAreRefusedOnTheirHeadWithoutAVerifiedToken) {
    HostHarness harness(HostHarnessOptions().withoutStandIn());
    const std::string owner = harness.ownerToken();
    const std::string connector = harness.connectorToken();
    // The method and length come last with defaults, so most rows need only four values. The
    // length is merely what the head announces; no body is sent in this table.
    struct Row {
        std::string target;
        std::string extraHeaders;
        std::string reply;  // the start of what comes back
        bool closes;
        std::string method = "POST";
        std::string length = "10000000";
    };
    const std::string tooLarge = "HTTP/1.1 413 Payload Too Large";
    // Acceptance shows as 100 Continue, because the head asks for it with expect; a refusal shows
    // as the final status instead. The health route takes no body at all, so even an announced
    // length of 1 is too large, and pairing accepts up to 4096. The row with a good owner token
    // and an origin gets 403, as the origin is judged before the token.
    const std::vector<Row> rows = {
        // Routes open to anyone take no more than they read.
        {"/api/health", "", tooLarge, true},
        {"/api/health", "", tooLarge, true, "GET", "1"},
        {"/api/pair", "", tooLarge, true, "POST", "4097"},
        {"/api/pair", "", "HTTP/1.1 100 Continue\r\n\r\n", false, "POST", "4096"},
        {"/api/submissions", "", "HTTP/1.1 401 Unauthorized", true},
        {"/api/submissions", "authorization: Bearer not-a-token\r\n", "HTTP/1.1 401 Unauthorized", true},
        {"/api/submissions", "authorization: Bearer " + connector + "\r\n", "HTTP/1.1 401 Unauthorized", true},
        {"/api/submissions", "authorization: Bearer " + owner + "\r\norigin: null\r\n", "HTTP/1.1 403 Forbidden", true},
        {"/mcp", "authorization: Bearer " + owner + "\r\n", "HTTP/1.1 401 Unauthorized", true},
        {"/api/submissions", "authorization: Bearer " + owner + "\r\n", "HTTP/1.1 100 Continue\r\n\r\n", false},
        {"/mcp", "authorization: Bearer " + connector + "\r\n", "HTTP/1.1 100 Continue\r\n\r\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.target + " " + row.length + " " + row.extraHeaders);
        // The head is written by hand and nothing follows it, so whatever comes back was decided
        // on the head alone.
        StreamClient client(harness.port(), row.method + " " + row.target + " HTTP/1.1\r\nhost: x\r\n" +
                                                row.extraHeaders + "content-type: application/octet-stream\r\n" +
                                                "content-length: " + row.length +
                                                "\r\nexpect: 100-continue\r\n\r\n");
        // This blank line ends either the interim 100 reply or the head of the refusal, so one
        // wait serves both kinds of row.
        ASSERT_TRUE(client.waitFor("\r\n\r\n")) << client.received();
        EXPECT_TRUE(client.received().starts_with(row.reply)) << client.received();
        if (row.closes) {
            EXPECT_TRUE(client.waitClosed());
        } else {
            // Gives a wrong close time to arrive before checking that there was none.
            client.drain(50ms);
            EXPECT_FALSE(client.closedByPeer());
        }
    }
    // A body that arrives whole with its head is refused the same way.
    for (const char* method : {"GET", "POST"}) {
        RawReply reply = harness.call(method, "/api/health", "x");
        EXPECT_EQ(reply.status, 413) << method;
        EXPECT_EQ(errorWord(reply), "too_large");
    }
    // The same request without a body still works, so the 413 above was due to the body.
    EXPECT_EQ(harness.call("GET", "/api/health").status, 200);
}

// Once the head is in: a tablet's upload has 30 s for each step of its body,
// a request without a token 30 s for the whole of it.
TEST(HostDispatch, ABodyMustKeepArriving) {
    HostHarness harness;
    // The verified upload. It already sends the first bytes of its body along with the head.
    Trickle tablet(harness.port(), "POST /api/submissions HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
                                   "boundary=XyZ\r\ncontent-length: 100000\r\nauthorization: Bearer " +
                                       harness.ownerToken() + "\r\n\r\n--XyZ");
    // The request without a token. Its 4000 bytes are within what pairing accepts, so it is not
    // refused on its head and only time can end it.
    Trickle stranger(harness.port(), "POST /api/pair HTTP/1.1\r\nhost: x\r\ncontent-length: 4000\r\n\r\n{\"code\":");
    EXPECT_FALSE(tablet.closedWithin(50ms));
    // Each pass is 10 s on the host's clock, with a piece sent by both. After step 3 the stranger
    // has used up its 30 s, though it sent something each time; the tablet is at 40 s and still
    // open, because each piece starts its 30 s again.
    for (int step = 1; step <= 4; ++step) {
        harness.advance(10'000ms);
        tablet.send("\r\nxxxx");
        stranger.send(" ");
        // The real 50 ms also let the host take in the piece before its clock is moved again.
        EXPECT_FALSE(tablet.closedWithin(50ms)) << step;
        if (step == 2) {
            EXPECT_FALSE(stranger.closedWithin(20ms));
        }
    }
    EXPECT_TRUE(stranger.closedWithin(5s));  // 30 s from its head, however it trickles
    // The tablet's last piece came at 40 s, so it must still be open at 69 s and be closed at 70
    // s.
    harness.advance(29'000ms);
    EXPECT_FALSE(tablet.closedWithin(50ms));
    harness.advance(1'000ms);
    EXPECT_TRUE(tablet.closedWithin(5s));
}

TEST(HostDispatch, AHeadNotCompleteWithinThirtySecondsIsClosed) {
    HostHarness harness;
    StreamClient idle(harness.port(), "");
    StreamClient partial(harness.port(), "GET /api/hea");
    StreamClient keptAlive(harness.port(), "GET /api/health HTTP/1.1\r\n\r\n");
    // The reply must be in before the clock moves, so that the 30 s run from a finished exchange
    // and not from a request still being read.
    ASSERT_TRUE(keptAlive.waitFor("\"ok\":true"));
    auto stream = StreamClient::events(harness.port(), harness.ownerToken());
    // Likewise, the stream has to be established first, or it would be timed as an unfinished
    // head.
    ASSERT_TRUE(stream->waitFor(": ready\n\n"));
    // One millisecond short of the limit, then exactly on it, which pins the 30 s from both sides.
    harness.advance(29'999ms);
    for (StreamClient* client : {&idle, &partial, &keptAlive}) {
        client->drain(20ms);
        EXPECT_FALSE(client->closedByPeer());
    }
    harness.advance(1ms);
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(partial.waitClosed());
    EXPECT_TRUE(keptAlive.waitClosed());  // idle since its reply
    stream->drain(20ms);
    EXPECT_FALSE(stream->closedByPeer());  // a stream is never timed out
}
