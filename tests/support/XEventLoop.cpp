/*
 * Listens to an X display on a connection of its own. The constructor connects and selects the
 * root's events, start() runs a thread that polls the X socket and a pipe, and the destructor
 * writes to that pipe to end it. A failed setup leaves its reason in whyNot_, which keeps start()
 * from launching the thread.
 */
#include "support/XEventLoop.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace scrivlet::testing {

XEventLoop::XEventLoop(const std::string& display, uint32_t rootEvents) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) || ::pipe2(wakeup_, O_CLOEXEC) != 0) {
        whyNot_ = "could not connect to the X display " + display;
        return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    // The checked request waits for the server's answer here. Only one client may hold
    // substructure redirect on a root, so a running window manager makes it fail.
    auto cookie = xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK, &rootEvents);
    if (auto* error = xcb_request_check(connection_, cookie)) {
        std::free(error);
        whyNot_ = "could not select the root window's events on " + display +
                  ((rootEvents & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) ? " (another window manager runs)" : "");
    }
}

XEventLoop::~XEventLoop() {
    // The thread uses the pipe and connection, so it must be joined before either closes.
    if (thread_.joinable()) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeup_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : wakeup_)
        if (fd >= 0) ::close(fd);
    if (connection_) xcb_disconnect(connection_);
}

void XEventLoop::start(std::function<void(xcb_generic_event_t*)> handle) {
    if (!whyNot_.empty() || thread_.joinable()) return;
    thread_ = std::thread([this, handle = std::move(handle)] {
        pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakeup_[0], POLLIN, 0}};
        while (!xcb_connection_has_error(connection_)) {
            // Events xcb has already queued would not wake poll(), so the queue is emptied first.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                handle(event);
                std::free(event);
            }
            xcb_flush(connection_);
            if (::poll(fds, 2, 1000) < 0 || (fds[1].revents & POLLIN)) return;
        }
    });
}

}  // namespace scrivlet::testing
