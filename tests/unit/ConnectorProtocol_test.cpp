// The /mcp endpoint over a real loopback server: token checks, methods,
// JSON-RPC shapes, batches and their bounds, versions, and the connector
// token's life.

#include "ConnectorFixture.h"

#include "host/HTTPServer.h"
#include "platform/Text.h"
#include "support/RawHTTP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// Puts the fixture's connector behind a loopback server that shares the fixture's queue. Requests
// are handled on that queue while the test waits on its own thread, so once the server runs, the
// store, the archive and the recorded events are reached through onQueue.
class ConnectorProtocolTest : public ConnectorFixture {
protected:
    void SetUp() override {
        // Called directly on the test's thread, which is fine only because the server has not
        // started and nothing else uses the store yet.
        token = connector->newConnectorToken();
        server = std::make_shared<HTTPServer>(
            queue, 1'000'000,
            [this](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder) {
                // Reads the connector member anew for each request, so a test can call remake and
                // have the next request meet the new limits without a restart.
                connector->handle(request, responder);
                // What a test queues here lands behind anything handle has queued itself, and
                // ahead of the steps queued later.
                if (afterHandle) afterHandle(responder);
            });
        // Port 0 lets the system pick a free port, so tests can run side by side.
        port = server->start(0);
    }
    void TearDown() override {
        // Stopped on the queue, where requests are handled, and before the fixture's members that
        // the handler uses are destroyed.
        queue.sync([&] { server->stop(); });
        // Steps of a batch still queued see their connection gone and end.
        queue.sync([] {});
    }

    RawReply post(std::string_view body, const std::string& bearer) {
        return send("POST", body, bearer);
    }
    RawReply post(std::string_view body) { return send("POST", body, token); }
    RawReply send(std::string_view method, std::string_view body, const std::string& bearer) {
        std::map<std::string, std::string> headers{{"content-type", "application/json"}};
        // An empty bearer sends no authorization header at all, rather than one with an empty
        // token.
        if (!bearer.empty()) headers["authorization"] = "Bearer " + bearer;
        return request(port, method, "/mcp", body, headers);
    }
    // With false as the last argument a body that is not JSON gives a discarded value instead of
    // an exception, so the comparison fails and the test goes on.
    static Json bodyOf(const RawReply& reply) { return Json::parse(reply.body, nullptr, false); }
    // Runs work on the queue and hands its result back. The result is created first and then
    // assigned, so work must return a value of a type with a default constructor; callers with
    // nothing to give return 0. Capturing by reference is sound because sync waits.
    template <typename Work>
    auto onQueue(Work work) {
        decltype(work()) result;
        queue.sync([&] { result = work(); });
        return result;
    }

    // A batch of tools/call messages with ids 1, 2, ...
    static std::string toolCalls(const std::vector<std::pair<std::string, Json>>& calls) {
        Json batch = Json::array();
        for (const auto& [name, arguments] : calls)
            batch.push_back({{"jsonrpc", "2.0"},
                             {"id", batch.size() + 1},
                             {"method", "tools/call"},
                             {"params", {{"name", name}, {"arguments", arguments}}}});
        return batch.dump();
    }
    // Ids run from 0. With notifications set the id is left out, which is what makes a message a
    // notification, so no reply is due.
    static std::string pings(size_t count, bool notifications = false) {
        Json batch = Json::array();
        for (size_t i = 0; i < count; ++i) {
            Json message = {{"jsonrpc", "2.0"}, {"method", "ping"}};
            if (!notifications) message["id"] = i;
            batch.push_back(std::move(message));
        }
        return batch.dump();
    }
    // Takes the last item of the content. A reply without a result comes back as readable text, so
    // the failed comparison shows what arrived.
    static std::string textIn(const Json& reply) {
        if (!reply.contains("result")) return "<no result: " + reply.dump() + ">";
        return reply["result"]["content"].back().value("text", "<not text>");
    }

    std::string token;
    std::shared_ptr<HTTPServer> server;
    uint16_t port = 0;
    // On the queue, right after the connector's handle() has returned.
    std::function<void(const std::shared_ptr<HTTPResponder>&)> afterHandle;
};

