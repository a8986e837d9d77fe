// Clicks on the status item where the tray is a StatusNotifierItem host.
// GNOME Shell's AppIndicator extension, once the item has answered one
// Activate, shows the item's own menu on a single click and calls Activate
// only on a double click; an item without a menu then gets nothing from a
// single click. The item offers a menu whose first entry opens the panel:
// read and clicked by a host of the tests' own, and on GNOME Shell itself,
// where every single click gets the owner to the panel.

#include "support/ChildProgram.h"
#include "support/GnomeSession.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/XDesktop.h"

#include "platform/Files.h"
#include "platform/JSON.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace scrivlet::testing {
namespace {

std::string scrivlet() { return binDir() + "/Scrivlet"; }

std::map<std::string, std::string> appEnvironment(const std::string& folder) {
    return {{"SCRIVLET_DATA_DIR", folder + "/data"},
            {"SCRIVLET_PORT", std::to_string(freeLoopbackPort())},
            {"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:9/feed"},  // nothing listens there
            {"HOME", folder},
            {"XDG_RUNTIME_DIR", folder}};
}

// The host's line about the item: its first whole JSON line that is not one
// of the watcher's events.
std::string hostReport(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line) && !lines.eof();) {
        auto value = json::parse(line);
        if (value && value->is_object() && !value->contains("event")) return line;
    }
    return "";
}

