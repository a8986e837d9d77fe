#include "app/ui/ClickPoint.h"

#include "app/ui/FreeArea.h"
#include "app/ui/X11Connection.h"

#include <QDBusMessage>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

// QtDBus calls its spy hooks with every method call a connection receives,
// on the main thread, before the call is handled. Exported, though in no
// public header.
extern void qDBusAddSpyHook(void (*hook)(const QDBusMessage&));

namespace scrivlet::ui {

namespace {

using Clock = std::chrono::steady_clock;

// The Activate call and the activation Qt makes of it follow each other at
// once; a point older than this belongs to an earlier click.
constexpr std::chrono::seconds kPointLife{5};

struct Seen {
    std::mutex mutex;
    std::optional<QPoint> point;
    Clock::time_point at;
};

Seen& seen() {
    static Seen s;
    return s;
}

void onIncomingCall(const QDBusMessage& call) {
    if (call.type() != QDBusMessage::MethodCallMessage || call.member() != QLatin1String("Activate") ||
        call.interface() != QLatin1String("org.kde.StatusNotifierItem"))
        return;
    const QList<QVariant> args = call.arguments();
    if (args.size() != 2 || args[0].typeId() != QMetaType::Int || args[1].typeId() != QMetaType::Int) return;
    std::lock_guard lock(seen().mutex);
    seen().point = QPoint(args[0].toInt(), args[1].toInt());
    seen().at = Clock::now();
}

// On a screen but outside its free area: on a bar that reserves room.
bool onABar(const QPoint& point, const std::vector<ScreenSpan>& screens) {
    for (const ScreenSpan& screen : screens)
        if (screen.geometry.contains(point)) return !screen.available.contains(point);
    return false;
}

bool isOurs(xcb_window_t window) {
    for (QWindow* ours : QGuiApplication::allWindows())
        if (ours->handle() && xcb_window_t(ours->winId()) == window) return true;
    return false;
}

}  // namespace

std::vector<ScreenSpan> screenSpans() {
    std::vector<ScreenSpan> spans;
    for (QScreen* screen : QGuiApplication::screens())
        spans.push_back({screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio()});
    const std::optional<DesktopBars> bars = desktopBars();
    if (!bars) return spans;
    // Qt's free areas are not to be trusted on more than one monitor: the
    // X server's bars give them, in its pixels.
    std::vector<QRect> monitors;
    for (const ScreenSpan& span : spans) monitors.push_back(toWindowSystemPixels(span.geometry, span.scale));
    const std::vector<std::optional<QRect>> areas = freeAreas(monitors, *bars);
    for (size_t i = 0; i < spans.size(); ++i)
        if (areas[i]) spans[i].available = fromWindowSystemPixels(*areas[i], spans[i].geometry, spans[i].scale);
    return spans;
}

std::optional<QPoint> fromWindowSystemPixels(const QPoint& point, const std::vector<ScreenSpan>& screens) {
    for (const ScreenSpan& screen : screens) {
        if (screen.scale <= 0) continue;
        // Qt keeps each screen's top left corner where the window system has
        // it and scales the rest of the screen from there.
        const QPoint origin = screen.geometry.topLeft();
        if (!toWindowSystemPixels(screen.geometry, screen.scale).contains(point)) continue;
        const QPoint from = point - origin;
        return origin + QPoint(int(std::floor(from.x() / screen.scale)), int(std::floor(from.y() / screen.scale)));
    }
    return std::nullopt;
}

std::optional<QPoint> clickPoint(const std::optional<QPoint>& hostPoint, const std::optional<QPoint>& pointer,
                                 const std::vector<ScreenSpan>& screens) {
    if (!pointer) return hostPoint;
    // A mouse click on a tray is on its bar; a host's point that disagrees
    // with the pointer there is not the click's (MATE's is its bar's corner).
    if (hostPoint && !onABar(*pointer, screens) && onABar(*hostPoint, screens)) return hostPoint;
    return pointer;
}

void watchItemActivations() {
    static std::once_flag once;
    std::call_once(once, [] { qDBusAddSpyHook(onIncomingCall); });
}

std::optional<QPoint> activatePoint(const std::vector<ScreenSpan>& screens) {
    std::optional<QPoint> point;
    {
        std::lock_guard lock(seen().mutex);
        if (!seen().point || Clock::now() - seen().at > kPointLife) return std::nullopt;
        point = seen().point;
    }
    // A host that cannot tell where the click was sends (0, 0), Qt's null
    // point, or one on no screen.
    if (point->isNull()) return std::nullopt;
    return fromWindowSystemPixels(*point, screens);
}

bool pointerIsCurrent() {
    xcb_connection_t* c = x11Connection();
    if (!c) return false;
    if (!underWayland()) return true;
    // Xwayland: down from the root through the windows under the pointer.
    // Over a Wayland surface it is over none of them.
    xcb_window_t window = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (int depth = 0; depth < 32; ++depth) {
        Owned<xcb_query_pointer_reply_t> at(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, window), nullptr), &std::free);
        if (!at || at->child == XCB_WINDOW_NONE) return false;
        window = at->child;
        if (isOurs(window)) return true;
    }
    return false;
}

}  // namespace scrivlet::ui
