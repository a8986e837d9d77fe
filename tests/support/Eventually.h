#pragma once
// Waits on real time, a few milliseconds between looks, for something another
// thread or program brings about.

#include "platform/SerialQueue.h"

#include <chrono>
#include <functional>
#include <thread>

namespace scrivlet::testing {

// A limit for what outside programs bring about (a desktop coming up, a
// window, a screen reader's words): long enough for a machine several times
// slower than ours, or as busy.
inline constexpr std::chrono::milliseconds kSlowMachine = std::chrono::minutes(1);

// True once check() holds; false when limit passes first.
template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// The same at a desktop's pace, where each look runs a program (xwininfo, dbus-send).
template <typename Check>
bool within(std::chrono::milliseconds limit, Check check) {
    return eventually(check, limit, std::chrono::milliseconds(100));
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
