// The loopback connection's write queue under every way a send can end: each
// completion runs once, in order, outside the write that finished, and a
// completion that sends, ends or cancels cannot disturb the write in flight.
// Meant for the sanitizer build, where a queue touched twice shows at once.

#include "platform/Loopback.h"
#include "support/Eventually.h"
#include "support/ManualScheduler.h"
#include "support/RawHTTP.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// More than loopback's send and receive buffers together hold, so the write
// of it is still in flight while the peer does not read.
const size_t kBacklogBytes = 16u << 20;

int connectTo(uint16_t port) { return scrivlet::testing::connectLoopback(port); }

size_t readToEnd(int fd) {
    size_t total = 0;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
    }
}

struct WriteQueueTest : ::testing::Test {
    WriteQueueTest() {
        queue.sync([&] {
            listener = LoopbackListener::open(queue, scheduler, 0);
            listener->start([this](std::shared_ptr<LoopbackConnection> c) {
                c->start([this](std::error_code) { ++ended; });
                connection = std::move(c);
            });
        });
        client = connectTo(listener->port());
        EXPECT_TRUE(eventuallyOn(queue, [&] { return connection != nullptr; }));
    }
    ~WriteQueueTest() override {
        if (client >= 0) ::close(client);
        queue.sync([&] {
            listener->cancel();
            connection.reset();
        });
    }

    // Closes the client with a reset (SO_LINGER 0) once the server's bytes
    // have begun to arrive, without reading any of them.
    void resetClientOnceDataArrives() {
        ASSERT_TRUE(eventually([&] {
            int pending = 0;
            ::ioctl(client, FIONREAD, &pending);
            return pending > 0;
        }));
        linger hard{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(client);
        client = -1;
    }

    // A send whose completion records its name and whether it failed, checks
    // it is not run inside a call on the connection, then does `then`.
    void sendNamed(const std::string& name, std::string bytes, std::function<void()> then = {}) {
        connection->send(std::move(bytes), [this, name, then](std::error_code error) { completed(name, error, then); });
    }
    void finalNamed(const std::string& name, std::function<void()> then = {}) {
        connection->sendFinal([this, name, then](std::error_code error) { completed(name, error, then); });
    }
    void completed(const std::string& name, std::error_code error, const std::function<void()>& then) {
        EXPECT_FALSE(insideCall) << name << " completed inside a call that handed work over";
        results.push_back(name + (error ? ":failed" : ":ok"));
        if (then) {
            insideCall = true;
            then();
            insideCall = false;
        }
    }
    // Runs work on the queue, marking calls on the connection as inside.
    void call(const std::function<void()>& work) {
        queue.sync([&] {
            insideCall = true;
            work();
            insideCall = false;
        });
    }
    std::vector<std::string> resultsWhen(size_t count) {
        EXPECT_TRUE(eventuallyOn(queue, [&] { return results.size() >= count; })) << results.size();
        queue.sync([] {});
        std::vector<std::string> out;
        queue.sync([&] { out = results; });
        return out;
    }

    SerialQueue queue{"test.writequeue"};
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<LoopbackListener> listener;
    std::shared_ptr<LoopbackConnection> connection;
    int client = -1;
    std::atomic<int> ended{0};
    std::vector<std::string> results;  // on the queue
    bool insideCall = false;           // on the queue
};

}  // namespace

