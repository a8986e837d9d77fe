// The sample menu opened as a tray panel on whatever screen the platform
// gives (the offscreen platform's configured screen, or an X server), then
// looked over: one line per fault found, and pictures of the panel.
//
//   menu-on-screen <folder> [--notice]
//
// Prints "screen", "window" and "content" lines, then for each fault one of
// "overlap <a> | <b>", "cut <text>", "qr <w>x<h>", "outside", "unreachable
// <button>", "covered <button>", "focus stop <class>"; then "scrolls yes|no"
// and "done". Writes top.png, qr.png (the QR code scrolled into view) and
// bottom.png into the folder, at the window's own pixel ratio, and icons.png,
// the status item's icons on dark and light trays.

#include "app/HostController.h"
#include "app/MenuView.h"
#include "app/ui/Look.h"
#include "app/ui/MenuWindow.h"
#include "app/ui/ScrivletMacApp.h"
#include "app/ui/StatusIcon.h"
#include "app/ui/TrayPanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>

#include <cstdio>
#include <string>
#include <vector>

using namespace scrivlet;
using namespace scrivlet::ui;

namespace {

void settle(int milliseconds = 300) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool insideScrollBar(QWidget* w) {
    for (; w; w = w->parentWidget())
        if (qobject_cast<QScrollBar*>(w)) return true;
    return false;
}

// What a widget shows, for the report.
std::string describe(QWidget* w) {
    std::string text;
    if (auto* t = dynamic_cast<TextView*>(w)) text = t->text().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text().toStdString();
    if (text.empty()) text = w->accessibleName().toStdString();
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    return std::string(w->metaObject()->className()) + (dynamic_cast<TextView*>(w) ? "(TextView)" : "") + " \"" +
           text + "\"";
}

// The widgets that draw something themselves: shown, with no shown child widget.
std::vector<QWidget*> drawingWidgets(QWidget* window) {
    std::vector<QWidget*> leaves;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || insideScrollBar(w) || w->testAttribute(Qt::WA_TransparentForMouseEvents))
            continue;
        bool hasShownChild = false;
        for (QWidget* c : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) hasShownChild |= c->isVisibleTo(window);
        if (!hasShownChild) leaves.push_back(w);
    }
    return leaves;
}

