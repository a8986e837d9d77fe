// Real MCP clients against the test host's /mcp: the official TypeScript SDK
// client, and Claude Code's own `claude mcp add` / `claude mcp get`.

#include "host/Sync.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Output of a child, gathered on its I/O thread.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::string out, err;
    std::optional<ProcessExit> exit;
};

std::unique_ptr<Process> start(const std::string& executable, std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment, Collected& collected) {
    ProcessOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    Process::Handlers handlers;
    handlers.standardOutput = [&collected](std::string_view bytes) {
        std::lock_guard lock(collected.mutex);
        collected.out += bytes;
        collected.changed.notify_all();
    };
    handlers.standardError = [&collected](std::string_view bytes) {
        std::lock_guard lock(collected.mutex);
        collected.err += bytes;
        collected.changed.notify_all();
    };
    handlers.exited = [&collected](ProcessExit exit) {
        std::lock_guard lock(collected.mutex);
        collected.exit = exit;
        collected.changed.notify_all();
    };
    return Process::launch(std::move(options), std::move(handlers));
}

struct Finished {
    bool finished = false;
    int status = -1;
    std::string out, err;
};

Finished runToEnd(const std::string& executable, std::vector<std::string> arguments,
             std::map<std::string, std::string> environment, std::chrono::seconds timeout = 90s) {
    Collected collected;
    auto process = start(executable, std::move(arguments), std::move(environment), collected);
    std::unique_lock lock(collected.mutex);
    Finished run;
    run.finished = collected.changed.wait_for(lock, timeout, [&] { return collected.exit.has_value(); });
    if (run.finished) run.status = collected.exit->signaled ? 128 + collected.exit->code : collected.exit->code;
    run.out = collected.out;
    run.err = collected.err;
    lock.unlock();
    if (!run.finished) process->kill();
    return run;
}

std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && dir.front() == '/' && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The test host with its own data, coding and home folders, and a connector token.
class TestHost {
public:
    explicit TestHost(const TempDir& dir)
        : home(dir.file("home")), dataDir(dir.file("data")), codingRoot(dir.file("Coding")) {
        files::mkdirs(home);
        files::mkdirs(codingRoot + "/proj");
    }
    ~TestHost() {
        if (process_) process_->terminate();
        process_.reset();
    }

    // Empty when it started; else why not.
    std::string start() {
        auto env = Process::currentEnvironment();
        env["HOME"] = home;
        env["SCRIVLET_DATA_DIR"] = dataDir;
        env["SCRIVLET_CODING_ROOT"] = codingRoot;
        process_ = ::start(binDir() + "/scrivlet-test-host", {"--port", "0", "--connector-token"}, env, output_);
        std::unique_lock lock(output_.mutex);
        bool ready = output_.changed.wait_for(lock, 20s, [&] {
            if (output_.exit) return true;
            size_t at = output_.out.find("connector-token ");
            return at != std::string::npos && output_.out.find('\n', at) != std::string::npos;
        });
        if (!ready || output_.exit) return "the test host did not start: " + output_.err;
        port = lineValue("listening 127.0.0.1:");
        token = lineValue("connector-token ");
        return port.empty() || token.empty() ? "unexpected output: " + output_.out : "";
    }
    std::string url() const { return "http://127.0.0.1:" + port + "/mcp"; }
    std::string log() {
        std::lock_guard lock(output_.mutex);
        return output_.err;
    }

    std::string home, dataDir, codingRoot, port, token;

private:
    std::string lineValue(const std::string& prefix) {
        size_t at = output_.out.find(prefix);
        if (at == std::string::npos) return "";
        at += prefix.size();
        return output_.out.substr(at, output_.out.find('\n', at) - at);
    }

    Collected output_;
    std::unique_ptr<Process> process_;
};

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

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01') + "IEND";

}  // namespace

