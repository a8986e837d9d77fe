#pragma once
// The status item's picture and label.

#include <QIcon>
#include <QSystemTrayIcon>

namespace scrivlet::ui {

// The status item's label, "Scrivlet", for the pointer and for assistive technology.
void labelStatusItem(QSystemTrayIcon& icon);

// The status item's icon while the controller is ready or not.
QIcon statusIcon(bool ready);

}  // namespace scrivlet::ui
