#pragma once

#include <cstdint>

namespace scrivlet {

// Wall-clock milliseconds since 1970, truncated.
int64_t nowMillis();
// Wall-clock seconds since 2001-01-01 00:00:00 UTC, the notebook document's dates.
double nowSince2001();
// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace scrivlet
