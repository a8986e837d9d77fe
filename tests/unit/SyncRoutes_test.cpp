/*
 * Sends raw HTTP requests to the sync routes of a running host and checks the replies together
 * with what ends up on disk. Requests go out as the paired owner, and a second archive over the
 * same data folder reads the results back without passing through the routes. Documents are sent
 * as JSON, pages as multipart forms and clippings as plain JPEG bytes. A page may arrive before
 * its notebook's document, but a clipping may not. Bad requests must be refused without leaving
 * anything behind, while a failing file system must show up as a server error.
 */
#include "host/Sync.h"
#include "platform/Files.h"
#include "support/HostHarness.h"
#include "support/RawHTTP.h"

#include <gtest/gtest.h>

using namespace scrivlet;
namespace th = scrivlet::testing;

namespace {

// The 8-byte PNG signature and 5 bytes of filler. It is no real image, so the routes can be
// judging a PNG by its signature only.
const std::string kPNG("\x89PNG\r\n\x1a\n rest", 13);

// The id is a parameter so that a test can send a document whose id disagrees with the path it is
// sent to.
std::string document(std::string_view id, double updatedAt = 1) {
    return R"({"id":")" + std::string(id) +
           R"(","title":"T","hostID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","folder":"f","createdAt":0,"updatedAt":)" +
           std::to_string(updatedAt) + "}";
}

// Takes a list of pairs and not a map, so parts keep their order and a name can occur twice. Data
// goes in unescaped, so it must not contain a line starting with the boundary "--B".
std::string form(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [name, data] : parts) {
        body += "--B\r\ncontent-disposition: form-data; name=\"" + name + "\"\r\n\r\n" + data + "\r\n";
    }
    return body + "--B--\r\n";
}

// The archive's routes as the host serves them to a paired tablet, beside
// an archive of the test's own over the same folder.
struct SyncRoutesTest : ::testing::Test {
    th::HostHarness harness{th::HostHarnessOptions().withoutStandIn()};
    // Must stay declared after harness, because members are initialised in order of declaration
    // and this one needs the harness's data folder.
    NotebookArchive archive{harness.dataDir()};

    th::RawReply call(std::string_view method, std::string_view path, std::string_view body = "",
                      const std::map<std::string, std::string>& headers = {}) {
        return harness.owner(method, "/api/sync" + std::string(path), body, headers);
    }
    th::RawReply putPage(std::string_view path, const std::vector<std::pair<std::string, std::string>>& parts) {
        // The boundary named here has to match the "--B" lines that form() writes.
        return call("PUT", path, form(parts), {{"content-type", "multipart/form-data; boundary=B"}});
    }
};

}  // namespace

// The notebook id is checked before the method and the rest of the path: POST to "nb.1" is a 400,
// while POST to the valid "nb_1" is a 404. The notebook is stored first, so the 404s beneath it
// are about the method, path or item and not about a notebook that is absent.
TEST_F(SyncRoutesTest, RouteMatrix) {
    ASSERT_EQ(call("PUT", "/notebooks/nb_1", document("nb_1")).status, 200);
    struct Row {
        std::string method, path;
        int status;
        std::string error;
    } rows[] = {
        {"GET", "/notebooks", 200, ""},
        {"GET", "/notebooks/", 200, ""},
        {"POST", "/notebooks", 404, "not_found"},
        {"GET", "/other", 404, "not_found"},
        {"GET", "/notebooks/nb.1", 400, "bad_notebook_id"},
        {"POST", "/notebooks/nb.1", 400, "bad_notebook_id"},
        {"GET", "/notebooks/nb.1/pages/0/ink", 400, "bad_notebook_id"},
        {"GET", "/notebooks/" + std::string(65, 'a'), 400, "bad_notebook_id"},
        {"POST", "/notebooks/nb_1", 404, "not_found"},
        {"GET", "/notebooks/nb_1/extra", 404, "not_found"},
        {"GET", "/notebooks/nb_1/clippings/c.1", 400, "bad_clipping_id"},
        {"DELETE", "/notebooks/nb_1/clippings/c1", 404, "not_found"},
        {"GET", "/notebooks/nb_1/clippings/c1", 404, "not_found"},
        {"POST", "/notebooks/nb_1/pages/3", 404, "not_found"},
        {"PUT", "/notebooks/nb_1/pages/3/ink", 404, "not_found"},
        {"GET", "/notebooks/nb_1/pages/500/ink", 404, "not_found"},
        {"GET", "/notebooks/nb_1/pages/-1/ink", 404, "not_found"},
        {"GET", "/notebooks/nb_1/pages/1.0/ink", 404, "not_found"},
        {"GET", "/notebooks/nb_1/pages/x/ink", 404, "not_found"},
        {"GET", "/notebooks/nb_1/pages/0/ink", 404, "not_found"},  // no ink yet
        {"GET", "/notebooks/nb_1/pages/0/ink/more", 404, "not_found"},
        {"GET", "/notebooks/nb_1/pages/0/png", 404, "not_found"},
        {"GET", "/notebooks/nb_1/x/0", 404, "not_found"},
    };
    for (const Row& row : rows) {
        auto reply = call(row.method, row.path);
        EXPECT_EQ(reply.status, row.status) << row.method << " " << row.path;
        EXPECT_EQ(errorWord(reply), row.error) << row.method << " " << row.path;
    }
}

