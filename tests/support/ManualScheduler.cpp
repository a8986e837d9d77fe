/*
 * Keeps work in a map ordered by virtual deadline and runs it on the thread that moves the clock.
 * after() and every() both queue through schedule(); advance() and runDue() differ only in the
 * deadline they hand to runUntil(), the one place that runs work. The mutex guards the map, the
 * clock and the order counter, but is released while work runs, so work may itself schedule or ask
 * for the time.
 */
#include "support/ManualScheduler.h"

namespace scrivlet {

WorkItem ManualScheduler::after(std::chrono::milliseconds delay, std::function<void()> work) {
    return schedule(std::max(delay, std::chrono::milliseconds::zero()), std::chrono::milliseconds::zero(),
                    std::move(work));
}

WorkItem ManualScheduler::every(std::chrono::milliseconds interval, std::function<void()> work) {
    interval = std::max(interval, std::chrono::milliseconds(1));
    return schedule(interval, interval, std::move(work));
}

WorkItem ManualScheduler::schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                                   std::function<void()> work) {
    WorkItem item = WorkItem::make();
    // Empty work is not queued, though the caller still gets a valid item back.
    if (!work) return item;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace(Key{now_ + delay.count(), nextOrder_++}, Entry{item.state_, std::move(work), interval});
    return item;
}

void ManualScheduler::runUntil(int64_t deadline) {
    for (;;) {
        Entry entry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.begin();
            while (it != entries_.end() && it->second.state->cancelled.load()) it = entries_.erase(it);
            if (it == entries_.end() || it->first.first > deadline) break;
            // The clock stands at the item's own deadline while it runs: after(5) called by an
            // item due at 10 lands at 15, even within advance(100).
            now_ = std::max(now_, it->first.first);
            entry = std::move(it->second);
            entries_.erase(it);
            // every(10) advanced by 35 runs at 10, 20 and 30 and leaves its next run queued at 40.
            if (entry.interval.count() > 0) {
                // Re-queue before running, so the step may cancel itself.
                entries_.emplace(Key{now_ + entry.interval.count(), nextOrder_++}, entry);
            }
        }
        entry.work();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = std::max(now_, deadline);
}

void ManualScheduler::advance(std::chrono::milliseconds span) {
    int64_t target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target = now_ + std::max(span, std::chrono::milliseconds::zero()).count();
    }
    runUntil(target);
}

void ManualScheduler::runDue() {
    int64_t target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target = now_;
    }
    runUntil(target);
}

size_t ManualScheduler::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& [key, entry] : entries_)
        if (!entry.state->cancelled.load()) ++count;
    return count;
}

std::chrono::milliseconds ManualScheduler::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::milliseconds(now_);
}

}  // namespace scrivlet
