#pragma once
// How much freed memory the C library's heaps keep for the next allocation.

#include <cstddef>

namespace scrivlet::memory {

// Lets each heap keep up to bytes of freed memory before handing it back to
// the kernel, and serves blocks below half of it from the heap, as glibc's
// own rule would once such a block had been freed. By default a heap hands
// back its free top as soon as it passes 128 KiB, with a madvise that flushes
// the page tables of every core; a thread that takes and frees a few MiB in
// turn (an event replay, page after page) then spends most of its time there
// and in faulting the pages in again. Process-wide; calling it again is harmless.
void keepFreedMemoryUpTo(size_t bytes);

}  // namespace scrivlet::memory
