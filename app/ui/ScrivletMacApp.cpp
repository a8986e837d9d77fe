#include "app/ui/ScrivletMacApp.h"

#include "app/AppUpdater.h"
#include "app/HostController.h"
#include "app/MenuView.h"
#include "app/ScrivletMacApp.h"
#include "platform/ErrorText.h"
#include "app/ui/ClickPoint.h"
#include "app/ui/Look.h"
#include "app/ui/MenuWindow.h"
#include "app/ui/StatusIcon.h"
#include "app/ui/StatusMenu.h"
#include "app/ui/TrayPanel.h"
#include "app/ui/TrayWatch.h"
#include "platform/Desktop.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QLayout>
#include <QLoggingCategory>
#include <QPointer>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTimer>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace scrivlet::ui {

namespace {

// Timers on the Qt main loop; to be used from the main thread only.
class MainLoopScheduler final : public Scheduler {
public:
    WorkItem after(std::chrono::milliseconds delay, std::function<void()> work) override;
    WorkItem every(std::chrono::milliseconds interval, std::function<void()> work) override;
};

int gSignalPipe[2] = {-1, -1};

void onQuitSignal(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM, SIGINT and SIGHUP quit through the main loop, so the host stops
// and the data directory is unlocked like after "Quit Scrivlet".
void catchQuitSignals() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void quitOnSignals(QApplication& app) {
    if (gSignalPipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
        }
        QApplication::quit();
    });
}

// The host's stop, run once on the main thread, whichever way the application
// ends: after the main loop when the owner quits (or a signal asks), or just
// before Qt ends the process when the display goes away. Never freed: Qt may
// still print while the process ends.
struct HostStop {
    std::mutex mutex;
    std::condition_variable ended;
    std::function<void()> step;
    bool begun = false;
    bool done = false;
};
HostStop* gHostStop = new HostStop();
std::thread::id gMainThread;

void setHostStop(std::function<void()> step) {
    std::lock_guard lock(gHostStop->mutex);
    gHostStop->step = std::move(step);
}

// On the main thread. A call while the stop runs (a message it caused) returns at once.
void stopHostOnce() {
    std::unique_lock lock(gHostStop->mutex);
    if (gHostStop->begun) return;
    gHostStop->begun = true;
    std::function<void()> step = std::move(gHostStop->step);
    lock.unlock();
    if (step) step();
    lock.lock();
    gHostStop->done = true;
    gHostStop->ended.notify_all();
}

// From any thread: returns once the host is stopped. Another thread asks the
// main thread and waits, at most 2.5 s (the end of a session leaves a few).
void stopHostBeforeExit() {
    if (std::this_thread::get_id() == gMainThread) {
        stopHostOnce();
        return;
    }
    std::unique_lock lock(gHostStop->mutex);
    if (gHostStop->done) return;
    if (!gHostStop->begun) {
        lock.unlock();
        onMainThread(stopHostOnce);
        lock.lock();
    }
    gHostStop->ended.wait_for(lock, std::chrono::milliseconds(2500), [] { return gHostStop->done; });
}

// Qt ends the process (exit or _exit), from whichever of its threads saw it
// first, right after it says that the connection to the display broke, as
// when the owner logs out.
bool saysTheDisplayIsGone(const QString& message) {
    return message.startsWith(QLatin1String("The X11 connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection broke")) ||
           message.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

QtMessageHandler gQtMessages = nullptr;
QLoggingCategory::CategoryFilter gQtFilter = nullptr;
// Whether the logging rules show the warnings of Qt's default category.
std::atomic<bool> gShowWarnings{true};

bool isDefaultCategory(const char* name) { return name && std::strcmp(name, "default") == 0; }

// Those warnings reach onQtMessage even where the rules hide them (the
// message about the display is one); they stay hidden all the same.
void keepWarningsComing(QLoggingCategory* category) {
    if (gQtFilter) gQtFilter(category);
    if (!isDefaultCategory(category->categoryName())) return;
    gShowWarnings = category->isWarningEnabled();
    category->setEnabled(QtWarningMsg, true);
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    bool hidden = type == QtWarningMsg && !gShowWarnings && isDefaultCategory(context.category);
    if (gQtMessages && !hidden) gQtMessages(type, context, message);
    if (saysTheDisplayIsGone(message)) stopHostBeforeExit();
}

// The stop runs before Qt ends the process, with everything still alive
// (inside exit() the statics made since the start would be gone already),
// and before _exit() as well, where no exit handler runs.
void stopHostWhenTheDisplayGoes() {
    gMainThread = std::this_thread::get_id();
    gQtMessages = qInstallMessageHandler(onQtMessage);
    gQtFilter = QLoggingCategory::installFilter(keepWarningsComing);
}

void applyLook(QApplication& app, bool dark) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    setDarkAppearance(dark);
    app.setPalette(menuPalette(dark));
}

