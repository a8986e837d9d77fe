// append_response and send_page: validation, registering archived notebooks
// with the store, the Inbox, and what the hub is handed.

#include "ConnectorFixture.h"

#include "platform/Text.h"

#include <gtest/gtest.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// Each test puts notebook documents in the archive, calls a tool through ok or refused, and then
// checks the store and the published events. An archived notebook has no store record until a call
// registers it, so tests can tell a refusal that changed nothing from one that came after
// registration.
class ConnectorWriteTest : public ConnectorFixture {
protected:
    // The last "reply.block" payload the hub published.
    Json lastBlock() const {
        // Searches from the newest event back, because one test may send several blocks. Without a
        // block the result is JSON null.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->type == "reply.block") return it->payload;
        return nullptr;
    }
    static std::string referenceIn(const std::string& text) {
        // The search runs from the end, so a title holding the same words cannot be taken for the
        // reference.
        size_t at = text.rfind("(reference ");
        // The npos test has to come first: it also covers empty text, on which back() would be
        // undefined.
        if (at == std::string::npos || text.back() != ')') return "";
        // The opening mark is 11 characters and the closing bracket 1, hence 12. In "x (reference
        // ab)", at is 2 and the size 16, so two characters are taken from position 13: "ab".
        return text.substr(at + 11, text.size() - at - 12);
    }
    void breakInserts(const std::string& table) {
        // The trigger makes SQLite reject each later insert into this one table, while reads and
        // other tables go on working. It stays for the life of the database, and the table name
        // becomes part of the SQL, so pass a plain identifier.
        store->db().exec("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
                         " BEGIN SELECT RAISE(FAIL, 'disk is full'); END;");
    }
    // Counts store records, not archived documents, so zero after a refusal means that nothing was
    // registered.
    size_t storedNotebooks() { return store->allNotebooks().size(); }
};

// The count is of pieces, not bytes: a three-byte piece repeated 60,000 times gives 180,000 bytes.
std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace

// ---------------------------------------------------------------- append_response

TEST_F(ConnectorWriteTest, AppendResponseRegistersTheNotebookAndSendsTheBlock) {
    put(notebookDocument("nb_p", "Physics", "proj", 700'000'000, 3));
    // Makes sure that the record found further down can only come from the call.
    ASSERT_FALSE(store->notebook("nb_p"));

    // The lower-case title still finds "Physics", and page is counted from 1 as a reader would.
    std::string text = ok("append_response", {{"notebook", "physics"}, {"markdown", "\n  **Snell's law**  \n"}, {"page", 2}});
    std::string reference = referenceIn(text);
    EXPECT_EQ(text, "Sent to Physics, page 2. It appears on the iPad the next time the app is connected to this Mac. "
                    "(reference " + reference + ")");
    // Five characters of prefix and 32 more make 37.
    EXPECT_TRUE(reference.starts_with("note_") && reference.size() == 37) << reference;

    auto record = store->notebook("nb_p");
    ASSERT_TRUE(record);
    // The new record takes its folder from the archived document.
    EXPECT_EQ(record->folder, "proj");
    EXPECT_EQ(record->engine, "headless");
    // The whole list is compared, so an extra event or a block outside the two state changes fails
    // as well.
    EXPECT_EQ(eventTypes(), (std::vector<std::string>{"request.state", "reply.block", "request.state"}));
    Json block = lastBlock();
    // The reference given to the caller is the hub's own request id, which ties the answer to the
    // events.
    EXPECT_EQ(block["request_id"], reference);
    EXPECT_EQ(block["notebook_id"], "nb_p");
    EXPECT_EQ(block["markdown"], "**Snell's law**");
    // The hub counts pages from 0, so page 2 of the call arrives as 1.
    EXPECT_EQ(block["page"], 1);
    // For a block on an existing page the key is left out, not sent as false.
    EXPECT_EQ(block.count("new_page"), 0u);
}

