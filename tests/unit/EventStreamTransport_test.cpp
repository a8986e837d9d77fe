// The event stream over a real loopback connection to a scripted server:
// the request it sends, refusals, the ways a stream ends, the idle time-out
// and cancellation.

#include "kit/EventStream.h"
#include "kit/HostAPI.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace scrivlet {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedServer;

// A draft carries no id. Its first line takes 19 bytes with the line feed, so a cut at 20 leaves
// only the "d" of "data" behind it, and a cut at 30 ends inside the JSON text; the tests below use
// both.
const std::string kDraft = "event: reply.draft\ndata: {\"request_id\":\"r\",\"notebook_id\":\"n\",\"text\":\"hi\"}\n\n";
const std::string kState =
    "id: 7\nevent: request.state\ndata: {\"request_id\":\"r\",\"notebook_id\":\"n\",\"state\":\"queued\"}\n\n";

// Reads until the stream ends; returns the items and the terminal error.
struct Outcome {
    std::vector<StreamItem> items;
    // Stays null when the reader gave up waiting, so a finished outcome has either this error or
    // timedOutWaiting, not both.
    std::exception_ptr error;
    bool timedOutWaiting = false;
};

// The patience holds for each call of next(), not for the whole read. An empty result means that
// no item came in that time and says nothing about the stream's end; the end comes as an
// exception, which is kept here so that a test can look at its type after the items.
Outcome readToEnd(HostEventStream& stream, std::chrono::milliseconds patience = 10s) {
    Outcome outcome;
    for (;;) {
        try {
            auto item = stream.next(patience);
            if (!item) {
                outcome.timedOutWaiting = true;
                return outcome;
            }
            outcome.items.push_back(std::move(*item));
        } catch (...) {
            outcome.error = std::current_exception();
            return outcome;
        }
    }
}

// Rethrows the kept exception to learn its type. Both a null pointer and an error of another type
// give nullopt, so comparing the result with a code fails in either case instead of throwing out
// of the test.
std::optional<TransportError::Code> transportCode(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const TransportError& e) {
        return e.code;
    } catch (...) {
    }
    return std::nullopt;
}

// The counterpart of transportCode for refusals by the host. It returns a copy, so the result can
// be used after the handler is left.
std::optional<APIError> apiError(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const APIError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

TEST(EventStreamTransport, SendsTheStreamRequestAndDeliversUntilTheHostCloses) {
    // The pauses make it likely that the pieces reach the client in separate reads, with the draft
    // broken one byte into its data line. Keep-alive comments such as ": ping" give no item, so
    // the script yields three: the state, the ready mark and the draft.
    ScriptedServer server([](const RecordedRequest&) {
        return ScriptedServer::Script{ScriptedServer::send(ScriptedServer::streamHead()),
                                      ScriptedServer::send(kState + ": ready\n\n"), ScriptedServer::pause(30ms),
                                      ScriptedServer::send(kDraft.substr(0, 20)), ScriptedServer::pause(30ms),
                                      ScriptedServer::send(kDraft.substr(20) + ": ping\n\n")};
    });
    HostAPI api(server.baseURL(), "secret-token");
    auto stream = api.events(17);
    Outcome outcome = readToEnd(*stream);

    ASSERT_EQ(outcome.items.size(), 3u);
    EXPECT_EQ(outcome.items[0].hostEvent()->id, 7);
    EXPECT_TRUE(outcome.items[1].isReady());
    EXPECT_EQ(std::get<HostEvent::Draft>(outcome.items[2].hostEvent()->kind).text, "hi");
    EXPECT_EQ(transportCode(outcome.error), TransportError::Code::networkConnectionLost)
        << "a clean close still ends with an error";

    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/api/events");
    EXPECT_EQ(sent.header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(sent.header("Last-Event-ID"), "17");
    EXPECT_EQ(sent.headerCount("Origin"), 0u);
    EXPECT_EQ(sent.headerCount("Content-Type"), 0u);
    EXPECT_EQ(sent.body, "");
}

TEST(EventStreamTransport, NoResumeHeaderAtZeroOrBelow) {
    // The 503 ends the stream at once, so readToEnd returns without waiting and the recorded
    // request can be checked.
    for (int64_t after : {0, -5}) {
        ScriptedServer server([](const RecordedRequest&) { return ScriptedServer::reply(503, ""); });
        // The HostAPI is a temporary that is gone at the end of this statement, so the stream must
        // hold everything it needs by itself. Most tests below rely on this too.
        auto stream = HostAPI(server.baseURL(), "t").events(after);
        readToEnd(*stream);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].headerCount("Last-Event-ID"), 0u) << after;
    }
}

