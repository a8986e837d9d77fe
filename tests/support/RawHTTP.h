#pragma once
// A tiny blocking HTTP/1.1 client over loopback for tests: sends raw bytes,
// reads one reply (or everything until the server closes).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace scrivlet::testing {

struct RawReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;  // every byte received
};

// A loopback port that nothing listened on a moment ago (the kernel's pick),
// for a host that must be given a port number rather than 0.
uint16_t freeLoopbackPort();

// A blocking loopback connection; reads give up after the time-out (0: never).
// Throws when it cannot connect.
int connectLoopback(uint16_t port, int receiveTimeoutSeconds = 5);
// Opens a connection, sends bytes, reads until the peer closes, timeoutMs
// passes or, with untilReplies > 0, that many whole replies have arrived.
std::string exchange(uint16_t port, std::string_view bytes, int timeoutMs = 5000, int untilReplies = 0);
// Bytes of the whole replies at the start of raw (by content-length).
size_t completeRepliesLength(std::string_view raw, int count);
// Parses the first reply out of raw bytes (body by content-length, else to the end).
std::optional<RawReply> parseReply(std::string_view raw);

// Descriptors of this process that are sockets bound to port: a listener and
// the connections it accepted, in whatever state they are.
int socketsOnPort(uint16_t port);
// Descriptors the process holds now (its /proc/<pid>/fd entries).
int descriptorsOf(pid_t pid);

// One request; reads exactly one reply. Headers are added verbatim.
RawReply request(uint16_t port, std::string_view method, std::string_view target, std::string_view body = "",
                 const std::map<std::string, std::string>& headers = {});

}  // namespace scrivlet::testing
