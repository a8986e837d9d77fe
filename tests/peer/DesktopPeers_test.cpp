// The desktop controller with real outside programs: Claude Code's own
// `claude mcp` commands against the embedded host, and zbarimg reading the
// pairing QR code.

#include "app/HostController.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/ChildProgram.h"
#include "support/DesktopFixture.h"
#include "support/ScriptedServer.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// The first test lets the controller register the host with claude over an entry that already
// exists, then looks at the result from outside: claude's own report, its settings file, a whole
// session and a swapped token. In that session a ScriptedServer plays the model, with answers that
// messagesAnswer builds out of sse blocks, so the tool call is the part that goes to the host. The
// second test draws a pairing link's QR code into an image file and compares what zbarimg reads
// with the link. Each test is skipped when its program is not installed.
std::string sse(const std::string& type, const Json& data) { return "event: " + type + "\ndata: " + data.dump() + "\n\n"; }

// One streamed Messages API answer: a call of the tool, or a short text.
std::string messagesAnswer(const std::string& model, const std::optional<std::string>& tool) {
    // The order of the events is part of the streaming protocol: the message opens, its one
    // content block starts, grows and stops, then message_delta gives the stop reason and
    // message_stop ends it.
    std::string out = ScriptedServer::streamHead();
    out += sse("message_start", {{"type", "message_start"},
                                 {"message",
                                  {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                   {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
    if (tool) {
        out += sse("content_block_start",
                   {{"type", "content_block_start"},
                    {"index", 0},
                    {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", *tool}, {"input", Json::object()}}}});
        // A tool's input is streamed as pieces of JSON text, so the empty argument object arrives
        // here as the string "{}", after the block opened with an empty input.
        out += sse("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", 0},
                                           {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}});
    } else {
        out += sse("content_block_start", {{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}});
        out += sse("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", 0},
                                           {"delta", {{"type", "text_delta"}, {"text", "Done."}}}});
    }
    out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    // The stop reason has to match the block sent above: "tool_use" makes the client run the tool
    // and send another request, "end_turn" lets it finish.
    out += sse("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 5}}}});
    out += sse("message_stop", {{"type", "message_stop"}});
    return out;
}

}  // namespace

TEST(DesktopPeers, ConnectClaudeCodeWithTheRealClaude) {
    const std::string claude = peersBin("claude");
    if (claude.empty()) GTEST_SKIP() << "claude is not installed in peers/node_modules (run scripts/setup)";

    DesktopOptions options{.fakeClaude = false, .fakeTailscale = false};
    // The controller is given the same binary that the test runs itself below, so both work on one
    // set of registrations.
    options.environment = {{"SCRIVLET_CLAUDE_BIN", claude}};
    DesktopFixture desk(options);
    // The controller's programs inherit our environment: Claude Code keeps its
    // registrations in this test's own home and stays offline.
    ScopedEnv home("HOME", desk.home());
    ScopedEnv updater("DISABLE_AUTOUPDATER", "1");
    ScopedEnv traffic("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    ScopedEnv telemetry("DISABLE_TELEMETRY", "1");
    // Made only after the environment above is set, because programs the controller starts inherit
    // it.
    desk.make();
    ASSERT_TRUE(desk.settle());
    // The test touches the controller only through onMain and await. An ASSERT inside the lambda
    // leaves the lambda, not the test.
    desk.onMain([&] {
        ASSERT_TRUE(desk.controller().claude().isFound()) << int(desk.controller().claude().kind);
        EXPECT_FALSE(desk.controller().claude().version.empty());
        EXPECT_FALSE(desk.controller().connectorAdded());
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(desk.port()) + "/mcp";

    // A registration made the old way, its token on the command line and in the settings file.
    const std::string oldToken = "oldWayTokenOnACommandLineThatAnyUserCouldRead";
    // It has the same name and URL that the controller's registration is checked for below, so
    // connecting meets an existing entry instead of an empty list.
    Captured old = runProgram({claude, "mcp", "add", "--scope", "user", "--transport", "http", "scrivlet", url,
                               "--header", "Authorization: Bearer " + oldToken});
    ASSERT_EQ(old.exitCode, 0) << old.out << old.err;

    ASSERT_TRUE(desk.await([&](auto done) { desk.controller().connectClaudeCode(done); }, std::chrono::seconds(60)));
    desk.onMain([&] {
        EXPECT_EQ(desk.controller().notice(), "Claude Code on this Mac can now read your notebooks.");
        EXPECT_TRUE(desk.controller().connectorAdded());
    });

    auto get = MacSetup::run(claude, {"mcp", "get", "scrivlet"}, 30);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 0) << get->output;
    // The exit status only shows that the entry exists. The word "Connected" shows that claude
    // reached the host and was accepted, and the URL that it was this host's port.
    EXPECT_NE(get->output.find("Connected"), std::string::npos) << get->output;
    EXPECT_NE(get->output.find(url), std::string::npos) << get->output;

    // Claude Code's settings hold the helper, not the token, old or new.
    const std::string settings = files::readAll(desk.home() + "/.claude.json");
    // The old entry must be gone and not merely joined by a new one: its header would leave
    // "Bearer" and the old token in this file.
    EXPECT_EQ(settings.find("Bearer"), std::string::npos) << settings;
    EXPECT_EQ(settings.find(oldToken), std::string::npos);
    EXPECT_NE(settings.find("headersHelper"), std::string::npos) << settings;
    const std::string headerFile = desk.host().config().dataDir + "/connector-header.json";
    ASSERT_TRUE(files::isRegularFile(headerFile));
    const std::string header = files::readAll(headerFile);
    // Skips the 7 characters of "Bearer " and takes the 43 of the token, leaving out the closing
    // JSON. The next line then searches the settings for the bare token, which would also find it
    // stored without the word "Bearer".
    const std::string token = header.substr(header.find("Bearer ") + 7, 43);
    EXPECT_EQ(settings.find(token), std::string::npos);

    // A tool call from a Claude Code session reaches the host with the token
    // from the helper: the host's answer comes back as the tool's result.
    const std::string tool = "mcp__scrivlet__list_notebooks";
    ScriptedServer messages([&](const RecordedRequest& request) -> ScriptedServer::Script {
        // Matches the start of the target only, so a query string after the path is still
        // answered. Other paths get a 404.
        if (request.target.rfind("/v1/messages", 0) != 0) return ScriptedServer::json(404, "{}");
        auto body = json::parse(request.body).value_or(Json::object());
        std::string model = body.value("model", "claude-sonnet-4-5");
        // These two flags carry the conversation without any stored state. A first request that
        // lists the tool but has no result is answered with the tool call; the next one holds
        // both, so it gets "Done." and the session ends. A request that never mentions the tool
        // gets the text at once.
        bool answered = request.body.find("tool_result") != std::string::npos;
        bool offered = request.body.find(tool) != std::string::npos;
        return {ScriptedServer::send(messagesAnswer(model, offered && !answered ? std::optional(tool) : std::nullopt))};
    });
    const std::vector<std::string> offline{"ANTHROPIC_BASE_URL=" + messages.baseURL(),
                                           "ANTHROPIC_API_KEY=test-key-for-loopback"};
    Captured session = runProgram({claude, "-p", "List my notebooks.", "--allowedTools", tool, "--output-format",
                                   "json"},
                                  "", offline);
    EXPECT_EQ(session.exitCode, 0) << session.out << session.err;
    // The exit code alone would not prove the call: a failed tool also sends back a tool_result,
    // and the script would still answer "Done.". So one request must hold both a tool_result and
    // the host's own sentence about having no notebooks.
    bool reached = false;
    for (const auto& request : messages.requests())
        if (request.body.find("tool_result") != std::string::npos &&
            request.body.find("No notebooks are held on this Mac yet.") != std::string::npos)
            reached = true;
    EXPECT_TRUE(reached) << session.out << session.err;

    // The header the host checks is the helper's: another token in the file is refused.
    files::writeAtomic(headerFile, "{\"Authorization\":\"Bearer not-our-token\"}\n");
    auto refused = MacSetup::run(claude, {"mcp", "get", "scrivlet"}, 30);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->output.find("Connected"), std::string::npos) << refused->output;
    EXPECT_NE(refused->output.find("401"), std::string::npos) << refused->output;

    // The next check agrees once the owner connects again.
    ASSERT_TRUE(desk.await([&](auto done) { desk.controller().connectClaudeCode(done); }, std::chrono::seconds(60)));
    // The state is read again and left to settle before the check, so connectorAdded is tested
    // after a refresh and not just after the connect.
    desk.onMain([&] { desk.controller().refresh(); });
    ASSERT_TRUE(desk.settle());
    desk.onMain([&] { EXPECT_TRUE(desk.controller().connectorAdded()); });
    auto again = MacSetup::run(claude, {"mcp", "get", "scrivlet"}, 30);
    ASSERT_TRUE(again);
    EXPECT_NE(again->output.find("Connected"), std::string::npos) << again->output;
}

TEST(DesktopPeers, PairingQRCodeReadsBackWithZbarimg) {
    if (!files::isRegularFile("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg is not installed (run scripts/setup)";
    // The device name holds a non-ASCII letter, an apostrophe, spaces and an ampersand, so the
    // link under test is not made of plain letters alone.
    const std::string link = MacSetup::pairingLink("https://home-mac.tail1.ts.net", "042917", "Zoë's iPad & Mac");
    auto code = HostController::qrCode(link);
    ASSERT_TRUE(code);

    // Each module 10 pixels, as the menu draws it, with a quiet zone of four modules.
    const int scale = 10, quiet = 4;
    // The quiet zone counts on both sides: a code of 37 modules gives (37 + 8) * 10 = 450 pixels.
    const int side = (code->size + 2 * quiet) * scale;
    // Binary PGM: a text header with width, height and the highest grey value, then one byte for
    // each pixel, row by row.
    std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Pixels 0 to 39 give modules -4 to -1, the quiet zone, and pixel 40 is the first of
            // module 0. The range tests come first in the condition below, so dark is asked only
            // about modules inside the code.
            int mx = x / scale - quiet, my = y / scale - quiet;
            bool dark = mx >= 0 && my >= 0 && mx < code->size && my < code->size && code->dark(mx, my);
            pgm += char(dark ? 0 : 255);
        }
    TempDir dir;
    files::writeAtomic(dir.file("pair.pgm"), pgm);
    Captured read = runProgram({"/usr/bin/zbarimg", "--quiet", "--raw", dir.file("pair.pgm")});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    // With --raw zbarimg prints the text without the name of the code type in front, followed by a
    // newline, so the whole output can be compared.
    EXPECT_EQ(read.out, link + "\n");
}
