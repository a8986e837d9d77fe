// Each host API call against a scripted server: the exact request it puts
// on the wire and how it reads the reply.

#include "kit/HostAPI.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <string>
#include <vector>

namespace scrivlet {
namespace {

using testing::RecordedRequest;
using testing::ScriptedServer;

// One server answering every request with the same status and body.
struct Host {
    int status;
    std::string body;
    ScriptedServer server{[this](const RecordedRequest&) { return ScriptedServer::json(status, body); }};

    Host(int status, std::string body) : status(status), body(std::move(body)) {}

    HostAPI api(std::optional<std::string> token = "tok") const { return HostAPI(server.baseURL(), token); }
    RecordedRequest only() const {
        auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests[0];
    }
};

// What every request must look like on the wire.
void expectPlainWireShape(const RecordedRequest& request) {
    EXPECT_EQ(request.headerCount("Origin"), 0u);
    EXPECT_EQ(request.headerCount("Expect"), 0u);
    EXPECT_EQ(request.headerCount("Cookie"), 0u);
    EXPECT_FALSE(request.chunked) << "bodies go with a Content-Length";
    EXPECT_EQ(request.headerCount("Transfer-Encoding"), 0u);
    if (request.method != "GET") {
        EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    }
}

const std::string kRequestJSON =
    R"({"request_id":"req_1","notebook_id":"nb_1","revision":4,"snapshot_id":"x","selection":"page",)"
    R"("mode":"discuss","state":"queued","created_at":1,"updated_at":2})";
const std::string kReplyJSON = R"({"request_id":"req_1","seq":1,"markdown":"Hi","final":false,"created_at":3})";

TEST(HostAPICalls, StatusSendsTheTokenAndIgnoresExtraMembers) {
    Host host(200, R"({"host":"up","engines":{"headless":true,"channel":false},)"
                   R"("open":[{"request_id":"req_1","notebook_id":"nb_1","state":"acknowledged"}]})");
    HostStatus status = host.api().status();
    EXPECT_EQ(status, (HostStatus{{true, false}, {{"req_1", "nb_1", RequestState::acknowledged}}}));

    RecordedRequest sent = host.only();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/api/status");
    EXPECT_EQ(sent.version, "HTTP/1.1");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.headerCount("Content-Type"), 0u);
    EXPECT_EQ(sent.body, "");
    expectPlainWireShape(sent);
}

TEST(HostAPICalls, ABasePathIsKeptAndNoTokenMeansNoAuthorization) {
    Host host(200, R"({"folders":[{"path":"work/app","name":"app","repo":true},{"path":"notes","name":"notes","repo":false}]})");
    HostAPI api(host.server.baseURL() + "/base", std::nullopt);
    EXPECT_EQ(api.folders(), (std::vector<HostAPI::FolderEntry>{{"work/app", "app", true}, {"notes", "notes", false}}));
    RecordedRequest sent = host.only();
    EXPECT_EQ(sent.target, "/base/api/folders");
    EXPECT_EQ(sent.headerCount("Authorization"), 0u);
}

TEST(HostAPICalls, PairPostsCodeAndLabelWithoutAuthorization) {
    Host host(200, R"({"token":"abc123"})");
    EXPECT_EQ(HostAPI::pair(host.server.baseURL(), "012345", "Ann's iPad \"pro\""), "abc123");
    RecordedRequest sent = host.only();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/pair");
    EXPECT_EQ(sent.headerCount("Authorization"), 0u);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(sent.body), (Json{{"code", "012345"}, {"label", "Ann's iPad \"pro\""}}));
    expectPlainWireShape(sent);
}

TEST(HostAPICalls, PairRefusesTextThatIsNotUTF8BeforeSending) {
    Host host(200, R"({"token":"abc"})");
    EXPECT_THROW(HostAPI::pair(host.server.baseURL(), "012345", "bad \xFF label"), EncodingError);
    EXPECT_THROW(HostAPI::pair(host.server.baseURL(), "012\xFF" "45", "iPad"), EncodingError);
    EXPECT_TRUE(host.server.requests().empty());
}

