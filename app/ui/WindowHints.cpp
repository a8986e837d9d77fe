#include "app/ui/WindowHints.h"

#include "app/ui/X11Connection.h"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace scrivlet::ui {

void leaveOutOfTaskBars(QWidget& window) {
    if (window.isVisible()) return;
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    // The state of a window that is not mapped is its own property; Qt adds
    // its own states to what it finds there when it maps the window.
    const auto id = xcb_window_t(window.winId());
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    std::vector<xcb_atom_t> states;
    Owned<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 1024), nullptr), &std::free);
    if (reply && reply->format == 32) {
        auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        states.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
    }
    for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        xcb_atom_t skip = internAtom(c, name);
        if (skip != XCB_ATOM_NONE && std::find(states.begin(), states.end(), skip) == states.end())
            states.push_back(skip);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                        states.data());
}

}  // namespace scrivlet::ui
