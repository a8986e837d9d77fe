// The desktop controller with real outside programs: Claude Code's own
// `claude mcp` commands against the embedded host, and zbarimg reading the
// pairing QR code.

#include "app/HostController.h"
#include "platform/Files.h"
#include "support/ChildProgram.h"
#include "support/DesktopFixture.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

using namespace scrivlet;
using namespace scrivlet::testing;

TEST(DesktopPeers, ConnectClaudeCodeWithTheRealClaude) {
    const std::string claude = peersBin("claude");
    if (claude.empty()) GTEST_SKIP() << "claude is not installed in peers/node_modules (run scripts/setup)";

    DesktopOptions options{.fakeClaude = false, .fakeTailscale = false};
    options.environment = {{"SCRIVLET_CLAUDE_BIN", claude}};
    DesktopFixture desk(options);
    // The controller's programs inherit our environment: Claude Code keeps its
    // registrations in this test's own home and stays offline.
    ScopedEnv home("HOME", desk.home());
    ScopedEnv updater("DISABLE_AUTOUPDATER", "1");
    ScopedEnv traffic("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    ScopedEnv telemetry("DISABLE_TELEMETRY", "1");
    desk.make();
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] {
        ASSERT_TRUE(desk.controller().claude().isFound()) << int(desk.controller().claude().kind);
        EXPECT_FALSE(desk.controller().claude().version.empty());
        EXPECT_FALSE(desk.controller().connectorAdded());
    });

    ASSERT_TRUE(desk.await([&](auto done) { desk.controller().connectClaudeCode(done); }, std::chrono::seconds(60)));
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().notice(), "Claude Code on this Mac can now read your notebooks.");
        EXPECT_TRUE(desk.controller().connectorAdded());
    });

    const std::string url = "http://127.0.0.1:" + std::to_string(desk.port()) + "/mcp";
    auto get = MacSetup::run(claude, {"mcp", "get", "scrivlet"}, 30);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 0) << get->output;
    EXPECT_NE(get->output.find("Connected"), std::string::npos) << get->output;
    EXPECT_NE(get->output.find(url), std::string::npos) << get->output;

    // The next check agrees.
    desk.onMain([&] { desk.controller().refresh(); });
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] { EXPECT_TRUE(desk.controller().connectorAdded()); });
}

TEST(DesktopPeers, PairingQRCodeReadsBackWithZbarimg) {
    if (!files::isRegularFile("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg is not installed (run scripts/setup)";
    const std::string link = MacSetup::pairingLink("https://home-mac.tail1.ts.net", "042917", "Zoë's iPad & Mac");
    auto code = HostController::qrCode(link);
    ASSERT_TRUE(code);

    // Each module 10 pixels, as the menu draws it, with a quiet zone of four modules.
    const int scale = 10, quiet = 4;
    const int side = (code->size + 2 * quiet) * scale;
    std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            int mx = x / scale - quiet, my = y / scale - quiet;
            bool dark = mx >= 0 && my >= 0 && mx < code->size && my < code->size && code->dark(mx, my);
            pgm += char(dark ? 0 : 255);
        }
    TempDir dir;
    files::writeAtomic(dir.file("pair.pgm"), pgm);
    Captured read = runProgram({"/usr/bin/zbarimg", "--quiet", "--raw", dir.file("pair.pgm")});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, link + "\n");
}
