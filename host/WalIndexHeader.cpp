#include "host/WalIndexHeader.h"

#include <sqlite3.h>

#include <atomic>

namespace scrivlet {

namespace {

// SQLite keeps two copies of the header, one after the other: a writer
// rewrites the second, then the first, so a reader that reads the first, then
// the second, and finds them equal has read one whole header.
constexpr size_t kCopyWords = 12;
// Field offsets in words: the index format's version, and the byte that says
// the header has been set up.
constexpr size_t kVersionWord = 0;
constexpr size_t kInitWord = 3;
constexpr uint32_t kIndexVersion = 3007000;
// The size of the index's regions, as SQLite's WAL maps them.
constexpr int kRegionBytes = 32768;

WalIndexHeader::Mark copyAt(const uint32_t* words) {
    WalIndexHeader::Mark copy;
    for (size_t i = 0; i < kCopyWords; ++i) {
        copy[i] = std::atomic_ref<const uint32_t>(words[i]).load(std::memory_order_relaxed);
    }
    return copy;
}

}  // namespace

std::optional<WalIndexHeader::Mark> WalIndexHeader::mark(sqlite3* connection) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file)
        return std::nullopt;
    const sqlite3_io_methods* methods = file->pMethods;
    if (!methods || methods->iVersion < 2 || !methods->xShmMap) return std::nullopt;
    // Without extending: the first region as SQLite has mapped it for this
    // connection, valid until the connection closes its log.
    volatile void* region = nullptr;
    if (methods->xShmMap(file, 0, kRegionBytes, 0, &region) != SQLITE_OK || !region) return std::nullopt;
    const auto* words = static_cast<const uint32_t*>(const_cast<void*>(region));
    const Mark first = copyAt(words);
    std::atomic_thread_fence(std::memory_order_acquire);
    const Mark second = copyAt(words + kCopyWords);
    if (first != second) return std::nullopt;
    // The init flag is the word's first byte in memory, whatever the byte order.
    const auto init = reinterpret_cast<const unsigned char*>(&first[kInitWord])[0];
    if (first[kVersionWord] != kIndexVersion || init != 1) return std::nullopt;
    return first;
}

}  // namespace scrivlet