// The id is null by default, for errors about a body from which no single message could be taken.
Json rpcErrorBody(int code, const std::string& message, const Json& id = nullptr) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Refusals for a bad token are plain HTTP errors with "error" as text, not the JSON-RPC shape used
// once a token has passed.
const Json kUnauthorized = {
    {"error", "unauthorized"},
    {"message", "Missing or invalid connector token. Add the connector again from the Scrivlet menu."}};

}  // namespace

// An owner's token is valid in the store and still gets 401 here, as does the right token with one
// letter added. GET and PUT without a token get the same 401, so the method is not looked at
// before the token.
TEST_F(ConnectorProtocolTest, TokenIsCheckedBeforeAnythingElse) {
    std::string owner = onQueue([&] { return store->issueToken("Kim's iPad"); });
    struct Row {
        std::string method;
        std::string bearer;
    } rows[] = {{"GET", ""}, {"POST", ""}, {"DELETE", ""}, {"PUT", ""}, {"GET", owner}, {"POST", owner},
                {"POST", "not-a-token"}, {"POST", token + "x"}};
    for (const Row& row : rows) {
        RawReply reply = send(row.method, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", row.bearer);
        EXPECT_EQ(reply.status, 401) << row.method << " " << row.bearer;
        EXPECT_EQ(bodyOf(reply), kUnauthorized);
        EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
    }
    // Only "Bearer " with a capital B introduces a token.
    RawReply lower = request(port, "POST", "/mcp", R"({"id":1,"method":"ping"})", {{"authorization", "bearer " + token}});
    EXPECT_EQ(lower.status, 401);
}

// The rows fall into groups. Text that cannot be read, and bare scalars, give 400 with -32700. A
// list holding anything but maps is refused whole with -32600, even if one entry is a good ping.
// Messages without an id or a text method give 202 and no body. An unknown method with an id gives
// 200 with -32601 inside. An id of null still counts as an id. The rows nested 100,000 deep must
// be refused without exhausting the stack.
TEST_F(ConnectorProtocolTest, ReplyTable) {
    struct Row {
        std::string name;
        std::string method;
        std::string body;
        int status;
        Json expected;  // null: an empty body
    } rows[] = {
        {"empty body", "POST", "", 400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"not JSON", "POST", "{nope", 400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"bare number", "POST", "5", 400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"bare text", "POST", "\"ping\"", 400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"bare Boolean", "POST", "true", 400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"bare null", "POST", "null", 400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"ill-formed UTF-8", "POST", "{\"id\":1,\"method\":\"\xff\"}", 400,
         rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"list of scalars", "POST", "[1, 2]", 400, rpcErrorBody(-32600, "Not a JSON-RPC message.")},
        {"list with one scalar", "POST", R"([{"id":1,"method":"ping"}, 3])", 400,
         rpcErrorBody(-32600, "Not a JSON-RPC message.")},
        {"nested list", "POST", "[[]]", 400, rpcErrorBody(-32600, "Not a JSON-RPC message.")},
        {"empty list", "POST", "[]", 202, nullptr},
        {"notifications only", "POST", R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"method":"ping"}])",
         202, nullptr},
        {"unknown notification", "POST", R"({"jsonrpc":"2.0","method":"frobnicate"})", 202, nullptr},
        {"method not text", "POST", R"({"id":7,"method":5})", 202, nullptr},
        {"empty map", "POST", "{}", 202, nullptr},
        {"a client's reply", "POST", R"({"jsonrpc":"2.0","id":3,"result":{}})", 202, nullptr},
        {"null id", "POST", R"({"id":null,"method":"ping"})", 200, {{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", Json::object()}}},
        {"text id", "POST", R"({"id":"a-1","method":"ping"})", 200, {{"jsonrpc", "2.0"}, {"id", "a-1"}, {"result", Json::object()}}},
        {"map id", "POST", R"({"id":{"k":[1]},"method":"ping"})", 200,
         {{"jsonrpc", "2.0"}, {"id", {{"k", {1}}}}, {"result", Json::object()}}},
        {"capital P", "POST", R"({"jsonrpc":"2.0","id":4,"method":"Ping"})", 200,
         rpcErrorBody(-32601, "This connector does not support Ping.", 4)},
        {"unknown method", "POST", R"({"id":5,"method":"resources/list"})", 200,
         rpcErrorBody(-32601, "This connector does not support resources/list.", 5)},
        {"mixed batch", "POST",
         R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"ping"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
         200,
         Json::array({{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}},
                      rpcErrorBody(-32601, "This connector does not support nope.", 2)})},
        {"deep params", "POST",
         R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(100'000, '[') +
             std::string(100'000, ']') + "}}",
         400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"deep id", "POST",
         R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"deep batch", "POST", std::string(100'000, '[') + std::string(100'000, ']'), 400,
         rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"PUT", "PUT", R"({"id":1,"method":"ping"})", 400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"PATCH", "PATCH", "", 400, rpcErrorBody(-32700, "Could not read that as JSON.")},
        {"DELETE", "DELETE", "", 200, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawReply reply = send(row.method, row.body, token);
        EXPECT_EQ(reply.status, row.status);
        // The null marks a row that expects no body, and then no content type may be sent either.
        // It does not stand for a reply whose text is "null".
        if (row.expected.is_null()) {
            EXPECT_EQ(reply.body, "");
            EXPECT_EQ(reply.headers.count("content-type"), 0u);
        } else {
            EXPECT_EQ(bodyOf(reply), row.expected);
            EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
            EXPECT_EQ(reply.headers["cache-control"], "no-store");
            EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
        }
    }
}

// The id must return with the very characters it was sent with. 18446744073709551616 is one more
// than an unsigned 64-bit integer holds, -9223372036854775809 is one less than a signed one holds,
// and 1e400 is beyond a double. Through a double, 1.0, 1E2 and 0.10 would keep their value but
// could lose their spelling.
TEST_F(ConnectorProtocolTest, NumberIdsComeBackAsWritten) {
    // The reply is compared as text, since parsing it would lose the spelling under test. Keys
    // come out in alphabetical order, so the id is first and this tail follows it.
    const std::string ping = R"(,"jsonrpc":"2.0","result":{}})";
    struct Row {
        std::string body;
        std::string id;  // as the reply must write it
    } rows[] = {
        {R"({"id":18446744073709551616,"method":"ping"})", "18446744073709551616"},
        {R"({"id":123456789012345678901234567890,"method":"ping"})", "123456789012345678901234567890"},
        {R"({"id":-9223372036854775809,"method":"ping"})", "-9223372036854775809"},
        {R"({"id":9223372036854775807,"method":"ping"})", "9223372036854775807"},
        {R"({"id":18446744073709551615,"method":"ping"})", "18446744073709551615"},
        {R"({"id":1e400,"method":"ping"})", "1e400"},
        {R"({"id":-1E+400,"method":"ping"})", "-1E+400"},
        {R"({"id":2.5e-400,"method":"ping"})", "2.5e-400"},
        {R"({"id":1.0,"method":"ping"})", "1.0"},
        {R"({"id":1E2,"method":"ping"})", "1E2"},
        {R"({"id":0.10,"method":"ping"})", "0.10"},
        {R"({"id":-0,"method":"ping"})", "-0"},
        {R"({"id":7,"method":"ping"})", "7"},
        {R"({ "method" : "ping" , "id" : 1e400 })", "1e400"},
        {R"({"params":{"id":2},"id":3.50,"method":"ping"})", "3.50"},
        {R"({"\u0069d":1e400,"method":"ping"})", "1e400"},
    };
    // The later rows also fix where the id is looked for: only at the top level, so the 2 inside
    // params is ignored, and under its escaped spelling as well.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        RawReply reply = send("POST", row.body, token);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"id":)" + row.id + ping);
    }

    // In a batch each message keeps its own.
    RawReply batch = send("POST", R"([{"id":1e400,"method":"ping"},{"method":"ping"},{"id":18446744073709551616,"method":"nope"},{"id":"x","method":"ping"}])", token);
    EXPECT_EQ(batch.status, 200);
    // A search backwards from position 0 can match only at the start, so this checks how the reply
    // begins. The notification between the first two calls leaves no entry.
    EXPECT_EQ(batch.body.rfind(R"([{"id":1e400)" + ping + R"(,{"id":18446744073709551616,"error":)", 0), 0u)
        << batch.body;
    EXPECT_NE(batch.body.find(R"({"id":"x","jsonrpc":"2.0","result":{}}])"), std::string::npos) << batch.body;

    // Only the id is read as written: a number out of range anywhere else is still refused.
    for (std::string body : {R"({"id":1,"method":"ping","params":{"x":1e400}})",
                             R"({"id":1,"method":"ping","params":{"id":1e400}})", R"({"id":1e400,"method":"ping",})",
                             R"({"id":01,"method":"ping"})"}) {
        // The last two bodies show that keeping the id as written does not loosen the grammar: a
        // trailing comma and a leading zero are still refused.
        SCOPED_TRACE(body);
        RawReply reply = send("POST", body, token);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(bodyOf(reply), rpcErrorBody(-32700, "Could not read that as JSON."));
    }
}

// Without a token the same GET gives 401; with a good one it gets as far as the method and is told
// which others are allowed.
TEST_F(ConnectorProtocolTest, GetOffersNoEventStream) {
    RawReply reply = send("GET", "", token);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers["allow"], "POST, DELETE");
    // allow and content-length only.
    EXPECT_EQ(reply.headers.size(), 2u);
}

// A version is echoed only if it is text and matches exactly: a trailing space, a number or params
// that are a list all fall back. The fallback is 2025-03-26, not the newest version accepted.
TEST_F(ConnectorProtocolTest, InitializeEchoesASupportedVersionElseFallsBack) {
    struct Row {
        std::string params;
        std::string version;
    } rows[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18 "})", "2025-03-26"},
        {R"({"protocolVersion":20250618})", "2025-03-26"},
        {R"({})", "2025-03-26"},
        {R"([])", "2025-03-26"},
        {"", "2025-03-26"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize")" +
                           (row.params.empty() ? std::string() : ",\"params\":" + row.params) + "}";
        Json reply = bodyOf(post(body));
        Json expected = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"result",
                          {{"protocolVersion", row.version},
                           {"capabilities", {{"tools", Json::object()}}},
                           {"serverInfo", {{"name", "scrivlet"}, {"version", "0.2.0"}}},
                           {"instructions", Connector::instructions()}}}};
        EXPECT_EQ(reply, expected);
    }
    // Counts characters, not bytes, so the two would part if the text gained a letter outside
    // ASCII.
    EXPECT_EQ(text::characterCount(Connector::instructions()), 290u);
    EXPECT_GOLDEN("connector/instructions.txt", Connector::instructions());
}

