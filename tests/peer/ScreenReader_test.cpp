// The real Orca screen reader on the panel, over AT-SPI under Xvfb with
// icewm: what it says when the keyboard alone pairs an iPad, what its flat
// review of the panel reads, and that it says a new notice.

#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/XDesktop.h"

#include "platform/Files.h"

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

// What Orca said: the SPEECH OUTPUT lines of its debug log, which it writes
// out in blocks, so whole only once it has ended.
std::vector<std::string> spoken(const std::string& log) {
    std::vector<std::string> said;
    std::istringstream lines(files::exists(log) ? files::readAll(log) : "");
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
    const std::string log = dir.file("orca.log");
    auto reader = std::make_unique<ChildProgram>(
        orca, std::vector<std::string>{"--replace", "--debug-file=" + log},
        std::map<std::string, std::string>{
            {"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus->address}, {"HOME", dir.file("orca-home")}});
    std::this_thread::sleep_for(std::chrono::seconds(6));

    // With Orca running, Qt turns its bridge on by itself.
    ChildProgram app(binDir() + "/Scrivlet", {},
                     {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"DBUS_SESSION_BUS_ADDRESS", bus->address},
                      {"HOME", dir.path()}, {"SCRIVLET_DATA_DIR", dir.file("data")},
                      {"SCRIVLET_PORT", std::to_string(testing::freeLoopbackPort())},
                      {"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:9/feed"}});
    std::optional<XWindow> icon;
    ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return (icon = trayIcon(display)).has_value(); }))
        << app.errors();
    auto keys = [&](const std::vector<std::string>& names) {
        std::vector<std::string> argv = {xdotool, "key", "--delay", "300"};
        argv.insert(argv.end(), names.begin(), names.end());
        Captured done = runProgram(argv, "", {"DISPLAY=" + display});
        ASSERT_EQ(done.exitCode, 0) << done.err;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    };
    Captured clicked = runProgram({xdotool, "mousemove", std::to_string(icon->x + icon->width / 2),
                                   std::to_string(icon->y + icon->height / 2), "click", "1"},
                                  "", {"DISPLAY=" + display});
    ASSERT_EQ(clicked.exitCode, 0) << clicked.err;
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // The host's port, as its row reads.
    uint16_t port = 0;
    const std::regex listening(", Listening on port ([0-9]+), for this Mac only");
    for (const auto& e : a11yTree(*bus, display)) {
        std::smatch m;
        if (std::regex_search(e.name, m, listening)) port = uint16_t(std::stoi(m[1]));
    }
    ASSERT_NE(port, 0) << describe(a11yTree(*bus, display));

    // Space on "Pair an iPad", the first button; the code as the panel gives it.
    keys({"space"});
    const std::string simulator =
        "For the iOS Simulator on this Mac only: http://127.0.0.1:" + std::to_string(port) + ", code ";
    std::string code;
    for (const auto& e : a11yTree(*bus, display))
        if (e.name.rfind(simulator, 0) == 0) code = e.name.substr(simulator.size());

    // Flat review, from the top line to the last.
    std::vector<std::string> review = {"KP_Subtract"};
    review.insert(review.end(), 25, "KP_Home");
    review.insert(review.end(), 25, "KP_Page_Up");
    review.push_back("KP_Subtract");
    keys(review);

    // An iPad pairs with the code.
    if (!code.empty()) {
        RawReply paired = request(port, "POST", "/api/pair", R"({"code":")" + code + R"(","label":"Kitchen iPad"})",
                                  {{"content-type", "application/json"}});
        EXPECT_EQ(paired.status, 200) << paired.body;
        std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    // It writes out what is left of its log as it ends.
    reader->terminate();
    EXPECT_TRUE(reader->waitForExit(std::chrono::seconds(15)).has_value());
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

}  // namespace
}  // namespace scrivlet::testing
