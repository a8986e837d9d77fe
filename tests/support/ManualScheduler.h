#pragma once
// A Scheduler on virtual time for tests: nothing runs until the test advances
// the clock, and work runs on the thread that advances it.

#include "platform/Scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace scrivlet {

class ManualScheduler final : public Scheduler {
public:
    WorkItem after(std::chrono::milliseconds delay, std::function<void()> work) override;
    // Interval of at least 1 ms.
    WorkItem every(std::chrono::milliseconds interval, std::function<void()> work) override;

    // Moves virtual time forward by span, running every item that falls due on
    // the way in deadline order (ties in scheduling order), including items
    // scheduled by running items when they fall due within the span.
    void advance(std::chrono::milliseconds span);
    // Runs what is due now (also zero-delay items scheduled by those).
    void runDue();
    // Items scheduled and neither run (one-shot) nor cancelled.
    size_t pendingCount() const;
    // Virtual milliseconds since the scheduler was made.
    std::chrono::milliseconds now() const;

private:
    struct Entry {
        std::shared_ptr<WorkItem::State> state;
        std::function<void()> work;
        std::chrono::milliseconds interval{0};  // zero for one-shot
    };
    using Key = std::pair<int64_t, uint64_t>;  // deadline, scheduling order

    WorkItem schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval, std::function<void()> work);
    void runUntil(int64_t deadline);

    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    int64_t now_ = 0;
    uint64_t nextOrder_ = 0;
};

}  // namespace scrivlet
