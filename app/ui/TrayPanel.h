#pragma once
// The menu window as the panel of a tray icon: where it opens beside the
// icon, and what a click on the icon does with it.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>

namespace scrivlet::ui {

class MenuWindow;

// Where the panel of a tray icon opens: its top-left corner and its height.
struct PanelPlace {
    QPoint topLeft;
    int height = 0;
    bool operator==(const PanelPlace&) const = default;
};

// The panel's place for the icon's rectangle (invalid when the tray reports
// none), the panel's size and the available area of the icon's screen.
PanelPlace placePanel(const QRect& icon, const QSize& panel, const QRect& available);

// The menu window as the panel of a tray icon.
class TrayPanel {
public:
    explicit TrayPanel(MenuWindow* panel) : panel_(panel) {}
    // An activation of the icon, with the icon's rectangle at that moment.
    void activated(QSystemTrayIcon::ActivationReason reason, const QRect& icon);

private:
    MenuWindow* panel_;
};

}  // namespace scrivlet::ui
