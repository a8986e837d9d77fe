// One HTTP connection over a scripted byte stream: what goes on the wire and
// when. The test decides when each read arrives and when each send completes.

#include "host/HTTPServer.h"
#include "support/ManualScheduler.h"

#include <gtest/gtest.h>

using namespace scrivlet;

namespace {

constexpr int64_t kMaxBody = 1000;

const std::string kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 78\r\nconnection: close\r\ncontent-type: application/json\r\n"
    "\r\n"
    R"({"error":"too_large","message":"That upload is larger than the host accepts."})";
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\ncache-control: no-store\r\n"
    "x-accel-buffering: no\r\nx-content-type-options: nosniff\r\n\r\n";

std::string refusal(std::string_view statusLine, std::string_view message) {
    std::string body = R"({"error":"bad_request","message":")" + std::string(message) + "\"}";
    return "HTTP/1.1 " + std::string(statusLine) + "\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\nconnection: close\r\ncontent-type: application/json\r\n\r\n" + body;
}

// Stands in for the socket. Every call happens on the queue.
class ScriptedStream final : public ByteStream {
public:
    struct Send {
        std::string bytes;
        bool final = false;
        SendCompletion completion;
        bool completed = false;
    };

    void start(EndedHandler onEnded) override { onEnded_ = std::move(onEnded); }
    void receive(size_t maxBytes, ReceiveCompletion completion) override {
        EXPECT_FALSE(pending_) << "two receives outstanding";
        EXPECT_EQ(maxBytes, 262144u);
        pending_ = std::move(completion);
    }
    void send(std::string bytes, SendCompletion completion) override {
        sends.push_back(Send{std::move(bytes), false, std::move(completion)});
    }
    void sendFinal(SendCompletion completion) override { sends.push_back(Send{{}, true, std::move(completion)}); }
    void onSendProgress(std::function<void()> progress) override { progress_ = std::move(progress); }
    void cancel() override { ++cancels; }
    void abort(std::string farewell) override {
        ++aborts;
        sends.push_back(Send{std::move(farewell), true, nullptr, true});
    }

    // What the peer has sent that no receive has taken yet.
    std::optional<std::string> peekArrived(size_t maxBytes) override {
        if (peerGone) return std::nullopt;
        return arrived.substr(0, maxBytes);
    }

    bool receiving() const { return static_cast<bool>(pending_); }
    void deliver(std::string_view bytes) { take()(bytes, false, {}); }
    // Hands the receive what has arrived.
    void deliverArrived() {
        std::string bytes = std::move(arrived);
        arrived.clear();
        deliver(bytes);
    }
    void deliverEnd() { take()({}, true, {}); }
    void deliverError() { take()({}, false, std::make_error_code(std::errc::connection_reset)); }
    void end(std::error_code error) {
        if (onEnded_) onEnded_(error);
    }
    // Completes every send not yet completed, in order.
    void completeSends(std::error_code error = {}) {
        for (size_t i = 0; i < sends.size(); ++i) {
            if (sends[i].completed) continue;
            sends[i].completed = true;
            if (sends[i].completion) sends[i].completion(error);
        }
    }
    // Part of the oldest incomplete send has gone out.
    void reportProgress() {
        if (progress_) progress_();
    }
    std::string wire() const {
        std::string out;
        for (const Send& s : sends) out += s.bytes;
        return out;
    }

    std::vector<Send> sends;
    std::string arrived;
    bool peerGone = false;  // the peer reset it; no receive has reported that yet
    int cancels = 0;
    int aborts = 0;
    // Closed by the server, gracefully or at once.
    bool gone() const { return cancels + aborts > 0; }

private:
    ReceiveCompletion take() {
        EXPECT_TRUE(pending_) << "no receive outstanding";
        ReceiveCompletion completion = std::move(pending_);
        pending_ = nullptr;
        return completion ? completion : [](std::string_view, bool, std::error_code) {};
    }
    ReceiveCompletion pending_;
    EndedHandler onEnded_;
    std::function<void()> progress_;
};

class HTTPConnectionTest : public ::testing::Test {
public:
    HTTPConnectionTest() { makeServer(kMaxBody); }
    ~HTTPConnectionTest() override {
        on([&] {
            responders.clear();
            streams.clear();
            server.reset();
            stream.reset();
        });
    }

    void makeServer(int64_t maxBody) {
        on([&] {
            server = std::make_shared<HTTPServer>(
                queue, maxBody,
                [this](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& r) {
                    requests.push_back(request);
                    responders.push_back(r);
                    if (route) route(request, *r);
                },
                options);
            stream = std::make_shared<ScriptedStream>();
            server->accept(stream);
        });
    }

    // A cap of one on virtual time, taken by an event stream with a token
    // (x-token, Bearer t); other requests get 200 "ok".
    std::shared_ptr<ManualScheduler> capOfOneHeldByAStream() {
        auto clock = std::make_shared<ManualScheduler>();
        options.scheduler = clock;
        options.maxConnections = 1;
        options.authenticated = [](const HTTPRequest& head) { return head.headers.count("x-token") > 0; };
        makeServer(kMaxBody);
        route = [this](const HTTPRequest& request, HTTPResponder& r) {
            if (request.path == "/events") return streams.push_back(r.stream());
            r.send(200, {}, "ok");
        };
        feed("GET /events HTTP/1.1\r\nx-token: ok\r\nauthorization: Bearer t\r\n\r\n");
        return clock;
    }

    void on(const std::function<void()>& work) { queue.sync(work); }
    void feed(std::string_view bytes) {
        on([&] { stream->deliver(bytes); });
    }
    // Completes the sends, then lets the follow-up steps they scheduled run.
    void completeSends(std::error_code error = {}) {
        on([&] { stream->completeSends(error); });
        on([] {});
    }
    std::string wire() {
        std::string out;
        on([&] { out = stream->wire(); });
        return out;
    }
    std::shared_ptr<HTTPConnection> connection() {
        return responders.empty() ? nullptr : responders.back()->connection();
    }

    SerialQueue queue{"test.http"};
    HTTPServerOptions options;  // read by makeServer
    std::shared_ptr<HTTPServer> server;
    std::shared_ptr<ScriptedStream> stream;
    std::vector<HTTPRequest> requests;
    std::vector<std::shared_ptr<HTTPResponder>> responders;
    std::vector<std::shared_ptr<EventStream>> streams;
    // Default route: 200 with the path as a text body.
    std::function<void(const HTTPRequest&, HTTPResponder&)> route = [](const HTTPRequest& request, HTTPResponder& r) {
        r.send(200, {{"content-type", "text/plain"}}, request.path);
    };
};

std::string jsonReply(std::string_view statusLine, std::string_view body) {
    return "HTTP/1.1 " + std::string(statusLine) + "\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\ncache-control: no-store\r\ncontent-type: application/json; charset=utf-8\r\n"
           "x-content-type-options: nosniff\r\n\r\n" +
           std::string(body);
}

std::string okReply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\ncontent-type: text/plain\r\n\r\n" + std::string(body);
}

}  // namespace

