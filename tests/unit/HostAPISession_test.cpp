// The connections a session keeps: its calls reuse them, one the host closed
// is replaced without an error unless the request may already have been acted
// on, sessions and the event stream keep theirs apart, and calls from many
// threads at once each get a connection of their own.

#include "kit/EventStream.h"
#include "kit/HostAPI.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace scrivlet {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedServer;

const std::string kStatusJSON = R"({"engines":{"headless":true,"channel":false},"open":[]})";
const std::string kRequestJSON =
    R"({"request_id":"req_1","notebook_id":"nb_1","revision":4,"state":"queued","created_at":1,"updated_at":2})";
const std::string kNotebookJSON =
    R"({"notebook_id":"nb_1","folder":"notes","engine":"headless","claude_session_id":"","started":false})";

// What the host answers to each path these tests call.
std::string answerFor(const RecordedRequest& request) {
    const std::string& target = request.target;
    if (target == "/api/status") return kStatusJSON;
    if (target == "/api/pair") return R"({"token":"tok"})";
    if (target.rfind("/api/notebooks/", 0) == 0) return R"({"notebook":)" + kNotebookJSON + "}";
    if (target == "/api/submissions" || target.ends_with("/retry")) return R"({"request":)" + kRequestJSON + "}";
    if (target.ends_with("/cancel")) return R"({"request":)" + kRequestJSON + "}";
    return "{}";
}

// A host that keeps its connections open between requests.
struct KeptAliveHost {
    std::function<ScriptedServer::Script(const RecordedRequest&)> script = [](const RecordedRequest& request) {
        return ScriptedServer::keptJSON(200, answerFor(request));
    };
    ScriptedServer server{[this](const RecordedRequest& request) { return script(request); },
                          ScriptedServer::Connections::keptAlive};

    size_t count(std::string_view target) const {
        size_t n = 0;
        for (const RecordedRequest& request : server.requests()) n += request.target == target;
        return n;
    }
};

TEST(HostAPISession, CallsOfOneSessionShareItsConnectionsAndNoOtherSessionsOrTheStream) {
    KeptAliveHost host;
    host.script = [](const RecordedRequest& request) {
        if (request.target == "/api/events")
            return ScriptedServer::Script{ScriptedServer::send(ScriptedServer::streamHead()), ScriptedServer::hold()};
        return ScriptedServer::keptJSON(200, answerFor(request));
    };
    const HostAPI api(host.server.baseURL(), "tok");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(api.status().engines.headless);
    api.syncClipping("nb_1", "clip_1", "jpeg");
    EXPECT_EQ(api.restoreInk("nb_1", 0), "{}");
    const HostAPI copy = api;  // the same session
    EXPECT_TRUE(copy.status().engines.headless);
    std::jthread([&] { copy.status(); }).join();
    EXPECT_EQ(host.server.connectionsAccepted(), 1u) << "calls one after another reuse one connection";

    // Another session keeps connections of its own.
    const HostAPI other(host.server.baseURL(), "tok", HostSession{});
    for (int i = 0; i < 3; ++i) {
        other.status();
        api.status();
    }
    EXPECT_EQ(host.server.connectionsAccepted(), 2u);

    // The stream has its own connection, never one of the session's.
    {
        const size_t before = host.server.requests().size();
        auto stream = api.events(0);
        ASSERT_TRUE(host.server.waitForRequests(before + 1));
        EXPECT_EQ(host.server.connectionsAccepted(), 3u);
        api.status();
        EXPECT_EQ(host.server.connectionsAccepted(), 3u) << "a call beside an open stream reuses the session's";
        stream->cancel();
        EXPECT_TRUE(host.server.waitForClosedByClient(1));
    }
    api.status();
    EXPECT_EQ(host.server.connectionsAccepted(), 3u) << "the stream's connection never joins the session";
    size_t streamConnection = 0;
    for (const RecordedRequest& request : host.server.requests())
        if (request.target == "/api/events") streamConnection = request.connection;
    for (const RecordedRequest& request : host.server.requests()) {
        if (request.target != "/api/events") {
            EXPECT_NE(request.connection, streamConnection) << request.target;
        }
    }
}

