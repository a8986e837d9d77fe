#pragma once
// The free area of each monitor: the monitor less the desktop's bars along
// its edges. On X11 with more than one monitor Qt 6.4 gives a screen its
// whole rectangle, bars included, or its part of _NET_WORKAREA, one
// rectangle for the whole desktop, depending on when the application
// started; so the bars are read from the X server at each use.

#include <QRect>
#include <QSize>

#include <cstdint>
#include <optional>
#include <vector>

namespace scrivlet::ui {

// A bar's _NET_WM_STRUT_PARTIAL: the room it reserves from each edge of the
// root window, and the span along that edge (first and last pixel) it holds.
struct ReservedRoom {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    uint32_t leftStartY = 0, leftEndY = 0, rightStartY = 0, rightEndY = 0;
    uint32_t topStartX = 0, topEndX = 0, bottomStartX = 0, bottomEndX = 0;
};

// A dock window (_NET_WM_WINDOW_TYPE_DOCK) as the X server has it: its
// rectangle in the root window and the room it says it reserves, if any.
struct DockWindow {
    QRect rect;
    std::optional<ReservedRoom> reserved;
};

// What the X server tells of the desktop's bars, in its own pixels.
struct DesktopBars {
    QSize root;  // reserved room counts from the root window's edges
    std::vector<DockWindow> docks;
    std::optional<QRect> workArea;  // the current desktop's _NET_WORKAREA
};

// The free area of each monitor, in the same pixels. Where any dock window
// lies along a monitor's edge, the desktop's bars are its dock windows:
// each monitor less the bars along its edges, a bar taking the room its
// strut reserves on that monitor where that is sane and never less than its
// own rectangle. Without one (a window manager that draws its bars itself)
// the monitor's part of the work area where it leaves something of it;
// else none: nothing tells.
std::vector<std::optional<QRect>> freeAreas(const std::vector<QRect>& monitors, const DesktopBars& bars);

// The bars as the X server has them now; empty where there is no X server
// to ask, or where it is Xwayland, whose bars are Wayland surfaces it never sees.
std::optional<DesktopBars> desktopBars();

// A screen's rectangle in the window system's pixels: Qt keeps its top left
// corner where the window system has it and scales the rest from there.
QRect toWindowSystemPixels(const QRect& screen, double scale);
// A rectangle of those pixels on that screen in the application's
// coordinates, rounded inwards so it never reaches over a bar.
QRect fromWindowSystemPixels(const QRect& rect, const QRect& screen, double scale);

}  // namespace scrivlet::ui
