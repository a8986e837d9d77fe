#pragma once
// The menu window as the panel of a tray icon: where it opens beside the
// icon, and what a click on the icon does with it.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>

#include <chrono>
#include <functional>
#include <optional>

namespace scrivlet::ui {

class MenuWindow;

// Where the panel of a tray icon opens: its top-left corner and its height.
struct PanelPlace {
    QPoint topLeft;
    int height = 0;
    bool operator==(const PanelPlace&) const = default;
};

// What is known of the icon at a click on it.
struct TrayClick {
    QRect icon;  // the icon's rectangle; invalid when the tray reports none
    // The tray's bar that holds the icon; invalid when unknown. Without an
    // icon or a point, the strip of the screen its free area leaves out.
    QRect bar;
    // Where the owner clicked, for a tray that reports no icon rectangle.
    std::optional<QPoint> pointer;

    TrayClick() = default;
    explicit TrayClick(const QRect& icon, const QRect& bar = {}) : icon(icon), bar(bar) {}
    explicit TrayClick(const QPoint& pointer) : pointer(pointer) {}
};

// The panel's place for a click, the panel's size and the available area of
// the icon's screen. Beside the icon (on the side away from its bar's edge,
// never over the icon or the bar); at the pointer without an icon rectangle
// (below it in the area's top half, above it in the bottom half); with
// neither, in the corner of the area where the bar's tray likely is (the top
// right without a bar). Always wholly inside the area.
PanelPlace placePanel(const TrayClick& click, const QSize& panel, const QRect& available);
PanelPlace placePanel(const QRect& icon, const QSize& panel, const QRect& available);

// The menu window as the panel of a tray icon.
class TrayPanel {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit TrayPanel(MenuWindow* panel, Clock clock = std::chrono::steady_clock::now)
        : panel_(panel), clock_(std::move(clock)) {}
    // An activation of the icon, with what is known of it at that moment.
    void activated(QSystemTrayIcon::ActivationReason reason, const TrayClick& click);
    void activated(QSystemTrayIcon::ActivationReason reason, const QRect& icon) { activated(reason, TrayClick(icon)); }

private:
    MenuWindow* panel_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> shownAt_;
};

// What the tray tells of icon at a click: its rectangle and, on X11, the bar
// it is docked in; or else where the owner clicked (the pointer where it can
// be trusted, or the point the host gave the item); or else the strip of the
// primary screen that its bars take.
TrayClick trayClick(const QSystemTrayIcon& icon);

}  // namespace scrivlet::ui
