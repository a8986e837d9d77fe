// Request states, ask modes, page rectangles and the notebook document's JSON form.

#include "kit/Models.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace scrivlet {
namespace {

// Neither value has a JSON form, so these serve to test what the writer refuses. NaN also tests
// rectangle comparisons.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Binary mode keeps the bytes as they are on disk, which matters for tests that cut or replace
// parts of the text. A file that cannot be opened gives an empty string, which the reader then
// refuses.
std::string fixtureText() {
    std::ifstream in(testing::sourceDir() + "/tests/fixtures/models/notebook.json", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Parsed afresh on each call, so a test can change its copy without affecting any other.
Json fixture() {
    Json doc = Json::parse(fixtureText());
    return doc;
}

// Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal.
uint64_t bits(double value) { return std::bit_cast<uint64_t>(value); }

// A notebook with every field set, optional ones included.
Notebook fullNotebook() {
    // The title mixes multi-byte characters with quotes, a backslash, a slash and U+2028 to
    // exercise escaping. The time 0.1 + 0.2 is not the double nearest to 0.3, so writing too few
    // digits would change it.
    Notebook n("nb_0123456789abcdef0123456789abcdef", "Zeta — ζ(s) \"quoted\" \\ / \u2028",
               *UUID::fromString("00112233-4455-6677-8899-AABBCCDDEEFF"), "a/b c", 0.1 + 0.2);
    // The next double above 760000000 differs from it only in the last bit, so it survives only if
    // times are written with full precision.
    n.updatedAt = std::nextafter(760000000.0, 1e10);
    // The largest int64 has no exact double form. It comes back intact only if it is written and
    // read as an integer.
    n.revision = std::numeric_limits<int64_t>::max();
    n.registered = true;
    n.sessionID = "session-1";
    // The fields are filled by position, so a field added or moved in AskRequest shifts the values
    // here. Negative revision and sizes and the smallest positive double show that such values
    // pass through unchanged.
    n.requests.push_back(AskRequest{"req_1", -4, 2, AskMode::explore, RequestState::deliveredToTransport,
                                    "detail", 1.0 / 3.0, PageRect{-1.5, 2.25, 0, -7}, "region", true,
                                    "ctx\n", 5e-324});
    // This request leaves detail and ghostY empty, so WrittenMembers can compare it with the one
    // above, which has both. Its time is -0.0 for the bit check in the round trip.
    n.requests.push_back(AskRequest{"req_2", 0, 0, AskMode::discuss, RequestState::saved, std::nullopt,
                                    -0.0, PageRect{}, "page", false, "", std::nullopt});
    n.replies.push_back(ReplyBlock{"req_1", 1, "# Title\n\n```marks\n{}\n```", false, 2, 10.5, 300, -3, true});
    n.lastAskAt = 1e300;
    n.pageCount = 3;
    // Page 7 does not exist in a notebook of three pages, and page 2 has an empty text. Both
    // entries have to survive, since reading and writing do not tidy transcripts.
    n.transcripts = {{0, "page zero"}, {2, ""}, {7, "outside the pages"}};
    n.backedUp = false;
    // One limit has a reset time and one has none, which covers both written forms of a limit.
    n.usage = NotebookUsage{1, 2, 3, 4, 5, "model", {{"five_hour", 0.5, 123.456}, {"x", -1, std::nullopt}}, 9.75};
    n.removedMarks = {"b", "a", ""};
    n.marksMissed = std::numeric_limits<int64_t>::min();
    return n;
}

// ---------------------------------------------------------------------------
// Request states and ask modes

TEST(RequestStateTest, WireTextsStatusLinesAndOrder) {
    struct Row {
        RequestState state;
        const char* raw;
        bool inFlight;
        const char* status;
    };
    // The rows follow the order of allRequestStates, because the loop compares by index. Only the
    // three states between saved and answered count as in flight; unknown does not.
    const Row rows[] = {
        {RequestState::saved, "saved", false, "Saved on this iPad"},
        {RequestState::queued, "queued", true, "Waiting on the Mac"},
        {RequestState::deliveredToTransport, "delivered_to_transport", true, "Handed to Claude Code"},
        {RequestState::acknowledged, "acknowledged", true, "Claude is reading"},
        {RequestState::answered, "answered", false, "Answered"},
        {RequestState::failed, "failed", false, "Did not go through"},
        {RequestState::unknown, "unknown", false, "No word from the Mac"},
    };
    // The sizes are compared with ASSERT, since the loop indexes allRequestStates by row number
    // and would run past its end if it were shorter. A new state also fails here until it gets a
    // row.
    ASSERT_EQ(allRequestStates.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(allRequestStates[i], rows[i].state);
        EXPECT_EQ(rawValue(rows[i].state), rows[i].raw);
        EXPECT_EQ(requestStateFromRawValue(rows[i].raw), rows[i].state);
        EXPECT_EQ(isInFlight(rows[i].state), rows[i].inFlight);
        EXPECT_EQ(statusLine(rows[i].state), rows[i].status);
    }
}

TEST(RequestStateTest, OnlyExactTextsRead) {
    // The wire text is matched byte for byte, with no trimming and no change of case. The list
    // includes the enumerator's own spelling, deliveredToTransport, which is not its wire text.
    for (const char* text : {"Delivered_to_transport", "queued ", " queued", "cancelled", "", "QUEUED",
                             "delivered-to-transport", "deliveredToTransport"}) {
        EXPECT_EQ(requestStateFromRawValue(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(AskModeTest, TextsTitlesHintsAndOrder) {
    struct Row {
        AskMode mode;
        const char* raw;
        const char* title;
        const char* hint;
    };
    const Row rows[] = {
        {AskMode::discuss, "discuss", "Discuss", "Think it through with me"},
        {AskMode::challenge, "challenge", "Challenge", "Push back on this"},
        {AskMode::explore, "explore", "Explore", "Go wide before narrowing"},
        {AskMode::review, "review", "Review", "Check this for mistakes"},
    };
    // As with the states, the check on the size guards the indexing below and makes a new mode
    // fail until it has a row.
    ASSERT_EQ(allAskModes.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(allAskModes[i], rows[i].mode);
        EXPECT_EQ(rawValue(rows[i].mode), rows[i].raw);
        // The id of a mode is its raw text, so changing the wire text changes the id too.
        EXPECT_EQ(id(rows[i].mode), rows[i].raw);
        EXPECT_EQ(title(rows[i].mode), rows[i].title);
        EXPECT_EQ(hint(rows[i].mode), rows[i].hint);
        EXPECT_EQ(askModeFromRawValue(rows[i].raw), rows[i].mode);
    }
    // An unknown mode text gives no value instead of falling back to discuss. That default applies
    // only when a request has no mode at all.
    EXPECT_EQ(askModeFromRawValue("Discuss"), std::nullopt);
    EXPECT_EQ(askModeFromRawValue("discuss "), std::nullopt);
    EXPECT_EQ(askModeFromRawValue(""), std::nullopt);
}

// ---------------------------------------------------------------------------
// Page rectangles

TEST(PageRectTest, Intersects) {
    struct Row {
        const char* name;
        PageRect a, b;
        bool expected;
    };
    // The test uses strict comparisons of each start with the other's end. A zero-size rectangle
    // at 5 lies inside 0 to 10 because 0 < 5 and 5 < 10, but at x 0 it fails on 0 < 0. With width
    // -5 the first rectangle runs from 10 to 5, so 10 < 7 fails.
    const Row rows[] = {
        {"shared edge", {0, 0, 10, 10}, {10, 0, 5, 5}, false},
        {"shared corner", {0, 0, 10, 10}, {10, 10, 5, 5}, false},
        {"overlapping corner", {0, 0, 10, 10}, {9.5, 9.5, 1, 1}, true},
        {"zero size strictly inside", {0, 0, 10, 10}, {5, 5, 0, 0}, true},
        {"zero size on the edge", {0, 0, 10, 10}, {0, 5, 0, 0}, false},
        {"apart", {0, 0, 1, 1}, {3, 3, 1, 1}, false},
        {"contained", {0, 0, 10, 10}, {2, 2, 3, 3}, true},
        {"NaN field", {0, 0, 10, 10}, {nan, 2, 3, 3}, false},
        {"negative width is not normalised", {10, 0, -5, 10}, {6, 1, 1, 1}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both directions are checked, because the result must not depend on which rectangle is
        // asked.
        EXPECT_EQ(row.a.intersects(row.b), row.expected);
        EXPECT_EQ(row.b.intersects(row.a), row.expected);
    }
}

TEST(PageRectTest, UnionIsTheBoundingBoxWithNoEmptyCase) {
    // A rectangle of zero size still counts as a point. Joining 10..15 with the origin therefore
    // gives 0..15 on both axes instead of leaving the first rectangle unchanged.
    EXPECT_EQ((PageRect{10, 10, 5, 5}.unionWith(PageRect{0, 0, 0, 0})), (PageRect{0, 0, 15, 15}));
    // The far edges are max(10, 20 + 5) = 25 and max(10, 5 + 30) = 35. Since the box starts at 0,
    // these are also its width and height.
    EXPECT_EQ((PageRect{0, 0, 10, 10}.unionWith(PageRect{20, 5, 5, 30})), (PageRect{0, 0, 25, 35}));
    EXPECT_EQ((PageRect{1, 2, 3, 4}.maxX()), 4);
    EXPECT_EQ((PageRect{1, 2, 3, 4}.maxY()), 6);
}

TEST(PageRectTest, ZeroAndNegativeZeroAreEqualAndHashAlike) {
    PageRect a{0, 0, 0, 0};
    // Equal values must have equal hashes, or lookups in unordered containers fail. A hash taken
    // from the raw bits would break this, as 0.0 and -0.0 differ in the sign bit.
    PageRect b{-0.0, -0.0, -0.0, -0.0};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<PageRect>{}(a), std::hash<PageRect>{}(b));
    EXPECT_NE((PageRect{1, 2, 3, 4}), (PageRect{1, 2, 4, 3}));
}

// ---------------------------------------------------------------------------
// UUIDs and ids

TEST(UUIDTest, ReadsEitherCaseAndWritesUpperCase) {
    auto lower = UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    auto mixed = UUID::fromString("6F9619ff-8B86-d011-B42D-00c04FC964FF");
    // The optionals are dereferenced below, so the test has to stop here if either text was
    // refused.
    ASSERT_TRUE(lower && mixed);
    EXPECT_EQ(*lower, *mixed);
    EXPECT_EQ(lower->uuidString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    // Several of these are 36 characters long like a proper UUID: the one in braces, the one with
    // a shifted hyphen, the one with an underscore and the one with a leading blank. A check of
    // the length alone would let them through.
    for (const char* bad : {"", "6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964f",
                            "6f9619ff-8b86-d011-b42d-00c04fc964fff", "{6f9619ff-8b86-d011-b42d-00c04fc964}",
                            "6f9619fg-8b86-d011-b42d-00c04fc964ff", "6f9619ff-8b86-d011-b42d_00c04fc964ff",
                            "6f9619f-f8b86-d011-b42d-00c04fc964ff", " f9619ff-8b86-d011-b42d-00c04fc964ff"}) {
        EXPECT_EQ(UUID::fromString(bad), std::nullopt) << bad;
    }
}

// Accepts digits and a to f only. An empty text passes, so callers check the length first.
bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(UUIDTest, NewIDsArePrefixedLowercaseHex) {
    std::string nb = Notebook::newID();
    std::string req = AskRequest::newID();
    // 32 digits are a UUID without its hyphens, after a prefix of three or four characters.
    ASSERT_EQ(nb.size(), 3u + 32u);
    ASSERT_EQ(req.size(), 4u + 32u);
    EXPECT_EQ(nb.substr(0, 3), "nb_");
    EXPECT_EQ(req.substr(0, 4), "req_");
    EXPECT_TRUE(isLowerHex(nb.substr(3))) << nb;
    EXPECT_TRUE(isLowerHex(req.substr(4))) << req;
    EXPECT_NE(Notebook::newID(), nb);
    UUID random = UUID::random();
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters. It holds the
    // UUID version, which is 4 for random ones.
    EXPECT_EQ(random.uuidString()[14], '4');
    EXPECT_NE(UUID::random(), random);
}

// ---------------------------------------------------------------------------
// Round trips

TEST(NotebookJSONTest, WriteThenReadGivesAnEqualValue) {
    Notebook original = fullNotebook();
    std::string text = original.encode();
    Notebook back = Notebook::decodeOrThrow(text);
    EXPECT_EQ(back, original);
    // A value that has been through JSON must hash like the original, since the two compare equal.
    EXPECT_EQ(std::hash<Notebook>{}(back), std::hash<Notebook>{}(original));

    // Exact bits of every time, including the ones equality cannot tell apart (-0).
    EXPECT_EQ(bits(back.createdAt), bits(original.createdAt));
    EXPECT_EQ(bits(back.updatedAt), bits(original.updatedAt));
    EXPECT_EQ(bits(*back.lastAskAt), bits(*original.lastAskAt));
    EXPECT_EQ(bits(back.requests[0].createdAt), bits(original.requests[0].createdAt));
    EXPECT_EQ(bits(back.requests[1].createdAt), bits(-0.0));
    EXPECT_EQ(bits(*back.requests[0].ghostY), bits(5e-324));
    EXPECT_EQ(bits(back.usage->at), bits(original.usage->at));
    EXPECT_EQ(bits(*back.usage->limits[0].resetsAt), bits(123.456));
}

TEST(NotebookJSONTest, TimesKeepTheirExactBits) {
    // The fixed seed makes every run test the same values, so a failure can be repeated.
    std::mt19937_64 random(20010101);
    Notebook n("nb_x", "t", UUID(), "f", 0);
    int checked = 0;
    while (checked < 2000) {
        double value = std::bit_cast<double>(random());
        // Random bits sometimes form NaN or an infinity, which the writer refuses. They are
        // skipped without being counted, so 2000 finite values are really tested.
        if (!std::isfinite(value)) continue;
        // Half of them near today's dates, where fractions of a second live.
        if (checked % 2 == 0) value = 7.6e8 + std::fmod(std::fabs(value), 1e8) * 1e-3;
        // In even rounds the value lies between 760000000 and about 760100000; in odd rounds it
        // can be any finite double, tiny or huge.
        n.createdAt = value;
        // The negated value goes through the optional time field, so each round also covers the
        // sign and a second path through writer and reader.
        n.lastAskAt = -value;
        Notebook back = Notebook::decodeOrThrow(n.encode());
        ASSERT_EQ(bits(back.createdAt), bits(value)) << value;
        ASSERT_EQ(bits(*back.lastAskAt), bits(-value)) << value;
        ++checked;
    }
}

TEST(NotebookJSONTest, FixtureReadsEveryFieldAndRoundTrips) {
    // The expected values are spelled out here instead of being compared with a written copy. A
    // mistake made alike in writer and reader would pass a round trip but not this test.
    Notebook n = Notebook::decodeOrThrow(fixtureText());
    EXPECT_EQ(n.id, "nb_0123456789abcdef0123456789abcdef");
    EXPECT_EQ(n.hostID.uuidString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(n.createdAt, 760000000.125);
    EXPECT_EQ(n.updatedAt, 760003600.3333333);
    EXPECT_EQ(n.revision, 7);
    EXPECT_TRUE(n.registered);
    EXPECT_EQ(n.sessionID, "0b4d2f6e-3c1a-4e5f-9a8b-7c6d5e4f3a2b");
    ASSERT_EQ(n.requests.size(), 2u);
    EXPECT_EQ(n.requests[0].mode, AskMode::challenge);
    EXPECT_EQ(n.requests[0].state, RequestState::answered);
    EXPECT_EQ(n.requests[0].region, (PageRect{0, 120.5, 1024, 300}));
    EXPECT_EQ(n.requests[0].ghostY, 430.25);
    EXPECT_EQ(n.requests[1].detail, "Claude Code could not start.");
    EXPECT_TRUE(n.requests[1].dismissed);
    ASSERT_EQ(n.replies.size(), 2u);
    // This block is stored as not final, which differs from the default of true, so the member
    // must really have been read.
    EXPECT_FALSE(n.replies[0].final);
    EXPECT_EQ(n.replies[0].offsetX, 12);
    EXPECT_EQ(n.replies[1].id(), "req_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa#2");
    EXPECT_EQ(n.lastAskAt, 760003000.75);
    EXPECT_EQ(n.pageCount, 3);
    // JSON member names are text, so "0" and "2" are turned into integer keys. Page 1 has no
    // transcript and gets no entry.
    EXPECT_EQ(n.transcripts, (std::map<int64_t, std::string>{{0, "f(x) = Σ aₙ cos(nx)"}, {2, "école"}}));
    EXPECT_FALSE(n.backedUp);
    ASSERT_TRUE(n.usage);
    EXPECT_EQ(n.usage->limits.size(), 2u);
    EXPECT_EQ(n.usage->limits[1].resetsAt, std::nullopt);
    EXPECT_EQ(n.removedMarks, (std::set<std::string>{"circle-2", "req_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa#1/0"}));
    EXPECT_EQ(n.marksMissed, 2);

    EXPECT_EQ(Notebook::decodeOrThrow(n.encode()), n);
}

TEST(NotebookJSONTest, WrittenMembers) {
    // Only the constructor's values are set, which shows what is written for a notebook with
    // everything else at its defaults.
    Notebook bare("nb_1", "T", *UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "f", 10);
    Json written = Json::parse(bare.encode());
    for (const char* key : {"id", "title", "hostID", "folder", "createdAt", "updatedAt", "revision", "registered",
                            "requests", "replies", "pageCount", "transcripts", "backedUp", "removedMarks",
                            "marksMissed"}) {
        EXPECT_TRUE(written.contains(key)) << key;
    }
    // Together with the list above, the exact count also catches a member that is written but not
    // listed.
    EXPECT_EQ(written.size(), 15u);
    // An absent optional is left out and not written as null. Empty lists and maps, in contrast,
    // are written as empty ones.
    EXPECT_FALSE(written.contains("sessionID"));
    EXPECT_FALSE(written.contains("lastAskAt"));
    EXPECT_FALSE(written.contains("usage"));
    EXPECT_EQ(written["hostID"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(written["requests"], Json::array());
    EXPECT_EQ(written["transcripts"], Json::object());
    EXPECT_EQ(written["removedMarks"], Json::array());
    // Comparing with a number would not tell 0 from 0.0 in JSON, so the integer type is checked on
    // its own.
    EXPECT_TRUE(written["revision"].is_number_integer());
    EXPECT_TRUE(written["marksMissed"].is_number_integer());

    Notebook full = fullNotebook();
    written = Json::parse(full.encode());
    EXPECT_EQ(written["usage"].size(), 8u);
    EXPECT_EQ(written["usage"]["limits"][1].size(), 2u);  // no resetsAt when absent
    // All twelve fields are present here. The second request lacks its two optional ones, which
    // leaves 12 - 2 = 10.
    EXPECT_EQ(written["requests"][0].size(), 12u);
    EXPECT_EQ(written["requests"][1].size(), 10u);  // no detail, no ghostY
    EXPECT_EQ(written["replies"][0].size(), 9u);
    EXPECT_EQ(written["transcripts"]["7"], "outside the pages");
    // The extremes of int64 show that the parsed text still holds the exact integers; going
    // through a double would round the maximum up by one.
    EXPECT_EQ(written["revision"], std::numeric_limits<int64_t>::max());
    EXPECT_EQ(written["marksMissed"], std::numeric_limits<int64_t>::min());
}

// A non-finite number would otherwise be written as null, which the reader refuses.
TEST(NotebookJSONTest, WritingANonFiniteNumberFails) {
    struct Row {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything. Each
        // one spoils a single number.
        void (*spoil)(Notebook&);
    };
    const Row rows[] = {
        {"createdAt NaN", [](Notebook& n) { n.createdAt = nan; }},
        {"updatedAt infinity", [](Notebook& n) { n.updatedAt = inf; }},
        {"lastAskAt -infinity", [](Notebook& n) { n.lastAskAt = -inf; }},
        {"request createdAt NaN", [](Notebook& n) { n.requests[0].createdAt = nan; }},
        {"region width NaN", [](Notebook& n) { n.requests[0].region.width = nan; }},
        {"region y infinity", [](Notebook& n) { n.requests[1].region.y = inf; }},
        {"ghostY NaN", [](Notebook& n) { n.requests[0].ghostY = nan; }},
        {"reply y infinity", [](Notebook& n) { n.replies[0].y = inf; }},
        {"reply height NaN", [](Notebook& n) { n.replies[0].height = nan; }},
        {"reply offsetX NaN", [](Notebook& n) { n.replies[0].offsetX = nan; }},
        {"usage at NaN", [](Notebook& n) { n.usage->at = nan; }},
        {"limit used infinity", [](Notebook& n) { n.usage->limits[0].used = inf; }},
        {"limit resetsAt NaN", [](Notebook& n) { n.usage->limits[1].resetsAt = nan; }},
    };
    // The untouched notebook must encode, otherwise the throws in the loop would prove nothing
    // about the spoiled field.
    ASSERT_NO_THROW(fullNotebook().encode());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Notebook n = fullNotebook();
        row.spoil(n);
        EXPECT_THROW(n.encode(), JSONError);
        // toJSON has to refuse by itself, so a caller that builds the JSON tree without encoding
        // it cannot end up with a non-finite number.
        EXPECT_THROW(n.toJSON(), JSONError);
    }
    EXPECT_THROW((PageRect{nan, 0, 0, 0}.toJSON()), JSONError);
}

TEST(NotebookJSONTest, WritingTextThatIsNotUTF8Fails) {
    Notebook n = fullNotebook();
    // The byte C3 opens a two-byte UTF-8 sequence, but a space follows where a continuation byte
    // is needed.
    n.title = "bad \xC3 byte";
    EXPECT_THROW(n.encode(), JSONError);
}

// ---------------------------------------------------------------------------
// Reading: what makes a document unreadable

struct Refusal {
    // Printed with a failure, to tell which row of the table it came from.
    const char* name;
    const char* pointer;          // JSON pointer into the fixture; "" is the whole document
    std::optional<Json> value;    // nothing: remove the member
};

Json mutated(const Refusal& row) {
    Json doc = fixture();
    Json::json_pointer pointer(row.pointer);
    // A row given nullptr holds a JSON null, which is a value to store. Only std::nullopt means
    // that the member is to be removed.
    if (row.value) {
        // Indexing with a pointer creates a member that is not there yet, which is how the rows
        // with odd transcript keys add them. The pointer "" replaces the whole document.
        doc[pointer] = *row.value;
    } else {
        // Erasing works on the parent, with the last part of the pointer as the member name. Rows
        // that remove something therefore have to name a member of an object and not an array
        // element.
        doc[pointer.parent_pointer()].erase(pointer.back());
    }
    return doc;
}

TEST(NotebookJSONTest, RefusalTable) {
    // If the fixture were already refused, every row below would pass for the wrong reason.
    ASSERT_TRUE(Notebook::decode(fixtureText())) << "the fixture itself must read";
    // Each row changes one spot of a readable document, so the refusal can only come from that
    // change. The integer 9223372036854775808 is one past the int64 maximum and must be refused
    // rather than wrapped to a negative number; 1e19 tests the same limit for a float without a
    // fraction.
    const Refusal rows[] = {
        // Not a JSON object.
        {"document is an array", "", Json::array()},
        {"document is a string", "", "notebook"},
        {"document is a number", "", 1},
        {"document is null", "", nullptr},

        // A required member is missing, or null.
        {"no id", "/id", std::nullopt},
        {"no title", "/title", std::nullopt},
        {"no hostID", "/hostID", std::nullopt},
        {"no folder", "/folder", std::nullopt},
        {"no createdAt", "/createdAt", std::nullopt},
        {"title null", "/title", nullptr},
        {"createdAt null", "/createdAt", nullptr},
        {"request without id", "/requests/1/id", std::nullopt},
        {"request without revision", "/requests/1/revision", std::nullopt},
        {"request without state", "/requests/1/state", std::nullopt},
        {"request without createdAt", "/requests/1/createdAt", std::nullopt},
        {"request without region", "/requests/1/region", std::nullopt},
        {"request region null", "/requests/0/region", nullptr},
        {"region without x", "/requests/0/region/x", std::nullopt},
        {"region without y", "/requests/0/region/y", std::nullopt},
        {"region without width", "/requests/0/region/width", std::nullopt},
        {"region without height", "/requests/0/region/height", std::nullopt},
        {"reply without requestID", "/replies/1/requestID", std::nullopt},
        {"reply without seq", "/replies/1/seq", std::nullopt},
        {"reply without markdown", "/replies/1/markdown", std::nullopt},
        {"reply without y", "/replies/1/y", std::nullopt},
        {"reply without height", "/replies/1/height", std::nullopt},
        {"reply markdown null", "/replies/0/markdown", nullptr},

        // A member of the wrong type, also an optional one.
        {"id a number", "/id", 12},
        {"title an object", "/title", Json::object()},
        {"folder an array", "/folder", Json::array({"a"})},
        {"createdAt a string", "/createdAt", "760000000"},
        {"createdAt a boolean", "/createdAt", true},
        {"updatedAt a string", "/updatedAt", "later"},
        {"revision a fraction", "/revision", 7.5},
        {"revision a string", "/revision", "7"},
        {"revision a boolean", "/revision", true},
        {"revision beyond 64 bits", "/revision", Json::parse("9223372036854775808")},
        {"revision far beyond 64 bits", "/revision", 1e19},
        {"registered a number", "/registered", 1},
        {"sessionID a number", "/sessionID", 5},
        {"requests an object", "/requests", Json::object()},
        {"request element a string", "/requests/0", "req"},
        {"replies a string", "/replies", "none"},
        {"reply element null", "/replies/0", nullptr},
        {"lastAskAt a boolean", "/lastAskAt", false},
        {"pageCount a fraction", "/pageCount", 2.5},
        {"pageCount a string", "/pageCount", "3"},
        {"transcripts an array", "/transcripts", Json::array({"a"})},
        {"transcript a number", "/transcripts/0", 3},
        {"transcript null", "/transcripts/0", nullptr},
        {"backedUp a string", "/backedUp", "true"},
        {"removedMarks a string", "/removedMarks", "a"},
        {"removedMarks holding a number", "/removedMarks/0", 1},
        {"removedMarks holding null", "/removedMarks/0", nullptr},
        {"marksMissed a fraction", "/marksMissed", 0.5},
        {"request page a string", "/requests/0/page", "0"},
        {"request mode a number", "/requests/0/mode", 1},
        {"request state a number", "/requests/0/state", 4},
        {"request detail a number", "/requests/1/detail", 5},
        {"request selection a boolean", "/requests/0/selection", true},
        {"request dismissed a string", "/requests/0/dismissed", "no"},
        {"request context a number", "/requests/0/context", 0},
        {"request ghostY a string", "/requests/0/ghostY", "430"},
        {"region an array", "/requests/0/region", Json::array({0, 0, 1, 1})},
        {"region x a string", "/requests/0/region/x", "0"},
        {"region height a boolean", "/requests/0/region/height", false},
        {"reply seq a fraction", "/replies/0/seq", 1.5},
        {"reply final a string", "/replies/0/final", "true"},
        {"reply page a fraction", "/replies/0/page", 0.25},
        {"reply y a string", "/replies/0/y", "440"},
        {"reply offsetX a boolean", "/replies/0/offsetX", true},
        {"reply collapsed a number", "/replies/0/collapsed", 0},

        // Texts that name no case, malformed UUIDs, bad transcript keys.
        {"state cancelled", "/requests/0/state", "cancelled"},
        {"state with a capital", "/requests/0/state", "Answered"},
        {"state with a trailing blank", "/requests/0/state", "answered "},
        {"state empty", "/requests/0/state", ""},
        {"mode with a capital", "/requests/0/mode", "Discuss"},
        {"mode unknown", "/requests/0/mode", "argue"},
        {"hostID without hyphens", "/hostID", "6F9619FF8B86D011B42D00C04FC964FF"},
        {"hostID too short", "/hostID", "6F9619FF-8B86-D011-B42D-00C04FC964F"},
        {"hostID not hex", "/hostID", "6F9619FF-8B86-D011-B42D-00C04FC964FG"},
        {"hostID in braces", "/hostID", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
        {"hostID empty", "/hostID", ""},
        {"transcript key a word", "/transcripts/first", "x"},
        {"transcript key a fraction", "/transcripts/1.5", "x"},
        {"transcript key with a blank", "/transcripts/ 1", "x"},
        {"transcript key empty", "/transcripts/", "x"},
        {"transcript key beyond 64 bits", "/transcripts/9223372036854775808", "x"},

    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The changed document is turned back into text, so the whole way from bytes to notebook
        // is tested. Both entry points must agree: decode reports the failure as no value,
        // decodeOrThrow as a JSONError.
        std::string text = mutated(row).dump();
        EXPECT_EQ(Notebook::decode(text), std::nullopt) << text.substr(0, 200);
        EXPECT_THROW(Notebook::decodeOrThrow(text), JSONError);
    }
}

TEST(NotebookJSONTest, BytesThatAreNotJSONAreRefused) {
    std::string text = fixtureText();
    // The cases are no bytes at all, a lone brace, a text cut in half, a surplus closing brace, a
    // broken UTF-8 sequence inside a string, and an array after a byte order mark.
    for (std::string bytes : {std::string(), std::string("{"), text.substr(0, text.size() / 2), text + "}",
                              std::string("{\"id\":\"\xC3\"}"), std::string("\xEF\xBB\xBF") + "[]"}) {
        EXPECT_EQ(Notebook::decode(bytes), std::nullopt) << bytes.substr(0, 40);
    }
    // A time too large for a double.
    std::string huge = text;
    // The 13 characters are the length of "760000000.125", so the fixture has to keep createdAt
    // spelled this way.
    huge.replace(huge.find("760000000.125"), 13, "1e400");
    EXPECT_EQ(Notebook::decode(huge), std::nullopt);
    Json infinite = fixture();
    // The infinity is put straight into the tree, past the parser, so fromJSON has to check the
    // number itself.
    infinite["createdAt"] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(Notebook::fromJSON(infinite), JSONError);
}

// ---------------------------------------------------------------------------
// Reading: what the reader tolerates, and the values it takes

TEST(NotebookJSONTest, MinimalDocumentTakesTheDefaults) {
    // These five members are the required ones; leaving out any of them is refused in
    // RefusalTable.
    Notebook n = Notebook::decodeOrThrow(
        R"({"id":"nb_1","title":"T","hostID":"6f9619ff-8b86-d011-b42d-00c04fc964ff","folder":"f","createdAt":42.5})");
    Notebook expected("nb_1", "T", *UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "f", 42.5);
    EXPECT_EQ(n, expected);
    // A missing updatedAt takes the value of createdAt and not 0.
    EXPECT_EQ(n.updatedAt, 42.5);
    EXPECT_EQ(n.revision, 0);
    EXPECT_FALSE(n.registered);
    EXPECT_EQ(n.pageCount, 1);
    // A missing backedUp reads as true, unlike registered, which reads as false.
    EXPECT_TRUE(n.backedUp);
    EXPECT_TRUE(n.requests.empty() && n.replies.empty() && n.transcripts.empty() && n.removedMarks.empty());
    EXPECT_EQ(n.marksMissed, 0);
    EXPECT_EQ(Json::parse(n.encode())["hostID"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(NotebookJSONTest, NullOptionalMembersAreAbsent) {
    Json doc = fixture();
    for (const char* key : {"updatedAt", "revision", "registered", "sessionID", "requests", "replies",
                            "lastAskAt", "pageCount", "transcripts", "backedUp", "usage", "removedMarks",
                            "marksMissed"}) {
        doc[key] = nullptr;
    }
    // One request and one reply are put back, so that the optional members inside them can be set
    // to null as well. The second request is chosen because it has a detail to lose.
    doc["requests"] = Json::array({fixture()["requests"][1]});
    for (const char* key : {"page", "mode", "detail", "selection", "dismissed", "context", "ghostY"}) {
        doc["requests"][0][key] = nullptr;
    }
    doc["replies"] = Json::array({fixture()["replies"][0]});
    for (const char* key : {"final", "page", "offsetX", "collapsed"}) doc["replies"][0][key] = nullptr;

    Notebook n = Notebook::decodeOrThrow(doc.dump());
    // Null is treated exactly like a missing member, so the expected values are the defaults of
    // the minimal document.
    EXPECT_EQ(n.updatedAt, n.createdAt);
    EXPECT_EQ(n.revision, 0);
    EXPECT_FALSE(n.registered);
    EXPECT_EQ(n.sessionID, std::nullopt);
    EXPECT_EQ(n.lastAskAt, std::nullopt);
    EXPECT_EQ(n.pageCount, 1);
    EXPECT_TRUE(n.transcripts.empty());
    EXPECT_TRUE(n.backedUp);
    EXPECT_EQ(n.usage, std::nullopt);
    EXPECT_TRUE(n.removedMarks.empty());
    EXPECT_EQ(n.marksMissed, 0);

    const AskRequest& r = n.requests.at(0);
    EXPECT_EQ(r.page, 0);
    EXPECT_EQ(r.mode, AskMode::discuss);
    EXPECT_EQ(r.detail, std::nullopt);
    // The default selection is the text "page", not an empty one.
    EXPECT_EQ(r.selection, "page");
    EXPECT_FALSE(r.dismissed);
    EXPECT_EQ(r.context, "");
    EXPECT_EQ(r.ghostY, std::nullopt);

    const ReplyBlock& b = n.replies.at(0);
    // A block without the member counts as final; only an explicit false marks it as unfinished.
    EXPECT_TRUE(b.final);
    EXPECT_EQ(b.page, 0);
    EXPECT_EQ(b.offsetX, 0);
    EXPECT_FALSE(b.collapsed);
}

TEST(NotebookJSONTest, AcceptedForms) {
    struct Row {
        const char* name;
        const char* pointer;
        Json value;
        // Being accepted is not enough: each row also checks which value the reader made of the
        // input.
        void (*check)(const Notebook&);
    };
    // Page counts below 1 are raised to 1, so 0 and -3 both give one page. Usage is treated more
    // gently than other members: any error inside it drops the whole usage but keeps the notebook,
    // where a wrong type elsewhere makes the document unreadable.
    const Row rows[] = {
        {"hostID in lower case", "/hostID", "6f9619ff-8b86-d011-b42d-00c04fc964ff",
         [](const Notebook& n) { EXPECT_EQ(n.hostID.uuidString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF"); }},
        {"integral float as an integer", "/revision", 34.0, [](const Notebook& n) { EXPECT_EQ(n.revision, 34); }},
        {"integer as a time", "/createdAt", 5, [](const Notebook& n) { EXPECT_EQ(n.createdAt, 5.0); }},
        {"pageCount 0", "/pageCount", 0, [](const Notebook& n) { EXPECT_EQ(n.pageCount, 1); }},
        {"pageCount -3", "/pageCount", -3, [](const Notebook& n) { EXPECT_EQ(n.pageCount, 1); }},
        {"pageCount 1", "/pageCount", 1, [](const Notebook& n) { EXPECT_EQ(n.pageCount, 1); }},
        {"pageCount 2", "/pageCount", 2, [](const Notebook& n) { EXPECT_EQ(n.pageCount, 2); }},
        {"backedUp null", "/backedUp", nullptr, [](const Notebook& n) { EXPECT_TRUE(n.backedUp); }},
        {"registered null", "/registered", nullptr, [](const Notebook& n) { EXPECT_FALSE(n.registered); }},
        {"duplicate removed marks collapse", "/removedMarks", Json::array({"a", "a", "b"}),
         [](const Notebook& n) { EXPECT_EQ(n.removedMarks, (std::set<std::string>{"a", "b"})); }},
        {"negative transcript key", "/transcripts", Json::object({{"-1", "x"}}),
         [](const Notebook& n) { EXPECT_EQ(n.transcripts.at(-1), "x"); }},
        {"unknown members are ignored", "/requests/0/future", Json::object({{"a", 1}}),
         [](const Notebook& n) { EXPECT_EQ(n.requests.size(), 2u); }},
        {"usage without steps", "/usage/steps", nullptr,
         [](const Notebook& n) { EXPECT_EQ(n.usage, std::nullopt); }},
        {"usage model a number", "/usage/model", 4,
         [](const Notebook& n) { EXPECT_EQ(n.usage, std::nullopt); }},
        {"usage a string", "/usage", "lots", [](const Notebook& n) { EXPECT_EQ(n.usage, std::nullopt); }},
        {"usage limit without used", "/usage/limits/0/used", nullptr,
         [](const Notebook& n) { EXPECT_EQ(n.usage, std::nullopt); }},
        {"usage tokens a fraction", "/usage/contextTokens", 1.5,
         [](const Notebook& n) { EXPECT_EQ(n.usage, std::nullopt); }},
        {"usage limits missing", "/usage/limits", nullptr,
         [](const Notebook& n) { EXPECT_EQ(n.usage, std::nullopt); }},
    };
    // No row touches the title or the replies, so they must equal those of the unchanged fixture.
    // This shows that a dropped usage does not take anything else with it.
    const Notebook reference = Notebook::decodeOrThrow(fixtureText());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json doc = fixture();
        // A member that does not exist yet is created here, which the row with the unknown member
        // relies on.
        doc[Json::json_pointer(row.pointer)] = row.value;
        auto n = Notebook::decode(doc.dump());
        ASSERT_TRUE(n);
        row.check(*n);
        // The rest of the document is intact.
        EXPECT_EQ(n->title, reference.title);
        EXPECT_EQ(n->replies, reference.replies);
    }
}

// ---------------------------------------------------------------------------
// Computed values

TEST(ReplyBlockTest, ShownHeightAndBottom) {
    // By position these are y 100, height 300, offsetX 0 and collapsed true. Collapsed, the block
    // ends at 100 + 58 = 158; opened, at 100 + 300 = 400. The stored height is kept while
    // collapsed, so opening restores it.
    ReplyBlock b{"req_1", 3, "m", true, 0, 100, 300, 0, true};
    EXPECT_EQ(b.id(), "req_1#3");
    EXPECT_EQ(b.shownHeight(), 58);
    EXPECT_EQ(b.maxY(), 158);
    b.collapsed = false;
    EXPECT_EQ(b.shownHeight(), 300);
    EXPECT_EQ(b.maxY(), 400);
    EXPECT_EQ(ReplyBlock::collapsedHeight, 58);
}

TEST(NotebookUsageTest, ContextFraction) {
    struct Row {
        int64_t tokens, window;
        std::optional<double> expected;
    };
    // A window of 0 or less gives no fraction, which also avoids dividing by zero. The result is
    // capped at the top only: 150000 / 100000 = 1.5 becomes 1.0, while -10 / 100 stays -0.1.
    const Row rows[] = {
        {10, 0, std::nullopt}, {10, -5, std::nullopt}, {150000, 100000, 1.0},
        {50000, 200000, 0.25}, {-10, 100, -0.1},       {0, 1, 0.0},
    };
    for (const auto& row : rows) {
        NotebookUsage u;
        u.contextTokens = row.tokens;
        u.contextWindow = row.window;
        EXPECT_EQ(u.contextFraction(), row.expected) << row.tokens << "/" << row.window;
    }
}

TEST(NotebookUsageTest, LimitTitles) {
    struct Row {
        const char* name;
        const char* title;
    };
    // Four names have fixed titles and are matched with exact case. Others are split at
    // underscores, and each word gets a capital first letter with the rest in lower case, so
    // "SEVEN_DAY_x" becomes "Seven Day X". The first letter may lie outside ASCII.
    const Row rows[] = {
        {"five_hour", "These 5 hours"},
        {"seven_day", "This week"},
        {"seven_day_opus", "This week, Opus"},
        {"seven_day_sonnet", "This week, Sonnet"},
        {"extra_usage_window", "Extra Usage Window"},
        {"SEVEN_DAY_x", "Seven Day X"},
        {"weekly", "Weekly"},
        {"", ""},
        {"élan_vital", "Élan Vital"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ((NotebookUsage::Limit{row.name, 0, std::nullopt}.title()), row.title) << row.name;
    }
}

TEST(NotebookUsageTest, EveryMemberIsRequired) {
    const Json usage = fixture()["usage"];
    EXPECT_NO_THROW(NotebookUsage::fromJSON(usage));
    // The loop walks the constant original and erases from a fresh copy, so the iteration stays
    // valid and each round lacks exactly one member.
    for (const auto& [key, value] : usage.items()) {
        Json spoiled = usage;
        spoiled.erase(key);
        // Read on its own, an incomplete usage throws. It is the notebook reader that turns this
        // into an absent usage.
        EXPECT_THROW(NotebookUsage::fromJSON(spoiled), JSONError) << key;
    }
    Json limit = usage["limits"][0];
    limit.erase("name");
    EXPECT_THROW(NotebookUsage::Limit::fromJSON(limit), JSONError);
}

// ---------------------------------------------------------------------------
// Paired Macs

TEST(HostConfigTest, RoundTripAndRequiredMembers) {
    // The event id is 2^53 + 1, the first positive integer a double cannot hold. It would come
    // back as ...992 if it were ever converted to one.
    HostConfig host{*UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "Studio Mac",
                    "https://studio.tail1234.ts.net", 9007199254740993};
    Json written = host.toJSON();
    // Objects are compared by content, so the order of members in this text does not matter. The
    // id given in lower case is written in upper case.
    EXPECT_EQ(written, Json::parse(R"({"baseURL":"https://studio.tail1234.ts.net",
        "id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","lastEventID":9007199254740993,"name":"Studio Mac"})"));
    EXPECT_EQ(HostConfig::fromJSON(Json::parse(json::dump(written))), host);

    // A paired host has no optional members. Each is refused both when missing and when null; the
    // assignment after the erase puts the member back as null.
    for (const char* key : {"id", "name", "baseURL", "lastEventID"}) {
        Json spoiled = written;
        spoiled.erase(key);
        EXPECT_THROW(HostConfig::fromJSON(spoiled), JSONError) << key;
        spoiled[key] = nullptr;
        EXPECT_THROW(HostConfig::fromJSON(spoiled), JSONError) << key;
    }
    // Each case starts again from the valid object, so only one member is wrong at a time.
    Json bad = written;
    bad["id"] = "studio";
    EXPECT_THROW(HostConfig::fromJSON(bad), JSONError);
    bad = written;
    bad["lastEventID"] = 1.5;
    EXPECT_THROW(HostConfig::fromJSON(bad), JSONError);
    bad = written;
    bad["baseURL"] = "";
    EXPECT_THROW(HostConfig::fromJSON(bad), JSONError);
}

}  // namespace
}  // namespace scrivlet
