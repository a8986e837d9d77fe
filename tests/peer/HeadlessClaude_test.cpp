// The real Claude Code CLI, run by our engine exactly as in production, against
// a small Messages API server on loopback: no network beyond 127.0.0.1.

#include "host/Headless.h"
#include "host/Hub.h"

#include "platform/Files.h"
#include "support/FakeClaude.h"
#include "support/HostHarness.h"
#include "support/Paths.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the command-line Claude against a scripted loopback server and checks what reaches the
// hub's subscribers or the host's HTTP API. A submitted page makes the engine start claude, whose
// base URL points at MessagesServer; that server first asks for a Read of the snapshot and, once
// the tool result comes back, streams the answer. In the first test the hub runs in this process,
// and its callbacks append to a mutex-guarded event list on which the test thread waits. The
// second test drives a separate host process, kills it while the server withholds its reply, and
// starts another on the same root folder.
const std::string kSnapshotMarker = "Page snapshot (a PNG of their handwriting): ";
// The two text pieces in streamReply must join to exactly this string, because drafts and the
// final block are compared with it.
const std::string kAnswer = "The answer is 42.";

// A 1x1 PNG, so the Read tool sees a real picture.
const std::string kPNG = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// Goes depth first and keeps string values, not object keys. The marker is thus found whether a
// message's content is a plain string or a list of blocks.
void collectStrings(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) out.push_back(value.get<std::string>());
    else if (value.is_array() || value.is_object())
        for (const auto& item : value) collectStrings(item, out);
}

// Speaks just enough of the Messages API: a conversation whose newest user
// turn holds no tool result gets a Read of the page snapshot named in the
// prompt; one that does gets the answer, streamed in two pieces.
class MessagesServer {
public:
    // The socket listens before the constructor returns, so a claude started with port() can
    // connect at once, even if the acceptor thread has not run yet.
    MessagesServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("could not listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        // The port was left at 0, so bind took a free one chosen by the kernel. getsockname wrote
        // it back in network byte order.
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // The order matters. stopping_ releases the accept loop and any held replies, and the acceptor
    // is joined before connections_ is walked because that thread appends to it. The listener is
    // closed only once nobody polls it.
    ~MessagesServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (auto& t : connections_) t.join();
    }

    int port() const { return port_; }
    // Requests are recorded but never answered: claude waits on them.
    void holdReplies() { hold_ = true; }