// A sign and leading zeros are accepted and lead to the same page as the plain number, with 499
// the highest index; RouteMatrix covers the refused forms, such as 500, -1 and 1.0.
TEST_F(SyncRoutesTest, PageIndexForms) {
    struct Row {
        std::string segment;
        int64_t page;
    } rows[] = {{"0", 0}, {"499", 499}, {"+7", 7}, {"007", 7}, {"-0", 0}};
    for (const Row& row : rows) {
        // The ink carries the segment as spelled, and is read back under the plain number. "+7"
        // and "007" both write page 7, the second replacing the first.
        auto reply = putPage("/notebooks/nb_1/pages/" + row.segment, {{"ink", "ink-" + row.segment}});
        ASSERT_EQ(reply.status, 200) << row.segment;
        EXPECT_EQ(Json::parse(reply.body), (Json{{"saved", true}, {"page", row.page}}));
        EXPECT_EQ(call("GET", "/notebooks/nb_1/pages/" + std::to_string(row.page) + "/ink").body, "ink-" + row.segment);
    }
}

TEST_F(SyncRoutesTest, DocumentRoundTripIsByteIdentical) {
    // Uneven spacing, a tab, an unusual key order and an unknown key would not all survive parsing
    // and writing out again, so the host has to keep the bytes it was sent.
    std::string bytes = "{\n  \"zeta\" : 1,\t\"id\":\"nb_1\", \"title\":\"T\",\"hostID\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\","
                        "\"folder\":\"f\",\"createdAt\":0,\"updatedAt\":0, \"extra\": {\"b\":[1,2]}\n}\n";
    auto put = call("PUT", "/notebooks/nb_1", bytes);
    ASSERT_EQ(put.status, 200);
    Json summary = Json::parse(put.body)["notebook"];
    EXPECT_EQ(summary["notebook_id"], "nb_1");
    // updatedAt counts seconds from the start of 2001 UTC, while the summary uses Unix
    // milliseconds, so 0 becomes 978,307,200,000.
    EXPECT_EQ(summary["updated_at"], 978'307'200'000);
    EXPECT_EQ(summary["page_count"], 1);
    EXPECT_EQ(summary["synced_at"], archive.syncedAt("nb_1"));
    auto get = call("GET", "/notebooks/nb_1");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, bytes);
    EXPECT_EQ(get.headers["content-type"], "application/json");
    EXPECT_EQ(get.headers["cache-control"], "no-store");

    // The id in the body must equal the one in the path. The refusal comes before a folder is
    // made, so the list still has just one notebook.
    EXPECT_EQ(errorWord(call("PUT", "/notebooks/nb_2", document("nb_1"))), "bad_notebook");
    EXPECT_FALSE(files::exists(archive.root() + "/nb_2"));
    auto list = Json::parse(call("GET", "/notebooks").body)["notebooks"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], summary);
}

