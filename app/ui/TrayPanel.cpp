#include "app/ui/TrayPanel.h"

#include "app/ui/MenuWindow.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace scrivlet::ui {

namespace {

// Between the panel and its icon, and between the panel and the area's edge without an icon.
constexpr int kPanelGap = 4;

enum class Edge { top, bottom, left, right };

// The edge of the area the tray sits on: the one the icon's centre is nearest
// to, or furthest beyond where the tray's panel is left out of the area.
Edge trayEdge(const QPoint& centre, const QRect& area) {
    int top = centre.y() - area.top();
    int bottom = area.top() + area.height() - centre.y();
    int left = centre.x() - area.left();
    int right = area.left() + area.width() - centre.x();
    int nearest = std::min({top, bottom, left, right});
    if (nearest == top) return Edge::top;
    if (nearest == bottom) return Edge::bottom;
    return nearest == left ? Edge::left : Edge::right;
}

}  // namespace

PanelPlace placePanel(const QRect& icon, const QSize& panel, const QRect& available) {
    const QRect& area = available;
    int width = panel.width();
    int height = std::min(panel.height(), area.height());
    QPoint at(area.left() + area.width() - kPanelGap - width, area.top() + kPanelGap);
    if (icon.isValid()) {
        QPoint centre(icon.left() + icon.width() / 2, icon.top() + icon.height() / 2);
        switch (trayEdge(centre, area)) {
        case Edge::top: at = {centre.x() - width / 2, icon.top() + icon.height() + kPanelGap}; break;
        case Edge::bottom: at = {centre.x() - width / 2, icon.top() - kPanelGap - height}; break;
        case Edge::left: at = {icon.left() + icon.width() + kPanelGap, centre.y() - height / 2}; break;
        case Edge::right: at = {icon.left() - kPanelGap - width, centre.y() - height / 2}; break;
        }
    }
    // Wholly inside the area; one wider than it keeps its left edge.
    at.setX(std::max(area.left(), std::min(at.x(), area.left() + area.width() - width)));
    at.setY(std::max(area.top(), std::min(at.y(), area.top() + area.height() - height)));
    return {at, height};
}

void TrayPanel::activated(QSystemTrayIcon::ActivationReason reason, const QRect& icon) {
    // A double click arrives as a Trigger for its first press, then as a DoubleClick.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    int width = panel_->width();
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, width, panel_->fitter().contentHeight());
    // The fitter places it again whenever its height changes, so it never grows off the screen.
    auto placement = [icon, area, width](int height) {
        PanelPlace place = placePanel(icon, QSize(width, height), area);
        return QRect(place.topLeft, QSize(width, place.height));
    };
    panel_->setGeometry(placement(panel_->fitter().contentHeight()));
    panel_->fitter().setPlacement(placement);
    panel_->show();
    if (QGuiApplication::platformName() != "offscreen") panel_->raise();  // offscreen warns it cannot
    panel_->activateWindow();
}

}  // namespace scrivlet::ui
