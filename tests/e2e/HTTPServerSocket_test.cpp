// The HTTP server on real loopback sockets, driven by raw clients: binding,
// restarts, malformed, pipelined and trickled input, refusals of uploads and
// event streams whose peer leaves.

#include "host/HTTPServer.h"
#include "support/Eventually.h"
#include "support/ManualScheduler.h"
#include "support/RawHTTP.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <chrono>
#include <thread>

using namespace scrivlet;
using namespace std::chrono_literals;

namespace {

// A blocking client socket with a receive time-out, so no test can hang.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        connectError_ = connected_ ? 0 : errno;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    int connectError() const { return connectError_; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }

    // Reads until `done` says the bytes so far are enough, the peer closes, or
    // an error. lastError_ tells which.
    std::string readUntil(const std::function<bool(const std::string&)>& done) {
        std::string out;
        char chunk[65536];
        while (!done(out)) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) {
                sawEnd_ = true;
                break;
            }
            if (n < 0) {
                lastError_ = errno;
                break;
            }
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }
    std::string readAll() {
        return readUntil([](const std::string&) { return false; });
    }
    std::string readBytes(size_t count) {
        return readUntil([count](const std::string& s) { return s.size() >= count; });
    }
    // One reply with a content-length.
    std::string readReply() {
        return readUntil([](const std::string& s) {
            size_t end = s.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            size_t at = s.find("content-length: ");
            if (at == std::string::npos || at > end) return true;
            return s.size() >= end + 4 + std::stoul(s.substr(at + 16));
        });
    }
    bool sawEnd() const { return sawEnd_; }
    int lastError() const { return lastError_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    int connectError_ = 0;
    bool sawEnd_ = false;
    int lastError_ = 0;
};

std::string textReply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\ncontent-type: text/plain\r\n\r\n" + std::string(body);
}

class HTTPServerSocketTest : public ::testing::Test {
public:
    HTTPServerSocketTest() {
        server = std::make_shared<HTTPServer>(queue, 1 << 20, [this](const HTTPRequest& request,
                                                                    const std::shared_ptr<HTTPResponder>& r) {
            connectionIDs.push_back(r->connection()->id());
            if (request.path == "/events") {
                auto stream = r->stream();
                stream->onClose = [this] { ++streamCloses; };
                stream->write(": ready\n\n");
                streams.push_back(stream);
                return;
            }
            r->send(200, {{"content-type", "text/plain"}},
                    request.method + " " + request.path + " " + std::to_string(request.body.size()));
        });
        port = server->start(0);
    }
    ~HTTPServerSocketTest() override {
        queue.sync([&] {
            streams.clear();
            server->stop();
            server.reset();
        });
    }

    // Waits, without sleeping for long, until a condition read on the queue holds.
    bool eventually(const std::function<bool()>& condition) {
        return scrivlet::testing::eventuallyOn(queue, condition);
    }

    std::vector<int64_t> ids() {
        std::vector<int64_t> copy;
        queue.sync([&] { copy = connectionIDs; });
        return copy;
    }

    SerialQueue queue{"test.http.tcp"};
    std::shared_ptr<HTTPServer> server;
    uint16_t port = 0;
    std::vector<int64_t> connectionIDs;
    std::vector<std::shared_ptr<EventStream>> streams;
    std::atomic<int> streamCloses{0};
};

}  // namespace

TEST_F(HTTPServerSocketTest, ListensOnLoopbackOnlyWithCloseOnExecSockets) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readReply(), textReply("GET /a 0"));

    // Every socket of this process whose local port is the server's: the
    // listener and the accepted connection. Scanned on the queue, where the
    // server opens and closes its sockets.
    int listeners = 0;
    int accepted = 0;
    queue.sync([&] {
        DIR* fds = ::opendir("/proc/self/fd");
        if (fds == nullptr) {
            ADD_FAILURE() << "no /proc/self/fd";
            return;
        }
        while (dirent* entry = ::readdir(fds)) {
            int fd = std::atoi(entry->d_name);
            struct stat info {};
            if (fd <= 2 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
                ntohs(local.sin_port) != port) {
                continue;
            }
            EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
            int reusePort = -1;
            socklen_t size = sizeof reusePort;
            ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reusePort, &size);
            EXPECT_EQ(reusePort, 0);
            int listening = 0;
            size = sizeof listening;
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
            if (listening) {
                ++listeners;
                int reuseAddress = 0;
                size = sizeof reuseAddress;
                ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuseAddress, &size);
                EXPECT_EQ(reuseAddress, 1);
            } else {
                ++accepted;
            }
        }
        ::closedir(fds);
    });
    EXPECT_EQ(listeners, 1);
    EXPECT_EQ(accepted, 1);
}