TEST_F(ConnectorProtocolTest, ToolsListGivesTheSixToolsInOrder) {
    // The cursor is sent to show that it is ignored: the whole list comes back at once.
    Json reply = bodyOf(post(R"({"jsonrpc":"2.0","id":"t","method":"tools/list","params":{"cursor":"next"}})"));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const Json& tools = reply["result"]["tools"];
    std::vector<std::string> names;
    for (const Json& tool : tools) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"list_notebooks", "get_context", "read_page", "search_notes",
                                               "append_response", "send_page"}));
    EXPECT_EQ(reply["result"].size(), 1u);  // no nextCursor
    EXPECT_GOLDEN("connector/tools.json", tools.dump(2) + "\n");
}

// A tool that fails still answers with status 200 and a result whose isError is true, so the
// caller gets the text as tool output. Names are matched with case, a name that is not text counts
// as empty, and arguments given as a list are treated as if there were none, which leads to the
// tool's own message.
TEST_F(ConnectorProtocolTest, ToolsCallFailuresAreResultsNotErrors) {
    struct Row {
        std::string params;
        std::string text;
    } rows[] = {
        {"", "Unknown tool ."},
        {R"({"name":"frobnicate"})", "Unknown tool frobnicate."},
        {R"({"name":"List_Notebooks"})", "Unknown tool List_Notebooks."},
        {R"({"name":7})", "Unknown tool ."},
        {R"({"name":"search_notes","arguments":["x"]})", "Give some words to look for."},
        {R"({"name":"get_context"})", "Say which notebook: its id or exact title."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call")" +
                           (row.params.empty() ? std::string() : ",\"params\":" + row.params) + "}";
        RawReply reply = post(body);
        EXPECT_EQ(reply.status, 200);
        Json expected = {{"jsonrpc", "2.0"},
                         {"id", 9},
                         {"result", {{"content", {{{"type", "text"}, {"text", row.text}}}}, {"isError", true}}}};
        EXPECT_EQ(bodyOf(reply), expected);
    }
}

TEST_F(ConnectorProtocolTest, ATranscriptWithIllFormedBytesStillMakesAReadableReply) {
    onQueue([&] {
        put(notebookDocument("nb_a", "Bytes"));
        // The byte c3 opens a two-byte sequence that the space after it does not complete, and ff
        // never occurs in UTF-8. Each has to become U+FFFD, since a JSON reply must be well-formed
        // UTF-8.
        transcript("nb_a", 0, "caf\xc3 au lait \xff ok");
        return 0;
    });
    RawReply reply =
        post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_notes","arguments":{"query":"au lait"}}})");
    Json body = bodyOf(reply);
    ASSERT_TRUE(body.contains("result")) << reply.body;
    // The archive counts pages from 0 and the text counts from 1, so page 0 is shown as page 1.
    EXPECT_EQ(body["result"]["content"][0]["text"],
              "Matches for \"au lait\":\n- Bytes, page 1: handwriting \"\u2026caf\uFFFD au lait \uFFFD ok\u2026\"");
}

