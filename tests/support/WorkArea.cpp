/*
 * Writes a rectangle to the root window's _NET_WORKAREA as a window manager would, and holds the
 * connection until destruction so that the property lasts.
 */
#include "support/WorkArea.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace scrivlet::testing {

WorkArea::WorkArea(const std::string& display, int x, int y, int width, int height)
    : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) {
        whyNot_ = "could not connect to the X display " + display;
        return;
    }
    // The length passed below leaves out the closing zero: 13 characters.
    const char name[] = "_NET_WORKAREA";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr),
        &std::free);
    if (!atom) {
        whyNot_ = "the X server made no atom " + std::string(name);
        return;
    }
    const uint32_t area[] = {uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)};
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    // Checking the request waits for the server's verdict, so the property is set by the time the
    // constructor returns. The error is null on success, which free accepts.
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_change_property_checked(connection_, XCB_PROP_MODE_REPLACE, root, atom->atom,
                                                 XCB_ATOM_CARDINAL, 32, 4, area));
    if (error) whyNot_ = "the X server refused the work area";
    std::free(error);
}

// A failed xcb_connect also returns an object that must be disconnected, so this needs no check.
WorkArea::~WorkArea() { xcb_disconnect(connection_); }

}  // namespace scrivlet::testing
