/*
 * Sends raw bytes to a loopback port and splits what comes back into HTTP/1.1 replies. request()
 * formats one request for exchange(), which connects, sends and then collects bytes until
 * completeRepliesLength() finds enough whole replies, the peer closes or the time is up;
 * parseReply() turns the result into status, headers and body. Where a reply ends is judged by
 * content-length alone. Separate helpers find a free port and count descriptors through /proc.
 */
#include "support/RawHTTP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace scrivlet::testing {

// Returns 0 while fewer than count replies are whole, otherwise the offset just past the last one.
// With a 40-byte head, blank line included, and content-length 5, the first reply ends at 45 and
// the next is looked for from there.
size_t completeRepliesLength(std::string_view raw, int count) {
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        size_t headEnd = raw.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) return 0;
        // Only the head is passed on, so the body is not copied at each check.
        auto reply = parseReply(raw.substr(at, headEnd + 4 - at));
        if (!reply) return 0;
        size_t length = 0;
        // A reply without content-length counts as having no body and ends at its blank line.
        if (auto it = reply->headers.find("content-length"); it != reply->headers.end()) length = std::stoull(it->second);
        if (raw.size() < headEnd + 4 + length) return 0;
        at = headEnd + 4 + length;
    }
    return at;
}

uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the kernel picks one and getsockname() reads it back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free loopback port");
    }
    // Closed before returning so that the caller's host can bind the number itself.
    close(fd);
    return ntohs(address.sin_port);
}

int connectLoopback(uint16_t port, int receiveTimeoutSeconds) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (receiveTimeoutSeconds > 0) {
        timeval timeout{receiveTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

std::string exchange(uint16_t port, std::string_view bytes, int timeoutMs, int untilReplies) {
    int fd = connectLoopback(port, 0);
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the peer may have answered before reading
        // everything, and that answer is still collected below.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        // The limit covers the whole exchange, not each read: with 5000 ms and data after 3000,
        // the next poll waits at most 2000.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
        if (untilReplies > 0 && completeRepliesLength(received, untilReplies) > 0) break;
    }
    close(fd);
    return received;
}

std::optional<RawReply> parseReply(std::string_view raw) {
    size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || raw.substr(0, 9).find("HTTP/1.1 ") != 0) return std::nullopt;
    RawReply reply;
    reply.raw = std::string(raw);
    // The prefix checked above is nine characters long, so the three digits of the status start at
    // index 9.
    reply.status = std::atoi(std::string(raw.substr(9, 3)).c_str());
    size_t line = raw.find("\r\n") + 2;
    // The last header's line break is the one at headEnd, so the search for a line end inside the
    // loop finds one.
    while (line < headEnd) {
        size_t end = raw.find("\r\n", line);
        std::string_view header = raw.substr(line, end - line);
        size_t colon = header.find(':');
        if (colon != std::string_view::npos) {
            std::string name(header.substr(0, colon));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // When a name is repeated, the last value replaces the earlier ones.
            reply.headers[name] = std::string(value);
        }
        line = end + 2;
    }
    std::string_view rest = raw.substr(headEnd + 4);
    if (auto length = reply.headers.find("content-length"); length != reply.headers.end()) {
        // A body that has not fully arrived is returned as far as it goes, since substr() stops at
        // the end.
        rest = rest.substr(0, std::stoull(length->second));
    }
    reply.body = std::string(rest);
    return reply;
}

RawReply request(uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                 const std::map<std::string, std::string>& headers) {
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
    bytes += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    bytes += body;
    // Waiting for one reply returns as soon as it is whole, even if the server keeps the
    // connection open; otherwise ten seconds is the limit.
    auto reply = parseReply(exchange(port, bytes, 10000, 1));
    if (!reply) throw std::runtime_error("no reply to " + std::string(method) + " " + std::string(target));
    return *reply;
}

int descriptorsOf(pid_t pid) {
    int count = 0;
    std::error_code error;
    // A process whose folder cannot be opened gives 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

int socketsOnPort(uint16_t port) {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        int fd = std::atoi(it->path().filename().c_str());
        sockaddr_in address{};
        socklen_t size = sizeof address;
        // Files and pipes fail getsockname() and drop out. An accepted connection has the
        // listener's port as its local port, so both are counted, while a client's end has a port
        // of its own.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port)
            ++count;
    }
    return count;
}

}  // namespace scrivlet::testing
