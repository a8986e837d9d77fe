#include "app/ui/TrayPanel.h"

#include "app/ui/ClickPoint.h"
#include "app/ui/MenuWindow.h"
#include "app/ui/WindowHints.h"
#include "app/ui/X11Tray.h"

#include <QApplication>
#include <QCursor>
#include <QStyleHints>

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

// Without an icon or a point: the corner of the area where a tray sits on
// the bar the screen reserves room for (the right end of a top or bottom bar,
// the bottom of a side bar), off the bar; the top right corner without one.
PanelPlace atTheBarsCorner(const QRect& bar, const QSize& panel, const QRect& area) {
    Room room(area);
    const int right = room.right - kPanelGap - panel.width();
    const int bottom = room.bottom - kPanelGap - std::min(panel.height(), room.bottom - room.top);
    if (!bar.isValid() || lieOf(bar) == Lie::either) return room.fit({right, room.top + kPanelGap}, panel);
    switch (nearerEdge(lieOf(bar), centreOf(bar), area)) {
    case Edge::top: return room.fit({right, room.top + kPanelGap}, panel);
    case Edge::left: return room.fit({room.left + kPanelGap, bottom}, panel);
    case Edge::bottom:
    case Edge::right: return room.fit({right, bottom}, panel);
    }
    return room.fit({right, room.top + kPanelGap}, panel);
}

// The strip of the screen its free area leaves out, where a desktop's bar
// is: the top one where there are several (MATE's tray is in its top bar).
QRect reservedStrip(const QRect& screen, const QRect& area) {
    if (area.top() > screen.top()) return {screen.left(), screen.top(), screen.width(), area.top() - screen.top()};
    if (bottomOf(area) < bottomOf(screen))
        return {screen.left(), bottomOf(area), screen.width(), bottomOf(screen) - bottomOf(area)};
    if (area.left() > screen.left()) return {screen.left(), screen.top(), area.left() - screen.left(), screen.height()};
    if (rightOf(area) < rightOf(screen))
        return {rightOf(area), screen.top(), rightOf(screen) - rightOf(area), screen.height()};
    return {};
}

// The free area of the screen that holds the icon or the point, else of the primary screen.
std::optional<QRect> freeAreaFor(const TrayClick& click, const std::vector<ScreenSpan>& screens) {
    const std::optional<QPoint> at = click.icon.isValid() ? std::optional(centreOf(click.icon)) : click.pointer;
    if (at)
        for (const ScreenSpan& screen : screens)
            if (screen.geometry.contains(*at)) return screen.available;
    if (screens.empty()) return std::nullopt;
    return screens.front().available;
}

}  // namespace

PanelPlace placePanel(const TrayClick& click, const QSize& panel, const QRect& available) {
    if (click.icon.isValid()) return besideTheIcon(click.icon, click.bar, panel, available);
    if (click.pointer) return atThePointer(*click.pointer, panel, available);
    return atTheBarsCorner(click.bar, panel, available);
}

PanelPlace placePanel(const QRect& icon, const QSize& panel, const QRect& available) {
    return placePanel(TrayClick(icon), panel, available);
}

TrayClick trayClick(const QSystemTrayIcon& icon) {
    TrayClick click(icon.geometry());
    const std::vector<ScreenSpan> screens = click.icon.isValid() ? std::vector<ScreenSpan>() : screenSpans();
    if (click.icon.isValid()) {
        // Qt's X11 tray draws the icon in a window of its own, docked in the tray's bar.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == "QSystemTrayIconSys") click.bar = dockingBar(*window);
    } else if (auto point = clickPoint(activatePoint(screens),
                                       pointerIsCurrent() ? std::optional(QCursor::pos()) : std::nullopt, screens)) {
        // StatusNotifierItem trays report no rectangle; the host's click came
        // with its point, and the pointer is where a click was.
        click.pointer = point;
    } else if (!screens.empty()) {
        click.bar = reservedStrip(screens.front().geometry, screens.front().available);
    }
    return click;
}

void TrayPanel::activated(QSystemTrayIcon::ActivationReason reason, const TrayClick& click) {
    // A double click arrives as a Trigger for its first press, then as a DoubleClick.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
    if (panel_->isVisible()) {
        // A StatusNotifierItem host calls Activate for each click of a double
        // click: the second one, within the desktop's double-click time of
        // the one that opened the panel, leaves it open.
        const std::chrono::milliseconds doubleClick(QGuiApplication::styleHints()->mouseDoubleClickInterval());
        if (shownAt_ && clock_() - *shownAt_ < doubleClick) return;
        panel_->hide();
        return;
    }
    int width = panel_->width();
    QRect area = freeAreaFor(click, screenSpans()).value_or(QRect(0, 0, width, panel_->fitter().contentHeight()));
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
    // Counted from the panel's showing, so a slow first show does not eat into the double-click time.
    shownAt_ = clock_();
}

}  // namespace scrivlet::ui