void runMainLoop(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

std::shared_ptr<MenuUpdater> sampleUpdater() { return std::make_shared<FixedUpdater>(FixedUpdater::sample()); }

// How long the application waits for a tray before it shows its window
// instead: at login a panel often comes up after the applications.
constexpr std::chrono::seconds kTrayWait{10};

// The window becomes the panel of a tray icon that follows the controller's readiness.
std::unique_ptr<QSystemTrayIcon> showInTray(MenuWindow& window, const std::shared_ptr<HostController>& host) {
    window.hide();
    window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.hideWhenInactive = true;
    // A Wayland client cannot place its windows, and a tiling compositor
    // tiles a plain one: sway floats a window whose width is fixed once it
    // also has a minimum height.
    if (QGuiApplication::platformName() == "wayland") window.setMinimumHeight(1);
    // Only a StatusNotifierItem's host sends the click's point.
    if (statusNotifierWatcherIsThere()) watchItemActivations();
    auto trayIcon = std::make_unique<QSystemTrayIcon>(statusIcon(host->ready()));
    QSystemTrayIcon* icon = trayIcon.get();
    auto trayPanel = std::make_shared<TrayPanel>(&window);
    QObject::connect(icon, &QSystemTrayIcon::activated, &window, [icon, trayPanel](QSystemTrayIcon::ActivationReason reason) {
        trayPanel->activated(reason, trayClick(*icon));
    });
    host->observe([icon, host = std::weak_ptr<HostController>(host)](HostProperty) {
        if (auto h = host.lock()) icon->setIcon(statusIcon(h->ready()));
        labelStatusItem(*icon);
    });
    trayIcon->show();
    labelStatusItem(*trayIcon);
    offerOpenEntry(*trayIcon, [icon, trayPanel, panel = &window] {
        if (!panel->isVisible()) return trayPanel->activated(QSystemTrayIcon::Trigger, trayClick(*icon));
        panel->raise();
        panel->activateWindow();
    });
    return trayIcon;
}

}  // namespace

// --- main thread and timers ---

