// Real MCP clients against the test host's /mcp: the official TypeScript SDK
// client, and Claude Code's own `claude mcp add` / `claude mcp get`.

#include "host/Sync.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "support/Paths.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// Starts the test host with a connector token, lets outside MCP clients talk to it over HTTP, and
// compares what they print with what the host should answer. The two SDK tests write a small Node
// script to a temporary folder, pass it the address, token and messages through environment
// variables, and read back one line of JSON. The Claude Code test runs that program's own commands
// in a temporary home folder. A test is skipped when a program or package it checks for is absent.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH is treated as an empty one: the loop does not run and the answer is "".
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // After the last folder the view is made empty, which ends the loop. "/usr/bin:/bin" gives
        // "/usr/bin" and then "/bin".
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::string candidate = dir + "/" + name;
        // Only absolute folders count. A shell would take an empty or relative entry from the
        // current folder, and the result would then depend on where the tests are started.
        if (!dir.empty() && dir.front() == '/' && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Runs each call of MCP_CALLS through the SDK client and prints one JSON line.
constexpr const char* kSDKClient = R"js(
const { createRequire } = require('module');
const req = createRequire(process.env.NODE_MODULES + '/');
const { Client } = req('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = req('@modelcontextprotocol/sdk/client/streamableHttp.js');
(async () => {
  const transport = new StreamableHTTPClientTransport(new URL(process.env.MCP_URL), {
    requestInit: { headers: { Authorization: 'Bearer ' + process.env.MCP_TOKEN } } });
  const client = new Client({ name: 'scrivlet-peer-test', version: '1.0.0' });
  await client.connect(transport);
  const out = { server: client.getServerVersion(), instructions: client.getInstructions(),
                protocol: transport.protocolVersion, tools: (await client.listTools()).tools, calls: [] };
  for (const [name, args] of JSON.parse(process.env.MCP_CALLS))
    out.calls.push(await client.callTool({ name, arguments: args }));
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
})().catch(e => { console.error(e && e.stack || String(e)); process.exit(1); });
)js";

// Sends MCP_BATCH through the SDK's transport as one batch, then a batch of
// 1,001 pings; prints the replies it was handed and the second send's error
// (its HTTP status, then its message).
constexpr const char* kSDKBatch = R"js(
const { createRequire } = require('module');
const req = createRequire(process.env.NODE_MODULES + '/');
const { StreamableHTTPClientTransport } = req('@modelcontextprotocol/sdk/client/streamableHttp.js');
(async () => {
  const transport = new StreamableHTTPClientTransport(new URL(process.env.MCP_URL), {
    requestInit: { headers: { Authorization: 'Bearer ' + process.env.MCP_TOKEN } } });
  const replies = [];
  transport.onmessage = m => replies.push(m);
  transport.onerror = () => {};
  await transport.start();
  await transport.send(JSON.parse(process.env.MCP_BATCH));
  let refused = '';
  const pings = Array.from({ length: 1001 }, (_, i) => ({ jsonrpc: '2.0', id: i, method: 'ping' }));
  try { await transport.send(pings); } catch (e) { refused = (e && e.code) + ' ' + String(e && e.message); }
  await transport.close();
  process.stdout.write(JSON.stringify({ replies, refused }) + '\n');
})().catch(e => { console.error(e && e.stack || String(e)); process.exit(1); });
)js";

// The 8 signature bytes, 64 bytes of filler and "IEND", 76 in all. It begins like a PNG but cannot
// be drawn; the tests only need the same bytes back as base64.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01') + "IEND";

}  // namespace

std::string mcpURL(const TestHostProcess& host) { return host.baseURL() + "/mcp"; }

// Why the SDK client cannot run here; "" when it can.
std::string missingForSDK(const std::string& node) {
    if (node.empty()) return "node is not on PATH";
    if (!files::isFolder(nodeModules() + "/@modelcontextprotocol/sdk"))
        return "@modelcontextprotocol/sdk is not installed in peers/node_modules (run scripts/setup)";
    if (!TestHostProcess::available()) return TestHostProcess::programPath() + " is not built";
    return "";
}

