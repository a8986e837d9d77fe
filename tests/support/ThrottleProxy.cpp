/*
 * Accepts connections on a loopback port, opens one to the target for each, and carries the bytes
 * through two Pipes, one per direction. A single thread does all of it in passes: wait in poll,
 * accept, read into the buffers, send what delay and rate allow, close what is finished. The
 * sockets and buffers belong to that thread alone while it runs; callers reach it through atomics,
 * which it looks at again in each pass. stop() has to join the thread before it closes the
 * listener.
 */
#include "support/ThrottleProxy.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace scrivlet::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Also the most that one read takes, with or without a delay.
constexpr size_t kBufferBytes = 16 * 1024;
// With a delay the proxy holds what is in flight, as a long fast link does.
constexpr size_t kDelayedBufferBytes = 8 * 1024 * 1024;
constexpr int kSocketBufferBytes = 32 * 1024;

// Port 0 makes bind choose a free port.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The results are ignored: a socket that keeps its default sizes still works, with more bytes
// queued in the kernel.
void smallBuffers(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
}

}  // namespace

// One direction of one connection: bytes read from `from` wait in `buffer`
// until their delay is over and the rate lets them go to `to`.
struct ThrottleProxy::Pipe {
    // Each socket is `from` in one Pipe of a pair and `to` in the other, so closing both ends of
    // one Pipe closes the connection.
    int from = -1;
    int to = -1;
    bool toClient = false;
    Clock::time_point opensAt;  // nothing leaves before the handshake's round trip
    std::string buffer;
    // ready and the sizes in arrivals add up to buffer.size().
    size_t ready = 0;  // bytes at the front of buffer whose delay is over
    std::deque<std::pair<Clock::time_point, size_t>> arrivals;  // the rest: when each read may leave
    // Bytes the rate allows right now; the fraction is kept, so slow rates lose nothing to
    // rounding. Unused when the rate is 0.
    double credit = 0;
    bool ended = false;  // `from` reached its end or failed
};

ThrottleProxy::ThrottleProxy(uint16_t targetPort, size_t bytesPerSecond, std::chrono::milliseconds delay)
    : targetPort_(targetPort), rate_(bytesPerSecond), delay_(std::max(delay, std::chrono::milliseconds(0))) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("proxy: no socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, because accepted sockets take their buffer sizes from the listener.
    smallBuffers(listener_);
    sockaddr_in address = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("proxy: cannot listen");
    }
    // Bound to port 0, so the port really given has to be asked for.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last: run() needs the listener, and a throw above leaves no thread behind.
    thread_ = std::thread([this] { run(); });
}

ThrottleProxy::~ThrottleProxy() { stop(); }

