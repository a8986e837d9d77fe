// The built test host under the locales an owner's desktop gives it (it calls
// setlocale as the application does): one road of a tablet and of the
// connector gives the same replies and events under each, and a failure under
// a locale whose charset is not UTF-8 still reaches the tablet as a sentence.

#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Text.h"
#include "support/HostHarness.h"
#include "support/Paths.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <locale.h>
#include <sys/stat.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Asks the C library for a locale object with every category set, which fails if the locale is not
// installed. Unlike setlocale, this leaves the test process in the locale it has, so the probe
// cannot change how the test itself reads or prints anything.
bool localeExists(const std::string& name) {
    locale_t locale = ::newlocale(LC_ALL_MASK, name.c_str(), nullptr);
    if (!locale) return false;
    ::freelocale(locale);
    return true;
}

// The map is returned by value, so a caller can add a content type to its own copy and pass
// bearer(token) again elsewhere.
std::map<std::string, std::string> bearer(const std::string& token) {
    return {{"authorization", "Bearer " + token}};
}

// Session ids and other UUIDs in a text, each replaced by "<uuid>".
std::string withoutUUIDs(std::string s) {
    // isxdigit is undefined for negative values other than EOF, and a byte of a UTF-8 letter is
    // negative where char is signed, hence the cast.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // The bound adds 36 on the left, since size() - 36 would wrap round for a short text. It is
    // read again on each turn because a replacement shortens the text by 30 characters. The scan
    // then goes on inside "<uuid>", where no match can begin: each of its characters is no hex
    // digit or is followed by one that is none.
    for (size_t at = 0; at + 36 <= s.size(); ++at) {
        bool uuid = true;
        for (size_t i = 0; i < 36 && uuid; ++i)
            uuid = (i == 8 || i == 13 || i == 18 || i == 23) ? s[at + i] == '-' : hex(s[at + i]);
        if (uuid) s.replace(at, 36, "<uuid>");
    }
    return s;
}

// What differs between two runs of the same road: times, ids made at random,
// the port and the folders. Everything else must be the same byte for byte.
struct Normaliser {
    // The position in the list is the mark, so texts[0] becomes "<0>". Earlier entries are
    // replaced first, which matters if one contains another. An entry must not be empty, because
    // an empty text is found at every position and the replacing loop would not end.
    std::vector<std::string> texts;  // replaced by "<n>"

    // Returns a masked copy and goes down through arrays and objects by calling itself. Object
    // keys are kept as they are, so an id or a path used as a key would still differ between runs.
    Json operator()(const Json& value) const {
        if (value.is_string()) {
            std::string s = withoutUUIDs(value.get<std::string>());
            for (size_t i = 0; i < texts.size(); ++i) {
                const std::string mark = "<" + std::to_string(i) + ">";
                // The search goes on behind the mark just put in. Starting at the same place again
                // would loop for ever on a text that occurs in its own mark, such as "0" in "<0>".
                for (size_t at = s.find(texts[i]); at != std::string::npos; at = s.find(texts[i], at + mark.size()))
                    s.replace(at, texts[i].size(), mark);
            }
            return s;
        }
        // Milliseconds and seconds since 1970 of this run.
        if (value.is_number() && value.get<double>() > 1e9) return "<time>";
        if (value.is_array()) {
            Json out = Json::array();
            for (const auto& item : value) out.push_back((*this)(item));
            return out;
        }
        if (value.is_object()) {
            Json out = Json::object();
            for (const auto& [key, item] : value.items()) out[key] = (*this)(item);
            return out;
        }
        // Booleans, null and numbers up to 1e9 stay as they are. The document's 0.25 and 1234.5
        // are therefore compared exactly wherever a reply carries them.
        return value;
    }
};

// What one run gave, in the order it happened and already normalised. The test compares two of
// these index by index and reads the submission as replies[1], after the registration at 0, so a
// new call belongs behind those two.
struct Road {
    std::vector<Json> replies;
    std::vector<Json> events;
};

