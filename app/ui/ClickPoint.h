#pragma once
// Where the owner clicked on the status item, where the tray gives no icon
// rectangle. A StatusNotifierItem host hands the click's point to the item's
// Activate(x, y), which Qt 6.4 drops: the item's calls are seen on their way
// in, before Qt handles them. Not every host tells the truth: MATE's sends the
// lower left corner of its bar for every click. The pointer is the other
// witness, on X11 only, and not on Xwayland while it is over no window of
// ours: a click in a Wayland bar never moves Xwayland's pointer, which stays
// where it last left an X11 window.

#include <QPoint>
#include <QRect>

#include <optional>
#include <vector>

namespace scrivlet::ui {

// A screen in the application's own coordinates, and how many of the window
// system's pixels make one of them (Qt's high-DPI scaling).
struct ScreenSpan {
    QRect geometry, available;
    double scale = 1;
};

// The application's screens as they are now, the primary first, each with
// its free area: on X11 the monitor less the desktop's bars along its edges.
std::vector<ScreenSpan> screenSpans();

// A point in the window system's pixels, as a tray sends it, in the
// application's coordinates; none when it lies on no screen.
std::optional<QPoint> fromWindowSystemPixels(const QPoint& point, const std::vector<ScreenSpan>& screens);

// Where the owner clicked, of the host's point and the pointer where it is
// current, both in the application's coordinates. The pointer is where a
// click was, so it wins, unless it lies in the free area while the host's
// point lies on a bar (an activation from the keyboard); without it, the
// host's point.
std::optional<QPoint> clickPoint(const std::optional<QPoint>& hostPoint, const std::optional<QPoint>& pointer,
                                 const std::vector<ScreenSpan>& screens);

// Starts seeing the item's Activate calls; once, before the tray icon is made.
void watchItemActivations();

// The point of the latest Activate call in the application's coordinates,
// if it came within the last few seconds and lies on a screen.
std::optional<QPoint> activatePoint(const std::vector<ScreenSpan>& screens);

// Whether QCursor::pos() is where the pointer is now.
bool pointerIsCurrent();

}  // namespace scrivlet::ui