// Physics, two pages, the first with a picture and a transcript. The archive
// is read afresh on every call, so it can be filled while the host runs.
void savePhysics(const TestHostProcess& host) {
    NotebookArchive archive(host.dataDir());
    Json doc = {{"id", "nb_phys"}, {"title", "Physics"}, {"hostID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                {"folder", "proj"}, {"createdAt", 700'000'000}, {"pageCount", 2}};
    archive.saveNotebook("nb_phys", doc.dump());
    // The archive counts pages from 0 and the tools from 1, so this is what read_page returns as
    // page 1. Page 2 exists only through pageCount and has no picture or transcript.
    archive.savePage("nb_phys", 0, std::nullopt, kPNG, "light bends in water");
}

// One client makes all the calls in turn, so the last ones meet a host that has already taken in
// an appended response and a new page.
TEST(ConnectorPeers, SDKClientInitializesListsAndCallsEveryTool) {
    const std::string node = onPath("node");
    if (std::string why = missingForSDK(node); !why.empty()) GTEST_SKIP() << why;

    TestHostProcess host({"--connector-token"});
    ASSERT_FALSE(host.connectorToken().empty());
    files::mkdirs(host.codingRoot() + "/proj");
    savePhysics(host);

    TempDir dir;
    // The .cjs ending makes Node read the script as CommonJS, which its require calls need.
    const std::string script = dir.file("client.cjs");
    files::writeAtomic(script, kSDKClient);
    // Each entry is a tool name and its arguments, and results are matched to them by position.
    // Json::array is spelled out because a plain braced list of pairs that start with a string
    // would become an object. The notebook is asked for in lower case, by its title and by its id,
    // and all three have to find it.
    Json calls = Json::array({
        {"list_notebooks", Json::object()},
        {"get_context", {{"notebook", "physics"}}},
        {"read_page", {{"notebook", "Physics"}, {"page", 1}}},
        {"search_notes", {{"query", "LIGHT"}}},
        {"append_response", {{"notebook", "nb_phys"}, {"markdown", "**From the SDK**"}, {"page", 2}}},
        {"send_page", {{"title", "Reading list"}, {"markdown", "- one"}}},
        {"read_page", {{"notebook", "Physics"}, {"page", 3}}},
    });
    Captured run = runProgram({node, script}, "",
                              {"NODE_MODULES=" + nodeModules(), "MCP_URL=" + mcpURL(host),
                               "MCP_TOKEN=" + host.connectorToken(), "MCP_CALLS=" + calls.dump()});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // Parsing without exceptions: output that is not JSON gives a value that is no object, so the
    // next line fails and shows the raw text.
    Json out = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << run.out;
    EXPECT_EQ(out["server"], (Json{{"name", "scrivlet"}, {"version", "0.2.0"}}));
    EXPECT_TRUE(out["instructions"].get<std::string>().starts_with("Scrivlet holds the owner's handwritten"));
    // The SDK asks for its own newest version; ours falls back to one it also speaks.
    EXPECT_EQ(out["protocol"], "2025-03-26");
    std::vector<std::string> names;
    for (const Json& tool : out["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"list_notebooks", "get_context", "read_page", "search_notes",
                                               "append_response", "send_page"}));

    const Json& results = out["calls"];
    // Stops the test here if the counts differ, since the lines below index both lists.
    ASSERT_EQ(results.size(), calls.size()) << run.out;
    // A page's result carries the picture first and the text last, so taking the last item works
    // for results with and without a picture.
    auto lastText = [](const Json& result) { return result["content"].back()["text"].get<std::string>(); };
    // Leaves out the last call, which is meant to fail.
    for (size_t i = 0; i + 1 < results.size(); ++i)
        EXPECT_EQ(results[i]["isError"], false) << calls[i].dump() << " -> " << results[i].dump();
    // Only the beginning is compared, here and in several checks below, so the rest of the text
    // may change without breaking the test.
    EXPECT_TRUE(lastText(results[0]).starts_with("Notebooks on this Mac:\n- Physics  (id nb_phys; folder proj; 2 pages;"))
        << lastText(results[0]);
    EXPECT_TRUE(lastText(results[1]).starts_with("Notebook: Physics (id nb_phys)\nFolder: proj\nPages: 2\n"))
        << lastText(results[1]);
    // Exactly two items, the picture and then the text with the transcript.
    ASSERT_EQ(results[2]["content"].size(), 2u);
    EXPECT_EQ(results[2]["content"][0], (Json{{"type", "image"}, {"data", crypto::base64(kPNG)}, {"mimeType", "image/png"}}));
    EXPECT_TRUE(lastText(results[2]).starts_with("Physics, page 1 of 2.\nHandwriting transcript")) << lastText(results[2]);
    // The query was in capitals and the transcript is not, so the search ignores case; the heading
    // repeats the query as it was typed.
    EXPECT_EQ(lastText(results[3]),
              "Matches for \"LIGHT\":\n- Physics, page 1: handwriting \"\u2026light bends in water\u2026\"");
    EXPECT_TRUE(lastText(results[4]).starts_with("Sent to Physics, page 2. It appears on the iPad")) << lastText(results[4]);
    EXPECT_TRUE(lastText(results[5]).starts_with("Sent to the Inbox as a new page, \"Reading list\".")) << lastText(results[5]);
    // Page 3 of a two page notebook. The refusal arrives as a result marked isError; a protocol
    // error would have made callTool throw and the script exit with 1. The count is still 2 after
    // the response appended to page 2.
    EXPECT_EQ(results[6]["isError"], true);
    EXPECT_EQ(lastText(results[6]), "Physics has 2 page(s). Page numbers start at 1.");
}

TEST(ConnectorPeers, SDKTransportGetsABatchsRepliesInOrderAndItsRefusal) {
    const std::string node = onPath("node");
    if (std::string why = missingForSDK(node); !why.empty()) GTEST_SKIP() << why;

    TestHostProcess host({"--connector-token"});
    savePhysics(host);
    TempDir dir;
    const std::string script = dir.file("batch.cjs");
    files::writeAtomic(script, kSDKBatch);
    auto toolCall = [](int id, const std::string& name, const Json& arguments) {
        return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", arguments}}}};
    };
    // Four messages, but the notification has no id and so gets no reply: three replies are
    // expected, for the ids 1, 2 and 3.
    Json batch = Json::array({
        toolCall(1, "search_notes", {{"query", "bends"}}),
        {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}},
        toolCall(3, "read_page", {{"notebook", "Physics"}, {"page", 1}}),
    });
    Captured run = runProgram({node, script}, "",
                              {"NODE_MODULES=" + nodeModules(), "MCP_URL=" + mcpURL(host),
                               "MCP_TOKEN=" + host.connectorToken(), "MCP_BATCH=" + batch.dump()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Json out = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << run.out;

    const Json& replies = out["replies"];
    ASSERT_EQ(replies.size(), 3u) << run.out;
    // The order in which the transport handed the replies over is checked by position, so a quick
    // ping must not overtake the search that was sent before it.
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[0]["result"]["content"][0]["text"],
              "Matches for \"bends\":\n- Physics, page 1: handwriting \"\u2026light bends in water\u2026\"");
    EXPECT_EQ(replies[1], (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
    EXPECT_EQ(replies[2]["id"], 3);
    EXPECT_EQ(replies[2]["result"]["content"][0]["data"], crypto::base64(kPNG));

    // The script joins the HTTP status and the error's message. Had the batch of 1,001 been
    // accepted, the string would be empty and the first check would fail.
    const std::string refused = out["refused"];
    EXPECT_TRUE(refused.starts_with("400 ")) << refused;
    // The JSON-RPC code for an invalid request, expected inside the message along with the host's
    // own sentence.
    EXPECT_NE(refused.find("-32600"), std::string::npos) << refused;
    EXPECT_NE(refused.find("A batch holds at most 1000 messages."), std::string::npos) << refused;
}

TEST(ConnectorPeers, ClaudeCodeRegistersTheConnectorAndReportsItConnected) {
    const std::string claude = peersBin("claude");
    if (claude.empty()) GTEST_SKIP() << "claude is not installed in peers/node_modules (run scripts/setup)";
    if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";

    TestHostProcess host({"--connector-token"});
    ASSERT_FALSE(host.connectorToken().empty());
    TempDir home;
    // User scope keeps its settings under HOME, so a temporary one leaves the real settings of
    // whoever runs the tests alone and starts with no connector registered.
    const std::vector<std::string> env{"HOME=" + home.path(), "DISABLE_AUTOUPDATER=1",
                                       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1"};
    // The name scrivlet is the same each time, so an earlier registration has to be removed before
    // the second use.
    auto addWith = [&](const std::string& token) {
        return runProgram({claude, "mcp", "add", "--scope", "user", "--transport", "http", "scrivlet", mcpURL(host),
                           "--header", "Authorization: Bearer " + token},
                          "", env);
    };

    Captured add = addWith(host.connectorToken());
    ASSERT_EQ(add.exitCode, 0) << add.out << add.err;
    Captured get = runProgram({claude, "mcp", "get", "scrivlet"}, "", env);
    EXPECT_EQ(get.exitCode, 0) << get.out << get.err;
    // Finding the word "Connected" means the client really reached the host with its token; the
    // exit code alone would not show that.
    EXPECT_NE(get.out.find("Status: \u2714 Connected"), std::string::npos) << get.out << get.err;
    EXPECT_NE(get.out.find("URL: " + mcpURL(host)), std::string::npos) << get.out;

    // A token the host never issued is reported as refused, not connected.
    runProgram({claude, "mcp", "remove", "--scope", "user", "scrivlet"}, "", env);
    // Adding only records the address and the header, so even a wrong token ends with exit code 0.
    // The refusal shows once get tries to connect.
    Captured wrong = addWith("not-our-token");
    ASSERT_EQ(wrong.exitCode, 0) << wrong.out << wrong.err;
    Captured refused = runProgram({claude, "mcp", "get", "scrivlet"}, "", env);
    EXPECT_EQ(refused.out.find("Connected"), std::string::npos) << refused.out;
    // Needed beside the check above, which empty output would also pass: the 401 shows that the
    // host was reached and turned the token down.
    EXPECT_NE(refused.out.find("401"), std::string::npos) << refused.out;
}
