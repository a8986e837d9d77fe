#pragma once
// An X client of the test's own that watches a display's windows from their
// creation: each top-level window as it is created, every size the server
// gives it and its mapping, in order, plus the properties a task bar reads.

#include "support/XEventLoop.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scrivlet::testing {

struct WindowEvent {
    enum class Kind { created, configured, mapped, unmapped };
    Kind kind = Kind::created;
    uint32_t window = 0;
    int width = 0, height = 0;  // the window's size at that moment
};

// A window's rectangle in root coordinates.
struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowRect&) const = default;
};

class WindowEvents {
public:
    // Watching starts before the constructor returns; whyNot() says why it could not.
    explicit WindowEvents(const std::string& display);
    ~WindowEvents();
    WindowEvents(const WindowEvents&) = delete;
    WindowEvents& operator=(const WindowEvents&) = delete;
    const std::string& whyNot() const { return whyNot_; }

    // Every event seen so far, in the order the server sent them.
    std::vector<WindowEvent> events() const;
    std::vector<WindowEvent> eventsOf(uint32_t window) const;
    // Top-level windows created since watching began that were created this wide.
    std::vector<uint32_t> createdWithWidth(int width) const;

    // Asked of the server now.
    std::optional<WindowRect> rect(uint32_t window) const;
    bool viewable(uint32_t window) const;
    // The atom names a property of type ATOM holds (_NET_WM_STATE, _NET_WM_WINDOW_TYPE).
    std::vector<std::string> atoms(uint32_t window, const std::string& property) const;
    // Asks the server, as any client may, to give the window another place and size.
    void configure(uint32_t window, const WindowRect& rect) const;

private:
    void seen(xcb_generic_event_t* event);
    void record(WindowEvent event);
    uint32_t atom(const std::string& name) const;

    std::string whyNot_;
    xcb_connection_t* asking_ = nullptr;  // the test's questions
    std::set<uint32_t> known_;            // the loop's own
    mutable std::mutex mutex_;
    std::vector<WindowEvent> events_;
    XEventLoop loop_;  // last: its thread ends before the rest goes
};

}  // namespace scrivlet::testing
