#pragma once
// Entries that are not regular files, put where a program expects one: what
// an owner's sync tool or a stray link can leave in a folder.

#include <string>
#include <string_view>
#include <vector>

namespace scrivlet::testing {

enum class OddEntry { fifo, linkToFIFO, unixSocket, linkToDevNull, linkToDevZero };

std::string_view describe(OddEntry kind);

class OddEntries {
public:
    OddEntries() = default;
    ~OddEntries();  // releases any reader still waiting
    OddEntries(const OddEntries&) = delete;
    OddEntries& operator=(const OddEntries&) = delete;

    // Replaces whatever is at path. A link's FIFO is made beside it, at path + "-fifo".
    void place(OddEntry kind, const std::string& path);
    // Opens each FIFO made for writing and closes it again, so that a reader
    // waiting in open() goes on and reads the end.
    void releaseWaitingReaders() const;

private:
    std::vector<std::string> fifos_;
    std::vector<int> sockets_;
};

}  // namespace scrivlet::testing
