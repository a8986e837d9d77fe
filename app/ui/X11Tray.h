#pragma once
// What the X server tells of the tray, through Qt's own connection to it:
// whether the screen's XEmbed tray selection has an owner, and the bar an
// icon window is docked in. Elsewhere (Wayland, offscreen) there is nothing
// to ask and the answers are empty.

#include <QRect>

class QWidget;

namespace scrivlet::ui {

// Whether an XEmbed tray owns the screen's _NET_SYSTEM_TRAY_S<n> selection.
bool xembedTrayIsThere();

// The top-level window holding the docked window (the tray's bar), in the
// same logical pixels as window's own global geometry; invalid when unknown.
QRect dockingBar(QWidget& window);

}  // namespace scrivlet::ui
