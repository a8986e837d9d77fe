// How a call ends: status and body to success or APIError, strict decoding
// of reply records, the health probe, and transport failures (refused
// connections, silence, resets, cut bodies, cancellation).

#include "kit/HostAPI.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <variant>

namespace scrivlet {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedServer;

// Runs client calls against small in-process servers that play back scripted bytes, holds and
// resets, and folds the way each call ends into one comparable value. In the tables, outcomeOf
// turns a return or an exception into an Outcome, same compares it with the expected one, and
// describe words a mismatch. Each server lives in the scope of its case, so recorded requests and
// connections don't carry over to the next. The health probe and the cancellation checks also look
// at what reached the server, not just at the result.
struct Success {};
struct Decoding {};
using Outcome = std::variant<Success, APIError, TransportError::Code, Decoding>;

// The call's own return value is dropped, so tests that care about it check it themselves. An
// exception of another type isn't caught here and fails the running test. For a transport failure
// only the code is kept, not its text.
template <typename Call>
Outcome outcomeOf(Call&& call) {
    try {
        call();
        return Success{};
    } catch (const APIError& error) {
        return error;
    } catch (const TransportError& error) {
        return error.code;
    } catch (const DecodingError&) {
        return Decoding{};
    }
}

// Failure messages only. A transport code is printed as its number in the enum.
std::string describe(const Outcome& outcome) {
    if (std::holds_alternative<Success>(outcome)) return "success";
    if (std::holds_alternative<Decoding>(outcome)) return "decoding error";
    if (auto* code = std::get_if<TransportError::Code>(&outcome)) return "transport error " + std::to_string(int(*code));
    // The other three alternatives have returned by now, so this get can't throw. A fifth
    // alternative in Outcome would need its own branch above, or it would end here in
    // std::bad_variant_access.
    const APIError& e = std::get<APIError>(outcome);
    return "APIError(" + std::to_string(e.status) + ", " + e.code + ", " + e.message + ")";
}

// The variant's own == would not compile, because Success and Decoding define no comparison.
bool same(const Outcome& a, const Outcome& b) {
    // Equal indexes are what make the plain std::get on b valid in the lines below.
    if (a.index() != b.index()) return false;
    if (auto* e = std::get_if<APIError>(&a)) return *e == std::get<APIError>(b);
    if (auto* c = std::get_if<TransportError::Code>(&a)) return *c == std::get<TransportError::Code>(b);
    // Only the two empty structs get this far, and they have nothing more to compare.
    return true;
}

struct StatusCase {
    std::string name;
    std::string response;  // the raw HTTP response
    Outcome expected;
};

// Wraps a body as a complete scripted response, labelled JSON unless the case says otherwise, as
// the HTML page does.
std::string answer(int status, std::string_view body, std::string type = "application/json") {
    return ScriptedServer::response(status, body, {{"Content-Type", type}});
}

// Outside 200 to 299 the call throws, and each half of the error has its own fallback: no word
// gives "http_" plus the status, no message gives the standard sentence with the status. So 500
// with only a word keeps "internal" and borrows the sentence, while 500 with the number 5 as its
// word loses "Disk full." too, since a body that doesn't decode counts for nothing.
TEST(HostAPIOutcomes, StatusAndBodyToOutcome) {
    const std::string busy = R"({"error":"busy","message":"Claude is still working on an earlier question from this notebook."})";
    const std::vector<StatusCase> cases = {
        {"the host's word and sentence", answer(409, busy),
         APIError(409, "busy", "Claude is still working on an earlier question from this notebook.")},
        {"an HTML error page", answer(502, "<html><body>Bad gateway</body></html>", "text/html"),
         APIError(502, "http_502", "The Mac answered with an error (502).")},
        {"only a message", answer(500, R"({"message":"Disk full."})"), APIError(500, "http_500", "Disk full.")},
        {"only a word", answer(500, R"({"error":"internal"})"),
         APIError(500, "internal", "The Mac answered with an error (500).")},
        {"a mistyped member spoils the whole body", answer(500, R"({"error":5,"message":"Disk full."})"),
         APIError(500, "http_500", "The Mac answered with an error (500).")},
        {"null members count as absent", answer(400, R"({"error":null,"message":"Nope."})"),
         APIError(400, "http_400", "Nope.")},
        {"a JSON list is no error body", answer(400, R"(["busy"])"),
         APIError(400, "http_400", "The Mac answered with an error (400).")},
        {"an empty body", answer(404, ""), APIError(404, "http_404", "The Mac answered with an error (404).")},
        {"a redirect is not followed", answer(302, ""),
         APIError(302, "http_302", "The Mac answered with an error (302).")},
        {"300 is not a success", answer(300, "{}"), APIError(300, "http_300", "The Mac answered with an error (300).")},
        {"204 is a success whatever follows", answer(204, ""), Success{}},
        {"299 is a success", answer(299, "not json at all"), Success{}},
        {"an interim 100 is skipped", "HTTP/1.1 100 Continue\r\n\r\n" + answer(200, "{}"), Success{}},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const RecordedRequest&) {
            return ScriptedServer::Script{ScriptedServer::send(c.response)};
        });
        // sendDiagnostics reads no reply body, so only the status decides.
        Outcome outcome = outcomeOf([&] { HostAPI(server.baseURL(), "t").sendDiagnostics("report"); });
        EXPECT_TRUE(same(outcome, c.expected)) << describe(outcome) << " instead of " << describe(c.expected);
        // Exactly one request shows that the client neither followed the 302 nor repeated a call
        // after an error status.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

struct DecodeCase {
    std::string name;
    std::string request;  // the "request" member of a request reply
    Outcome expected;
};

TEST(HostAPIOutcomes, ReplyRecordsDecodeStrictly) {
    // Both arguments are spliced in as raw JSON, so a text value has to bring its own quotes:
    // request("\"3\"") yields a string revision, request("3") a number.
    auto request = [](std::string revision, std::string state = "\"queued\"") {
        return R"({"request_id":"r","notebook_id":"n","revision":)" + revision + R"(,"state":)" + state + "}";
    };
    // A revision must be a whole number that fits a signed 64-bit integer. 34.0 passes because
    // nothing is lost, 34.5 does not; 9223372036854775807 is the last value that fits and one more
    // fails; 1e20 is whole but far beyond it. A boolean isn't taken as 0 or 1, and a state must
    // match its spelling exactly, capitals included.
    const std::vector<DecodeCase> cases = {
        {"an integer", request("3"), Success{}},
        {"an integral float", request("34.0"), Success{}},
        {"the largest integer", request("9223372036854775807"), Success{}},
        {"the smallest integer", request("-9223372036854775808"), Success{}},
        {"a fraction", request("34.5"), Decoding{}},
        {"beyond 64 bits", request("9223372036854775808"), Decoding{}},
        {"a huge float", request("1e20"), Decoding{}},
        {"a boolean", request("true"), Decoding{}},
        {"a string", request("\"3\""), Decoding{}},
        {"null", request("null"), Decoding{}},
        {"a state outside the seven", request("1", "\"cancelled\""), Decoding{}},
        {"a state in capitals", request("1", "\"Queued\""), Decoding{}},
        {"a state that is not text", request("1", "3"), Decoding{}},
        {"a missing key", R"({"request_id":"r","notebook_id":"n","state":"queued"})", Decoding{}},
        {"keys convert from snake case as the decoder does", R"({"requestId":"r","NOTEBOOK_ID":"n","revision":1,"state":"queued"})",
         Success{}},
        {"extra keys are ignored", R"({"request_id":"r","notebook_id":"n","revision":1,"state":"queued","x":[1]})",
         Success{}},
        {"request is not an object", "[]", Decoding{}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server because the handler holds it by reference and must not
        // outlive it.
        std::string body = R"({"request":)" + c.request + "}";
        ScriptedServer server([&](const RecordedRequest&) { return ScriptedServer::json(200, body); });
        Outcome outcome = outcomeOf([&] { HostAPI(server.baseURL(), "t").request("r"); });
        EXPECT_TRUE(same(outcome, c.expected)) << describe(outcome);
    }

    // Replies and booleans are as strict; an absent list means none.
    const std::vector<std::pair<std::string, Outcome>> snapshots = {
        {R"({"request":)" + request("1") + R"(,"replies":[{"request_id":"r","seq":1,"markdown":"m","final":1}]})", Decoding{}},
        {R"({"request":)" + request("1") + R"(,"replies":[{"request_id":"r","seq":1,"markdown":"m"}]})", Decoding{}},
        {R"({"request":)" + request("1") + R"(,"replies":null,"status":null})", Success{}},
        {R"({"request":)" + request("1") + R"(,"status":7})", Decoding{}},
        {R"({"replies":[]})", Decoding{}},
        {"not json", Decoding{}},
        {"[]", Decoding{}},
    };
    // These go through retry, whose reply carries replies and a status beside the request. A reply
    // record needs a real boolean in final: 1 is refused and so is leaving it out. Null is fine
    // for replies and status, but request itself can't be missing, even when replies is there.
    for (const auto& snapshotCase : snapshots) {
        const std::string& body = snapshotCase.first;
        const Outcome& expected = snapshotCase.second;
        SCOPED_TRACE(body);
        ScriptedServer server([&](const RecordedRequest&) { return ScriptedServer::json(200, body); });
        Outcome outcome = outcomeOf([&] { HostAPI(server.baseURL(), "t").retry("r"); });
        EXPECT_TRUE(same(outcome, expected)) << describe(outcome);
    }
}

// The probe says yes only to a 200 whose body is a JSON object naming the expected service. The ok
// member isn't needed, and 201 with the right body is still a no. Failures come back as false, not
// as exceptions.
TEST(HostAPIOutcomes, HealthProbe) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {answer(200, R"({"ok":true,"service":"scrivlet-host"})"), true},
        {answer(200, R"({"service":"scrivlet-host"})"), true},
        {answer(200, R"({"service":"other"})"), false},
        {answer(200, R"({"service":5})"), false},
        {answer(201, R"({"ok":true,"service":"scrivlet-host"})"), false},
        {answer(204, ""), false},
        {answer(200, "{invalid"), false},
        {answer(200, R"(["scrivlet-host"])"), false},
        {answer(401, R"({"service":"scrivlet-host"})"), false},
    };
    for (const auto& healthCase : cases) {
        const std::string& response = healthCase.first;
        const bool expected = healthCase.second;
        SCOPED_TRACE(response);
        ScriptedServer server([&](const RecordedRequest&) {
            return ScriptedServer::Script{ScriptedServer::send(response)};
        });
        EXPECT_EQ(HostAPI::answers(server.baseURL(), 5), expected);
        auto requests = server.requests();
        // Stops the test here if the count is off, since the next lines index the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/health");
        // The probe is made without a token, and none may show up on the wire.
        EXPECT_EQ(requests[0].headerCount("Authorization"), 0u);
    }

