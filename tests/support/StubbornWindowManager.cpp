/*
 * Acts as the window manager of an X display by receiving the map and configure requests of its
 * windows. The loop passes events to handle(), which records a window's geometry, pins it to the
 * corner and maps it; configure requests go on to configureRequested(), which takes, trims or
 * refuses them. The maps behind mutex_ are shared with the test's thread through refused() and
 * askedBeforeMapping(), while mapped_ is touched only while handling events.
 */
#include "support/StubbornWindowManager.h"

#include "support/WindowEvents.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace scrivlet::testing {

namespace {

// xcb hands out replies allocated with malloc, so they are released with free.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

}  // namespace

// Substructure redirect turns other clients' map and configure calls into requests, and X grants
// it to one client at a time. The loop starts in the body, once the members that handle() uses
// exist.
StubbornWindowManager::StubbornWindowManager(const std::string& display, Ways ways)
    : ways_(ways), loop_(display, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) {
    loop_.start([this](xcb_generic_event_t* event) { handle(event); });
}

int StubbornWindowManager::refused(uint32_t window) const {
    std::lock_guard lock(mutex_);
    auto it = refused_.find(window);
    // A window never refused has no entry and reads as 0.
    return it == refused_.end() ? 0 : it->second;
}

std::optional<WindowRect> StubbornWindowManager::askedBeforeMapping(uint32_t window) const {
    std::lock_guard lock(mutex_);
    auto place = askedPlace_.find(window);
    auto size = askedSize_.find(window);
    if (place == askedPlace_.end() || size == askedSize_.end()) return std::nullopt;
    return WindowRect{place->second.first, place->second.second, size->second.first, size->second.second};
}

void StubbornWindowManager::handle(xcb_generic_event_t* event) {
    xcb_connection_t* c = loop_.connection();
    // The top bit only marks an event sent by another client, so it is masked off before
    // comparing.
    switch (event->response_type & 0x7f) {
    case XCB_MAP_REQUEST: {
        auto* e = reinterpret_cast<xcb_map_request_event_t*>(event);
        if (Owned<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, e->window), nullptr), &std::free);
            geometry) {
            // The geometry is stored before the window is moved below, or the corner would be
            // recorded instead of what was asked. Each map request also starts the count of
            // refusals anew.
            std::lock_guard lock(mutex_);
            askedPlace_[e->window] = {geometry->x, geometry->y};
            askedSize_[e->window] = {geometry->width, geometry->height};
            resizesRefused_[e->window] = ways_.resizesRefused;
        }
        // The values follow the order of the mask bits; the height is read only when its bit is
        // set.
        uint32_t values[] = {0, 0, uint32_t(ways_.mapHeight)};
        uint16_t mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
        if (ways_.mapHeight > 0) mask |= XCB_CONFIG_WINDOW_HEIGHT;
        xcb_configure_window(c, e->window, mask, values);
        xcb_map_window(c, e->window);
        mapped_.insert(e->window);
        break;
    }
    case XCB_CONFIGURE_REQUEST: {
        auto* e = reinterpret_cast<xcb_configure_request_event_t*>(event);
        configureRequested(e, mapped_.count(e->window) > 0);
        break;
    }
    // Once unmapped, a window may again place itself freely until its next map request.
    case XCB_UNMAP_NOTIFY: mapped_.erase(reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window); break;
    default: break;
    }
}

// Decides which parts of a request to pass on. With resizesRefused at 2, the first two resizes
// count it down to 0 and are refused, and the third is taken; at -1 it is neither 0 nor above it,
// so resizes are refused for good. A move and resize together may be taken in part, which still
// counts as one refusal.
void StubbornWindowManager::configureRequested(const xcb_configure_request_event_t* e, bool mapped) {
    xcb_connection_t* c = loop_.connection();
    uint16_t place = e->value_mask & (XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y);
    uint16_t size = e->value_mask & (XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT);
    uint16_t taken = place | size;
    // Before it is mapped a window goes where it asks.
    if (mapped) {
        std::lock_guard lock(mutex_);
        int& resizes = resizesRefused_[e->window];
        taken = ways_.takesMoves ? place : 0;
        if (size && resizes == 0) taken |= size;
        if (size && resizes > 0) --resizes;
        if (taken != (place | size)) ++refused_[e->window];
    }
    // X reads the values packed in mask order: x, y, width, height. Bits for border or stacking
    // are never passed on.
    uint32_t values[4];
    int n = 0;
    if (taken & XCB_CONFIG_WINDOW_X) values[n++] = uint32_t(e->x);
    if (taken & XCB_CONFIG_WINDOW_Y) values[n++] = uint32_t(e->y);
    if (taken & XCB_CONFIG_WINDOW_WIDTH) values[n++] = e->width;
    if (taken & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = e->height;
    if (taken) {
        xcb_configure_window(c, e->window, taken, values);
        return;
    }
    // Nothing changes: the window is told where it stays.
    Owned<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, e->window), nullptr), &std::free);
    // No reply means the window is gone, and there is no one left to tell.
    if (!geometry) return;
    xcb_configure_notify_event_t notify;
    std::memset(&notify, 0, sizeof notify);
    notify.response_type = XCB_CONFIGURE_NOTIFY;
    notify.event = e->window;
    notify.window = e->window;
    notify.x = geometry->x;
    notify.y = geometry->y;
    notify.width = geometry->width;
    notify.height = geometry->height;
    xcb_send_event(c, 0, e->window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&notify));
}

}  // namespace scrivlet::testing