// The thread sees the flag after at most one short poll, frozen or not. A second call finds
// nothing to join or close.
void ThrottleProxy::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void ThrottleProxy::run() {
    const size_t capacity = delay_.count() > 0 ? kDelayedBufferBytes : kBufferBytes;
    std::vector<Pipe> pipes;  // pairs: [2k] client -> target, [2k + 1] target -> client
    auto last = Clock::now();
    while (!stopping_) {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        const bool frozen = frozen_;
        // At most 5 ms, since earned credit, a thaw and stopping_ raise no event that would wake
        // poll.
        int timeout = 5;
        for (Pipe& pipe : pipes) {
            short events = 0;
            if (!frozen && !pipe.ended && pipe.buffer.size() < capacity) events |= POLLIN;
            fds.push_back({pipe.from, events, 0});
            if (!frozen && !pipe.arrivals.empty()) {
                // Rounded up, so that poll does not wake just before the bytes are due: 1.2 ms
                // left waits 2 ms, 40 ms left waits 5, and overdue bytes do not wait.
                auto due = std::chrono::ceil<std::chrono::milliseconds>(pipe.arrivals.front().first - Clock::now());
                timeout = std::clamp(static_cast<int>(due.count()), 0, timeout);
            }
        }
        ::poll(fds.data(), fds.size(), timeout);
        // One connection a pass; others stay in the listen queue and wake the next poll. This goes
        // on while frozen.
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                smallBuffers(target);
                sockaddr_in address = loopback(targetPort_);
                // The connect blocks; the socket becomes non-blocking only afterwards, as the
                // reads below need. If the target refuses, the client is closed and not counted.
                if (target >= 0 && ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    ::fcntl(target, F_SETFL, ::fcntl(target, F_GETFL) | O_NONBLOCK);
                    Pipe up;
                    up.from = client;
                    up.to = target;
                    up.opensAt = Clock::now() + 2 * delay_;
                    Pipe down = up;
                    std::swap(down.from, down.to);
                    down.toClient = true;
                    pipes.push_back(std::move(up));
                    pipes.push_back(std::move(down));
                    ++accepted_;
                    open_ = pipes.size() / 2;
                } else {
                    if (target >= 0) ::close(target);
                    ::close(client);
                }
            }
        }
        auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - last).count();
        // Updated in frozen passes too, so a freeze earns no credit.
        last = now;
        for (Pipe& pipe : pipes) {
            if (frozen || pipe.ended) continue;
            if (pipe.buffer.size() < capacity) {
                char chunk[kBufferBytes];
                ssize_t got = ::recv(pipe.from, chunk, std::min(kBufferBytes, capacity - pipe.buffer.size()), 0);
                if (got > 0) {
                    pipe.buffer.append(chunk, static_cast<size_t>(got));
                    // With a delay of 50 ms and a connection made at 0, opensAt is 100: bytes read
                    // at 3 may leave at 150, bytes read at 200 at 250.
                    if (delay_.count() > 0)
                        pipe.arrivals.emplace_back(std::max(now, pipe.opensAt) + delay_, static_cast<size_t>(got));
                    else
                        pipe.ready += static_cast<size_t>(got);
                } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    pipe.ended = true;
                }
            }
        }
        for (Pipe& pipe : pipes) {
            if (frozen) break;
            // Due times never go down within a Pipe, so looking at the front is enough.
            while (!pipe.arrivals.empty() && pipe.arrivals.front().first <= now) {
                pipe.ready += pipe.arrivals.front().second;
                pipe.arrivals.pop_front();
            }
            size_t allowed = pipe.ready;
            // At 20000 bytes a second a pass of 5 ms earns 100 bytes, and savings stop at 2001.
            // The added 1 lets a rate below 10 still reach a whole byte.
            if (rate_ > 0) {
                // At most a tenth of a second's worth saved up.
                pipe.credit = std::min(pipe.credit + elapsed * static_cast<double>(rate_), rate_ / 10.0 + 1);
                allowed = std::min(allowed, static_cast<size_t>(pipe.credit));
            }
            if (allowed == 0) continue;
            // A closed receiver gives an error here, not SIGPIPE. What was not sent stays in the
            // buffer for a later pass.
            ssize_t sent = ::send(pipe.to, pipe.buffer.data(), allowed, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                pipe.buffer.erase(0, static_cast<size_t>(sent));
                pipe.ready -= static_cast<size_t>(sent);
                if (rate_ > 0) pipe.credit -= static_cast<double>(sent);
                if (pipe.toClient) toClients_ += static_cast<size_t>(sent);
            }
        }
        // A connection whose sides have both ended, and been forwarded, is closed.
        for (size_t k = 0; k + 1 < pipes.size();) {
            Pipe& up = pipes[k];
            Pipe& down = pipes[k + 1];
            // One direction that has ended and drained is enough: both sockets close, and bytes
            // still waiting the other way are dropped.
            if ((up.ended && up.buffer.empty()) || (down.ended && down.buffer.empty())) {
                ::close(up.from);
                ::close(up.to);
                // Erasing the pair moves the next one to k, so k stays; up and down are invalid
                // from here.
                pipes.erase(pipes.begin() + static_cast<ptrdiff_t>(k), pipes.begin() + static_cast<ptrdiff_t>(k + 2));
                open_ = pipes.size() / 2;
            } else {
                k += 2;
            }
        }
    }
    // Bytes still buffered at the stop are not sent.
    for (size_t k = 0; k + 1 < pipes.size(); k += 2) {
        ::close(pipes[k].from);
        ::close(pipes[k].to);
    }
    open_ = 0;
}

}  // namespace scrivlet::testing
