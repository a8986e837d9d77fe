#pragma once
// Where the owner clicked on the status item, where the tray gives no icon
// rectangle. A StatusNotifierItem host hands the click's point to the item's
// Activate(x, y), which Qt 6.4 drops: the item's calls are seen on their way
// in, before Qt handles them. The pointer is the other witness, on X11 only,
// and not on Xwayland while it is over no window of ours: a click in a Wayland
// bar never moves Xwayland's pointer, which stays where it last left an X11
// window.

#include <QPoint>

#include <optional>

namespace scrivlet::ui {

// Starts seeing the item's Activate calls; once, before the tray icon is made.
void watchItemActivations();

// The point of the latest Activate call, if it came within the last few
// seconds and lies on a screen.
std::optional<QPoint> activatePoint();

// Whether QCursor::pos() is where the pointer is now.
bool pointerIsCurrent();

}  // namespace scrivlet::ui
