/*
 * Reads the system wall clock, which can be set back, so differences between two readings may be
 * negative.
 */
#include "platform/Time.h"

#include <chrono>

namespace scrivlet {

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double nowSince2001() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - kSecondsFrom1970To2001;
}

}  // namespace scrivlet