TEST_F(SyncRoutesTest, DeeplyNestedDocumentIsRefusedAsUnreadable) {
    std::string doc = document("nb_1");
    // The arrays go in before the closing brace, so the document stays well-formed JSON and only
    // its depth is at fault. A parser that recursed without a limit could run out of stack here
    // and take the host down.
    doc.insert(doc.rfind('}'), ",\"extra\":" + std::string(100'000, '[') + std::string(100'000, ']'));
    EXPECT_EQ(errorWord(call("PUT", "/notebooks/nb_1", doc)), "bad_notebook");
    EXPECT_FALSE(files::exists(archive.root() + "/nb_1"));
}

TEST_F(SyncRoutesTest, Pages) {
    // Before any document: the folder is made.
    auto reply = putPage("/notebooks/nb_1/pages/2", {{"transcript", "hello \xFF"}});
    EXPECT_EQ(reply.status, 200);
    // The byte FF can never occur in UTF-8, so it is stored as the replacement character U+FFFD,
    // whose encoding is EF BF BD.
    EXPECT_EQ(archive.transcript("nb_1", 2), "hello \xEF\xBF\xBD");
    EXPECT_FALSE(archive.ink("nb_1", 2));

    // When a part is repeated the first one counts. A part that is not sent, here the transcript,
    // keeps what was stored earlier.
    EXPECT_EQ(putPage("/notebooks/nb_1/pages/2", {{"ink", "I"}, {"image", kPNG}, {"ink", "second"}}).status, 200);
    EXPECT_EQ(archive.ink("nb_1", 2), "I");
    EXPECT_EQ(archive.image("nb_1", 2), kPNG);
    EXPECT_EQ(archive.transcript("nb_1", 2), "hello \xEF\xBF\xBD");

    // This image is 7 bytes, one short of the signature. The form is refused as a whole, so the
    // valid ink beside it is not stored either.
    EXPECT_EQ(errorWord(putPage("/notebooks/nb_1/pages/3", {{"image", "\x89PNG\r\n\x1a"}, {"ink", "x"}})), "not_png");
    EXPECT_FALSE(archive.ink("nb_1", 3));
    // The first of these forms names no boundary and the second gives no content type, so neither
    // can be split into parts.
    EXPECT_EQ(errorWord(call("PUT", "/notebooks/nb_1/pages/3", form({{"ink", "x"}}),
                             {{"content-type", "multipart/form-data"}})),
              "bad_form");
    EXPECT_EQ(errorWord(call("PUT", "/notebooks/nb_1/pages/3", form({{"ink", "x"}}))), "bad_form");
}

TEST_F(SyncRoutesTest, Clippings) {
    // Three JPEG start bytes and filler add up to exactly the largest size allowed; one more byte
    // is refused below, as are only two of the start bytes.
    std::string jpeg = "\xFF\xD8\xFF" + std::string(NotebookArchive::maxClippingBytes - 3, 'j');
    auto early = call("PUT", "/notebooks/nb_1/clippings/c1", jpeg);
    EXPECT_EQ(early.status, 404);
    EXPECT_EQ(Json::parse(early.body)["message"], "This Mac has no copy of that notebook yet.");

    ASSERT_EQ(call("PUT", "/notebooks/nb_1", document("nb_1")).status, 200);
    EXPECT_EQ(call("PUT", "/notebooks/nb_1/clippings/c1", jpeg).status, 200);
    auto get = call("GET", "/notebooks/nb_1/clippings/c1");
    EXPECT_EQ(get.headers["content-type"], "image/jpeg");
    EXPECT_TRUE(get.body == jpeg);
    EXPECT_EQ(errorWord(call("PUT", "/notebooks/nb_1/clippings/c2", jpeg + "j")), "bad_clipping");
    EXPECT_EQ(errorWord(call("PUT", "/notebooks/nb_1/clippings/c2", "\xFF\xD8")), "bad_clipping");
    EXPECT_EQ(errorWord(call("PUT", "/notebooks/nb_1/clippings/c2", "")), "bad_clipping");
}

TEST_F(SyncRoutesTest, DeleteAndFileErrors) {
    // Deleting a notebook that never existed also reports success, so a tablet can repeat a delete
    // without harm.
    EXPECT_EQ(Json::parse(call("DELETE", "/notebooks/never").body), (Json{{"removed", true}}));
    ASSERT_EQ(call("PUT", "/notebooks/nb_1", document("nb_1")).status, 200);
    EXPECT_EQ(call("DELETE", "/notebooks/nb_1").status, 200);
    auto gone = call("GET", "/notebooks/nb_1");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(Json::parse(gone.body)["message"], "This Mac has no copy of that notebook.");

    // The Mac's own file system failing is a server error, not a refusal.
    files::mkdirs(archive.root() + "/nb_2/notebook.json/x");
    // A folder with something in it now stands where notebook.json belongs, so the file cannot be
    // put in place.
    auto put = call("PUT", "/notebooks/nb_2", document("nb_2"));
    EXPECT_EQ(put.status, 500);
    EXPECT_EQ(errorWord(put), "internal");
    files::writeAtomic(archive.root() + "/nb_3", "plain file");
    // Here a plain file holds the name that the notebook's folder needs.
    EXPECT_EQ(putPage("/notebooks/nb_3/pages/0", {{"ink", "x"}}).status, 500);
    // The document has to be stored first; otherwise the clipping would get a 404 and never reach
    // the blocked file name.
    ASSERT_EQ(call("PUT", "/notebooks/nb_4", document("nb_4")).status, 200);
    files::mkdirs(archive.root() + "/nb_4/clip-c1.jpg/x");
    EXPECT_EQ(call("PUT", "/notebooks/nb_4/clippings/c1", "\xFF\xD8\xFF").status, 500);
}
