#pragma once
// Delayed steps go through a Scheduler so tests can run them on virtual time.

#include "platform/SerialQueue.h"

#include <chrono>
#include <functional>

namespace scrivlet {

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual WorkItem after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual WorkItem every(std::chrono::milliseconds interval, std::function<void()> work) = 0;
};

// The real scheduler: timers on a serial queue.
class QueueScheduler final : public Scheduler {
public:
    explicit QueueScheduler(SerialQueue& queue) : queue_(queue) {}
    WorkItem after(std::chrono::milliseconds delay, std::function<void()> work) override {
        return queue_.after(delay, std::move(work));
    }
    WorkItem every(std::chrono::milliseconds interval, std::function<void()> work) override {
        return queue_.every(interval, std::move(work));
    }

private:
    SerialQueue& queue_;
};

// Durations from settings are clamped so chrono arithmetic cannot overflow:
// seconds (possibly fractional, possibly huge) to milliseconds within ten years.
std::chrono::milliseconds clampedMilliseconds(double seconds);

}  // namespace scrivlet