void onMainThread(std::function<void()> work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

WorkItem MainLoopScheduler::after(std::chrono::milliseconds delay, std::function<void()> work) {
    WorkItem item = WorkItem::make();
    QTimer::singleShot(delay, qApp, [item, work = std::move(work)] {
        if (!item.isCancelled()) work();
    });
    return item;
}

WorkItem MainLoopScheduler::every(std::chrono::milliseconds interval, std::function<void()> work) {
    WorkItem item = WorkItem::make();
    auto* timer = new QTimer(qApp);
    timer->setInterval(interval);
    QObject::connect(timer, &QTimer::timeout, timer, [item, timer, work = std::move(work)] {
        if (item.isCancelled()) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        work();
    });
    timer->start();
    return item;
}

// --- the window over the two objects ---

std::unique_ptr<MenuWindow> makeMenuWindow(std::shared_ptr<HostController> host, std::shared_ptr<MenuUpdater> updater,
                                           std::string macName) {
    auto model = [host, updater, macName](bool confirming) {
        return menuModel(MenuHostState::of(*host, macName), *updater, confirming);
    };
    auto act = [host, updater](MenuAction action) {
        switch (action) {
        case MenuAction::enableInTailscale:
            if (host->serveEnableLink()) desktop::openExternally(*host->serveEnableLink());
            break;
        case MenuAction::turnOnServe: host->turnOnServe(); break;
        case MenuAction::signOut: break;  // the window's own confirmation step
        case MenuAction::signOutAll: host->signOutAllDevices(); break;
        case MenuAction::pairIPad:
        case MenuAction::newCode: host->showPairingCode(); break;
        case MenuAction::donePairing: host->hidePairingCode(); break;
        case MenuAction::connectClaudeCode: host->connectClaudeCode(); break;
        case MenuAction::installSkill: host->installSkill(); break;
        case MenuAction::toggleStartAtLogin: host->setStartsAtLogin(!host->startsAtLogin()); break;
        case MenuAction::dismissNotice: host->clearNotice(); break;
        case MenuAction::restartToUpdate: updater->install(); break;
        case MenuAction::checkNow: updater->check(); break;
        case MenuAction::openNotebooksFolder: desktop::openExternally(host->settings().dataDir + "/notebooks"); break;
        case MenuAction::quit: QApplication::quit(); break;
        }
    };
    auto window = std::make_unique<MenuWindow>(model, act);
    QPointer<MenuWindow> weak = window.get();
    // Many values change together; one redraw per pass of the main loop.
    auto pending = std::make_shared<bool>(false);
    auto redrawSoon = [weak, pending] {
        if (*pending || !weak) return;
        *pending = true;
        QTimer::singleShot(0, weak.data(), [weak, pending] {
            *pending = false;
            if (weak) weak->redraw();
        });
    };
    host->observe([redrawSoon](HostProperty) { redrawSoon(); });
    updater->observe(redrawSoon);
    window->onShown = [host] { host->refresh(); };
    return window;
}

std::shared_ptr<HostController> sampleController() {
    return HostController::make(true, AppPlatform::live(onMainThread, std::make_shared<MainLoopScheduler>()));
}

QImage renderMenu(bool dark) {
    setDarkAppearance(dark);
    auto window = makeMenuWindow(sampleController(), sampleUpdater(), "");
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->setPalette(menuPalette(dark));
    window->show();
    int height = window->fitter().contentHeight();
    window->resize(372, height);
    window->layout()->activate();
    QImage image(372 * 2, height * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(windowColor());
    window->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// --- command-line modes ---

int ScrivletMacApp::render(const std::string& path, bool dark) {
    QImage image = renderMenu(dark);
    QByteArray png;
    QBuffer buffer(&png);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty()) {
        std::fputs("could not draw the menu\n", stderr);
        return 1;
    }
    // Written with plain calls so a failure carries the system's own description.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else {
        for (qsizetype done = 0; done < png.size() && error == 0;) {
            ssize_t n = ::write(fd, png.constData() + done, size_t(png.size() - done));
            if (n < 0 && errno != EINTR) error = errno;
            if (n > 0) done += n;
        }
        if (::close(fd) != 0 && error == 0) error = errno;
    }
    if (error != 0) {
        std::fprintf(stderr, "could not write %s: %s\n", path.c_str(), errorText(error).c_str());
        return 1;
    }
    return 0;
}

int ScrivletMacApp::checkWindow() {
    auto host = sampleController();
    auto window = makeMenuWindow(host, sampleUpdater(), "");
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window->setGeometry(300, 100, 372, 1000);
    window->show();
    if (QGuiApplication::platformName() != "offscreen") window->raise();  // offscreen warns it cannot
    window->activateWindow();
    double top = window->frameGeometry().top();
    runMainLoop(600);
    QRect first = window->frameGeometry();
    host->hidePairingCode();
    runMainLoop(600);
    QRect second = window->frameGeometry();
    double movedFirst = std::abs(first.top() - top);
    double movedSecond = std::abs(second.top() - top);
    std::printf("started 1000 tall; with the pairing code %d; without it %d; top edge moved by %d\n",
                int(first.height()), int(second.height()), int(movedFirst + movedSecond));
    std::fflush(stdout);
    bool fits = first.height() < 990 && second.height() < first.height() - 100 && movedFirst < 1 && movedSecond < 1;
    return fits ? 0 : 1;
}

int ScrivletMacApp::run(int argc, char** argv) {
    (void)argc;
    (void)argv;
    auto& app = *static_cast<QApplication*>(QApplication::instance());
    quitOnSignals(app);
    stopHostWhenTheDisplayGoes();
    AppPlatform platform = AppPlatform::live(onMainThread, std::make_shared<MainLoopScheduler>());
    platform.whenTerminating = setHostStop;
    auto host = HostController::make(false, std::move(platform));
    // Installing ends the application the ordinary way, so the host stops first.
    auto appUpdater = AppUpdater::make(
        false, UpdaterPlatform::live(onMainThread, std::make_shared<MainLoopScheduler>(), [] { QApplication::quit(); }));
    appUpdater->setIsQuiet(host->quietTest());
    appUpdater->start();
    std::shared_ptr<MenuUpdater> updater = std::make_shared<LiveMenuUpdater>(appUpdater);

    auto window = makeMenuWindow(host, updater, desktop::displayName());
    window->setWindowTitle("Scrivlet");

    // Qt is asked whether there is a tray only once one is there (it keeps
    // its first answer), so a tray that comes after the application still
    // gets the icon: at once, or after the window was shown in its stead.
    std::unique_ptr<QSystemTrayIcon> trayIcon;
    auto intoTheTray = [&] {
        if (trayIcon) return true;
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
        QApplication::setQuitOnLastWindowClosed(false);
        trayIcon = showInTray(*window, host);
        return true;
    };
    // Without a tray the window is the application: closing it quits.
    auto asTheWindow = [&] {
        if (trayIcon) return;
        QApplication::setQuitOnLastWindowClosed(true);
        window->show();
    };
    std::unique_ptr<TrayWatch> watch;
    if (!trayIsThere()) {
        QApplication::setQuitOnLastWindowClosed(false);
        watch = std::make_unique<TrayWatch>([&] { return intoTheTray(); });
        QTimer::singleShot(kTrayWait, &app, asTheWindow);
    } else if (!intoTheTray()) {
        asTheWindow();
    }

    int status = app.exec();
    watch.reset();
    window.reset();
    trayIcon.reset();
    stopHostOnce();
    return status;
}

int ScrivletMacApp::main(int argc, char** argv) {
    CommandLine line = readCommandLine(std::vector<std::string>(argv, argv + argc));
    bool normal = line.mode == CommandLine::Mode::normal;
    // The command-line modes draw without a display.
    if (!normal && std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (normal) {
        // Page uploads of several MiB are given back to the system once freed
        // instead of staying in the heap.
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        catchQuitSignals();
    }
    // Qt takes the arguments it knows out of argv, so it gets a copy.
    std::vector<std::string> copies(argv, argv + argc);
    // Given on the command line, so the environment handed to Claude Code and
    // to a relaunched copy stays the owner's.
    std::string platform = normal ? chosenPlatform(copies, [](const char* name) { return std::getenv(name); }) : "";
    if (!platform.empty()) copies.insert(copies.begin() + std::min<size_t>(1, copies.size()), {"-platform", platform});
    std::vector<char*> qtArgv;
    for (auto& a : copies) qtArgv.push_back(a.data());
    qtArgv.push_back(nullptr);
    int qtArgc = int(copies.size());
    QApplication app(qtArgc, qtArgv.data());
    QApplication::setApplicationName("Scrivlet");

    switch (line.mode) {
    case CommandLine::Mode::render:
        applyLook(app, line.dark);
        return render(line.path, line.dark);
    case CommandLine::Mode::checkWindow:
        applyLook(app, false);
        return checkWindow();
    case CommandLine::Mode::normal: break;
    }
    // Follow the desktop's own appearance, read before our palette replaces it.
    bool dark = app.palette().color(QPalette::Window).lightness() < 128;
    applyLook(app, dark);
    return run(qtArgc, qtArgv.data());
}

}  // namespace scrivlet::ui
