#pragma once

// The header of a WAL-mode database's shared index (the "-shm" file), which
// every connection of every program rewrites when it commits. It is read in
// SQLite's own mapping of the index, through the connection's file: reading
// takes no lock and opens no file, so a cached finding about the database can
// be checked against it on every request. (A descriptor of the index opened
// beside SQLite would drop SQLite's locks on it when closed: on Linux closing
// any descriptor of a file drops all of the process's POSIX locks on it.)

#include <array>
#include <cstdint>
#include <optional>

struct sqlite3;

namespace scrivlet {

struct WalIndexHeader {
    // The header's 48 bytes: its change counter, last frame, salts and
    // checksums. Equal marks mean that nothing was committed in between.
    using Mark = std::array<uint32_t, 12>;

    // The current mark of the connection's main database, read in the index
    // as SQLite has mapped it (at the connection's first read in WAL mode;
    // the file is never extended here); nothing while a commit is rewriting
    // the header, or before any connection has set the index up.
    static std::optional<Mark> mark(sqlite3* connection);
};

}  // namespace scrivlet
