// The tray panel on short and scaled screens: nothing drawn over anything
// else, no text cut, the QR code at its size and readable, every button on
// the panel once it has the focus, and the panel scrolling when the screen is
// shorter than it. On Qt's offscreen platform with the screen set, and on an
// X server where there is one.

#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/Paths.h"

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <sstream>

namespace scrivlet::testing {
namespace {

struct Screen {
    const char* name;
    int width, height;
    double scale;  // QT_SCALE_FACTOR
    int dpi;       // the screen's logical dots per inch; 96 is 1x
    bool notice;
};

const Screen kScreens[] = {
    {"1280x720", 1280, 720, 1, 96, false},
    {"1280x720 at 125%", 1280, 720, 1.25, 96, false},
    {"1280x720 at 150%", 1280, 720, 1.5, 96, false},
    {"1280x720 at 200%", 1280, 720, 2, 96, false},
    {"1920x1080 at 150%", 1920, 1080, 1.5, 96, false},
    {"1920x1080 at 200%", 1920, 1080, 2, 96, false},
    {"1366x768 with a notice", 1366, 768, 1, 96, true},
    {"800x600", 800, 600, 1, 96, false},
    {"1920x1080 at 144 dpi", 1920, 1080, 1, 144, false},
};

struct Look {
    std::string output;
    std::vector<std::string> faults;
    bool scrolls = false;
    int windowHeight = 0, contentHeight = 0;
};

Look lookOver(const Captured& run) {
    Look look;
    look.output = run.out;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* fault : {"overlap ", "cut ", "qr ", "outside", "unreachable ", "covered ", "focus stop "})
            if (line.rfind(fault, 0) == 0) look.faults.push_back(line);
        if (line == "scrolls yes") look.scrolls = true;
        int x, y, w, h;
        if (std::sscanf(line.c_str(), "window %d,%d %dx%d", &x, &y, &w, &h) == 4) look.windowHeight = h;
        std::sscanf(line.c_str(), "content %d", &look.contentHeight);
    }
    return look;
}

std::string decodeQR(const std::string& png) {
    Captured zbar = runProgram({"zbarimg", "--quiet", "--raw", png});
    return zbar.exitCode == 0 ? zbar.out : "zbarimg failed: " + zbar.err;
}

void expectWhole(const Screen& screen, const Captured& run, const std::string& folder) {
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Look look = lookOver(run);
    ASSERT_NE(look.output.find("\ndone\n"), std::string::npos) << look.output << run.err;
    for (const auto& fault : look.faults) ADD_FAILURE() << fault;
    // Shorter than its content, the panel scrolls instead of squeezing it.
    if (look.contentHeight > look.windowHeight) {
        EXPECT_TRUE(look.scrolls) << look.output;
    }
    std::string link = decodeQR(folder + "/qr.png");
    EXPECT_EQ(link.rfind("scrivlet://pair?address=https://home-mac.", 0), 0u) << screen.name << ": " << link;
}

TEST(MenuScreens, OnTheOffscreenPlatform) {
    if (findOnPath("zbarimg").empty()) GTEST_SKIP() << "zbarimg is not installed (run ./scripts/setup)";
    for (const Screen& screen : kScreens) {
        SCOPED_TRACE(screen.name);
        TempDir dir;
        std::ostringstream config;
        config << R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": )" << screen.width
               << R"(, "height": )" << screen.height << R"(, "logicalDpi": )" << screen.dpi
               << R"(, "logicalBaseDpi": 96, "dpr": 1}]})";
        files::writeAtomic(dir.file("screen.json"), config.str());
        std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen:configfile=" + dir.file("screen.json"),
                                        "QT_SCALE_FACTOR=" + std::to_string(screen.scale), "HOME=" + dir.path()};
        std::vector<std::string> argv = {binDir() + "/menu-on-screen", dir.path()};
        if (screen.notice) argv.push_back("--notice");
        expectWhole(screen, runProgram(argv, "", env), dir.path());
    }
}

// Qt's own X11 scaling: the scale factor, and the font resolution it derives one from.
TEST(MenuScreens, OnAnXServer) {
    std::string xvfb = findOnPath("Xvfb");
    if (xvfb.empty() || findOnPath("zbarimg").empty())
        GTEST_SKIP() << "Xvfb or zbarimg is not installed (run ./scripts/setup)";
    struct XScreen {
        Screen screen;
        std::string variable;  // QT_SCALE_FACTOR or QT_FONT_DPI
    };
    const XScreen screens[] = {
        {{"1280x720 at 150%", 1280, 720, 1.5, 96, false}, "QT_SCALE_FACTOR=1.5"},
        {{"800x600", 800, 600, 1, 96, false}, "QT_SCALE_FACTOR=1"},
        {{"1920x1080 at QT_FONT_DPI=144", 1920, 1080, 1, 144, false}, "QT_FONT_DPI=144"},
    };
    for (const XScreen& x : screens) {
        SCOPED_TRACE(x.screen.name);
        std::string size = std::to_string(x.screen.width) + "x" + std::to_string(x.screen.height) + "x24";
        ChildProgram server(xvfb, {"-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"});
        ASSERT_TRUE(server.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                         kSlowMachine))
            << server.errors();
        std::string display = ":" + server.output().substr(0, server.output().find('\n'));
        TempDir dir;
        std::vector<std::string> env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", x.variable, "HOME=" + dir.path()};
        expectWhole(x.screen, runProgram({binDir() + "/menu-on-screen", dir.path()}, "", env), dir.path());
        server.terminate();
    }
}

}  // namespace
}  // namespace scrivlet::testing
