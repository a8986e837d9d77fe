/*
 * Answers two questions by blocking round trips to the X server: who owns the tray selection, and
 * which top-level window holds an icon. The second walks up the window tree, measures both windows
 * in native pixels, and maps the bar into Qt's logical pixels relative to the icon. A failed reply
 * at any step gives false or an invalid rectangle.
 */
#include "app/ui/X11Tray.h"

#include "app/ui/X11Connection.h"

#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <string>

namespace scrivlet::ui {

namespace {

// The screen number of DISPLAY (":0.1" is screen 1), as the tray's selection is named by it.
int screenNumber() {
    const char* display = std::getenv("DISPLAY");
    const char* dot = display ? std::strrchr(display, '.') : nullptr;
    const char* colon = display ? std::strrchr(display, ':') : nullptr;
    // Only a dot after the last colon marks a screen: ":0" and "host.example:0" both give 0.
    return dot && colon && dot > colon ? std::atoi(dot + 1) : 0;
}

struct NativeRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// A window's rectangle in root coordinates, in the server's own pixels.
bool nativeRect(xcb_connection_t* c, xcb_window_t window, xcb_window_t root, NativeRect& out) {
    Owned<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr),
                                             &std::free);
    // The geometry reply places a window relative to its parent, so its origin is translated to
    // the root to make icon and bar comparable.
    Owned<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr), &std::free);
    if (!geometry || !at) return false;
    out = {at->dst_x, at->dst_y, geometry->width, geometry->height};
    return true;
}

}  // namespace

bool xembedTrayIsThere() {
    xcb_connection_t* c = x11Connection();
    if (!c) return false;
    const xcb_atom_t selection = internAtom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber()));
    if (selection == XCB_ATOM_NONE) return false;
    Owned<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

QRect dockingBar(QWidget& window) {
    xcb_connection_t* c = x11Connection();
    if (!c || !window.isVisible()) return {};
    xcb_window_t docked = xcb_window_t(window.winId());
    xcb_window_t top = docked, root = XCB_WINDOW_NONE;
    // Up the tree to the child of the root window.
    for (int depth = 0; depth < 32; ++depth) {
        Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr), &std::free);
        if (!tree) return {};
        root = tree->root;
        // Stops before the root itself, leaving top at the outermost window that holds the icon.
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) break;
        top = tree->parent;
    }
    if (top == docked) return {};  // not docked anywhere
    NativeRect icon, bar;
    if (!nativeRect(c, docked, root, icon) || !nativeRect(c, top, root, bar)) return {};
    // The docked window's logical geometry gives the scale between the two.
    const QRect logical(window.mapToGlobal(QPoint(0, 0)), window.size());
    const qreal ratio = window.devicePixelRatioF();
    // Offsets from the icon are scaled, not absolute positions. With ratio 2, an icon at native
    // 3000 and logical 1500, a bar at native 2000 lands at 1500 - 500 = 1000.
    auto toLogical = [&](int native, int nativeOrigin, int logicalOrigin) {
        return logicalOrigin + qRound((native - nativeOrigin) / ratio);
    };
    QPoint topLeft(toLogical(bar.x, icon.x, logical.x()), toLogical(bar.y, icon.y, logical.y()));
    QPoint bottomRight(toLogical(bar.x + bar.width, icon.x, logical.x()),
                       toLogical(bar.y + bar.height, icon.y, logical.y()));
    // Built from a size because QRect's two-corner constructor counts the bottom right as inside,
    // which would add a pixel each way.
    return QRect(topLeft, QSize(bottomRight.x() - topLeft.x(), bottomRight.y() - topLeft.y()));
}

}  // namespace scrivlet::ui
