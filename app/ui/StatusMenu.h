#pragma once
// The status item's small menu where the tray is a StatusNotifierItem host.
// GNOME Shell's AppIndicator extension, once an item has answered one
// Activate, shows the item's own menu on a single click and calls Activate
// only on a double click; without a menu a single click shows nothing. So
// the item offers one entry, "Open Scrivlet", that opens the panel. Other
// hosts (KDE Plasma, Xfce, waybar) still call Activate on a click and show
// the menu on the context click. A tray that docks the icon's own window
// (XEmbed) gets no menu: there a context click opens the panel itself.

#include <QSystemTrayIcon>

#include <functional>

namespace scrivlet::ui {

// Gives a shown icon the menu when Qt shows it through a StatusNotifierItem;
// open runs when its entry is chosen. The menu lives as long as the icon.
void offerOpenEntry(QSystemTrayIcon& icon, std::function<void()> open);

}  // namespace scrivlet::ui
