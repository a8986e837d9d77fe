#include "platform/Loopback.h"

#include "platform/ErrorText.h"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scrivlet {

namespace {

// One read buffer for every connection of a queue: a read copies its bytes
// out before the next read on that thread can start.
std::array<char, LoopbackConnection::maxReceiveBytes>& readBuffer() {
    thread_local std::array<char, LoopbackConnection::maxReceiveBytes> buffer;
    return buffer;
}

// Bounds the work one wake-up does, so a flooding peer cannot starve the queue.
constexpr int maxReadsPerWakeup = 16;
constexpr int maxAcceptsPerWakeup = 64;
constexpr std::chrono::milliseconds acceptRetryDelay{100};

// A hold gives way to a backlog longer than this: a flood faster than the
// owner sorts it would otherwise fill the backlog, and the kernel would drop
// every newcomer's handshake, a tablet's too.
constexpr unsigned maxHeldBacklog = 128;

// Connections waiting in a listening socket's backlog (Linux reports it as
// the listener's unacknowledged count).
unsigned waitingConnections(int listener) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_unacked;
}

bool isWouldBlock(std::error_code error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

// ---- LoopbackConnection ----

LoopbackConnection::LoopbackConnection(SerialQueue& queue, std::shared_ptr<Scheduler> scheduler,
                                       asio::ip::tcp::socket socket)
    : queue_(queue), scheduler_(std::move(scheduler)), socket_(std::move(socket)) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

LoopbackConnection::~LoopbackConnection() {
    closeDeadline_.cancel();
}

void LoopbackConnection::start(EndedHandler onEnded) {
    onEnded_ = std::move(onEnded);
}

void LoopbackConnection::receive(size_t maxBytes, ReceiveCompletion completion) {
    if (cancelled_ || socketClosed_) return;
    pendingReceive_ = std::move(completion);
    pendingMaxBytes_ = std::clamp<size_t>(maxBytes, 1, maxReceiveBytes);
    waitReadable();
}

void LoopbackConnection::waitReadable() {
    if (readWaiting_ || socketClosed_) return;
    readWaiting_ = true;
    socket_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](std::error_code error) {
        self->readWaiting_ = false;
        self->onReadable(error);
    });
}

void LoopbackConnection::onReadable(std::error_code error) {
    if (socketClosed_) return;
    if (cancelled_) {
        if (draining_) drainRead();
        return;
    }
    ReceiveCompletion completion = std::move(pendingReceive_);
    pendingReceive_ = nullptr;
    if (!completion) return;
    if (error) {
        completion({}, false, error);
        fail(error);
        return;
    }
    auto& buffer = readBuffer();
    size_t count = socket_.read_some(asio::buffer(buffer.data(), pendingMaxBytes_), error);
    if (isWouldBlock(error)) {
        pendingReceive_ = std::move(completion);
        waitReadable();
    } else if (error == asio::error::eof) {
        completion({}, true, {});
    } else if (error) {
        completion({}, false, error);
        fail(error);
    } else {
        completion(std::string_view(buffer.data(), count), false, {});
    }
}

void LoopbackConnection::send(std::string bytes, SendCompletion completion) {
    if (failure_) return completeLater(std::move(completion), failure_);
    if (cancelled_ || socketClosed_) return completeLater(std::move(completion), asio::error::operation_aborted);
    if (finalQueued_) return completeLater(std::move(completion), asio::error::shut_down);
    outgoing_.push_back(Outgoing{std::move(bytes), false, std::move(completion)});
    writeNext();
}

void LoopbackConnection::limitUnsent(size_t bytes) {
    if (socketClosed_) return;
    const int value = static_cast<int>(std::min<size_t>(bytes, INT32_MAX));
    // A socket that cannot take it keeps the kernel's default; nothing fails.
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
}

std::optional<std::string> LoopbackConnection::peekArrived(size_t maxBytes) {
    if (cancelled_ || socketClosed_) return std::string();
    auto& buffer = readBuffer();
    ssize_t count = ::recv(socket_.native_handle(), buffer.data(), std::min(maxBytes, buffer.size()),
                           MSG_PEEK | MSG_DONTWAIT);
    if (count > 0) return std::string(buffer.data(), static_cast<size_t>(count));
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return std::nullopt;
    return std::string();
}

void LoopbackConnection::onSendProgress(std::function<void()> progress) {
    onProgress_ = std::move(progress);
}

