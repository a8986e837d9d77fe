// The real Orca screen reader on the panel, over AT-SPI under Xvfb with
// icewm: what it says when the keyboard alone pairs an iPad, what its flat
// review of the panel reads, and that it says a new notice; and what a reader
// that has listened since before the application started holds of elements
// that changed while the panel was closed.

#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/TerminalLog.h"
#include "support/XDesktop.h"

#include "platform/Files.h"
#include "platform/JSON.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace scrivlet::testing {
namespace {

// What Orca said: the SPEECH OUTPUT lines of its debug log.
std::vector<std::string> spoken(const TerminalLog& log) {
    std::vector<std::string> said;
    std::istringstream lines(log.text());
    std::string line;
    static const std::regex phrase(R"(SPEECH OUTPUT: '(.*)'[\[{])");
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, phrase)) said.push_back(m[1]);
    return said;
}

std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    std::string out;
    for (auto it = from; it != to; ++it) out += "  \"" + *it + "\"\n";
    return out;
}

using Phrase = std::vector<std::string>::const_iterator;

// The first phrase in [from, to) that holds piece, or to.
Phrase firstWith(Phrase from, Phrase to, const std::string& piece) {
    return std::find_if(from, to, [&](const std::string& s) { return s.find(piece) != std::string::npos; });
}

// How many keys Orca has taken in: its log closes each key release it handled so.
size_t keysTaken(const TerminalLog& log) {
    const std::string text = log.text(), mark = "^^^^^ PROCESS ATSPI_KEY_RELEASED_EVENT";
    size_t n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) ++n;
    return n;
}

// Flat review's keys, each once Orca has taken in the one before, as an owner
// who listens presses them: on a busy machine keys that come faster than Orca
// takes them in are lost.
void review(const TerminalLog& log, const std::vector<std::string>& keys,
            const std::function<void(const std::string&)>& press) {
    for (const std::string& key : keys) {
        const size_t taken = keysTaken(log);
        press(key);
        if (!within(kSlowMachine, [&] { return keysTaken(log) > taken; })) {
            ADD_FAILURE() << "Orca never took in " << key;
            return;
        }
    }
}