    // Returns a copy taken under the lock, so a test can walk it while serving threads go on
    // appending.
    std::vector<Json> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // One line per request: the roles and block types of its messages.
    std::string summary() const {
        std::string out;
        for (const auto& request : requests()) {
            out += "\nrequest:";
            for (const auto& message : request.value("messages", Json::array())) {
                out += " [" + message.value("role", "");
                const Json content = message.value("content", Json());
                // Content given as a plain string has no block types, so such a message shows as "
                // [user]", while a list may show as " [user tool_result]".
                if (content.is_array())
                    for (const auto& block : content) out += " " + block.value("type", "?");
                out += "]";
            }
        }
        return out;
    }

private:
    // Polls in slices of 100 ms so that stopping_ is noticed even when no client comes. Each
    // connection gets its own thread, so a held or slow reply does not block the next request.
    // connections_ needs no lock: only this thread touches it until the destructor has joined it.
    void acceptLoop() {
        while (!stopping_) {
            pollfd entry{listener_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // serve returns from several places; closing the socket here covers them all, and for
            // a streamed reply the close also marks its end.
            connections_.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    static bool sendAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client
            // that hung up into a false result; otherwise SIGPIPE could end the whole test
            // process.
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(size_t(n));
        }
        return true;
    }

    // Handles one request per connection: the head up to the blank line, then as many body bytes
    // as content-length names. Without that header the length stays 0, the body does not parse,
    // and the request gets the small fixed reply.
    void serve(int fd) {
        // A client that goes silent fails recv after ten seconds, so the destructor's join cannot
        // wait on it forever.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string data;
        char buffer[65536];
        size_t headEnd;
        // The whole buffer is searched again after each read, since the four-byte terminator may
        // be split between two reads.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, size_t(n));
        }
        std::string head = data.substr(0, headEnd);
        size_t length = 0;
        std::string lower = head;
        // Header names are case-insensitive, so the search runs on a lowercased copy. The 15 skips
        // "content-length:" itself, and stoul skips the space after it.
        for (auto& c : lower) c = char(std::tolower(uint8_t(c)));
        if (size_t at = lower.find("content-length:"); at != std::string::npos)
            length = size_t(std::stoul(lower.substr(at + 15)));
        // The head loop may already have read part of the body. With headEnd 200 and length 1000
        // this waits for 1204 bytes, the 4 being the blank line.
        while (data.size() < headEnd + 4 + length) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, size_t(n));
        }
        std::string requestLine = head.substr(0, head.find("\r\n"));
        // With false as the last argument, bad JSON yields a discarded value instead of an
        // exception, which would end the process if it left this thread. is_object() is false for
        // it.
        Json body = Json::parse(data.substr(headEnd + 4, length), nullptr, false);

        // The prefix test also lets a query string through, as in "/v1/messages?x=1". Token
        // counting shares the prefix and is excluded by name. What ends up here is not recorded,
        // so it does not disturb the tests' request counts.
        if (requestLine.find("POST /v1/messages") != 0 || requestLine.find("count_tokens") != std::string::npos ||
            !body.is_object()) {
            std::string reply = R"({"input_tokens":10})";
            sendAll(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\ncontent-length: " +
                            std::to_string(reply.size()) + "\r\n\r\n" + reply);
            return;
        }
        {
            // Recorded before any reply, so a test that polls requests() sees the call even while
            // claude is kept waiting.
            std::lock_guard lock(mutex_);
            requests_.push_back(body);
        }
        // The socket stays open with nothing written, so claude sees a slow server and not a lost
        // connection. The thread leaves once the destructor sets stopping_.
        if (hold_) {
            while (!stopping_) std::this_thread::sleep_for(20ms);
            return;
        }
        streamReply(fd, body);
    }

    // Decides from the conversation in the body alone and keeps no state between requests except
    // the reply counter. A new prompt therefore takes two requests: the first gets the Read, the
    // second, carrying its result, gets the text.
    void streamReply(int fd, const Json& body) {
        const Json messages = body.value("messages", Json::array());
        auto isUser = [](const Json& m) { return m.is_object() && m.value("role", "") == "user"; };
        bool hasResult = false;
        // Only the newest user message counts. In a resumed session the history still holds the
        // first run's tool_result, and looking at all messages would answer the second prompt
        // without a Read.
        if (auto newest = std::find_if(messages.rbegin(), messages.rend(), isUser); newest != messages.rend()) {
            const Json content = newest->value("content", Json());
            if (content.is_array())
                for (const auto& block : content)
                    if (block.is_object() && block.value("type", "") == "tool_result") hasResult = true;
        }
        // The snapshot named by the newest prompt.
        std::string snapshot;
        // Goes from the newest message back and stops at the first that names a snapshot, so a
        // resumed conversation reads its current page and not the earlier one.
        for (auto it = messages.rbegin(); it != messages.rend() && snapshot.empty(); ++it) {
            std::vector<std::string> texts;
            collectStrings(*it, texts);
            for (const auto& text : texts)
                if (size_t at = text.rfind(kSnapshotMarker); at != std::string::npos) {
                    size_t start = at + kSnapshotMarker.size();
                    // If no newline follows, find returns npos; the count is then larger than the
                    // rest of the text, and substr takes everything to the end.
                    snapshot = text.substr(start, text.find('\n', start) - start);
                }
        }
        // A request that offers no tools cannot be given a tool call, so it gets the text. The
        // contains test must come first: operator[] on a const Json requires the key to exist.
        bool answerNow = !body.contains("tools") || body["tools"].empty() || hasResult || snapshot.empty();

        std::string model = body.value("model", "claude-test");
        // Claude Code joins assistant messages that share an id, so each reply needs its own.
        std::string serial = std::to_string(++replies_);
        // One server-sent event is a type line, a data line and a blank line. dump() writes
        // newlines inside strings as escapes, so the data cannot end the event early.
        auto event = [&](const std::string& type, Json data) {
            return sendAll(fd, "event: " + type + "\ndata: " + data.dump() + "\n\n");
        };
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                         "connection: close\r\n\r\n"))
            return;
        // The nonzero token counts give the first test's usage checks something to find; they ask
        // only for values above zero.
        event("message_start", {{"type", "message_start"},
                                {"message",
                                 {{"id", "msg_test_" + serial},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", model},
                                  {"content", Json::array()},
                                  {"stop_reason", nullptr},
                                  {"stop_sequence", nullptr},
                                  {"usage",
                                   {{"input_tokens", 120},
                                    {"cache_creation_input_tokens", 30},
                                    {"cache_read_input_tokens", 50},
                                    {"output_tokens", 1}}}}}});
        if (answerNow) {
            event("content_block_start", {{"type", "content_block_start"},
                                          {"index", 0},
                                          {"content_block", {{"type", "text"}, {"text", ""}}}});
            event("content_block_delta", {{"type", "content_block_delta"},
                                          {"index", 0},
                                          {"delta", {{"type", "text_delta"}, {"text", "The answer "}}}});
            std::this_thread::sleep_for(400ms);  // long enough for a timed draft
            event("content_block_delta", {{"type", "content_block_delta"},
                                          {"index", 0},
                                          {"delta", {{"type", "text_delta"}, {"text", "is 42."}}}});
            event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
            // The stop reason steers claude: "end_turn" finishes the run, whereas "tool_use" in
            // the other branch makes it run the tool and post again with the result.
            event("message_delta", {{"type", "message_delta"},
                                    {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                    {"usage", {{"output_tokens", 8}}}});
        } else {
            event("content_block_start",
                  {{"type", "content_block_start"},
                   {"index", 0},
                   {"content_block", {{"type", "tool_use"}, {"id", "toolu_read_" + serial}, {"name", "Read"}, {"input", Json::object()}}}});
            // Tool input is streamed as JSON text, not as an object. It is therefore dumped to a
            // string here and escaped once more when the whole event is dumped.
            event("content_block_delta", {{"type", "content_block_delta"},
                                          {"index", 0},
                                          {"delta", {{"type", "input_json_delta"},
                                                     {"partial_json", Json{{"file_path", snapshot}}.dump()}}}});
            event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
            event("message_delta", {{"type", "message_delta"},
                                    {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                                    {"usage", {{"output_tokens", 6}}}});
        }
        event("message_stop", {{"type", "message_stop"}});
    }

    int listener_ = -1;
    int port_ = 0;
    // The flags are set on the test's thread and read by the acceptor and serving threads. The
    // counter is raised by serving threads that may run at the same time.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> hold_{false};
    std::atomic<int> replies_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    // Guards requests_ alone, and is mutable because requests() is const.
    mutable std::mutex mutex_;
    std::vector<Json> requests_;
};

}  // namespace

class HeadlessClaudeTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here before the hub exists, which is why TearDown tests for it.
    void SetUp() override {
        claude = peersBin("claude");
        if (claude.empty())
            GTEST_SKIP() << "the claude CLI is not installed in peers/node_modules (run ./scripts/setup; it needs the "
                            "npm registry)";
        // Nothing of the surrounding session may steer the child.
        for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT",
                                 "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_OAUTH_TOKEN"})
            ::unsetenv(name);
        fs::create_directories(tmp.file("home"));
        fs::create_directories(tmp.file("coding/proj"));

        HostSettings settings(tmp.file("data"), tmp.file("coding"), 0);
        settings.claudeBin = claude;
        settings.runTimeout = 180;
        // Kept as a member because the second test hands the same variables to a separate host
        // process. The server member is already listening by now, so its port is known.
        claudeEnvironment = {
            {"HOME", tmp.file("home")},
            {"CLAUDE_CONFIG_DIR", tmp.file("home/.claude")},
            {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(server.port())},
            {"ANTHROPIC_API_KEY", "test-key-for-loopback"},
            {"DISABLE_AUTOUPDATER", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"DISABLE_TELEMETRY", "1"},
        };
        settings.claudeEnvironment = claudeEnvironment;
        // The hub is built from the store, queue and scheduler, so they come first. The engine
        // needs the hub and is then registered with it.
        store = std::make_unique<Store>(settings.dataDir);
        scheduler = std::make_unique<QueueScheduler>(queue);
        hub = Hub::make(*store, queue, *scheduler, settings.stallTimeout);
        engine = HeadlessEngine::make(*hub, settings);
        hub->setEngine("headless", engine);
        // Both callbacks are in place before the first submission, so its events are recorded from
        // the start.
        hub->setLog([this](const std::string& line) { record("log", Json{{"line", line}}); });
        hub->subscribe([this](const HostEventRecord& event) { record(event.type, event.payload); });
        queue.sync([&] { store->createNotebook("nb1", "proj", "headless"); });
    }

    void TearDown() override {
        // The engine is stopped and both references to it are dropped on the queue, before the
        // queue itself stops. The server is still up then, as members are destroyed only after
        // TearDown.
        if (hub) queue.sync([&] {
                engine->stop();
                hub->setEngine("headless", nullptr);
                engine.reset();
            });
        queue.stop();
    }

    void record(const std::string& type, const Json& payload) {
        std::lock_guard lock(mutex);
        events.push_back({type, payload});
        changed.notify_all();
    }

    // Waits for the request to be answered or failed.
    std::string finalState(const std::string& requestID) {
        std::unique_lock lock(mutex);
        std::string state;
        // The whole list is scanned on each wake, so a state recorded before this call is found
        // too. Interim states such as "queued" do not end the wait; after 240 seconds the result
        // is "".
        changed.wait_for(lock, 240s, [&] {
            for (const auto& [type, payload] : events)
                if (type == "request.state" && payload.value("request_id", "") == requestID) {
                    std::string s = payload.value("state", "");
                    if (s == "answered" || s == "failed") state = s;
                }
            return !state.empty();
        });
        return state;
    }

    std::vector<std::pair<std::string, Json>> eventsOf(const std::string& requestID) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, Json>> list;
        // Log lines carry no request id, so they are listed for whichever request is asked about.
        for (const auto& entry : events)
            if (entry.second.value("request_id", "") == requestID || entry.first == "log") list.push_back(entry);
        return list;
    }

    std::string submit(const std::string& requestID, int64_t revision) {
        SubmitResult result;
        // sync has run the job by the time it returns, so result is filled in. The check below
        // uses EXPECT because ASSERT cannot be used in a method that returns a value.
        queue.sync([&] { result = hub->submit({requestID, "nb1", revision, "page", "discuss", "", kPNG}); });
        EXPECT_EQ(result.kind, SubmitResult::Kind::accepted);
        return result.submission ? result.submission->snapshotID : "";
    }

    std::string claude;
    std::map<std::string, std::string> claudeEnvironment;
    // Members are destroyed in reverse order, so the folder goes after the server, store and
    // engine declared below it.
    TempDir tmp;
    MessagesServer server;
    SerialQueue queue{"scrivlet.host"};
    std::unique_ptr<Store> store;
    std::unique_ptr<QueueScheduler> scheduler;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<HeadlessEngine> engine;
    // Guards events and pairs with changed, on which finalState waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> events;
};

