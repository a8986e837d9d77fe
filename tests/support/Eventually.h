#pragma once
// Waits on real time, a few milliseconds between looks, for something another
// thread brings about.

#include "platform/SerialQueue.h"

#include <chrono>
#include <functional>
#include <thread>

namespace scrivlet::testing {

// True once check() holds; false when limit passes first.
template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The same with condition read on queue, where the state it looks at lives.
inline bool eventuallyOn(SerialQueue& queue, const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return eventually(
        [&] {
            bool met = false;
            queue.sync([&] { met = condition(); });
            return met;
        },
        limit);
}

}  // namespace scrivlet::testing
