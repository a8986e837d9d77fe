/*
 * Puts FIFOs, listening sockets and links to devices or FIFOs at a given path. place() clears the
 * path, makes the entry and records the FIFO paths and socket descriptors. The destructor uses
 * those records to let blocked readers go on and to close the sockets; the entries themselves stay
 * on disk for whoever owns the folder.
 */
#include "support/OddEntries.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace scrivlet::testing {

namespace {

// Reads errno, so it has to be called right after the call that failed.
[[noreturn]] void failed(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string_view describe(OddEntry kind) {
    switch (kind) {
        case OddEntry::fifo: return "a FIFO";
        case OddEntry::linkToFIFO: return "a link to a FIFO";
        case OddEntry::unixSocket: return "a Unix socket";
        case OddEntry::linkToDevNull: return "a link to /dev/null";
        case OddEntry::linkToDevZero: return "a link to /dev/zero";
    }
    return "?";
}

OddEntries::~OddEntries() {
    releaseWaitingReaders();
    for (int fd : sockets_) ::close(fd);
}

void OddEntries::place(OddEntry kind, const std::string& path) {
    // A path with nothing at it is fine. A folder is not: unlink() refuses it, and this throws.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) failed("cannot remove", path);
    switch (kind) {
        case OddEntry::fifo:
            if (::mkfifo(path.c_str(), 0600) != 0) failed("cannot make a FIFO at", path);
            fifos_.push_back(path);
            return;
        case OddEntry::linkToFIFO: {
            // A FIFO left here by an earlier call would make mkfifo() fail, so it is removed
            // first; usually there is none, and that result is not looked at.
            const std::string target = path + "-fifo";
            ::unlink(target.c_str());
            if (::mkfifo(target.c_str(), 0600) != 0) failed("cannot make a FIFO at", target);
            fifos_.push_back(target);
            if (::symlink(target.c_str(), path.c_str()) != 0) failed("cannot link", path);
            return;
        }
        case OddEntry::unixSocket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The size must stay below that of sun_path to leave room for the closing null byte:
            // with Linux's 108 bytes, 107 characters still fit.
            if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) failed("cannot make a socket for", path);
            // Recorded before bind() and listen(), so the destructor closes the descriptor even
            // when one of them fails and this throws.
            sockets_.push_back(fd);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
                failed("cannot listen at", path);
            return;
        }
        case OddEntry::linkToDevNull:
            if (::symlink("/dev/null", path.c_str()) != 0) failed("cannot link", path);
            return;
        case OddEntry::linkToDevZero:
            if (::symlink("/dev/zero", path.c_str()) != 0) failed("cannot link", path);
            return;
    }
}

void OddEntries::releaseWaitingReaders() const {
    for (const std::string& fifo : fifos_) {
        // Fails (ENXIO) when no reader has it open: then nobody waits.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace scrivlet::testing
