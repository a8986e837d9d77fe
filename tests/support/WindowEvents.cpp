/*
 * Keeps a history of the top-level windows on an X display and answers questions about them. It
 * uses two connections: loop_ delivers events to seen(), which passes them to record(), while
 * asking_ carries the test's own requests. The history is shared between the event loop and the
 * test, so record() and events() take mutex_; known_ needs no lock because only seen() touches it.
 */
#include "support/WindowEvents.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace scrivlet::testing {

namespace {

// XCB replies are allocated with malloc and belong to the caller, so they are released with free.
// A null reply is fine, as unique_ptr does not call its deleter for null.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
Owned<Reply> own(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

}  // namespace

// Every child of the root window: its creation, and its size and mapping
// while the window manager has not taken it into a frame.
WindowEvents::WindowEvents(const std::string& display)
    : asking_(xcb_connect(display.c_str(), nullptr)), loop_(display, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) {
    // xcb_connect returns an object even when it fails, so the error has to be asked for. The loop
    // starts only when both connections work.
    whyNot_ = xcb_connection_has_error(asking_) ? "could not connect to the X display " + display : loop_.whyNot();
    if (whyNot_.empty()) loop_.start([this](xcb_generic_event_t* event) { seen(event); });
}

WindowEvents::~WindowEvents() {
    // seen() uses the loop's connection and not this one, so it can be closed while the loop is
    // still running.
    if (asking_) xcb_disconnect(asking_);
}

void WindowEvents::seen(xcb_generic_event_t* event) {
    xcb_connection_t* c = loop_.connection();
    // The top bit marks an event another client sent with SendEvent; masking it off lets those
    // count like the server's own.
    switch (event->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_create_notify_event_t*>(event);
        // Windows with override_redirect, such as menus and tooltips, bypass the window manager
        // and are not recorded.
        if (e->parent != loop_.root() || e->override_redirect) break;
        known_.insert(e->window);
        record({WindowEvent::Kind::created, e->window, e->width, e->height});
        // From now on its own events too, wherever the window manager puts it.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Once a window is put into a frame, the root no longer hears of it, hence the window's
        // own mask. The server handles one connection's requests in order, so the geometry below
        // is read after the mask is set and no size change falls between the two.
        xcb_change_window_attributes(c, e->window, XCB_CW_EVENT_MASK, &mask);
        // What it became before that took effect.
        if (auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, e->window), nullptr)))
            record({WindowEvent::Kind::configured, e->window, geometry->width, geometry->height});
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        if (known_.count(e->window)) record({WindowEvent::Kind::configured, e->window, e->width, e->height});
        break;
    }
    case XCB_MAP_NOTIFY: {
        auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event);
        if (known_.count(e->window)) record({WindowEvent::Kind::mapped, e->window});
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        auto* e = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
        if (known_.count(e->window)) record({WindowEvent::Kind::unmapped, e->window});
        break;
    }
    default: break;
    }
}

// The same event reported to the root and to the window itself counts once;
// a mapping carries the size the window had then.
void WindowEvents::record(WindowEvent event) {
    std::lock_guard lock(mutex_);
    const WindowEvent* last = nullptr;
    const WindowEvent* sized = nullptr;
    // Walking back from the newest event, last becomes this window's latest event and sized the
    // latest one that set a size. After created 300x200 and mapped, last is the mapping and sized
    // the creation.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->window != event.window) continue;
        if (!last) last = &*it;
        if (it->kind == WindowEvent::Kind::created || it->kind == WindowEvent::Kind::configured) {
            sized = &*it;
            break;
        }
    }
    // A move without a new size is dropped here as well, since only width and height are compared.
    if (event.kind == WindowEvent::Kind::configured && sized && sized->width == event.width &&
        sized->height == event.height)
        return;
    if ((event.kind == WindowEvent::Kind::mapped || event.kind == WindowEvent::Kind::unmapped) && last &&
        last->kind == event.kind)
        return;
    if (event.kind == WindowEvent::Kind::mapped || event.kind == WindowEvent::Kind::unmapped) {
        if (sized) {
            event.width = sized->width;
            event.height = sized->height;
        }
    }
    events_.push_back(event);
}

std::vector<WindowEvent> WindowEvents::events() const {
    // The caller gets a copy, so it can walk the events while new ones are being recorded.
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<WindowEvent> WindowEvents::eventsOf(uint32_t window) const {
    std::vector<WindowEvent> found;
    for (const auto& e : events())
        if (e.window == window) found.push_back(e);
    return found;
}

// Only the width at creation counts; a window created 1 wide and then resized to 372 is not found
// under 372.
std::vector<uint32_t> WindowEvents::createdWithWidth(int width) const {
    std::vector<uint32_t> found;
    for (const auto& e : events())
        if (e.kind == WindowEvent::Kind::created && e.width == width) found.push_back(e.window);
    return found;
}

std::optional<WindowRect> WindowEvents::rect(uint32_t window) const {
    auto geometry = own(xcb_get_geometry_reply(asking_, xcb_get_geometry(asking_, window), nullptr));
    // Geometry gives a position relative to the parent, which may be a frame, so the window's own
    // corner is translated to the root. A borderless window at 4,24 in a borderless frame at
    // 100,50 gives 104,74.
    auto at = own(xcb_translate_coordinates_reply(asking_, xcb_translate_coordinates(asking_, window, loop_.root(), 0, 0),
                                                  nullptr));
    if (!geometry || !at) return std::nullopt;
    return WindowRect{at->dst_x, at->dst_y, geometry->width, geometry->height};
}

bool WindowEvents::viewable(uint32_t window) const {
    auto attributes =
        own(xcb_get_window_attributes_reply(asking_, xcb_get_window_attributes(asking_, window), nullptr));
    // Viewable means that the window and its ancestors are mapped, so a mapped window in an
    // unmapped frame does not count.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

uint32_t WindowEvents::atom(const std::string& name) const {
    auto reply = own(xcb_intern_atom_reply(
        asking_, xcb_intern_atom(asking_, 0, uint16_t(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<std::string> WindowEvents::atoms(uint32_t window, const std::string& property) const {
    std::vector<std::string> names;
    auto reply = own(xcb_get_property_reply(
        asking_, xcb_get_property(asking_, 0, window, atom(property), XCB_ATOM_ATOM, 0, 1024), nullptr));
    // A property the window does not have comes back with format 0, so it gives an empty list. The
    // 1024 above counts 32-bit units, and so limits the answer to 1024 atoms.
    if (!reply || reply->format != 32) return names;
    auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, four for each atom. An atom's name has no closing zero, so its
    // length is passed along.
    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i) {
        auto name = own(xcb_get_atom_name_reply(asking_, xcb_get_atom_name(asking_, values[i]), nullptr));
        if (name) names.emplace_back(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    }
    return names;
}

void WindowEvents::configure(uint32_t window, const WindowRect& rect) const {
    // The values must follow the order of the mask bits: x, y, width, height. A negative x keeps
    // its bits through the cast.
    const uint32_t values[] = {uint32_t(rect.x), uint32_t(rect.y), uint32_t(rect.width), uint32_t(rect.height)};
    xcb_configure_window(asking_, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    // No reply is awaited, so without the flush the request could sit in the client's buffer.
    xcb_flush(asking_);
}

}  // namespace scrivlet::testing
