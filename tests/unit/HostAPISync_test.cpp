// The backup calls against a scripted server: what they send, and how the
// restores read the host's answers.

#include "kit/HostAPI.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace scrivlet {
namespace {

using testing::RecordedRequest;
using testing::ScriptedServer;

// Every part of the document is filled, nested lists included, so one equality check after a round
// trip covers transcripts, requests and replies as well as the plain members. The fractions used,
// .25 and .5, are exact in a double, so those comparisons do not hang on rounding.
Notebook sampleNotebook() {
    Notebook notebook("nb_0123456789abcdef0123456789abcdef", "Physics \u00E9t\u00E9",
                      *UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "work/app", 7.5e8);
    notebook.updatedAt = 7.5e8 + 12.25;
    notebook.revision = 3;
    notebook.registered = true;
    notebook.sessionID = "5f0c";
    notebook.pageCount = 2;
    notebook.transcripts = {{0, "F = ma"}, {1, "line two"}};
    AskRequest ask;
    ask.id = "req_1";
    ask.revision = 3;
    ask.state = RequestState::answered;
    ask.createdAt = 7.5e8 + 1;
    ask.region = {10, 20, 300, 40.5};
    notebook.requests.push_back(ask);
    ReplyBlock block;
    // The reply names the request pushed just above, so the sample holds a matching pair rather
    // than an answer to nothing.
    block.requestID = "req_1";
    block.seq = 1;
    block.markdown = "**Answer** with `code`";
    block.y = 80;
    block.height = 120;
    notebook.replies.push_back(block);
    return notebook;
}

// Gives the same status and body to whatever is asked. The member order matters: the server's
// callback reads status and body through this, so both are declared first, which builds them
// before the server and destroys them after it.
struct Host {
    int status;
    std::string body;
    ScriptedServer server{[this](const RecordedRequest&) {
        return ScriptedServer::reply(status, body, {{"Content-Type", "application/json"}});
    }};
    // Inside the initializers the bracketed names are the parameters, so body is moved from the
    // argument. The server's default initializer runs after both members are set.
    Host(int status, std::string body) : status(status), body(std::move(body)) {}
    HostAPI api() const { return HostAPI(server.baseURL(), "tok"); }
    // Returns the single request the host received. The count check does not stop the test, so an
    // empty record stands in when nothing arrived; indexing an empty list would be undefined,
    // while the empty record makes the caller's comparisons fail.
    RecordedRequest only() const {
        auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests[0];
    }
};

TEST(HostAPISync, SyncNotebookPutsTheEncodedDocument) {
    Host host(200, R"({"notebook":{}})");
    Notebook notebook = sampleNotebook();
    host.api().syncNotebook(notebook);
    RecordedRequest sent = host.only();
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, "/api/sync/notebooks/nb_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
    // Decoding what was sent and comparing whole documents leaves the order of the keys open.
    EXPECT_EQ(Notebook::decode(sent.body), notebook);
    // The document's own keys and 2001-based dates, not the host's snake case.
    Json sentJSON = Json::parse(sent.body);
    EXPECT_TRUE(sentJSON.contains("updatedAt"));
    // The constructor's fifth argument, 7.5e8, must appear as the plain number under createdAt,
    // with no change of epoch or unit.
    EXPECT_EQ(sentJSON["createdAt"], 7.5e8);
}

// One host serves all five attempts, two for each bad number and one for the bad id, so the empty
// request list at the end speaks for each of them.
TEST(HostAPISync, ANotebookThatCannotBeEncodedIsNeverSent) {
    Host host(200, "{}");
    // JSON has no way to write NaN or infinity. With the negation below, the loop covers NaN, plus
    // infinity and minus infinity.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Notebook notebook = sampleNotebook();
        notebook.replies[0].height = bad;
        EXPECT_THROW(host.api().syncNotebook(notebook), EncodingError);
        // Starts from a good document again, so the top-level date is the one bad value and the
        // nested height from the step before cannot cause the error.
        notebook = sampleNotebook();
        notebook.updatedAt = -bad;
        EXPECT_THROW(host.api().syncNotebook(notebook), EncodingError);
    }
    Notebook badID = sampleNotebook();
    // The id becomes part of the request path, where two dots and a slash would name another
    // resource. This is refused as a TransportError, not as an EncodingError.
    badID.id = "../nb";
    EXPECT_THROW(host.api().syncNotebook(badID), TransportError);
    EXPECT_TRUE(host.server.requests().empty());
}

