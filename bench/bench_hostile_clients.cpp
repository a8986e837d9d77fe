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
//   bench_hostile_clients churn <port> <token> <host-pid> [rate] [seconds]
//     A stranger opens rate connections a second (600), each sending a POST
//     with a 100-byte body it never sends and never reading, and keeps each
//     open for 5 s, while a paired tablet asks for its status, backs up a
//     notebook and sends a page, and waits for each page's answer on its event
//     stream. Prints the host's descriptors at most and the tablet's results.
//   bench_hostile_clients pairfill <port> <token> [held] [rate] [seconds]
//     A stranger holds `held` connections (600) with a whole POST /api/pair
//     head and a 4,096-byte body that never comes, and opens rate more a
//     second (1,000) the same way, while a tablet asks GET /api/status on fresh
//     connections, on one kept-alive connection, and on fresh ones that send
//     their head 200 ms after connecting. Prints each one's answered share and
//     latency (p50, p99).

#include "support/HostHarness.h"
#include "support/RawHTTP.h"

#include <arpa/inet.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

// A connection that is being opened without waiting; -1 when no socket could be made.
int connectLater(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens `rate` connections a second that each send `bytes` once and never
// read, and keeps each open for `hold`, also when the host has closed its end.
class Churn {
public:
    Churn(uint16_t port, std::string bytes, double rate, std::chrono::milliseconds hold)
        : port_(port), bytes_(std::move(bytes)), rate_(rate), hold_(hold) {}
    ~Churn() {
        for (Socket& s : open_) ::close(s.fd);
    }
    // Opens n at once (the held ones).
    void openNow(size_t n, Clock::duration hold) {
        for (size_t i = 0; i < n; ++i) openOne(Clock::now() + hold);
    }
    void run(const std::atomic<bool>& stop) {
        auto start = Clock::now();
        size_t made = 0;
        size_t passes = 0;
        while (!stop) {
            auto due = static_cast<size_t>(secondsSince(start) * rate_);
            for (; made < due; ++made) openOne(Clock::now() + hold_);
            tidy(++passes % 20 == 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seconds = secondsSince(start);
    }
    size_t opened = 0;
    size_t failed = 0;  // the socket or connect failed at once
    size_t closedByHost = 0;
    double seconds = 0;

private:
    struct Socket {
        int fd;
        Clock::time_point until;
        bool sent;
        bool left = false;  // the host has closed or reset it
    };
    void openOne(Clock::time_point until) {
        int fd = connectLater(port_);
        if (fd < 0) {
            ++failed;
            return;
        }
        ++opened;
        open_.push_back(Socket{fd, until, false});
        trySend(open_.back());
    }
    void trySend(Socket& s) {
        if (s.sent) return;
        ssize_t n = ::send(s.fd, bytes_.data(), bytes_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(bytes_.size())) s.sent = true;
    }
    void tidy(bool look) {
        auto now = Clock::now();
        std::deque<Socket> kept;
        for (Socket& s : open_) {
            trySend(s);
            if (s.until <= now) {
                ::close(s.fd);
            } else {
                kept.push_back(s);
            }
        }
        open_.swap(kept);
        if (!look) return;
        // One poll over all of them.
        std::vector<pollfd> polls;
        std::vector<Socket*> of;
        for (Socket& s : open_) {
            if (s.left) continue;
            polls.push_back(pollfd{s.fd, POLLRDHUP, 0});
            of.push_back(&s);
        }
        if (polls.empty() || ::poll(polls.data(), polls.size(), 0) <= 0) return;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                of[i]->left = true;
                ++closedByHost;
            }
        }
    }

    uint16_t port_;
    std::string bytes_;
    double rate_;
    std::chrono::milliseconds hold_;
    std::deque<Socket> open_;
};

struct Tally {
    std::vector<double> millis;  // of the answered ones
    size_t asked = 0;
    std::map<int, size_t> codes;  // 0: no reply
    void add(int code, double ms, bool answered) {
        ++asked;
        ++codes[code];
        if (answered) millis.push_back(ms);
    }
    std::string summary() {
        std::sort(millis.begin(), millis.end());
        auto at = [&](double q) {
            return millis.empty() ? 0.0 : millis[std::min(millis.size() - 1, static_cast<size_t>(q * millis.size()))];
        };
        char line[256];
        std::snprintf(line, sizeof line, "%zu/%zu answered (%.1f %%), p50 %.1f ms, p99 %.1f ms", millis.size(), asked,
                      asked ? 100.0 * millis.size() / asked : 0.0, at(0.5), at(0.99));
        std::string out = line;
        for (auto [code, n] : codes) out += ", " + std::to_string(n) + "x" + (code ? std::to_string(code) : "none");
        return out;
    }
};

// One request on a fresh connection, read to its whole reply's status line.
// delay: between connecting and sending the head.
int askFresh(uint16_t port, const std::string& request, int timeoutMs, std::chrono::milliseconds delay = {}) {
    int fd = connectTo(port);
    if (fd < 0) return 0;
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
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

// A kept-alive connection: each ask reads one whole reply; 0 when the
// connection ended without one (it is then opened again for the next ask).
class KeptAlive {
public:
    explicit KeptAlive(uint16_t port) : port_(port) {}
    ~KeptAlive() {
        if (fd_ >= 0) ::close(fd_);
    }
    int ask(const std::string& request, int timeoutMs) {
        if (fd_ < 0) {
            fd_ = connectTo(port_);
            if (fd_ < 0) return 0;
            timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char chunk[4096];
        for (;;) {
            size_t end = reply.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = reply.find("content-length: ");
                size_t length = at < end ? std::stoul(reply.substr(at + 16)) : 0;
                if (reply.size() >= end + 4 + length) break;
            }
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                return 0;
            }
            reply.append(chunk, static_cast<size_t>(n));
        }
        return std::atoi(reply.c_str() + 9);
    }

private:
    uint16_t port_;
    int fd_ = -1;
};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string authorized(const std::string& method, const std::string& target, const std::string& token,
                       const std::string& extraHeaders = "", const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\n" + extraHeaders +
           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int churn(uint16_t port, const std::string& token, int pid, double rate, int seconds) {
    const std::string status = authorized("GET", "/api/status", token);
    if (askFresh(port, status, 2000) != 200) {
        std::fprintf(stderr, "churn: the tablet's token does not work\n");
        return 1;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    Churn stranger(port, "POST /x HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n", rate,
                   std::chrono::milliseconds(5000));
    std::atomic<bool> stop{false};
    std::atomic<int> highest{scrivlet::testing::descriptorsOf(pid)};
    const int before = highest;
    // The answers arrive on the tablet's event stream, opened before the stranger.
    auto events = scrivlet::testing::StreamClient::events(port, token);
    std::thread strangerThread([&] { stranger.run(stop); });
    std::thread watcher([&] {
        while (!stop) {
            highest = std::max(highest.load(), scrivlet::testing::descriptorsOf(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the stranger reach its pace
    Tally statuses, backups, pages;
    std::vector<std::string> accepted;  // request ids of the pages
    const std::string png = scrivlet::testing::pngHead(800, 600, 4096);
    auto start = Clock::now();
    int n = 0;
    while (secondsSince(start) < seconds) {
        ++n;
        auto t = Clock::now();
        int code = askFresh(port, status, 5000);
        statuses.add(code, millisSince(t), code == 200);
        const std::string notebook = "nb" + std::to_string(n);
        t = Clock::now();
        code = askFresh(port,
                        authorized("PUT", "/api/sync/notebooks/" + notebook, token,
                                   "content-type: application/json\r\n",
                                   "{\"title\":\"Churn\",\"id\":\"" + notebook +
                                       "\",\"hostID\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"folder\":\"churn\","
                                       "\"createdAt\":1.25,\"updatedAt\":2.5,\"pageCount\":1}"),
                        5000);
        backups.add(code, millisSince(t), code == 200);
        if (n % 4 == 1) {
            askFresh(port, authorized("PUT", "/api/notebooks/" + notebook, token, "", "{}"), 5000);
            const std::string body = scrivlet::testing::multipartBody(
                scrivlet::testing::submissionForm("r" + std::to_string(n), notebook, png));
            t = Clock::now();
            code = askFresh(port,
                            authorized("POST", "/api/submissions", token,
                                       "content-type: multipart/form-data; boundary=XyZ\r\n", body),
                            5000);
            pages.add(code, millisSince(t), code == 202);
            if (code == 202) accepted.push_back("r" + std::to_string(n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Each accepted page's last state, while the stranger still runs.
    std::map<std::string, std::string> settled;
    auto readStates = [&](const std::string& text) {
        settled.clear();
        for (size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 6)) {
            auto event = scrivlet::Json::parse(text.substr(at + 6, text.find('\n', at) - at - 6), nullptr, false);
            if (!event.is_object() || !event.contains("state") || !event.contains("request_id")) continue;
            std::string state = event["state"].is_string() ? event["state"].get<std::string>() : "";
            if (state == "answered" || state == "failed")
                settled[event["request_id"].is_string() ? event["request_id"].get<std::string>() : ""] = state;
        }
        size_t done = 0;
        for (const std::string& id : accepted) done += settled.count(id);
        return done == accepted.size();
    };
    events->readUntil(readStates, std::chrono::seconds(20));
    stop = true;
    strangerThread.join();
    watcher.join();
    size_t answered = 0;
    size_t failed = 0;
    for (const std::string& id : accepted) {
        auto it = settled.find(id);
        if (it == settled.end()) continue;
        (it->second == "answered" ? answered : failed)++;
    }
    std::printf("stranger: %zu connections in %.1f s (%.0f a second), %zu failed to open, %zu closed by the host\n",
                stranger.opened, stranger.seconds, stranger.opened / std::max(stranger.seconds, 0.001),
                stranger.failed, stranger.closedByHost);
    std::printf("host descriptors: %d before, %d at most\n", before, highest.load());
    std::printf("tablet status: %s\n", statuses.summary().c_str());
    std::printf("tablet backup: %s\n", backups.summary().c_str());
    std::printf("tablet page:   %s\n", pages.summary().c_str());
    std::printf("tablet answers: %zu answered, %zu failed, %zu still open of %zu pages accepted\n", answered, failed,
                accepted.size() - answered - failed, accepted.size());
    return 0;
}

int pairfill(uint16_t port, const std::string& token, size_t held, double rate, int seconds) {
    const std::string status = authorized("GET", "/api/status", token);
    if (askFresh(port, status, 2000) != 200) {
        std::fprintf(stderr, "pairfill: the tablet's token does not work\n");
        return 1;
    }
    Churn stranger(port, "POST /api/pair HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 4096\r\n\r\n",
                   rate, std::chrono::milliseconds(5000));
    stranger.openNow(held, std::chrono::seconds(seconds + 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> stop{false};
    std::thread strangerThread([&] { stranger.run(stop); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Tally fresh, kept, delayed;
    std::mutex mutex;
    auto start = Clock::now();
    std::thread keptThread([&] {
        KeptAlive connection(port);
        while (secondsSince(start) < seconds) {
            auto t = Clock::now();
            int code = connection.ask(status, 5000);
            {
                std::lock_guard lock(mutex);
                kept.add(code, millisSince(t), code == 200);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread delayedThread([&] {
        while (secondsSince(start) < seconds) {
            auto t = Clock::now();
            int code = askFresh(port, status, 5000, std::chrono::milliseconds(200));
            {
                std::lock_guard lock(mutex);
                delayed.add(code, millisSince(t) - 200, code == 200);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    while (secondsSince(start) < seconds) {
        auto t = Clock::now();
        int code = askFresh(port, status, 5000);
        {
            std::lock_guard lock(mutex);
            fresh.add(code, millisSince(t), code == 200);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    keptThread.join();
    delayedThread.join();
    stop = true;
    strangerThread.join();
    std::printf("stranger: %zu held + churn, %zu connections in all over %.1f s, %zu closed by the host\n", held,
                stranger.opened, stranger.seconds, stranger.closedByHost);
    std::printf("tablet status, fresh connection:      %s\n", fresh.summary().c_str());
    std::printf("tablet status, kept-alive, first try: %s\n", kept.summary().c_str());
    std::printf("tablet status, head after 200 ms:     %s\n", delayed.summary().c_str());
    return 0;
}

int lockout(uint16_t port, const std::string& token, size_t sockets, int seconds, bool reconnect) {
    const std::string status = "GET /api/status HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\n\r\n";
    if (askFresh(port, status, 2000) != 200) {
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
        int code = askFresh(port, status, 5000);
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
                     "       bench_hostile_clients trickle <port> <token> [seconds]\n"
                     "       bench_hostile_clients churn <port> <token> <host-pid> [rate] [seconds]\n"
                     "       bench_hostile_clients pairfill <port> <token> [held] [rate] [seconds]\n");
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
    if (mode == "churn") {
        if (argc < 5) return 2;
        return churn(port, argv[3], std::atoi(argv[4]), static_cast<double>(arg(5, 600)), static_cast<int>(arg(6, 10)));
    }
    if (mode == "pairfill") {
        return pairfill(port, argv[3], static_cast<size_t>(arg(4, 600)), static_cast<double>(arg(5, 1000)),
                        static_cast<int>(arg(6, 10)));
    }
    std::fprintf(stderr, "bench_hostile_clients: unknown mode %s\n", mode.c_str());
    return 2;
}