void LoopbackConnection::sendFinal(SendCompletion completion) {
    if (failure_) return completeLater(std::move(completion), failure_);
    if (cancelled_ || socketClosed_) return completeLater(std::move(completion), asio::error::operation_aborted);
    if (finalQueued_) return completeLater(std::move(completion), asio::error::shut_down);
    finalQueued_ = true;
    outgoing_.push_back(Outgoing{{}, true, std::move(completion)});
    writeNext();
}

void LoopbackConnection::writeNext() {
    if (writing_ || socketClosed_) return;
    while (!outgoing_.empty() && outgoing_.front().final) {
        Outgoing item = std::move(outgoing_.front());
        outgoing_.pop_front();
        std::error_code error;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
        completeLater(std::move(item.completion), error);
    }
    if (outgoing_.empty()) {
        if (cancelled_) drainThenClose();
        return;
    }
    writing_ = true;
    const std::string& bytes = outgoing_.front().bytes;
    socket_.async_write_some(
        asio::buffer(bytes.data() + frontWritten_, bytes.size() - frontWritten_),
        [self = shared_from_this()](std::error_code error, size_t count) { self->wrote(error, count); });
}

// The one place a finished write leaves the queue. Its completion is posted,
// never run here: a completion that sends, ends or cancels would otherwise
// start the next write, or empty the queue, under this step. A partial write
// goes on with the rest and reports progress, also posted.
void LoopbackConnection::wrote(std::error_code error, size_t count) {
    writing_ = false;
    if (!error && frontWritten_ + count < outgoing_.front().bytes.size()) {
        if (socketClosed_) {
            error = asio::error::operation_aborted;
        } else {
            frontWritten_ += count;
            if (count > 0 && onProgress_) asio::post(queue_.context(), onProgress_);
            writeNext();
            return;
        }
    }
    frontWritten_ = 0;
    Outgoing item = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (error && failure_) error = failure_;
    completeLater(std::move(item.completion), error);
    if (error) {
        fail(error);
        failQueued();
    } else if (socketClosed_) {
        failQueued();
    } else {
        writeNext();
    }
}

// Completes every queued send with the failure, in order. Only called while
// no write is in flight, so order with the in-flight one is kept.
void LoopbackConnection::failQueued() {
    std::error_code error = failure_ ? failure_ : std::error_code(asio::error::operation_aborted);
    frontWritten_ = 0;
    while (!outgoing_.empty()) {
        Outgoing item = std::move(outgoing_.front());
        outgoing_.pop_front();
        completeLater(std::move(item.completion), error);
    }
}

void LoopbackConnection::fail(std::error_code error) {
    if (failure_ || socketClosed_) return;
    failure_ = error;
    closeNow();
}

void LoopbackConnection::cancel() {
    if (cancelled_ || socketClosed_) return;
    cancelled_ = true;
    pendingReceive_ = nullptr;
    std::weak_ptr<LoopbackConnection> weak = weak_from_this();
    closeDeadline_ = scheduler_->after(closeGrace, [weak] {
        if (auto self = weak.lock()) self->closeNow();
    });
    writeNext();
}

