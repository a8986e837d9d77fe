// The menu's widgets on Qt's offscreen platform: buttons, wrapping, the window
// following its content, and the pairing panel closing on a fake clock.

#include "app/ui/Look.h"
#include "app/ui/MenuWindow.h"
#include "app/ui/ScrivletMacApp.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"

#include <QApplication>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>

namespace scrivlet::ui {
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
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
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
    Menu() {
        state.dataDir = "/tmp/x";
        state.hostState = HostState::running(8788);
        window = std::make_unique<MenuWindow>([this](bool c) { return menuModel(state, updater, c); },
                                              [](MenuAction) {});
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
    platform.environment = {{"SCRIVLET_DATA_DIR", dir.file("data")}, {"SCRIVLET_PORT", "0"},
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