TEST_F(ConnectorWriteTest, AppendResponseWithoutPageUsesTheFirstPage) {
    put(notebookDocument("nb_p", "Physics", "proj", 700'000'000, 3));
    std::string text = ok("append_response", {{"notebook", "nb_p"}, {"markdown", "hello"}});
    EXPECT_TRUE(text.starts_with("Sent to Physics, page 1. ")) << text;
    // The text says page 1 while the payload says 0: the default passes through the same shift as
    // a given page.
    EXPECT_EQ(lastBlock()["page"], 0);
}

TEST_F(ConnectorWriteTest, AppendResponseRefusals) {
    put(notebookDocument("nb_p", "Physics", "proj", 700'000'000, 3));
    // This document can be found by title, but its folder cannot be resolved, which the last row
    // relies on.
    put(notebookDocument("nb_gone", "Gone", "no/such/folder"));
    // The page 1e19 lies above the largest signed 64-bit integer, about 9.22e18, so casting it
    // without a range check would be undefined. It must get the ordinary page message. The blank
    // Markdown row includes U+2028, which therefore has to count as white space.
    struct Row {
        std::string name;
        Json arguments;
        std::string text;
    } rows[] = {
        // The lookup comes first, then the Markdown, then the page.
        {"no notebook", {{"markdown", ""}, {"page", 99}}, "Say which notebook: its id or exact title."},
        {"unknown notebook", {{"notebook", "Chem"}, {"markdown", ""}},
         "No notebook called \"Chem\" is held on this Mac. Use list_notebooks to see what is."},
        {"blank markdown", {{"notebook", "nb_p"}, {"markdown", " \n\t\u2028 "}, {"page", 99}},
         "markdown must be between 1 and 60,000 characters."},
        {"markdown not text", {{"notebook", "nb_p"}, {"markdown", 5}}, "markdown must be between 1 and 60,000 characters."},
        {"markdown missing", {{"notebook", "nb_p"}}, "markdown must be between 1 and 60,000 characters."},
        {"page too far", {{"notebook", "nb_p"}, {"markdown", "x"}, {"page", 4}},
         "Physics has 3 page(s). Page numbers start at 1."},
        {"page zero", {{"notebook", "nb_p"}, {"markdown", "x"}, {"page", 0}},
         "Physics has 3 page(s). Page numbers start at 1."},
        {"page beyond 64 bits", {{"notebook", "nb_p"}, {"markdown", "x"}, {"page", 1e19}},
         "Physics has 3 page(s). Page numbers start at 1."},
        {"folder missing", {{"notebook", "Gone"}, {"markdown", "x"}},
         "Gone cannot take a block yet: its folder is not on this Mac."},
    };
    // The rows share one store and one event list, so the two checks after the loop cover them
    // all.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refused("append_response", row.arguments), row.text);
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(storedNotebooks(), 0u);
}

