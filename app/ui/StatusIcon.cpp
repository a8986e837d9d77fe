#include "app/ui/StatusIcon.h"

#include "app/ui/Look.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>

namespace scrivlet::ui {

void labelStatusItem(QSystemTrayIcon& icon) {
    icon.setToolTip("Scrivlet");
    // Qt's X11 tray draws the icon in an unnamed window of its own, with the
    // tool tip only as its description.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == "QSystemTrayIconSys") window->setAccessibleName("Scrivlet");
}

namespace {

// The brand tile with a white glyph, inside a white rim: the tile stands out
// on a light tray and the rim on a dark one, whatever the application's own
// appearance (a tray's colour is its desktop's, not ours).
QImage statusTile(const std::string& symbol, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // At least a pixel and a half, so even the smoothed corners stay white.
    const qreal rim = std::max<qreal>(1.5, side / 22.0);
    const qreal radius = side * 0.24;
    QRectF outer(0, 0, side, side);
    QPainterPath rimPath;
    rimPath.addRoundedRect(outer, radius, radius);
    p.fillPath(rimPath, Qt::white);
    QRectF inner = outer.adjusted(rim, rim, -rim, -rim);
    QLinearGradient fill(inner.topLeft(), inner.bottomRight());
    fill.setColorAt(0, Ink::top());
    fill.setColorAt(1, Ink::bottom());
    QPainterPath tile;
    tile.addRoundedRect(inner, radius - rim, radius - rim);
    p.fillPath(tile, fill);
    qreal glyph = std::round(side * 0.62);
    QImage mark = symbolImage(symbol, Qt::white, glyph, 1);
    p.drawImage(QPointF((side - glyph) / 2, (side - glyph) / 2), mark);
    return image;
}

}  // namespace

QIcon statusIcon(bool ready) {
    QIcon icon;
    // Drawn at each size trays ask for, so the rim stays one crisp pixel when small.
    for (int side : {16, 20, 22, 24, 32, 44, 48, 64})
        icon.addPixmap(QPixmap::fromImage(statusTile(ready ? "pencil.and.scribble" : "pencil.slash", side)));
    return icon;
}

}  // namespace scrivlet::ui
