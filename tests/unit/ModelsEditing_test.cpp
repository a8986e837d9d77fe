// Notebook queries, editing operations and search.

#include "kit/Models.h"

#include <gtest/gtest.h>

#include <limits>

namespace scrivlet {
namespace {

// NaN compares unequal to everything, itself included, so a result that should be NaN is checked
// with std::isnan and not EXPECT_EQ.
const double nan = std::numeric_limits<double>::quiet_NaN();

// The constructor takes no page count, so it is set afterwards. The times start at 100, not 0,
// which is why tests that watch for a new stamp first set updatedAt to 0. The words "Title" and
// "folder" are searched for in PageTextJoinsTranscriptAndBlocks.
Notebook notebook(int64_t pages = 1) {
    Notebook n("nb_1", "Title", UUID(), "folder", 100);
    n.pageCount = pages;
    return n;
}

// Fields not passed here keep the struct's defaults. Tests that need a region or a ghostY set them
// on the returned value.
AskRequest request(std::string id, RequestState state, int64_t page = 0, bool dismissed = false) {
    AskRequest r;
    r.id = std::move(id);
    r.state = state;
    r.page = page;
    r.dismissed = dismissed;
    return r;
}

// The default height of 50 enters the expected bottoms: a block at y 10 ends at 60. The id used
// for lookups is built from requestID and seq, so two blocks given the same pair count as the same
// block.
ReplyBlock block(std::string requestID, int64_t seq, int64_t page, double y, double height = 50,
                 std::string markdown = "") {
    ReplyBlock b;
    b.requestID = std::move(requestID);
    b.seq = seq;
    b.page = page;
    b.y = y;
    b.height = height;
    b.markdown = std::move(markdown);
    return b;
}

// ---------------------------------------------------------------------------
// Current request

TEST(NotebookQueryTest, CurrentRequestSkipsDismissedAndAnswered) {
    Notebook n = notebook();
    EXPECT_EQ(n.currentRequest(), std::nullopt);
    EXPECT_FALSE(n.blocksAsking());

    // B lies between two answered requests, so it is found only if answered ones are skipped
    // rather than ending the search. A failed request is current, yet it does not hold back a new
    // question.
    n.requests = {request("A", RequestState::answered), request("B", RequestState::failed),
                  request("C", RequestState::answered)};
    ASSERT_TRUE(n.currentRequest());
    EXPECT_EQ(n.currentRequest()->id, "B");
    EXPECT_FALSE(n.blocksAsking());

    n.requests[1].dismissed = true;
    EXPECT_EQ(n.currentRequest(), std::nullopt);
    EXPECT_FALSE(n.blocksAsking());
}

TEST(NotebookQueryTest, BlocksAskingWhileSavedOrInFlight) {
    // The search runs from the newest request backwards. With B failed, B is current and hides the
    // queued A, so asking is not blocked. With B answered, B is skipped and A decides.
    for (RequestState state : allRequestStates) {
        Notebook n = notebook();
        n.requests = {request("A", RequestState::queued), request("B", state)};
        bool blocks = state == RequestState::saved || isInFlight(state);
        if (state == RequestState::answered) blocks = true;  // A, queued, is then current
        EXPECT_EQ(n.blocksAsking(), blocks) << rawValue(state);
    }
}

// ---------------------------------------------------------------------------
// Replies per page

TEST(NotebookQueryTest, RepliesOnAPageAndTheirBottom) {
    Notebook n = notebook(3);
    EXPECT_EQ(n.repliesBottom(0), 0);

    // The bottom is the largest y plus height and not that of the last block: r#1 ends at 10 + 50
    // = 60, s#1 at 20 + 5 = 25, so page 1 ends at 60. Blocks come back in stored order.
    n.replies = {block("r", 1, 1, 10), block("r", 2, 0, 5), block("s", 1, 1, 20, 5)};
    auto onOne = n.repliesOn(1);
    ASSERT_EQ(onOne.size(), 2u);
    EXPECT_EQ(onOne[0].id(), "r#1");
    EXPECT_EQ(onOne[1].id(), "s#1");
    EXPECT_EQ(n.repliesBottom(1), 60);

    // A collapsed block counts with its collapsed height of 58, giving 100 + 58 = 158, where its
    // full height would give 500.
    ReplyBlock collapsed = block("t", 1, 2, 100, 400);
    collapsed.collapsed = true;
    n.replies.push_back(collapsed);
    EXPECT_EQ(n.repliesBottom(2), 158);

    // Blocks wholly above the page give a negative bottom; nothing clamps it.
    n.replies = {block("u", 1, 0, -300, 100)};
    EXPECT_EQ(n.repliesBottom(0), -200);
}

TEST(NotebookQueryTest, PageForRequestAndHasReply) {
    Notebook n = notebook(3);
    // Two requests share an id to show that the first one wins, giving page 2. An unknown id gives
    // 0, which a caller cannot tell from a request that really is on page 0.
    n.requests = {request("A", RequestState::saved, 2), request("A", RequestState::saved, 1)};
    EXPECT_EQ(n.page("A"), 2);
    EXPECT_EQ(n.page("missing"), 0);

    // Both the request id and the seq have to match; either one alone is not enough.
    n.replies = {block("A", 2, 0, 0)};
    EXPECT_TRUE(n.hasReply("A", 2));
    EXPECT_FALSE(n.hasReply("A", 1));
    EXPECT_FALSE(n.hasReply("B", 2));
}

// ---------------------------------------------------------------------------
// Pages

TEST(NotebookEditTest, AddPage) {
    // The return value is the zero-based index of the new page, which equals the old page count: 1
    // page before, index 1 after.
    Notebook n = notebook();
    n.updatedAt = 0;
    EXPECT_EQ(n.addPage(), 1);
    EXPECT_EQ(n.pageCount, 2);
    EXPECT_GT(n.updatedAt, 0);
}

// A page can go only if it exists, is not the last one left and holds no request in flight. A busy
// request on page 1 does not protect page 0.
TEST(NotebookEditTest, CanRemovePage) {
    Notebook single = notebook(1);
    EXPECT_FALSE(single.canRemovePage(0));

    Notebook n = notebook(3);
    EXPECT_TRUE(n.canRemovePage(0));
    EXPECT_TRUE(n.canRemovePage(2));
    EXPECT_FALSE(n.canRemovePage(3));
    EXPECT_FALSE(n.canRemovePage(-1));
    for (RequestState state : allRequestStates) {
        n.requests = {request("A", state, 1)};
        EXPECT_EQ(n.canRemovePage(1), !isInFlight(state)) << rawValue(state);
        EXPECT_TRUE(n.canRemovePage(0));
    }
}

TEST(NotebookEditTest, RemovePageRefusalsChangeNothing) {
    Notebook single = notebook(1);
    single.updatedAt = 0;
    // The copy is taken after updatedAt is set to 0, so the comparison below also proves that a
    // refusal leaves no stamp.
    Notebook before = single;
    EXPECT_FALSE(single.removePage(0));
    EXPECT_EQ(single, before);

    Notebook busy = notebook(2);
    busy.requests = {request("A", RequestState::queued, 1)};
    busy.updatedAt = 0;
    before = busy;
    EXPECT_FALSE(busy.removePage(1));
    EXPECT_EQ(busy, before);
}

TEST(NotebookEditTest, RemovePageShiftsLaterPagesDown) {
    Notebook n = notebook(3);
    // Replies are stored out of page order, with page 0 blocks at indexes 1 and 3, so the removal
    // has to filter the list and keep the order of what remains.
    n.requests = {request("p0", RequestState::answered, 0), request("p1", RequestState::failed, 1),
                  request("p2", RequestState::saved, 2)};
    n.replies = {block("p1", 1, 1, 10), block("p0", 1, 0, 10), block("p2", 1, 2, 10), block("p0", 2, 0, 70)};
    n.transcripts = {{0, "zero"}, {1, "one"}, {2, "two"}};
    n.updatedAt = 0;

    // What was on page 0 disappears and every later page number drops by one: p1 goes from 1 to 0
    // and p2 from 2 to 1. The transcript keys shift in the same way, or texts would end up on the
    // wrong page.
    ASSERT_TRUE(n.removePage(0));
    EXPECT_EQ(n.pageCount, 2);
    ASSERT_EQ(n.requests.size(), 2u);
    EXPECT_EQ(n.requests[0].id, "p1");
    EXPECT_EQ(n.requests[0].page, 0);
    EXPECT_EQ(n.requests[1].id, "p2");
    EXPECT_EQ(n.requests[1].page, 1);
    ASSERT_EQ(n.replies.size(), 2u);
    EXPECT_EQ(n.replies[0].id(), "p1#1");
    EXPECT_EQ(n.replies[0].page, 0);
    EXPECT_EQ(n.replies[1].id(), "p2#1");
    EXPECT_EQ(n.replies[1].page, 1);
    EXPECT_EQ(n.transcripts, (std::map<int64_t, std::string>{{0, "one"}, {1, "two"}}));
    EXPECT_GT(n.updatedAt, 0);

    // A middle page: earlier ones stay where they are.
    Notebook m = notebook(3);
    // Key 9 lies outside the three pages but is still shifted, to 8, like any key above the
    // removed page. Key 0 lies below it and stays.
    m.transcripts = {{0, "zero"}, {1, "one"}, {2, "two"}, {9, "stray"}};
    m.replies = {block("a", 1, 0, 0), block("b", 1, 2, 0)};
    ASSERT_TRUE(m.removePage(1));
    EXPECT_EQ(m.transcripts, (std::map<int64_t, std::string>{{0, "zero"}, {1, "two"}, {8, "stray"}}));
    EXPECT_EQ(m.replies[0].page, 0);
    EXPECT_EQ(m.replies[1].page, 1);
}

// ---------------------------------------------------------------------------
// Making room on a page

TEST(NotebookEditTest, InsertSpaceMovesWhatLiesAtOrBelowTheLine) {
    // The line at 100 has a tolerance of half a unit: the block at 99.5 moves, the one at 99.4
    // does not. The block on page 1 is far below the line but belongs to another page.
    Notebook n = notebook(2);
    n.replies = {block("a", 1, 0, 99.5), block("a", 2, 0, 99.4), block("b", 1, 1, 500)};
    AskRequest r = request("r", RequestState::saved, 0);
    r.region = PageRect{5, 120, 10, 10};
    // The region and ghostY of one request are judged separately. Here the region at 120 moves to
    // 160 while ghostY at 99 stays above the line.
    r.ghostY = 99.0;
    AskRequest other = request("o", RequestState::saved, 1);
    other.region = PageRect{5, 120, 10, 10};
    other.ghostY = 300.0;
    n.requests = {r, other};
    n.updatedAt = 0;

    n.insertSpace(0, 100, 40);
    EXPECT_EQ(n.replies[0].y, 139.5);
    EXPECT_EQ(n.replies[1].y, 99.4);
    EXPECT_EQ(n.replies[2].y, 500);
    EXPECT_EQ(n.requests[0].region, (PageRect{5, 160, 10, 10}));
    EXPECT_EQ(n.requests[0].ghostY, 99.0);
    EXPECT_EQ(n.requests[1].region.y, 120);
    EXPECT_EQ(n.requests[1].ghostY, 300.0);
    EXPECT_EQ(n.replies[0].height, 50);
    EXPECT_GT(n.updatedAt, 0);
}

// Positions are clamped one by one: 150 - 200 becomes 0, while 400 - 200 is 200. Gaps between
// items are therefore not kept once one of them reaches the top.
TEST(NotebookEditTest, InsertSpaceUpwardsStopsAtZero) {
    Notebook n = notebook();
    n.replies = {block("a", 1, 0, 150), block("a", 2, 0, 400)};
    AskRequest r = request("r", RequestState::saved, 0);
    r.region.y = 120;
    r.ghostY = 180.0;
    n.requests = {r};

    n.insertSpace(0, 100, -200);
    EXPECT_EQ(n.replies[0].y, 0);
    EXPECT_EQ(n.replies[1].y, 200);
    EXPECT_EQ(n.requests[0].region.y, 0);
    EXPECT_EQ(n.requests[0].ghostY, 0.0);
}

TEST(NotebookEditTest, InsertSpaceEdgeCases) {
    Notebook n = notebook();
    n.replies = {block("a", 1, 0, 150)};
    n.updatedAt = 0;
    n.insertSpace(0, 100, 0);
    EXPECT_EQ(n.updatedAt, 0) << "a distance of 0 does nothing, not even the stamp";

    n.insertSpace(0, 1000, 10);
    EXPECT_EQ(n.replies[0].y, 150);
    EXPECT_GT(n.updatedAt, 0) << "stamped although nothing moved";

    // The comparison of NaN with the line is false, so the first block is left alone. The distance
    // NaN is not equal to 0, so the call is not skipped, and 150 + NaN has to be turned into a
    // usable position.
    n.replies = {block("a", 1, 0, nan), block("a", 2, 0, 150)};
    n.insertSpace(0, 100, nan);
    EXPECT_TRUE(std::isnan(n.replies[0].y)) << "a NaN position never moves";
    EXPECT_EQ(n.replies[1].y, 0) << "a NaN sum becomes 0";
}

// ---------------------------------------------------------------------------
// State changes and answer blocks

TEST(NotebookEditTest, SetState) {
    Notebook n = notebook();
    // A is answered and F is failed and dismissed, so the calls below can show the rule for final
    // answers and the rule for the dismissed flag on one notebook.
    n.requests = {request("A", RequestState::answered), request("F", RequestState::failed, 0, true)};
    n.requests[1].detail = "No Claude.";
    n.updatedAt = 0;

    // The return value tells whether anything changed. All three refusals leave updatedAt at 0, so
    // a caller can skip saving when it gets false.
    EXPECT_FALSE(n.setState("missing", RequestState::queued, std::nullopt));
    EXPECT_FALSE(n.setState("A", RequestState::failed, "late")) << "answered is final";
    EXPECT_EQ(n.requests[0].state, RequestState::answered);
    EXPECT_FALSE(n.setState("F", RequestState::failed, "No Claude.")) << "same state and detail";
    EXPECT_EQ(n.updatedAt, 0);

    EXPECT_TRUE(n.setState("F", RequestState::failed, "Other reason."));
    EXPECT_EQ(n.requests[1].detail, "Other reason.");
    EXPECT_TRUE(n.requests[1].dismissed) << "not in flight: dismissed stays";
    EXPECT_GT(n.updatedAt, 0);

    EXPECT_TRUE(n.setState("F", RequestState::failed, std::nullopt)) << "an absent detail clears the old one";
    EXPECT_EQ(n.requests[1].detail, std::nullopt);

    EXPECT_TRUE(n.setState("F", RequestState::queued, std::nullopt));
    EXPECT_EQ(n.requests[1].state, RequestState::queued);
    EXPECT_FALSE(n.requests[1].dismissed) << "back in flight clears dismissed";

    EXPECT_TRUE(n.setState("F", RequestState::saved, std::nullopt)) << "any state may go back to saved";
    EXPECT_TRUE(n.setState("A", RequestState::answered, "with a note")) << "answered may take a detail";
    EXPECT_EQ(n.requests[0].detail, "with a note");
}

TEST(NotebookEditTest, AddReplyKeepsTheFirstCopy) {
    // Blocks are recognised by request id and seq alone. A second delivery of A#1 with another
    // position and text is dropped, so it can neither overwrite nor duplicate the first.
    Notebook n = notebook();
    n.updatedAt = 0;
    EXPECT_TRUE(n.addReply(block("A", 1, 0, 10, 50, "first")));
    double stamped = n.updatedAt;
    EXPECT_GT(stamped, 0);
    n.updatedAt = 0;
    EXPECT_FALSE(n.addReply(block("A", 1, 0, 99, 10, "second")));
    EXPECT_EQ(n.updatedAt, 0);
    ASSERT_EQ(n.replies.size(), 1u);
    EXPECT_EQ(n.replies[0].markdown, "first");
    // A#2 has the same y as A#1 and is still accepted, since position plays no part in telling
    // blocks apart.
    EXPECT_TRUE(n.addReply(block("A", 2, 0, 10)));
    EXPECT_EQ(n.replies.size(), 2u);
}

TEST(NotebookEditTest, NoOperationTouchesRevisionLastAskOrBackup) {
    Notebook n = notebook(2);
    // The three fields get values that differ from their defaults, so an operation that reset them
    // would be noticed.
    n.revision = 9;
    n.lastAskAt = 5.0;
    n.backedUp = false;
    n.requests = {request("A", RequestState::saved, 1)};
    n.addPage();
    n.insertSpace(0, 0, 10);
    n.setState("A", RequestState::queued, std::nullopt);
    n.addReply(block("A", 1, 0, 0));
    // The request has to leave flight before removePage(1). While queued it would make the removal
    // refuse, and a successful removal would go untested.
    n.setState("A", RequestState::failed, std::nullopt);
    n.removePage(1);
    EXPECT_EQ(n.revision, 9);
    EXPECT_EQ(n.lastAskAt, 5.0);
    EXPECT_FALSE(n.backedUp);
}

// ---------------------------------------------------------------------------
// Search

TEST(NotebookSearchTest, WholeNotebookAndFirstPage) {
    // Each query is split into words, and matches needs every word somewhere in the notebook.
    // firstPage first looks for a page holding all words, then for one holding at least one. So
    // "alpha zeta" does not match the notebook but still gives page 1.
    Notebook n = notebook(3);
    n.title = "Signals";
    n.folder = "courses/ee";
    n.transcripts = {{0, "Second word here: beta"}, {1, "first word: Alpha"}, {5, "stray gamma"}};
    n.replies = {block("r", 1, 2, 0, 10, "The answer mentions Delta.")};

    struct Row {
        const char* query;
        bool matches;
        std::optional<int64_t> firstPage;
    };
    const Row rows[] = {
        {"", true, std::nullopt},
        {"  \n \n", true, std::nullopt},
        {"ALPHA beta", true, 0},          // no page holds both; the second pass finds page 0
        {"alpha", true, 1},
        {"delta", true, 2},               // answer blocks are part of their page
        {"signals", true, std::nullopt},  // title only
        {"courses/ee", true, std::nullopt},
        {"gamma", true, std::nullopt},    // a transcript outside the pages counts for the notebook only
        {"alpha zeta", false, 1},
        {"zeta", false, std::nullopt},
        {"word: alpha", true, 1},
        {"word\nhere", true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.query)));
        EXPECT_EQ(n.matches(row.query), row.matches);
        EXPECT_EQ(n.firstPage(row.query), row.firstPage);
    }
}