// Finds the separator a request chose for its parts. The whole header must match, so a missing
// prefix or an extra parameter records a failure and gives an empty string, which then makes the
// caller's expected body differ.
std::string boundaryOf(const RecordedRequest& request) {
    static const std::regex pattern("multipart/form-data; boundary=(scrivlet-[0-9A-F-]{36})");
    std::smatch match;
    // Needs a name of its own: the match keeps iterators into this string, so it has to live until
    // the group is copied out.
    std::string type = request.header("Content-Type").value_or("");
    EXPECT_TRUE(std::regex_match(type, match, pattern)) << type;
    return match.size() > 1 ? match[1].str() : "";
}

TEST(HostAPISync, SyncPageSendsTranscriptThenInkThenPicture) {
    const std::string ink = std::string("\x00\x01ink\r\n--not-a-boundary\xFF", 22);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    struct Case {
        std::optional<std::string> image;
        std::string transcript;
    };
    // The first case shows that an empty transcript is still sent as a part, while an absent
    // picture leaves its part out altogether. The second case has all three parts.
    for (const Case& c : std::vector<Case>{{std::nullopt, ""}, {png, "F = ma\nsecond line"}}) {
        Host host(200, R"({"saved":true,"page":4})");
        host.api().syncPage("nb_1", 4, ink, c.image, c.transcript);
        RecordedRequest sent = host.only();
        EXPECT_EQ(sent.method, "PUT");
        EXPECT_EQ(sent.target, "/api/sync/notebooks/nb_1/pages/4");
        // The boundary is not known beforehand, so it is read from the header and the expected
        // body is built around it.
        std::string b = boundaryOf(sent);
        std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"transcript\"\r\n\r\n" +
                               c.transcript + "\r\n" + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"ink\"; filename=\"page.drawing\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n" +
                               ink + "\r\n";
        if (c.image)
            expected += "--" + b +
                        "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"page.png\"\r\n"
                        "Content-Type: image/png\r\n\r\n" +
                        *c.image + "\r\n";
        // The closing delimiter differs from the ones between parts by its two trailing hyphens.
        expected += "--" + b + "--\r\n";
        // Comparing inside EXPECT_TRUE keeps the binary bodies out of the failure text.
        EXPECT_TRUE(sent.body == expected) << "multipart layout differs";
        EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
    }
}