TEST(ScreenReader, OrcaReadsThePanelThePairingCodeAndANotice) {
    std::string orca = findOnPath("orca"), xdotool = findOnPath("xdotool");
    if (orca.empty() || xdotool.empty()) GTEST_SKIP() << "orca or xdotool is not installed (run ./scripts/setup)";
    TempDir dir;
    std::string whyNot;
    auto desktop = startDesktop(dir.path(), whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    auto bus = startAccessibilityBus(dir.path(), desktop->display, whyNot);
    if (!bus) GTEST_SKIP() << whyNot;
    const std::string& display = desktop->display;

    // No speech server here: Orca logs each phrase all the same.
    files::mkdirs(dir.file("orca-home"));
    TerminalLog log;
    auto reader = std::make_unique<ChildProgram>(
        orca, std::vector<std::string>{"--replace", "--debug-file=" + log.path()},
        std::map<std::string, std::string>{
            {"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus->address}, {"HOME", dir.file("orca-home")}});
    ASSERT_TRUE(within(kSlowMachine, [&] { return aReaderListens(*bus); })) << "Orca never listened\n"
                                                                               << reader->errors();

    // With Orca running, Qt turns its bridge on by itself.
    ChildProgram app(binDir() + "/Scrivlet", {},
                     {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"DBUS_SESSION_BUS_ADDRESS", bus->address},
                      {"HOME", dir.path()}, {"SCRIVLET_DATA_DIR", dir.file("data")},
                      {"SCRIVLET_PORT", std::to_string(testing::freeLoopbackPort())},
                      {"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:9/feed"}});
    std::optional<XWindow> icon;
    ASSERT_TRUE(within(kSlowMachine, [&] { return (icon = trayIcon(display)).has_value(); })) << app.errors();
    auto keys = [&](const std::vector<std::string>& names) {
        std::vector<std::string> argv = {xdotool, "key", "--delay", "300"};
        argv.insert(argv.end(), names.begin(), names.end());
        Captured done = runProgram(argv, "", {"DISPLAY=" + display});
        ASSERT_EQ(done.exitCode, 0) << done.err;
    };
    Captured clicked = runProgram({xdotool, "mousemove", std::to_string(icon->x + icon->width / 2),
                                   std::to_string(icon->y + icon->height / 2), "click", "1"},
                                  "", {"DISPLAY=" + display});
    ASSERT_EQ(clicked.exitCode, 0) << clicked.err;

    // The host's port, as its row reads once the panel shows.
    uint16_t port = 0;
    const std::regex listening(", Listening on port ([0-9]+), for this Mac only");
    ASSERT_TRUE(within(kSlowMachine, [&] {
        for (const auto& e : a11yTree(*bus, display)) {
            std::smatch m;
            if (std::regex_search(e.name, m, listening)) port = uint16_t(std::stoi(m[1]));
        }
        return port != 0;
    })) << describe(a11yTree(*bus, display));

    // On a busy machine Orca speaks well behind the panel and the keys: each
    // step waits, as its owner would, until Orca has said what the step before
    // brought (after the first phrase that holds after).
    auto saysAfter = [&](const std::string& after, const std::string& piece) {
        return within(kSlowMachine, [&] {
            const std::vector<std::string> now = spoken(log);
            return firstWith(firstWith(now.begin(), now.end(), after), now.end(), piece) != now.end();
        });
    };
    // The panel opens with the focus on "Pair an iPad", the first button: Space
    // on it once Orca said so; then the code as the panel gives it.
    saysAfter("", "Pair an iPad push button.");
    keys({"space"});
    const std::string simulator =
        "For the iOS Simulator on this Mac only: http://127.0.0.1:" + std::to_string(port) + ", code ";
    std::string code;
    within(kSlowMachine, [&] {
        for (const auto& e : a11yTree(*bus, display))
            if (e.name.rfind(simulator, 0) == 0) code = e.name.substr(simulator.size());
        return !code.empty();
    });
    if (!code.empty()) saysAfter("Pair an iPad push button.", simulator + code);

    // Flat review, from the top line to the last.
    std::vector<std::string> lines = {"KP_Subtract"};
    lines.insert(lines.end(), 25, "KP_Home");
    lines.insert(lines.end(), 25, "KP_Page_Up");
    lines.push_back("KP_Subtract");
    review(log, lines, [&](const std::string& key) { keys({key}); });
    saysAfter("Entering flat review.", "Leaving flat review.");

    // An iPad pairs with the code.
    if (!code.empty()) {
        RawReply paired = request(port, "POST", "/api/pair", R"({"code":")" + code + R"(","label":"Kitchen iPad"})",
                                  {{"content-type", "application/json"}});
        EXPECT_EQ(paired.status, 200) << paired.body;
        saysAfter("Leaving flat review.", "Paired with Kitchen iPad.");
    }
    reader.reset();

    const std::vector<std::string> said = spoken(log);
    std::printf("Orca said:\n%s", joined(said.begin(), said.end()).c_str());
    ASSERT_FALSE(said.empty()) << "Orca said nothing";
    auto pressed = firstWith(said.begin(), said.end(), "Pair an iPad push button.");
    auto entering = firstWith(pressed, said.end(), "Entering flat review.");
    auto leaving = firstWith(entering, said.end(), "Leaving flat review.");
    ASSERT_NE(leaving, said.end()) << "no flat review";

    EXPECT_FALSE(code.empty()) << "no element reads the code";
    EXPECT_NE(firstWith(pressed, entering, simulator + code), entering)
        << "after Space on \"Pair an iPad\" Orca said:\n" << joined(pressed, entering);
    for (const std::string& piece : std::vector<std::string>{
             "Not ready yet: see below", ", Listening on port " + std::to_string(port) + ", for this Mac only",
             "iPads, None paired yet", "An iPad cannot pair yet", "Tailscale Serve is off", simulator + code,
             "SET UP ONCE", "Lets Claude Code sessions on this Mac read your notebooks",
             "Updates are off for this copy"})
        EXPECT_NE(firstWith(entering, leaving, piece), leaving) << "flat review never read \"" << piece << "\"";
    EXPECT_NE(firstWith(leaving, said.end(), "Paired with Kitchen iPad."), said.end())
        << "when the iPad paired Orca said:\n" << joined(leaving, said.end());
    app.terminate();
}

// A desktop with its accessibility bus, where a reader starts before the
// application, and the owner's way through the panel: opened, "Pair an iPad"
// pressed, closed with a click on the icon; an iPad pairs while it is closed
// (its row, "Sign out" and a notice change unseen); opened again and "Pair an
// iPad" pressed again.
class PanelClosedWhileAnIPadPairs : public ::testing::Test {
protected:
    void SetUp() override {
        xdotool_ = findOnPath("xdotool");
        if (xdotool_.empty()) GTEST_SKIP() << "xdotool is not installed (run ./scripts/setup)";
        std::string whyNot;
        desktop_ = startDesktop(dir_.path(), whyNot);
        if (!desktop_) GTEST_SKIP() << whyNot;
        bus_ = startAccessibilityBus(dir_.path(), desktop_->display, whyNot);
        if (!bus_) GTEST_SKIP() << whyNot;
    }
    void TearDown() override {
        if (app_) app_->terminate();
    }

    std::map<std::string, std::string> readerEnvironment() const {
        return {{"DISPLAY", desktop_->display}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
                {"HOME", dir_.file("reader-home")}};
    }

    void clickIcon() {
        // Apart from the click before by more than the double-click interval.
        std::this_thread::sleep_until(lastClick_ + std::chrono::milliseconds(600));
        lastClick_ = std::chrono::steady_clock::now();
        Captured clicked = runProgram({xdotool_, "mousemove", std::to_string(icon_.x + icon_.width / 2),
                                       std::to_string(icon_.y + icon_.height / 2), "click", "1"},
                                      "", {"DISPLAY=" + desktop_->display});
        ASSERT_EQ(clicked.exitCode, 0) << clicked.err;
    }
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> argv = {xdotool_, "key", "--delay", "300"};
        argv.insert(argv.end(), names.begin(), names.end());
        Captured done = runProgram(argv, "", {"DISPLAY=" + desktop_->display});
        ASSERT_EQ(done.exitCode, 0) << done.err;
    }
    std::vector<A11yElement> tree() const { return a11yTree(*bus_, desktop_->display); }
    std::string simulatorLine() const {
        return "For the iOS Simulator on this Mac only: http://127.0.0.1:" + std::to_string(port_) + ", code ";
    }
    // The code the panel shows, once it shows one.
    std::string shownCode() const {
        std::string code;
        within(kSlowMachine, [&] {
            for (const auto& e : tree())
                if (e.has("showing") && e.name.rfind(simulatorLine(), 0) == 0) code = e.name.substr(simulatorLine().size());
            return !code.empty();
        });
        return code;
    }

    // Space on "Pair an iPad" once it has the focus, as it does when the panel opens.
    void pressPair() {
        ASSERT_TRUE(within(kSlowMachine, [&] {
            const A11yElement* f = focusedElement(tree());
            return f && f->name == "Pair an iPad";
        })) << describe(tree()) << app_->errors();
        ASSERT_NO_FATAL_FAILURE(keys({"space"}));
    }

    // The application started (alwaysOn: its accessibility without a screen
    // reader to turn it on), then the owner's way, up to the second press.
    void walk(bool alwaysOn) {
        port_ = freeLoopbackPort();
        std::map<std::string, std::string> env = {
            {"DISPLAY", desktop_->display}, {"QT_QPA_PLATFORM", "xcb"}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address},
            {"HOME", dir_.path()}, {"SCRIVLET_DATA_DIR", dir_.file("data")}, {"SCRIVLET_PORT", std::to_string(port_)},
            {"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:9/feed"}};
        if (alwaysOn) env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        app_ = std::make_unique<ChildProgram>(binDir() + "/Scrivlet", std::vector<std::string>{}, env);
        std::optional<XWindow> icon;
        ASSERT_TRUE(within(kSlowMachine, [&] { return (icon = trayIcon(desktop_->display)).has_value(); }))
            << app_->errors();
        icon_ = *icon;
        const std::string& display = desktop_->display;

        ASSERT_NO_FATAL_FAILURE(clickIcon());
        ASSERT_NO_FATAL_FAILURE(pressPair());
        const std::string code = shownCode();
        ASSERT_EQ(code.size(), 6u) << describe(tree());

        ASSERT_NO_FATAL_FAILURE(clickIcon());
        ASSERT_TRUE(within(kSlowMachine, [&] { return !shownPanel(display); })) << "the panel stays open";
        RawReply paired = request(port_, "POST", "/api/pair", R"({"code":")" + code + R"(","label":"Kitchen iPad"})",
                                  {{"content-type", "application/json"}});
        ASSERT_EQ(paired.status, 200) << paired.body;
        // The application hears of it while the panel is closed.
        ASSERT_TRUE(within(kSlowMachine, [&] {
            for (const auto& e : tree())
                if (e.name == "iPads, 1 paired") return true;
            return false;
        })) << describe(tree());

        ASSERT_NO_FATAL_FAILURE(clickIcon());
        ASSERT_TRUE(within(kSlowMachine, [&] { return shownNamed(tree(), "Sign out") != nullptr; }))
            << describe(tree());
        ASSERT_NO_FATAL_FAILURE(pressPair());
        ASSERT_EQ(shownCode().size(), 6u) << describe(tree());
    }

    // The texts the panel shows, as a fresh reading gives them.
    std::vector<std::string> shownTexts() const {
        std::vector<std::string> texts;
        for (const auto& e : tree())
            if (e.has("showing") && e.has("visible") && !e.name.empty() &&
                (e.role == "label" || e.role == "push button"))
                texts.push_back(e.name);
        return texts;
    }

    TempDir dir_;
    std::string xdotool_;
    std::optional<Desktop> desktop_;
    std::optional<AccessibilityBus> bus_;
    std::unique_ptr<ChildProgram> app_;
    XWindow icon_;
    uint16_t port_ = 0;
    std::chrono::steady_clock::time_point lastClick_;
};

// Every element shown on screen is showing and visible to a reader that keeps
// states from the events it heard since before the application started.
TEST_F(PanelClosedWhileAnIPadPairs, AListeningReaderHoldsEveryShownElementShowingAndVisible) {
    ChildProgram reader("/usr/bin/python3", {sourceDir() + "/tests/e2e/atspi-cache.py", "Scrivlet"},
                        readerEnvironment());
    ASSERT_TRUE(reader.waitForText("listening\n", kSlowMachine)) << reader.errors();
    ASSERT_NO_FATAL_FAILURE(walk(true));

    // It compares until its states agree, or for a minute.
    reader.writeInputAndClose("compare\n");
    ASSERT_TRUE(reader.waitForOutput([](const std::string& out) { return out.find("\"stale\"") != std::string::npos; },
                                     2 * kSlowMachine))
        << reader.errors();
    std::string out = reader.output();
    auto result = json::parse(out.substr(out.find('{')));
    ASSERT_TRUE(result && result->is_object()) << out;
    EXPECT_GT(result->value("known", 0), 20) << out;
    std::string stale;
    for (const Json& e : result->value("stale", Json::array()))
        stale += "  " + e.value("role", "") + " \"" + e.value("name", "") + "\" held " + e.value("held", Json::array()).dump() + ", is " +
                 e.value("now", Json::array()).dump() + "\n";
    EXPECT_EQ(stale, "") << "elements whose showing and visible the reader holds wrong:\n" << stale;
}

// Orca started before the application: its flat review of the panel reads
// every text the panel shows.
TEST_F(PanelClosedWhileAnIPadPairs, OrcasFlatReviewReadsEveryShownText) {
    std::string orca = findOnPath("orca");
    if (orca.empty()) GTEST_SKIP() << "orca is not installed (run ./scripts/setup)";
    files::mkdirs(dir_.file("reader-home"));
    TerminalLog log;
    auto reader = std::make_unique<ChildProgram>(
        orca, std::vector<std::string>{"--replace", "--debug-file=" + log.path()}, readerEnvironment());
    ASSERT_TRUE(within(kSlowMachine, [&] { return aReaderListens(*bus_); })) << "Orca never listened\n"
                                                                                << reader->errors();
    // Another "orca --replace" of this user, in another test run, ends it.
    ASSERT_NO_FATAL_FAILURE(walk(false)) << (reader->waitForExit(std::chrono::milliseconds(0)) ? "Orca ended" : "");
    const std::vector<std::string> texts = shownTexts();
    // Orca, well behind on a busy machine, has caught up with the focus on the new code.
    const std::string spokenCode = simulatorLine() + shownCode();
    within(kSlowMachine, [&] {
        const std::vector<std::string> now = spoken(log);
        return firstWith(now.begin(), now.end(), spokenCode) != now.end();
    });

    // Flat review, from the top line to the last.
    std::vector<std::string> lines = {"KP_Subtract"};
    lines.insert(lines.end(), 45, "KP_Home");
    lines.insert(lines.end(), 45, "KP_Page_Up");
    lines.push_back("KP_Subtract");
    review(log, lines, [&](const std::string& key) { keys({key}); });
    ASSERT_GT(texts.size(), 10u);
    // The review: from its start to its end, or to the end of the log while
    // Orca, behind its keys on a busy machine, has not yet left it.
    auto reviewIn = [](const std::vector<std::string>& said) {
        auto entering = firstWith(said.begin(), said.end(), "Entering flat review.");
        return std::make_pair(entering, firstWith(entering, said.end(), "Leaving flat review."));
    };
    auto unreadIn = [&](Phrase entering, Phrase leaving) {
        std::string unread;
        for (const std::string& text : texts) {
            // A wrapped text is read a line at a time: its start stands for it.
            const std::string start = text.substr(0, std::min<size_t>(text.size(), 24));
            if (firstWith(entering, leaving, start) == leaving) unread += "  \"" + text + "\"\n";
        }
        return unread;
    };
    within(std::chrono::seconds(90), [&] {
        const std::vector<std::string> now = spoken(log);
        auto [entering, leaving] = reviewIn(now);
        return entering != now.end() && (leaving != now.end() || unreadIn(entering, leaving).empty());
    });
    reader.reset();

    const std::vector<std::string> said = spoken(log);
    auto [entering, leaving] = reviewIn(said);
    ASSERT_NE(entering, said.end()) << "no flat review; Orca said:\n" << joined(said.begin(), said.end());
    std::printf("Orca's flat review:\n%s", joined(entering, leaving).c_str());
    const std::string unread = unreadIn(entering, leaving);
    EXPECT_EQ(unread, "") << "of the " << texts.size() << " texts shown, flat review never read:\n" << unread;
}

}  // namespace
}  // namespace scrivlet::testing