TEST(ConnectorPeers, SDKClientInitializesListsAndCallsEveryTool) {
    const std::string node = onPath("node");
    if (node.empty()) GTEST_SKIP() << "node is not on PATH";
    if (!files::isFolder(nodeModules() + "/@modelcontextprotocol/sdk"))
        GTEST_SKIP() << "@modelcontextprotocol/sdk is not installed in peers/node_modules (run scripts/setup)";
    if (access((binDir() + "/scrivlet-test-host").c_str(), X_OK) != 0)
        GTEST_SKIP() << "build/bin/scrivlet-test-host is not built";

    TempDir dir;
    TestHost host(dir);
    {
        NotebookArchive archive(host.dataDir);
        Json doc = {{"id", "nb_phys"}, {"title", "Physics"}, {"hostID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                    {"folder", "proj"}, {"createdAt", 700'000'000}, {"pageCount", 2}};
        archive.saveNotebook("nb_phys", doc.dump());
        archive.savePage("nb_phys", 0, std::nullopt, kPNG, "light bends in water");
    }
    std::string problem = host.start();
    ASSERT_EQ(problem, "");

    const std::string script = dir.file("client.cjs");
    files::writeAtomic(script, kSDKClient);
    Json calls = Json::array({
        {"list_notebooks", Json::object()},
        {"get_context", {{"notebook", "physics"}}},
        {"read_page", {{"notebook", "Physics"}, {"page", 1}}},
        {"search_notes", {{"query", "LIGHT"}}},
        {"append_response", {{"notebook", "nb_phys"}, {"markdown", "**From the SDK**"}, {"page", 2}}},
        {"send_page", {{"title", "Reading list"}, {"markdown", "- one"}}},
        {"read_page", {{"notebook", "Physics"}, {"page", 3}}},
    });
    auto env = Process::currentEnvironment();
    env["NODE_MODULES"] = nodeModules();
    env["MCP_URL"] = host.url();
    env["MCP_TOKEN"] = host.token;
    env["MCP_CALLS"] = calls.dump();
    Finished run = runToEnd(node, {script}, env);
    ASSERT_TRUE(run.finished) << run.err;
    ASSERT_EQ(run.status, 0) << run.err << "\nhost log:\n" << host.log();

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
    ASSERT_EQ(results.size(), calls.size()) << run.out;
    auto lastText = [](const Json& result) { return result["content"].back()["text"].get<std::string>(); };
    for (size_t i = 0; i + 1 < results.size(); ++i)
        EXPECT_EQ(results[i]["isError"], false) << calls[i].dump() << " -> " << results[i].dump();
    EXPECT_TRUE(lastText(results[0]).starts_with("Notebooks on this Mac:\n- Physics  (id nb_phys; folder proj; 2 pages;"))
        << lastText(results[0]);
    EXPECT_TRUE(lastText(results[1]).starts_with("Notebook: Physics (id nb_phys)\nFolder: proj\nPages: 2\n"))
        << lastText(results[1]);
    ASSERT_EQ(results[2]["content"].size(), 2u);
    EXPECT_EQ(results[2]["content"][0], (Json{{"type", "image"}, {"data", crypto::base64(kPNG)}, {"mimeType", "image/png"}}));
    EXPECT_TRUE(lastText(results[2]).starts_with("Physics, page 1 of 2.\nHandwriting transcript")) << lastText(results[2]);
    EXPECT_EQ(lastText(results[3]),
              "Matches for \"LIGHT\":\n- Physics, page 1: handwriting \"\u2026light bends in water\u2026\"");
    EXPECT_TRUE(lastText(results[4]).starts_with("Sent to Physics, page 2. It appears on the iPad")) << lastText(results[4]);
    EXPECT_TRUE(lastText(results[5]).starts_with("Sent to the Inbox as a new page, \"Reading list\".")) << lastText(results[5]);
    EXPECT_EQ(results[6]["isError"], true);
    EXPECT_EQ(lastText(results[6]), "Physics has 2 page(s). Page numbers start at 1.");
}

TEST(ConnectorPeers, ClaudeCodeRegistersTheConnectorAndReportsItConnected) {
    const std::string claude = peersBin("claude");
    if (claude.empty()) GTEST_SKIP() << "claude is not installed in peers/node_modules (run scripts/setup)";
    if (access((binDir() + "/scrivlet-test-host").c_str(), X_OK) != 0)
        GTEST_SKIP() << "build/bin/scrivlet-test-host is not built";

    TempDir dir;
    TestHost host(dir);
    ASSERT_EQ(host.start(), "");

    auto env = Process::currentEnvironment();
    env["HOME"] = host.home;
    env["DISABLE_AUTOUPDATER"] = "1";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["DISABLE_TELEMETRY"] = "1";
    Finished add = runToEnd(claude,
                       {"mcp", "add", "--scope", "user", "--transport", "http", "scrivlet", host.url(), "--header",
                        "Authorization: Bearer " + host.token},
                       env);
    ASSERT_TRUE(add.finished) << add.err;
    ASSERT_EQ(add.status, 0) << add.out << add.err;

    Finished get = runToEnd(claude, {"mcp", "get", "scrivlet"}, env);
    ASSERT_TRUE(get.finished) << get.err;
    EXPECT_EQ(get.status, 0) << get.out << get.err;
    EXPECT_NE(get.out.find("Status: \u2714 Connected"), std::string::npos) << get.out << get.err;
    EXPECT_NE(get.out.find("URL: " + host.url()), std::string::npos) << get.out;

    // A token the host never issued is reported as refused, not connected.
    runToEnd(claude, {"mcp", "remove", "--scope", "user", "scrivlet"}, env);
    Finished wrong = runToEnd(claude,
                         {"mcp", "add", "--scope", "user", "--transport", "http", "scrivlet", host.url(), "--header",
                          "Authorization: Bearer not-our-token"},
                         env);
    ASSERT_EQ(wrong.status, 0) << wrong.out << wrong.err;
    Finished refused = runToEnd(claude, {"mcp", "get", "scrivlet"}, env);
    EXPECT_EQ(refused.out.find("Connected"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("401"), std::string::npos) << refused.out;
}
