#pragma once
// A window manager of the test's own that does not put windows where they
// ask: it maps each window in the top left corner of the screen, at a height
// of its own if told one, and refuses requests to move or resize it after
// that, answering each, as ICCCM has it, with a synthetic ConfigureNotify of
// where the window stays. Told so, it takes the moves and only refuses the
// first few resizes. What a window asked for before it was mapped is kept.

#include "support/XEventLoop.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>


namespace scrivlet::testing {

struct WindowRect;

class StubbornWindowManager {
public:
    struct Ways {
        int mapHeight = 0;        // the height it maps a window at; 0 keeps the window's own
        int resizesRefused = -1;  // how many resize requests it refuses before it takes them; -1 all
        bool takesMoves = false;  // whether it takes the place a request asks for
    };

    // Managing starts before the constructor returns; whyNot() says why it could not.
    StubbornWindowManager(const std::string& display, Ways ways);
    StubbornWindowManager(const StubbornWindowManager&) = delete;
    StubbornWindowManager& operator=(const StubbornWindowManager&) = delete;
    const std::string& whyNot() const { return loop_.whyNot(); }

    // The requests refused for the window so far, wholly or in part.
    int refused(uint32_t window) const;
    // Where and how large the window was, as it asked, when it asked to be mapped.
    std::optional<WindowRect> askedBeforeMapping(uint32_t window) const;

private:
    void handle(xcb_generic_event_t* event);
    void configureRequested(const xcb_configure_request_event_t* request, bool mapped);

    Ways ways_;
    std::set<uint32_t> mapped_;  // the loop's own
    mutable std::mutex mutex_;
    std::map<uint32_t, int> refused_;
    std::map<uint32_t, int> resizesRefused_;
    std::map<uint32_t, std::pair<int, int>> askedPlace_;
    std::map<uint32_t, std::pair<int, int>> askedSize_;
    XEventLoop loop_;  // last: its thread ends before the rest goes
};

}  // namespace scrivlet::testing
