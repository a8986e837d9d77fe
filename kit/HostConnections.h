#pragma once
// The connections one session keeps between its calls. Each kept connection
// lives in a channel, an easy handle on a multi handle of its own whose
// connection cache holds the connection open; a call takes a channel for
// itself alone, so no libcurl handle is ever used by two threads at once.
// (libcurl's shared connection cache does not support concurrent threads.)

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace scrivlet {
namespace hostclient {

struct Channel {
    // Throws TransportError(unknown) when libcurl cannot make the handles.
    Channel();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string origin;  // "scheme://host:port" of its last transfer
};

class ConnectionPool {
public:
    // Idle channels kept at most; beyond them the least recently used closes.
    static constexpr size_t kMaxIdle = 6;

    // The channel most recently used for origin, or a new one.
    std::unique_ptr<Channel> take(const std::string& origin);
    // Keeps a channel after a call that ended cleanly, its options reset.
    void keep(std::unique_ptr<Channel> channel);

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Channel>> idle_;  // least recently used first
};

}  // namespace hostclient
}  // namespace scrivlet
