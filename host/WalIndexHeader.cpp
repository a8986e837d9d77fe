#include "host/WalIndexHeader.h"

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace scrivlet {

namespace {

// SQLite keeps two copies of the header, one after the other: a writer
// rewrites the second, then the first, so a reader that reads the first, then
// the second, and finds them equal has read one whole header.
constexpr size_t kCopyWords = 12;
constexpr size_t kMappedBytes = 2 * kCopyWords * sizeof(uint32_t);
// Field offsets in words: the index format's version, and the byte that says
// the header has been set up.
constexpr size_t kVersionWord = 0;
constexpr size_t kInitWord = 3;
constexpr uint32_t kIndexVersion = 3007000;

WalIndexHeader::Mark copyAt(const uint32_t* words) {
    WalIndexHeader::Mark copy;
    for (size_t i = 0; i < kCopyWords; ++i) {
        copy[i] = std::atomic_ref<const uint32_t>(words[i]).load(std::memory_order_relaxed);
    }
    return copy;
}

}  // namespace

std::optional<WalIndexHeader> WalIndexHeader::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    void* mapped = MAP_FAILED;
    // A page of the mapping past the file's end would fault when read.
    if (fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(kMappedBytes)) {
        mapped = mmap(nullptr, kMappedBytes, PROT_READ, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (mapped == MAP_FAILED) return std::nullopt;
    return WalIndexHeader(mapped);
}

WalIndexHeader::~WalIndexHeader() {
    if (mapped_) munmap(const_cast<void*>(mapped_), kMappedBytes);
}

WalIndexHeader::WalIndexHeader(WalIndexHeader&& other) noexcept : mapped_(std::exchange(other.mapped_, nullptr)) {}

WalIndexHeader& WalIndexHeader::operator=(WalIndexHeader&& other) noexcept {
    if (this != &other) {
        if (mapped_) munmap(const_cast<void*>(mapped_), kMappedBytes);
        mapped_ = std::exchange(other.mapped_, nullptr);
    }
    return *this;
}

std::optional<WalIndexHeader::Mark> WalIndexHeader::mark() const {
    if (!mapped_) return std::nullopt;
    const auto* words = static_cast<const uint32_t*>(mapped_);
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