    ScriptedServer silent([](const RecordedRequest&) { return ScriptedServer::Script{ScriptedServer::hold()}; });
    EXPECT_FALSE(HostAPI::answers(silent.baseURL(), 0.2)) << "the caller's time-out applies";
    // The space makes this an invalid URL, which must also end in false.
    EXPECT_FALSE(HostAPI::answers("http://stu dio", 1));
}

// The port number is read before the server is destroyed, so the caller gets a port that was just
// in use and has no listener any more.
uint16_t closedPort() {
    ScriptedServer gone([](const RecordedRequest&) { return ScriptedServer::Script{}; });
    return gone.port();
}

TEST(HostAPIOutcomes, TransportFailures) {
    using Code = TransportError::Code;
    // Silence ends a call after 200 ms, and the one-hour overall limit is far too long to be what
    // ended it.
    const HostSession quick{200ms, std::chrono::hours(1)};
    // When a script runs out the connection closes cleanly, so an empty script is a close before
    // any answer.
    struct Case {
        std::string name;
        ScriptedServer::Script script;
        Outcome expected;
    };
    // The cut bodies announce more than they send: Content-Length 50 is followed by the 7 bytes of
    // {"host". The 30 ms pause before the last reset gives the client time to receive the partial
    // 409, because a reset can discard bytes not yet read; it stays well under the 200 ms
    // time-out, so the reset decides the outcome.
    const std::vector<Case> cases = {
        {"silence before any answer", {ScriptedServer::hold()}, Code::timedOut},
        {"silence in the middle of a body",
         {ScriptedServer::send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"host\""), ScriptedServer::hold()},
         Code::timedOut},
        {"a reset before any answer", {ScriptedServer::reset()}, Code::networkConnectionLost},
        {"a clean close before any answer", {}, Code::networkConnectionLost},
        {"a body cut short by a clean close",
         {ScriptedServer::send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"host\"")}, Code::networkConnectionLost},
        // An error body is read whole or not at all: a cut one is no refusal.
        {"an error body cut short by a reset",
         {ScriptedServer::send("HTTP/1.1 409 Conflict\r\nContent-Length: 80\r\n\r\n{\"error\":\"busy\""),
          ScriptedServer::pause(30ms), ScriptedServer::reset()},
         Code::networkConnectionLost},
        {"a reply that is not HTTP", {ScriptedServer::send("hello there\n")}, Code::badServerResponse},
    };
    // An unusual value, so that finding it in an error text can't be a coincidence.
    const std::string token = "tok-SECRET-5a1f";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const RecordedRequest&) { return c.script; });
        Outcome outcome = outcomeOf([&] { HostAPI(server.baseURL(), token, quick).status(); });
        EXPECT_TRUE(same(outcome, c.expected)) << describe(outcome);
        // A second call is needed because outcomeOf keeps only the code, and here the texts
        // matter. The kind of failure was already checked above.
        try {
            HostAPI(server.baseURL(), token, quick).status();
        } catch (const TransportError& error) {
            EXPECT_EQ(std::string(error.what()).find(token), std::string::npos);
            EXPECT_EQ(error.detail.find(token), std::string::npos) << "the token never reaches an error text";
        }
    }

    Outcome refused = outcomeOf([&] { HostAPI("http://127.0.0.1:" + std::to_string(closedPort()), "t").status(); });
    EXPECT_TRUE(same(refused, Code::cannotConnectToHost)) << describe(refused);
}