// A peer that resets while a large write is in flight and more sends wait
// behind it, whatever the failed write's completion does next.
TEST_F(WriteQueueTest, ResetWithABacklogFailsEverySendOnceInOrder) {
    struct Row {
        std::string name;
        std::function<void(WriteQueueTest&)> onFirstFailure;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"does nothing", [](WriteQueueTest&) {}, {"big:failed", "a:failed", "b:failed"}},
        {"cancels", [](WriteQueueTest& t) { t.connection->cancel(); }, {"big:failed", "a:failed", "b:failed"}},
        {"sends more", [](WriteQueueTest& t) { t.sendNamed("more", "x"); },
         {"big:failed", "a:failed", "b:failed", "more:failed"}},
        {"ends the send side", [](WriteQueueTest& t) { t.finalNamed("final"); },
         {"big:failed", "a:failed", "b:failed", "final:failed"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (client < 0) {
            // A fresh connection for every row.
            queue.sync([&] {
                connection.reset();
                results.clear();
            });
            ended = 0;
            client = connectTo(listener->port());
            ASSERT_TRUE(eventuallyOn(queue, [&] { return connection != nullptr; }));
        }
        call([&] {
            sendNamed("big", std::string(kBacklogBytes, 'q'), [this, &row] { row.onFirstFailure(*this); });
            sendNamed("a", std::string(4096, 'a'));
            sendNamed("b", std::string(4096, 'b'));
        });
        resetClientOnceDataArrives();
        EXPECT_EQ(resultsWhen(row.expected.size()), row.expected);
        EXPECT_TRUE(eventually([&] { return ended == 1; }));
        queue.sync([&] { connection.reset(); });
    }
}

// Every other way a send ends, each with a completion that calls back in.
TEST_F(WriteQueueTest, EveryCompletionPathRunsOnceInOrderOutsideTheCall) {
    // Written: a completion that queues another send.
    call([&] {
        sendNamed("one", "1", [this] { sendNamed("three", "3"); });
        sendNamed("two", "2");
    });
    EXPECT_EQ(resultsWhen(3), (std::vector<std::string>{"one:ok", "two:ok", "three:ok"}));

    // The final message, whose completion cancels; then sends are refused
    // after the final, after the cancel and after the end.
    call([&] {
        sendNamed("four", "4");
        finalNamed("final", [this] {
            connection->cancel();
            sendNamed("after cancel", "x");
        });
        sendNamed("after final", "x");
    });
    EXPECT_EQ(readToEnd(client), 4u);  // "1234", then the end of the stream
    // Refused sends fail at once; accepted ones complete in order.
    std::vector<std::string> accepted;
    for (const std::string& result : resultsWhen(7))
        if (!result.starts_with("after")) accepted.push_back(result);
    EXPECT_EQ(accepted, (std::vector<std::string>{"one:ok", "two:ok", "three:ok", "four:ok", "final:ok"}));
    queue.sync([&] {
        EXPECT_EQ(std::count(results.begin(), results.end(), "after final:failed"), 1);
        EXPECT_EQ(std::count(results.begin(), results.end(), "after cancel:failed"), 1);
    });
    ::close(client);
    client = -1;
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
    call([&] { sendNamed("after the end", "x"); });
    EXPECT_EQ(resultsWhen(8).back(), "after the end:failed");
}

TEST_F(WriteQueueTest, GraceCutOffWhileWritingAbortsTheWriteAndTheQueueInOrder) {
    call([&] {
        sendNamed("big", std::string(kBacklogBytes, 'q'), [this] { sendNamed("from the completion", "x"); });
        sendNamed("queued", "y");
        connection->cancel();
    });
    // The peer neither reads nor closes: only the grace ends the close.
    ASSERT_TRUE(eventually([&] {
        int pending = 0;
        ::ioctl(client, FIONREAD, &pending);
        return pending > 0;
    }));
    queue.sync([&] { scheduler->advance(LoopbackConnection::closeGrace); });
    EXPECT_EQ(resultsWhen(3), (std::vector<std::string>{"big:failed", "queued:failed", "from the completion:failed"}));
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
}

// The same cut short by abort(), in the grace or before it: the write in
// flight and the queue fail in order, once, and nothing waits for the grace.
TEST_F(WriteQueueTest, AbortWhileWritingFailsTheWriteAndTheQueueInOrder) {
    call([&] {
        sendNamed("big", std::string(kBacklogBytes, 'q'), [this] { sendNamed("from the completion", "x"); });
        sendNamed("queued", "y");
    });
    ASSERT_TRUE(eventually([&] {
        int pending = 0;
        ::ioctl(client, FIONREAD, &pending);
        return pending > 0;
    }));
    queue.sync([&] {
        connection->cancel();
        connection->abort("ignored: sends are queued");
    });
    EXPECT_EQ(resultsWhen(3), (std::vector<std::string>{"big:failed", "queued:failed", "from the completion:failed"}));
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
    queue.sync([&] { EXPECT_EQ(scheduler->pendingCount(), 0u) << "the grace's timer is gone"; });
}

// The receive side fails first (the peer resets while the host is idle):
// later sends fail, a receive completion may send and cancel.
TEST_F(WriteQueueTest, AReceiveErrorFailsLaterSends) {
    call([&] {
        connection->receive(LoopbackConnection::maxReceiveBytes, [this](std::string_view, bool, std::error_code error) {
            results.push_back(error ? "receive:failed" : "receive:ok");
            sendNamed("from the receive", "x");
            connection->cancel();
        });
    });
    linger hard{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    client = -1;
    EXPECT_EQ(resultsWhen(2), (std::vector<std::string>{"receive:failed", "from the receive:failed"}));
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
}

// A send larger than the socket buffers goes out in parts: each part the peer
// makes room for is reported as progress, on the queue, before the send
// completes; one that goes out whole only completes.
TEST_F(WriteQueueTest, PartsOfALargeSendAreReportedAsProgress) {
    std::atomic<int> progress{0};
    call([&] {
        connection->onSendProgress([&] {
            EXPECT_FALSE(insideCall);
            ++progress;
        });
        sendNamed("small", "s");
    });
    EXPECT_EQ(resultsWhen(1), (std::vector<std::string>{"small:ok"}));
    EXPECT_EQ(progress, 0);

    call([&] { sendNamed("big", std::string(kBacklogBytes, 'q')); });
    char chunk[65536];
    size_t read = 0;
    // Read a little at a time until the server reports progress.
    ASSERT_TRUE(eventually([&] {
        ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) read += static_cast<size_t>(n);
        return progress > 0;
    }));
    queue.sync([&] { EXPECT_EQ(results.size(), 1u); });
    while (read < 1 + kBacklogBytes) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0);
        read += static_cast<size_t>(n);
    }
    EXPECT_EQ(resultsWhen(2), (std::vector<std::string>{"small:ok", "big:ok"}));
}
