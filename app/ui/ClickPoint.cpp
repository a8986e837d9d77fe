#include "app/ui/ClickPoint.h"

#include "app/ui/X11Connection.h"

#include <QDBusMessage>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <chrono>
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

bool isOurs(xcb_window_t window) {
    for (QWindow* ours : QGuiApplication::allWindows())
        if (ours->handle() && xcb_window_t(ours->winId()) == window) return true;
    return false;
}

}  // namespace

void watchItemActivations() {
    static std::once_flag once;
    std::call_once(once, [] { qDBusAddSpyHook(onIncomingCall); });
}

std::optional<QPoint> activatePoint() {
    std::lock_guard lock(seen().mutex);
    if (!seen().point || Clock::now() - seen().at > kPointLife) return std::nullopt;
    // A host that cannot tell where the click was sends (0, 0), Qt's null
    // point, or one on no screen.
    if (seen().point->isNull() || !QGuiApplication::screenAt(*seen().point)) return std::nullopt;
    return seen().point;
}

bool pointerIsCurrent() {
    xcb_connection_t* c = x11Connection();
    if (!c) return false;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return true;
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
