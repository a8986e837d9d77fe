#include "app/ui/StatusMenu.h"

#include <QApplication>
#include <QMenu>
#include <QWidget>

namespace scrivlet::ui {

namespace {

// Qt docks an XEmbed tray icon as a window of its own by that name; through a
// StatusNotifierItem it makes none.
bool dockedAsWindow() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == "QSystemTrayIconSys") return true;
    return false;
}

}  // namespace

void offerOpenEntry(QSystemTrayIcon& icon, std::function<void()> open) {
    if (dockedAsWindow()) return;
    auto* menu = new QMenu();
    QObject::connect(menu->addAction("Open Scrivlet"), &QAction::triggered, menu, [open = std::move(open)] { open(); });
    QObject::connect(&icon, &QObject::destroyed, [menu] { delete menu; });
    icon.setContextMenu(menu);
}

}  // namespace scrivlet::ui
