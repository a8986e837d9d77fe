#pragma once
// The free area of a screen as a window manager announces it around the bars
// it reserves room for (the root's _NET_WORKAREA), for a screen that has no
// window manager. Set by an X connection of the test's own that stays open:
// Xvfb forgets the root's properties whenever its last client leaves.

#include <string>

struct xcb_connection_t;

namespace scrivlet::testing {

class WorkArea {
public:
    WorkArea(const std::string& display, int x, int y, int width, int height);
    ~WorkArea();
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    // Empty once the property is on the root.
    const std::string& whyNot() const { return whyNot_; }

private:
    xcb_connection_t* connection_;
    std::string whyNot_;
};

}  // namespace scrivlet::testing