const std::string kDocument =
    R"({"id":"nb1","title":"Stra\u00dfe \u0130stanbul \u0131i 3,5","hostID":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
    R"("folder":"proj","createdAt":0.25,"updatedAt":1234.5,"pageCount":2})";

// Pairing, a page and its answer with usage figures, a backup round trip and
// the connector's reading tools, under one locale.
Road runRoad(const std::string& locale) {
    Road road;
    // The locale is set for the host process alone. LC_ALL takes precedence over LANG and the
    // single LC_ variables, so whatever the test's own environment says about them has no effect.
    TestHostProcess host({"--stand-in", "--pairing-code", "--connector-token"},
                         {"LC_ALL=" + locale, "LANG=" + locale});
    const std::string token = host.pair("Road iPad");
    files::mkdirs(host.codingRoot() + "/proj");
    const uint16_t port = host.port();
    // Parses without exceptions: a body that is not JSON comes back as discarded and is kept as a
    // string. It is repaired first because dump() throws on a string that is not valid UTF-8, and
    // the test dumps every reply.
    auto keep = [&](const std::string& what, const RawReply& reply) {
        Json body = Json::parse(reply.body, nullptr, false);
        road.replies.push_back(Json{{"what", what}, {"status", reply.status},
                                    {"body", body.is_discarded() ? Json(text::repairUTF8(reply.body)) : body}});
    };

    keep("register", exchangeOne(port, "PUT", "/api/notebooks/nb1", R"({"folder":"proj"})", bearer(token)));
    // Opened and seen to be ready before anything is submitted, so the events of the submission
    // arrive on a stream that is already listening.
    auto stream = StreamClient::events(port, token);
    EXPECT_TRUE(stream->waitFor(": ready\n\n")) << locale;

    const std::string boundary = "XyZ";
    auto form = submissionForm("req1", "nb1", realPNG(64, 48), 3);
    auto headers = bearer(token);
    headers["content-type"] = "multipart/form-data; boundary=" + boundary;
    keep("submit", exchangeOne(port, "POST", "/api/submissions", multipartBody(form, boundary), headers));
    // The request and the status are read after the answer is in. Read earlier, they would show
    // whatever state the run had reached by then, and two roads could differ by timing alone.
    EXPECT_TRUE(stream->waitFor("\"state\":\"answered\"", 30s)) << locale << ": " << stream->received();
    keep("request", exchangeOne(port, "GET", "/api/requests/req1", "", bearer(token)));
    keep("status", exchangeOne(port, "GET", "/api/status", "", bearer(token)));

    // The backup: a document, a page with ink, picture and transcript, the listing and the reads.
    keep("put notebook", exchangeOne(port, "PUT", "/api/sync/notebooks/nb1", kDocument, bearer(token)));
    const std::string png = realPNG(8, 8);
    headers["content-type"] = "multipart/form-data; boundary=" + boundary;
    // The ink is given with its length, 5, because it begins with a zero byte: built from the
    // pointer alone, the string would be empty. Its last byte, 0xFF, cannot occur in UTF-8, so
    // treating the ink as text anywhere on the way would be noticed.
    keep("put page", exchangeOne(port, "PUT", "/api/sync/notebooks/nb1/pages/1",
                                 multipartBody({{"ink", std::string("\0ink\xFF", 5), std::nullopt},
                                                {"image", png, std::string("page.png")},
                                                {"transcript", "Stra\u00dfe \u0131I\u0130i 3,5 = 7/2", std::nullopt}},
                                               boundary),
                                 headers));
    keep("list", exchangeOne(port, "GET", "/api/sync/notebooks", "", bearer(token)));
    RawReply ink = exchangeOne(port, "GET", "/api/sync/notebooks/nb1/pages/1/ink", "", bearer(token));
    // The ink is no text and cannot go into a JSON string as it is, so the entry holds a flag that
    // says whether the upload came back unchanged. The document below gets the same flag, as
    // parsing it would hide a change in its spelling.
    road.replies.push_back(Json{{"what", "ink"}, {"status", ink.status}, {"same", ink.body == std::string("\0ink\xFF", 5)}});
    RawReply document = exchangeOne(port, "GET", "/api/sync/notebooks/nb1", "", bearer(token));
    road.replies.push_back(Json{{"what", "document"}, {"status", document.status}, {"same", document.body == kDocument}});

    // The connector's reading tools.
    const std::map<std::string, std::string> mcp = {{"authorization", "Bearer " + host.connectorToken()},
                                                    {"content-type", "application/json"},
                                                    {"accept", "application/json, text/event-stream"}};
    int id = 0;
    // Numbers the messages from 1, so equal roads send equal ids and the replies that echo them
    // agree. Replies are labelled by method, so the five tool calls share the label "tools/call"
    // and are told apart by their place.
    auto call = [&](const std::string& method, const Json& params) {
        Json message{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}};
        keep(method, exchangeOne(port, "POST", "/mcp", message.dump(), mcp));
    };
    call("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "road"}, {"version", "1"}}}});
    call("tools/list", Json::object());
    call("tools/call", {{"name", "list_notebooks"}, {"arguments", Json::object()}});
    call("tools/call", {{"name", "search_notes"}, {"arguments", {{"query", "STRASSE"}}}});
    call("tools/call", {{"name", "search_notes"}, {"arguments", {{"query", "\u0131i"}}}});
    // The tools count pages from 1 and the routes from 0, so page 2 is the one uploaded as
    // pages/1.
    call("tools/call", {{"name", "read_page"}, {"arguments", {{"notebook", "nb1"}, {"page", 2}}}});
    call("tools/call", {{"name", "get_context"}, {"arguments", {{"notebook", "nb1"}}}});

    stream->drain(300ms);
    for (const SSEFrame& frame : parseFrames(stream->body())) {
        if (frame.event.empty()) continue;
        Json data = Json::parse(frame.data, nullptr, false);
        // The id is kept, as null where a frame has none, so the numbering of the events is
        // compared as well. Data that does not parse becomes a mark, and the comparison can still
        // go on.
        road.events.push_back(Json{{"event", frame.event}, {"id", frame.id ? Json(*frame.id) : Json()},
                                   {"data", data.is_discarded() ? Json("<unreadable>") : data}});
    }
    // Fixes the marks: the data folder is "<0>", the coding folder "<1>" and the host's address
    // with its port "<2>".
    Normaliser normalise{{host.dataDir(), host.codingRoot(), "127.0.0.1:" + std::to_string(port)}};
    for (auto& reply : road.replies) reply = normalise(reply);
    for (auto& event : road.events) event = normalise(event);
    return road;
}

}  // namespace

