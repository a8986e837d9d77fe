#pragma once

// A read-only view of the header of a WAL-mode database's shared index (the
// "-shm" file), which every connection of every program rewrites when it
// commits. Reading it takes no lock and no system call, so a cached finding
// about the database can be checked against it on every request.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace scrivlet {

class WalIndexHeader {
public:
    // The header's 48 bytes: its change counter, last frame, salts and
    // checksums. Equal marks mean that nothing was committed in between.
    using Mark = std::array<uint32_t, 12>;

    // Maps the header of the index file at path; nothing when the file cannot
    // be opened or is too short to hold it.
    static std::optional<WalIndexHeader> open(const std::string& path);
    ~WalIndexHeader();
    WalIndexHeader(WalIndexHeader&& other) noexcept;
    WalIndexHeader& operator=(WalIndexHeader&& other) noexcept;
    WalIndexHeader(const WalIndexHeader&) = delete;
    WalIndexHeader& operator=(const WalIndexHeader&) = delete;

    // The current mark; nothing while a commit is rewriting the header, or
    // before any connection has set the index up.
    std::optional<Mark> mark() const;

private:
    explicit WalIndexHeader(const void* mapped) : mapped_(mapped) {}
    const void* mapped_ = nullptr;
};

}  // namespace scrivlet