QRect inWindow(QWidget* w, QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

void save(QWidget* window, const std::string& path) {
    QPixmap shot = window->grab();
    shot.save(QString::fromStdString(path), "PNG");
}

QScrollArea* scrollArea(QWidget* window) { return window->findChild<QScrollArea*>(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: menu-on-screen <folder> [--notice]\n", stderr);
        return 2;
    }
    std::string folder = argv[1];
    bool notice = argc > 2 && std::string(argv[2]) == "--notice";
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    setDarkAppearance(false);
    app.setPalette(menuPalette(false));

    auto host = sampleController();
    MenuHostState state = MenuHostState::of(*host, "");
    if (notice) state.notice = "Paired with Kitchen iPad.";
    FixedUpdater updater = FixedUpdater::sample();
    MenuWindow window([&](bool confirming) { return menuModel(state, updater, confirming); }, [](MenuAction) {});
    window.setWindowTitle("Scrivlet");
    window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);

    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = screen->availableGeometry();
    std::printf("screen %dx%d at ratio %.2f\n", area.width(), area.height(), screen->devicePixelRatio());
    // An icon in a tray along the top edge, near the right corner.
    QRect icon(area.right() - 60, area.top(), 24, 24);
    TrayPanel tray(&window);
    tray.activated(QSystemTrayIcon::Trigger, icon);
    settle(600);

    QRect placed = window.geometry();
    std::printf("window %d,%d %dx%d\n", placed.x(), placed.y(), placed.width(), placed.height());
    std::printf("content %d\n", window.fitter().contentHeight());
    if (!area.contains(placed)) std::printf("outside\n");

    auto leaves = drawingWidgets(&window);
    for (size_t i = 0; i < leaves.size(); ++i)
        for (size_t j = i + 1; j < leaves.size(); ++j) {
            QRect both = inWindow(leaves[i], &window) & inWindow(leaves[j], &window);
            if (both.width() > 0 && both.height() > 0)
                std::printf("overlap %s | %s\n", describe(leaves[i]).c_str(), describe(leaves[j]).c_str());
        }
    for (QWidget* w : leaves)
        if (auto* t = dynamic_cast<TextView*>(w); t && !t->text().isEmpty() && t->height() < t->heightForWidth(t->width()))
            std::printf("cut %s (%d of %d)\n", describe(t).c_str(), t->height(), t->heightForWidth(t->width()));
    QRView* qr = window.pairing()->qr();
    if (qr->isVisibleTo(&window) && qr->size() != QSize(148, 148))
        std::printf("qr %dx%d\n", qr->width(), qr->height());

    // Every button, once focused, is on the panel where a click reaches it.
    QApplication::setActiveWindow(&window);
    std::vector<QAbstractButton*> buttons;
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>())
        if (b->isVisibleTo(&window) && b->isEnabled() && !insideScrollBar(b)) buttons.push_back(b);
    for (QAbstractButton* b : buttons) {
        b->setFocus(Qt::TabFocusReason);
        settle(50);
        QRect r = inWindow(b, &window);
        QRect visible = QRect(QPoint(0, 0), window.size());
        if (QScrollArea* scroll = scrollArea(&window))
            visible = QRect(scroll->viewport()->mapTo(&window, QPoint(0, 0)), scroll->viewport()->size());
        if (!visible.contains(r)) {
            std::printf("unreachable %s\n", describe(b).c_str());
            continue;
        }
        QWidget* hit = window.childAt(r.center());
        bool reached = false;
        for (QWidget* w = hit; w; w = w->parentWidget()) reached |= w == b;
        if (!reached) std::printf("covered %s\n", describe(b).c_str());
    }
    // Tab walks the buttons (and the code) and nothing else.
    if (!buttons.empty()) {
        buttons.front()->setFocus(Qt::TabFocusReason);
        for (size_t i = 0; i < 2 * buttons.size(); ++i) {
            QWidget* focused = QApplication::focusWidget();
            if (!focused) break;
            // A button, or the line with the pairing code; never the scroll area or a container.
            if (!qobject_cast<QAbstractButton*>(focused) && !dynamic_cast<TextView*>(focused))
                std::printf("focus stop %s\n", describe(focused).c_str());
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QApplication::sendEvent(focused, &tab);
            settle(20);
        }
    }

    QScrollArea* scroll = scrollArea(&window);
    QScrollBar* bar = scroll ? scroll->verticalScrollBar() : nullptr;
    bool scrolls = bar && bar->isVisible() && bar->maximum() > 0;
    std::printf("scrolls %s\n", scrolls ? "yes" : "no");
    if (bar) bar->setValue(0);
    settle(50);
    save(&window, folder + "/top.png");
    if (scroll && qr->isVisibleTo(&window)) scroll->ensureWidgetVisible(qr, 0, 0);
    settle(50);
    save(&window, folder + "/qr.png");
    if (bar) bar->setValue(bar->maximum());
    settle(50);
    save(&window, folder + "/bottom.png");
    // The status item's icons, ready and not, at three sizes on dark and light trays.
    QImage strip(6 * 56, 4 * 56, QImage::Format_RGB32);
    const QColor bars[] = {QColor(0, 0, 0), QColor(0x80, 0x80, 0x80), QColor(0xc0, 0xc0, 0xc0), QColor(255, 255, 255)};
    {
        QPainter p(&strip);
        for (int row = 0; row < 4; ++row) {
            p.fillRect(0, row * 56, strip.width(), 56, bars[row]);
            int column = 0;
            for (bool ready : {true, false})
                for (int side : {16, 22, 44})
                    p.drawPixmap(column++ * 56 + (56 - side) / 2, row * 56 + (56 - side) / 2,
                                 statusIcon(ready).pixmap(QSize(side, side)));
        }
    }
    strip.save(QString::fromStdString(folder + "/icons.png"), "PNG");
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
