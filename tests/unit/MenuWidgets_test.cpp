// The menu's widgets on Qt's offscreen platform: buttons, wrapping, the window
// following its content, and the pairing panel closing on a fake clock.

#include "app/HostController.h"
#include "app/ui/ClickPoint.h"
#include "app/ui/Look.h"
#include "app/ui/MenuWindow.h"
#include "app/ui/ScrivletMacApp.h"
#include "app/ui/StatusIcon.h"
#include "app/ui/TrayPanel.h"
#include "host/Host.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QStyleHints>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace scrivlet::ui {

void PrintTo(const PanelPlace& place, std::ostream* out) {
    *out << "top left " << place.topLeft.x() << "," << place.topLeft.y() << ", height " << place.height;
}

namespace {

// One application for the whole program, gone before static destruction
// (Qt's own globals would otherwise be destroyed first).
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[17] = "MenuWidgets_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] auto* const qtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

class Widgets : public ::testing::Test {
protected:
    void SetUp() override { setDarkAppearance(false); }
    static void settle() {
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
    }
};

QImage drawn(QWidget& widget) {
    QImage image(widget.width() * 2, widget.height() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::white);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

MenuButton redPill(bool enabled) {
    MenuButton b;
    b.action = MenuAction::signOutAll;
    b.label = "Sign out all";
    b.prominent = true;
    b.tint = MenuTint::red;
    b.enabled = enabled;
    return b;
}

TEST_F(Widgets, ADisabledPillIsDrawnAtFortyFivePercentPressedOrNot) {
    PillButton button;
    button.show(redPill(true));
    button.resize(button.sizeHint());
    QColor red = systemRed();
    // A point inside the capsule, left of the label.
    QPoint inside(2 * 8, button.height());
    EXPECT_EQ(drawn(button).pixelColor(inside).rgb(), red.rgb());

    button.show(redPill(false));
    for (bool down : {false, true}) {
        button.setDown(down);
        EXPECT_DOUBLE_EQ(button.drawnOpacity(), 0.45);
        QColor c = drawn(button).pixelColor(inside);
        auto blend = [](int over) { return 0.45 * over + 0.55 * 255; };
        EXPECT_NEAR(c.red(), blend(red.red()), 2);
        EXPECT_NEAR(c.green(), blend(red.green()), 2);
        EXPECT_NEAR(c.blue(), blend(red.blue()), 2);
    }
    button.show(redPill(true));
    button.setDown(true);
    EXPECT_DOUBLE_EQ(button.drawnOpacity(), 0.75);
}

TEST_F(Widgets, PillLooks) {
    PillButton button;
    MenuButton ink;
    ink.label = "Connect";
    button.show(ink);
    // Not prominent: the appearance-following blue on a pale capsule.
    EXPECT_EQ(button.labelColor(), Ink::text());
    ink.prominent = true;
    button.show(ink);
    EXPECT_EQ(button.labelColor(), QColor(Qt::white));
    setDarkAppearance(true);
    EXPECT_EQ(Ink::text(), QColor::fromRgbF(0.56, 0.68, 1.0));
    setDarkAppearance(false);
    EXPECT_EQ(Ink::text(), Ink::bottom());
}

// A menu whose values the test changes between redraws.
struct Menu {
    MenuHostState state;
    FixedUpdater updater = FixedUpdater::sample();
    std::unique_ptr<MenuWindow> window;
    // What a press does to the state, in place of the controller.
    std::function<void(MenuAction)> onPress;
    Menu() {
        state.dataDir = "/tmp/x";
        state.hostState = HostState::running(8788);
        window = std::make_unique<MenuWindow>([this](bool c) { return menuModel(state, updater, c); },
                                              [this](MenuAction a) {
                                                  if (onPress) onPress(a);
                                              });
    }
};

TEST_F(Widgets, ALongAddressWrapsInsideTheWidthAndIsCutAfterTwoLines) {
    Menu menu;
    std::string address = "https://" + std::string(120, 'a') + ".ts.net";
    menu.state.pairing = Pairing{"123456", address, "scrivlet://pair?address=a&code=123456&name=M", 0, true};
    menu.state.tailscale = MacSetup::Tailscale::running(address, true);
    menu.window->redraw();
    menu.window->show();
    settle();
    TextView* shown = menu.window->pairing()->address();
    ASSERT_TRUE(shown->isVisible());
    EXPECT_LE(shown->mapTo(menu.window.get(), QPoint(shown->width(), 0)).x(), 372 - 16);
    EXPECT_EQ(shown->lineCount(shown->width()), 2);
    EXPECT_EQ(shown->height(), shown->heightForWidth(shown->width()));

    // The same address as a status detail has no line limit: it takes every line it needs.
    TextView* detail = menu.window->tailscaleRow()->detail();
    EXPECT_GT(detail->lineCount(detail->width()), 2);
    EXPECT_LE(detail->mapTo(menu.window.get(), QPoint(detail->width(), 0)).x(), 372 - 16);
    EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
}

TEST_F(Widgets, ACodeGoneLeavesOnlyItsSentenceAndTheButtons) {
    Menu menu;
    menu.state.pairing = Pairing{"123456", "https://mac.tail.ts.net", "scrivlet://pair?address=a&code=123456&name=M", 0, true};
    menu.state.tailscale = MacSetup::Tailscale::running("https://mac.tail.ts.net", true);
    menu.window->redraw();
    menu.window->show();
    settle();
    PairingSection* pairing = menu.window->pairing();
    ASSERT_TRUE(pairing->code()->isVisible());
    const int live = menu.window->height();

    menu.state.pairing->gone = true;
    menu.window->redraw();
    settle();
    EXPECT_TRUE(pairing->panel()->isVisible());
    EXPECT_TRUE(pairing->prompt()->isVisible());
    EXPECT_EQ(pairing->prompt()->text().toStdString(), "This code no longer works. Make a new one to pair.");
    EXPECT_FALSE(pairing->code()->isVisible());
    EXPECT_FALSE(pairing->address()->isVisible());
    EXPECT_FALSE(pairing->qr()->isVisible());
    EXPECT_LT(menu.window->height(), live);

    // A new code brings every piece back.
    menu.state.pairing->gone = false;
    menu.window->redraw();
    settle();
    EXPECT_TRUE(pairing->code()->isVisible());
    EXPECT_TRUE(pairing->address()->isVisible());
    EXPECT_TRUE(pairing->qr()->isVisible());
}

TEST_F(Widgets, TheWindowGrowsAndShrinksWithItsTopEdgeFixed) {
    Menu menu;
    QWidget& w = *menu.window;
    w.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    w.setGeometry(300, 100, 372, 1000);
    w.show();
    settle();
    int plain = w.height();
    EXPECT_LT(plain, 990);
    EXPECT_EQ(w.geometry().top(), 100);

    menu.state.notice = "Claude Code would not add the connector. " + std::string(200, 'x');
    menu.window->redraw();
    settle();
    ASSERT_TRUE(menu.window->noticeLine()->isVisible());
    int grown = w.height();
    EXPECT_GT(grown, plain + 40);
    EXPECT_EQ(w.geometry().top(), 100);
    EXPECT_EQ(grown, menu.window->fitter().contentHeight());

    menu.state.notice.reset();
    menu.window->redraw();
    settle();
    EXPECT_EQ(w.height(), plain);
    EXPECT_EQ(w.geometry().top(), 100);

    // Half a point is not worth a resize; more is.
    WindowFitter::fit(&w, plain + 0.5);
    EXPECT_EQ(w.height(), plain);
    WindowFitter::fit(&w, plain + 0.6);
    EXPECT_EQ(w.height(), plain + 1);
    WindowFitter::fit(&w, 0);
    EXPECT_EQ(w.height(), plain + 1);
}

// A shown window follows a text that changes its line count in place: no
// clipped second line, no gap, and the top edge stays where it was.
TEST_F(Widgets, TheWindowFollowsATextThatChangesItsLineCount) {
    const std::string oneLine = "Serve is on. The iPad can reach this Mac.";
    const std::string threeLines =
        "Claude Code would not add the connector. It said the configuration file is locked by another process.";
    const std::string longAddress = "https://home-mac-with-a-long-machine-name.tail1f2e3d.ts.net";
    // A link too long for a QR code: the panel's texts alone set its height.
    auto panelWith = [](const std::string& address) {
        return Pairing{"123456", address, "scrivlet://pair?code=123456&name=" + std::string(4000, 'M'), 0, true};
    };
    struct Case {
        const char* name;
        std::function<void(MenuHostState&)> before, after;
        std::function<TextView*(MenuWindow&)> text;
        int linesBefore, linesAfter;
    };
    const std::vector<Case> cases = {
        {"notice 1 to 3 lines", [&](MenuHostState& s) { s.notice = oneLine; },
         [&](MenuHostState& s) { s.notice = threeLines; }, [](MenuWindow& w) { return w.noticeText(); }, 1, 3},
        {"notice 3 to 1 line", [&](MenuHostState& s) { s.notice = threeLines; },
         [&](MenuHostState& s) { s.notice = oneLine; }, [](MenuWindow& w) { return w.noticeText(); }, 3, 1},
        {"row detail 1 to 2 lines", [](MenuHostState& s) { s.claude = ClaudeState::found("/bin/claude", "2.1"); },
         [](MenuHostState& s) { s.claude = ClaudeState::missing(); },
         [](MenuWindow& w) { return w.claudeRow()->detail(); }, 1, 2},
        {"row detail 2 to 1 line", [](MenuHostState& s) { s.claude = ClaudeState::missing(); },
         [](MenuHostState& s) { s.claude = ClaudeState::found("/bin/claude", "2.1"); },
         [](MenuWindow& w) { return w.claudeRow()->detail(); }, 2, 1},
        {"pairing address wraps", [&](MenuHostState& s) { s.pairing = panelWith("https://mac.ts.net"); },
         [&](MenuHostState& s) { s.pairing = panelWith(longAddress); },
         [](MenuWindow& w) { return w.pairing()->address(); }, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Menu menu;
        QWidget& w = *menu.window;
        c.before(menu.state);
        menu.window->redraw();
        w.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        w.setGeometry(300, 100, 372, 1000);
        w.show();
        settle();
        TextView* text = c.text(*menu.window);
        ASSERT_TRUE(text->isVisible());
        ASSERT_FALSE(menu.window->pairing()->qr()->isVisible());
        ASSERT_EQ(text->lineCount(text->width()), c.linesBefore);
        ASSERT_EQ(w.height(), menu.window->fitter().contentHeight());

        c.after(menu.state);
        menu.window->redraw();
        settle();
        ASSERT_EQ(text->lineCount(text->width()), c.linesAfter);
        EXPECT_EQ(w.height(), menu.window->fitter().contentHeight());
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));  // no line cut off
        EXPECT_EQ(w.geometry().top(), 100);
    }
}

// Assistive technology reads a status row as one element: its title and detail.
TEST_F(Widgets, RowsAndTheStatusItemCarryTheirAccessibleTexts) {
    Menu menu;
    menu.state.claude = ClaudeState::missing();
    menu.window->redraw();
    auto name = [](QWidget* row) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(row);
        return a ? a->text(QAccessible::Name).toStdString() : std::string();
    };
    EXPECT_EQ(name(menu.window->claudeRow()),
              "Claude Code, Not found. Install Claude Code and sign in, then reopen this menu.");
    EXPECT_EQ(name(menu.window->hostRow()), "This Mac, Listening on port 8788, for this Mac only");
    EXPECT_EQ(name(menu.window->iPadRow()), "iPads, None paired yet");
    menu.state.claude = ClaudeState::found("/bin/claude", "2.1");
    menu.window->redraw();
    EXPECT_EQ(name(menu.window->claudeRow()), "Claude Code, Version 2.1");