TEST_F(HTTPServerSocketTest, StartingTwiceOnOnePortOrOnTheQueueFails) {
    auto second =
        std::make_shared<HTTPServer>(queue, 10, [](const HTTPRequest&, const std::shared_ptr<HTTPResponder>&) {});
    try {
        second->start(port);
        ADD_FAILURE() << "a second listener bound the same port";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EADDRINUSE) << error.what();
        EXPECT_EQ(std::string(error.what()),
                  "could not listen on 127.0.0.1:" + std::to_string(port) + ": " + error.code().message());
    }
    queue.sync([&] {
        try {
            second->start(0);
            ADD_FAILURE() << "start on the queue did not fail";
        } catch (const StoreError& error) {
            EXPECT_STREQ(error.what(), "the host could not start listening");
        }
        second.reset();
    });
}

TEST_F(HTTPServerSocketTest, StopClosesEverythingAndARestartRebindsThePort) {
    Client kept(port);
    ASSERT_TRUE(kept.send("GET /a HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(kept.readReply(), textReply("GET /a 0"));

    queue.sync([&] { server->stop(); });
    EXPECT_EQ(kept.readAll(), "");
    EXPECT_TRUE(kept.sawEnd());
    Client refused(port);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.connectError(), ECONNREFUSED);

    EXPECT_EQ(server->start(port), port);
    Client again(port);
    ASSERT_TRUE(again.send("GET /b HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(again.readReply(), textReply("GET /b 0"));
    EXPECT_EQ(ids(), (std::vector<int64_t>{1, 2}));
}

TEST_F(HTTPServerSocketTest, RawInput) {
    struct Case {
        std::string name;
        std::vector<std::string> writes;  // written with a short pause between them
        bool endWrites;                   // shut the write side down after the last one
        bool serverCloses;
        std::string expected;
    };
    const std::string malformed =
        "HTTP/1.1 400 Bad Request\r\ncontent-length: 54\r\nconnection: close\r\ncontent-type: application/json\r\n\r\n"
        R"({"error":"bad_request","message":"Malformed request."})";
    const Case cases[] = {
        {"malformed", {"\r\nGET / HTTP/1.1\r\n\r\n"}, false, true, malformed},
        {"pipelined",
         {"GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /3 HTTP/1.1\r\n\r\n"},
         false,
         false,
         textReply("GET /1 0") + textReply("POST /2 3") + textReply("GET /3 0")},
        {"trickled", {"GE", "T /slow HT", "TP/1.1\r\nContent-Le", "ngth: 2\r\n\r", "\n", "x", "y"}, true, true,
         textReply("GET /slow 2")},
        {"request and end of stream together", {"DELETE /fin HTTP/1.1\r\n\r\n"}, true, true,
         textReply("DELETE /fin 0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected());
        for (size_t i = 0; i < c.writes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(client.send(c.writes[i]));
        }
        if (c.endWrites) client.shutdownWrite();
        if (c.serverCloses) {
            EXPECT_EQ(client.readAll(), c.expected);
            EXPECT_TRUE(client.sawEnd()) << "error " << client.lastError();
        } else {
            EXPECT_EQ(client.readBytes(c.expected.size()), c.expected);
            ASSERT_TRUE(client.send("GET /again HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(client.readReply(), textReply("GET /again 0"));
        }
    }
}

TEST_F(HTTPServerSocketTest, TooLargeUploadReplyArrivesWhileTheBodyIsStillBeingSent) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    // The body goes out from a second thread; the server refuses at the head
    // and must not reset the connection under the unread body.
    std::atomic<bool> bodySent{false};
    std::thread writer([&] {
        bodySent = client.send("POST /upload HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n") &&
                   client.send(std::string(4194304, 'u'));
    });
    std::string reply = client.readAll();
    writer.join();
    // The server read and dropped the rest instead of resetting the connection.
    EXPECT_TRUE(bodySent);
    EXPECT_EQ(reply,
              "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 78\r\nconnection: close\r\ncontent-type: "
              "application/json\r\n\r\n"
              R"({"error":"too_large","message":"That upload is larger than the host accepts."})");
    EXPECT_TRUE(client.sawEnd()) << "error " << client.lastError();
}

TEST_F(HTTPServerSocketTest, EventStreamEndsWhenThePeerLeaves) {
    for (bool hardReset : {false, true}) {
        SCOPED_TRACE(hardReset ? "reset" : "close");
        streamCloses = 0;
        auto client = std::make_unique<Client>(port);
        ASSERT_TRUE(client->send("GET /events HTTP/1.1\r\n\r\nGET /ignored HTTP/1.1\r\n\r\n"));
        std::string head = client->readUntil([](const std::string& s) { return s.find(": ready\n\n") != s.npos; });
        EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(head.size(), 148u + 9u);
        EXPECT_TRUE(eventually([&] { return streams.size() == 1; }));
        if (hardReset) {
            client->reset();
        } else {
            client.reset();
        }
        // The server notices by reading, or at the latest by writing.
        EXPECT_TRUE(eventually([&] {
            if (!streams.empty()) streams[0]->write(": ping\n\n");
            return streamCloses == 1;
        }));
        EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
        EXPECT_EQ(streamCloses, 1);
        queue.sync([&] { streams.clear(); });
        EXPECT_EQ(ids().size(), hardReset ? 2u : 1u);
    }
}

// A client that pipelines requests and never reads the replies: once the
// socket buffers are full the server reads no further, holds at most one
// read of unparsed bytes, and closes the connection when its reply has made
// no progress for the send time-out (virtual time).
TEST(HTTPServerSocketLimits, AClientThatNeverReadsIsHeldToOneReadAndClosedAfterTheSendTimeOut) {
    SerialQueue queue{"test.http.unread"};
    auto clock = std::make_shared<ManualScheduler>();
    HTTPServerOptions options;
    options.scheduler = clock;
    options.headTimeout = std::chrono::hours(1);
    options.sendTimeout = std::chrono::seconds(30);
    std::shared_ptr<HTTPConnection> connection;
    int handled = 0;
    auto server = std::make_shared<HTTPServer>(
        queue, 1 << 20,
        [&](const HTTPRequest&, const std::shared_ptr<HTTPResponder>& r) {
            connection = r->connection();
            ++handled;
            r->send(401, {}, std::string(65536, 'n'));
        },
        options);
    const uint16_t port = server->start(0);

    Client client(port);
    ASSERT_TRUE(client.connected());
    const std::string requests = [] {
        std::string out;
        while (out.size() < 65536) out += "GET /x HTTP/1.1\r\n\r\n";
        return out;
    }();
    // Write until the socket takes no more for a while: the server has stopped reading.
    size_t sent = 0;
    for (int stalls = 0; stalls < 20 && sent < (256u << 20);) {
        ssize_t n = ::send(client.fd(), requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            stalls = 0;
        } else {
            ++stalls;
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_LT(sent, 256u << 20) << "the server kept reading";
    int handledBefore = -1;
    size_t buffered = 0;
    queue.sync([&] {
        handledBefore = handled;
        buffered = connection ? connection->bufferedBytes() : 0;
    });
    EXPECT_LE(buffered, LoopbackConnection::maxReceiveBytes);

    queue.sync([&] { clock->advance(std::chrono::seconds(30)); });
    EXPECT_TRUE(scrivlet::testing::eventuallyOn(queue, [&] { return server->connectionCount() == 0; }));
    queue.sync([&] {
        EXPECT_EQ(handled, handledBefore);
        connection.reset();
        server->stop();
        server.reset();
    });
}

namespace {

// A stranger's connection: sends bytes once and never reads.
std::unique_ptr<Client> stranger(uint16_t port, std::string_view bytes) {
    auto client = std::make_unique<Client>(port);
    if (client->connected()) client->send(bytes);
    return client;
}

// The status line's code of one request on a fresh connection; 0 without a reply.
int statusOf(uint16_t port, std::string_view bytes) {
    Client client(port);
    if (!client.connected() || !client.send(bytes)) return 0;
    std::string reply = client.readReply();
    return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// Lowers this process's descriptor limit while a child is started, which
// inherits it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

}  // namespace

// Refused, pushed out or closing: every socket the server owns counts, so a
// stranger who never reads cannot hold more than the cap.
TEST(HTTPServerSocketLimits, AStrangerChurningConnectionsNeverHoldsMoreSocketsThanTheCap) {
    SerialQueue queue{"test.http.churn"};
    HTTPServerOptions options;
    options.maxConnections = 8;
    options.headCheck = [](const HTTPRequest& head, const std::shared_ptr<HTTPResponder>& r) {
        if (head.bearer() == "good") return true;
        r->error(401, "unauthorized", "no");
        return false;
    };
    options.authenticated = [](const HTTPRequest& head) { return head.bearer() == "good"; };
    auto server = std::make_shared<HTTPServer>(
        queue, 1 << 20, [](const HTTPRequest&, const std::shared_ptr<HTTPResponder>& r) { r->send(200, {}, "ok"); },
        options);
    const uint16_t port = server->start(0);
    auto sockets = [&] {
        int count = 0;
        queue.sync([&] { count = scrivlet::testing::socketsOnPort(port); });
        return count;
    };
    const std::string tablet = "GET /api/status HTTP/1.1\r\nauthorization: Bearer good\r\n\r\n";

    std::vector<std::unique_ptr<Client>> held;
    int most = 0;
    for (int i = 0; i < 200; ++i) {
        held.push_back(stranger(port, "POST /x HTTP/1.1\r\ncontent-length: 100\r\n\r\n"));
        if (i % 10 == 9) most = std::max(most, sockets());
    }
    // Behind every stranger in the backlog, and answered.
    EXPECT_EQ(statusOf(port, tablet), 200);
    most = std::max(most, sockets());
    EXPECT_LE(most, 8 + 1) << "the listener and at most the cap";
    queue.sync([&] {
        server->stop();
        server.reset();
    });
}

// The test host with a descriptor limit of 128 (a cap of 64): a stranger
// who opens connections that never read, and one who holds whole heads whose
// bodies never come, while the tablet asks on fresh and kept-alive connections.
TEST(HTTPServerSocketLimits, TheTabletIsAnsweredWhileStrangersChurnAgainstTheTestHost) {
    if (!scrivlet::testing::TestHostProcess::available()) GTEST_SKIP() << "scrivlet-test-host is not built";
    std::unique_ptr<scrivlet::testing::TestHostProcess> host;
    {
        DescriptorLimit limit(128);
        host = std::make_unique<scrivlet::testing::TestHostProcess>();
    }
    const uint16_t port = host->port();
    const std::string token = host->pair();
    const std::string status = "GET /api/status HTTP/1.1\r\nauthorization: Bearer " + token + "\r\n\r\n";
    auto backup = [&](int n) {
        std::string body = R"({"title":"Churn","id":"nb)" + std::to_string(n) +
                           R"(","hostID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","folder":"churn",)"
                           R"("createdAt":1.25,"updatedAt":2.5,"pageCount":1})";
        return "PUT /api/sync/notebooks/nb" + std::to_string(n) + " HTTP/1.1\r\nauthorization: Bearer " + token +
               "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };

    // Connections refused or pushed out must not keep their descriptors.
    std::vector<std::unique_ptr<Client>> held;
    const int before = scrivlet::testing::descriptorsOf(host->pid());
    int most = 0;
    std::string codes;
    for (int i = 0; i < 300; ++i) {
        held.push_back(stranger(port, "POST /x HTTP/1.1\r\ncontent-length: 100\r\n\r\n"));
        if (i % 30 == 29) {
            codes += std::to_string(statusOf(port, status)) + " " + std::to_string(statusOf(port, backup(i))) + " ";
            most = std::max(most, scrivlet::testing::descriptorsOf(host->pid()));
        }
    }
    EXPECT_EQ(codes, [] {
        std::string all;
        for (int i = 0; i < 10; ++i) all += "200 200 ";
        return all;
    }());
    // What the host had open, and no more sockets than the cap (and the odd
    // one being accepted or being opened for a request).
    EXPECT_LE(most, before + 64 + 2);
    held.clear();

    // The tablet's kept-alive connection has carried its token before the
    // cap fills with whole /api/pair heads, and more keep coming.
    Client kept(port);
    ASSERT_TRUE(kept.connected());
    ASSERT_TRUE(kept.send(status));
    ASSERT_TRUE(kept.readReply().starts_with("HTTP/1.1 200 "));
    for (int i = 0; i < 70; ++i) {
        held.push_back(stranger(port, "POST /api/pair HTTP/1.1\r\ncontent-length: 4096\r\n\r\n"));
    }
    int fresh = 0;
    int keptAlive = 0;
    for (int i = 0; i < 50; ++i) {
        for (int j = 0; j < 4; ++j) {
            held.push_back(stranger(port, "POST /api/pair HTTP/1.1\r\ncontent-length: 4096\r\n\r\n"));
        }
        fresh += statusOf(port, status) == 200;
        if (kept.send(status) && kept.readReply().starts_with("HTTP/1.1 200 ")) ++keptAlive;
    }
    EXPECT_EQ(fresh, 50);
    EXPECT_EQ(keptAlive, 50);
    EXPECT_TRUE(host->stop());
}

namespace {

// Strangers without a token, each on a socket of its own, driven by one
// thread: whenever the server closes one (or turns it away) it connects again
// at once.
class StrangerFlood {
public:
    enum class Pattern {
        reconnect,  // sends nothing
        trickle,    // a request head, one byte per interval
        keepAlive,  // a whole request per interval on a kept-alive connection
    };

    StrangerFlood(uint16_t port, Pattern pattern, int count, std::chrono::milliseconds interval)
        : port_(port), pattern_(pattern), interval_(interval), peers_(static_cast<size_t>(count)) {
        thread_ = std::thread([this] { run(); });
    }
    ~StrangerFlood() {
        stop_ = true;
        thread_.join();
        for (Peer& peer : peers_)
            if (peer.fd >= 0) ::close(peer.fd);
    }
    int connects() const { return connects_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Peer {
        int fd = -1;
        size_t sent = 0;
        Clock::time_point next;
    };
    static constexpr std::string_view kHead = "GET /health HTTP/1.1\r\nx-padding: xxxxxxxxxxxxxxxxxxxxxxxx\r\n\r\n";

    void connect(Peer& peer) {
        peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        peer.sent = 0;
        peer.next = Clock::now();
        ++connects_;
    }
    void drop(Peer& peer) {
        ::close(peer.fd);
        peer.fd = -1;
    }
    void run() {
        std::vector<pollfd> polled(peers_.size());
        while (!stop_) {
            const auto now = Clock::now();
            for (size_t i = 0; i < peers_.size(); ++i) {
                Peer& peer = peers_[i];
                if (peer.fd < 0) connect(peer);
                if (pattern_ != Pattern::reconnect && now >= peer.next) {
                    // A whole request at a time, or one byte of one.
                    std::string_view bytes = pattern_ == Pattern::keepAlive
                                                 ? std::string_view("GET /health HTTP/1.1\r\n\r\n")
                                                 : kHead.substr(peer.sent % kHead.size(), 1);
                    if (::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0) {
                        peer.sent += bytes.size();
                        peer.next = now + interval_;
                    }
                }
                polled[i] = pollfd{peer.fd, POLLIN, 0};
            }
            if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
            for (size_t i = 0; i < peers_.size(); ++i) {
                if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char chunk[4096];
                ssize_t n = ::recv(peers_[i].fd, chunk, sizeof chunk, 0);
                const bool refused = n > 0 && std::string_view(chunk, static_cast<size_t>(n)).starts_with("HTTP/1.1 503");
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || refused) drop(peers_[i]);
            }
        }
    }

    uint16_t port_;
    Pattern pattern_;
    std::chrono::milliseconds interval_;
    std::vector<Peer> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    std::thread thread_;
};

}  // namespace

// At a small cap, a tablet that holds its event stream and asks on fresh
// connections is answered whatever the strangers do, and its stream is never
// closed to make room for its own request.
TEST(HTTPServerSocketLimits, TheTabletIsAnsweredWhileStrangersFloodTheCap) {
    SerialQueue queue{"test.http.flood"};
    HTTPServerOptions options;
    options.maxConnections = 8;
    options.overCapHold = 30ms;  // the tablet's head comes with its connection
    options.authenticated = [](const HTTPRequest& head) { return head.bearer() == "good"; };
    int streamCloses = 0;
    std::vector<std::shared_ptr<EventStream>> streams;
    auto server = std::make_shared<HTTPServer>(
        queue, 1 << 20,
        [&](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& r) {
            if (request.path == "/events" && request.bearer() == "good") {
                auto stream = r->stream();
                stream->onClose = [&streamCloses] { ++streamCloses; };
                streams.push_back(stream);
                return;
            }
            r->send(request.bearer() == "good" ? 200 : 401, {}, "ok");
        },
        options);
    const uint16_t port = server->start(0);
    const std::string status = "GET /status HTTP/1.1\r\nauthorization: Bearer good\r\n\r\n";
    Client tablet(port);
    ASSERT_TRUE(tablet.connected());
    ASSERT_TRUE(tablet.send("GET /events HTTP/1.1\r\nauthorization: Bearer good\r\n\r\n"));
    ASSERT_TRUE(tablet.readBytes(20).starts_with("HTTP/1.1 200 OK\r\n"));

    using Pattern = StrangerFlood::Pattern;
    struct Case {
        const char* name;
        Pattern pattern;
        int strangers;
        std::chrono::milliseconds interval;
    };
    // Cap 8 with the stream: 7 keep-alive strangers fill it exactly, 9 overfill it.
    const Case cases[] = {
        {"reconnecting at once", Pattern::reconnect, 12, 0ms},
        {"heads a byte at a time", Pattern::trickle, 12, 300ms},
        {"keep-alive requests filling the cap", Pattern::keepAlive, 7, 300ms},
        {"keep-alive requests past the cap", Pattern::keepAlive, 9, 300ms},
    };
    constexpr int kAsks = 10;
    for (const Case& c : cases) {
        int answered = 0;
        int connects = 0;
        {
            StrangerFlood flood(port, c.pattern, c.strangers, c.interval);
            std::this_thread::sleep_for(1200ms);  // past the strangers' grace
            for (int i = 0; i < kAsks; ++i) {
                answered += statusOf(port, status) == 200;
                std::this_thread::sleep_for(50ms);
            }
            connects = flood.connects();
        }
        // Not every one: a head may reach the server only after the newcomers behind it.
        EXPECT_GE(answered, kAsks - 2) << c.name << " (strangers connected " << connects << " times)";
        int closes = 0;
        queue.sync([&] { closes = streamCloses; });
        EXPECT_EQ(closes, 0) << c.name << ": the tablet's stream was closed";
    }
    queue.sync([&] {
        streams.clear();
        server->stop();
        server.reset();
    });
}

namespace {

// Keeps the server's queue busy until released, so that what clients send
// meanwhile is all in the sockets by the time the server next looks.
class QueueHold {
public:
    explicit QueueHold(SerialQueue& queue) : released_(release_.get_future().share()) {
        std::promise<void> entered;
        std::future<void> inside = entered.get_future();
        queue.async([&entered, released = released_] {
            entered.set_value();
            released.wait();
        });
        inside.wait();
    }
    ~QueueHold() { release(); }
    void release() {
        if (done_) return;
        done_ = true;
        release_.set_value();
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    bool done_ = false;
};

std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

// More than the listener holds back are waiting, so it accepts past its hold
// and the places over the cap are all kept: the tablet's request, which came
// with its connection, is read and gets in; the strangers behind it get 503.
TEST(HTTPServerSocketLimits, ATabletsRequestInItsSocketIsReadWhenItIsAcceptedPastTheHold) {
    SerialQueue queue{"test.http.backlog"};
    HTTPServerOptions options;
    options.maxConnections = 2;
    options.overCapHold = 60s;  // the places over the cap stay kept
    options.headGrace = 60s;
    options.authenticated = [](const HTTPRequest& head) { return head.bearer() == "good"; };
    std::vector<std::shared_ptr<EventStream>> streams;
    auto server = std::make_shared<HTTPServer>(
        queue, 1 << 20,
        [&](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& r) {
            if (request.path == "/events") return streams.push_back(r->stream());
            r->send(request.bearer() == "good" ? 200 : 401, {}, "ok");
        },
        options);
    const uint16_t port = server->start(0);
    const std::string status = "GET /status HTTP/1.1\r\nauthorization: Bearer good\r\n\r\n";
    Client stream(port);
    ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nauthorization: Bearer good\r\n\r\n"));
    ASSERT_TRUE(stream.readBytes(20).starts_with("HTTP/1.1 200 OK\r\n"));
    Client kept(port);
    ASSERT_TRUE(kept.send(status));
    ASSERT_TRUE(kept.readReply().starts_with("HTTP/1.1 200 OK\r\n"));

    std::vector<std::unique_ptr<Client>> strangers;
    std::unique_ptr<Client> tablet;
    {
        QueueHold hold(queue);
        for (int i = 0; i < 4; ++i) strangers.push_back(std::make_unique<Client>(port));  // the places over the cap
        tablet = std::make_unique<Client>(port);
        ASSERT_TRUE(tablet->send(status));
        for (int i = 0; i < 140; ++i) strangers.push_back(std::make_unique<Client>(port));
        for (auto& s : strangers) ASSERT_TRUE(s->connected());
    }
    EXPECT_EQ(statusLine(tablet->readReply()), "HTTP/1.1 200 OK");
    // The oldest stranger over the cap gave way to it, and was told why.
    EXPECT_EQ(statusLine(strangers[0]->readReply()), "HTTP/1.1 503 Service Unavailable");
    int sockets = 0;
    queue.sync([&] { sockets = scrivlet::testing::socketsOnPort(port); });
    EXPECT_LE(sockets, 1 + 2 + 4 + 1) << "the listener, the cap, the places over it and the tablet's";
    ASSERT_TRUE(kept.send(status));
    EXPECT_EQ(statusLine(kept.readReply()), "HTTP/1.1 200 OK");
    queue.sync([&] {
        streams.clear();
        server->stop();
        server.reset();
    });
}

// A pooling proxy sends the tablet's request on a connection whose last
// request was a stranger's. Arrived, it is read before that connection could
// be reset to make room.
TEST(HTTPServerSocketLimits, APooledConnectionsNextRequestInItsSocketIsReadBeforeItCouldGiveWay) {
    SerialQueue queue{"test.http.pooled"};
    auto clock = std::make_shared<ManualScheduler>();
    HTTPServerOptions options;
    options.scheduler = clock;
    options.maxConnections = 2;
    options.authenticated = [](const HTTPRequest& head) { return head.bearer() == "good"; };
    auto server = std::make_shared<HTTPServer>(
        queue, 1 << 20,
        [](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& r) {
            r->send(200, {}, request.method + " " + std::to_string(request.body.size()));
        },
        options);
    const uint16_t port = server->start(0);
    const std::string health = "GET /health HTTP/1.1\r\n\r\n";
    Client pooled(port);
    ASSERT_TRUE(pooled.send(health));
    ASSERT_TRUE(pooled.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
    Client other(port);
    ASSERT_TRUE(other.send(health));
    ASSERT_TRUE(other.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
    queue.sync([&] { clock->advance(options.headGrace + 1ms); });  // both idle strangers past their grace

    std::unique_ptr<Client> newcomer;
    {
        QueueHold hold(queue);
        newcomer = std::make_unique<Client>(port);
        ASSERT_TRUE(newcomer->connected());
        ASSERT_TRUE(pooled.send("PUT /page HTTP/1.1\r\nauthorization: Bearer good\r\ncontent-length: 5\r\n\r\npage!"));
    }
    std::string reply = pooled.readReply();
    EXPECT_TRUE(reply.ends_with("\r\n\r\nPUT 5")) << reply << " (error " << pooled.lastError() << ")";
    EXPECT_EQ(other.readAll(), "") << "the idle stranger gave way";
    queue.sync([&] {
        server->stop();
        server.reset();
    });
}
