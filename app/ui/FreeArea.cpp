#include "app/ui/FreeArea.h"

#include "app/ui/X11Connection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

namespace scrivlet::ui {

namespace {

enum class Edge { top, bottom, left, right };

int rightOf(const QRect& r) { return r.left() + r.width(); }
int bottomOf(const QRect& r) { return r.top() + r.height(); }

// Whether [start, end] (pixels, both included) meets [from, to) at all.
bool meets(uint32_t start, uint32_t end, int from, int to) {
    return start <= end && int64_t(start) < to && int64_t(end) >= from;
}

// The edge of the monitor a dock lies along: the one its part of the
// monitor touches, the top or bottom for a wide one and a side for a tall
// one. None for a dock out in the monitor, which is no bar.
std::optional<Edge> edgeAlong(const QRect& on, const QRect& monitor) {
    const bool top = on.top() == monitor.top(), bottom = bottomOf(on) == bottomOf(monitor);
    const bool left = on.left() == monitor.left(), right = rightOf(on) == rightOf(monitor);
    if (on.width() >= on.height()) {
        if (top) return Edge::top;
        if (bottom) return Edge::bottom;
    } else {
        if (left) return Edge::left;
        if (right) return Edge::right;
    }
    return std::nullopt;
}

// How far into the monitor the dock's own rectangle reaches from that edge.
int rectRoom(Edge edge, const QRect& on, const QRect& monitor) {
    switch (edge) {
    case Edge::top: return bottomOf(on) - monitor.top();
    case Edge::bottom: return bottomOf(monitor) - on.top();
    case Edge::left: return rightOf(on) - monitor.left();
    case Edge::right: return rightOf(monitor) - on.left();
    }
    return 0;
}

// Half the monitor across the edge: a bar is never thicker.
int mostRoom(Edge edge, const QRect& monitor) {
    return edge == Edge::top || edge == Edge::bottom ? monitor.height() / 2 : monitor.width() / 2;
}

// How far into the monitor the strut reserves room from that edge; 0 where
// it reserves none there, or is written for another monitor, past the root
// or past half the monitor (mate-panel writes a side bar's strut on a
// monitor that does not start at the root's left edge as a negative number).
int strutRoom(Edge edge, const ReservedRoom& r, const QRect& monitor, const QSize& root) {
    int64_t room = 0;
    switch (edge) {
    case Edge::top:
        if (meets(r.topStartX, r.topEndX, monitor.left(), rightOf(monitor))) room = int64_t(r.top) - monitor.top();
        break;
    case Edge::bottom:
        if (meets(r.bottomStartX, r.bottomEndX, monitor.left(), rightOf(monitor)) && r.bottom <= uint32_t(root.height()))
            room = bottomOf(monitor) - (int64_t(root.height()) - r.bottom);
        break;
    case Edge::left:
        if (meets(r.leftStartY, r.leftEndY, monitor.top(), bottomOf(monitor))) room = int64_t(r.left) - monitor.left();
        break;
    case Edge::right:
        if (meets(r.rightStartY, r.rightEndY, monitor.top(), bottomOf(monitor)) && r.right <= uint32_t(root.width()))
            room = rightOf(monitor) - (int64_t(root.width()) - r.right);
        break;
    }
    return room > 0 && room <= mostRoom(edge, monitor) ? int(room) : 0;
}

// How far the bars along each edge of a monitor reach into it.
struct Rooms {
    int top = 0, bottom = 0, left = 0, right = 0;
    bool any = false;
};

Rooms barsAlong(const QRect& monitor, const DesktopBars& bars) {
    Rooms rooms;
    for (const DockWindow& dock : bars.docks) {
        const QRect on = dock.rect & monitor;
        if (on.isEmpty()) continue;
        const std::optional<Edge> edge = edgeAlong(on, monitor);
        if (!edge) continue;
        int room = rectRoom(*edge, on, monitor);
        if (room > mostRoom(*edge, monitor)) continue;
        if (dock.reserved) room = std::max(room, strutRoom(*edge, *dock.reserved, monitor, bars.root));
        rooms.any = true;
        switch (*edge) {
        case Edge::top: rooms.top = std::max(rooms.top, room); break;
        case Edge::bottom: rooms.bottom = std::max(rooms.bottom, room); break;
        case Edge::left: rooms.left = std::max(rooms.left, room); break;
        case Edge::right: rooms.right = std::max(rooms.right, room); break;
        }
    }
    return rooms;
}

QRect less(const QRect& monitor, const Rooms& rooms) {
    return QRect(monitor.left() + rooms.left, monitor.top() + rooms.top,
                 std::max(0, monitor.width() - rooms.left - rooms.right),
                 std::max(0, monitor.height() - rooms.top - rooms.bottom));
}

}  // namespace

std::vector<std::optional<QRect>> freeAreas(const std::vector<QRect>& monitors, const DesktopBars& bars) {
    std::vector<Rooms> rooms;
    bool docked = false;
    for (const QRect& monitor : monitors) {
        rooms.push_back(barsAlong(monitor, bars));
        docked = docked || rooms.back().any;
    }
    std::vector<std::optional<QRect>> areas;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const QRect& monitor = monitors[i];
        const QRect part = bars.workArea ? (*bars.workArea & monitor) : QRect();
        if (docked)
            areas.push_back(less(monitor, rooms[i]));
        else if (!part.isEmpty())
            areas.push_back(part);
        else
            areas.push_back(std::nullopt);
    }
    return areas;
}