TEST(EventStreamTransport, ChunkedBodiesAreDecodedBeforeParsing) {
    std::string body = kState + ": ready\n\n";
    std::string chunked;
    // Nine bytes a chunk puts the borders inside lines: the first chunk is "id: 7\neve" and the
    // next goes on with "nt: reque". If a chunk size or its CRLF reached the parser, the event
    // line would fall apart. Sizes are written in hexadecimal, as the chunked coding demands.
    for (size_t at = 0; at < body.size(); at += 9) {
        std::string piece = body.substr(at, 9);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The zero-sized chunk ends the body properly, and yet the reader is expected to get
    // networkConnectionLost, the same as for a plain close: an event stream has no regular end.
    chunked += "0\r\n\r\n";
    // The handler refers to chunked, which is declared before the server and therefore outlives
    // it.
    ScriptedServer server([&](const RecordedRequest&) {
        return ScriptedServer::Script{
            ScriptedServer::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"),
            ScriptedServer::send(chunked)};
    });
    auto stream = HostAPI(server.baseURL(), "t").events(0);
    Outcome outcome = readToEnd(*stream);
    ASSERT_EQ(outcome.items.size(), 2u);
    EXPECT_EQ(outcome.items[0].hostEvent()->id, 7);
    EXPECT_TRUE(outcome.items[1].isReady());
    EXPECT_EQ(transportCode(outcome.error), TransportError::Code::networkConnectionLost);
}

TEST(EventStreamTransport, RefusalsEndTheStreamWithTheirAPIError) {
    struct Case {
        int status;
        std::string code;
        std::string message;
    };
    // Success for a stream is not the whole 2xx range: 204 counts as a refusal as well. A 401 has
    // its own code and message, while the others share stream_failed and differ only in the status
    // given in the text. The comparison below covers status, code and message together.
    for (const Case& c : std::vector<Case>{
             {401, "unauthorized", "This iPad is no longer paired with the Mac."},
             {503, "stream_failed", "The Mac refused the event stream (503)."},
             {204, "stream_failed", "The Mac refused the event stream (204)."},
             {302, "stream_failed", "The Mac refused the event stream (302)."},
         }) {
        SCOPED_TRACE(c.status);
        // A 204 can't carry a body, hence the empty one. The Location header goes with every
        // status, but it only means something for the 302; following it would also replace the
        // expected APIError with the outcome of another connection.
        ScriptedServer server([&](const RecordedRequest&) {
            // A body that would parse as events must not be delivered.
            return ScriptedServer::reply(c.status, c.status == 204 ? "" : ": ready\n\n" + kDraft,
                                         {{"Location", "http://127.0.0.1:1/elsewhere"}});
        });
        auto stream = HostAPI(server.baseURL(), "t").events(0);
        Outcome outcome = readToEnd(*stream);
        EXPECT_TRUE(outcome.items.empty());
        EXPECT_EQ(apiError(outcome.error), APIError(c.status, c.code, c.message));
        EXPECT_EQ(server.requests().size(), 1u) << "redirects are not followed";
    }
}

TEST(EventStreamTransport, AResetAfterEventsEndsWithConnectionLost) {
    // The pause before the reset matters: a TCP reset may throw away bytes the receiver hasn't
    // read yet, and the two complete frames could be lost with it. The 30 bytes of the draft stop
    // inside its data line.
    ScriptedServer server([](const RecordedRequest&) {
        return ScriptedServer::Script{ScriptedServer::send(ScriptedServer::streamHead()),
                                      ScriptedServer::send(kState + ": ready\n\n" + kDraft.substr(0, 30)),
                                      ScriptedServer::pause(50ms), ScriptedServer::reset()};
    });
    auto stream = HostAPI(server.baseURL(), "t").events(0);
    Outcome outcome = readToEnd(*stream);
    EXPECT_EQ(outcome.items.size(), 2u) << "the half frame is never delivered";
    EXPECT_EQ(transportCode(outcome.error), TransportError::Code::networkConnectionLost);
}

// A head that never ended is no answer: neither a refusal with some status
// nor an accepted stream.
TEST(EventStreamTransport, AConnectionEndedInsideTheHeadIsALostConnection) {
    const std::string head = ScriptedServer::streamHead();
    const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    // Each entry is a beginning of a head that stops before the blank line. The + 2 keeps the CRLF
    // of the status line, and + 12 adds ten bytes of the header after it. The refusal's status
    // line is there because a client that judged by the status alone would report a 401 as an
    // APIError.
    const std::vector<std::pair<std::string, std::string>> cuts = {
        {"inside the status line", "HTTP/1.1 20"},
        {"after the status line", head.substr(0, head.find("\r\n") + 2)},
        {"after a refusal's status line", refusal.substr(0, refusal.find("\r\n") + 2)},
        {"inside a header", head.substr(0, head.find("\r\n") + 12)},
        {"before the blank line", head.substr(0, head.size() - 2)},
    };
    for (const auto& cut : cuts) {
        const std::string& sent = cut.second;
        for (bool reset : {false, true}) {
            SCOPED_TRACE(cut.first + (reset ? ", then a reset" : ", then a clean close"));
            ScriptedServer server([&](const RecordedRequest&) {
                ScriptedServer::Script script{ScriptedServer::send(sent)};
                // Without these steps the script just runs out and the connection is closed
                // cleanly. The short pause lets the client read the partial head before the reset
                // arrives.
                if (reset) script.insert(script.end(), {ScriptedServer::pause(20ms), ScriptedServer::reset()});
                return script;
            });
            auto stream = HostAPI(server.baseURL(), "t").events(0);
            Outcome outcome = readToEnd(*stream);
            EXPECT_TRUE(outcome.items.empty());
            // On a mismatch the output shows the APIError's message, if that is what came instead.
            EXPECT_EQ(transportCode(outcome.error), TransportError::Code::networkConnectionLost)
                << (apiError(outcome.error) ? apiError(outcome.error)->message : "not an APIError");
        }
    }
}

TEST(EventStreamTransport, SilenceLongerThanTheIdleTimeOutEndsTheStream) {
    // After the ready comment the server holds the connection open and silent, so the end can't
    // come from the server's side.
    ScriptedServer server([](const RecordedRequest&) {
        return ScriptedServer::Script{ScriptedServer::send(ScriptedServer::streamHead()),
                                      ScriptedServer::send(": ready\n\n"), ScriptedServer::hold()};
    });
    // The first limit is the allowed silence, the second the life of the whole stream. An hour for
    // the second leaves only the idle limit to explain a timedOut within the test.
    auto stream = HostAPI(server.baseURL(), "t").events(0, EventStreamTimeouts{200ms, std::chrono::hours(1)});
    Outcome outcome = readToEnd(*stream);
    ASSERT_EQ(outcome.items.size(), 1u);
    EXPECT_EQ(transportCode(outcome.error), TransportError::Code::timedOut);
    EXPECT_TRUE(server.waitForClosedByClient(1)) << "the connection is closed after the time-out";
}

TEST(EventStreamTransport, KeepAliveTrafficKeepsAStreamOpenPastTheIdleTimeOut) {
    ScriptedServer server([](const RecordedRequest&) {
        ScriptedServer::Script script{ScriptedServer::send(ScriptedServer::streamHead()),
                                      ScriptedServer::send(": ready\n\n")};
        // Six pauses of 100 ms make about 600 ms, twice the idle limit of 300 ms, while no single
        // gap comes near it. The draft at the end shows that the stream was still being read by
        // then.
        for (int i = 0; i < 6; ++i) {
            script.push_back(ScriptedServer::pause(100ms));
            script.push_back(ScriptedServer::send(": ping\n\n"));
        }
        script.push_back(ScriptedServer::send(kDraft));
        return script;
    });
    auto stream = HostAPI(server.baseURL(), "t").events(0, EventStreamTimeouts{300ms, std::chrono::hours(1)});
    Outcome outcome = readToEnd(*stream);
    // The ready mark and the draft; the pings count as traffic for the idle limit but are not
    // handed to the reader.
    ASSERT_EQ(outcome.items.size(), 2u);
    EXPECT_FALSE(outcome.items[1].isReady());
    EXPECT_EQ(transportCode(outcome.error), TransportError::Code::networkConnectionLost);
}

TEST(EventStreamTransport, TheResourceTimeOutEndsEvenABusyStream) {
    ScriptedServer server([](const RecordedRequest&) {
        ScriptedServer::Script script{ScriptedServer::send(ScriptedServer::streamHead())};
        for (int i = 0; i < 100; ++i) {
            script.push_back(ScriptedServer::send(": ping\n\n"));
            script.push_back(ScriptedServer::pause(20ms));
        }
        return script;
    });
    // With a ping every 20 ms the idle limit of 1 s is never reached, so timedOut has to come from
    // the 300 ms for the whole stream. The script lasts about 2 s; without that limit it would run
    // out and the error would be networkConnectionLost.
    auto stream = HostAPI(server.baseURL(), "t").events(0, EventStreamTimeouts{1s, 300ms});
    Outcome outcome = readToEnd(*stream);
    EXPECT_EQ(transportCode(outcome.error), TransportError::Code::timedOut);
}

TEST(EventStreamTransport, CancellingWakesAWaitingReaderAndClosesTheConnection) {
    ScriptedServer server([](const RecordedRequest&) {
        return ScriptedServer::Script{ScriptedServer::send(ScriptedServer::streamHead()),
                                      ScriptedServer::send(": ready\n\n"), ScriptedServer::hold()};
    });
    auto stream = HostAPI(server.baseURL(), "t").events(0);
    // Waiting for the ready mark first makes sure that the stream is open, so the cancellation
    // meets a working connection and not one still being made.
    ASSERT_TRUE(stream->next(10s)->isReady());

    // Declared after the stream, so the thread is joined before the stream it uses is destroyed.
    // The 50 ms give the main thread time to block inside next().
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        stream->cancel();
    });
    // Each wait may last 10 s. A cancel that didn't wake the reader would show as timedOutWaiting.
    Outcome outcome = readToEnd(*stream);
    EXPECT_FALSE(outcome.timedOutWaiting) << "the waiting reader was woken";
    EXPECT_EQ(transportCode(outcome.error), TransportError::Code::cancelled);
    EXPECT_TRUE(server.waitForClosedByClient(1));
}

