#include "kit/HostConnections.h"

#include "kit/HostAPI.h"

#include <utility>

namespace scrivlet {
namespace hostclient {

Channel::Channel() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        throw TransportError(TransportError::Code::unknown, "libcurl could not be initialised");
    }
    // One transfer at a time runs on a channel, so one connection is all it keeps.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Channel::~Channel() {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);  // closes the kept connection
}

std::unique_ptr<Channel> ConnectionPool::take(const std::string& origin) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if ((*it)->origin != origin) continue;
            std::unique_ptr<Channel> channel = std::move(*it);
            idle_.erase(std::next(it).base());
            return channel;
        }
    }
    auto channel = std::make_unique<Channel>();
    channel->origin = origin;
    return channel;
}

void ConnectionPool::keep(std::unique_ptr<Channel> channel) {
    std::unique_ptr<Channel> closed;
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(channel));
        if (idle_.size() > kMaxIdle) {
            closed = std::move(idle_.front());
            idle_.erase(idle_.begin());
        }
    }
    // `closed` closes its connection here, outside the lock.
}

std::shared_ptr<ConnectionPool> newConnectionPool() { return std::make_shared<ConnectionPool>(); }

}  // namespace hostclient
}  // namespace scrivlet
