/*
 * Converts fractional seconds to whole milliseconds, bounded at both ends.
 */
#include "platform/Scheduler.h"

#include <cmath>

namespace scrivlet {

std::chrono::milliseconds clampedMilliseconds(double seconds) {
    constexpr double kTenYearsMs = 10.0 * 365.25 * 24 * 3600 * 1000;
    if (std::isnan(seconds) || seconds <= 0) return std::chrono::milliseconds::zero();
    double ms = seconds * 1000.0;
    // Must precede the cast: converting a huge or infinite double to int64_t is undefined.
    if (ms >= kTenYearsMs) ms = kTenYearsMs;
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace scrivlet
