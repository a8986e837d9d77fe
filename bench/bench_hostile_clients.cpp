// Clients that try to hold a running host, for bench/hostile-clients/run.
// Loopback only; every mode stops by itself.
//
//   bench_hostile_clients lockout <port> <token> [sockets] [seconds] [reconnect]
//     A stranger fills the connection cap with pipelined requests whose replies
//     it never reads (with reconnect 1, the default, it opens a new connection
//     for each one the host closes), while a paired tablet asks GET /api/status
//     twice a second. Prints how long the tablet got 503.
//   bench_hostile_clients bodies <port> <host-pid> [connections] [seconds]
//     Connections without a token send pipelined requests with 12 MB bodies to
//     /api/health and /api/pair and read nothing. Prints the host's RSS.
//   bench_hostile_clients upload <port> <token> [sockets]
//     A tablet's upload stops half-way while strangers open idle connections
//     past the cap; then it sends the rest. Prints the reply it got.
//   bench_hostile_clients trickle <port> <token> [seconds]
//     Two bodies trickle a byte every 5 s, one with the tablet's token and one
//     without; prints when the host closed each.

#include "support/RawHTTP.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// -1 when the host (or the descriptor limit) refuses it.
int connectTo(uint16_t port) {
    int fd = -1;
    try {
        fd = scrivlet::testing::connectLoopback(port, 0);
    } catch (const std::exception&) {
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes what the socket takes without blocking, up to limit bytes in all;
// false once the peer is gone.
bool writeSome(int fd, const std::string& bytes, size_t& offset, size_t& total, size_t limit) {
    while (total < limit) {
        size_t size = std::min(bytes.size() - offset, limit - total);
        ssize_t n = ::send(fd, bytes.data() + offset, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        offset = (offset + static_cast<size_t>(n)) % bytes.size();
        total += static_cast<size_t>(n);
    }
    return true;
}

// The host closed or reset the connection; nothing of it is read.
bool peerLeft(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// One request on a fresh connection; the status of its reply, 0 when none came.
int statusOf(uint16_t port, const std::string& request, int timeoutMs) {
    int fd = connectTo(port);
    if (fd < 0) return 0;
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char chunk[4096];
    while (reply.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::atoi(reply.c_str() + 9) : 0;
}

long rssMiB(int pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            long kib = 0;
            status >> kib;
            return kib / 1024;
        }
    }
    return -1;
}

// Sockets that send `bytes` over and over and never read; each one the host
// closes is replaced by a new connection, at most every 100 ms.
class Flood {
public:
    Flood(uint16_t port, size_t count, std::vector<std::string> requests, size_t budgetPerSocket,
          bool reconnect = true)
        : port_(port), requests_(std::move(requests)), budget_(budgetPerSocket), reconnect_(reconnect) {
        for (size_t i = 0; i < count; ++i) open(i);
    }
    ~Flood() {
        for (Socket& s : sockets_)
            if (s.fd >= 0) ::close(s.fd);
    }
    // One pass: top up every socket, replace the ones that were closed.
    void pass() {
        for (size_t i = 0; i < sockets_.size(); ++i) {
            Socket& s = sockets_[i];
            if (s.fd >= 0 && peerLeft(s.fd)) {
                ::close(s.fd);
                s.fd = -1;
                ++closedByHost;
            }
            if (s.fd < 0) {
                if (reconnect_) open(i);
                continue;
            }
            if (!writeSome(s.fd, request(i), s.offset, s.sent, budget_)) {
                ::close(s.fd);
                s.fd = -1;
                ++closedByHost;
            }
        }
        total = 0;
        for (const Socket& s : sockets_) total += s.sent;
        total += retired_;
    }
    size_t total = 0;
    size_t closedByHost = 0;

private:
    struct Socket {
        int fd = -1;
        size_t offset = 0;
        size_t sent = 0;
    };
    const std::string& request(size_t i) const { return requests_[i % requests_.size()]; }
    void open(size_t i) {
        if (sockets_.size() <= i) sockets_.resize(i + 1);
        retired_ += sockets_[i].sent;
        sockets_[i] = Socket{connectTo(port_)};
        if (sockets_[i].fd >= 0) setNonBlocking(sockets_[i].fd);
    }

    uint16_t port_;
    std::vector<std::string> requests_;
    size_t budget_;
    bool reconnect_;
    std::vector<Socket> sockets_;
    size_t retired_ = 0;
};

std::string repeated(const std::string& one, size_t atLeast) {
    std::string out;
    while (out.size() < atLeast) out += one;
    return out;
}

int lockout(uint16_t port, const std::string& token, size_t sockets, int seconds, bool reconnect) {
    const std::string status = "GET /api/status HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\n\r\n";
    if (statusOf(port, status, 2000) != 200) {
        std::fprintf(stderr, "lockout: the tablet's token does not work\n");
        return 1;
    }
    // About 200 MB over all sockets.
    Flood flood(port, sockets, {repeated("GET /x HTTP/1.1\r\nhost: x\r\n\r\n", 65536)}, (200u << 20) / sockets,
                reconnect);
    auto fillStart = Clock::now();
    for (int i = 0; i < 50; ++i) {
        flood.pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("stranger: %zu sockets (%s), %.0f MB sent in %.1f s\n", sockets,
                reconnect ? "reconnecting" : "not reconnecting", flood.total / 1e6, secondsSince(fillStart));

    std::atomic<bool> stop{false};
    std::thread stranger([&] {
        while (!stop) {
            flood.pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto start = Clock::now();
    int refused = 0;
    int other = 0;
    double firstOK = -1;
    while (secondsSince(start) < seconds) {
        int code = statusOf(port, status, 5000);
        if (code == 200) {
            firstOK = secondsSince(start);
            break;
        }
        if (code == 503) {
            ++refused;
        } else {
            ++other;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    stranger.join();
    if (firstOK >= 0) {
        std::printf("tablet: 200 after %.1f s (%d tries refused with 503, %d without a reply)\n", firstOK, refused,
                    other);
    } else {
        std::printf("tablet: still no 200 after %d s (%d tries refused with 503, %d without a reply)\n", seconds,
                    refused, other);
    }
    std::printf("stranger's connections closed by the host: %zu\n", flood.closedByHost);
    return 0;
}

int bodies(uint16_t port, int pid, size_t connections, int seconds) {
    const std::string body(12'000'000, ' ');
    const std::vector<std::string> requests = {
        "GET /api/health HTTP/1.1\r\nhost: x\r\ncontent-length: 12000000\r\n\r\n" + body,
        "POST /api/pair HTTP/1.1\r\nhost: x\r\ncontent-length: 12000000\r\n\r\n" + body,
    };
    long before = rssMiB(pid, "VmRSS:");
    Flood flood(port, connections, requests, SIZE_MAX);
    long highest = before;
    auto start = Clock::now();
    while (secondsSince(start) < seconds) {
        flood.pass();
        highest = std::max(highest, rssMiB(pid, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("%zu connections without a token, %.0f MB sent in %d s\n", connections, flood.total / 1e6, seconds);
    std::printf("host RSS: %ld MiB before, %ld MiB at most during, %ld MiB at the end (rise %ld MiB)\n", before,
                highest, rssMiB(pid, "VmRSS:"), highest - before);
    return 0;
}

int upload(uint16_t port, const std::string& token, size_t sockets) {
    const std::string boundary = "XyZ";
    const std::string head = "POST /api/submissions HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token +
                             "\r\ncontent-type: multipart/form-data; boundary=" + boundary +
                             "\r\ncontent-length: 2000000\r\n\r\n";
    int fd = connectTo(port);
    if (fd < 0) return 1;
    std::string half(1'000'000, 'u');
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Idle strangers, more than the cap holds.
    std::vector<int> idle;
    for (size_t i = 0; i < sockets; ++i) {
        int s = connectTo(port);
        if (s >= 0) idle.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool closed = peerLeft(fd);
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char chunk[512] = {};
    ssize_t n = ::recv(fd, chunk, sizeof chunk - 1, 0);
    std::string line = n > 0 ? std::string(chunk, static_cast<size_t>(n)) : "";
    line = line.substr(0, line.find("\r\n"));
    std::printf("upload after %zu idle strangers: %s\n", idle.size(),
                closed || line.empty() ? "closed by the host, no reply" : ("answered \"" + line + "\"").c_str());
    for (int s : idle) ::close(s);
    ::close(fd);
    return 0;
}

int trickle(uint16_t port, const std::string& token, int seconds) {
    struct Client {
        const char* name;
        int fd;
        double closedAt = -1;
    };
    const std::string head = "POST /api/submissions HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; "
                             "boundary=XyZ\r\ncontent-length: 1000\r\n";
    std::vector<Client> clients = {
        {"with the tablet's token", connectTo(port)},
        {"without a token", connectTo(port)},
    };
    const std::string withToken = head + "authorization: Bearer " + token + "\r\n\r\n";
    const std::string pairing = "POST /api/pair HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\n";
    ::send(clients[0].fd, withToken.data(), withToken.size(), MSG_NOSIGNAL);
    ::send(clients[1].fd, pairing.data(), pairing.size(), MSG_NOSIGNAL);
    auto start = Clock::now();
    auto nextByte = start;
    while (secondsSince(start) < seconds) {
        bool open = false;
        for (Client& c : clients) {
            if (c.closedAt >= 0) continue;
            if (peerLeft(c.fd)) {
                c.closedAt = secondsSince(start);
                continue;
            }
            open = true;
            if (Clock::now() >= nextByte) ::send(c.fd, " ", 1, MSG_NOSIGNAL);
        }
        if (!open) break;
        if (Clock::now() >= nextByte) nextByte += std::chrono::seconds(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (Client& c : clients) {
        if (c.closedAt >= 0) {
            std::printf("body %s, a byte every 5 s: closed by the host after %.1f s\n", c.name, c.closedAt);
        } else {
            std::printf("body %s, a byte every 5 s: still open after %d s\n", c.name, seconds);
        }
        ::close(c.fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench_hostile_clients lockout <port> <token> [sockets] [seconds] [reconnect]\n"
                     "       bench_hostile_clients bodies <port> <host-pid> [connections] [seconds]\n"
                     "       bench_hostile_clients upload <port> <token> [sockets]\n"
                     "       bench_hostile_clients trickle <port> <token> [seconds]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    if (mode == "lockout") {
        return lockout(port, argv[3], static_cast<size_t>(arg(4, 530)), static_cast<int>(arg(5, 90)), arg(6, 1) != 0);
    }
    if (mode == "bodies") return bodies(port, std::atoi(argv[3]), static_cast<size_t>(arg(4, 20)), static_cast<int>(arg(5, 10)));
    if (mode == "upload") return upload(port, argv[3], static_cast<size_t>(arg(4, 530)));
    if (mode == "trickle") return trickle(port, argv[3], static_cast<int>(arg(4, 60)));
    std::fprintf(stderr, "bench_hostile_clients: unknown mode %s\n", mode.c_str());
    return 2;
}
