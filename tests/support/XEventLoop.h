#pragma once
// A connection of the test's own to an X display, with a thread of its own
// that hands every event to a function: what the root window's children do,
// or what a window manager is asked.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace scrivlet::testing {

class XEventLoop {
public:
    // Selects rootEvents (an xcb event mask) on the root window; whyNot() says why it could not.
    XEventLoop(const std::string& display, uint32_t rootEvents);
    ~XEventLoop();  // the thread ends first
    XEventLoop(const XEventLoop&) = delete;
    XEventLoop& operator=(const XEventLoop&) = delete;
    const std::string& whyNot() const { return whyNot_; }

    // From now on each event goes to handle, on the loop's thread; requests
    // it makes on connection() are flushed after each batch.
    void start(std::function<void(xcb_generic_event_t*)> handle);
    xcb_connection_t* connection() const { return connection_; }
    uint32_t root() const { return root_; }

private:
    std::string whyNot_;
    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
    int wakeup_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace scrivlet::testing