// A tablet keyboard may type the code in its own script's digits; the host
// reads ASCII digits only.
TEST(HostAPICalls, PairSendsDecimalDigitsOfAnyScriptAsASCII) {
    struct Case {
        const char* typed;
        const char* sent;
    };
    const std::vector<Case> cases = {
        {"\u0660\u0661\u0662\u0663\u0664\u0665", "012345"},  // Arabic-Indic
        {"\u06F0\u06F1\u06F2\u06F3\u06F4\u06F9", "012349"},  // Persian
        {"\u0966\u0967\u0968\u0969\u096A\u096F", "012349"},  // Devanagari
        {"\uFF10\uFF11\uFF12\uFF13\uFF14\uFF19", "012349"},  // full-width
        {"\u09EA\u09EB\U0001D7D8\U0001D7E2\u0E55\u0E59", "450059"},  // Bengali, mathematical, Thai
        {"12\u0663" "4\u06F5\uFF16", "123456"},                 // mixed
        {"012345", "012345"},
        // Anything that is not a decimal digit goes as typed, for the host to refuse.
        {"12a4 5", "12a4 5"},
        {" 012345 ", " 012345 "},
        {"\u2460\u2461\u2462\u2463\u2464\u2465", "\u2460\u2461\u2462\u2463\u2464\u2465"},  // circled
        {"\u00B2\u00B3\u00BD\u2167", "\u00B2\u00B3\u00BD\u2167"},  // superscripts, a fraction, a Roman numeral
        {"\u0968\u0301", "2\u0301"},  // a mark on the digit stays
        {"", ""},
    };
    for (const Case& c : cases) {
        Host host(200, R"({"token":"abc"})");
        EXPECT_EQ(HostAPI::pair(host.server.baseURL(), c.typed, "iPad \u0663"), "abc");
        Json body = Json::parse(host.only().body);
        EXPECT_EQ(body["code"].get<std::string>(), c.sent) << c.typed;
        EXPECT_EQ(body["label"].get<std::string>(), "iPad \u0663") << "the label goes unchanged";
    }
}

TEST(HostAPICalls, RegisterNotebookPutsFolderAndEngine) {
    for (int status : {201, 200}) {
        Host host(status, R"({"notebook":{"notebook_id":"nb_1","folder":"work/app","engine":"headless",)"
                          R"("claude_session_id":"5f0c","started":false,"created_at":9}})");
        RemoteNotebook notebook = host.api().registerNotebook("nb_1", "work/app");
        EXPECT_EQ(notebook, (RemoteNotebook{"nb_1", "work/app", "headless", "5f0c", false}));
        RecordedRequest sent = host.only();
        EXPECT_EQ(sent.method, "PUT");
        EXPECT_EQ(sent.target, "/api/notebooks/nb_1");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(Json::parse(sent.body), (Json{{"folder", "work/app"}, {"engine", "headless"}}));
        expectPlainWireShape(sent);
    }
}

// The parts of a multipart body, checked against the exact layout.
struct Form {
    std::string boundary;
    std::string body;
};

Form formOf(const RecordedRequest& request) {
    auto contentType = request.header("Content-Type").value_or("");
    std::smatch match;
    static const std::regex pattern("multipart/form-data; boundary=(scrivlet-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                    "[0-9A-F]{4}-[0-9A-F]{12})");
    EXPECT_TRUE(std::regex_match(contentType, match, pattern)) << contentType;
    return {match.size() > 1 ? match[1].str() : std::string(), request.body};
}

std::string field(const std::string& boundary, const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string file(const std::string& boundary, const std::string& name, const std::string& fileName,
                 const std::string& type, const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n";
}

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01", 24) + std::string(2 << 20, '\x7f');

TEST(HostAPICalls, SubmitSendsTheFieldsInOrderThenThePicture) {
    struct Case {
        std::string context;
        int64_t revision;
        AskMode mode;
    };
    for (const Case& c : std::vector<Case>{{"", 0, AskMode::discuss},
                                           {"see \"left\" margin\r\nline two", 7, AskMode::review}}) {
        Host host(202, R"({"status":"accepted","request":)" + kRequestJSON + "}");
        RequestSnapshot snapshot =
            host.api().submit("req_1", "nb_1", c.revision, "region", c.mode, c.context, kPNG);
        EXPECT_EQ(snapshot, (RequestSnapshot{{"req_1", "nb_1", 4, RequestState::queued}, {}, "accepted"}));

        RecordedRequest sent = host.only();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/api/submissions");
        expectPlainWireShape(sent);
        Form form = formOf(sent);
        std::string expected = field(form.boundary, "request_id", "req_1") + field(form.boundary, "notebook_id", "nb_1") +
                               field(form.boundary, "revision", std::to_string(c.revision)) +
                               field(form.boundary, "selection", "region") +
                               field(form.boundary, "mode", std::string(rawValue(c.mode)));
        if (!c.context.empty()) expected += field(form.boundary, "context", c.context);
        expected += file(form.boundary, "snapshot", "page.png", "image/png", kPNG) + "--" + form.boundary + "--\r\n";
        EXPECT_TRUE(form.body == expected) << "the multipart body differs from the expected layout";
    }
}

TEST(HostAPICalls, SubmitReadsADuplicateWithItsReplies) {
    Host host(200, R"({"status":"duplicate","request":)" + kRequestJSON + R"(,"replies":[)" + kReplyJSON + "]}");
    RequestSnapshot snapshot = host.api().submit("req_1", "nb_1", 4, "page", AskMode::explore, "", kPNG.substr(0, 24));
    EXPECT_EQ(snapshot.status, "duplicate");
    EXPECT_EQ(snapshot.replies, (std::vector<RemoteReply>{{"req_1", 1, "Hi", false}}));
}

TEST(HostAPICalls, MultipartBoundariesAreFresh) {
    MultipartBody a = HostAPI::multipart({{"x", "1"}}, {});
    MultipartBody b = HostAPI::multipart({{"x", "1"}}, {});
    EXPECT_NE(a.contentType, b.contentType);
    EXPECT_NE(a.body, b.body);
}

TEST(HostAPICalls, RequestRetryAndCancel) {
    {
        Host host(200, R"({"request":)" + kRequestJSON + R"(,"replies":[)" + kReplyJSON + "]}");
        RequestSnapshot snapshot = host.api().request("req_1");
        EXPECT_EQ(snapshot, (RequestSnapshot{{"req_1", "nb_1", 4, RequestState::queued},
                                             {{"req_1", 1, "Hi", false}},
                                             std::nullopt}));
        RecordedRequest sent = host.only();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.target, "/api/requests/req_1");
    }
    {
        Host host(200, R"({"status":"resent","request":)" + kRequestJSON + R"(,"replies":[]})");
        EXPECT_EQ(host.api().retry("req_1").status, "resent");
        RecordedRequest sent = host.only();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/api/requests/req_1/retry");
        EXPECT_EQ(sent.header("Content-Length"), "0");
        EXPECT_EQ(sent.headerCount("Content-Type"), 0u) << "no guessed Content-Type on a bodiless POST";
        expectPlainWireShape(sent);
    }
    {
        Host host(200, R"({"request":{"request_id":"req_1","notebook_id":"nb_1","revision":4,"state":"failed"}})");
        EXPECT_EQ(host.api().cancel("req_1"), RequestState::failed);
        RecordedRequest sent = host.only();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/api/requests/req_1/cancel");
        EXPECT_EQ(sent.headerCount("Content-Type"), 0u);
        expectPlainWireShape(sent);
    }
}