TEST_F(HeadlessClaudeTest, AnswersThroughTheHubAndResumesAnExistingSession) {
    std::string snapshotID = submit("req1", 1);
    ASSERT_EQ(finalState("req1"), "answered") << ::testing::PrintToString(eventsOf("req1")) << server.summary();

    std::vector<std::string> states, notes, drafts;
    std::optional<Json> usage, block;
    for (const auto& [type, payload] : eventsOf("req1")) {
        if (type == "request.state") states.push_back(payload.value("state", ""));
        if (type == "request.progress") notes.push_back(payload.value("note", ""));
        if (type == "reply.draft") drafts.push_back(payload.value("text", ""));
        if (type == "notebook.usage") usage = payload;
        if (type == "reply.block") block = payload;
    }
    // Compares the whole list, so a repeated, skipped or reordered state fails as well.
    EXPECT_EQ(states, (std::vector<std::string>{"queued", "delivered_to_transport", "acknowledged", "answered"}));
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0], "Claude has your page");
    EXPECT_EQ(notes[1], "Looking at your page");  // the scripted Read of the snapshot
    EXPECT_NE(std::find(notes.begin(), notes.end(), "Writing the answer"), notes.end());
    ASSERT_FALSE(drafts.empty());
    // Each draft is expected to carry the text so far, not just the new piece, so the last one
    // equals the full answer. The first need only start with "The ", wherever the timer cut it.
    EXPECT_EQ(drafts.back(), kAnswer);
    EXPECT_EQ(drafts.front().substr(0, 4), "The ");
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->value("markdown", ""), kAnswer);
    EXPECT_TRUE(block->value("final", false));
    ASSERT_TRUE(usage.has_value());
    EXPECT_GT(usage->value("context_tokens", 0), 0);
    EXPECT_FALSE(usage->value("model", "").empty());
    EXPECT_GT(usage->value("output_tokens", 0), 0);
    EXPECT_GE(usage->value("steps", 0), 1);

    // The Read reached the real snapshot file through the tool's folder rule.
    auto requests = server.requests();
    bool sawResult = false;
    for (const auto& request : requests)
        if (request.dump().find("tool_result") != std::string::npos) sawResult = true;
    EXPECT_TRUE(sawResult);
    EXPECT_NE(requests.front().dump().find(store->snapshotDir() + "/" + snapshotID + ".png"), std::string::npos);

    bool started = false;
    queue.sync([&] { started = store->notebook("nb1")->started; });
    EXPECT_TRUE(started);

    // Forget that the session exists: the next run creates it again, Claude Code
    // reports the id as in use, and the engine continues the session instead.
    queue.sync([&] { store->db().run("UPDATE notebooks SET started = 0 WHERE notebook_id = 'nb1'"); });
    // Taken before the second submission, so later[before] is the first request of the new run. A
    // fresh session would not contain the earlier answer there.
    size_t before = server.requests().size();
    submit("req2", 2);
    ASSERT_EQ(finalState("req2"), "answered") << ::testing::PrintToString(eventsOf("req2")) << server.summary();
    auto later = server.requests();
    ASSERT_GT(later.size(), before);
    // The resumed conversation carries the first answer.
    EXPECT_NE(later[before].dump().find(kAnswer), std::string::npos);
    // This list holds the log lines of the first run too, so neither run may have logged such a
    // failure.
    for (const auto& [type, payload] : eventsOf("req2"))
        EXPECT_FALSE(type == "log" && payload.value("line", "").starts_with("headless run failed")) << payload;
}

