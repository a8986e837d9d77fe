#include "app/ui/TrayPanel.h"

#include "app/ui/MenuWindow.h"
#include "app/ui/WindowHints.h"
#include "app/ui/X11Tray.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>

#include <algorithm>

namespace scrivlet::ui {

namespace {

// Between the panel and its icon, and between the panel and the area's edge without an icon.
constexpr int kPanelGap = 4;
// Between the pointer and the panel: the rest of the icon the owner clicked
// on, about half of a large tray icon.
constexpr int kPointerClearance = 16;

enum class Edge { top, bottom, left, right };

int rightOf(const QRect& r) { return r.left() + r.width(); }
int bottomOf(const QRect& r) { return r.top() + r.height(); }
QPoint centreOf(const QRect& r) { return {r.left() + r.width() / 2, r.top() + r.height() / 2}; }

// The edge the icon's centre is nearest to, or furthest beyond where the
// tray's bar is left out of the area.
Edge nearestEdge(const QPoint& centre, const QRect& area) {
    int top = centre.y() - area.top();
    int bottom = bottomOf(area) - centre.y();
    int left = centre.x() - area.left();
    int right = rightOf(area) - centre.x();
    int nearest = std::min({top, bottom, left, right});
    if (nearest == top) return Edge::top;
    if (nearest == bottom) return Edge::bottom;
    return nearest == left ? Edge::left : Edge::right;
}

// Which way a rectangle lies: clearly wider than tall (along a top or bottom
// bar), clearly taller than wide (along a side bar), or neither.
enum class Lie { across, upright, either };

Lie lieOf(const QRect& r) {
    if (2 * r.width() >= 3 * r.height()) return Lie::across;
    if (2 * r.height() >= 3 * r.width()) return Lie::upright;
    return Lie::either;
}

// Of the two edges a bar lying that way can be on, the one nearer to centre.
Edge nearerEdge(Lie lie, const QPoint& centre, const QRect& area) {
    if (lie == Lie::across) return centre.y() - area.top() <= bottomOf(area) - centre.y() ? Edge::top : Edge::bottom;
    return centre.x() - area.left() <= rightOf(area) - centre.x() ? Edge::left : Edge::right;
}

// A bar that holds the icon and is no thicker than half the area: anything
// else is not a tray's bar.
bool isBarOf(const QRect& bar, const QRect& icon, const QRect& area) {
    return bar.isValid() && bar.contains(centreOf(icon)) &&
           std::min(bar.width(), bar.height()) <= std::min(area.width(), area.height()) / 2;
}

// The edge of the area the tray sits on, judged by the shape of its bar or
// of the icon's own rectangle before a few pixels' distance: an icon in a
// corner is nearer the side edge than the bottom one on many bottom bars.
Edge trayEdge(const QRect& icon, const QRect& bar, const QRect& area) {
    if (isBarOf(bar, icon, area) && lieOf(bar) != Lie::either) return nearerEdge(lieOf(bar), centreOf(bar), area);
    const QPoint centre = centreOf(icon);
    if (!area.contains(centre) || lieOf(icon) == Lie::either) return nearestEdge(centre, area);
    return nearerEdge(lieOf(icon), centre, area);
}

// The area's top, bottom, left and right (exclusive) bounds of the panel.
struct Room {
    int top, bottom, left, right;
    explicit Room(const QRect& area)
        : top(area.top()), bottom(bottomOf(area)), left(area.left()), right(rightOf(area)) {}
    // Wholly inside; one wider than the room keeps its left edge.
    PanelPlace fit(QPoint at, const QSize& panel) const {
        int height = std::max(0, std::min(panel.height(), bottom - top));
        at.setX(std::max(left, std::min(at.x(), right - panel.width())));
        at.setY(std::max(top, std::min(at.y(), bottom - height)));
        return {at, height};
    }
};

// Beside the icon, on the side away from its bar's edge: the room ends at the
// icon and at its bar, so the panel covers neither.
PanelPlace besideTheIcon(const QRect& icon, const QRect& bar, const QSize& panel, const QRect& area) {
    const bool withBar = isBarOf(bar, icon, area);
    const QPoint centre = centreOf(icon);
    const int width = panel.width();
    Room room(area);
    switch (trayEdge(icon, bar, area)) {
    case Edge::top: {
        room.top = std::max({room.top, bottomOf(icon), withBar ? bottomOf(bar) : room.top});
        return room.fit({centre.x() - width / 2, bottomOf(icon) + kPanelGap}, panel);
    }
    case Edge::bottom: {
        room.bottom = std::min({room.bottom, icon.top(), withBar ? bar.top() : room.bottom});
        int height = std::min(panel.height(), room.bottom - room.top);
        return room.fit({centre.x() - width / 2, icon.top() - kPanelGap - height}, panel);
    }
    case Edge::left: {
        room.left = std::max({room.left, rightOf(icon), withBar ? rightOf(bar) : room.left});
        int height = std::min(panel.height(), room.bottom - room.top);
        return room.fit({rightOf(icon) + kPanelGap, centre.y() - height / 2}, panel);
    }
    case Edge::right: {
        room.right = std::min({room.right, icon.left(), withBar ? bar.left() : room.right});
        int height = std::min(panel.height(), room.bottom - room.top);
        return room.fit({icon.left() - kPanelGap - width, centre.y() - height / 2}, panel);
    }
    }
    return room.fit({}, panel);
}

// At the point where the owner clicked: below it in the area's top half,
// above it in the bottom half, centred on it as far as the area allows.
PanelPlace atThePointer(const QPoint& pointer, const QSize& panel, const QRect& area) {
    Room room(area);
    const int x = pointer.x() - panel.width() / 2;
    if (pointer.y() < area.top() + area.height() / 2) {
        room.top = std::max(room.top, pointer.y() + kPointerClearance);
        return room.fit({x, room.top}, panel);
    }
    room.bottom = std::min(room.bottom, pointer.y() - kPointerClearance);
    int height = std::min(panel.height(), room.bottom - room.top);
    return room.fit({x, room.bottom - height}, panel);
}

}  // namespace

PanelPlace placePanel(const TrayClick& click, const QSize& panel, const QRect& available) {
    if (click.icon.isValid()) return besideTheIcon(click.icon, click.bar, panel, available);
    if (click.pointer) return atThePointer(*click.pointer, panel, available);
    Room room(available);
    return room.fit({rightOf(available) - kPanelGap - panel.width(), available.top() + kPanelGap}, panel);
}

PanelPlace placePanel(const QRect& icon, const QSize& panel, const QRect& available) {
    return placePanel(TrayClick(icon), panel, available);
}

TrayClick trayClick(const QSystemTrayIcon& icon) {
    TrayClick click(icon.geometry());
    if (click.icon.isValid()) {
        // Qt's X11 tray draws the icon in a window of its own, docked in the tray's bar.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == "QSystemTrayIconSys") click.bar = dockingBar(*window);
    } else if (QGuiApplication::platformName() == "xcb") {
        // StatusNotifierItem trays report no rectangle, and Qt drops the
        // click's position they send; the pointer is still where the owner clicked.
        click.pointer = QCursor::pos();
    }
    return click;
}

void TrayPanel::activated(QSystemTrayIcon::ActivationReason reason, const TrayClick& click) {
    // A double click arrives as a Trigger for its first press, then as a DoubleClick.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    QScreen* screen = click.icon.isValid() ? QGuiApplication::screenAt(centreOf(click.icon))
                      : click.pointer  ? QGuiApplication::screenAt(*click.pointer)
                                       : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    int width = panel_->width();
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, width, panel_->fitter().contentHeight());
    // The fitter places it again whenever its height changes, so it never grows off the screen.
    auto placement = [click, area, width](int height) {
        PanelPlace place = placePanel(click, QSize(width, height), area);
        return QRect(place.topLeft, QSize(width, place.height));
    };
    // Mapped at the content's own height: the fitter only corrects it afterwards.
    panel_->setGeometry(placement(panel_->fitter().contentHeight()));
    panel_->fitter().setPlacement(placement);
    leaveOutOfTaskBars(*panel_);
    panel_->show();
    if (QGuiApplication::platformName() != "offscreen") panel_->raise();  // offscreen warns it cannot
    panel_->activateWindow();
}

}  // namespace scrivlet::ui