TEST(HostAPICalls, DiagnosticsAreCutToThirtyThousandBytesAtACharacterBoundary) {
    struct Case {
        std::string text;
        std::string sent;
    };
    const std::string euro = "\u20AC";  // three bytes
    std::vector<Case> cases = {
        {std::string(30'000, 'a'), std::string(30'000, 'a')},
        {std::string(30'001, 'a'), std::string(30'000, 'a')},
        {"short report\n", "short report\n"},
        // 29,999 bytes of "a", then a character that would straddle the limit.
        {std::string(29'999, 'a') + euro + "tail", std::string(29'999, 'a')},
        {std::string(29'997, 'a') + euro + "tail", std::string(29'997, 'a') + euro},
    };
    for (const Case& c : cases) {
        Host host(200, R"({"ok":true})");
        host.api().sendDiagnostics(c.text);
        RecordedRequest sent = host.only();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/api/diagnostics");
        EXPECT_EQ(sent.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(sent.body.size(), c.sent.size());
        EXPECT_TRUE(sent.body == c.sent);
        expectPlainWireShape(sent);
    }
}

TEST(HostAPICalls, CallsRunAtTheSameTimeFromManyThreads) {
    Host host(200, R"({"engines":{"headless":true,"channel":false},"open":[]})");
    const HostAPI api = host.api();
    std::atomic<int> succeeded{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i)
                    if (api.status().engines.headless) ++succeeded;
            });
    }
    EXPECT_EQ(succeeded.load(), 80);
    EXPECT_EQ(host.server.requests().size(), 80u);
}

TEST(HostAPICalls, IDsThatBreakTheRuleFailLocallyWithoutARequest) {
    Host host(200, "{}");
    HostAPI api = host.api();
    auto expectLocalFailure = [&](const char* what, auto&& call) {
        try {
            call();
            ADD_FAILURE() << what << " did not fail";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code, TransportError::Code::badURL) << what;
            EXPECT_NE(std::string(error.what()).find(" id must be 1 to 64 letters, digits"), std::string::npos)
                << error.what();
        }
    };
    expectLocalFailure("register", [&] { api.registerNotebook("nb/../x", ""); });
    expectLocalFailure("request", [&] { api.request("req 1"); });
    expectLocalFailure("retry", [&] { api.retry(""); });
    expectLocalFailure("cancel", [&] { api.cancel(std::string(65, 'r')); });
    expectLocalFailure("restore", [&] { api.restoreNotebook("nb.1"); });
    expectLocalFailure("ink", [&] { api.restoreInk("nb?x=1", 0); });
    expectLocalFailure("clipping", [&] { api.restoreClipping("nb_1", "c#1"); });
    expectLocalFailure("sync clipping", [&] { api.syncClipping("nb_1", "%2e%2e", "\xFF\xD8\xFF"); });
    expectLocalFailure("sync page", [&] { api.syncPage("nb%2F1", 0, "ink", std::nullopt, ""); });
    EXPECT_TRUE(host.server.requests().empty());
}

}  // namespace
}  // namespace scrivlet