TEST(HostLocales, OneRoadGivesTheSameRepliesAndEventsUnderEachLocale) {
    if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
    for (const char* name : {"de_DE.UTF-8", "tr_TR.UTF-8"})
        if (!localeExists(name)) GTEST_SKIP() << "the locale " << name << " is not installed (./scripts/setup makes it)";

    // The C locale is the reference; the other roads are compared with this one and not with each
    // other.
    const Road plain = runRoad("C");
    ASSERT_FALSE(plain.events.empty());
    // The road went where it should under C, so a copy of its mistakes cannot pass.
    EXPECT_EQ(plain.replies.at(1).value("status", 0), 202) << plain.replies.at(1).dump();
    bool usage = false, answered = false;
    for (const auto& event : plain.events) {
        // Each usage event overwrites the flag, so the last one has to carry the 312 output
        // tokens. The answered state needs to be seen just once.
        if (event["event"] == "notebook.usage") usage = event["data"].value("output_tokens", 0) == 312;
        if (event["event"] == "request.state" && event["data"].value("state", "") == "answered") answered = true;
    }
    EXPECT_TRUE(usage);
    EXPECT_TRUE(answered);
    for (const auto& reply : plain.replies) {
        EXPECT_LT(reply.value("status", 0), 300) << reply.dump();
        // Entries without the flag count as true, so this line bears on the ink and the document
        // alone.
        EXPECT_NE(reply.value("same", true), false) << reply.dump();
    }

    for (const char* name : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(name);
        const Road road = runRoad(name);
        // Must hold before the loop, which indexes both lists by the length of the first.
        ASSERT_EQ(road.replies.size(), plain.replies.size());
        // The dumped texts are compared, not the values: as values 1 and 1.0 are equal, as text
        // they are not.
        for (size_t i = 0; i < plain.replies.size(); ++i)
            EXPECT_EQ(road.replies[i].dump(), plain.replies[i].dump());
        ASSERT_EQ(road.events.size(), plain.events.size());
        for (size_t i = 0; i < plain.events.size(); ++i) EXPECT_EQ(road.events[i].dump(), plain.events[i].dump());
    }
}