    // Qt's X11 tray draws the icon in a window of its own, named only by the tool tip.
    QSystemTrayIcon icon;
    QWidget trayWindow;
    trayWindow.setObjectName("QSystemTrayIconSys");
    trayWindow.setToolTip("Scrivlet");
    labelStatusItem(icon);
    EXPECT_EQ(icon.toolTip(), "Scrivlet");
    EXPECT_EQ(name(&trayWindow), "Scrivlet");
}

// --- what assistive technology gets, and the keys ---

// The menu with every section in use: a paired iPad, a pairing code out, a notice.
void fillMenu(MenuHostState& s) {
    s.claude = ClaudeState::found("/bin/claude", "2.1");
    s.tailscale = MacSetup::Tailscale::running("https://home-mac.tail1f2e.ts.net", true);
    s.devices = {"Kitchen iPad"};
    s.notebooks = 3;
    s.ready = true;
    s.notice = "Paired with Kitchen iPad.";
    s.pairing = Pairing{"428913", "https://home-mac.tail1f2e.ts.net",
                        "scrivlet://pair?address=https://home-mac.tail1f2e.ts.net&code=428913&name=Home", 0, true};
}

struct Element {
    QAccessible::Role role;
    std::string name, description;
    bool showing;
    int children;
};

// Every element below the window, depth first.
void collect(QAccessibleInterface* a, std::vector<Element>& out) {
    for (int i = 0; i < a->childCount(); ++i) {
        QAccessibleInterface* c = a->child(i);
        if (!c) continue;
        out.push_back({c->role(), c->text(QAccessible::Name).toStdString(),
                       c->text(QAccessible::Description).toStdString(), !c->state().invisible, c->childCount()});
        collect(c, out);
    }
}

