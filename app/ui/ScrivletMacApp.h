#pragma once
// The program's entry: the command-line modes (--render, --check-window) and
// the desktop application with its tray icon, menu window and host.

#include <QImage>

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

class ScrivletMacApp {
public:
    static int main(int argc, char** argv);
    // Exit statuses: 0 written; 1 with the message on standard error.
    static int render(const std::string& path, bool dark);
    static int checkWindow();
    static int run(int argc, char** argv);
};

}  // namespace scrivlet::ui