namespace {

// The processes in a group, the leader too.
std::vector<pid_t> groupMembers(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Numeric names in /proc are processes; names with any other character are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readText("/proc/" + name + "/stat");
        // The command name stands in parentheses and may itself hold spaces or ")", so parsing
        // starts after the last one. "12 (a) b) S 1 12" leaves S, 1 and 12: state, parent and
        // group.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state, parent, pgrp;
        fields >> state >> parent >> pgrp;
        if (pgrp == std::to_string(group)) members.push_back(pid_t(std::stoi(name)));
    }
    return members;
}

}  // namespace

// The host killed with SIGKILL while the real claude waits on the API: the
// next host ends claude and all it started before the request reads unknown.
TEST_F(HeadlessClaudeTest, RunOfAKilledHostIsEndedByTheNextOne) {
    if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
    // Set before the host starts, so claude's first request stays open and the run is still alive
    // when the host is killed.
    server.holdReplies();
    std::vector<std::string> environment = {"SCRIVLET_CLAUDE_BIN=" + claude};
    for (const auto& [key, value] : claudeEnvironment) environment.push_back(key + "=" + value);
    // Declared before the host, so it outlives both processes; the second one finds the first
    // one's data here.
    TempDir root;
    auto host = std::make_unique<TestHostProcess>(std::vector<std::string>{"--pairing-code"}, environment,
                                                  root.path());
    const std::string token = host->pair();
    files::mkdirs(host->codingRoot() + "/proj");
    ASSERT_EQ(request(host->port(), "PUT", "/api/notebooks/nb1", R"({"folder":"proj"})",
                      {{"authorization", "Bearer " + token}, {"content-type", "application/json"}})
                  .status,
              201);
    RawReply submitted =
        request(host->port(), "POST", "/api/submissions", multipartBody(submissionForm("r1", "nb1", kPNG)),
                {{"authorization", "Bearer " + token}, {"content-type", "multipart/form-data; boundary=XyZ"}});
    ASSERT_LT(submitted.status, 300) << submitted.body;
    // Waits up to 2400 times 50 ms, two minutes, for claude to start and call the server.
    for (int i = 0; i < 2400 && server.requests().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(server.requests().empty()) << "claude never asked the API";

    // The host's note names claude's group.
    const std::string notes = host->dataDir() + "/runs";
    const auto names = files::listFolder(notes);
    ASSERT_EQ(names.size(), 1u);
    // stoi reads the leading digits and ignores what follows, so the note must begin with the
    // process id.
    const pid_t leader = pid_t(std::stoi(readText(notes + "/" + names[0])));
    // Collected while the run is alive, because these ids are what must be looked up after the
    // restart.
    const std::vector<pid_t> members = groupMembers(leader);
    ASSERT_FALSE(members.empty());
    EXPECT_NE(std::find(members.begin(), members.end(), leader), members.end());
    host->crash();

    // Started without "--pairing-code"; the token from the first host is used again below. The
    // process checks follow without a wait, so the old run has to be gone by the time this
    // constructor returns.
    host = std::make_unique<TestHostProcess>(std::vector<std::string>{}, environment, root.path());
    for (pid_t member : members) EXPECT_TRUE(processGone(member)) << member;
    RawReply read = request(host->port(), "GET", "/api/requests/r1", "", {{"authorization", "Bearer " + token}});
    EXPECT_EQ(parsed(read)["request"]["state"], "unknown") << read.body;
    // The note must be removed too, so that a later start does not act on a process id that may by
    // then belong to something else.
    EXPECT_EQ(files::listFolder(notes), std::vector<std::string>{});
}
