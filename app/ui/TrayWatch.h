#pragma once
// Waits for the desktop's tray. Qt 6.4 asks only once whether a
// StatusNotifierItem watcher is on the session bus and keeps that answer for
// the life of the process, so the application asks Qt only once a tray is
// there: a watcher on the session bus, or on X11 an owner of the screen's
// XEmbed tray selection (a panel started after the application at login).

#include <functional>
#include <memory>

class QTimer;

namespace scrivlet::ui {

// Whether a tray is there now, without asking Qt.
bool trayIsThere();
// Whether a StatusNotifierItem watcher is on the session bus, which makes Qt's icon an item.
bool statusNotifierWatcherIsThere();

class TrayWatch {
public:
    // Calls appeared once, on the main thread, as soon as a tray is there
    // (looked for every half second). The watch outlives that call.
    explicit TrayWatch(std::function<void()> appeared);
    ~TrayWatch();
    TrayWatch(const TrayWatch&) = delete;
    TrayWatch& operator=(const TrayWatch&) = delete;

private:
    std::unique_ptr<QTimer> timer_;
    std::function<void()> appeared_;
};

}  // namespace scrivlet::ui