TEST(HostLocales, AFailedLaunchUnderANonUTF8LocaleReachesTheTabletAsASentence) {
    if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
    const std::string locale = "ja_JP.eucjp";
    if (!localeExists(locale)) GTEST_SKIP() << "the locale " << locale << " is not installed (./scripts/setup makes it)";

    // An executable file that is no program: the launch fails with ENOEXEC,
    // whose sentence this locale gives in EUC-JP.
    TempDir tools;
    const std::string claude = tools.file("claude");
    // The execute bits matter. Without them the launch would be refused for lack of permission,
    // which is another error with another sentence.
    files::writeAtomic(claude, "not a program\n", 0755);
    TestHostProcess host({"--pairing-code"}, {"LC_ALL=" + locale, "LANG=" + locale, "SCRIVLET_CLAUDE_BIN=" + claude});
    const std::string token = host.pair("Japanese iPad");
    files::mkdirs(host.codingRoot() + "/proj");
    const uint16_t port = host.port();
    ASSERT_EQ(exchangeOne(port, "PUT", "/api/notebooks/nb1", R"({"folder":"proj"})", bearer(token)).status, 201);
    auto stream = StreamClient::events(port, token);
    ASSERT_TRUE(stream->waitFor(": ready\n\n"));

    auto headers = bearer(token);
    // multipartBody is called below without a boundary, so this header has to name the one it uses
    // by default.
    headers["content-type"] = "multipart/form-data; boundary=XyZ";
    RawReply submitted =
        exchangeOne(port, "POST", "/api/submissions", multipartBody(submissionForm("req1", "nb1", realPNG(64, 48))), headers);
    ASSERT_EQ(submitted.status, 202) << submitted.body;
    // Queued, then the failure: the second event, whatever it carries.
    ASSERT_TRUE(stream->waitFor("id: 2\n", 20s)) << stream->received();
    // The wait above ends at the id line, which need not be the last of its frame, so the rest is
    // read before the frames are parsed.
    stream->drain(200ms);

    // "Exec format error" in Japanese, as glibc's catalogue has it.
    const std::string expected = "Could not start Claude Code on the host: \u5b9f\u884c\u5f62\u5f0f\u30a8\u30e9\u30fc";
    std::optional<Json> failed;
    for (const SSEFrame& frame : parseFrames(stream->body())) {
        if (frame.event != "request.state") continue;
        Json data = Json::parse(frame.data, nullptr, false);
        // The message in EUC-JP, copied into the event as it is, would not be valid UTF-8 and the
        // parser would reject the data. This is checked for each state event, not just the failed
        // one.
        EXPECT_FALSE(data.is_discarded() || data.empty()) << frame.data;
        if (data.is_object() && data.value("state", "") == "failed") failed = data;
    }
    // Tells a failed event that did not come from one with the wrong sentence, and has to stop the
    // test because the next line reads the value.
    ASSERT_TRUE(failed.has_value()) << stream->received();
    EXPECT_EQ(failed->value("detail", ""), expected) << failed->dump();

    // The stored request says it failed (the sentence travels with the event only).
    RawReply request = exchangeOne(port, "GET", "/api/requests/req1", "", bearer(token));
    ASSERT_EQ(request.status, 200);
    EXPECT_EQ(parsed(request)["request"].value("state", ""), "failed") << request.body;
}
