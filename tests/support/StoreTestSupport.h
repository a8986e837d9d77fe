#pragma once
// Helpers shared by the store's tests.

#include "host/Store.h"
#include "support/Paths.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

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

// A store in a temporary folder whose clock reads `now`.
struct ClockedStore {
    static constexpr int64_t start = 1'700'000'000'000;
    TempDir dir;
    int64_t now = start;
    Store store{dir.path(), [this] { return now; }};
};

}  // namespace scrivlet::testing
