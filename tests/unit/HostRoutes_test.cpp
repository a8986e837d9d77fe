// The notebook, request and submission routes over a stand-in host on virtual time.

#include "host/Host.h"
#include "platform/Files.h"
#include "support/HostHarness.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kSmallLimit = 4096;

struct RoutesFixture : ::testing::Test {
    HostHarness harness{HostHarnessOptions().withSettings([](HostSettings& s) { s.maxPNGBytes = kSmallLimit; })};

    RawReply putNotebook(const std::string& id, const Json& body) {
        return harness.owner("PUT", "/api/notebooks/" + id, body.dump());
    }
    // The default boundary is the one multipartBody() writes. An empty content type sends no such
    // header at all, rather than an empty one.
    RawReply submit(const std::vector<FormField>& fields,
                    const std::string& contentType = "multipart/form-data; boundary=XyZ") {
        std::map<std::string, std::string> headers;
        if (!contentType.empty()) headers["content-type"] = contentType;
        return harness.owner("POST", "/api/submissions", multipartBody(fields), headers);
    }
    // A small valid page of 4 by 3 pixels. Tests that ask again from the same notebook pass a new
    // request id and a higher revision.
    RawReply submitPage(const std::string& requestID, const std::string& notebookID, int64_t revision = 1) {
        return submit(submissionForm(requestID, notebookID, pngHead(4, 3), revision));
    }
    // Reads the store on the host's queue. Empty when no such request was saved, which is how
    // refused submissions are checked.
    std::optional<HostSubmission> stored(const std::string& requestID) {
        return harness.onQueue([&] { return harness.host().store().submission(requestID); });
    }
    std::vector<std::string> snapshotFiles() {
        return files::listFolder(harness.dataDir() + "/snapshots");
    }
};

}  // namespace

// ---------------------------------------------------------------- notebooks

