// The four reading tools and the pieces they share: notebook lookup, the
// page argument, case-insensitive matching and snippets.

#include "ConnectorFixture.h"

#include "platform/Crypto.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// Times in these tests are seconds since 2001-01-01T00:00:00Z, not since 1970. This value is 9194
// whole days (794361600 s) plus 34867 s, and 34867 s is 09:41:07. The time table below ties both
// ends down: 0 is the start of 2001 and -978307200 is the start of 1970.
constexpr double k2026_03_05_09_41_07 = 794396467;
constexpr double k2025_01_02_03_04_05 = 757479845;

// Gives the tests that need an archive, a store and a connector their own suite name. The plain
// TEST suites further down call static functions of Connector and need no fixture.
class ConnectorReadTest : public ConnectorFixture {};

// The count is of pieces, not bytes: a two-byte letter repeated 1300 times gives 2600 bytes. A
// count of zero gives an empty string.
std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace

// ---------------------------------------------------------------- list_notebooks

TEST_F(ConnectorReadTest, ListNotebooksNewestFirst) {
    EXPECT_EQ(ok("list_notebooks"),
              "No notebooks are held on this Mac yet. They appear here once the iPad has synced them.");

    // Saved in the order oldest, newest, middle, so neither the order of saving nor its reverse
    // can pass for newest first. The middle one lies exactly one day (86400 s) before the newest,
    // less the fraction.
    put(notebookDocument("nb_old", "Ideas", "", k2025_01_02_03_04_05, 1));
    put(notebookDocument("nb_new", "Physics", "school/physics", k2026_03_05_09_41_07 + 0.9, 2));
    put(notebookDocument("nb_mid", "Rust notes", "rust", k2026_03_05_09_41_07 - 86400, 0));
    // The tool takes no arguments, and a member it does not know must not turn the call into a
    // refusal.
    EXPECT_GOLDEN("connector/list_notebooks.txt", ok("list_notebooks", {{"ignored", true}}));
}

TEST(ConnectorTime, InternetTime) {
    // The fraction is rounded down, not towards zero: 0.999 s past a second still shows that
    // second, while -0.5 falls into the last second of 2000. Times too large for a four-digit year
    // are held at the ends of years 0000 and 9999, so the text keeps its fixed width. The leap day
    // row adds three common years (2001 to 2003) and 59 days, which lands on 29 February 2004.
    struct Row {
        double seconds;
        std::string text;
    } rows[] = {
        {0, "2001-01-01T00:00:00Z"},
        {k2026_03_05_09_41_07, "2026-03-05T09:41:07Z"},
        {k2026_03_05_09_41_07 + 0.999, "2026-03-05T09:41:07Z"},
        {-0.5, "2000-12-31T23:59:59Z"},
        {-978307200, "1970-01-01T00:00:00Z"},
        {(31 + 28) * 86400.0 + 86400 * 365 * 3, "2004-02-29T00:00:00Z"},  // a leap day
        {1e300, "9999-12-31T23:59:59Z"},
        {-1e300, "0000-01-01T00:00:00Z"},
    };
    for (const Row& row : rows) EXPECT_EQ(Connector::internetTime(row.seconds), row.text) << row.seconds;
}

// ---------------------------------------------------------------- find