TEST(EventStreamTransport, DestroyingAnOpenStreamStopsItsWorker) {
    ScriptedServer server([](const RecordedRequest&) {
        return ScriptedServer::Script{ScriptedServer::send(ScriptedServer::streamHead()), ScriptedServer::hold()};
    });
    {
        auto stream = HostAPI(server.baseURL(), "t").events(0);
        // The scope may end only after the request has arrived; otherwise the stream could be
        // destroyed before there was a connection for the server to see closed. As the server
        // holds, only the client can close it.
        ASSERT_TRUE(server.waitForRequests(1));
    }
    EXPECT_TRUE(server.waitForClosedByClient(1));
}

TEST(EventStreamTransport, UnreachableHostsAndBadAddressesEndTheStream) {
    uint16_t closedPort;
    {
        // Borrows a port from a server that is destroyed at the end of the block, so that nothing
        // listens there when the client connects. Its script is never run.
        ScriptedServer gone([](const RecordedRequest&) { return ScriptedServer::Script{}; });
        closedPort = gone.port();
    }
    auto refused = HostAPI("http://127.0.0.1:" + std::to_string(closedPort), "t").events(0);
    EXPECT_EQ(transportCode(readToEnd(*refused).error), TransportError::Code::cannotConnectToHost);

    // The space makes the host name invalid. Even this error is expected from next() like the
    // others, not from events(), so callers have one place to handle failures.
    auto bad = HostAPI("http://stu dio", "t").events(0);
    EXPECT_EQ(transportCode(readToEnd(*bad).error), TransportError::Code::badURL);
}

}  // namespace
}  // namespace scrivlet