std::vector<Element> elements(QWidget* window) {
    std::vector<Element> out;
    collect(QAccessible::queryAccessibleInterface(window), out);
    return out;
}

TEST_F(Widgets, EveryTextThePanelShowsReadsWithItsWords) {
    Menu menu;
    fillMenu(menu.state);
    menu.window->redraw();
    menu.window->show();
    settle();
    std::vector<Element> all = elements(menu.window.get());
    auto shownWith = [&](const std::string& text) {
        return std::any_of(all.begin(), all.end(), [&](const Element& e) {
            return e.showing && (e.name == text || e.description == text);
        });
    };
    for (const std::string text :
         {"Scrivlet", "Ready for your iPad", "SET UP ONCE", "Claude Code connector",
          "Lets Claude Code sessions on this Mac read your notebooks and send to a page.", "Notebook skill",
          "The rules Claude follows on a notebook, for every Claude Code session.", "Start at login",
          "Available once Scrivlet is installed as an app (scripts/build-mac-app).", "Version 0.1.0", "Up to date",
          "Paired with Kitchen iPad.", "Point the iPad's camera at this, or type the code in Scrivlet.", "428 913",
          "https://home-mac.tail1f2e.ts.net", "Works once, for ten minutes.", "Pairing code as a QR code"})
        EXPECT_TRUE(shownWith(text)) << "nothing showing reads \"" << text << "\"";
    auto qr = std::find_if(all.begin(), all.end(), [](const Element& e) { return e.name == "Pairing code as a QR code"; });
    ASSERT_NE(qr, all.end());
    EXPECT_EQ(qr->role, QAccessible::Graphic);
    auto notice = std::find_if(all.begin(), all.end(), [](const Element& e) { return e.name == "Paired with Kitchen iPad."; });
    ASSERT_NE(notice, all.end());
    EXPECT_EQ(notice->role, QAccessible::Notification);
    // Texts that are not shown are not reported showing.
    for (const Element& e : all)
        EXPECT_FALSE(e.showing && e.name == "An iPad cannot pair yet") << "the warning panel is hidden";

    // A status row is one element that reads its title and detail, and only its buttons are inside it.
    struct Row {
        StatusRow* row;
        std::string title, detail;
        std::vector<std::string> buttons;
    };
    for (const Row& r : std::vector<Row>{
             {menu.window->hostRow(), "This Mac", "Listening on port 8788, for this Mac only", {}},
             {menu.window->claudeRow(), "Claude Code", "Version 2.1", {}},
             {menu.window->tailscaleRow(), "Tailscale", "home-mac.tail1f2e.ts.net", {}},
             {menu.window->iPadRow(), "iPads", "1 paired  \u00B7  3 notebooks copied here", {"Sign out"}}}) {
        SCOPED_TRACE(r.title);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(r.row);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::StaticText);
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), r.title + ", " + r.detail);
        EXPECT_FALSE(a->state().invisible);
        // Its words are its text too: flat review reads only that of an element with buttons inside.
        QAccessibleTextInterface* words = a->textInterface();
        ASSERT_NE(words, nullptr);
        EXPECT_EQ(words->text(0, words->characterCount()).toStdString(), r.title + ", " + r.detail);
        ASSERT_EQ(a->childCount(), int(r.buttons.size()));
        for (int i = 0; i < a->childCount(); ++i) {
            EXPECT_EQ(a->child(i)->role(), QAccessible::Button);
            EXPECT_EQ(a->child(i)->text(QAccessible::Name).toStdString(), r.buttons[size_t(i)]);
            EXPECT_EQ(a->indexOfChild(a->child(i)), i);
        }
    }
}

// Key presses as the keyboard gives them, to the widget with the focus.
void key(int code, const QString& text = {}) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "no widget has the focus";
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QWidget* now = QApplication::focusWidget() ? QApplication::focusWidget() : target;
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
    QApplication::sendEvent(now, &release);
    QApplication::processEvents();
}

void showActive(QWidget& window) {
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
}

std::string focusedName() {
    QWidget* f = QApplication::focusWidget();
    QAccessibleInterface* a = f ? QAccessible::queryAccessibleInterface(f) : nullptr;
    return a ? a->text(QAccessible::Name).toStdString() : "(no focus)";
}

