/*
 * Keeps each request's work items in the order they were added; cancel() calls cancel on every one
 * kept, and an unknown id is a no-op there and 0 in count().
 */
#include "host/RequestTimers.h"

namespace scrivlet {

void RequestTimers::add(const std::string& requestID, WorkItem item) { items_[requestID].push_back(std::move(item)); }

void RequestTimers::cancel(const std::string& requestID) {
    auto it = items_.find(requestID);
    if (it == items_.end()) return;
    for (const WorkItem& item : it->second) item.cancel();
    items_.erase(it);
}

size_t RequestTimers::count(const std::string& requestID) const {
    auto it = items_.find(requestID);
    return it == items_.end() ? 0 : it->second.size();
}

}  // namespace scrivlet
