#include "support/TerminalLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace scrivlet::testing {

TerminalLog::TerminalLog() {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) {
        if (controller_ >= 0) ::close(controller_);
        throw std::runtime_error("no pseudo-terminal for a log");
    }
    path_ = ::ptsname(controller_);
    // Held open here too, so the terminal lasts while the program reopens it.
    device_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    termios raw{};
    if (device_ < 0 || stop_ < 0 || ::tcgetattr(device_, &raw) != 0) {
        for (int fd : {controller_, device_, stop_})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("no pseudo-terminal for a log");
    }
    // Bytes as written: no echo, no added carriage returns.
    ::cfmakeraw(&raw);
    ::tcsetattr(device_, TCSANOW, &raw);
    reader_ = std::thread([this] { read(); });
}

TerminalLog::~TerminalLog() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    reader_.join();
    ::close(controller_);
    ::close(device_);
    ::close(stop_);
}

std::string TerminalLog::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

// Reads all along, so a program never waits on a full terminal.
void TerminalLog::read() {
    pollfd fds[2] = {{controller_, POLLIN, 0}, {stop_, POLLIN, 0}};
    char buffer[65536];
    while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents) return;  // the terminal broke
            continue;
        }
        ssize_t n = ::read(controller_, buffer, sizeof buffer);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        text_.append(buffer, size_t(n));
    }
}

}  // namespace scrivlet::testing