// "Pair an iPad" pressed with the keyboard leaves the focus inside the form
// it opened, on the element that reads the code; "Done" and Escape bring it
// back to "Pair an iPad".
TEST_F(Widgets, PairingByKeyboardKeepsTheFocusOnTheCode) {
    struct Case {
        const char* name;
        bool reachable;
        std::string readsCode;
    };
    for (const Case& c : {Case{"pairing panel", true, "428 913"},
                          Case{"warning panel", false, "For the iOS Simulator on this Mac only: "
                                                       "http://127.0.0.1:8788, code 428913"}}) {
        SCOPED_TRACE(c.name);
        Menu menu;
        menu.onPress = [&](MenuAction a) {
            if (a == MenuAction::pairIPad)
                menu.state.pairing = Pairing{"428913", c.reachable ? "https://mac.ts.net" : "http://127.0.0.1:8788",
                                             "scrivlet://pair?code=428913", 0, c.reachable};
            if (a == MenuAction::donePairing) menu.state.pairing.reset();
        };
        menu.window->redraw();
        showActive(*menu.window);
        QAbstractButton* pair = menu.window->pairing()->pairButton()->button(0);
        pair->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), pair);
        key(Qt::Key_Space, " ");
        ASSERT_TRUE(menu.state.pairing.has_value());
        QWidget* form = c.reachable ? menu.window->pairing()->panel() : menu.window->pairing()->warning();
        ASSERT_TRUE(form->isVisible());
        QWidget* focused = QApplication::focusWidget();
        EXPECT_TRUE(focused && form->isAncestorOf(focused)) << "focus on " << focusedName();
        EXPECT_EQ(focusedName(), c.readsCode);

        key(Qt::Key_Escape);
        EXPECT_FALSE(menu.state.pairing.has_value());
        EXPECT_TRUE(menu.window->isVisible());
        EXPECT_EQ(QApplication::focusWidget(), menu.window->pairing()->pairButton()->button(0))
            << "focus on " << focusedName();
    }
}

// Escape closes the pairing panel first, then a tray's panel; an ordinary
// window, the application itself without a tray, stays.
TEST_F(Widgets, EscapeClosesThePairingPanelThenTheTraysPanel) {
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray panel" : "window");
        Menu menu;
        std::vector<MenuAction> pressed;
        menu.onPress = [&](MenuAction a) {
            pressed.push_back(a);
            if (a == MenuAction::donePairing) menu.state.pairing.reset();
        };
        menu.state.pairing = Pairing{"428913", "https://mac.ts.net", "scrivlet://pair?code=428913", 0, true};
        menu.window->hideWhenInactive = tray;
        menu.window->redraw();
        showActive(*menu.window);
        menu.window->connectorRow()->action()->button(0)->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Escape);
        EXPECT_EQ(pressed, std::vector<MenuAction>{MenuAction::donePairing});
        EXPECT_TRUE(menu.window->isVisible());
        key(Qt::Key_Escape);
        EXPECT_EQ(menu.window->isVisible(), !tray);
        EXPECT_EQ(pressed.size(), 1u);
    }
}

// "Sign out" gives its place and its focus to "Sign out all": a second Space signs out.
TEST_F(Widgets, TheConfirmingButtonTakesTheFocusOfTheOneItReplaces) {
    Menu menu;
    std::vector<MenuAction> pressed;
    menu.onPress = [&](MenuAction a) { pressed.push_back(a); };
    menu.state.devices = {"Kitchen iPad"};
    menu.window->redraw();
    showActive(*menu.window);
    menu.window->iPadRow()->trailing()->button(0)->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focusedName(), "Sign out");
    key(Qt::Key_Space, " ");
    EXPECT_TRUE(menu.window->confirmingSignOut());
    EXPECT_EQ(focusedName(), "Sign out all");
    key(Qt::Key_Space, " ");
    EXPECT_EQ(pressed, std::vector<MenuAction>{MenuAction::signOutAll});
}

TEST_F(Widgets, SectionsUpdateInPlace) {
    Menu menu;
    menu.state.devices = {"iPad Pro"};
    menu.window->redraw();
    StatusRow* before = menu.window->iPadRow();
    QAbstractButton* signOut = menu.window->iPadRow()->trailing()->button(0);
    ASSERT_NE(signOut, nullptr);
    EXPECT_EQ(signOut->text(), "Sign out");
    signOut->click();
    EXPECT_TRUE(menu.window->confirmingSignOut());
    EXPECT_EQ(menu.window->iPadRow(), before);
    QAbstractButton* all = menu.window->iPadRow()->trailing()->button(0);
    EXPECT_EQ(all->text(), "Sign out all");
    all->click();
    EXPECT_FALSE(menu.window->confirmingSignOut());
}

TEST_F(Widgets, ThePairingPanelClosesWhenItsCodeRunsOut) {
    testing::TempDir dir;
    auto scheduler = std::make_shared<ManualScheduler>();
    int64_t now = 1'800'000'000'000;
    AppPlatform platform;
    platform.mainThread = [](std::function<void()> work) { onMainThread(std::move(work)); };
    platform.scheduler = scheduler;
    platform.clock = [&now] { return now; };
    // A free port: "0" reads as the default port, where the owner's own copy may listen.
    platform.environment = {{"SCRIVLET_DATA_DIR", dir.file("data")},
                            {"SCRIVLET_PORT", std::to_string(testing::freeLoopbackPort())},
                            {"HOME", dir.path()}, {"PATH", "/nonexistent"}};
    platform.home = dir.path();
    platform.makeHost = [](const HostSettings& settings, LogFunction log) {
        return ScrivletHost::make(settings, false, false, std::move(log));
    };
    platform.log = [](std::string_view) {};
    platform.displayName = [] { return std::string("Test Mac"); };
    platform.runTool = [](ToolCall, std::function<void(std::optional<MacSetup::RunResult>)> done) { done(std::nullopt); };
    std::function<void()> terminating;
    platform.whenTerminating = [&terminating](std::function<void()> step) { terminating = std::move(step); };
    auto host = HostController::make(false, platform);
    ASSERT_TRUE(host->hostState().isRunning()) << host->hostState().message;

    auto window = makeMenuWindow(host, std::make_shared<FixedUpdater>(FixedUpdater::sample()), "Test Mac");
    host->showPairingCode();
    settle();
    ASSERT_TRUE(host->pairing().has_value());
    EXPECT_TRUE(window->pairing()->warning()->isVisibleTo(window.get()));  // Serve is off here

    now += 599'000;
    scheduler->advance(std::chrono::milliseconds(1500));
    settle();
    EXPECT_TRUE(window->pairing()->warning()->isVisibleTo(window.get()));

    now += 2'000;
    scheduler->advance(std::chrono::milliseconds(1500));
    settle();
    EXPECT_FALSE(host->pairing().has_value());
    EXPECT_FALSE(window->pairing()->warning()->isVisibleTo(window.get()));
    EXPECT_TRUE(window->pairing()->pairButton()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->shown().notice);

    window.reset();
    if (terminating) terminating();
}