// The host closes a kept connection just as a call goes out on it: the
// request reached the host, no byte of an answer came back. A call that is
// safe to repeat goes out again on a fresh connection and succeeds; any other
// fails as a lost connection and is never sent twice.
TEST(HostAPISession, AKeptConnectionLostBeforeAnyAnswerIsRetriedOnlyWhenTheCallIsSafeToRepeat) {
    struct Call {
        std::string name;
        std::string target;
        bool repeatable;
        std::function<void(const HostAPI&)> run;
    };
    const std::vector<Call> calls = {
        {"status", "/api/status", true, [](const HostAPI& api) { api.status(); }},
        {"restoreInk", "/api/sync/notebooks/nb_1/pages/0/ink", true,
         [](const HostAPI& api) { api.restoreInk("nb_1", 0); }},
        {"registerNotebook", "/api/notebooks/nb_1", true,
         [](const HostAPI& api) { api.registerNotebook("nb_1", "notes"); }},
        {"syncPage", "/api/sync/notebooks/nb_1/pages/0", true,
         [](const HostAPI& api) { api.syncPage("nb_1", 0, std::string(40'000, 'i'), std::nullopt, "t"); }},
        {"submit, which carries its request id", "/api/submissions", true,
         [](const HostAPI& api) { api.submit("req_1", "nb_1", 4, "page", AskMode::discuss, "", "png"); }},
        {"pair", "/api/pair", false,
         [](const HostAPI& api) { HostAPI::pair(api.baseURL(), "123456", "iPad", api.session()); }},
        {"retry", "/api/requests/req_1/retry", false, [](const HostAPI& api) { api.retry("req_1"); }},
        {"cancel", "/api/requests/req_1/cancel", false, [](const HostAPI& api) { api.cancel("req_1"); }},
        {"sendDiagnostics", "/api/diagnostics", false, [](const HostAPI& api) { api.sendDiagnostics("log"); }},
    };
    for (bool reset : {false, true}) {
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name + (reset ? ", connection reset" : ", connection closed"));
            KeptAliveHost host;
            host.script = [&](const RecordedRequest& request) {
                // The second request on the first connection is the one lost.
                if (request.connection == 1 && request.onConnection == 2)
                    return reset ? ScriptedServer::Script{ScriptedServer::reset()} : ScriptedServer::Script{};
                return ScriptedServer::keptJSON(200, answerFor(request));
            };
            const HostAPI api(host.server.baseURL(), "tok", HostSession{});
            EXPECT_EQ(api.restoreInk("nb_1", 9), "{}");  // the connection's first request
            if (call.repeatable) {
                EXPECT_NO_THROW(call.run(api));
                EXPECT_EQ(host.count(call.target), 2u) << "sent again after the lost one";
                EXPECT_EQ(host.server.connectionsAccepted(), 2u) << "on one fresh connection";
            } else {
                try {
                    call.run(api);
                    ADD_FAILURE() << "no error";
                } catch (const TransportError& error) {
                    EXPECT_EQ(error.code, TransportError::Code::networkConnectionLost) << error.detail;
                }
                EXPECT_EQ(host.count(call.target), 1u) << "never sent twice";
            }
            EXPECT_NO_THROW(api.status()) << "the session goes on with a fresh connection";
        }
    }
}

// The host drops a kept connection as a large upload starts on it: the body
// no longer fits in the socket buffers, so the loss shows while sending, not
// while waiting for the answer. A page upload is safe to repeat: it goes out
// again, whole, on a fresh connection.
TEST(HostAPISession, AnUploadCutOnAKeptConnectionGoesOutAgainOnAFreshOne) {
    KeptAliveHost host;
    host.server.resetOnHead([](const RecordedRequest& head) { return head.connection == 1 && head.onConnection == 2; });
    const HostAPI api(host.server.baseURL(), "tok", HostSession{});
    EXPECT_EQ(api.restoreInk("nb_1", 9), "{}");
    const std::string ink(8 << 20, 'i');  // more than the sockets on both ends buffer
    try {
        api.syncPage("nb_1", 0, ink, std::nullopt, "t");
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    auto requests = host.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[1].body.empty()) << "the first try was cut at its head";
    EXPECT_EQ(requests[2].connection, 2u);
    EXPECT_NE(requests[2].body.find(ink), std::string::npos) << "the second went out whole";
}

// Copies of one client used from several threads at once: every call gets a
// connection no other call is using, and the session keeps no more than the
// calls that ran at the same time needed.
TEST(HostAPISession, CallsFromManyThreadsAtOnceEachHaveAConnectionOfTheirOwn) {
    KeptAliveHost host;
    std::atomic<int> inFlight{0};
    std::atomic<int> mostAtOnce{0};
    host.script = [&](const RecordedRequest& request) {
        int now = ++inFlight;
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(1ms);
        --inFlight;
        return ScriptedServer::keptJSON(200, answerFor(request));
    };
    const HostAPI api(host.server.baseURL(), "tok", HostSession{});
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    std::atomic<int> succeeded{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, copy = api, t] {
                for (int i = 0; i < kCalls; ++i) {
                    try {
                        if (i % 2 == 0 && copy.status().engines.headless) ++succeeded;
                        if (i % 2 == 1) {
                            copy.syncClipping("nb_1", "clip_" + std::to_string(t), std::string(1000 + i, 'j'));
                            ++succeeded;
                        }
                    } catch (const std::exception& error) {
                        ADD_FAILURE() << error.what();
                    }
                }
            });
    }
    EXPECT_EQ(succeeded.load(), kThreads * kCalls);
    EXPECT_EQ(host.server.requests().size(), size_t(kThreads * kCalls));
    EXPECT_LE(host.server.connectionsAccepted(), size_t(kThreads));
    // Each request arrived whole on its own connection: bodies were not mixed.
    for (const RecordedRequest& request : host.server.requests()) {
        if (request.method == "PUT") {
            EXPECT_EQ(request.body, std::string(request.body.size(), 'j'));
        }
    }
}

}  // namespace
}  // namespace scrivlet
