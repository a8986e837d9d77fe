#pragma once
// Waits for the desktop's tray. Qt 6.4 asks only once whether a
// StatusNotifierItem watcher on the session bus has a host and keeps that
// answer for the life of the process, so the application asks Qt only once a
// tray is there: a watcher with a host, or on X11 an owner of the screen's
// XEmbed tray selection (a panel started after the application at login). A
// watcher may come well before its host: KDE Plasma's kded5 keeps it before
// plasmashell's tray is up.

#include <functional>
#include <memory>

class QTimer;

namespace scrivlet::ui {

// Whether a tray is there now, without asking Qt.
bool trayIsThere();
// Whether a StatusNotifierItem watcher is on the session bus.
bool statusNotifierWatcherIsThere();
// Whether one is there with a host to show its items, which makes Qt's icon an item.
bool statusNotifierHostIsThere();

class TrayWatch {
public:
    // Calls appeared on the main thread as soon as a tray is there (looked
    // for every half second), and again while it answers false (Qt saw no
    // tray after all). The watch outlives those calls.
    explicit TrayWatch(std::function<bool()> appeared);
    ~TrayWatch();
    TrayWatch(const TrayWatch&) = delete;
    TrayWatch& operator=(const TrayWatch&) = delete;

private:
    std::unique_ptr<QTimer> timer_;
    std::function<bool()> appeared_;
};

}  // namespace scrivlet::ui