// A 1280 x 900 screen; the tray's panel takes 26 pixels of one edge.
TEST(PanelPlacement, BesideTheIconAndWhollyInsideTheArea) {
    const QSize panel(372, 589);
    struct Case {
        const char* name;
        QRect icon, area;
        QSize panel;
        PanelPlace expected;
    };
    const std::vector<Case> cases = {
        // Below, centred on the icon as far as the area allows.
        {"tray at the top", {600, 1, 24, 24}, {0, 26, 1280, 874}, panel, {{426, 29}, 589}},
        {"tray at the top, icon near the right corner", {1250, 1, 24, 24}, {0, 26, 1280, 874}, panel,
         {{908, 29}, 589}},
        // Above: the panel's bottom four pixels over the icon.
        {"tray at the bottom", {1095, 875, 24, 24}, {0, 0, 1280, 874}, panel, {{908, 282}, 589}},
        {"tray at the bottom, icon near the left corner", {2, 875, 24, 24}, {0, 0, 1280, 874}, panel,
         {{0, 282}, 589}},
        // Beside a tray on the left or right, centred on the icon's height where it can be.
        {"tray on the left", {1, 400, 24, 24}, {26, 0, 1254, 900}, panel, {{29, 118}, 589}},
        {"tray on the right", {1255, 400, 24, 24}, {0, 0, 1254, 900}, panel, {{879, 118}, 589}},
        {"tray on the right, icon near the bottom corner", {1255, 870, 24, 24}, {0, 0, 1254, 900}, panel,
         {{879, 311}, 589}},
        // A tray the window manager reserves no room for: the nearer edge decides.
        {"icon inside the area, low", {700, 860, 24, 24}, {0, 0, 1280, 900}, panel, {{526, 267}, 589}},
        {"icon inside the area, high", {700, 10, 24, 24}, {0, 0, 1280, 900}, panel, {{526, 38}, 589}},
        // Taller than the area: at its top, as tall as it.
        {"panel taller than the screen", {1095, 875, 24, 24}, {0, 0, 1280, 874}, {372, 1200}, {{908, 0}, 874}},
        // No icon rectangle: the area's top right corner.
        {"no icon rectangle", {}, {0, 26, 1280, 874}, panel, {{904, 30}, 589}},
        {"no icon rectangle, panel taller", {}, {0, 0, 1280, 874}, {372, 1200}, {{904, 0}, 874}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPlace place = placePanel(c.icon, c.panel, c.area);
        EXPECT_EQ(place, c.expected);
        QRect placed(place.topLeft, QSize(c.panel.width(), place.height));
        EXPECT_TRUE(c.area.contains(placed));
        if (c.icon.isValid()) {
            EXPECT_FALSE(placed.intersects(c.icon));
        }
    }
}

// Trays that let the window manager reserve no room for them (trayer), and
// icons near a corner: the bar's shape, or the icon's, tells its edge, and
// the panel covers neither the icon nor the bar.
TEST(PanelPlacement, NeverOverTheIconOrTheBarItSitsOn) {
    const QSize panel(372, 589);
    struct Case {
        const char* name;
        QRect icon, bar, area;
        QSize panel;
        PanelPlace expected;
    };
    const std::vector<Case> cases = {
        {"bottom bar, icon 12 px from the right edge and 14 px from the bottom", {1256, 874, 24, 24},
         {0, 872, 1280, 28}, {0, 0, 1280, 900}, panel, {{908, 281}, 589}},
        {"bottom bar 300 px from the corner", {956, 874, 24, 24}, {0, 872, 1280, 28}, {0, 0, 1280, 900}, panel,
         {{782, 281}, 589}},
        // Scale 2: a 1280 x 900 screen is 640 x 450, the panel 744 x 900 pixels as tall as it.
        {"top bar at scale 2, panel taller than the room", {620, 1, 12, 12}, {0, 0, 640, 14}, {0, 0, 640, 450},
         {372, 450}, {{268, 14}, 436}},
        {"side bar on the right, icon near the bottom corner", {1254, 880, 24, 24}, {1252, 0, 28, 900},
         {0, 0, 1280, 900}, panel, {{878, 311}, 589}},
        // Without the bar, the icon's own rectangle when it is clearly wider or taller than square.
        {"wide icon in the bottom right corner", {1248, 872, 30, 20}, {}, {0, 0, 1280, 900}, panel,
         {{908, 279}, 589}},
        {"tall icon in the top left corner", {6, 0, 20, 30}, {}, {0, 0, 1280, 900}, panel, {{30, 0}, 589}},
        // A window that holds the icon but is no bar (half the screen) is not taken for one.
        {"no bar: a window half the screen tall", {700, 860, 24, 24}, {0, 400, 1280, 500}, {0, 0, 1280, 900}, panel,
         {{526, 267}, 589}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPlace place = placePanel(TrayClick(c.icon, c.bar), c.panel, c.area);
        EXPECT_EQ(place, c.expected);
        QRect placed(place.topLeft, QSize(c.panel.width(), place.height));
        EXPECT_TRUE(c.area.contains(placed));
        EXPECT_FALSE(placed.intersects(c.icon));
        if (c.bar.height() < 500) {
            EXPECT_FALSE(placed.intersects(c.bar));
        }
    }
}

// Nothing tells where the click was (Xwayland's pointer after a click in a
// Wayland bar): the panel goes to the corner of the free area where the tray
// of the bar the screen reserves room for likely is, off the bar, at its own
// height; the top right corner where no bar reserves room.
TEST(PanelPlacement, WithoutAPointAtTheTraysLikelyCornerOffTheBar) {
    const QSize panel(372, 589);
    struct Case {
        const char* name;
        QRect bar, area;
        QSize panel;
        PanelPlace expected;
    };
    const std::vector<Case> cases = {
        {"bottom bar (KDE Plasma, Cinnamon, LXQt)", {0, 856, 1280, 44}, {0, 0, 1280, 856}, panel, {{904, 263}, 589}},
        {"top bar (GNOME, MATE)", {0, 0, 1280, 26}, {0, 26, 1280, 874}, panel, {{904, 30}, 589}},
        {"bar on the left", {0, 0, 48, 900}, {48, 0, 1232, 900}, panel, {{52, 307}, 589}},
        {"bar on the right", {1232, 0, 48, 900}, {0, 0, 1232, 900}, panel, {{856, 307}, 589}},
        {"the right monitor's bottom bar", {1280, 856, 1280, 44}, {1280, 0, 1280, 856}, panel, {{2184, 263}, 589}},
        {"no bar", {}, {0, 0, 1280, 900}, panel, {{904, 4}, 589}},
        {"bottom bar, panel taller than the area", {0, 856, 1280, 44}, {0, 0, 1280, 856}, {372, 1200},
         {{904, 0}, 856}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPlace place = placePanel(TrayClick(QRect(), c.bar), c.panel, c.area);
        EXPECT_EQ(place, c.expected);
        QRect placed(place.topLeft, QSize(c.panel.width(), place.height));
        EXPECT_TRUE(c.area.contains(placed));
        EXPECT_FALSE(placed.intersects(c.bar));
    }
}

// A StatusNotifierItem tray reports no icon rectangle; the pointer, where the
// owner clicked, stands for it: on its monitor, below it in the top half and
// above it in the bottom half, the nearer edge and the horizontal span within
// 40 px of it, wholly inside the free area.
TEST(PanelPlacement, AtThePointerWhenTheTrayGivesNoIconRectangle) {
    const QSize panel(372, 589);
    struct Case {
        const char* name;
        QPoint pointer;
        QRect area;
        QSize panel;
        PanelPlace expected;
    };
    const std::vector<Case> cases = {
        {"bottom bar", {1063, 878}, {0, 0, 1280, 871}, panel, {{877, 273}, 589}},
        {"bottom bar, right corner", {1199, 886}, {0, 0, 1280, 871}, panel, {{908, 281}, 589}},
        {"bottom bar, left corner", {8, 890}, {0, 0, 1280, 871}, panel, {{0, 282}, 589}},
        {"top bar, right corner", {1250, 12}, {0, 26, 1280, 874}, panel, {{908, 28}, 589}},
        {"top bar, left corner, no room reserved", {10, 10}, {0, 0, 1280, 900}, panel, {{0, 26}, 589}},
        {"the right monitor's bottom bar", {2500, 886}, {1280, 0, 1280, 871}, panel, {{2188, 281}, 589}},
        {"side bar on the right, low", {1267, 700}, {0, 0, 1254, 900}, panel, {{882, 95}, 589}},
        {"panel taller than the room above the pointer", {600, 886}, {0, 0, 1280, 871}, {372, 1200},
         {{414, 0}, 870}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPlace place = placePanel(TrayClick(c.pointer), c.panel, c.area);
        EXPECT_EQ(place, c.expected);
        QRect placed(place.topLeft, QSize(c.panel.width(), place.height));
        EXPECT_TRUE(c.area.contains(placed));
        EXPECT_FALSE(placed.contains(c.pointer));
        const bool below = c.pointer.y() < c.area.top() + c.area.height() / 2;
        const int edge = below ? placed.top() : placed.top() + placed.height();
        EXPECT_LE(std::abs(edge - c.pointer.y()), 40) << (below ? "below" : "above");
        const int apart = std::max({0, placed.left() - c.pointer.x(), c.pointer.x() - (placed.left() + placed.width())});
        EXPECT_LE(apart, 40);
    }
}

// A 1280 x 900 screen with MATE's 25 px top bar, one with a 40 px bottom bar
// (Cinnamon), one whose bars reserve no room, and two monitors with a bottom
// bar each. The pointer is there where it is where the click was (X11).
TEST(ClickPlace, ThePointerWinsOverAHostsPointUnlessItIsOutInTheFreeAreaAndThePointOnABar) {
    const std::vector<ScreenSpan> topBar = {{{0, 0, 1280, 900}, {0, 25, 1280, 875}}};
    const std::vector<ScreenSpan> bottomBar = {{{0, 0, 1280, 900}, {0, 0, 1280, 860}}};
    const std::vector<ScreenSpan> noBar = {{{0, 0, 1280, 900}, {0, 0, 1280, 900}}};
    const std::vector<ScreenSpan> twoMonitors = {{{0, 0, 1280, 900}, {0, 0, 1280, 860}},
                                                 {{1280, 0, 1280, 900}, {1280, 0, 1280, 860}}};
    using Point = std::optional<QPoint>;
    struct Case {
        const char* name;
        Point sent, pointer;
        std::vector<ScreenSpan> screens;
        Point expected;
    };
    const std::vector<Case> cases = {
        {"MATE: its bar's corner for a click on the icon", QPoint(0, 25), QPoint(1139, 11), topBar, QPoint(1139, 11)},
        {"MATE from the keyboard: its corner is in the free area too", QPoint(0, 25), QPoint(640, 450), topBar,
         QPoint(640, 450)},
        {"Cinnamon: the icon's corner, the pointer on the icon", QPoint(1134, 860), QPoint(1148, 879), bottomBar,
         QPoint(1148, 879)},
        {"from the keyboard: the host's point on the bar", QPoint(1148, 879), QPoint(640, 450), bottomBar,
         QPoint(1148, 879)},
        {"from the keyboard on the other monitor's bar", QPoint(2500, 880), QPoint(640, 450), twoMonitors,
         QPoint(2500, 880)},
        {"a click on one bar, the host's point on another", QPoint(2500, 880), QPoint(1100, 880), twoMonitors,
         QPoint(1100, 880)},
        {"bars that reserve no room: the pointer", QPoint(1200, 886), QPoint(640, 450), noBar, QPoint(640, 450)},
        {"no pointer to trust (Xwayland): the host's point", QPoint(1150, 878), std::nullopt, bottomBar,
         QPoint(1150, 878)},
        {"no point from the host: the pointer", std::nullopt, QPoint(1148, 879), bottomBar, QPoint(1148, 879)},
        {"neither", std::nullopt, std::nullopt, bottomBar, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clickPoint(c.sent, c.pointer, c.screens), c.expected);
    }
}

// A tray sends its point in the window system's pixels; the application
// places its panel in its own coordinates, which Qt's scaling divides from
// each screen's top left corner on.
TEST(ClickPlace, AHostsPointIsReadInTheApplicationsCoordinates) {
    const ScreenSpan one = {{0, 0, 1280, 900}, {0, 0, 1280, 900}, 1};
    const ScreenSpan two = {{0, 0, 640, 450}, {0, 13, 640, 424}, 2};
    const ScreenSpan oneAndHalf = {{0, 0, 1280, 720}, {0, 0, 1280, 720}, 1.5};
    // Two monitors, the right one 2560 x 1800 pixels at scale 2.
    const std::vector<ScreenSpan> monitors = {{{0, 0, 1280, 900}, {0, 0, 1280, 900}, 1},
                                              {{1280, 0, 1280, 900}, {1280, 0, 1280, 900}, 2}};
    struct Case {
        const char* name;
        QPoint sent;
        std::vector<ScreenSpan> screens;
        std::optional<QPoint> expected;
    };
    const std::vector<Case> cases = {
        {"scale 1", {1139, 11}, {one}, QPoint(1139, 11)},
        {"scale 2", {1200, 886}, {two}, QPoint(600, 443)},
        {"scale 2, the last pixel stays on the screen", {1279, 899}, {two}, QPoint(639, 449)},
        {"scale 2, past the screen", {1280, 10}, {two}, std::nullopt},
        {"scale 1.5", {1900, 1000}, {oneAndHalf}, QPoint(1266, 666)},
        {"the right monitor at scale 2", {1280 + 2000, 1700}, monitors, QPoint(1280 + 1000, 850)},
        {"the left monitor at scale 1", {1000, 880}, monitors, QPoint(1000, 880)},
        {"on no screen", {-5, 10}, {one}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fromWindowSystemPixels(c.sent, c.screens), c.expected);
    }
}

TEST_F(Widgets, OnlyASingleClickOrTheContextClickOpensAndClosesThePanel) {
    Menu menu;
    // Every activation a second after the one before: never a double click.
    auto now = std::chrono::steady_clock::time_point{};
    TrayPanel tray(menu.window.get(), [&now] { return now += std::chrono::seconds(1); });
    QRect icon(1095, 875, 24, 24);
    using Reason = QSystemTrayIcon::ActivationReason;
    tray.activated(Reason::Trigger, icon);
    settle();
    EXPECT_TRUE(menu.window->isVisible());
    // A double click is a Trigger for its first press, then a DoubleClick.
    tray.activated(Reason::DoubleClick, icon);
    settle();
    EXPECT_TRUE(menu.window->isVisible());
    tray.activated(Reason::MiddleClick, icon);
    EXPECT_TRUE(menu.window->isVisible());
    tray.activated(Reason::Trigger, icon);
    EXPECT_FALSE(menu.window->isVisible());
    tray.activated(Reason::DoubleClick, icon);
    EXPECT_FALSE(menu.window->isVisible());
    tray.activated(Reason::Context, icon);
    EXPECT_TRUE(menu.window->isVisible());
    tray.activated(Reason::Context, icon);
    EXPECT_FALSE(menu.window->isVisible());
}

// A StatusNotifierItem host calls Activate for each click of a double click,
// and both arrive as Triggers: the one within the desktop's double-click
// time of the Trigger that opened the panel leaves it open; one later closes it.
TEST_F(Widgets, ASecondClickWithinTheDoubleClickTimeLeavesThePanelOpen) {
    Menu menu;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    TrayPanel tray(menu.window.get(), [&now] { return now; });
    const QRect icon(1095, 875, 24, 24);
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    ASSERT_GT(interval, 60);
    struct Case {
        const char* name;
        int after;  // milliseconds after the panel opened
        bool leftOpen;
    };
    const Case cases[] = {
        {"60 ms later", 60, true},
        {"just inside the double-click time", interval - 1, true},
        {"at the double-click time", interval, false},
        {"a second later", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(menu.window->isVisible());
        tray.activated(QSystemTrayIcon::Trigger, icon);
        settle();
        ASSERT_TRUE(menu.window->isVisible());
        now += std::chrono::milliseconds(c.after);
        tray.activated(QSystemTrayIcon::Trigger, icon);
        EXPECT_EQ(menu.window->isVisible(), c.leftOpen);
        now += std::chrono::seconds(1);
        if (menu.window->isVisible()) tray.activated(QSystemTrayIcon::Trigger, icon);
        EXPECT_FALSE(menu.window->isVisible()) << "a single click later left it open";
        now += std::chrono::seconds(1);
    }
}

// WCAG's relative luminance and contrast ratio.
double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The share of rays from the icon's centre whose first few pixels of the icon,
// seen on the bar, stand out from the bar at 3:1 or more: the outline shows.
double outlineShown(const QImage& icon, const QColor& bar) {
    QImage on(icon.size(), QImage::Format_ARGB32);
    on.fill(bar);
    {
        QPainter p(&on);
        p.drawImage(0, 0, icon);
    }
    const int side = on.width();
    // How deep into the icon a ray looks, in pixels: a rim of one pixel
    // seen along a corner's diagonal, with its smoothed edge, takes three.
    const int depth = std::max(3, side / 11);
    int shown = 0;
    const int rays = 360;
    for (int i = 0; i < rays; ++i) {
        double angle = 2 * M_PI * i / rays;
        double dx = std::cos(angle), dy = std::sin(angle);
        double c = (side - 1) / 2.0;
        // Inwards from the edge of the image to the first pixel of the icon.
        std::vector<QColor> along;
        for (double r = side / 2.0 * 1.42; r >= 0; r -= 0.5) {
            int x = int(std::lround(c + dx * r)), y = int(std::lround(c + dy * r));
            if (x < 0 || y < 0 || x >= side || y >= side) continue;
            QColor px = on.pixelColor(x, y);
            if (along.empty() && contrast(px, bar) < 1.1) continue;
            along.push_back(px);
            if (int(along.size()) >= 2 * depth) break;
        }
        double best = 0;
        for (const QColor& px : along) best = std::max(best, contrast(px, bar));
        if (best >= 3) ++shown;
    }
    return double(shown) / rays;
}

// The keyboard's focus shows on the button that has it: a ring that stands out
// at 3:1 or more from what it is drawn over, different for another button.
TEST_F(Widgets, TheFocusedButtonIsMarked) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDarkAppearance(dark);
        Menu menu;
        menu.state.claude = ClaudeState::found("/bin/claude", "2.1");
        menu.state.devices = {"iPad Pro"};
        menu.window->setPalette(menuPalette(dark));
        menu.window->redraw();
        menu.window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        menu.window->show();
        QApplication::setActiveWindow(menu.window.get());
        settle();
        QAbstractButton* pair = menu.window->pairing()->pairButton()->button(0);
        QAbstractButton* connect = menu.window->connectorRow()->action()->button(0);
        QAbstractButton* signOut = menu.window->iPadRow()->trailing()->button(0);  // a quiet one
        ASSERT_TRUE(pair && connect && signOut);
        ASSERT_EQ(connect->text(), "Connect");

        auto drawnWithFocusOn = [&](QAbstractButton* button) {
            if (button)
                button->setFocus(Qt::TabFocusReason);
            else if (QWidget* focused = QApplication::focusWidget())
                focused->clearFocus();
            settle();
            return drawn(*menu.window);
        };
        QImage none = drawnWithFocusOn(nullptr);
        QImage onPair = drawnWithFocusOn(pair);
        QImage onConnect = drawnWithFocusOn(connect);
        QImage onSignOut = drawnWithFocusOn(signOut);
        EXPECT_NE(onPair, onConnect);
        EXPECT_NE(onPair, none);

        // The ring: the pixels that changed, compared with what was there before.
        for (auto [focused, button] : {std::pair{&onPair, pair}, {&onConnect, connect}, {&onSignOut, signOut}}) {
            SCOPED_TRACE(button->text().toStdString());
            ASSERT_EQ(focused->size(), none.size());
            std::vector<double> ratios;
            QRect around(button->mapTo(menu.window.get(), QPoint(0, 0)) * 2, button->size() * 2);
            around.adjust(-16, -16, 16, 16);
            for (int y = 0; y < none.height(); ++y)
                for (int x = 0; x < none.width(); ++x) {
                    QColor before = none.pixelColor(x, y), after = focused->pixelColor(x, y);
                    if (before == after) continue;
                    EXPECT_TRUE(around.contains(x, y)) << "changed at " << x << "," << y << " far from the button";
                    ratios.push_back(contrast(before, after));
                }
            ASSERT_GE(ratios.size(), 40u) << "no ring drawn";
            std::sort(ratios.begin(), ratios.end());
            // Its antialiased edges aside, the ring stands out at 3:1.
            EXPECT_GE(ratios[ratios.size() / 2], 3.0);
        }
    }
    setDarkAppearance(false);
}

// Dark and light trays as desktops draw them: black, GNOME's and Breeze's dark
// bars, a mid grey; Breeze's light bar, the classic grey, white.
TEST_F(Widgets, TheStatusIconStandsOutOnDarkAndLightTrays) {
    const QColor bars[] = {QColor(0, 0, 0), QColor(0x1d, 0x1d, 0x1d), QColor(0x31, 0x36, 0x3b), QColor(0x80, 0x80, 0x80),
                           QColor(0xef, 0xf0, 0xf1), QColor(0xc0, 0xc0, 0xc0), QColor(255, 255, 255)};
    for (bool darkApp : {false, true}) {
        setDarkAppearance(darkApp);
        for (bool ready : {true, false})
            for (int side : {16, 22, 44}) {
                QImage icon = statusIcon(ready).pixmap(QSize(side, side)).toImage();
                ASSERT_EQ(icon.width(), side);
                for (const QColor& bar : bars)
                    EXPECT_GE(outlineShown(icon, bar), 0.95)
                        << (darkApp ? "dark" : "light") << " application, " << (ready ? "ready" : "not ready") << ", "
                        << side << " px, on " << bar.name().toStdString();
            }
    }
    setDarkAppearance(false);
}

TEST_F(Widgets, EverySymbolOfTheDesignHasAnIcon) {
    for (const char* name : {"pencil.and.scribble", "pencil.slash", "desktopcomputer", "sparkles", "network", "ipad",
                             "qrcode", "checkmark.circle.fill", "exclamationmark.triangle.fill", "circle.dotted",
                             "circle", "info.circle.fill"}) {
        QImage image = symbolImage(name, Qt::black, 16, 2);
        ASSERT_FALSE(image.isNull()) << name;
        bool inked = false;
        for (int y = 0; y < image.height() && !inked; ++y)
            for (int x = 0; x < image.width() && !inked; ++x) inked = image.pixelColor(x, y).alpha() > 0;
        EXPECT_TRUE(inked) << name;
    }
    EXPECT_TRUE(symbolImage("no.such.symbol", Qt::black, 16, 2).isNull());
}

}  // namespace
}  // namespace scrivlet::ui
