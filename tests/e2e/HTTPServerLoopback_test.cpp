// The loopback transport under the HTTP server: ordered receives and sends,
// the final message, and the graceful close with its time limit (on virtual time).

#include "platform/Loopback.h"
#include "support/Eventually.h"
#include "support/ManualScheduler.h"
#include "support/RawHTTP.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace scrivlet;
using namespace std::chrono_literals;

namespace {

int connectTo(uint16_t port) { return scrivlet::testing::connectLoopback(port); }

// Everything until the peer closes; error is the errno that ended it, 0 for a clean end.
std::string readToEnd(int fd, int& error) {
    std::string out;
    char chunk[65536];
    error = 0;
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return out;
        if (n < 0) {
            error = errno;
            return out;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
}

class LoopbackTest : public ::testing::Test {
public:
    LoopbackTest() {
        queue.sync([&] {
            listener = LoopbackListener::open(queue, scheduler, 0);
            listener->start([this](std::shared_ptr<LoopbackConnection> c) {
                c->start([this](std::error_code error) {
                    ++ended;
                    endedError = error;
                });
                connection = std::move(c);
            });
        });
        client = connectTo(listener->port());
        EXPECT_TRUE(eventually([&] { return connection != nullptr; }));
    }
    ~LoopbackTest() override {
        if (client >= 0) ::close(client);
        queue.sync([&] {
            listener->cancel();
            connection.reset();
        });
    }

    bool eventually(const std::function<bool()>& condition) {
        return scrivlet::testing::eventuallyOn(queue, condition);
    }
    void receiveInto(std::vector<std::string>& events) {
        connection->receive(LoopbackConnection::maxReceiveBytes,
                            [this, &events](std::string_view bytes, bool end, std::error_code error) {
                                events.push_back(end ? "<end>" : error ? "<error>" : std::string(bytes));
                                if (!end && !error) receiveInto(events);
                            });
    }
    void closeClient() {
        ::close(client);
        client = -1;
    }

    SerialQueue queue{"test.loopback"};
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<LoopbackListener> listener;
    std::shared_ptr<LoopbackConnection> connection;
    int client = -1;
    std::atomic<int> ended{0};
    std::error_code endedError;  // read once ended is set
};

}  // namespace

TEST_F(LoopbackTest, ReceivesBytesThenTheEndOfStreamOnItsOwn) {
    std::vector<std::string> events;
    queue.sync([&] { receiveInto(events); });
    ASSERT_EQ(::send(client, "hello", 5, MSG_NOSIGNAL), 5);
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(eventually([&] { return !events.empty() && events.back() == "<end>"; }));
    std::string joined;
    for (size_t i = 0; i + 1 < events.size(); ++i) joined += events[i];
    EXPECT_EQ(joined, "hello");
    EXPECT_EQ(ended, 0);  // the end of the peer's stream is not the end of the connection
}

TEST_F(LoopbackTest, SendsCompleteInOrderAndTheFinalMessageShutsTheSendSide) {
    std::vector<std::string> completions;
    std::error_code late;
    queue.sync([&] {
        for (std::string part : {"one ", "two ", "three"}) {
            connection->send(part, [&completions, part](std::error_code error) {
                completions.push_back(error ? "failed" : part);
            });
        }
        connection->sendFinal([&](std::error_code error) { completions.push_back(error ? "failed" : "final"); });
        connection->send("late", [&](std::error_code error) { late = error; });
        EXPECT_TRUE(completions.empty());  // never inside the call
    });
    int error = 0;
    EXPECT_EQ(readToEnd(client, error), "one two three");
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(eventually([&] { return completions.size() == 4 && late; }));
    EXPECT_EQ(completions, (std::vector<std::string>{"one ", "two ", "three", "final"}));
}

TEST_F(LoopbackTest, CancelFlushesWhatIsQueuedThenClosesWhenThePeerDoes) {
    const std::string chunk(1 << 20, 'z');
    queue.sync([&] {
        for (int i = 0; i < 3; ++i) connection->send(chunk, [](std::error_code) {});
        connection->cancel();
        connection->send("refused", [](std::error_code) {});
    });
    int error = 0;
    EXPECT_EQ(readToEnd(client, error).size(), 3u * chunk.size());
    EXPECT_EQ(error, 0);
    // Still open: leftovers from the peer are read and dropped until it closes.
    ASSERT_EQ(::send(client, "leftover", 8, MSG_NOSIGNAL), 8);
    queue.sync([] {});
    EXPECT_EQ(ended, 0);
    closeClient();
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
    EXPECT_FALSE(endedError);
}

TEST_F(LoopbackTest, GracefulCloseIsCutOffAfterItsGrace) {
    // The peer neither reads nor closes, so the flush can never finish.
    queue.sync([&] {
        for (int i = 0; i < 32; ++i) connection->send(std::string(1 << 20, 'q'), [](std::error_code) {});
        connection->cancel();
    });
    queue.sync([&] { scheduler->advance(LoopbackConnection::closeGrace - 1ms); });
    queue.sync([] {});
    EXPECT_EQ(ended, 0);
    queue.sync([&] { scheduler->advance(1ms); });
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
    int error = 0;
    readToEnd(client, error);
    EXPECT_NE(error, EAGAIN) << "the server never closed";
}

TEST_F(LoopbackTest, NoReceiveCompletionAfterCancel) {
    std::vector<std::string> events;
    queue.sync([&] {
        receiveInto(events);
        connection->cancel();
    });
    ASSERT_EQ(::send(client, "ignored", 7, MSG_NOSIGNAL), 7);
    closeClient();
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
    EXPECT_TRUE(events.empty());
}

// What the server refuses or pushes out must not hold its socket for the
// close grace: abort() releases it at once, also in the middle of that grace.
TEST_F(LoopbackTest, AbortReleasesTheSocketAtOnce) {
    struct Case {
        const char* name;
        bool cancelFirst;       // abort cuts a graceful close short
        std::string farewell;   // a refusal's reply
    };
    for (const Case& c : std::vector<Case>{{"in the close grace", true, ""},
                                           {"with a farewell", false, "HTTP/1.1 503 Service Unavailable\r\n\r\n"}}) {
        SCOPED_TRACE(c.name);
        if (!connection) {
            client = connectTo(listener->port());
            ASSERT_TRUE(eventually([&] { return connection != nullptr; }));
        }
        ended = 0;
        // The peer's bytes are never read by the server.
        ASSERT_EQ(::send(client, "POST /x HTTP/1.1\r\ncontent-length: 100\r\n\r\n", 42, MSG_NOSIGNAL), 42);
        const uint16_t port = listener->port();
        queue.sync([&] {
            if (c.cancelFirst) connection->cancel();
        });
        queue.sync([] {});
        queue.sync([&] {
            EXPECT_EQ(ended, 0);
            EXPECT_EQ(scrivlet::testing::socketsOnPort(port), 2) << "the listener and the connection";
            connection->abort(c.farewell);
            // Released before abort returns, not when the grace ends.
            EXPECT_EQ(scrivlet::testing::socketsOnPort(port), 1);
        });
        EXPECT_TRUE(eventually([&] { return ended == 1; }));
        int error = 0;
        std::string got = readToEnd(client, error);
        EXPECT_EQ(got, c.farewell);
        closeClient();
        queue.sync([&] { connection.reset(); });
    }
}

// A look at what has arrived takes nothing from the next receive, and tells a
// peer that has reset the connection from one that has sent nothing yet.
TEST_F(LoopbackTest, PeekingLeavesWhatArrivedForTheReceiveAndTellsAResetPeer) {
    std::optional<std::string> seen;
    queue.sync([&] { seen = connection->peekArrived(1024); });
    EXPECT_EQ(seen, std::string()) << "nothing yet";
    ASSERT_EQ(::send(client, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    ASSERT_TRUE(eventually([&] {
        seen = connection->peekArrived(1024);
        return seen && seen->size() == 18;
    }));
    queue.sync([&] { EXPECT_EQ(connection->peekArrived(3), std::string("GET")); });
    std::vector<std::string> events;
    queue.sync([&] { receiveInto(events); });
    ASSERT_TRUE(eventually([&] { return !events.empty(); }));
    queue.sync([&] { EXPECT_EQ(events[0], "GET / HTTP/1.1\r\n\r\n"); });

    // Reset by the peer before the host has read of it.
    std::shared_ptr<LoopbackConnection> first;
    queue.sync([&] { first = connection; });
    int second = connectTo(listener->port());
    ASSERT_TRUE(eventually([&] { return connection != first; }));
    linger hard{1, 0};
    ::setsockopt(second, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(second);
    EXPECT_TRUE(eventually([&] { return !connection->peekArrived(1024).has_value(); }));
    queue.sync([&] {
        first->cancel();  // its receive reports into events no more
        first.reset();
    });
}