TEST_F(HTTPConnectionTest, RefusalsByteForByteThenClose) {
    struct Case {
        std::string name;
        std::vector<std::string> reads;
        std::string reply;
    };
    const std::string big = "Content-Length: 1001\r\n";
    const Case cases[] = {
        {"head too large", {std::string(65536, 'a'), "a"}, refusal("431 Request Header Fields Too Large",
                                                                   "Request headers are too large.")},
        {"blank line first", {"\r\nGET / HTTP/1.1\r\n\r\n"}, refusal("400 Bad Request", "Malformed request.")},
        {"chunked", {"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"},
         refusal("411 Length Required", "Send a Content-Length.")},
        {"over the limit, with expect", {"POST /u HTTP/1.1\r\nExpect: 100-continue\r\n" + big + "\r\n"}, kTooLarge},
        {"negative", {"POST /u HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, kTooLarge},
        {"beyond 64 bits", {"POST /u HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nGET /smuggled\r\n\r\n"},
         kTooLarge},
        {"chunked and too large", {"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + big + "\r\n"}, kTooLarge},
    };
    for (const Case& c : cases) {
        makeServer(kMaxBody);
        for (const std::string& read : c.reads) feed(read);
        EXPECT_EQ(wire(), c.reply);
        on([&] {
            ASSERT_EQ(stream->sends.size(), 2u);
            EXPECT_TRUE(stream->sends[1].final);
            EXPECT_EQ(stream->cancels, 0);
        });
        // More bytes after a refusal are neither parsed nor answered.
        feed("GET /after HTTP/1.1\r\n\r\n");
        completeSends();
        on([&] {
            EXPECT_EQ(stream->sends.size(), 2u);
            EXPECT_EQ(stream->cancels, 1);
            EXPECT_EQ(server->connectionCount(), 0u);
        });
        EXPECT_TRUE(requests.empty());
    }
}

TEST_F(HTTPConnectionTest, HeadAtTheLimitIsStillAwaited) {
    feed(std::string(65536, 'a'));
    feed("");  // an empty read changes nothing
    EXPECT_EQ(wire(), "");
    on([&] { EXPECT_TRUE(stream->receiving()); });
}

TEST_F(HTTPConnectionTest, BodyAtTheLimitIsAccepted) {
    feed("POST /u HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    feed(std::string(999, 'b'));
    EXPECT_TRUE(requests.empty());
    feed("b");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, std::string(1000, 'b'));
}

TEST_F(HTTPConnectionTest, UnparsableLengthIsZeroAndTheBytesAreTheNextRequest) {
    feed("POST /first HTTP/1.1\r\nContent-Length: abc\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "");
    completeSends();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/second");
}

TEST_F(HTTPConnectionTest, PipelinedRequestsWaitForThePreviousSend) {
    feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(wire(), okReply("/a"));
    on([&] {
        stream->completeSends();
        // The next request is parsed in a later turn of the queue, not inside the completion.
        EXPECT_EQ(requests.size(), 1u);
    });
    on([] {});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/b");
    completeSends();
    ASSERT_EQ(requests.size(), 3u);
    completeSends();
    EXPECT_EQ(wire(), okReply("/a") + okReply("/b") + okReply("/c"));
    EXPECT_EQ(connection()->id(), 1);
    EXPECT_FALSE(connection()->closed());
}

TEST_F(HTTPConnectionTest, ContinueIsSentOnceWhenTheBodyIsStillComing) {
    const std::string head = "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n";
    feed(head.substr(0, 10));
    EXPECT_EQ(wire(), "");
    feed(head.substr(10) + "ab");
    EXPECT_EQ(wire(), "HTTP/1.1 100 Continue\r\n\r\n");
    feed("cd");
    EXPECT_EQ(wire(), "HTTP/1.1 100 Continue\r\n\r\n");
    feed("ef");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "abcdef");
    completeSends();

    // A body that is already complete gets no 100; the next one gets its own.
    feed(head + "123456");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(wire(), "HTTP/1.1 100 Continue\r\n\r\n" + okReply("/u") + okReply("/u"));
    completeSends();
    feed(head);
    const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(wire(), continued + okReply("/u") + okReply("/u") + continued);
}

TEST_F(HTTPConnectionTest, RequestThenEndOfStreamIsAnswered) {
    feed("GET /last HTTP/1.1\r\n\r\n");
    // The end of the stream is read once the reply is out.
    EXPECT_EQ(wire(), okReply("/last"));
    completeSends();
    on([&] {
        stream->deliverEnd();
        EXPECT_EQ(stream->cancels, 1);
        EXPECT_EQ(server->connectionCount(), 0u);
    });
    EXPECT_TRUE(connection()->closed());
}

TEST_F(HTTPConnectionTest, ConnectionCloseRequestHeaderStillKeepsAlive) {
    feed("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
    completeSends();
    feed("GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(requests.size(), 2u);
    on([&] { EXPECT_EQ(stream->cancels, 0); });
}

TEST_F(HTTPConnectionTest, ClosingReplyFinishesAfterItsSend) {
    route = [](const HTTPRequest&, HTTPResponder& r) { r.send(200, {{"connection", "close"}}, "bye"); };
    feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    completeSends();
    on([&] { EXPECT_EQ(stream->cancels, 1); });
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(wire(), "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nconnection: close\r\n\r\nbye");
}

TEST_F(HTTPConnectionTest, ReplyFraming) {
    struct Case {
        std::string name;
        std::function<void(HTTPResponder&)> reply;
        std::string wire;
    };
    const Case cases[] = {
        {"unknown status",
         [](HTTPResponder& r) { r.send(418, {}, ""); },
         "HTTP/1.1 418 OK\r\ncontent-length: 0\r\n\r\n"},
        {"caller's content-length replaced",
         [](HTTPResponder& r) { r.send(204, {{"content-length", "99"}}, "xy"); },
         "HTTP/1.1 204 No Content\r\ncontent-length: 2\r\n\r\nxy"},
        {"json reply headers",
         [](HTTPResponder& r) { r.json(202, Json{{"n", 1}, {"s", "é"}}); },
         jsonReply("202 Accepted", R"({"n":1,"s":"é"})")},
        {"only the first reply counts",
         [](HTTPResponder& r) {
             r.error(404, "not_found", "No such route.");
             r.send(200, {}, "second");
             r.error(500, "x", "y");
         },
         jsonReply("404 Not Found", R"({"error":"not_found","message":"No such route."})")},
    };
    for (const Case& c : cases) {
        makeServer(kMaxBody);
        route = [&](const HTTPRequest&, HTTPResponder& r) { c.reply(r); };
        feed("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(wire(), c.wire);
    }
}

TEST_F(HTTPConnectionTest, HeadRepliesCarryTheLengthButNoBody) {
    feed("HEAD /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(wire(), "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-type: text/plain\r\n\r\n");
    completeSends();
    feed("GET /y HTTP/1.1\r\n\r\n");
    EXPECT_EQ(wire(), "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-type: text/plain\r\n\r\n" + okReply("/y"));

    makeServer(kMaxBody);
    feed("HEAD /big HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");
    EXPECT_EQ(wire(), kTooLarge.substr(0, kTooLarge.find("\r\n\r\n") + 4));
}

TEST_F(HTTPConnectionTest, HeaderLineBreaksNeverReachTheWire) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    route = nullptr;
    feed("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(responders.size(), 1u);
    auto responder = responders[0];
    EXPECT_DEBUG_DEATH(on([&] {
        responder->send(200, {{"x-ok", "1"}, {"x-bad", "a\r\nset-cookie: b"}, {"x-bad\nname", "v"}}, "body");
    }),
                       "never carry CR or LF");
#ifdef NDEBUG
    EXPECT_EQ(wire(), "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nx-ok: 1\r\n\r\nbody");
#endif
}

TEST_F(HTTPConnectionTest, AbortClosesWithoutAReply) {
    route = [](const HTTPRequest&, HTTPResponder& r) {
        r.abort();
        r.send(200, {}, "ignored");
        EXPECT_TRUE(r.used());
    };
    feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(wire(), "");
    on([&] { EXPECT_EQ(stream->cancels, 1); });
    EXPECT_TRUE(connection()->closed());
}

TEST_F(HTTPConnectionTest, DroppedResponderLeavesTheConnectionBusy) {
    route = nullptr;
    feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    responders.clear();
    on([] {});
    EXPECT_EQ(requests.size(), 1u);
}

// ---- Event streams ----

TEST_F(HTTPConnectionTest, StreamHeadGoesFirstAndLaterRequestsAreNeverParsed) {
    route = [this](const HTTPRequest&, HTTPResponder& r) { streams.push_back(r.stream()); };
    feed("GET /api/events HTTP/1.1\r\n\r\nGET /pipelined HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    on([&] { streams[0]->write(": ready\n\n"); });
    EXPECT_EQ(kStreamHead.size(), 148u);
    EXPECT_EQ(wire(), kStreamHead + ": ready\n\n");
    completeSends();
    // Bytes sent to a streaming connection are read and dropped, never kept.
    for (int i = 0; i < 20; ++i) feed(std::string(100000, 'x') + "GET /more HTTP/1.1\r\n\r\n");
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(connection()->bufferedBytes(), 0u);
    on([&] { EXPECT_TRUE(stream->receiving()); });
}

TEST_F(HTTPConnectionTest, StreamOnCloseRunsOnceForEveryCause) {
    struct Cause {
        std::string name;
        std::function<void(HTTPConnectionTest&)> act;
    };
    const Cause causes[] = {
        {"peer leaves", [](HTTPConnectionTest& t) { t.stream->deliverEnd(); }},
        {"receive error", [](HTTPConnectionTest& t) { t.stream->deliverError(); }},
        {"transport fails", [](HTTPConnectionTest& t) { t.stream->end(std::make_error_code(std::errc::broken_pipe)); }},
        {"write error",
         [](HTTPConnectionTest& t) {
             t.streams[0]->write("data: x\n\n");
             t.stream->completeSends(std::make_error_code(std::errc::broken_pipe));
         }},
        {"route closes", [](HTTPConnectionTest& t) { t.streams[0]->close(); }},
        {"server stops", [](HTTPConnectionTest& t) { t.server->stop(); }},
        {"connections dropped", [](HTTPConnectionTest& t) { t.server->dropAllConnections(); }},
    };
    for (const Cause& cause : causes) {
        SCOPED_TRACE(cause.name);
        makeServer(kMaxBody);
        streams.clear();
        int closes = 0;
        route = [&](const HTTPRequest&, HTTPResponder& r) {
            auto s = r.stream();
            s->onClose = [&closes, s] {  // holding itself is fine: the callback is cleared
                ++closes;
                s->close();
                s->write("after close");
            };
            streams.push_back(s);
        };
        feed("GET /api/events HTTP/1.1\r\n\r\n");
        on([&] { stream->completeSends(); });
        on([&] { cause.act(*this); });
        on([] {});
        EXPECT_EQ(closes, 1);
        // Every other cause afterwards changes nothing.
        on([&] {
            streams[0]->close();
            server->dropAllConnections();
            server->stop();
            stream->end({});
        });
        EXPECT_EQ(closes, 1);
        on([&] {
            EXPECT_EQ(stream->cancels, 1);
            EXPECT_EQ(server->connectionCount(), 0u);
            EXPECT_EQ(stream->wire().find("after close"), std::string::npos);
        });
        EXPECT_FALSE(streams[0]->onClose);
    }
}

TEST_F(HTTPConnectionTest, StreamOnAClosedConnectionSendsNothing) {
    route = [this](const HTTPRequest&, HTTPResponder& r) {
        r.abort();
        streams.push_back(r.stream());
    };
    feed("GET /api/events HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.size(), 1u);
    on([&] { streams[0]->write("data: x\n\n"); });
    EXPECT_EQ(wire(), "");
}

// ---- Bounded buffering ----

// While a request is being answered nothing more is read: a client that
// never reads its replies cannot make the host hold more than one request.
TEST_F(HTTPConnectionTest, NothingMoreIsReadWhileAReplyIsPending) {
    route = nullptr;  // replies later, from the test
    const std::string pipelined = "GET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n";
    feed("GET /a HTTP/1.1\r\n\r\n" + pipelined);
    ASSERT_EQ(responders.size(), 1u);
    on([&] { EXPECT_FALSE(stream->receiving()); });
    EXPECT_EQ(connection()->bufferedBytes(), pipelined.size());

    // The reply is written but not yet out: still nothing is read.
    on([&] { responders[0]->send(200, {}, "a"); });
    on([&] { EXPECT_FALSE(stream->receiving()); });

    // Once it is out the buffered requests come one by one, each after the
    // previous reply, and reading resumes only when the buffer has none left.
    route = [](const HTTPRequest& request, HTTPResponder& r) { r.send(200, {}, request.path); };
    completeSends();
    ASSERT_EQ(requests.size(), 2u);
    on([&] { EXPECT_FALSE(stream->receiving()); });
    completeSends();
    ASSERT_EQ(requests.size(), 3u);
    on([&] { EXPECT_FALSE(stream->receiving()); });
    completeSends();
    on([&] { EXPECT_TRUE(stream->receiving()); });
    EXPECT_EQ(connection()->bufferedBytes(), 0u);
}

TEST_F(HTTPConnectionTest, WhatAPausedConnectionHoldsIsBoundedByOneRead) {
    route = [](const HTTPRequest& request, HTTPResponder& r) { r.send(401, {}, request.path); };
    // Pipelined requests whose replies are never taken off the wire.
    std::string pipelined;
    while (pipelined.size() < 10000) pipelined += "GET /x HTTP/1.1\r\n\r\n";
    size_t fed = 0;
    for (int i = 0; i < 50; ++i) {
        bool receiving = false;
        on([&] { receiving = stream->receiving(); });
        if (!receiving) break;
        feed(pipelined);
        fed += pipelined.size();
        on([] {});
    }
    EXPECT_EQ(fed, pipelined.size());
    EXPECT_LE(connection()->bufferedBytes(), pipelined.size());
    EXPECT_EQ(requests.size(), 1u);
}

// ---- Limits against readers and clients that hold the host ----

TEST_F(HTTPConnectionTest, StreamTextPastTheBoundEndsTheConnectionAndDrainingIsReported) {
    options.maxUnsentStreamBytes = 100;
    makeServer(kMaxBody);
    int closes = 0;
    int drained = 0;
    route = [&](const HTTPRequest&, HTTPResponder& r) {
        streams.push_back(r.stream());
        streams.back()->onClose = [&closes] { ++closes; };
    };
    feed("GET /api/events HTTP/1.1\r\n\r\n");
    on([&] {
        EXPECT_EQ(streams[0]->unsentBytes(), 0u);  // the head is not stream text
        streams[0]->write(std::string(60, 'a'));
        EXPECT_EQ(streams[0]->unsentBytes(), 60u);
        streams[0]->whenDrained([&] { ++drained; });
    });
    on([] {});
    EXPECT_EQ(drained, 0);
    completeSends();
    EXPECT_EQ(drained, 1);
    on([&] {
        // Nothing unsent: a drain is reported on a later turn, and a piece
        // larger than the bound still goes out whole.
        streams[0]->whenDrained([&] { ++drained; });
        EXPECT_EQ(drained, 1);
        streams[0]->write(std::string(150, 'b'));
    });
    on([] {});
    EXPECT_EQ(drained, 2);
    on([&] {
        streams[0]->write("c");  // 151 unsent: past the bound
        EXPECT_EQ(stream->cancels, 1);
        streams[0]->write("d");
    });
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(wire(), kStreamHead + std::string(60, 'a') + std::string(150, 'b'));
    completeSends();
    on([&] { EXPECT_EQ(server->connectionCount(), 0u); });
}

TEST_F(HTTPConnectionTest, AHeadMustArriveWithinTheTimeOutOfVirtualTime) {
    auto clock = std::make_shared<ManualScheduler>();
    options.scheduler = clock;
    options.headTimeout = std::chrono::seconds(30);
    auto advance = [&](std::chrono::milliseconds span) { on([&] { clock->advance(span); }); };
    route = [this](const HTTPRequest& request, HTTPResponder& r) {
        if (request.path == "/slow") return;  // answered later by the test
        if (request.path == "/events") return streams.push_back(r.stream());
        r.send(200, {{"content-type", "text/plain"}}, request.path);
    };

    // A head trickling in is not given more time.
    makeServer(kMaxBody);
    feed("GET /a HTTP/1.1\r\n");
    advance(std::chrono::milliseconds(29'999));
    feed("x-more: 1\r\n");
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    advance(std::chrono::milliseconds(1));
    on([&] { EXPECT_EQ(stream->cancels, 1); });

    // A request being answered is never timed out; once its reply is out the
    // connection waits for the next head, with a fresh time-out.
    makeServer(kMaxBody);
    feed("GET /slow HTTP/1.1\r\n\r\n");
    advance(std::chrono::seconds(90));
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    on([&] { responders.back()->send(200, {}, "late"); });
    completeSends();
    advance(std::chrono::milliseconds(29'999));
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    advance(std::chrono::milliseconds(1));
    on([&] { EXPECT_EQ(stream->cancels, 1); });

    // Nor is a stream.
    makeServer(kMaxBody);
    feed("GET /events HTTP/1.1\r\n\r\n");
    advance(std::chrono::minutes(10));
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    on([&] { EXPECT_EQ(clock->pendingCount(), 0u); });
}

TEST_F(HTTPConnectionTest, AtTheCapTheOldestIdleConnectionGivesWayAndStreamsKeepWorking) {
    auto clock = std::make_shared<ManualScheduler>();
    options.scheduler = clock;
    options.maxConnections = 2;
    options.authenticated = [](const HTTPRequest& head) { return head.headers.count("x-token") > 0; };
    makeServer(kMaxBody);
    route = [this](const HTTPRequest& request, HTTPResponder& r) {
        if (request.path == "/events") streams.push_back(r.stream());
        // "/slow" is never answered.
    };
    auto streaming = stream;
    feed("GET /events HTTP/1.1\r\n\r\n");
    auto accept = [&] {
        auto next = std::make_shared<ScriptedStream>();
        on([&] { server->accept(next); });
        return next;
    };
    auto idle = accept();
    on([&] { clock->advance(options.headGrace); });
    auto busy = accept();  // pushes out the idle one, at once
    on([&] {
        EXPECT_EQ(idle->aborts, 1);
        EXPECT_EQ(idle->cancels, 0);
        EXPECT_EQ(server->connectionCount(), 2u);
        busy->deliver("GET /slow HTTP/1.1\r\nx-token: ok\r\n\r\n");
    });
    auto refused = accept();  // nothing left to push out: let in over the cap until its head
    on([&] {
        EXPECT_EQ(refused->aborts, 0);
        refused->deliver("GET /a HTTP/1.1\r\n\r\n");  // without a token
    });
    on([&] {
        EXPECT_EQ(refused->aborts, 1);
        EXPECT_TRUE(refused->wire().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused->wire();
        EXPECT_NE(refused->wire().find("connection: close"), std::string::npos);
        EXPECT_EQ(busy->cancels, 0);
        EXPECT_EQ(server->connectionCount(), 2u);
        streams[0]->write("data: still here\n\n");
        EXPECT_EQ(streaming->wire(), kStreamHead + "data: still here\n\n");
    });
}

// A client that sends requests and never reads the replies.
TEST_F(HTTPConnectionTest, AReplyThatMakesNoProgressForTheSendTimeOutIsClosed) {
    auto clock = std::make_shared<ManualScheduler>();
    options.scheduler = clock;
    options.headTimeout = std::chrono::hours(1);
    options.sendTimeout = std::chrono::seconds(30);
    auto advance = [&](std::chrono::milliseconds span) { on([&] { clock->advance(span); }); };
    route = [this](const HTTPRequest& request, HTTPResponder& r) {
        if (request.path == "/events") return streams.push_back(r.stream());
        r.send(401, {}, std::string(100, 'x'));
    };

    // Each step of progress gives a slow reader the whole time-out again.
    makeServer(kMaxBody);
    feed("GET /a HTTP/1.1\r\n\r\n");
    advance(std::chrono::milliseconds(29'999));
    on([&] { stream->reportProgress(); });
    advance(std::chrono::milliseconds(29'999));
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    advance(std::chrono::milliseconds(1));
    on([&] {
        EXPECT_EQ(stream->cancels, 1);
        EXPECT_EQ(server->connectionCount(), 0u);
    });

    // A refusal that is never read is closed the same way.
    makeServer(kMaxBody);
    feed("\r\nGET / HTTP/1.1\r\n\r\n");
    advance(std::chrono::seconds(30));
    on([&] { EXPECT_EQ(stream->cancels, 1); });

    // A reply that has gone out leaves no timer behind.
    makeServer(kMaxBody);
    feed("GET /a HTTP/1.1\r\n\r\n");
    completeSends();
    advance(std::chrono::minutes(10));
    on([&] { EXPECT_EQ(stream->cancels, 0); });

    // Event-stream text is bounded by its size, not by this time-out.
    makeServer(kMaxBody);
    feed("GET /events HTTP/1.1\r\n\r\n");
    on([&] { streams.back()->write("data: x\n\n"); });
    advance(std::chrono::minutes(10));
    on([&] { EXPECT_EQ(stream->cancels, 0); });
}

TEST_F(HTTPConnectionTest, ABodyMustKeepArrivingAndWithoutAuthenticationTheWholeRequestHasTheHeadsTime) {
    auto clock = std::make_shared<ManualScheduler>();
    options.scheduler = clock;
    options.headTimeout = std::chrono::seconds(30);
    options.bodyTimeout = std::chrono::seconds(30);
    options.authenticated = [](const HTTPRequest& head) { return head.headers.count("x-token") > 0; };
    auto advance = [&](std::chrono::milliseconds span) { on([&] { clock->advance(span); }); };

    // An authenticated upload goes on for as long as its bytes keep coming.
    makeServer(kMaxBody);
    feed("POST /up HTTP/1.1\r\nx-token: ok\r\ncontent-length: 10\r\n\r\n");
    for (int i = 0; i < 9; ++i) {
        advance(std::chrono::milliseconds(29'999));
        feed("b");
    }
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    advance(std::chrono::milliseconds(29'999));
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    advance(std::chrono::milliseconds(1));
    on([&] { EXPECT_EQ(stream->cancels, 1); });
    EXPECT_TRUE(requests.empty());

    // One that completes is handled, and leaves no timer running.
    makeServer(kMaxBody);
    feed("POST /up HTTP/1.1\r\nx-token: ok\r\ncontent-length: 2\r\n\r\n");
    advance(std::chrono::seconds(20));
    feed("ab");
    ASSERT_EQ(requests.size(), 1u);
    route = nullptr;
    advance(std::chrono::seconds(20));
    on([&] { EXPECT_EQ(stream->cancels, 0); });

    // Without authentication, bytes trickling in do not extend the time the
    // request had from when its head was awaited.
    makeServer(kMaxBody);
    feed("POST /up HTTP/1.1\r\n");
    advance(std::chrono::seconds(10));
    feed("content-length: 10\r\n\r\n");
    advance(std::chrono::seconds(10));
    feed("b");
    advance(std::chrono::milliseconds(9'999));
    feed("b");
    on([&] { EXPECT_EQ(stream->cancels, 0); });
    advance(std::chrono::milliseconds(1));
    on([&] { EXPECT_EQ(stream->cancels, 1); });
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(HTTPConnectionTest, AtTheCapRequestsThatAreNotAuthenticatedGiveWayBeforeConnectionsWithoutAHead) {
    auto clock = std::make_shared<ManualScheduler>();
    options.scheduler = clock;
    options.maxConnections = 3;
    int asked = 0;
    options.authenticated = [&asked](const HTTPRequest& head) {
        ++asked;
        return head.headers.count("x-token") > 0;
    };
    route = [this](const HTTPRequest& request, HTTPResponder& r) {
        if (request.path == "/events") return streams.push_back(r.stream());
        if (request.path == "/slow") return;  // in progress
        r.send(401, {}, "no");
    };
    makeServer(kMaxBody);
    auto accept = [&] {
        auto next = std::make_shared<ScriptedStream>();
        on([&] { server->accept(next); });
        return next;
    };
    // A stranger's pipelined requests whose replies it never reads.
    auto stranger = stream;
    feed("GET /x HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
    auto tablet = accept();
    auto uploader = accept();
    on([&] {
        tablet->deliver("GET /slow HTTP/1.1\r\nx-token: ok\r\n\r\n");
        uploader->deliver("POST /up HTTP/1.1\r\ncontent-length: 100\r\n\r\nabc");
    });

    auto first = accept();
    on([&] {
        EXPECT_EQ(stranger->aborts, 1);
        EXPECT_EQ(first->gone(), false);
    });
    // The upload without authentication goes before a connection without a head.
    auto second = accept();
    on([&] {
        EXPECT_EQ(uploader->aborts, 1);
        EXPECT_EQ(first->gone(), false);
        second->deliver("GET /events HTTP/1.1\r\n\r\n");
    });
    // Then, past its grace, the one without a head; never the stream or the tablet.
    on([&] { clock->advance(options.headGrace); });
    auto third = accept();
    on([&] {
        EXPECT_EQ(first->aborts, 1);
        third->deliver("GET /slow HTTP/1.1\r\nx-token: ok\r\n\r\n");
    });
    auto refused = accept();  // let in over the cap, a stream being open, until its head shows no token
    on([&] { refused->deliver("GET /x HTTP/1.1\r\n\r\n"); });
    on([&] {
        EXPECT_TRUE(refused->wire().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused->wire();
        EXPECT_FALSE(tablet->gone());
        EXPECT_FALSE(second->gone());
        EXPECT_FALSE(third->gone());
        EXPECT_EQ(server->connectionCount(), 3u);
    });
    EXPECT_LE(asked, 5);  // the four, and the head of the newcomer let in over the cap
}

// Who gives way when a newcomer finds the cap full. Connections are listed
// oldest first; the "old" ones were set up more than the head grace ago.
TEST_F(HTTPConnectionTest, AtTheCapTheEvictionOrder) {
    enum class Kind {
        fresh,          // just accepted, nothing read yet
        silent,         // accepted past the grace, nothing sent
        strangerHead,   // a whole head without a token, its body not come
        tokenHead,      // the same with a token
        tabletIdle,     // answered a request with a token, idle in keep-alive, past the grace
        strangerIdle,   // answered a request without one, idle past the grace
        justAnswered,   // answered a request without a token a moment ago
        streaming,
        closing,        // sent a closing reply; its socket is still in its close grace
        tokenStream,    // an event stream opened with the newcomers' credentials
        answeredAgain,  // accepted past the grace, answered a request without a token a moment ago
        // A proxy's pooled connection: answered a request without a token,
        // idle past the grace, and the next request is in its socket, unread.
        tokenWaiting,
        strangerWaiting,
        answeredUnsent,  // answered a request without a token past the grace, its reply still going out
    };
    auto old = [](Kind k) { return k != Kind::fresh && k != Kind::justAnswered; };
    struct Case {
        const char* name;
        std::vector<Kind> kinds;
        int goes;  // index of the one that gives way; -1: the newcomer is refused
        // Sent by the newcomer, let in over the cap, before the outcome is looked at.
        const char* newcomerSends = nullptr;
        // With nothing to push out, the newcomer stays (over the cap) rather than being refused.
        bool stays = false;
        // In the newcomer's socket when it is accepted, unread.
        const char* newcomerArrived = nullptr;
    };
    const char* const tokenRequest = "GET /a HTTP/1.1\r\nx-token: ok\r\nauthorization: Bearer t\r\n\r\n";
    const std::vector<Case> cases = {
        {"a stranger's head goes before a fresh connection", {Kind::strangerHead, Kind::fresh}, 0},
        {"a tablet idling in keep-alive stays", {Kind::tabletIdle, Kind::strangerHead}, 1},
        {"a stranger's head goes before one that sent nothing", {Kind::silent, Kind::strangerHead}, 1},
        {"past the grace, nothing sent goes", {Kind::tabletIdle, Kind::silent, Kind::fresh}, 1},
        {"an idle stranger past the grace goes", {Kind::strangerIdle, Kind::justAnswered}, 0},
        {"nothing to push out: refused", {Kind::tabletIdle, Kind::justAnswered, Kind::fresh}, -1},
        {"streams and authenticated heads stay for a stranger", {Kind::tokenHead, Kind::streaming, Kind::tabletIdle}, -1,
         "GET /events HTTP/1.1\r\n\r\n"},
        {"a newcomer with a token takes the oldest stream's place",
         {Kind::streaming, Kind::tokenHead, Kind::streaming}, 0, "GET /events HTTP/1.1\r\nx-token: ok\r\n\r\n"},
        {"a newcomer with a token and no stream to take is refused", {Kind::tokenHead, Kind::tabletIdle}, -1},
        {"a socket in its close grace goes first", {Kind::strangerHead, Kind::closing}, 1},
        {"a stranger's head goes, the token's stays", {Kind::tokenHead, Kind::strangerHead, Kind::silent}, 1},
        {"a stranger's grace counts from its accept, not from its last reply",
         {Kind::tabletIdle, Kind::answeredAgain}, 1},
        {"a newcomer with a token never takes its own token's stream", {Kind::tokenStream, Kind::tokenHead}, -1,
         tokenRequest, true},
        {"a newcomer with a token takes a stranger in its grace before a stream",
         {Kind::tokenStream, Kind::streaming, Kind::justAnswered, Kind::fresh}, 2, tokenRequest},
        {"a newcomer with a token takes another holder's stream, not its own",
         {Kind::tokenStream, Kind::streaming, Kind::tokenHead}, 1, tokenRequest},
        {"a pooled connection whose next request has a token stays", {Kind::tokenWaiting, Kind::strangerIdle}, 1},
        {"a pooled connection whose next request has a token stays, and the newcomer is refused",
         {Kind::tokenWaiting, Kind::tabletIdle}, -1},
        {"a pooled connection holding a stranger's next request is answered 503",
         {Kind::tabletIdle, Kind::strangerWaiting, Kind::strangerIdle}, 1},
        {"a newcomer whose request with a token came with it takes a stranger's place",
         {Kind::tabletIdle, Kind::justAnswered}, 1, nullptr, false, tokenRequest},
        {"a newcomer whose request with a token came with it takes one place only",
         {Kind::strangerIdle, Kind::strangerHead}, 1, nullptr, false, tokenRequest},
        {"a newcomer whose request with a token came with it stays when nothing gives way",
         {Kind::tabletIdle, Kind::tokenHead}, -1, nullptr, true, tokenRequest},
        {"a newcomer whose request without a token came with it is refused",
         {Kind::tabletIdle, Kind::justAnswered}, -1, nullptr, false, "GET /a HTTP/1.1\r\n\r\n"},
        // A pooling proxy may be sending the tablet's next request on an
        // answered connection at this very moment.
        {"with a stream open, an answered connection is spared for a newcomer that can wait over the cap",
         {Kind::streaming, Kind::strangerIdle}, -1, "GET /a HTTP/1.1\r\n\r\n"},
        {"with a stream open, a connection whose reply is going out is spared too",
         {Kind::streaming, Kind::answeredUnsent}, -1, "GET /a HTTP/1.1\r\n\r\n"},
        {"with a stream open, an answered connection is spared for a stranger whose request came with it",
         {Kind::streaming, Kind::strangerIdle}, -1, nullptr, false, "GET /a HTTP/1.1\r\n\r\n"},
        {"with a stream open, a connection that never sent a request still gives way",
         {Kind::streaming, Kind::silent, Kind::strangerIdle}, 1, "GET /a HTTP/1.1\r\n\r\n"},
        {"an answered connection gives way to a newcomer with a token",
         {Kind::streaming, Kind::strangerIdle}, 1, tokenRequest},
    };
    for (const Case& c : cases) {
        auto clock = std::make_shared<ManualScheduler>();
        options.scheduler = clock;
        options.maxConnections = c.kinds.size();
        options.authenticated = [](const HTTPRequest& head) { return head.headers.count("x-token") > 0; };
        route = [this](const HTTPRequest& request, HTTPResponder& r) {
            if (request.path == "/events") return streams.push_back(r.stream());
            if (request.path == "/bye") return r.send(200, {{"connection", "close"}}, "bye");
            r.send(200, {}, "ok");
        };
        std::vector<std::shared_ptr<ScriptedStream>> streamsOf(c.kinds.size());
        on([&] {
            streams.clear();
            responders.clear();
            server = std::make_shared<HTTPServer>(
                queue, kMaxBody,
                [this](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& r) {
                    responders.push_back(r);
                    route(request, *r);
                },
                options);
        });
        auto setUp = [&](size_t i) {
            auto s = std::make_shared<ScriptedStream>();
            streamsOf[i] = s;
            on([&] { server->accept(s); });
            switch (c.kinds[i]) {
            case Kind::fresh:
            case Kind::silent:
                break;
            case Kind::strangerHead:
                on([&] { s->deliver("POST /up HTTP/1.1\r\ncontent-length: 100\r\n\r\n"); });
                break;
            case Kind::tokenHead:
                on([&] { s->deliver("POST /up HTTP/1.1\r\nx-token: ok\r\ncontent-length: 100\r\n\r\n"); });
                break;
            case Kind::tabletIdle:
            case Kind::strangerIdle:
            case Kind::justAnswered:
            case Kind::tokenWaiting:
            case Kind::strangerWaiting:
                on([&] {
                    s->deliver(c.kinds[i] == Kind::tabletIdle ? "GET /a HTTP/1.1\r\nx-token: ok\r\n\r\n"
                                                              : "GET /a HTTP/1.1\r\n\r\n");
                    s->completeSends();
                });
                on([] {});
                if (c.kinds[i] == Kind::tokenWaiting) s->arrived = "PUT /p HTTP/1.1\r\nx-token: ok\r\ncontent-length: 2\r\n\r\nhi";
                if (c.kinds[i] == Kind::strangerWaiting) s->arrived = "GET /health HTTP/1.1\r\n\r\n";
                break;
            case Kind::streaming:
                on([&] { s->deliver("GET /events HTTP/1.1\r\n\r\n"); });
                break;
            case Kind::tokenStream:
                on([&] { s->deliver("GET /events HTTP/1.1\r\nx-token: ok\r\nauthorization: Bearer t\r\n\r\n"); });
                break;
            case Kind::answeredAgain:
                break;  // answered after the grace, below
            case Kind::answeredUnsent:
                on([&] { s->deliver("GET /a HTTP/1.1\r\n\r\n"); });
                break;
            case Kind::closing:
                on([&] {
                    s->deliver("GET /bye HTTP/1.1\r\n\r\n");
                    s->completeSends();
                });
                on([] {});
                break;
            }
        };
        for (size_t i = 0; i < c.kinds.size(); ++i)
            if (old(c.kinds[i])) setUp(i);
        on([&] { clock->advance(std::chrono::milliseconds(1500)); });
        for (size_t i = 0; i < c.kinds.size(); ++i)
            if (!old(c.kinds[i])) setUp(i);
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            if (c.kinds[i] != Kind::answeredAgain) continue;
            on([&] {
                streamsOf[i]->deliver("GET /a HTTP/1.1\r\n\r\n");
                streamsOf[i]->completeSends();
            });
            on([] {});
        }

        auto newcomer = std::make_shared<ScriptedStream>();
        if (c.newcomerArrived) newcomer->arrived = c.newcomerArrived;
        on([&] {
            for (size_t i = 0; i < c.kinds.size(); ++i) {
                if (c.kinds[i] == Kind::closing) {
                    ASSERT_EQ(streamsOf[i]->cancels, 1) << c.name << ": the closing reply has closed it";
                    streamsOf[i]->cancels = 0;
                }
            }
            server->accept(newcomer);
            if (c.newcomerSends) {
                EXPECT_FALSE(newcomer->gone()) << c.name << ": the newcomer waits for its head";
                newcomer->deliver(c.newcomerSends);
            }
            for (size_t i = 0; i < c.kinds.size(); ++i) {
                EXPECT_EQ(streamsOf[i]->gone(), static_cast<int>(i) == c.goes) << c.name << ": connection " << i;
                if (static_cast<int>(i) == c.goes && c.kinds[i] == Kind::strangerWaiting) {
                    EXPECT_TRUE(streamsOf[i]->wire().ends_with(HTTPServer::fullReply())) << c.name;
                }
            }
            EXPECT_EQ(newcomer->gone(), c.goes < 0 && !c.stays) << c.name << ": the newcomer";
            if (c.goes < 0 && !c.stays) {
                EXPECT_TRUE(newcomer->wire().starts_with("HTTP/1.1 503 ")) << newcomer->wire();
            }
            if (c.newcomerArrived && !newcomer->gone()) {
                newcomer->deliverArrived();
                EXPECT_TRUE(newcomer->wire().starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << newcomer->wire();
            }
            for (size_t i = 0; i < c.kinds.size(); ++i) {
                if (c.kinds[i] == Kind::tokenWaiting && !streamsOf[i]->gone()) {
                    const size_t before = streamsOf[i]->wire().size();
                    streamsOf[i]->deliverArrived();
                    EXPECT_TRUE(streamsOf[i]->wire().substr(before).starts_with("HTTP/1.1 200 OK\r\n"))
                        << c.name << ": " << streamsOf[i]->wire();
                }
            }
            streams.clear();
            responders.clear();
            server.reset();
        });
    }
}

// Over the cap, a newcomer that sends no head is refused once its grace has
// passed, and only a few wait at once.
TEST_F(HTTPConnectionTest, AtTheCapNewcomersWaitingForTheirHeadsAreBounded) {
    constexpr size_t kMaxOverCap = 4;
    auto clock = std::make_shared<ManualScheduler>();
    options.scheduler = clock;
    options.maxConnections = 1;
    options.authenticated = [](const HTTPRequest& head) { return head.headers.count("x-token") > 0; };
    makeServer(kMaxBody);
    route = [this](const HTTPRequest&, HTTPResponder& r) { streams.push_back(r.stream()); };
    feed("GET /events HTTP/1.1\r\n\r\n");
    std::vector<std::shared_ptr<ScriptedStream>> waiting;
    on([&] {
        for (size_t i = 0; i < kMaxOverCap + 1; ++i) {
            waiting.push_back(std::make_shared<ScriptedStream>());
            server->accept(waiting.back());
        }
        for (size_t i = 0; i < kMaxOverCap; ++i) EXPECT_FALSE(waiting[i]->gone()) << i;
        EXPECT_EQ(waiting.back()->aborts, 1) << "one more than may wait is refused at once";
    });
    on([&] { clock->advance(options.headGrace); });
    on([&] {
        for (size_t i = 0; i < kMaxOverCap; ++i) {
            EXPECT_EQ(waiting[i]->aborts, 1) << i;
            EXPECT_TRUE(waiting[i]->wire().starts_with("HTTP/1.1 503 ")) << waiting[i]->wire();
        }
        EXPECT_EQ(stream->cancels + stream->aborts, 0) << "the stream stays";
        EXPECT_EQ(server->connectionCount(), 1u);
    });
}

// Strangers that reconnect at once must not keep a tablet from the places over
// the cap: once the newcomers waiting there have been given their time for a
// head, the oldest of them gives way to the next rather than the next being
// refused.
TEST_F(HTTPConnectionTest, OverTheCapTheOldestNewcomerWithoutAHeadGivesWayOnceItHasWaited) {
    constexpr size_t kMaxOverCap = 4;
    auto clock = capOfOneHeldByAStream();
    std::vector<std::shared_ptr<ScriptedStream>> waiting;
    auto accept = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            waiting.push_back(std::make_shared<ScriptedStream>());
            server->accept(waiting.back());
        }
    };
    on([&] { accept(kMaxOverCap); });
    on([&] { clock->advance(options.overCapHold); });
    on([&] {
        waiting[1]->deliver("GET /a HTT");  // a head begun is still no head
        accept(kMaxOverCap);
        for (size_t i = 0; i < kMaxOverCap; ++i) {
            EXPECT_EQ(waiting[i]->aborts, 1) << i << " gave way";
            EXPECT_TRUE(waiting[i]->wire().starts_with("HTTP/1.1 503 ")) << waiting[i]->wire();
        }
        for (size_t i = kMaxOverCap; i < 2 * kMaxOverCap; ++i) EXPECT_FALSE(waiting[i]->gone()) << i;
        // The newcomers just let in have not waited yet: they stay, and one
        // more is refused at once.
        accept(1);
        EXPECT_EQ(waiting.back()->aborts, 1);
        // A tablet among them is answered, and its stream stays.
        waiting[5]->deliver("GET /status HTTP/1.1\r\nx-token: ok\r\nauthorization: Bearer t\r\n\r\n");
        EXPECT_TRUE(waiting[5]->wire().starts_with("HTTP/1.1 200 OK\r\n")) << waiting[5]->wire();
        EXPECT_EQ(stream->cancels + stream->aborts, 0) << "the tablet's own stream stays";
    });
}

// With every place over the cap kept, a newcomer is not turned away unread:
// the request already in its socket decides. A tablet's gets in (a stranger
// in its grace gives way), a stranger's gets 503; and a newcomer over the cap
// that has waited its hold does not give way once its tablet's head is in its
// socket.
TEST_F(HTTPConnectionTest, OverTheCapARequestThatCameWithItsConnectionIsPlacedByItsToken) {
    constexpr size_t kMaxOverCap = 4;
    auto clock = capOfOneHeldByAStream();
    const std::string tabletHead = "GET /status HTTP/1.1\r\nx-token: ok\r\nauthorization: Bearer t\r\n\r\n";
    std::vector<std::shared_ptr<ScriptedStream>> waiting;
    auto accept = [&](std::string arrived = {}) {
        waiting.push_back(std::make_shared<ScriptedStream>());
        waiting.back()->arrived = std::move(arrived);
        server->accept(waiting.back());
        return waiting.back();
    };
    auto answered = [](const std::shared_ptr<ScriptedStream>& s) {
        return s->wire().starts_with("HTTP/1.1 200 OK\r\n");
    };
    on([&] {
        for (size_t i = 0; i < kMaxOverCap; ++i) accept();
        auto stranger = accept("GET /health HTTP/1.1\r\n\r\n");
        EXPECT_EQ(stranger->aborts, 1);
        EXPECT_TRUE(stranger->wire().starts_with("HTTP/1.1 503 ")) << stranger->wire();
        auto tablet = accept(tabletHead);
        EXPECT_FALSE(tablet->gone());
        EXPECT_EQ(waiting[0]->aborts, 1) << "the oldest stranger in its grace gave way";
        EXPECT_TRUE(waiting[0]->wire().starts_with("HTTP/1.1 503 ")) << waiting[0]->wire();
        for (size_t i = 1; i < kMaxOverCap; ++i) EXPECT_FALSE(waiting[i]->gone()) << i;
        tablet->deliverArrived();
        EXPECT_TRUE(answered(tablet)) << tablet->wire();
        accept();  // the place given up is taken again
    });
    on([&] { clock->advance(options.overCapHold); });
    on([&] {
        // All over the cap have waited; the oldest holds a tablet's head not read yet.
        waiting[1]->arrived = tabletHead;
        auto next = accept();
        EXPECT_FALSE(waiting[1]->gone());
        EXPECT_EQ(waiting[2]->aborts, 1) << "the next oldest gave way instead";
        EXPECT_FALSE(next->gone());
        waiting[1]->deliverArrived();
        EXPECT_TRUE(answered(waiting[1])) << waiting[1]->wire();
        EXPECT_EQ(stream->cancels + stream->aborts, 0) << "the tablet's own stream stays";
    });
}

// A newcomer over the cap whose peer has reset it, unread yet, gives way to
// the next at once, waited or not: a flood of connections reset as soon as
// made cannot keep these places from a tablet whose head is a moment behind.
TEST_F(HTTPConnectionTest, OverTheCapANewcomerWhosePeerHasGoneGivesWayAtOnce) {
    constexpr size_t kMaxOverCap = 4;
    auto clock = capOfOneHeldByAStream();
    std::vector<std::shared_ptr<ScriptedStream>> waiting;
    on([&] {
        for (size_t i = 0; i < kMaxOverCap; ++i) {
            waiting.push_back(std::make_shared<ScriptedStream>());
            server->accept(waiting.back());
        }
        waiting[2]->peerGone = true;
        auto tablet = std::make_shared<ScriptedStream>();
        server->accept(tablet);  // its head a moment behind
        EXPECT_EQ(waiting[2]->aborts, 1);
        for (size_t i : {0, 1, 3}) EXPECT_FALSE(waiting[i]->gone()) << i;
        ASSERT_FALSE(tablet->gone());
        tablet->deliver("GET /status HTTP/1.1\r\nx-token: ok\r\nauthorization: Bearer t\r\n\r\n");
        EXPECT_TRUE(tablet->wire().starts_with("HTTP/1.1 200 OK\r\n")) << tablet->wire();
    });
}

// An authenticated upload in mid-body is not a connection waiting for a head.
TEST_F(HTTPConnectionTest, AtTheCapAnUploadInMidBodyKeepsGoing) {
    auto clock = std::make_shared<ManualScheduler>();
    options.scheduler = clock;
    options.maxConnections = 2;
    options.authenticated = [](const HTTPRequest& head) { return head.headers.count("x-token") > 0; };
    makeServer(kMaxBody);
    auto upload = stream;
    feed("POST /up HTTP/1.1\r\nx-token: ok\r\ncontent-length: 6\r\n\r\nabc");
    auto idle = std::make_shared<ScriptedStream>();
    auto newcomer = std::make_shared<ScriptedStream>();
    on([&] {
        server->accept(idle);
        clock->advance(options.headGrace);
        server->accept(newcomer);
        EXPECT_EQ(idle->aborts, 1);
        EXPECT_FALSE(upload->gone());
    });
    feed("def");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "abcdef");
}

TEST_F(HTTPConnectionTest, TheHeadCheckRunsOnceBeforeTheBodyIsRead) {
    std::vector<std::string> checked;
    options.headCheck = [&](const HTTPRequest& head, const std::shared_ptr<HTTPResponder>& r) {
        checked.push_back(head.method + " " + head.path + " " + std::to_string(head.body.size()));
        auto token = head.headers.find("x-token");
        if (token == head.headers.end()) return false;  // dropped without a reply
        if (token->second == "ok") return true;
        r->send(401, {{"connection", "close"}}, "no");
        return false;
    };
    const std::string upload = "POST /up?q=1 HTTP/1.1\r\ncontent-length: 500\r\nexpect: 100-continue\r\n";

    // Refused: the answer goes out, then the final; the body is never read.
    makeServer(kMaxBody);
    feed(upload + "x-token: bad\r\n\r\n");
    feed(std::string(500, 'x'));
    EXPECT_EQ(wire(), "HTTP/1.1 401 Unauthorized\r\ncontent-length: 2\r\nconnection: close\r\n\r\nno");
    on([&] {
        EXPECT_TRUE(stream->sends.back().final);
        EXPECT_EQ(connection() , nullptr);
    });
    EXPECT_TRUE(requests.empty());

    // Dropped without an answer.
    makeServer(kMaxBody);
    feed(upload + "\r\n");
    EXPECT_EQ(wire(), "");
    on([&] { EXPECT_EQ(stream->cancels, 1); });

    // Admitted: checked once however the body arrives, then handled.
    makeServer(kMaxBody);
    feed(upload + "x-token: ok\r\n\r\n");
    EXPECT_EQ(wire(), "HTTP/1.1 100 Continue\r\n\r\n");
    feed(std::string(200, 'y'));
    feed(std::string(300, 'y'));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.size(), 500u);

    // A body that arrived whole with its head is checked just the same; a
    // request that announces no body is not checked.
    makeServer(kMaxBody);
    feed("POST /whole HTTP/1.1\r\ncontent-length: 2\r\n\r\nhi");
    EXPECT_EQ(requests.size(), 1u);
    on([&] { EXPECT_EQ(stream->cancels, 1); });
    makeServer(kMaxBody);
    feed("POST /whole HTTP/1.1\r\nx-token: ok\r\ncontent-length: 2\r\n\r\nhi");
    completeSends();
    feed("GET /plain HTTP/1.1\r\n\r\n");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body, "hi");
    EXPECT_EQ(requests[2].path, "/plain");

    EXPECT_EQ(checked,
              (std::vector<std::string>{"POST /up 0", "POST /up 0", "POST /up 0", "POST /whole 0", "POST /whole 0"}));
}