TEST_F(ConnectorReadTest, FindTable) {
    // These titles set up the clashes the table needs. One notebook's title is another's id, so
    // "nb_phys" shows that an id match beats a title match. "Ideas" and "ideas" differ only in
    // case, so as titles they are ambiguous and only their ids tell them apart.
    put(notebookDocument("nb_phys", "Physics"));
    put(notebookDocument("nb_a", "nb_phys"));  // a title equal to the other's id
    put(notebookDocument("nb_i1", "Ideas", "proj", 700'000'001));
    put(notebookDocument("nb_i2", "ideas", "proj", 700'000'002));
    put(notebookDocument("nb_s", "Stra\u00dfe"));

    // Spaces, tabs, the ideographic space and the no-break space around the argument are ignored,
    // but line feeds are not: "\nPhysics\n" finds nothing and the sentence repeats it with its
    // line feeds. "STRASSE" finds the title with a sharp s because that letter folds to "ss". An
    // argument that is blank after trimming, or is not a string, gets the same sentence as none at
    // all.
    struct Row {
        Json argument;  // a "missing" marker stands for no member at all
        std::string found;
        std::string error;
    } rows[] = {
        {"physics", "nb_phys", ""},
        {" \tPHYSICS \t", "nb_phys", ""},
        {"\u3000Physics\u00a0", "nb_phys", ""},
        {"nb_phys", "nb_phys", ""},
        {"NB_PHYS", "nb_a", ""},  // ids are exact; titles are not
        {"STRASSE", "nb_s", ""},
        {"\nPhysics\n", "", "No notebook called \"\nPhysics\n\" is held on this Mac. Use list_notebooks to see what is."},
        {"Chemistry", "", "No notebook called \"Chemistry\" is held on this Mac. Use list_notebooks to see what is."},
        {"Ideas", "", "More than one notebook is called \"Ideas\". Use an id from list_notebooks."},
        {"nb_i1", "nb_i1", ""},
        {"", "", "Say which notebook: its id or exact title."},
        {" \t ", "", "Say which notebook: its id or exact title."},
        {42, "", "Say which notebook: its id or exact title."},
        {nullptr, "", "Say which notebook: its id or exact title."},
        {Json::array({"Physics"}), "", "Say which notebook: its id or exact title."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument.dump());
        Connector::Found found = connector->find(&row.argument);
        // A failed lookup leaves the notebook pointer null, so it is tested before use. The error
        // is empty exactly when a notebook was found.
        EXPECT_EQ(found.notebook ? found.notebook->id : "", row.found);
        EXPECT_EQ(found.error, row.error);
    }
    // A null pointer stands for a call without the member, which is a different input from the
    // JSON null in the table.
    EXPECT_EQ(connector->find(nullptr).error, "Say which notebook: its id or exact title.");
    // Tools hand the sentence on as an error result.
    EXPECT_EQ(refused("get_context", {{"notebook", 3}}), "Say which notebook: its id or exact title.");
    // Page 1 is a valid page, so the refusal can only come from the notebook lookup.
    EXPECT_EQ(refused("read_page", {{"notebook", "Ideas"}, {"page", 1}}),
              "More than one notebook is called \"Ideas\". Use an id from list_notebooks.");
}