TEST(NotebookSearchTest, PageTextJoinsTranscriptAndBlocks) {
    Notebook n = notebook(2);
    // There is no transcript on page 1, so its text is "one", a line feed, then "two". Both words
    // are found there, but no run "onetwo" exists across the join.
    n.replies = {block("r", 1, 1, 0, 10, "one"), block("r", 2, 1, 0, 10, "two")};
    EXPECT_EQ(n.firstPage("one two"), 1);
    EXPECT_EQ(n.firstPage("onetwo"), std::nullopt) << "texts are joined with line feeds";
    EXPECT_FALSE(n.matches("title\nfolder extra"));
    EXPECT_TRUE(n.matches("folder title"));
}

// Lower-casing is per code point with no locale, and words match whole
// characters only: accents and other marks must match.
TEST(NotebookSearchTest, UnicodeCases) {
    struct Row {
        const char* name;
        const char* text;
        const char* query;
        bool expected;
    };
    // Texts are compared in composed form and by whole characters. e with U+0301 composes to one
    // code point; x with U+0302 has no composed form but still counts as one character, so a bare
    // x is not found in it. CR LF is likewise one character.
    const Row rows[] = {
        {"capitals match small letters", "école", "ÉCOLE", true},
        {"small letters match capitals", "ÉCOLE", "école", true},
        {"decomposed text, composed query", "e\u0301cole", "école", true},
        {"composed text, decomposed query", "école", "E\u0301COLE", true},
        {"accents must match", "café", "cafe", false},
        {"decomposed accent composes, then must match", "cafe\u0301", "cafe", false},
        {"a base letter does not match inside its marked character", "x\u0302 = 2", "x", false},
        {"the letter with its mark matches", "x\u0302 = 2", "x\u0302", true},
        {"a combining mark alone is not a character of the text", "x\u0302 = 2", "\u0302", false},
        {"CR LF in the query is one character and does not split", "a b", "a\r\nb", false},
        {"CR LF word found where the text has CR LF", "xa\r\nby", "a\r\nb", true},
        {"CR alone does not match inside CR LF", "a\r\nb", "a\r", false},
        {"a line feed in the query splits", "b then a", "a\nb", true},
        {"a tab does not split", "a b", "a\tb", false},
        {"a tab word matches a tab", "xa\tby", "a\tb", true},
        {"no Turkish dotless i", "istanbul", "ISTANBUL", true},
        {"capital I with dot lowers to i and a combining dot", "istanbul", "İSTANBUL", false},
        {"capital I with dot matches its full lower case", "i\u0307stanbul", "İstanbul", true},
        {"no final sigma rule", "οδος", "ΟΔΟΣ", false},
        {"sigma lowers to the medial form", "οδοσ", "ΟΔΟΣ", true},
        {"lower-casing is not case folding", "straße", "STRASSE", false},
        {"emoji inside a joined sequence is not a character", "👩\u200d💻 coder", "👩", false},
        {"whole emoji sequence matches", "👩\u200d💻 coder", "👩\u200d💻", true},
        {"CJK", "微积分笔记", "积分", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Notebook n = notebook();
        // The same text is tried first as the title and then as a transcript, so matches and
        // firstPage are held to the same rules.
        n.title = row.text;
        n.folder = "";
        EXPECT_EQ(n.matches(row.query), row.expected);
        n.transcripts = {{0, row.text}};
        n.title = "";
        EXPECT_EQ(n.firstPage(row.query).has_value(), row.expected);
    }
}

TEST(NotebookSearchTest, LowercasedForSearch) {
    EXPECT_EQ(lowercasedForSearch("ÉCOLE Straße İ ΣΑΣ"), "école straße i\u0307 σασ");
    EXPECT_EQ(lowercasedForSearch("ASCII only"), "ascii only");
    EXPECT_EQ(lowercasedForSearch(""), "");
}

}  // namespace
}  // namespace scrivlet
