#include "app/ui/TrayWatch.h"

#include "app/ui/X11Tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTimer>

namespace scrivlet::ui {

bool statusNotifierWatcherIsThere() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    QDBusReply<bool> registered = bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher");
    return registered.isValid() && registered.value();
}

bool trayIsThere() { return statusNotifierWatcherIsThere() || xembedTrayIsThere(); }

TrayWatch::TrayWatch(std::function<void()> appeared) : timer_(std::make_unique<QTimer>()), appeared_(std::move(appeared)) {
    timer_->setInterval(500);
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] {
        if (!trayIsThere()) return;
        timer_->stop();
        if (appeared_) appeared_();
    });
    timer_->start();
}

TrayWatch::~TrayWatch() = default;

}  // namespace scrivlet::ui