// A connection that ends inside the head has given no answer, whatever its
// status line said: a refusal here would tell the owner a pairing code was
// refused that the host may well have redeemed.
TEST(HostAPIOutcomes, AReplyCutInsideItsHeadIsALostConnection) {
    using Code = TransportError::Code;
    // Both heads are complete up to the blank line; the cuts below take prefixes of them.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n";
    const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n";
    struct Cut {
        std::string name;
        std::string sent;  // then the connection ends
    };
    // The offsets are found by search, so they follow the text of the heads: adding 2 after the
    // first line break keeps that break, adding 7 ends at "Content", adding 2 after "json" starts
    // ends at "application/js". Dropping the last 2 characters removes the blank line, dropping 1
    // leaves its lone carriage return. In the body cuts, 10 bytes arrive of 17, both by length and
    // in the chunk of hexadecimal size 11, and 25 of the refusal's 50.
    const std::vector<Cut> cuts = {
        {"inside the protocol name", "HTT"},
        {"inside the status code", "HTTP/1.1 2"},
        {"before the status line's end", "HTTP/1.1 200 OK"},
        {"after the status line", head.substr(0, head.find("\r\n") + 2)},
        {"after a refusal's status line", refusal.substr(0, refusal.find("\r\n") + 2)},
        {"after some headers", head.substr(0, head.find("Content-Length"))},
        {"inside a header name", head.substr(0, head.find("Content-Length") + 7)},
        {"inside a header value", head.substr(0, head.find("json") + 2)},
        {"after the last header", head.substr(0, head.size() - 2)},
        {"before the blank line's line feed", head.substr(0, head.size() - 1)},
        {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n" + head.substr(0, head.find("Content-Length"))},
        // With the head whole, a short body stays a lost connection.
        {"inside a body with a length", head + "{\"engines\""},
        {"inside a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n{\"engines\""},
        {"inside a refusal's body", refusal + "{\"error\":\"pairing_failed\""},
    };
    // Long compared with the 20 ms pause, so a client that failed to notice the closed connection
    // would show up as timedOut and not as a lost connection.
    const HostSession quick{2s, std::chrono::hours(1)};
    struct Call {
        std::string name;
        std::function<void(const std::string& baseURL)> run;
    };
    // The rule has to hold whatever a call does with its reply: pair is made without a token, and
    // sendDiagnostics ignores the body yet must still fail when it is cut short.
    const std::vector<Call> calls = {
        {"pair", [&](const std::string& url) { HostAPI::pair(url, "123456", "Test iPad", quick); }},
        {"status", [&](const std::string& url) { HostAPI(url, "t", quick).status(); }},
        {"registerNotebook", [&](const std::string& url) { HostAPI(url, "t", quick).registerNotebook("nb", "notes"); }},
        {"sendDiagnostics", [&](const std::string& url) { HostAPI(url, "t", quick).sendDiagnostics("report"); }},
        {"restoreInk", [&](const std::string& url) { HostAPI(url, "t", quick).restoreInk("nb", 1); }},
    };
    for (const Cut& cut : cuts) {
        // Each cut ends both ways, since a clean close and a reset reach the client differently
        // but must give the same code.
        for (bool reset : {false, true}) {
            ScriptedServer server([&](const RecordedRequest&) {
                ScriptedServer::Script script{ScriptedServer::send(cut.sent)};
                // The pause lets the sent bytes arrive before the reset can discard them.
                if (reset) script.insert(script.end(), {ScriptedServer::pause(20ms), ScriptedServer::reset()});
                return script;
            });
            // The five calls share one server, which builds the script anew for each request.
            for (const Call& call : calls) {
                SCOPED_TRACE(cut.name + (reset ? ", then a reset" : ", then a clean close") + ": " + call.name);
                Outcome outcome = outcomeOf([&] { call.run(server.baseURL()); });
                EXPECT_TRUE(same(outcome, Code::networkConnectionLost)) << describe(outcome);
            }
        }
    }
}

TEST(HostAPIOutcomes, TheShorterOfTheSessionAndRequestTimeOutsApplies) {
    // A body trickling in keeps a call alive past its idle time-out: only
    // silence counts.
    ScriptedServer trickle([](const RecordedRequest&) {
        // This body is 54 bytes, so at 10 ms before each one it takes at least 540 ms: longer than
        // both the 150 ms idle time-out and the 200 ms limit used below, while no single gap comes
        // near 150 ms.
        std::string body = R"({"engines":{"headless":true,"channel":true},"open":[]})";
        ScriptedServer::Script script{
            ScriptedServer::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")};
        for (char c : body) {
            script.push_back(ScriptedServer::pause(10ms));
            script.push_back(ScriptedServer::send(std::string(1, c)));
        }
        return script;
    });
    HostSession session{150ms, std::chrono::hours(1)};
    // Reading a member of the result shows that the whole body arrived and decoded.
    EXPECT_TRUE(HostAPI(trickle.baseURL(), "t", session).status().engines.channel);

    // With a resource limit, even a trickling answer ends.
    HostSession capped{150ms, 200ms};
    Outcome outcome = outcomeOf([&] { HostAPI(trickle.baseURL(), "t", capped).status(); });
    EXPECT_TRUE(same(outcome, TransportError::Code::timedOut)) << describe(outcome);
}

TEST(HostAPIOutcomes, CancellationIsPromptAndClosesTheConnection) {
    ScriptedServer server([](const RecordedRequest&) { return ScriptedServer::Script{ScriptedServer::hold()}; });
    // Kept in a variable that outlives the call, so the close seen below comes from the
    // cancellation and not from the client being destroyed.
    HostAPI api(server.baseURL(), "t");
    std::stop_source stop;
    // Stops only once the server has the request, so the call is cancelled while it waits for an
    // answer and not before it starts. The thread is declared after the server and the stop
    // source, so it is joined before either goes away.
    std::jthread canceller([&] {
        server.waitForRequests(1);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    Outcome outcome = outcomeOf([&] { api.status(stop.get_token()); });
    EXPECT_TRUE(same(outcome, TransportError::Code::cancelled)) << describe(outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "well before the 30-second time-out";
    EXPECT_TRUE(server.waitForClosedByClient(1));

    // The other side of the same rule: a token that is already stopped when the call begins.
    std::stop_source already;
    already.request_stop();
    // This server would answer at once, so an empty request list is down to the client holding
    // back.
    ScriptedServer untouched([](const RecordedRequest&) { return ScriptedServer::json(200, "{}"); });
    Outcome early = outcomeOf([&] { HostAPI(untouched.baseURL(), "t").status(already.get_token()); });
    EXPECT_TRUE(same(early, TransportError::Code::cancelled));
    EXPECT_TRUE(untouched.requests().empty()) << "nothing is sent once stop was requested";
}

}  // namespace
}  // namespace scrivlet