TEST(HostAPISync, ClippingsGoAndComeBackUnchanged) {
    // The length is given because the data holds zero bytes: without it the string would end
    // before the fifth byte and keep 4 of the 11.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
    {
        Host host(200, R"({"saved":true})");
        host.api().syncClipping("nb_1", "clip_9", jpeg);
        RecordedRequest sent = host.only();
        EXPECT_EQ(sent.method, "PUT");
        EXPECT_EQ(sent.target, "/api/sync/notebooks/nb_1/clippings/clip_9");
        EXPECT_EQ(sent.header("Content-Type"), "image/jpeg");
        EXPECT_TRUE(sent.body == jpeg);
    }
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> restored;  // absent: nothing; "throws" marks a failure
        bool throws;
    };
    // One table serves both restores. A 200 with an empty body is an empty value, a 404 is no
    // value, and a 401 is an error, so "nothing there" stays distinct from "not allowed to look".
    for (const Case& c : std::vector<Case>{{200, jpeg, jpeg, false},
                                           {200, "", std::string(), false},
                                           {404, R"({"error":"not_found","message":"x"})", std::nullopt, false},
                                           {401, R"({"error":"unauthorized","message":"x"})", std::nullopt, true}}) {
        SCOPED_TRACE(c.status);
        // Two hosts, because only() expects exactly one request on each.
        Host clip(c.status, c.body);
        Host ink(c.status, c.body);
        if (c.throws) {
            EXPECT_THROW(clip.api().restoreClipping("nb_1", "clip_9"), APIError);
            // Caught by hand since EXPECT_THROW checks the type alone, and here the status must be
            // 401 too.
            try {
                ink.api().restoreInk("nb_1", 2);
                ADD_FAILURE() << "a 401 must fail the ink restore";
            } catch (const APIError& error) {
                EXPECT_EQ(error.status, 401);
            }
        } else {
            EXPECT_EQ(clip.api().restoreClipping("nb_1", "clip_9"), c.restored);
            EXPECT_EQ(ink.api().restoreInk("nb_1", 2), c.restored);
        }
        // Checked after the failing case as well, so the error is shown to come from an answer to
        // the right request.
        EXPECT_EQ(clip.only().target, "/api/sync/notebooks/nb_1/clippings/clip_9");
        EXPECT_EQ(ink.only().target, "/api/sync/notebooks/nb_1/pages/2/ink");
        EXPECT_EQ(ink.only().method, "GET");
    }
}

TEST(HostAPISync, SyncedNotebooksDecodeEveryMember) {
    {
        Host host(200, R"({"notebooks":[]})");
        EXPECT_TRUE(host.api().syncedNotebooks().empty());
        EXPECT_EQ(host.only().target, "/api/sync/notebooks");
    }
    {
        Host host(200, R"({"notebooks":[{"notebook_id":"nb_1","title":"T","folder":"f","page_count":2,)"
                       R"("updated_at":978307200000,"synced_at":1700000000123}]})");
        // The host's milliseconds are kept as they came: 978307200000 is the start of 2001 in Unix
        // time, and would be 0 had it been turned into the document's own epoch.
        EXPECT_EQ(host.api().syncedNotebooks(),
                  (std::vector<HostAPI::SyncedNotebook>{{"nb_1", "T", "f", 2, 978307200000, 1700000000123}}));
    }
    {
        // Differs from the good entry in lacking synced_at. One missing member fails the whole
        // list instead of being filled with a default.
        Host host(200, R"({"notebooks":[{"notebook_id":"nb_1","title":"T","folder":"f","page_count":2,"updated_at":1}]})");
        EXPECT_THROW(host.api().syncedNotebooks(), DecodingError);
    }
}

TEST(HostAPISync, RestoreNotebookDecodesTheDocumentWithItsOwnKeys) {
    Notebook notebook = sampleNotebook();
    {
        // The host answers with the document's own encoding, with no wrapper object around it.
        Host host(200, notebook.encode());
        EXPECT_EQ(host.api().restoreNotebook(notebook.id), notebook);
        EXPECT_EQ(host.only().target, "/api/sync/notebooks/" + notebook.id);
    }
    {
        Host host(404, R"({"error":"not_found","message":"This Mac has no copy of that notebook."})");
        try {
            host.api().restoreNotebook("nb_1");
            ADD_FAILURE() << "a missing notebook must fail";
        } catch (const APIError& error) {
            // A 404 is an error here, carrying the host's code and message, whereas the ink and
            // clipping restores above turn it into an absent value.
            EXPECT_EQ(error, APIError(404, "not_found", "This Mac has no copy of that notebook."));
        }
    }
    {
        Host host(200, R"({"id":"nb_1","title":"T"})");
        EXPECT_THROW(host.api().restoreNotebook("nb_1"), DecodingError);
    }
}

}  // namespace
}  // namespace scrivlet
