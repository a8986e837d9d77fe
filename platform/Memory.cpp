/*
 * Sets two glibc malloc thresholds from one size; without glibc it does nothing.
 */
#include "platform/Memory.h"

#include <malloc.h>

#include <climits>

namespace scrivlet::memory {

void keepFreedMemoryUpTo(size_t bytes) {
#if defined(__GLIBC__)
    // mallopt takes an int, so larger sizes are capped.
    const int keep = bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
    mallopt(M_MMAP_THRESHOLD, keep / 2);
    mallopt(M_TRIM_THRESHOLD, keep);
#else
    (void)bytes;
#endif
}

}  // namespace scrivlet::memory