QRect toWindowSystemPixels(const QRect& screen, double scale) {
    return QRect(screen.topLeft(), QSize(int(std::lround(screen.width() * scale)),
                                         int(std::lround(screen.height() * scale))));
}

QRect fromWindowSystemPixels(const QRect& rect, const QRect& screen, double scale) {
    if (scale <= 0) return rect;
    const QPoint origin = screen.topLeft();
    const int left = origin.x() + int(std::ceil((rect.left() - origin.x()) / scale - 1e-9));
    const int top = origin.y() + int(std::ceil((rect.top() - origin.y()) / scale - 1e-9));
    const int right = origin.x() + int(std::floor((rightOf(rect) - origin.x()) / scale + 1e-9));
    const int bottom = origin.y() + int(std::floor((bottomOf(rect) - origin.y()) / scale + 1e-9));
    return QRect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

// ---------------------------------------------------------------- X11

namespace {

// The reply to a request, or none. An error (a window gone since it was
// listed) is dropped here instead of reaching Qt's event queue, which
// would warn of it.
template <typename Reply, typename Cookie>
Owned<Reply> replyTo(Reply* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**), xcb_connection_t* c,
                     Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    Owned<Reply> reply(read(c, cookie, &error), &std::free);
    std::free(error);
    return reply;
}

// A property's 32-bit values; empty when it is missing or of another format.
std::vector<uint32_t> values32(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    auto reply = replyTo(xcb_get_property_reply, c, cookie);
    if (!reply || reply->format != 32) return {};
    auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

xcb_get_property_cookie_t property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                   uint32_t longs) {
    return xcb_get_property(c, 0, window, name, type, 0, longs);
}

// The root's clients as the window manager lists them, and its own children
// (a dock need not be managed).
std::vector<xcb_window_t> candidates(xcb_connection_t* c, xcb_window_t root, xcb_atom_t clientList) {
    auto listed = property(c, root, clientList, XCB_ATOM_WINDOW, 4096);
    auto tree = xcb_query_tree(c, root);
    std::set<xcb_window_t> windows;
    for (uint32_t w : values32(c, listed)) windows.insert(w);
    if (auto reply = replyTo(xcb_query_tree_reply, c, tree)) {
        const xcb_window_t* children = xcb_query_tree_children(reply.get());
        windows.insert(children, children + xcb_query_tree_children_length(reply.get()));
    }
    return {windows.begin(), windows.end()};
}

std::optional<ReservedRoom> reservedRoom(const std::vector<uint32_t>& partial, const std::vector<uint32_t>& strut,
                                         const QSize& root) {
    ReservedRoom r;
    if (partial.size() >= 12) {
        r = {partial[0], partial[1], partial[2], partial[3], partial[4], partial[5],
             partial[6], partial[7], partial[8], partial[9], partial[10], partial[11]};
        return r;
    }
    if (strut.size() < 4) return std::nullopt;
    // The older strut holds the whole length of each edge.
    const uint32_t lastX = uint32_t(std::max(0, root.width() - 1)), lastY = uint32_t(std::max(0, root.height() - 1));
    r = {strut[0], strut[1], strut[2], strut[3], 0, lastY, 0, lastY, 0, lastX, 0, lastX};
    return r;
}

}  // namespace