void LoopbackConnection::abort(std::string farewell) {
    if (socketClosed_) return;
    cancelled_ = true;
    pendingReceive_ = nullptr;
    std::error_code ignored;
    if (!farewell.empty() && !writing_ && outgoing_.empty() && !finalQueued_) {
        // Closing on unread bytes resets the connection, which could destroy
        // the farewell before the peer reads it: read off what has come first.
        discardReadable();
        ::send(socket_.native_handle(), farewell.data(), farewell.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        // A reset: nothing of the connection stays behind in the kernel.
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    closeNow();
}

std::error_code LoopbackConnection::discardReadable() {
    auto& buffer = readBuffer();
    for (int i = 0; i < maxReadsPerWakeup; ++i) {
        std::error_code error;
        socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
        if (error) return error;
    }
    return {};
}

// Everything queued is out: end the write side, then read and discard what the
// peer still sends until it closes. Closing with unread bytes would reset the
// connection and could destroy the reply before the peer has read it.
void LoopbackConnection::drainThenClose() {
    if (draining_ || socketClosed_) return;
    draining_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    drainRead();
}

void LoopbackConnection::drainRead() {
    std::error_code error = discardReadable();
    if (error && !isWouldBlock(error)) return closeNow();
    waitReadable();
}

void LoopbackConnection::closeNow() {
    if (socketClosed_) return;
    socketClosed_ = true;
    closeDeadline_.cancel();
    pendingReceive_ = nullptr;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (!writing_) failQueued();
    reportEnded(failure_);
}

void LoopbackConnection::reportEnded(std::error_code error) {
    if (ended_) return;
    ended_ = true;
    EndedHandler handler = std::move(onEnded_);
    onEnded_ = nullptr;
    if (handler) asio::post(queue_.context(), [handler = std::move(handler), error] { handler(error); });
}

void LoopbackConnection::completeLater(SendCompletion completion, std::error_code error) {
    if (!completion) return;
    asio::post(queue_.context(), [completion = std::move(completion), error] { completion(error); });
}

// ---- LoopbackListener ----

std::shared_ptr<LoopbackListener> LoopbackListener::open(SerialQueue& queue, std::shared_ptr<Scheduler> scheduler,
                                                         uint16_t port) {
    const std::string context = "could not listen on 127.0.0.1:" + std::to_string(port);
    // Made by hand so the socket is close-on-exec from its first instant.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, utf8SystemCategory(), context);
    asio::ip::tcp::acceptor acceptor(queue.context());
    std::error_code error;
    acceptor.assign(asio::ip::tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        throw std::system_error(withUTF8Message(error), context);
    }
    // SO_REUSEADDR lets a restart bind past connections in TIME_WAIT; never
    // SO_REUSEPORT, which would let a second process share the port.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) acceptor.non_blocking(true, error);
    asio::ip::tcp::endpoint local;
    if (!error) local = acceptor.local_endpoint(error);
    if (error) throw std::system_error(withUTF8Message(error), context);
    uint16_t bound = local.port();
    return std::shared_ptr<LoopbackListener>(
        new LoopbackListener(queue, std::move(scheduler), std::move(acceptor), bound));
}

LoopbackListener::LoopbackListener(SerialQueue& queue, std::shared_ptr<Scheduler> scheduler,
                                   asio::ip::tcp::acceptor acceptor, uint16_t port)
    : queue_(queue), scheduler_(std::move(scheduler)), acceptor_(std::move(acceptor)), port_(port) {}

LoopbackListener::~LoopbackListener() {
    retry_.cancel();
}

void LoopbackListener::start(AcceptHandler onAccept) {
    onAccept_ = std::move(onAccept);
    waitForConnections();
}

void LoopbackListener::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    held_ = false;
    stoppedByHold_ = false;
    retry_.cancel();
    onAccept_ = nullptr;
    std::error_code ignored;
    acceptor_.close(ignored);
}

void LoopbackListener::waitForConnections() {
    if (cancelled_) return;
    acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read, [self = shared_from_this()](std::error_code error) {
        if (self->cancelled_ || error == asio::error::operation_aborted) return;
        if (error) {
            std::weak_ptr<LoopbackListener> weak = self;
            self->retry_ = self->scheduler_->after(acceptRetryDelay, [weak] {
                if (auto listener = weak.lock()) listener->waitForConnections();
            });
            return;
        }
        self->acceptReady();
    });
}

void LoopbackListener::release() {
    held_ = false;
    if (!stoppedByHold_ || cancelled_) return;
    stoppedByHold_ = false;
    std::weak_ptr<LoopbackListener> weak = weak_from_this();
    queue_.async([weak] {
        auto listener = weak.lock();
        if (listener && !listener->cancelled_) listener->acceptReady();
    });
}

void LoopbackListener::acceptReady() {
    for (int i = 0; i < maxAcceptsPerWakeup && !cancelled_; ++i) {
        if (held_ && waitingConnections(acceptor_.native_handle()) <= maxHeldBacklog) {
            stoppedByHold_ = true;
            return;
        }
        // accept4 gives the accepted socket close-on-exec atomically.
        int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK) break;
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                // Out of descriptors: the backlog stays readable, so pause
                // rather than spin.
                std::weak_ptr<LoopbackListener> weak = weak_from_this();
                retry_ = scheduler_->after(acceptRetryDelay, [weak] {
                    if (auto listener = weak.lock()) listener->waitForConnections();
                });
                return;
            }
            continue;  // the peer gave up before we accepted, or EINTR
        }
        asio::ip::tcp::socket socket(queue_.context());
        std::error_code error;
        socket.assign(asio::ip::tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<LoopbackConnection>(queue_, scheduler_, std::move(socket));
        if (onAccept_) onAccept_(std::move(connection));
        if (pauseRequested_) {
            pauseRequested_ = false;
            std::weak_ptr<LoopbackListener> weak = weak_from_this();
            queue_.async([weak] {
                auto listener = weak.lock();
                if (listener && !listener->cancelled_) listener->acceptReady();
            });
            return;
        }
    }
    waitForConnections();
}

}  // namespace scrivlet