TEST_F(ConnectorWriteTest, MarkdownLengthIsCountedInCharactersAfterTrimming) {
    put(notebookDocument("nb_p", "Physics"));
    // Each e with its combining accent is one character of three bytes.
    const std::string longest = "\n " + repeat("e\u0301", 60'000) + " \n";
    // Untrimmed, this text has 60,004 characters, so it passes only if trimming comes before
    // counting. Counting bytes would see 180,000 and counting code points 120,000, both far over
    // the limit.
    ok("append_response", {{"notebook", "nb_p"}, {"markdown", longest}});
    EXPECT_EQ(lastBlock()["markdown"], repeat("e\u0301", 60'000));
    // One character over the limit is refused whole; nothing is cut to fit.
    EXPECT_EQ(refused("append_response", {{"notebook", "nb_p"}, {"markdown", repeat("e\u0301", 60'001)}}),
              "markdown must be between 1 and 60,000 characters.");
    // With plain ASCII, bytes and characters agree, so this pair checks the same limit without the
    // effect of accents.
    ok("append_response", {{"notebook", "nb_p"}, {"markdown", repeat("m", 60'000)}});
    EXPECT_EQ(refused("append_response", {{"notebook", "nb_p"}, {"markdown", repeat("m", 60'001)}}),
              "markdown must be between 1 and 60,000 characters.");
}

TEST_F(ConnectorWriteTest, AppendResponseToAKnownNotebookKeepsItsRecord) {
    put(notebookDocument("nb_p", "Physics", "elsewhere"));  // the store's folder wins; no check of the document's
    store->createNotebook("nb_p", "proj", "headless");
    ok("append_response", {{"notebook", "nb_p"}, {"markdown", "x"}});
    // The document names another folder, and the call must not copy it over the stored one.
    EXPECT_EQ(store->notebook("nb_p")->folder, "proj");
}

TEST_F(ConnectorWriteTest, ANotebookWhoseIdBreaksTheRuleIsNeverRegistered) {
    // Only a hand-made archive can hold one: the folder name is fine, the document's id is not.
    files::mkdirs(archive->root() + "/nb_odd");
    // Written straight to disk so that the directory name and the id inside the document can
    // differ.
    files::writeAtomic(archive->root() + "/nb_odd/notebook.json", notebookDocument("../odd id", "Odd").dump());
    // The title lookup still finds the notebook; the refusal comes at registration and uses the
    // same text as a missing folder.
    EXPECT_EQ(refused("append_response", {{"notebook", "Odd"}, {"markdown", "x"}}),
              "Odd cannot take a block yet: its folder is not on this Mac.");
    EXPECT_EQ(storedNotebooks(), 0u);
}

TEST_F(ConnectorWriteTest, AppendResponseWhenTheHubCannotSave) {
    put(notebookDocument("nb_p", "Physics"));
    // Only submissions fail, so the notebook can still be registered before the hub tries to save
    // the block.
    breakInserts("submissions");
    EXPECT_EQ(refused("append_response", {{"notebook", "nb_p"}, {"markdown", "x"}}), "The host could not save that block.");
    // The registration stays.
    EXPECT_TRUE(store->notebook("nb_p"));
}

// ---------------------------------------------------------------- send_page

TEST_F(ConnectorWriteTest, SendPageToANamedNotebook) {
    put(notebookDocument("nb_p", "Physics"));
    // Title, Markdown and notebook name all carry outer white space, which must go, while the line
    // break inside the title is kept for the reply.
    std::string text = ok("send_page", {{"title", " Two\nlines "}, {"markdown", "  Body  "}, {"notebook", "\tPhysics "}});
    // The reference is read from the same text, so this checks the wording around it and not its
    // value.
    EXPECT_EQ(text, "Sent to Physics as a new page, \"Two\nlines\". It appears on the iPad the next time the app is "
                    "connected to this Mac. (reference " + referenceIn(text) + ")");
    Json block = lastBlock();
    EXPECT_EQ(block["notebook_id"], "nb_p");
    // A Markdown heading of this kind ends at the line break, so the title's inner newline becomes
    // a space here, though the reply keeps it.
    EXPECT_EQ(block["markdown"], "# Two lines\n\nBody");
    EXPECT_EQ(block["new_page"], true);
    // A title is sent along only for the Inbox; a named notebook goes by its id alone.
    EXPECT_EQ(block.count("notebook_title"), 0u);
    EXPECT_EQ(block.count("page"), 0u);
}

TEST_F(ConnectorWriteTest, SendPageRefusals) {
    put(notebookDocument("nb_gone", "Gone", "no/such/folder"));
    // The first row breaks both title and Markdown and expects the title message, so the title is
    // checked first.
    struct Row {
        std::string name;
        Json arguments;
        std::string text;
    } rows[] = {
        {"title too long, markdown empty", {{"title", repeat("t", 201)}, {"markdown", ""}},
         "title must be between 1 and 200 characters."},
        {"title blank", {{"title", " \n "}, {"markdown", "x"}}, "title must be between 1 and 200 characters."},
        {"title not text", {{"title", 1}, {"markdown", "x"}}, "title must be between 1 and 200 characters."},
        {"markdown empty", {{"title", "T"}, {"markdown", ""}}, "markdown must be between 1 and 60,000 characters."},
        {"unknown notebook", {{"title", "T"}, {"markdown", "x"}, {"notebook", "Chem"}},
         "No notebook called \"Chem\" is held on this Mac. Use list_notebooks to see what is."},
        {"folder missing", {{"title", "T"}, {"markdown", "x"}, {"notebook", "Gone"}},
         "Gone cannot take a page yet: its folder is not on this Mac."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refused("send_page", row.arguments), row.text);
    }
    EXPECT_TRUE(events.empty());
    // Several rows name no notebook and would go to the Inbox. No stored id means that validation
    // ends before the Inbox is touched.
    EXPECT_FALSE(store->setting("inbox_notebook_id"));
    // 200 characters, counted as characters.
    ok("send_page", {{"title", repeat("\u00e9", 200)}, {"markdown", "x"}});
}

TEST_F(ConnectorWriteTest, SendPageWithoutANotebookGoesToTheInbox) {
    std::string text = ok("send_page", {{"title", "Reading list"}, {"markdown", "- one"}});
    EXPECT_EQ(text, "Sent to the Inbox as a new page, \"Reading list\". It appears on the iPad the next time the app is "
                    "connected to this Mac. (reference " + referenceIn(text) + ")");
    auto id = store->setting("inbox_notebook_id");
    ASSERT_TRUE(id);
    // The id is made once with 16 hexadecimal digits and kept in a setting, which is how later
    // calls find the same notebook.
    EXPECT_TRUE(text::Regex("nb_inbox_[0-9a-f]{16}").matches(*id)) << *id;
    auto record = store->notebook(*id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->folder, "");
    EXPECT_EQ(record->engine, "headless");
    Json block = lastBlock();
    EXPECT_EQ(block["notebook_id"], *id);
    EXPECT_EQ(block["markdown"], "# Reading list\n\n- one");
    EXPECT_EQ(block["new_page"], true);
    // Unlike a page for a named notebook, this one carries the title along with the id.
    EXPECT_EQ(block["notebook_title"], "Inbox");

    // Later pages reuse it, also when `notebook` is blank or not text.
    for (const Json& notebook : {Json("  \t "), Json(42), Json(nullptr)}) {
        SCOPED_TRACE(notebook.dump());
        ok("send_page", {{"title", "Again"}, {"markdown", "x"}, {"notebook", notebook}});
        EXPECT_EQ(lastBlock()["notebook_id"], *id);
    }
    EXPECT_EQ(store->setting("inbox_notebook_id"), id);
    // Four pages were sent, yet only one notebook was registered.
    EXPECT_EQ(storedNotebooks(), 1u);
}

TEST_F(ConnectorWriteTest, InboxWithoutTheCodingFolderKeepsItsId) {
    files::removeAll(codingRoot);
    EXPECT_EQ(refused("send_page", {{"title", "T"}, {"markdown", "x"}}),
              "The Inbox could not be made: the coding folder is not on this Mac.");
    // The id is stored before the notebook can be registered, so it outlives the refusal although
    // no record exists.
    auto id = store->setting("inbox_notebook_id");
    ASSERT_TRUE(id);
    EXPECT_EQ(storedNotebooks(), 0u);
    EXPECT_TRUE(events.empty());

    files::mkdirs(codingRoot);
    ok("send_page", {{"title", "T"}, {"markdown", "x"}});
    // The second attempt takes up the stored id instead of making a new one.
    EXPECT_EQ(store->setting("inbox_notebook_id"), id);
    EXPECT_EQ(lastBlock()["notebook_id"], *id);
}

TEST_F(ConnectorWriteTest, SendPageWhenTheHubCannotSave) {
    // Makes the Inbox while inserts still work, so the refusal below can come only from saving the
    // submission.
    ASSERT_TRUE(connector->inboxNotebookID());
    breakInserts("submissions");
    EXPECT_EQ(refused("send_page", {{"title", "T"}, {"markdown", "x"}}), "The host could not save that page.");
}

TEST_F(ConnectorWriteTest, InboxRecordThatCannotBeMade) {
    breakInserts("notebooks");
    // When the record cannot be inserted the caller gets no id at all, even if one could be
    // generated.
    EXPECT_FALSE(connector->inboxNotebookID());
    // A failed insert and a missing coding folder share this one refusal text.
    EXPECT_EQ(refused("send_page", {{"title", "T"}, {"markdown", "x"}}),
              "The Inbox could not be made: the coding folder is not on this Mac.");
}