// Our own host on an X display: the item's menu, its first entry "Open
// Scrivlet", which opens the panel, and the host's click (Activate) that
// still closes and opens it.
TEST(StatusItemClicks, AHostOfOurOwnFindsAMenuWhoseFirstEntryOpensThePanel) {
    std::string xvfb = findOnPath("Xvfb"), daemon = findOnPath("dbus-daemon"), send = findOnPath("dbus-send");
    if (xvfb.empty() || daemon.empty() || send.empty() || findOnPath("xwininfo").empty())
        GTEST_SKIP() << "Xvfb, dbus-daemon or xwininfo is not installed (run ./scripts/setup)";
    if (runProgram({"/usr/bin/python3", "-c", "import dbus, gi"}).exitCode != 0)
        GTEST_SKIP() << "python3-dbus is not installed (run ./scripts/setup)";
    TempDir dir;
    ChildProgram screen(xvfb, {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    ASSERT_TRUE(screen.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                     kSlowMachine))
        << screen.errors();
    std::string display = ":" + screen.output().substr(0, screen.output().find('\n'));
    std::string bus = "unix:path=" + dir.file("bus");
    ChildProgram session(daemon, {"--session", "--nofork", "--address=" + bus});
    ASSERT_TRUE(within(kSlowMachine, [&] { return files::exists(dir.file("bus")); })) << session.errors();
    // The host is there before the application, as a desktop's tray is. Its
    // clicks are apart by more than the double-click interval, each once the
    // test saw what the one before did.
    ChildProgram host("/usr/bin/python3",
                      {sourceDir() + "/tests/e2e/sni-watcher.py", "click-first", "until", dir.file("opened"), "wait",
                       "1500", "activate", "1200", "880", "until", dir.file("closed"), "wait", "1500", "activate",
                       "1200", "880"},
                      {{"DBUS_SESSION_BUS_ADDRESS", bus}});
    ASSERT_TRUE(within(kSlowMachine, [&] {
        return runProgram({send, "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.NameHasOwner", "string:org.kde.StatusNotifierWatcher"})
                   .out.find("boolean true") != std::string::npos;
    })) << host.errors();

    auto env = appEnvironment(dir.path());
    env.insert({{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"DBUS_SESSION_BUS_ADDRESS", bus}});
    ChildProgram app(scrivlet(), {}, env);
    ASSERT_TRUE(host.waitForOutput([](const std::string& out) { return !hostReport(out).empty(); }, kSlowMachine))
        << host.output() << host.errors() << app.errors();
    std::string first = hostReport(host.output());
    auto item = json::parse(first);
    ASSERT_TRUE(item && item->is_object()) << first;
    EXPECT_EQ(item->value("ItemIsMenu", true), false) << first;
    EXPECT_NE(item->value("Menu", ""), "/NO_DBUSMENU") << "the item publishes no menu: " << first;
    ASSERT_TRUE(item->contains("entries") && !(*item)["entries"].empty()) << first;
    EXPECT_EQ((*item)["entries"][0].value("label", ""), "Open Scrivlet") << first;

    ASSERT_TRUE(host.waitForText("done click-first", kSlowMachine)) << host.output() << host.errors();
    EXPECT_TRUE(within(kSlowMachine, [&] { return shownPanel(display).has_value(); }))
        << "the first entry did not open the panel\n" << app.errors();
    files::writeAtomic(dir.file("opened"), "", 0644);
    ASSERT_TRUE(host.waitForText("done activate", kSlowMachine)) << host.output() << host.errors();
    EXPECT_TRUE(within(kSlowMachine, [&] { return !shownPanel(display); })) << "a click left the panel open";
    files::writeAtomic(dir.file("closed"), "", 0644);
    ASSERT_TRUE(host.waitForOutput(
        [](const std::string& out) { return out.find("done activate") != out.rfind("done activate"); }, kSlowMachine))
        << host.output() << host.errors();
    EXPECT_TRUE(within(kSlowMachine, [&] { return shownPanel(display).has_value(); }))
        << "a click did not open the panel\n" << app.errors();
    app.terminate();
}

// GNOME Shell with the AppIndicator extension: the panel closed (Escape)
// before each click, every single click on the icon opens the panel or
// shows the menu whose first entry, clicked, opens it.
TEST(StatusItemClicks, OnGnomeShellEverySingleClickGetsToThePanel) {
    TempDir dir;
    std::string whyNot;
    auto gnome = GnomeSession::start(dir.file("session"), whyNot);
    if (!gnome) GTEST_SKIP() << whyNot;
    if (!gnome->user().canRun(scrivlet()))
        GTEST_SKIP() << "the session's user (uid 65534 under root) cannot run " << scrivlet();
    auto env = gnome->environment();
    for (const auto& [name, value] : appEnvironment(gnome->user().folder()))
        if (name != "HOME" && name != "XDG_RUNTIME_DIR") env[name] = value;
    auto app = gnome->user().start({scrivlet()}, env);
    ASSERT_TRUE(within(kSlowMachine, [&] { return gnome->hasStatusItem(); })) << app->errors();
    const std::string display = gnome->display();
    std::string xdotool = findOnPath("xdotool");
    auto at = [&](int x, int y, std::vector<std::string> then) {
        std::vector<std::string> argv = {xdotool, "mousemove", std::to_string(x), std::to_string(y)};
        argv.insert(argv.end(), then.begin(), then.end());
        return runProgram(argv, "", {"DISPLAY=" + display}).exitCode == 0;
    };
    // The only indicator, just left of the system menu at the top bar's right end.
    const int iconX = 1210, iconY = 16;
    ASSERT_TRUE(within(kSlowMachine, [&] { return gnome->drawsAt(iconX, iconY); }))
        << "no icon drawn in the top bar at " << iconX << "," << iconY << "\n" << app->errors();
    for (int click = 1; click <= 4; ++click) {
        SCOPED_TRACE("single click " + std::to_string(click));
        ASSERT_TRUE(at(iconX, iconY, {"click", "1"}));
        // Past the double-click time, when the extension shows the item's menu.
        bool opened = within(std::chrono::seconds(2), [&] { return shownPanel(display).has_value(); });
        if (!opened) {
            // The menu's first entry, just below the icon.
            ASSERT_TRUE(at(iconX, 56, {"click", "1"}));
            opened = within(std::chrono::seconds(5), [&] { return shownPanel(display).has_value(); });
        }
        EXPECT_TRUE(opened) << "the click got the owner nowhere near the panel\n" << app->errors();
        // Closed by the owner's Escape once it has the focus. On the very
        // first click the extension may open its menu as well, which takes
        // that Escape; the owner then clicks into the panel and presses it again.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_TRUE(at(640, 450, {"key", "Escape"}));
        if (!within(std::chrono::seconds(2), [&] { return !shownPanel(display); })) {
            if (auto panel = shownPanel(display)) {
                ASSERT_TRUE(at(panel->x + 200, panel->y + 30, {"click", "1", "key", "Escape"}));
            }
        }
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return !shownPanel(display); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    app->terminate();
}

}  // namespace
}  // namespace scrivlet::testing
