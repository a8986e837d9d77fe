#pragma once
// TCP on the loopback interface: a listener bound to 127.0.0.1 and the
// connections it accepts. Every callback runs on the serial queue whose
// io_context the sockets use; nothing here may be called from another thread.
// Delays (the close grace, a paused accept) go through the given scheduler,
// which must run its work on that queue.

#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace scrivlet {

// One accepted byte stream as its user sees it. The loopback connection is the
// real one; tests put scripted streams in its place.
//
// Completions never run inside the call that hands them over: they run later
// on the queue. Accepted sends complete in the order they were made; a send
// refused outright (after the final, a cancel or a failure) fails at once.
class ByteStream {
public:
    using EndedHandler = std::function<void(std::error_code error)>;
    // bytes is valid only during the call. endOfStream is reported on its own,
    // with no bytes; an error likewise.
    using ReceiveCompletion = std::function<void(std::string_view bytes, bool endOfStream, std::error_code error)>;
    using SendCompletion = std::function<void(std::error_code error)>;

    virtual ~ByteStream() = default;

    // onEnded runs once: when the transport fails (error set) or when a
    // cancel() has finished closing it (no error).
    virtual void start(EndedHandler onEnded) = 0;
    // One receive of 1 to maxBytes bytes; at most one outstanding.
    virtual void receive(size_t maxBytes, ReceiveCompletion completion) = 0;
    // Queues bytes behind the earlier sends.
    virtual void send(std::string bytes, SendCompletion completion) = 0;
    // progress runs on the queue each time part of a send has gone out and
    // the rest is still to go; a send that goes out whole only completes.
    virtual void onSendProgress(std::function<void()> progress) = 0;
    // Queues the end of the send side: once the earlier sends are out, the
    // write side is shut down and completion runs. Later sends fail.
    virtual void sendFinal(SendCompletion completion) = 0;
    // Graceful close: the sends already queued still go out, then the write
    // side is shut down and the connection closed. No receive completion runs
    // after it, and later sends fail. Idempotent.
    virtual void cancel() = 0;
    // Closes at once, without the graceful close's wait, also in the middle
    // of one: the socket is released before this returns. farewell (a
    // refusal's reply) goes out only as far as the socket takes it at once,
    // and only when nothing else is queued; queued sends fail. onEnded runs
    // later, with no error.
    virtual void abort(std::string farewell) = 0;
    // Keeps what the kernel holds unsent on this socket near bytes
    // (TCP_NOTSENT_LOWAT): a send completes only once the kernel is down to
    // it, so a backlog stays with the sender, which can still change it.
    virtual void limitUnsent(size_t bytes) { (void)bytes; }
    // Up to maxBytes of what has arrived and no receive has taken yet, left
    // for the next receive; never waits. Empty when nothing has; none once
    // nothing more can: the peer has ended or reset the connection.
    virtual std::optional<std::string> peekArrived(size_t maxBytes) {
        (void)maxBytes;
        return std::string();
    }
};

class LoopbackConnection final : public ByteStream, public std::enable_shared_from_this<LoopbackConnection> {
public:
    // How long a graceful close may take (flushing, then reading the peer's
    // leftovers until it closes) before the socket is closed regardless.
    static constexpr std::chrono::milliseconds closeGrace{5000};
    static constexpr size_t maxReceiveBytes = 262144;

    LoopbackConnection(SerialQueue& queue, std::shared_ptr<Scheduler> scheduler, asio::ip::tcp::socket socket);
    ~LoopbackConnection() override;

    void start(EndedHandler onEnded) override;
    void receive(size_t maxBytes, ReceiveCompletion completion) override;
    void send(std::string bytes, SendCompletion completion) override;
    void onSendProgress(std::function<void()> progress) override;
    void sendFinal(SendCompletion completion) override;
    void cancel() override;
    void abort(std::string farewell) override;
    void limitUnsent(size_t bytes) override;
    std::optional<std::string> peekArrived(size_t maxBytes) override;

private:
    struct Outgoing {
        std::string bytes;
        bool final = false;
        SendCompletion completion;
    };

    void waitReadable();
    void onReadable(std::error_code error);
    void drainRead();
    // Reads and drops what the peer sent, one wake-up's worth at most; the
    // error that stopped it (would-block once nothing is left), none at the limit.
    std::error_code discardReadable();
    void writeNext();
    void wrote(std::error_code error, size_t count);
    void failQueued();
    void fail(std::error_code error);
    void drainThenClose();
    void closeNow();
    void reportEnded(std::error_code error);
    void completeLater(SendCompletion completion, std::error_code error);

    SerialQueue& queue_;
    std::shared_ptr<Scheduler> scheduler_;
    asio::ip::tcp::socket socket_;
    // Only writeNext() starts a write, only wrote() takes the front off while
    // one is in flight, and failQueued() runs only when none is.
    std::deque<Outgoing> outgoing_;
    size_t frontWritten_ = 0;  // bytes of the front send already out
    std::function<void()> onProgress_;
    EndedHandler onEnded_;
    ReceiveCompletion pendingReceive_;
    size_t pendingMaxBytes_ = 0;
    WorkItem closeDeadline_;
    std::error_code failure_;
    bool readWaiting_ = false;
    bool writing_ = false;
    bool finalQueued_ = false;
    bool cancelled_ = false;
    bool draining_ = false;
    bool socketClosed_ = false;
    bool ended_ = false;
};

class LoopbackListener final : public std::enable_shared_from_this<LoopbackListener> {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<LoopbackConnection> connection)>;

    // Binds 127.0.0.1 at port (0: any free port) with SO_REUSEADDR, close-on-exec,
    // and listens. Throws std::system_error when the socket cannot be made or
    // bound ("could not listen on 127.0.0.1:<port>: <reason>").
    static std::shared_ptr<LoopbackListener> open(SerialQueue& queue, std::shared_ptr<Scheduler> scheduler,
                                                  uint16_t port);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t port() const { return port_; }
    // Accepts connections until cancelled; accepted sockets are close-on-exec.
    void start(AcceptHandler onAccept);
    // Closes the listening socket at once, so the port can be bound again.
    void cancel();
    // Ends the current batch of accepts: the next one waits until the work
    // already queued has run, such as the first reads of the connections
    // just accepted. For an owner that had to turn a connection away.
    void pauseBatch() { pauseRequested_ = true; }
    // Stops accepting, after the accept in progress, until release(): the
    // connections waiting stay in the kernel's backlog, unless more than 128
    // wait there (then accepting goes on, for the owner to turn them away).
    void hold() { held_ = true; }
    void release();
    bool held() const { return held_; }

private:
    LoopbackListener(SerialQueue& queue, std::shared_ptr<Scheduler> scheduler, asio::ip::tcp::acceptor acceptor,
                     uint16_t port);
    void waitForConnections();
    void acceptReady();

    SerialQueue& queue_;
    std::shared_ptr<Scheduler> scheduler_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t port_;
    AcceptHandler onAccept_;
    WorkItem retry_;
    bool cancelled_ = false;
    bool pauseRequested_ = false;
    bool held_ = false;
    bool stoppedByHold_ = false;  // acceptReady returned for the hold; release() goes on
};

}  // namespace scrivlet
