#pragma once
// A loopback proxy for tests of slow, distant and sleeping links: it forwards
// each connection to a target port on 127.0.0.1 at a fixed rate in each
// direction, after a fixed delay in each direction, or, frozen, forwards
// nothing either way while keeping both sides open (what a tablet asleep
// behind a relay looks like to the host). Without a delay its own buffers are
// small, so the backlog stays with the sender as on a real slow link.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace scrivlet::testing {

class ThrottleProxy {
public:
    // bytesPerSecond: each direction of each connection; 0: as fast as it goes.
    // delay: how late each byte arrives, in each direction. A new connection
    // also waits one round trip (twice the delay) before its first bytes leave,
    // as a TCP handshake over such a link would.
    ThrottleProxy(uint16_t targetPort, size_t bytesPerSecond,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~ThrottleProxy();
    ThrottleProxy(const ThrottleProxy&) = delete;
    ThrottleProxy& operator=(const ThrottleProxy&) = delete;

    uint16_t port() const { return port_; }
    // Frozen: nothing more is read or written on either side of any
    // connection, and none is closed. Applies to later connections too.
    void freeze(bool frozen) { frozen_ = frozen; }
    // Bytes forwarded from the target to the clients so far.
    size_t bytesToClients() const { return toClients_; }
    // Connections accepted from clients so far, and those still open.
    size_t connectionsAccepted() const { return accepted_; }
    size_t connectionsOpen() const { return open_; }
    // Closes every connection and stops; also done by the destructor.
    void stop();

private:
    struct Pipe;
    void run();

    uint16_t targetPort_;
    size_t rate_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> frozen_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> toClients_{0};
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> open_{0};
    std::thread thread_;
};

}  // namespace scrivlet::testing