// An id names the notebook's folder: a call naming one reads that folder, and
// the other folders are looked at only when it holds no such notebook.
TEST_F(ConnectorReadTest, AnIdIsReadFromTheFolderOfThatName) {
    // Writes the document straight into a folder of the test's choosing, so that the folder's name
    // and the id inside the document can disagree.
    auto write = [&](const std::string& folder, const Json& document) {
        files::mkdirs(archive->root() + "/" + folder);
        files::writeAtomic(archive->root() + "/" + folder + "/notebook.json", document.dump());
    };
    put(notebookDocument("nb_own", "Own", "proj", 700'000'000));
    // A newer copy someone made by hand under another name, still claiming the id.
    write("nb_copy", notebookDocument("nb_own", "Copy", "proj", 800'000'000));
    // A folder whose document names another id: no match by the folder's name.
    write("nb_moved", notebookDocument("nb_elsewhere", "Moved"));
    put(notebookDocument("nb_t", "../nb_own"));  // a title that is no id
    // Makes notebook.json a directory, so this entry exists but cannot be read as a document.
    // Lookups must pass over it and still find the other notebooks.
    files::mkdirs(archive->root() + "/nb_dir/notebook.json");

    // "nb_own" gives "Own" although the copy claiming the same id is newer. "nb_elsewhere" has no
    // folder of its own, so the other folders are looked through and nb_moved holds it.
    // "../nb_own" must be matched as a title and not followed as a path out of the archive.
    // "NB_OWN" must find nothing even where the file system ignores case and would open nb_own's
    // folder, so the id in the document has to be compared too.
    struct Row {
        std::string argument;
        std::string title;  // "" when nothing is found
    } rows[] = {
        {"nb_own", "Own"},
        {" nb_own\t", "Own"},
        {"nb_elsewhere", "Moved"},
        {"moved", "Moved"},
        {"nb_moved", ""},
        {"../nb_own", "../nb_own"},
        {"nb_dir", ""},
        {"NB_OWN", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        const Json argument(row.argument);
        Connector::Found found = connector->find(&argument);
        EXPECT_EQ(found.notebook ? found.notebook->title : "", row.title) << found.error;
        EXPECT_EQ(found.error.empty(), !row.title.empty());
    }
}

// ---------------------------------------------------------------- page argument

TEST(ConnectorPage, PageTable) {
    // Callers count pages from 1 and the archive from 0, so "3" becomes 2. A missing value or one
    // that is not a number means the first page, even the string "2". Numbers lose their fraction
    // before the range check: 2.9 is page 2, index 1, while 0.99 and -0.5 become 0 and are
    // refused. The rows around the 64-bit limits and 1e300 need a range check before any
    // conversion, because converting a double that int64_t cannot hold is undefined in C++.
    struct Row {
        std::string json;  // "" for a missing member
        std::optional<int64_t> archivePage;
    } rows[] = {
        {"", 0},
        {"null", 0},
        {"true", 0},
        {"\"2\"", 0},
        {"[3]", 0},
        {"1", 0},
        {"3", 2},
        {"4", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"2.9", 1},
        {"3.0", 2},
        {"3.5", 2},
        {"-0.5", std::nullopt},
        {"0.99", std::nullopt},
        {"1e0", 0},
        {"9223372036854775807", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        // Parsing from text keeps each number in the form a request would bring it, so 3 and 3.0,
        // or an integer past 64 bits, reach the function as the parser stores them.
        Json value = row.json.empty() ? Json() : Json::parse(row.json);
        EXPECT_EQ(Connector::pageArgument(row.json.empty() ? nullptr : &value, 3), row.archivePage);
    }
    // A document of the largest page count still takes its last page.
    Json last = std::numeric_limits<int64_t>::max();
    // The number must stay an integer all the way: as a double, the largest int64_t rounds up to
    // 2^63 and would fall outside the page count.
    EXPECT_EQ(Connector::pageArgument(&last, std::numeric_limits<int64_t>::max()),
              std::numeric_limits<int64_t>::max() - 1);
}

// ---------------------------------------------------------------- read_page

TEST_F(ConnectorReadTest, ReadPageWithPictureTranscriptAndReplies) {
    Json doc = notebookDocument("nb_p", "Physics", "proj", 700'000'000, 3);
    // The replies stand out of order in the document, and their texts name the order wanted on the
    // page: top to bottom by y, with two at y 100 to settle a tie. The last one has page index 0,
    // so it belongs to page 1 and not to the page read here.
    doc["replies"] = {block("req_1", 1, "third, y 300", 1, 300), block("req_1", 2, "first, y 100", 1, 100),
                      block("req_2", 1, "second, y 100", 1, 100), block("req_3", 1, "on page 1", 0, 50)};
    put(doc);
    const std::string png("\x89PNG\r\n\x1a\n" + std::string(100, '\0') + "end", 111);
    // Index 1 here is the page the call below asks for as 2.
    archive->savePage("nb_p", 1, std::nullopt, png, "F = m a\nso a = F / m");

    Json result = call("read_page", {{"notebook", "Physics"}, {"page", 2}});
    EXPECT_FALSE(result["isError"].get<bool>());
    // ASSERT rather than EXPECT, since the next lines index into the content. The picture comes
    // first and the text second.
    ASSERT_EQ(result["content"].size(), 2u);
    EXPECT_EQ(result["content"][0],
              (Json{{"type", "image"}, {"data", crypto::base64(png)}, {"mimeType", "image/png"}}));
    EXPECT_EQ(result["content"][0]["data"].get<std::string>().find('\n'), std::string::npos);
    EXPECT_GOLDEN("connector/read_page.txt", textOf(result));
}

TEST_F(ConnectorReadTest, ReadPageWithoutPictureOrTranscript) {
    put(notebookDocument("nb_p", "Physics", "proj", 700'000'000, 3));
    // A page without a picture is no error: the image entry is left out and the text says so. The
    // fractional page number also shows that the tool uses the same rounding as pageArgument,
    // giving page 2.
    Json result = call("read_page", {{"notebook", "nb_p"}, {"page", 2.9}});
    EXPECT_FALSE(result["isError"].get<bool>());
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(textOf(result),
              "Physics, page 2 of 3.\nThe iPad has not synced a picture of this page yet.\n"
              "No handwriting transcript for this page.");

    EXPECT_EQ(refused("read_page", {{"notebook", "nb_p"}, {"page", 4}}),
              "Physics has 3 page(s). Page numbers start at 1.");
    EXPECT_EQ(refused("read_page", {{"notebook", "nb_p"}, {"page", 0}}),
              "Physics has 3 page(s). Page numbers start at 1.");
    // A page given as a string is ignored, so the answer is for page 1 and not page 3. The first
    // 22 characters are exactly the head line with its line feed.
    EXPECT_EQ(textOf(call("read_page", {{"notebook", "nb_p"}, {"page", "3"}})).substr(0, 22), "Physics, page 1 of 3.\n");
}

TEST_F(ConnectorReadTest, ReadPageOfAOnePageNotebookSaysPageS) {
    put(notebookDocument("nb_1", "Solo", "proj", 700'000'000, 1));
    // The wording does not change with the count, so one page is "1 page(s)" as well.
    EXPECT_EQ(refused("read_page", {{"notebook", "Solo"}, {"page", 2}}), "Solo has 1 page(s). Page numbers start at 1.");
}

// ---------------------------------------------------------------- get_context

TEST_F(ConnectorReadTest, GetContextListsTheLastSixQuestions) {
    Json doc = notebookDocument("nb_c", "Physics", "school/physics", 700'000'000, 5);
    doc["sessionID"] = "7d0c2a4e-1111-2222-3333-444455556666";
    Json requests = Json::array();
    // The state and the page both follow i % 5, and the questions are one minute apart. The last
    // six, req_4 to req_9, therefore cover each of the five states and each of the five pages.
    const char* states[] = {"answered", "failed", "unknown", "queued", "acknowledged"};
    for (int i = 0; i < 10; ++i)
        requests.push_back(question("req_" + std::to_string(i), i % 5, states[i % 5], k2026_03_05_09_41_07 + i * 60));
    doc["requests"] = requests;
    // The two blocks of req_5 are kept apart by one of req_9, so answers have to be gathered by
    // request id and not by neighbouring position. Its second block is 1300 two-byte letters,
    // which makes a count of characters differ from a count of bytes. The req_3 block belongs to a
    // question older than the last six.
    doc["replies"] = {block("req_3", 1, "old answer, not listed", 3, 0), block("req_5", 1, "First block", 0, 0),
                      block("req_9", 1, "Line one\nLine two", 4, 0), block("req_5", 2, repeat("\u00e9", 1300), 0, 90)};
    put(doc);
    // Page 0 gets a long transcript, page 4 a short one, page 2 an empty one, and pages 1 and 3
    // none. The last six questions touch them all.
    transcript("nb_c", 0, repeat("x", 700));
    transcript("nb_c", 4, "v = d / t");
    transcript("nb_c", 2, "");

    EXPECT_GOLDEN("connector/get_context.txt", ok("get_context", {{"notebook", "physics"}}));
}

TEST_F(ConnectorReadTest, GetContextSessionLine) {
    // No questions: the sentence follows the head lines with no empty line.
    put(notebookDocument("nb_none", "Fresh"));
    // This check has to come before the store learns of the notebook, because from then on a
    // session line appears.
    EXPECT_EQ(ok("get_context", {{"notebook", "nb_none"}}),
              "Notebook: Fresh (id nb_none)\nFolder: proj\nPages: 1\nNo questions have been asked from this notebook.");

    // The store's session id when the document has none.
    store->createNotebook("nb_none", "proj", "headless");
    std::string session = store->notebook("nb_none")->claudeSessionID;
    EXPECT_EQ(ok("get_context", {{"notebook", "nb_none"}}),
              "Notebook: Fresh (id nb_none)\nFolder: proj\nPages: 1\nClaude Code session: " + session +
                  "  (continue it with: claude --resume " + session +
                  ", run in that folder)\nNo questions have been asked from this notebook.");

    // The document's own session id wins, also when it is empty.
    Json doc = notebookDocument("nb_none", "Fresh", "");
    doc["sessionID"] = "";
    // The store still holds the session made above, so falling back to it would show its id here.
    // What counts is that the document has the member, not whether it has text. The empty folder
    // is shown as "the coding folder".
    put(doc);
    EXPECT_EQ(ok("get_context", {{"notebook", "nb_none"}}),
              "Notebook: Fresh (id nb_none)\nFolder: the coding folder\nPages: 1\nClaude Code session:   (continue "
              "it with: claude --resume , run in that folder)\nNo questions have been asked from this notebook.");
}

TEST_F(ConnectorReadTest, GetContextPageNumberOfTheLargestPage) {
    Json doc = notebookDocument("nb_big", "Big");
    // Shown page numbers are the index plus one. For the largest int64_t that sum is 2^63, which
    // overflows a signed 64-bit addition, so it must be worked out another way. Index -1 shows as
    // page 0: questions are listed even when their page lies outside the notebook.
    doc["requests"] = {question("req_x", std::numeric_limits<int64_t>::max(), "answered", 0),
                       question("req_y", -1, "answered", 0)};
    put(doc);
    std::string text = ok("get_context", {{"notebook", "Big"}});
    EXPECT_NE(text.find("Question on page 9223372036854775808 (2001-01-01T00:00:00Z, answered):"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Question on page 0 (2001-01-01T00:00:00Z, answered):"), std::string::npos) << text;
}

// ---------------------------------------------------------------- matching and snippets

TEST(ConnectorMatch, FindIgnoringCaseTable) {
    // The range is in bytes of the original text, end excluded, and covers whole user-perceived
    // characters. In "Die Straße" the match starts after 4 bytes and the sharp s takes two, so it
    // ends at 11 although the folded query has 7 letters. Letters are composed before matching: i
    // with diaeresis becomes one letter and no longer contains an i. A q with a dot above has no
    // composed form, so its q does match and the range grows to all 3 bytes.
    struct Row {
        std::string text;
        std::string query;  // folded by the test
        std::optional<std::pair<size_t, size_t>> range;
    } rows[] = {
        {"Hello World", "WORLD", std::pair<size_t, size_t>{6, 11}},
        {"Hello World", "worlds", std::nullopt},
        {"Die Stra\u00dfe", "STRASSE", std::pair<size_t, size_t>{4, 11}},
        {"Stra\u00dfe", "ss", std::pair<size_t, size_t>{4, 6}},  // half of the folded sharp s takes the whole letter
        {"e\u0301cole", "\u00c9COLE", std::pair<size_t, size_t>{0, 7}},  // decomposed text, composed query
        {"nai\u0308ve", "i", std::nullopt},                          // not the i of an i with diaeresis
        {"q\u0307 q", "q", std::pair<size_t, size_t>{0, 3}},          // no composed form: the whole character
        {"abc\r\ndef", "\n", std::pair<size_t, size_t>{3, 5}},        // CR LF is one character
        {"ab\r\n", "b\r", std::pair<size_t, size_t>{1, 4}},
        {"\u039c\u0391\u03a3", "\u03bc\u03b1\u03c2", std::pair<size_t, size_t>{0, 6}},  // final sigma
        {"\u212a", "k", std::pair<size_t, size_t>{0, 3}},                                // Kelvin sign
        {"x \U0001F44D\U0001F3FD y", "\U0001F44D", std::pair<size_t, size_t>{2, 10}},    // emoji with its tone
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + " / " + row.query);
        // The function expects a query that is already folded; only the text is folded inside it.
        EXPECT_EQ(Connector::findIgnoringCase(row.text, text::foldCase(row.query)), row.range);
    }
}

TEST(ConnectorMatch, SnippetCountsCharactersAroundTheMatch) {
    // 40 characters before and 60 after, in user-perceived characters.
    std::string before = repeat("e\u0301", 45);
    std::string after = repeat("\u00df", 70);
    std::string text = before + "MATCH" + after;
    // Offsets go in as bytes while the context is counted in characters. The match lies at bytes
    // 135 to 140, as each of the 45 accented letters takes 3 bytes; of those, 40 are kept before
    // it, and 60 of the 70 letters after it.
    EXPECT_EQ(Connector::snippet(text, before.size(), before.size() + 5),
              repeat("e\u0301", 40) + "MATCH" + repeat("\u00df", 60));
    // Near the ends it takes what there is; line feeds become spaces.
    EXPECT_EQ(Connector::snippet("match\nhere", 0, 5), "match here");
    // Only the line feed turns into a space; the carriage return of a CR LF stays in the snippet.
    EXPECT_EQ(Connector::snippet("a\nb\r\nmatch", 5, 10), "a b\r match");
}

// ---------------------------------------------------------------- search_notes

TEST_F(ConnectorReadTest, SearchFindsTitlesHandwritingAndReplies) {
    Json physics = notebookDocument("nb_p", "Physics of light", "proj", 700'000'002, 3);
    // The notebook has three pages, with indexes 0 to 2, so the blocks on 3 and -1 lie outside it
    // on either side. "LIGHT" and "Light" test case folding, and one block of req_1 has no match
    // at all.
    physics["replies"] = {block("req_1", 1, "Light bends at the boundary.", 2, 10),
                          block("req_1", 2, "Nothing here", 2, 20), block("req_2", 1, "Total internal LIGHT", 0, 0),
                          block("req_3", 1, "light beyond the last page", 3, 0),
                          block("req_4", 1, "light on a negative page", -1, 0)};
    put(physics);
    transcript("nb_p", 0, "lenses focus light to a point");
    // More than 40 characters stand before the match and more than 60 after it, so the snippet is
    // cut on both sides. The line feed falls inside the part that is kept.
    transcript("nb_p", 2, repeat("word ", 20) + "the LIGHT cone\nstarts here " + repeat("more ", 20));
    put(notebookDocument("nb_o", "Optics", "proj", 700'000'001, 1));
    // "Lighthouse" shows that a match may be part of a longer word. This notebook's title does not
    // contain the query.
    transcript("nb_o", 0, "Lighthouse keeper");
    put(notebookDocument("nb_x", "Nothing", "proj", 700'000'000, 1));
    transcript("nb_x", 0, "dark");

    // The query is trimmed before the search. Finding nothing is an ordinary answer, but a query
    // that is blank after trimming, missing or not a string is refused.
    EXPECT_GOLDEN("connector/search_notes.txt", ok("search_notes", {{"query", " \tlight\t "}}));
    EXPECT_EQ(ok("search_notes", {{"query", "photon"}}), "Nothing on this Mac's notebooks matches \"photon\".");
    EXPECT_EQ(refused("search_notes", {{"query", " \t"}}), "Give some words to look for.");
    EXPECT_EQ(refused("search_notes", {{"query", 5}}), "Give some words to look for.");
    EXPECT_EQ(refused("search_notes"), "Give some words to look for.");
}

TEST_F(ConnectorReadTest, SearchMatchAtTheStartHasNothingBeforeIt) {
    put(notebookDocument("nb_m", "Mixed"));
    transcript("nb_m", 0, "momentum is conserved");
    // The heading repeats the query as typed, while the snippet keeps the spelling of the page.
    // The ellipses are put on both sides even when nothing was cut off.
    EXPECT_EQ(ok("search_notes", {{"query", "MoMeNtUm"}}),
              "Matches for \"MoMeNtUm\":\n- Mixed, page 1: handwriting \"\u2026momentum is conserved\u2026\"");
}

TEST_F(ConnectorReadTest, SearchStopsAfterTheNotebookWithTheFortiethLine) {
    put(notebookDocument("nb_new", "Newest", "proj", 700'000'010, 50));
    // Fifty pages match, ten more than the forty lines shown, so the list is cut within this
    // notebook.
    for (int page = 0; page < 50; ++page) transcript("nb_new", page, "entropy " + std::to_string(page + 1));
    // An older notebook whose page cannot be read at all: reading it would fail the call.
    put(notebookDocument("nb_old", "Older entropy", "proj", 700'000'000, 1));
    // A directory in place of the transcript makes reading it fail, so a successful call proves
    // the search never opened this page. The title would match too, and its missing line shows the
    // notebook was not searched at all.
    files::mkdirs(archive->root() + "/nb_old/page-0.txt");

    std::string text = ok("search_notes", {{"query", "Entropy"}});
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        // On the last line find returns npos. The length passed to substr is then far too large
        // and is cut to the end of the text, so that line is stored before the loop ends.
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // One heading and forty matches. It is an ASSERT because lines[40] is read below.
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_EQ(lines[0], "Matches for \"Entropy\":");
    EXPECT_EQ(lines[1], "- Newest, page 1: handwriting \"\u2026entropy 1\u2026\"");
    EXPECT_EQ(lines[40], "- Newest, page 40: handwriting \"\u2026entropy 40\u2026\"");
}

// Documents are first searched as bytes; a match hidden behind a JSON escape
// or a character that folds into ASCII must still be found.
TEST_F(ConnectorReadTest, SearchFindsRepliesHowEverTheDocumentSpellsThem) {
    struct Case {
        const char* markdownJSON;  // the reply's markdown as written in the document
        const char* query;
        const char* line;  // the expected match line, or nothing
    } cases[] = {
        {R"("an escaped \u0051uasar here")", "QUASAR", "a reply \"\u2026an escaped Quasar here\u2026\""},
        {"\"the \xEF\xAC\x81nal answer\"", "final", "a reply \"\u2026the \xEF\xAC\x81nal answer\u2026\""},
        {"\"273 \xE2\x84\xAA is cold\"", "273 k", "a reply \"\u2026273 \xE2\x84\xAA is cold\u2026\""},
        {R"("line one\nZETA two")", "zeta", "a reply \"\u2026line one ZETA two\u2026\""},
        {R"("she said \"hi\" \/ left")", "\"HI\" /", "a reply \"\u2026she said \"hi\" / left\u2026\""},
        {R"("caf\u00e9 au lait")", "CAF\u00c9", "a reply \"\u2026caf\u00e9 au lait\u2026\""},
        {R"("quas\u00e1r")", "quasar", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.markdownJSON);
        const std::string id = "nb_s" + std::to_string(n++);
        // Removes the notebook of the previous case, so each search sees only its own. Otherwise
        // the last query, "quasar", would find the reply of the first case. As n has already been
        // raised, the first pass names nb_s-1, which does not exist.
        archive->remove("nb_s" + std::to_string(n - 2));
        const std::string bytes = std::string("{\"id\":\"") + id +
                                  "\",\"title\":\"S\",\"hostID\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\","
                                  "\"folder\":\"proj\",\"createdAt\":0,\"updatedAt\":1,\"pageCount\":1,"
                                  "\"replies\":[{\"requestID\":\"r\",\"seq\":1,\"page\":0,\"y\":0,\"height\":1,"
                                  "\"markdown\":" +
                                  c.markdownJSON + "}]}";
        // Saves the bytes as they are. Building a Json value and dumping it would respell the
        // escapes this test is about.
        archive->saveNotebook(id, bytes);
        const std::string q = c.query;
        if (c.line)
            EXPECT_EQ(ok("search_notes", {{"query", q}}), "Matches for \"" + q + "\":\n- S, page 1: " + c.line);
        else
            EXPECT_EQ(ok("search_notes", {{"query", q}}), "Nothing on this Mac's notebooks matches \"" + q + "\".");
    }
}

TEST_F(ConnectorReadTest, SearchReadsOnlyPagesTheArchiveCanHold) {
    // A document claiming far more pages than the archive holds: the search
    // ends, reads transcripts up to the archive's last page and still takes
    // replies on pages the document has past it.
    const int64_t last = NotebookArchive::maxPages - 1;
    // Walking every page of this count would never finish, so the loop over transcripts needs the
    // archive's own limit as its bound.
    Json doc = notebookDocument("nb_huge", "Huge", "proj", 700'000'000, std::numeric_limits<int64_t>::max());
    // The far reply stands first in the document but comes last in the result, because matches are
    // listed by page. Its index, last + 100, is past the archive's limit yet within the document's
    // page count, so it counts as a page of the notebook.
    doc["replies"] = {block("req_1", 1, "quark past the archive", last + 100, 0),
                      block("req_1", 2, "quark on page 2", 1, 0)};
    put(doc);
    transcript("nb_huge", last, "quark at the archive's last page");
    EXPECT_EQ(ok("search_notes", {{"query", "quark"}}),
              "Matches for \"quark\":\n"
              "- Huge, page 2: a reply \"\u2026quark on page 2\u2026\"\n"
              "- Huge, page " + std::to_string(last + 1) + ": handwriting \"\u2026quark at the archive's last page\u2026\"\n"
              "- Huge, page " + std::to_string(last + 101) + ": a reply \"\u2026quark past the archive\u2026\"");
}

TEST_F(ConnectorReadTest, PagesOfALongNotebookAreReadAndFound) {
    // A page a day for years: the pages past the five hundredth are read
    // and searched like the first.
    put(notebookDocument("nb_long", "Diary", "proj", 700'000'000, 10'000));
    const std::string png("\x89PNG\r\n\x1a\n" + std::string(20, '\0'), 28);
    // Indexes 499 and 500 lie on either side of the five hundredth page, and 9999 is the last page
    // of the notebook. The index added to the picture's bytes makes each picture different, so one
    // taken from the wrong page would show. The transcripts name the page as the reader counts it,
    // one higher.
    for (int64_t page : {int64_t(499), int64_t(500), int64_t(1999), int64_t(9999)})
        archive->savePage("nb_long", page, std::nullopt, png + std::to_string(page),
                          "gluon noted on page " + std::to_string(page + 1));

    Json result = call("read_page", {{"notebook", "Diary"}, {"page", 2000}});
    ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();
    ASSERT_EQ(result["content"].size(), 2u);
    EXPECT_EQ(result["content"][0]["data"], crypto::base64(png + "1999"));
    EXPECT_EQ(textOf(result), "Diary, page 2000 of 10000.\nHandwriting transcript (made on the iPad, may be imperfect; "
                              "trust the picture):\ngluon noted on page 2000");
    // Only four of the ten thousand pages have a transcript; the others are passed over without a
    // line or an error.
    EXPECT_EQ(ok("search_notes", {{"query", "gluon"}}),
              "Matches for \"gluon\":\n"
              "- Diary, page 500: handwriting \"\u2026gluon noted on page 500\u2026\"\n"
              "- Diary, page 501: handwriting \"\u2026gluon noted on page 501\u2026\"\n"
              "- Diary, page 2000: handwriting \"\u2026gluon noted on page 2000\u2026\"\n"
              "- Diary, page 10000: handwriting \"\u2026gluon noted on page 10000\u2026\"");
}

TEST_F(ConnectorReadTest, UnreadableArchiveFilesGiveAnErrorResultNotACrash) {
    put(notebookDocument("nb_ok", "Fine"));
    files::mkdirs(archive->root() + "/nb_dir/notebook.json");
    // Goes to the connector directly instead of through ok or refused, since the point is that a
    // result object comes back at all. Only the presence of isError is checked, not its value.
    Json result = connector->call("list_notebooks", Json::object());
    EXPECT_TRUE(result.contains("isError")) << result.dump();
}