// The three tokens differ in their labels. A new connector token ends the one from SetUp and also
// the one issued under another CONNECTOR: label, while the token labelled iPad goes on working.
TEST_F(ConnectorProtocolTest, NewTokenReplacesEveryConnectorTokenAndNoOwnerToken) {
    std::string owner = onQueue([&] { return store->issueToken("iPad"); });
    std::string other = onQueue([&] { return store->issueToken("CONNECTOR:elsewhere"); });
    std::string fresh = onQueue([&] { return connector->newConnectorToken(); });

    EXPECT_EQ(fresh.size(), 43u);
    // Only letters, digits, "-" and "_" occur, with no padding, so the token can stand in a header
    // or a shell command as it is.
    EXPECT_EQ(fresh.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(post(R"({"id":1,"method":"ping"})", token).status, 401);
    EXPECT_EQ(post(R"({"id":1,"method":"ping"})", fresh).status, 200);
    EXPECT_FALSE(onQueue([&] { return store->verifyToken(other, std::string("CONNECTOR:elsewhere")); }));
    EXPECT_TRUE(onQueue([&] { return store->verifyToken(owner, std::nullopt); }));
    // The connector's token never passes as an owner's.
    EXPECT_FALSE(onQueue([&] { return store->verifyToken(fresh, std::nullopt); }));
}

TEST_F(ConnectorProtocolTest, NewTokenThatCannotBeStoredIsNeverHandedOut) {
    onQueue([&] {
        // The trigger makes each insert into the token table fail, in place of a full disk.
        store->db().exec("CREATE TRIGGER no_tokens BEFORE INSERT ON tokens BEGIN SELECT RAISE(FAIL, 'disk is full'); END;");
        return 0;
    });
    bool threw = false;
    // The exception is caught inside the queued work, so the test does not depend on sync carrying
    // it to this thread. The flag is checked afterwards.
    queue.sync([&] {
        try {
            connector->newConnectorToken();
        } catch (const StoreError&) {
            threw = true;
        }
    });
    EXPECT_TRUE(threw);
}

// ---------------------------------------------------------------- batch bounds

TEST_F(ConnectorProtocolTest, ABatchHoldsAtMostAThousandMessages) {
    // The bound counts messages, not replies: 1001 notifications are refused although none would
    // be answered. The refusal covers the whole batch and carries a null id.
    const Json tooLong = rpcErrorBody(-32600, "A batch holds at most 1000 messages.");
    struct Row {
        std::string name;
        std::string body;
        int status;
        size_t replies;  // with status 200
    } rows[] = {
        {"a thousand calls", pings(1000), 200, 1000},
        {"a thousand and one calls", pings(1001), 400, 0},
        {"a thousand and one notifications", pings(1001, true), 400, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawReply reply = post(row.body);
        EXPECT_EQ(reply.status, row.status);
        if (row.status == 200) EXPECT_EQ(bodyOf(reply).size(), row.replies);
        else EXPECT_EQ(bodyOf(reply), tooLong);
    }
    // The bound is the connector's; a smaller one holds as well.
    remake({.maxBatchMessages = 3});
    EXPECT_EQ(post(pings(3)).status, 200);
    EXPECT_EQ(bodyOf(post(pings(4))), rpcErrorBody(-32600, "A batch holds at most 3 messages."));
}

TEST_F(ConnectorProtocolTest, CallsAfterABatchsRepliesPassTheirLimitAreAnsweredWithAnErrorAndNotRun) {
    onQueue([&] {
        put(notebookDocument("nb_pic", "Optics"));
        std::string picture = "\x89PNG\r\n\x1a\n";
        // Filled up to 6000 bytes after the PNG signature, so the picture makes up nearly all of a
        // reply. In base64 it takes 8000 characters.
        picture.resize(6000, 'p');
        archive->savePage("nb_pic", 0, std::nullopt, picture, "the lens");
        return 0;
    });
    const Json readPage = {{"notebook", "nb_pic"}, {"page", 1}};
    // The length of one answer, measured on a batch of one. The limit below is two and a half
    // times that. With 8200, say, it is 20500: two answers make 16400 and the batch goes on, the
    // third makes 24600 and is kept, and the calls after it are refused.
    const size_t one = post(toolCalls({{"read_page", readPage}})).body.size() - 2;  // without "[" and "]"
    remake({.maxBatchReplyBytes = one * 5 / 2});

    // Three answers pass the limit (the third is kept); everything after is refused unrun.
    Json batch = Json::parse(toolCalls({{"read_page", readPage},
                                        {"read_page", readPage},
                                        {"read_page", readPage},
                                        {"read_page", readPage},
                                        {"append_response", {{"notebook", "nb_pic"}, {"markdown", "late"}}}}));
    // A notification past the limit gets no error either, so seven messages lead to six replies.
    batch.push_back({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    batch.push_back({{"jsonrpc", "2.0"}, {"id", "last"}, {"method", "ping"}});
    RawReply reply = post(batch.dump());
    ASSERT_EQ(reply.status, 200);
    Json replies = bodyOf(reply);
    ASSERT_EQ(replies.size(), 6u) << reply.body.substr(0, 300);
    for (size_t i = 0; i < 3; ++i) {
        // The ids from toolCalls start at 1 while the index starts at 0.
        EXPECT_EQ(replies[i]["id"], i + 1);
        EXPECT_EQ(replies[i]["result"]["content"][0]["type"], "image") << i;
    }
    const std::string tooLarge =
        "This batch's reply is already too large; send this call again on its own or in a smaller batch.";
    EXPECT_EQ(replies[3], rpcErrorBody(-32000, tooLarge, 4));
    EXPECT_EQ(replies[4], rpcErrorBody(-32000, tooLarge, 5));
    EXPECT_EQ(replies[5], rpcErrorBody(-32000, tooLarge, "last"));
    // Three pictures and three short errors must stay below four full answers, which shows that
    // the fourth picture is not in the reply.
    EXPECT_LT(reply.body.size(), one * 4);
    // An append_response that ran would have left an event here. The events are recorded by a hub
    // listener, so they are read on the queue.
    EXPECT_EQ(onQueue([&] { return events.size(); }), 0u) << "the refused append_response ran";
}

// ---------------------------------------------------------------- batches and the host queue

TEST_F(ConnectorProtocolTest, WorkQueuedDuringABatchRunsBeforeItsLastCall) {
    onQueue([&] {
        put(notebookDocument("nb_early", "Early"));
        return 0;
    });
    // Posted once the batch has begun; a later call of the batch lists what it saves.
    afterHandle = [&](const std::shared_ptr<HTTPResponder>&) {
        queue.async([&] { put(notebookDocument("nb_late", "Late", "proj", 800'000'000)); });
    };
    Json replies = bodyOf(post(toolCalls({{"list_notebooks", Json::object()},
                                          {"list_notebooks", Json::object()},
                                          {"list_notebooks", Json::object()}})));
    ASSERT_EQ(replies.size(), 3u) << replies.dump();
    // The first list must be without the new notebook and the third must have it. The second is
    // not checked, so the test does not fix the exact turn in which the work runs.
    EXPECT_EQ(textIn(replies[0]).find("Late"), std::string::npos) << textIn(replies[0]);
    EXPECT_NE(textIn(replies[2]).find("Late"), std::string::npos) << textIn(replies[2]);
}

// A search reads a notebook a turn, alone or in a batch: work queued once it
// has begun runs before it reaches the oldest notebook.
TEST_F(ConnectorProtocolTest, WorkQueuedDuringASearchRunsBetweenItsNotebooks) {
    // Plain files: the archive's saves flush every folder, slow for hundreds.
    auto write = [&](const std::string& id, const std::string& name, const std::string& bytes) {
        files::mkdirs(archive->root() + "/" + id);
        std::ofstream(archive->root() + "/" + id + "/" + name) << bytes;
    };
    for (int i = 0; i < 300; ++i) {
        const std::string id = "nb_" + std::to_string(i);
        // The update time grows with the number, so Notebook 0 is the oldest and the search gets
        // to it last. The 300 notebooks give the queued write many turns in which to run.
        write(id, "notebook.json", notebookDocument(id, "Notebook " + std::to_string(i), "proj", 700'000'000 + i).dump());
        write(id, "page-0.txt", "nothing to see");
    }
    const Json search = {{"query", "Quasar"}};
    // The query has a capital Q and the page does not, so the search must match without regard to
    // case and quote the page's own spelling.
    const std::string found = "Matches for \"Quasar\":\n- Notebook 0, page 1: handwriting \"\u2026a quasar here\u2026\"";
    afterHandle = [&](const std::shared_ptr<HTTPResponder>&) {
        // The oldest notebook, read last.
        queue.async([&] { write("nb_0", "page-0.txt", "a quasar here"); });
    };

    // One message outside a list, so the reply must be one map and not a list, even though it is
    // finished in a later turn.
    Json alone = bodyOf(post(Json({{"jsonrpc", "2.0"},
                                   {"id", 7},
                                   {"method", "tools/call"},
                                   {"params", {{"name", "search_notes"}, {"arguments", search}}}})
                                 .dump()));
    EXPECT_EQ(alone.value("id", 0), 7) << alone.dump();
    EXPECT_EQ(textIn(alone), found);

    // Puts the old text back, or the second search would find the words without the queued write
    // having run. The hook is still set and writes them again.
    write("nb_0", "page-0.txt", "nothing to see");
    // The search spans many turns here too, and the call after it must wait for it: the replies
    // keep the order of the calls.
    Json replies = bodyOf(post(toolCalls({{"search_notes", search}, {"list_notebooks", Json::object()}})));
    ASSERT_EQ(replies.size(), 2u) << replies.dump();
    EXPECT_EQ(replies[0].value("id", 0), 1);
    EXPECT_EQ(textIn(replies[0]), found);
    EXPECT_EQ(replies[1].value("id", 0), 2);
    EXPECT_EQ(textIn(replies[1]).rfind("Notebooks on this Mac:", 0), 0u) << textIn(replies[1]);
}

// Ends the connection from the queue while a batch of six is under way, then counts how many of
// its calls took effect.
TEST_F(ConnectorProtocolTest, ABatchWhoseConnectionEndsRunsNoFurtherCalls) {
    onQueue([&] {
        put(notebookDocument("nb_p", "Physics"));
        return 0;
    });
    afterHandle = [&](const std::shared_ptr<HTTPResponder>& responder) {
        // Captured by value, so the responder stays alive until this queued step has run.
        queue.async([responder] { responder->connection()->finish(); });
    };
    std::vector<std::pair<std::string, Json>> calls(
        6, {"append_response", Json{{"notebook", "nb_p"}, {"markdown", "block"}}});
    EXPECT_THROW(post(toolCalls(calls)), std::runtime_error);  // no reply
    // Returns once the steps queued before it are done, so a call still waiting its turn is not
    // missed by the count.
    queue.sync([] {});
    size_t blocks = onQueue([&] {
        return static_cast<size_t>(
            std::count_if(events.begin(), events.end(), [](const HostEventRecord& e) { return e.type == "reply.block"; }));
    });
    // The first call runs before the connection ends, and not all six may run. The exact number is
    // left open, since it depends on how the steps interleave.
    EXPECT_GE(blocks, 1u);
    EXPECT_LT(blocks, calls.size());
}

// Needs no server or store, so it does not use the fixture. The header has to stand in double
// quotes, because it contains spaces and the shell must pass it on as one argument.
TEST(ConnectorCommand, NamesThePortAndToken) {
    EXPECT_EQ(Connector::connectorCommand(8788, "abc_DEF-123"),
              "claude mcp add --scope user --transport http scrivlet http://127.0.0.1:8788/mcp --header "
              "\"Authorization: Bearer abc_DEF-123\"");
}
