#pragma once
// The program's entry: the command-line modes (--render, --check-window) and
// the desktop application with its tray icon, menu window and host.

#include <QIcon>
#include <QImage>
#include <QRect>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <string>

namespace scrivlet {
class HostController;
class MenuUpdater;
}  // namespace scrivlet

namespace scrivlet::ui {

class MenuWindow;

// Posts work to the Qt main thread; callable from any thread.
void onMainThread(std::function<void()> work);

// A menu window over a controller and an updater, redrawn whenever either announces a change.
std::unique_ptr<MenuWindow> makeMenuWindow(std::shared_ptr<HostController> host, std::shared_ptr<MenuUpdater> updater,
                                           std::string macName);

// The sample controller of the render modes: nothing is started.
std::shared_ptr<HostController> sampleController();

// The menu in its sample state at two pixels per point, as wide as the window.
QImage renderMenu(bool dark);

// Where the panel of a tray icon opens: its top-left corner and its height.
struct PanelPlace {
    QPoint topLeft;
    int height = 0;
    bool operator==(const PanelPlace&) const = default;
};

// The panel's place for the icon's rectangle (invalid when the tray reports
// none), the panel's size and the available area of the icon's screen.
PanelPlace placePanel(const QRect& icon, const QSize& panel, const QRect& available);

// The status item's label, "Scrivlet", for the pointer and for assistive technology.
void labelStatusItem(QSystemTrayIcon& icon);

// The status item's icon while the controller is ready or not.
QIcon statusIcon(bool ready);

// The menu window as the panel of a tray icon.
class TrayPanel {
public:
    explicit TrayPanel(MenuWindow* panel) : panel_(panel) {}
    // An activation of the icon, with the icon's rectangle at that moment.
    void activated(QSystemTrayIcon::ActivationReason reason, const QRect& icon);

private:
    MenuWindow* panel_;
};

class ScrivletMacApp {
public:
    static int main(int argc, char** argv);
    // Exit statuses: 0 written; 1 with the message on standard error.
    static int render(const std::string& path, bool dark);
    static int checkWindow();
    static int run(int argc, char** argv);
};

}  // namespace scrivlet::ui
