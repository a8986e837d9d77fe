#pragma once
// The delayed steps a scripted engine has scheduled, by request, so that
// cancelling a request stops every step of it still to run.

#include "platform/SerialQueue.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace scrivlet {

class RequestTimers {
public:
    void add(const std::string& requestID, WorkItem item);
    // Cancels the request's steps that have not run, and forgets them all.
    void cancel(const std::string& requestID);
    // Forgets the request's steps without cancelling any: its last one ran.
    void forget(const std::string& requestID) { items_.erase(requestID); }
    // The request's steps kept, run or not.
    size_t count(const std::string& requestID) const;

private:
    std::map<std::string, std::vector<WorkItem>> items_;
};

}  // namespace scrivlet
