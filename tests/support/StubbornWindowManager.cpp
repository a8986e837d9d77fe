#include "support/StubbornWindowManager.h"

#include "support/WindowEvents.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace scrivlet::testing {

namespace {

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

}  // namespace

StubbornWindowManager::StubbornWindowManager(const std::string& display, Ways ways) : ways_(ways) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) || ::pipe2(wakeup_, O_CLOEXEC) != 0) {
        whyNot_ = "could not connect to the X display " + display;
        return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    auto cookie = xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    if (auto* error = xcb_request_check(connection_, cookie)) {
        std::free(error);
        whyNot_ = "another window manager runs on " + display;
        return;
    }
    thread_ = std::thread([this] { manage(); });
}

StubbornWindowManager::~StubbornWindowManager() {
    if (thread_.joinable()) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeup_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : wakeup_)
        if (fd >= 0) ::close(fd);
    if (connection_) xcb_disconnect(connection_);
}

int StubbornWindowManager::refused(uint32_t window) const {
    std::lock_guard lock(mutex_);
    auto it = refused_.find(window);
    return it == refused_.end() ? 0 : it->second;
}

std::optional<WindowRect> StubbornWindowManager::askedBeforeMapping(uint32_t window) const {
    std::lock_guard lock(mutex_);
    auto place = askedPlace_.find(window);
    auto size = askedSize_.find(window);
    if (place == askedPlace_.end() || size == askedSize_.end()) return std::nullopt;
    return WindowRect{place->second.first, place->second.second, size->second.first, size->second.second};
}

void StubbornWindowManager::manage() {
    std::set<xcb_window_t> mapped;
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakeup_[0], POLLIN, 0}};
    while (!xcb_connection_has_error(connection_)) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
            Owned<xcb_generic_event_t> event(raw, &std::free);
            switch (raw->response_type & 0x7f) {
            case XCB_MAP_REQUEST: {
                auto* e = reinterpret_cast<xcb_map_request_event_t*>(raw);
                if (Owned<xcb_get_geometry_reply_t> geometry(
                        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, e->window), nullptr),
                        &std::free);
                    geometry) {
                    std::lock_guard lock(mutex_);
                    askedPlace_[e->window] = {geometry->x, geometry->y};
                    askedSize_[e->window] = {geometry->width, geometry->height};
                    resizesRefused_[e->window] = ways_.resizesRefused;
                }
                uint32_t values[] = {0, 0, uint32_t(ways_.mapHeight)};
                uint16_t mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
                if (ways_.mapHeight > 0) mask |= XCB_CONFIG_WINDOW_HEIGHT;
                xcb_configure_window(connection_, e->window, mask, values);
                xcb_map_window(connection_, e->window);
                mapped.insert(e->window);
                break;
            }
            case XCB_CONFIGURE_REQUEST: {
                auto* e = reinterpret_cast<xcb_configure_request_event_t*>(raw);
                configureRequested(e, mapped.count(e->window) > 0);
                break;
            }
            case XCB_UNMAP_NOTIFY: mapped.erase(reinterpret_cast<xcb_unmap_notify_event_t*>(raw)->window); break;
            default: break;
            }
        }
        xcb_flush(connection_);
        if (::poll(fds, 2, 1000) < 0 || (fds[1].revents & POLLIN)) return;
    }
}

void StubbornWindowManager::configureRequested(const void* request, bool mapped) {
    auto* e = static_cast<const xcb_configure_request_event_t*>(request);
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
    uint32_t values[4];
    int n = 0;
    if (taken & XCB_CONFIG_WINDOW_X) values[n++] = uint32_t(e->x);
    if (taken & XCB_CONFIG_WINDOW_Y) values[n++] = uint32_t(e->y);
    if (taken & XCB_CONFIG_WINDOW_WIDTH) values[n++] = e->width;
    if (taken & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = e->height;
    if (taken) {
        xcb_configure_window(connection_, e->window, taken, values);
        return;
    }
    // Nothing changes: the window is told where it stays.
    Owned<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, e->window), nullptr), &std::free);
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
    xcb_send_event(connection_, 0, e->window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&notify));
}

}  // namespace scrivlet::testing
