#pragma once
// Helpers shared by the store's tests.

#include "host/Store.h"
#include "support/Paths.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace scrivlet::testing {

// The message of the StoreError f throws, or "(no error)".
template <typename F>
std::string storeErrorOf(F&& f) {
    try {
        f();
    } catch (const StoreError& e) {
        return e.what();
    }
    return "(no error)";
}

// Permission bits of path; 0 when it does not exist.
inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The POSIX locks process pid holds on path, as /proc/locks lists them
// ("READ 128 128" for each), matched by the file's inode; "" when none.
// The kernel writes that list a page at a time, so while other processes
// take and drop locks one reading can show an entry twice or skip one: a
// process holds one lock per range, and only a reading that the next one
// repeats is taken.
inline std::string posixLocksOn(pid_t pid, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    const std::string inode = ":" + std::to_string(st.st_ino);
    auto read = [&] {
        std::ifstream locks("/proc/locks");
        std::string line, found, last;
        while (std::getline(locks, line)) {
            std::istringstream fields(line);
            std::string number, kind, advisory, access, owner, file, start, end;
            fields >> number >> kind;
            if (kind == "->") fields >> kind;  // a lock waited for
            fields >> advisory >> access >> owner >> file >> start >> end;
            if (kind != "POSIX" || owner != std::to_string(pid) || !file.ends_with(inode)) continue;
            const std::string lock = access + " " + start + " " + end;
            if (lock == last) continue;  // the same entry again, from the next page
            if (!found.empty()) found += "; ";
            found += lock;
            last = lock;
        }
        return found;
    };
    std::string reading = read();
    for (int tries = 0; tries < 50; ++tries) {
        std::string again = read();
        if (again == reading) break;
        reading = std::move(again);
    }
    return reading;
}

// A store in a temporary folder whose clock reads `now`.
struct ClockedStore {
    static constexpr int64_t start = 1'700'000'000'000;
    TempDir dir;
    int64_t now = start;
    Store store{dir.path(), [this] { return now; }};
};

}  // namespace scrivlet::testing