TEST_F(RoutesFixture, NotebookRegistrationLifeCycle) {
    // A notebook's folder has to exist already; the host refuses one that does not.
    harness.makeFolder("one/two");
    harness.makeFolder("three");

    // An empty body names the coding root and the only engine.
    RawReply created = putNotebook("nb1", Json::object());
    ASSERT_EQ(created.status, 201) << created.body;
    // Kept as the record to compare with: the second PUT must return it unchanged, and the move
    // must keep its session id.
    Json record = parsed(created)["notebook"];
    EXPECT_EQ(record["folder"], "");
    EXPECT_EQ(record["engine"], "headless");
    EXPECT_EQ(record["started"], false);

    RawReply same = putNotebook("nb1", Json::object());
    // 201 is for a new notebook; the same PUT again finds it and answers 200.
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(parsed(same)["notebook"], record);

    // Slashes around the folder are dropped, inner ones kept; the session survives a move.
    RawReply moved = putNotebook("nb1", {{"folder", "//one/two//"}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(parsed(moved)["notebook"]["folder"], "one/two");
    EXPECT_EQ(parsed(moved)["notebook"]["claude_session_id"], record["claude_session_id"]);

    EXPECT_EQ(parsed(harness.owner("GET", "/api/notebooks/nb1"))["notebook"]["folder"], "one/two");

    // After a question, the folder is fixed; the same folder is still fine.
    ASSERT_EQ(submitPage("r1", "nb1").status, 202);
    // The folder exists and would have been accepted before the question. It is refused only
    // because the notebook now has a conversation.
    RawReply refused = putNotebook("nb1", {{"folder", "three"}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(errorWord(refused), "notebook_in_use");
    EXPECT_EQ(message(refused), "This notebook already has a conversation. Start a new notebook for a different folder.");
    // Read again after the refusal, to show that the stored folder did not change.
    EXPECT_EQ(parsed(harness.owner("GET", "/api/notebooks/nb1"))["notebook"]["folder"], "one/two");
    EXPECT_EQ(putNotebook("nb1", {{"folder", "one/two"}}).status, 200);
}

TEST_F(RoutesFixture, NotebookRefusals) {
    harness.makeFolder("inside");
    TempDir outside;
    // A link inside the coding folder that leads out of it. The name alone looks harmless, so the
    // host has to follow the link to see where it ends.
    ASSERT_EQ(symlink(outside.path().c_str(), (harness.codingRoot() + "/escape").c_str()), 0);
    // One character over the limit of 64.
    const std::string longID(65, 'a');
    // An empty error means that the reply must carry no error word; a null message means that the
    // text is not compared for that row.
    struct Row {
        const char* method;
        std::string id;
        std::string body;
        int status;
        const char* error;
        const char* message;
    };
    // The rows run in order against one host. The second creates nb2, so its later 404s are about
    // the method and not a missing notebook; nb3 is refused each time, so the GET finds nothing.
    // The first row has a bad engine and a missing folder, and the engine is named first. The
    // padded body is well-formed JSON but over 4,096 bytes, and gets the same error as broken
    // JSON.
    const std::vector<Row> rows = {
        {"PUT", "nb2", R"({"engine":"channel","folder":"missing"})", 400, "bad_engine", R"(engine must be "headless".)"},
        {"PUT", "nb2", R"({"engine":7})", 201, "", nullptr},  // not a string: the default engine
        {"PUT", "nb3", R"({"folder":"missing"})", 400, "bad_folder",
         "That folder does not exist inside the coding folder on this Mac."},
        {"PUT", "nb3", R"({"folder":"../"})", 400, "bad_folder", nullptr},
        {"PUT", "nb3", R"({"folder":"inside/../../x"})", 400, "bad_folder", nullptr},
        {"PUT", "nb3", R"({"folder":"escape"})", 400, "bad_folder", nullptr},
        {"PUT", "nb3", "[]", 400, "bad_json", "Body must be JSON."},
        {"PUT", "nb3", "{", 400, "bad_json", nullptr},
        {"PUT", "nb3", "{\"folder\":\"inside\"" + std::string(4096, ' ') + "}", 400, "bad_json", nullptr},
        {"GET", "nb3", "", 404, "not_found", "No such notebook on this host."},
        {"DELETE", "nb2", "", 404, "not_found", "No such route."},
        {"POST", "nb2", "{}", 404, "not_found", "No such route."},
        // The id rule comes before the method.
        {"DELETE", longID, "", 400, "bad_notebook_id", R"(notebook_id must be 1 to 64 letters, digits, "_" or "-".)"},
        {"GET", "nb%31", "", 400, "bad_notebook_id", nullptr},
        {"PUT", "nb.1", "{}", 400, "bad_notebook_id", nullptr},
    };
    for (const Row& row : rows) {
        RawReply reply = harness.owner(row.method, "/api/notebooks/" + row.id, row.body);
        // The body is cut to 40 characters so that the padded row does not fill the output with
        // spaces.
        SCOPED_TRACE(std::string(row.method) + " " + row.id + " " + row.body.substr(0, 40));
        EXPECT_EQ(reply.status, row.status) << reply.body;
        EXPECT_EQ(errorWord(reply), row.error);
        if (row.message) {
            EXPECT_EQ(message(reply), row.message);
        }
    }
    EXPECT_EQ(putNotebook("nb4", {{"folder", "inside/"}}).status, 201);
}

TEST_F(RoutesFixture, NotebookStoreFailureIs500AndChangesNothing) {
    harness.makeFolder("a");
    // nb1 exists before the triggers are added, so that the loop below meets both paths: nb2 needs
    // an insert, nb1 an update.
    ASSERT_EQ(putNotebook("nb1", {{"folder", ""}}).status, 201);
    // The triggers make SQLite abort each insert and update on this table, a failure of the store
    // that no request could bring about by itself.
    harness.onQueue([&] {
        harness.host().store().db().exec(
            "CREATE TRIGGER refuse_insert BEFORE INSERT ON notebooks BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER refuse_update BEFORE UPDATE ON notebooks BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    for (const char* id : {"nb2", "nb1"}) {
        RawReply reply = putNotebook(id, {{"folder", "a"}});
        EXPECT_EQ(reply.status, 500) << id;
        EXPECT_EQ(errorWord(reply), "internal");
        EXPECT_EQ(message(reply), "The host could not save the notebook.");
    }
    // The folder is still the empty one from before and not "a", and nb2 was not created.
    EXPECT_EQ(parsed(harness.owner("GET", "/api/notebooks/nb1"))["notebook"]["folder"], "");
    EXPECT_EQ(harness.owner("GET", "/api/notebooks/nb2").status, 404);
}

// ---------------------------------------------------------------- requests

TEST_F(RoutesFixture, RequestReadRetryAndCancel) {
    harness.registerNotebook("nb1");
    ASSERT_EQ(submitPage("r1", "nb1").status, 202);

    // Still working: retry says so and changes nothing.
    Json inProgress = parsed(harness.owner("POST", "/api/requests/r1/retry"));
    // A retry of an open request is not an error: it returns the request as it stands, with the
    // replies so far, here none.
    EXPECT_EQ(inProgress["status"], "in_progress");
    EXPECT_EQ(inProgress["request"]["state"], "delivered_to_transport");
    EXPECT_EQ(inProgress["replies"], Json::array());

    harness.advance(2600ms);
    Json read = parsed(harness.owner("GET", "/api/requests/r1"));
    EXPECT_EQ(read["request"]["state"], "answered");
    ASSERT_EQ(read["replies"].size(), 2u);
    for (const Json& entry : read["replies"]) {
        // The whole list of keys is compared, so a field added to or dropped from a reply shows up
        // here. The JSON object hands its keys out in alphabetical order.
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "final", "markdown", "request_id", "seq"}));
        EXPECT_EQ(entry["request_id"], "r1");
    }
    // Only the closing reply is marked final, and the sequence numbers rise in the order in which
    // the replies were written.
    EXPECT_EQ(read["replies"][0]["final"], false);
    EXPECT_EQ(read["replies"][1]["final"], true);
    EXPECT_LT(read["replies"][0]["seq"].get<int64_t>(), read["replies"][1]["seq"].get<int64_t>());

    Json answered = parsed(harness.owner("POST", "/api/requests/r1/retry"));
    // Retrying an answered request does not ask again: it gives back the two replies already
    // stored.
    EXPECT_EQ(answered["status"], "already_answered");
    EXPECT_EQ(answered["replies"].size(), 2u);

    // Cancelling an answered request leaves it answered.
    RawReply cancelAnswered = harness.owner("POST", "/api/requests/r1/cancel");
    EXPECT_EQ(cancelAnswered.status, 200);
    EXPECT_EQ(parsed(cancelAnswered)["request"]["state"], "answered");
    // Cancel returns the request alone, unlike the read and retry routes, which also return its
    // replies.
    EXPECT_FALSE(parsed(cancelAnswered).contains("replies"));

    // An open request is cancelled (failed); retrying it sends it again.
    ASSERT_EQ(submitPage("r2", "nb1", 2).status, 202);
    Json cancelled = parsed(harness.owner("POST", "/api/requests/r2/cancel"));
    // There is no cancelled state of its own; failed is also what makes the request open to a
    // retry.
    EXPECT_EQ(cancelled["request"]["state"], "failed");
    // Well past the 2.6 seconds an answer takes, so a reply still on its way would have turned the
    // request to answered.
    harness.advance(5s);  // the cancelled script never answers
    EXPECT_EQ(stored("r2")->state, RequestState::failed);
    Json resent = parsed(harness.owner("POST", "/api/requests/r2/retry"));
    EXPECT_EQ(resent["status"], "resent");
    // The retry sends the same request under its old id, and it goes through the same states as a
    // new one.
    EXPECT_EQ(resent["request"]["state"], "delivered_to_transport");
    harness.advance(2600ms);
    EXPECT_EQ(stored("r2")->state, RequestState::answered);
}

TEST_F(RoutesFixture, RetryWhileAnotherRequestOfTheNotebookIsOpen) {
    harness.registerNotebook("nb1");
    ASSERT_EQ(submitPage("r1", "nb1").status, 202);
    // The cancel frees the notebook, which is what lets r2 in. After that r1 could be retried but
    // for r2 being open.
    ASSERT_EQ(harness.owner("POST", "/api/requests/r1/cancel").status, 200);
    ASSERT_EQ(submitPage("r2", "nb1", 2).status, 202);
    RawReply busy = harness.owner("POST", "/api/requests/r1/retry");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(errorWord(busy), "busy");
    EXPECT_EQ(message(busy), "Claude is still working on another question from this notebook.");
}

TEST_F(RoutesFixture, RetryForAnEngineThatCannotBeReached) {
    // Written straight into the store, because the PUT route accepts no engine but "headless".
    harness.onQueue([&] {
        Store& store = harness.host().store();
        store.createNotebook("nbc", "", "channel");
        store.insertSubmission({"rc", "nbc", 1, "page", "discuss", "", pngHead(1, 1)});
        // Only a request that is no longer open gets as far as looking for its engine; an open one
        // would be answered with in_progress.
        store.setState("rc", RequestState::failed);
    });
    RawReply reply = harness.owner("POST", "/api/requests/rc/retry");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(errorWord(reply), "engine_unavailable");
    EXPECT_EQ(message(reply), "Claude Code cannot be reached for this notebook right now.");
}

// Once a failed page's picture is gone, a retry would hand Claude a file that
// is not there: it is refused, and nothing runs. The tidy marks the row; a
// picture gone without the mark (a tidy cut short, the owner's own clean-up)
// is refused all the same.
TEST_F(RoutesFixture, RetryOfAPageWhosePictureIsGoneIsRefused) {
    // One way for a page's picture to disappear. The function runs on the host's queue, between
    // the cancel and the retry.
    struct Case {
        const char* name;
        std::function<void(Store&, const HostSubmission&)> takePicture;
    };
    const Case cases[] = {
        {"the tidy took it",
         [](Store& store, const HostSubmission&) {
             // Moves time for this one call only: 31 days ahead, the page is a day past the 30
             // that pictures are kept. The count must be 1, since this is the first case and its
             // page is the only one stored.
             ASSERT_EQ(store.prune(30, 180, store.now() + 31 * 86'400'000LL).snapshots, 1);
         }},
        {"its file went, its row still says kept",
         [](Store& store, const HostSubmission& request) {
             // Deletes the file behind the store's back, so the row still says that the picture is
             // kept and the route has to look at the disk.
             ASSERT_EQ(::unlink(store.snapshotURL(request.snapshotID)->c_str()), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new notebook and request for each case, so that the second is not affected by the
        // pruned row of the first.
        const std::string notebook = "nb" + std::to_string(++n), id = "r" + std::to_string(n);
        harness.registerNotebook(notebook);
        ASSERT_EQ(submitPage(id, notebook).status, 202);
        // The request has to be failed: an open one would be in progress and never come to the
        // check of the picture.
        ASSERT_EQ(harness.owner("POST", "/api/requests/" + id + "/cancel").status, 200);
        harness.onQueue([&] {
            Store& store = harness.host().store();
            c.takePicture(store, *store.submission(id));
        });
        // Taken after the cancel and the loss of the picture, so that only the retry could add
        // events after it.
        const auto eventsBefore = harness.onQueue([&] { return harness.host().store().newestEventID(); });

        RawReply reply = harness.owner("POST", "/api/requests/" + id + "/retry");
        EXPECT_EQ(reply.status, 410) << reply.body;
        EXPECT_EQ(errorWord(reply), "snapshot_pruned");
        EXPECT_EQ(message(reply), "This page's picture is no longer kept. Ask again from the iPad.");
        // Time enough for an answer to come in if the retry had started the engine in spite of the
        // refusal.
        harness.advance(5s);
        EXPECT_EQ(stored(id)->state, RequestState::failed);
        EXPECT_EQ(harness.onQueue([&] { return harness.host().store().newestEventID(); }), eventsBefore);
        EXPECT_TRUE(snapshotFiles().empty());
    }
}

TEST_F(RoutesFixture, RequestRouteRefusals) {
    harness.registerNotebook("nb1");
    // Left open on purpose: a row that wrongly reached cancel or retry would have a live request
    // to change.
    ASSERT_EQ(submitPage("r1", "nb1").status, 202);
    struct Row {
        const char* method;
        const char* path;
        int status;
        const char* error;
        const char* message;
    };
    // The action is matched exactly, so "Retry" is not a route, and a known action with the wrong
    // method is not one either. "r%31" would be r1 if decoded, but the id rule sees the percent
    // sign and refuses it.
    const std::vector<Row> rows = {
        {"GET", "/api/requests/nope", 404, "not_found", "No such request."},
        {"POST", "/api/requests/nope/retry", 404, "not_found", "No such request."},
        {"POST", "/api/requests/nope/cancel", 404, "not_found", "No such request."},
        {"POST", "/api/requests/r1", 404, "not_found", "No such route."},
        {"GET", "/api/requests/r1/retry", 404, "not_found", "No such route."},
        {"GET", "/api/requests/r1/cancel", 404, "not_found", "No such route."},
        {"POST", "/api/requests/r1/Retry", 404, "not_found", "No such route."},
        {"POST", "/api/requests/r1/delete", 404, "not_found", "No such route."},
        {"GET", "/api/requests/r%31", 400, "bad_request_id", R"(request_id must be 1 to 64 letters, digits, "_" or "-".)"},
        {"POST", "/api/requests/r1!/cancel", 400, "bad_request_id", nullptr},
    };
    for (const Row& row : rows) {
        RawReply reply = harness.owner(row.method, row.path);
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        EXPECT_EQ(errorWord(reply), row.error);
        if (row.message) {
            EXPECT_EQ(message(reply), row.message);
        }
    }
    // None of the refused calls, the GET on the cancel path among them, touched the open request.
    EXPECT_EQ(stored("r1")->state, RequestState::deliveredToTransport);
}

// ---------------------------------------------------------------- submissions

TEST_F(RoutesFixture, PageSnapshotChecks) {
    // Begins like a JPEG and is 64 bytes long, so it is refused for what it is and not for being
    // too short.
    std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(60, '\x01');
    std::string wrongChunk = pngHead(4, 4);
    // A PNG starts with 8 signature bytes and a 4-byte length, so the type of the first chunk is
    // at offset 12. Only those four letters differ from an accepted picture.
    wrongChunk.replace(12, 4, "IHDX");
    // The same place filled with bytes that are not valid UTF-8, so the check has to compare bytes
    // and not decoded text.
    std::string brokenChunkType = pngHead(4, 4);
    brokenChunkType.replace(12, 4, "\xC0\xC1\xC2\xC3");
    struct Row {
        std::string name;
        std::string png;
        int status;
        const char* error;
    };
    // 24 bytes are enough: 8 of signature, 4 of length, 4 of type, then width and height with 4
    // each. 23 bytes cut the height short. The width of 2^32-1 would turn into -1 if read as
    // signed. The last two rows are one byte over the limit, and both get too_large, so size is
    // checked before the format.
    const std::vector<Row> rows = {
        {"23 bytes", pngHead(1, 1).substr(0, 23), 400, "not_png"},
        {"minimal 24-byte PNG", pngHead(1, 1), 202, ""},
        {"a real PNG", realPNG(3, 2), 202, ""},
        {"width 8,192", pngHead(8192, 1), 202, ""},
        {"height 8,192", pngHead(1, 8192), 202, ""},
        {"width 8,193", pngHead(8193, 1), 400, "bad_dimensions"},
        {"height 8,193", pngHead(1, 8193), 400, "bad_dimensions"},
        {"width 0", pngHead(0, 5), 400, "bad_dimensions"},
        {"height 0", pngHead(5, 0), 400, "bad_dimensions"},
        {"width 2^32-1", pngHead(0xFFFFFFFFu, 5), 400, "bad_dimensions"},
        {"JPEG", jpeg, 400, "not_png"},
        {"first chunk not IHDR", wrongChunk, 400, "not_png"},
        {"chunk type not UTF-8", brokenChunkType, 400, "not_png"},
        {"exactly the limit", pngHead(2, 2, kSmallLimit), 202, ""},
        {"one byte over, otherwise valid", pngHead(2, 2, kSmallLimit + 1), 413, "too_large"},
        {"one byte over, not a PNG", std::string(kSmallLimit + 1, 'j'), 413, "too_large"},
    };
    int n = 0;
    for (const Row& row : rows) {
        // An accepted page stays open, as no time passes in this test, and would make the next
        // page of the same notebook busy.
        const std::string id = "nb" + std::to_string(++n);
        harness.registerNotebook(id);
        const size_t before = snapshotFiles().size();
        RawReply reply = submit(submissionForm("r" + std::to_string(n), id, row.png));
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        EXPECT_EQ(errorWord(reply), row.error);
        if (row.status != 202) {
            // A refused picture leaves no trace.
            EXPECT_FALSE(stored("r" + std::to_string(n)));
            // Compared with the count from before this row, because the pages accepted earlier
            // leave their files in the folder.
            EXPECT_EQ(snapshotFiles().size(), before);
        }
    }
    // nb1 belongs to the first row, which was refused, so it has no open request. These three are
    // refused as well and leave it so.
    EXPECT_EQ(message(submit(submissionForm("rx", "nb1", std::string(kSmallLimit + 1, 'j')))),
              "Snapshot is larger than the 4096 byte limit.");
    EXPECT_EQ(message(submit(submissionForm("rx", "nb1", pngHead(1, 9000)))),
              "Snapshot must be between 1 and 8192 pixels on each side.");
    EXPECT_EQ(message(submit(submissionForm("rx", "nb1", jpeg))), "Snapshot must be a PNG image.");
}

TEST_F(RoutesFixture, FormFieldsAndTheOrderOfChecks) {
    const std::string png = pngHead(2, 2);
    // Adds the snapshot after the given fields, or leaves it out to test a missing one. The file
    // name is what makes a part a file.
    auto form = [&](std::vector<FormField> extra, bool withSnapshot = true) {
        std::vector<FormField> fields;
        for (auto& field : extra) fields.push_back(std::move(field));
        if (withSnapshot) fields.push_back({"snapshot", png, std::string("page.png")});
        return fields;
    };
    // The three required text fields in valid form; only the revision can be varied.
    auto base = [](const std::string& rev = "1") {
        return std::vector<FormField>{{"request_id", "r", {}}, {"notebook_id", "nb1", {}}, {"revision", rev, {}}};
    };
    // Returns a longer copy, so calls can be nested to add several fields.
    auto with = [&](std::vector<FormField> fields, FormField extra) {
        fields.push_back(std::move(extra));
        return fields;
    };
    struct Row {
        std::string name;
        std::vector<FormField> fields;
        std::string contentType;
        int status;
        const char* error;
    };
    const std::string multipart = "multipart/form-data; boundary=XyZ";
    // nb1 is never registered, so even a faultless form ends in unknown_notebook, the last check.
    // Rows with two faults expect the one checked first: request id, notebook id, revision,
    // selection, mode, snapshot. The revision 9223372036854775808 is 2^63, one more than a signed
    // 64-bit number holds.
    const std::vector<Row> rows = {
        {"no content type", form(base()), "", 415, "bad_content_type"},
        {"upper-case content type", form(base()), "MULTIPART/FORM-DATA; boundary=XyZ", 415, "bad_content_type"},
        {"JSON content type", form(base()), "application/json", 415, "bad_content_type"},
        {"boundary that is not in the body", form(base()), "multipart/form-data; boundary=Other", 400, "bad_form"},
        {"no boundary", form(base()), "multipart/form-data", 400, "bad_form"},
        {"request id missing", form({{"notebook_id", "nb1", {}}, {"revision", "1", {}}}), multipart, 400,
         "bad_request_id"},
        {"request id sent as a file", form({{"request_id", "r", "r.txt"}, {"notebook_id", "nb1", {}}, {"revision", "1", {}}}),
         multipart, 400, "bad_request_id"},
        {"bad request id before bad notebook id and missing snapshot",
         form({{"request_id", "r!", {}}, {"notebook_id", "nb 1", {}}}, false), multipart, 400, "bad_request_id"},
        {"bad notebook id before bad revision",
         form({{"request_id", "r", {}}, {"notebook_id", std::string(65, 'n'), {}}, {"revision", "x", {}}}), multipart,
         400, "bad_notebook_id"},
        {"revision empty", form(base("")), multipart, 400, "bad_revision"},
        {"revision zero", form(base("0")), multipart, 400, "bad_revision"},
        {"revision negative", form(base("-1")), multipart, 400, "bad_revision"},
        {"revision with a space", form(base(" 1")), multipart, 400, "bad_revision"},
        {"revision with a point", form(base("1.0")), multipart, 400, "bad_revision"},
        {"revision past 64 bits", form(base("9223372036854775808")), multipart, 400, "bad_revision"},
        {"revision before selection", form(with(base("0"), {"selection", "all", {}})), multipart, 400, "bad_revision"},
        {"selection capitalised", form(with(base(), {"selection", "Page", {}})), multipart, 400, "bad_selection"},
        {"selection before mode",
         form(with(with(base(), {"selection", "all", {}}), {"mode", "x", {}})), multipart, 400, "bad_selection"},
        {"mode capitalised", form(with(base(), {"mode", "Discuss", {}})), multipart, 400, "bad_mode"},
        {"mode before snapshot", form(with(base(), {"mode", "argue", {}}), false), multipart, 400, "bad_mode"},
        {"snapshot without a file name", form(with(base(), {"snapshot", png, {}}), false), multipart, 400,
         "missing_snapshot"},
        {"no snapshot", form(base(), false), multipart, 400, "missing_snapshot"},
        {"unknown notebook", form(with(base(), {"notebook_id", "ignored second", {}})), multipart, 404,
         "unknown_notebook"},
    };
    for (const Row& row : rows) {
        RawReply reply = submit(row.fields, row.contentType);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        EXPECT_EQ(errorWord(reply), row.error);
    }
    // The wording is checked outside the table, once for each kind of fault.
    EXPECT_EQ(message(submit(form(base()), "text/plain")), "Submissions must be multipart/form-data.");
    EXPECT_EQ(message(submit(form(base()), "multipart/form-data")), "Could not read the multipart body.");
    EXPECT_EQ(message(submit(form(base("0")))), "revision must be a positive integer.");
    EXPECT_EQ(message(submit(form(with(base(), {"selection", "x", {}})))), R"(selection must be "page" or "region".)");
    EXPECT_EQ(message(submit(form(with(base(), {"mode", "x", {}})))), "mode must be discuss, challenge, explore or review.");
    EXPECT_EQ(message(submit(form(base(), false))), R"(A PNG file field named "snapshot" is required.)");
    EXPECT_EQ(message(submit(form(base()))), "Register the notebook with PUT /api/notebooks/:id before submitting.");
    // Several of these forms carried a good picture. It is not written to disk until the other
    // checks have passed, the one for the notebook included.
    EXPECT_TRUE(snapshotFiles().empty());
}

TEST_F(RoutesFixture, AcceptedFieldForms) {
    const std::string png = pngHead(2, 2);
    // The last three members are what the stored request must say after defaults are filled in.
    struct Row {
        std::string revision;
        std::vector<FormField> extra;
        int64_t storedRevision;
        std::string selection;
        std::string mode;
    };
    // A leading plus is read as part of the number, so "+3" is stored as 3. An empty selection or
    // mode counts as not given and becomes "page" or "discuss". The last revision is the highest
    // that a signed 64-bit number holds.
    const std::vector<Row> rows = {
        {"+3", {}, 3, "page", "discuss"},
        {"7", {{"selection", "region", {}}, {"mode", "review", {}}}, 7, "region", "review"},
        {"9", {{"selection", "", {}}, {"mode", "", {}}}, 9, "page", "discuss"},
        {"9223372036854775807", {{"mode", "challenge", {}}}, 9223372036854775807, "page", "challenge"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string nb = "nb" + std::to_string(++n);
        const std::string id = "r" + std::to_string(n);
        harness.registerNotebook(nb);
        // The notebook comes before the request id here: the fields are found by name, and their
        // order does not matter.
        std::vector<FormField> fields = {{"notebook_id", nb, {}}, {"request_id", id, {}}, {"revision", row.revision, {}}};
        for (const FormField& field : row.extra) fields.push_back(field);
        // The first text field of a name counts; a later one is ignored.
        fields.push_back({"revision", "100", {}});
        // An empty file name still makes this a file. A part with no file name at all is refused
        // as missing_snapshot.
        fields.push_back({"snapshot", png, std::string("")});
        // The boundary is found even when another parameter stands before it.
        RawReply reply = submit(fields, "multipart/form-data; charset=utf-8; boundary=XyZ");
        SCOPED_TRACE(row.revision);
        ASSERT_EQ(reply.status, 202) << reply.body;
        Json request = parsed(reply)["request"];
        EXPECT_EQ(parsed(reply)["status"], "accepted");
        EXPECT_EQ(request["revision"], row.storedRevision);
        EXPECT_EQ(request["selection"], row.selection);
        EXPECT_EQ(request["mode"], row.mode);
        EXPECT_EQ(request["state"], "delivered_to_transport");
        // No context was sent, so the field is left out and not returned empty.
        EXPECT_FALSE(request.contains("context"));
    }
}

TEST_F(RoutesFixture, ContextIsOneLineOfAtMost400Characters) {
    struct Row {
        std::string context;
        std::string stored;
    };
    // Each flag is two code points of four bytes that are seen as one character. 500 flags are
    // 4,000 bytes and the 400 kept are 3,200; a limit counted in bytes would keep only 50.
    std::string flags;
    for (int i = 0; i < 500; ++i) flags += "\U0001F1EF\U0001F1F5";  // one character, eight bytes
    std::string flags400;
    for (int i = 0; i < 400; ++i) flags400 += "\U0001F1EF\U0001F1F5";
    // Each carriage return and each newline turns into a space of its own, so a pair of them
    // leaves two spaces. The byte FF is not valid UTF-8 and is replaced by the three bytes of
    // U+FFFD.
    const std::vector<Row> rows = {
        {std::string(500, 'c'), std::string(400, 'c')},
        {flags, flags400},
        {"one\ntwo\rthree\r\nfour", "one two three  four"},
        {"", ""},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string nb = "nb" + std::to_string(++n);
        const std::string id = "r" + std::to_string(n);
        harness.registerNotebook(nb);
        auto fields = submissionForm(id, nb, pngHead(1, 1));
        fields.push_back({"context", row.context, {}});
        ASSERT_EQ(submit(fields).status, 202);
        // Read from the store, so this is the text as saved after trimming and not as echoed in a
        // reply.
        EXPECT_EQ(stored(id)->context, row.stored) << n;
    }
}

TEST_F(RoutesFixture, DuplicateBusyAndConflict) {
    harness.registerNotebook("nb1");
    // Kept to be sent twice unchanged, as an iPad would after losing the first reply.
    const auto form = submissionForm("r1", "nb1", pngHead(2, 2), 4);
    RawReply first = submit(form);
    ASSERT_EQ(first.status, 202) << first.body;
    harness.advance(1800ms);  // the first block is in

    RawReply again = submit(form);
    EXPECT_EQ(again.status, 200) << again.body;
    Json duplicate = parsed(again);
    // The same id, notebook and revision count as the same question, even while it is still open,
    // so it is not refused as busy.
    EXPECT_EQ(duplicate["status"], "duplicate");
    EXPECT_EQ(duplicate["request"]["request_id"], "r1");
    // The old snapshot id, and one file in the folder below: the second copy of the picture was
    // not kept.
    EXPECT_EQ(duplicate["request"]["snapshot_id"], parsed(first)["request"]["snapshot_id"]);
    ASSERT_EQ(duplicate["replies"].size(), 1u);
    EXPECT_EQ(duplicate["replies"][0]["final"], false);
    EXPECT_EQ(snapshotFiles().size(), 1u);

    RawReply busy = submit(submissionForm("r2", "nb1", pngHead(2, 2), 5));
    EXPECT_EQ(busy.status, 409);
    // The whole body is compared. It names the request in the way, so that the sender can tell
    // what it is waiting for; the state is acknowledged because the first reply has come in.
    EXPECT_EQ(parsed(busy), (Json{{"error", "busy"},
                                  {"message", "Claude is still working on an earlier question from this notebook."},
                                  {"pending", {{"request_id", "r1"}, {"notebook_id", "nb1"}, {"state", "acknowledged"}}}}));

    // The id of r1 with revision 5 instead of 4. The notebook is busy as well, but the misused id
    // is what gets reported.
    RawReply conflict = submit(submissionForm("r1", "nb1", pngHead(2, 2), 5));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(errorWord(conflict), "conflict");
    EXPECT_EQ(message(conflict), "request_id was already used for a different notebook or revision");
    // The busy refusal saved nothing, so the id r2 can still be used later.
    EXPECT_FALSE(stored("r2"));
}