std::optional<DesktopBars> desktopBars() {
    xcb_connection_t* c = x11Connection();
    if (!c || underWayland()) return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t type = internAtom(c, "_NET_WM_WINDOW_TYPE"), dock = internAtom(c, "_NET_WM_WINDOW_TYPE_DOCK");
    const xcb_atom_t partial = internAtom(c, "_NET_WM_STRUT_PARTIAL"), strut = internAtom(c, "_NET_WM_STRUT");
    const xcb_atom_t workArea = internAtom(c, "_NET_WORKAREA"), desktop = internAtom(c, "_NET_CURRENT_DESKTOP");
    const xcb_atom_t clientList = internAtom(c, "_NET_CLIENT_LIST");
    if (type == XCB_ATOM_NONE || dock == XCB_ATOM_NONE) return std::nullopt;

    DesktopBars bars;
    auto rootGeometry = replyTo(xcb_get_geometry_reply, c, xcb_get_geometry(c, root));
    if (!rootGeometry) return std::nullopt;
    bars.root = QSize(rootGeometry->width, rootGeometry->height);

    auto areaCookie = property(c, root, workArea, XCB_ATOM_CARDINAL, 4096);
    auto desktopCookie = property(c, root, desktop, XCB_ATOM_CARDINAL, 1);
    const std::vector<uint32_t> areas = values32(c, areaCookie), current = values32(c, desktopCookie);
    const size_t at = 4 * size_t(current.empty() ? 0 : current[0]);
    if (at + 4 <= areas.size()) bars.workArea = QRect(int(areas[at]), int(areas[at + 1]), int(areas[at + 2]), int(areas[at + 3]));

    // Each request goes out before its reply is waited for: one round trip a step, not one a window.
    const std::vector<xcb_window_t> windows = candidates(c, root, clientList);
    std::vector<xcb_get_property_cookie_t> types;
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    for (xcb_window_t w : windows) {
        types.push_back(property(c, w, type, XCB_ATOM_ATOM, 32));
        attributes.push_back(xcb_get_window_attributes(c, w));
    }
    std::vector<xcb_window_t> docks;
    for (size_t i = 0; i < windows.size(); ++i) {
        const std::vector<uint32_t> kinds = values32(c, types[i]);
        auto shown = replyTo(xcb_get_window_attributes_reply, c, attributes[i]);
        if (shown && shown->map_state == XCB_MAP_STATE_VIEWABLE &&
            std::find(kinds.begin(), kinds.end(), dock) != kinds.end())
            docks.push_back(windows[i]);
    }
    struct Asked {
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t at;
        xcb_get_property_cookie_t partial, strut;
    };
    std::vector<Asked> asked;
    for (xcb_window_t w : docks)
        asked.push_back({xcb_get_geometry(c, w), xcb_translate_coordinates(c, w, root, 0, 0),
                         property(c, w, partial, XCB_ATOM_CARDINAL, 12), property(c, w, strut, XCB_ATOM_CARDINAL, 4)});
    for (const Asked& a : asked) {
        auto geometry = replyTo(xcb_get_geometry_reply, c, a.geometry);
        auto place = replyTo(xcb_translate_coordinates_reply, c, a.at);
        const std::vector<uint32_t> partialRoom = values32(c, a.partial), strutRoom = values32(c, a.strut);
        if (!geometry || !place) continue;
        bars.docks.push_back({QRect(place->dst_x, place->dst_y, geometry->width, geometry->height),
                              reservedRoom(partialRoom, strutRoom, bars.root)});
    }
    return bars;
}

}  // namespace scrivlet::ui
