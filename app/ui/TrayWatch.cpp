/*
 * Polls on a timer until a tray answers, then runs a callback whose result decides whether the
 * polling ends. Each look tries the session bus first and asks the X server only when no notifier
 * host is found. The host query starts with the watcher's registration, so an absent watcher costs
 * no property call.
 */
#include "app/ui/TrayWatch.h"

#include "app/ui/X11Tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QTimer>

namespace scrivlet::ui {

bool statusNotifierWatcherIsThere() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    QDBusReply<bool> registered = bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher");
    return registered.isValid() && registered.value();
}

bool statusNotifierHostIsThere() {
    if (!statusNotifierWatcherIsThere()) return false;
    QDBusMessage get = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierWatcher") << QString("IsStatusNotifierHostRegistered");
    // A watcher too busy to answer soon is asked again at the next look.
    QDBusReply<QDBusVariant> hosted = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
    return hosted.isValid() && hosted.value().variant().toBool();
}

bool trayIsThere() { return statusNotifierHostIsThere() || xembedTrayIsThere(); }

TrayWatch::TrayWatch(std::function<bool()> appeared) : timer_(std::make_unique<QTimer>()), appeared_(std::move(appeared)) {
    timer_->setInterval(500);
    // The timer is also the connection's context, so destroying the watch ends the callbacks that
    // use this.
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] {
        if (!trayIsThere()) return;
        // An empty callback counts as satisfied and ends the polling at the first tray.
        if (!appeared_ || appeared_()) timer_->stop();
    });
    timer_->start();
}

TrayWatch::~TrayWatch() = default;

}  // namespace scrivlet::ui
