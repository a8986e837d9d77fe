/*
 * Checks how marks are read out of an answer. The text goes in, the body of its last closed marks
 * fence is read as JSON, and each usable element becomes a PageMark in page points. A table of
 * MarksCase rows drives marksIn through one parameterised test, and smaller tests take rawIn, the
 * JSON reader, the marks and the points by themselves. Units in the JSON run from 0 to 1000 across
 * the shown region, so an expected position is the unit scaled by the region's size plus its
 * origin. The table is built from constants above it, which must stay there to be initialised
 * first.
 */
#include "kit/Marks.h"

#include "platform/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

namespace scrivlet {

// GoogleTest finds this by argument-dependent lookup when an assertion on a mark fails, so it
// stands in scrivlet itself and not in the unnamed namespace below. The third constructor value is
// not printed, so two marks that differ only there look alike in a failure message.
void PrintTo(const PageMark& mark, std::ostream* out) {
    *out << mark.kind() << "#" << mark.index << " ";
    std::visit(
        [&](const auto& shape) {
            using T = std::decay_t<decltype(shape)>;
            // Arrow and Note have fields of their own; the other shapes share the last branch,
            // which reads area. A new shape without an area does not compile here until it gets a
            // branch.
            if constexpr (std::is_same_v<T, PageMark::Arrow>)
                *out << "(" << shape.from.x << "," << shape.from.y << ")->(" << shape.to.x << "," << shape.to.y << ")";
            else if constexpr (std::is_same_v<T, PageMark::Note>)
                *out << "(" << shape.at.x << "," << shape.at.y << ") \"" << shape.text << "\"";
            else
                *out << "[" << shape.area.x << "," << shape.area.y << "," << shape.area.width << "," << shape.area.height << "]";
        },
        mark.shape);
}

namespace {

// The line breaks around json keep both fence lines on lines of their own. The result also ends in
// one, so two results can be joined into an answer with two fences.
std::string fenced(const std::string& json) { return "Answer.\n```marks\n" + json + "\n```\n"; }

// The region the snapshot showed: x = 100 + u/2, y = 200 + 0.4 u.
const PageRect kRegion{100, 200, 500, 400};
// The default region ends at x = 100 + 500 = 600, so a page 800 wide cuts nothing. Rows about the
// right edge pass 550 instead.
constexpr double kPageWidth = 800;

// These helpers take page points, not units: the unit box [100,100,300,400] is x 100 + 50 = 150, y
// 200 + 40 = 240, width 150 and height 160. The empty last value matters, since equality covers it
// and marksIn leaves it empty.
PageMark circle(double x, double y, double w, double h, int64_t index) { return {PageMark::Circle{{x, y, w, h}}, index, ""}; }
PageMark box(double x, double y, double w, double h, int64_t index) { return {PageMark::Box{{x, y, w, h}}, index, ""}; }
PageMark arrow(PagePoint from, PagePoint to, int64_t index) { return {PageMark::Arrow{from, to}, index, ""}; }
PageMark note(PagePoint at, std::string text, int64_t index) { return {PageMark::Note{at, std::move(text)}, index, ""}; }

// One row of the table. GoogleTest needs each name to be unique and made of letters, digits or
// underscores, as it becomes part of the test's name. Rows that leave off the last members get the
// default region and page width.
struct MarksCase {
    const char* name;
    std::string answer;
    std::vector<PageMark> marks;
    PageRect region = kRegion;
    double pageWidth = kPageWidth;
};

void PrintTo(const MarksCase& c, std::ostream* out) { *out << c.name; }

class PageMarksRead : public ::testing::TestWithParam<MarksCase> {};

TEST_P(PageMarksRead, Places) {
    const MarksCase& c = GetParam();
    // Comparing whole vectors checks number, order, shape and index together. An empty expected
    // list covers a missing fence, refused JSON and elements that were all skipped.
    EXPECT_EQ(PageMarks::marksIn(c.answer, c.region, c.pageWidth), c.marks);
}

// Valid by itself, so a row that holds it and still expects no marks must fail on the fence, the
// region or the JSON around it.
const std::string kCircle = R"({"type":"circle","box":[100,100,300,400]})";
// The longest note text that is kept whole. One more character gives 139 of them and an ellipsis,
// which is 140 again.
const std::string k140(140, 'n');

// Each unit is limited to 0 to 1000 by itself, then a box is cut at the region's edge:
// [900,900,300,300] would reach 1200, so 100 units remain, 50 by 40 points. A start of -5 becomes
// 0 before the width is added, so the width stays whole. Size is judged in points: 3 units across
// are 1.5 points and the box is skipped, 4 units are 2 and it is kept. At the page's edges boxes
// are cut but points are moved.
const std::vector<MarksCase> kMarksCases = {
    {"NoFence", "Just text", {}},
    {"OnlyUnclosedFence", "Text\n```marks\n[" + kCircle + "]", {}},
    {"ZeroWidthRegion", fenced("[" + kCircle + "]"), {}, {0, 0, 0, 100}},
    {"ZeroHeightRegion", fenced("[" + kCircle + "]"), {}, {0, 0, 100, 0}},
    {"ObjectWithMarks", fenced(R"({"marks":[)" + kCircle + "]}"), {circle(150, 240, 150, 160, 0)}},
    {"BareArray", fenced("[" + kCircle + "]"), {circle(150, 240, 150, 160, 0)}},
    {"CarriageReturnLineFeeds", "A\r\n```marks\r\n[" + kCircle + "]\r\n```\r\n", {circle(150, 240, 150, 160, 0)}},
    {"LastClosedFenceWins",
     fenced(R"([{"type":"box","box":[0,0,10,10]}])") + fenced("[" + kCircle + "]") + "```marks\n[]",
     {circle(150, 240, 150, 160, 0)}},
    {"FenceInsideOtherFenceNotRead", "```md\nExample:\n```marks\n[" + kCircle + "]\n```\n", {}},
    {"FourBackticksIsAnotherFence", "````marks\n[" + kCircle + "]\n```\n", {}},
    {"TitleAfterWordIsAnotherFence", "```marks page\n[" + kCircle + "]\n```\n", {}},
    {"WordInAnyCase", "```  MARKS \t\n[" + kCircle + "]\n```\n", {circle(150, 240, 150, 160, 0)}},
    {"AfterOtherFenceClosed", "```python\nx\n```\n" + fenced("[" + kCircle + "]"), {circle(150, 240, 150, 160, 0)}},
    {"NotJSON", fenced("[{\"type\":"), {}},
    {"TopLevelNotContainer", fenced("\"circle\""), {}},
    {"ObjectWithoutMarks", fenced(R"({"mark":[)" + kCircle + "]}"), {}},
    {"MarksNotArray", fenced(R"({"marks":{"type":"circle"}})"), {}},
    {"CapitalisedType", fenced(R"([{"type":"Circle","box":[100,100,300,400]}])"), {circle(150, 240, 150, 160, 0)}},
    {"UnknownTypeKeepsIndexes",
     fenced(R"([{"type":"hologram","box":[0,0,10,10]}, 7, {"box":[0,0,10,10]}, {"type":3}, )" + kCircle + "]"),
     {circle(150, 240, 150, 160, 4)}},
    {"AllAreaKinds",
     fenced(R"([{"type":"underline","box":[0,0,10,10]},{"type":"highlight","box":[0,0,10,10]},
               {"type":"box","box":[0,0,10,10]},{"type":"strike","box":[0,0,10,10]}])"),
     {{PageMark::Underline{{100, 200, 5, 4}}, 0, ""},
      {PageMark::Highlight{{100, 200, 5, 4}}, 1, ""},
      box(100, 200, 5, 4, 2),
      {PageMark::Strike{{100, 200, 5, 4}}, 3, ""}}},
    {"UnitTrueInvalid", fenced(R"([{"type":"box","box":[true,0,10,10]}])"), {}},
    {"UnitTextInvalid", fenced(R"([{"type":"box","box":["100",0,10,10]}])"), {}},
    {"UnitNullInvalid", fenced(R"([{"type":"box","box":[null,0,10,10]}])"), {}},
    {"UnitOverflowInvalidatesOnlyItsMark",
     fenced(R"([{"type":"box","box":[1e400,0,10,10]},{"type":"box","box":[-1e400,0,10,10]},{"type":"box","box":[0,0,10,10]}])"),
     {box(100, 200, 5, 4, 2)}},
    {"BoxNeedsFourUnits", fenced(R"([{"type":"box","box":[0,0,10]},{"type":"box","box":[0,0,10,10,1]}])"), {}},
    {"NegativeUnitIsZero", fenced(R"([{"type":"circle","box":[-5,0,100,100]}])"), {circle(100, 200, 50, 40, 0)}},
    {"LargeUnitIsThousand", fenced(R"([{"type":"arrow","from":[1200,0],"to":[0,1000]}])"),
     {arrow({600, 200}, {100, 600}, 0)}},
    {"BoxCutAtRegionEdges", fenced(R"([{"type":"box","box":[900,900,300,300]}])"), {box(550, 560, 50, 40, 0)}},
    {"BoxOneUnitWideSkipped", fenced(R"([{"type":"box","box":[0,0,1,100]}])"), {}},
    {"BoxOneAndAHalfPointsSkipped", fenced(R"([{"type":"box","box":[0,0,3,100]}])"), {}},
    {"BoxTwoPointsKept", fenced(R"([{"type":"box","box":[0,0,4,5]}])"), {box(100, 200, 2, 2, 0)}},
    {"BoxTwoUnitsOnNarrowRegionSkipped", fenced(R"([{"type":"box","box":[0,0,2,100]}])"), {}},
    {"BoxPastPageRightCut", fenced(R"([{"type":"box","box":[0,0,1000,10]}])"), {box(100, 200, 450, 4, 0)}, kRegion, 550},
    {"PointPastPageRightMovedOntoIt", fenced(R"([{"type":"note","at":[1000,0],"text":"edge"}])"),
     {note({550, 200}, "edge", 0)}, kRegion, 550},
    {"PointAboveAndLeftOfPageMovedOntoIt", fenced(R"([{"type":"note","at":[0,0],"text":"corner"}])"),
     {note({0, 0}, "corner", 0)}, {-50, -100, 500, 400}},
    {"NothingLimitsYDownward", fenced(R"([{"type":"note","at":[0,1000],"text":"low"}])"),
     {note({0, 1100}, "low", 0)}, {0, 700, 500, 400}},
    {"ArrowEndsMeetSkipped", fenced(R"([{"type":"arrow","from":[1000,10],"to":[1200,10]},{"type":"arrow","from":[5,5],"to":[5,5]}])"), {}},
    {"ArrowNeedsBothEnds", fenced(R"([{"type":"arrow","from":[1,1]},{"type":"arrow","from":[1,1],"to":[2]}])"), {}},
    {"NoteWithoutTextSkipped", fenced(R"([{"type":"note","at":[0,0]},{"type":"note","at":[0,0],"text":5}])"), {}},
    {"NoteOfSpacesAndBreaksSkipped", fenced(R"([{"type":"note","at":[0,0],"text":" \n\t\u2028 "}])"), {}},
    {"NoteBreaksBecomeSpaces", fenced(R"([{"type":"note","at":[0,0],"text":"  one\ntwo\r\nthree\u2029four\u000b "}])"),
     {note({100, 200}, "one two three four", 0)}},
    {"NoteOf140Kept", fenced(R"([{"type":"note","at":[0,0],"text":")" + k140 + "\"}]"), {note({100, 200}, k140, 0)}},
    {"NoteOf141Cut", fenced(R"([{"type":"note","at":[0,0],"text":")" + k140 + "x\"}]"),
     {note({100, 200}, std::string(139, 'n') + "\u2026", 0)}},
    {"NoteCountsCharacters", fenced(R"([{"type":"note","at":[0,0],"text":")" + [] {
         // Each pass adds a letter and a combining accent, two code points that show as one
         // character. The 140 passes make 280 code points, yet nothing is cut, so the limit counts
         // visible characters.
         std::string s;
         for (int i = 0; i < 140; ++i) s += "e\u0301";
         return s;
     }() + "\"}]"),
     {note({100, 200}, [] {
          std::string s;
          for (int i = 0; i < 140; ++i) s += "e\u0301";
          return s;
      }(), 0)}},
    {"OtherMembersIgnored", fenced(R"([{"type":"circle","box":[100,100,300,400],"color":"red","id":"x"}])"),
     {circle(150, 240, 150, 160, 0)}},
};

// The table is complete by now because objects in one source file are initialised in the order
// they are written. The lambda replaces the default numeric suffix with the row's name.
INSTANTIATE_TEST_SUITE_P(Cases, PageMarksRead, ::testing::ValuesIn(kMarksCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PageMarksLimit, FirstTwentyFourOfThirty) {
    std::string list = "[";
    // The comma goes before each element but the first; a trailing one would make the list invalid
    // JSON and leave no marks.
    for (int i = 0; i < 30; ++i) list += std::string(i ? "," : "") + R"({"type":"box","box":[0,0,10,10]})";
    list += "]";
    std::vector<PageMark> marks = PageMarks::marksIn(fenced(list), kRegion, kPageWidth);
    // Stops the test on a wrong count, since back() on an empty vector is undefined. Index 23 then
    // shows that the first 24 elements were kept.
    ASSERT_EQ(marks.size(), PageMarks::limit);
    EXPECT_EQ(marks.back().index, 23);
}

TEST(PageMarksLimit, SkippedElementsDoNotCountTowardTheLimit) {
    // The unknown element takes index 0 but no place among the 24. If elements were counted
    // instead of marks, the last index would be 23.
    std::string list = R"([{"type":"hologram"})";
    for (int i = 0; i < 24; ++i) list += R"(,{"type":"box","box":[0,0,10,10]})";
    list += "]";
    std::vector<PageMark> marks = PageMarks::marksIn(fenced(list), kRegion, kPageWidth);
    ASSERT_EQ(marks.size(), 24u);
    EXPECT_EQ(marks.front().index, 1);
    EXPECT_EQ(marks.back().index, 24);
}

TEST(PageMarksRaw, BodyOfTheLastClosedFence) {
    // Only the line breaks next to the fence lines are dropped; leading spaces and tabs stay. A
    // closed fence with nothing in it gives an empty string, while no closed marks fence gives
    // nullopt.
    EXPECT_EQ(PageMarks::rawIn("a\n```marks\n  one\n\ttwo\n```\n"), "  one\n\ttwo");
    EXPECT_EQ(PageMarks::rawIn("```marks\n```"), "");
    EXPECT_EQ(PageMarks::rawIn("```marks\nfirst\n```\n```marks\nsecond\n```  done"), "second");
    EXPECT_EQ(PageMarks::rawIn("```marks\nfirst\n```\n```marks\nunclosed"), "first");
    EXPECT_EQ(PageMarks::rawIn("```text\n```marks\n```\n"), std::nullopt);
    EXPECT_EQ(PageMarks::rawIn("no fence"), std::nullopt);
    EXPECT_EQ(PageMarks::rawIn(""), std::nullopt);
}

// nlohmann refuses the whole document for one number beyond the double
// range; the marks reader judges that number alone.
TEST(PageMarksJSON, OverflowingNumberRefusedByNlohmannReadHere) {
    const std::string body = R"([{"type":"box","box":[1e400,0,10,10]},{"type":"box","box":[0,0,10,10]}])";
    EXPECT_FALSE(json::parse(body).has_value());
    auto read = json::parseKeepingOverflow(body);
    ASSERT_TRUE(read.has_value());
    // 1e400 is above the largest double, about 1.8e308, and is kept as infinity so that the rest
    // of the array survives. marksIn then drops that one box, and its neighbour keeps index 1.
    EXPECT_TRUE(std::isinf((*read)[0]["box"][0].get<double>()));
    EXPECT_EQ(PageMarks::marksIn(fenced(body), kRegion, kPageWidth), std::vector<PageMark>{box(100, 200, 5, 4, 1)});
}

TEST(PageMarksJSON, ReadsAsNlohmannOtherwise) {
    const std::vector<std::string> documents = {
        R"({"a":[1,-2,3.5,1e2,-0,18446744073709551615,18446744073709551616,-9223372036854775809],"b":"\u00e9\ud83d\ude00\n","a":null})",
        "\xEF\xBB\xBF [true, false, null, {}, [], \"\"] ",
        R"([1e-400, 0.5E+3])",
    };
    for (const std::string& d : documents) {
        auto ours = json::parseKeepingOverflow(d);
        auto theirs = json::parse(d);
        ASSERT_TRUE(ours && theirs) << d;
        // Comparing the dumped text also tells an integer from a floating-point number, which ==
        // between JSON values would treat as equal.
        EXPECT_EQ(ours->dump(), theirs->dump()) << d;
    }
    // Among these are lone surrogate halves, a raw control character, a byte that is not UTF-8, a
    // leading zero and trailing commas. Both readers must refuse each one.
    const std::vector<std::string> refused = {
        "",      "[",        "[1,]",   "{\"a\"}", "[01]",     "[1.]",   "[.5]",    "[+1]", "[\"\\ud800\"]",
        "[\"\\udc00\"]", "[\"\x01\"]", "[\"\xff\"]", "[nul]", "[1] x", "{\"a\":1,}", "[\"\\x\"]", "[-]", "[1e]",
    };
    for (const std::string& d : refused) {
        EXPECT_FALSE(json::parseKeepingOverflow(d).has_value()) << d;
        EXPECT_FALSE(json::parse(d).has_value()) << d;
    }
    // 512 nested arrays are the deepest accepted; the extra pair below makes 513.
    std::string deep(512, '[');
    deep += std::string(512, ']');
    EXPECT_TRUE(json::parseKeepingOverflow(deep).has_value());
    EXPECT_FALSE(json::parseKeepingOverflow("[" + deep + "]").has_value());
}

// nlohmann takes a NUL byte for the end of the text; the text after it is
// still part of the document, so this is not JSON.
TEST(PageMarksJSON, TextAfterNulRefused) {
    // The length is given because the constructor would otherwise stop at the NUL and drop the x.
    const std::string document("[1]\0x", 5);
    EXPECT_TRUE(json::parse(document).has_value());
    EXPECT_FALSE(json::parseKeepingOverflow(document).has_value());
}

TEST(PageMark, KindAndSummary) {
    const PageRect area{0, 0, 10, 10};
    const std::vector<std::tuple<PageMark::Shape, std::string, std::string>> cases = {
        {PageMark::Circle{area}, "circle", "Claude circled part of the page"},
        {PageMark::Underline{area}, "underline", "Claude underlined part of the page"},
        {PageMark::Arrow{{0, 0}, {1, 1}}, "arrow", "Claude drew an arrow"},
        {PageMark::Note{{0, 0}, "Check this"}, "note", "Claude's note: Check this"},
        {PageMark::Highlight{area}, "highlight", "Claude highlighted part of the page"},
        {PageMark::Box{area}, "box", "Claude drew a box on the page"},
        {PageMark::Strike{area}, "strike", "Claude struck through part of the page"},
    };
    for (const auto& [shape, kind, summary] : cases) {
        PageMark mark(shape, 0, "");
        EXPECT_EQ(mark.kind(), kind);
        EXPECT_EQ(mark.summary(), summary);
    }
}

TEST(PageMark, EqualityAndHashCoverEveryField) {
    PageMark a(PageMark::Box{{0, 0, 10, 10}}, 1, "m1");
    EXPECT_EQ(a, PageMark(PageMark::Box{{0, 0, 10, 10}}, 1, "m1"));
    // Equal marks must hash alike, or unordered containers would lose them.
    EXPECT_EQ(std::hash<PageMark>{}(a), std::hash<PageMark>{}(PageMark(PageMark::Box{{0, 0, 10, 10}}, 1, "m1")));
    EXPECT_NE(a, PageMark(PageMark::Circle{{0, 0, 10, 10}}, 1, "m1"));
    EXPECT_NE(a, PageMark(PageMark::Box{{0, 0, 10, 10}}, 2, "m1"));
    EXPECT_NE(a, PageMark(PageMark::Box{{0, 0, 10, 10}}, 1, "m2"));
}

TEST(PagePoint, JSON) {
    EXPECT_EQ(PagePoint(1.5, -2).toJSON(), Json::parse(R"({"x":1.5,"y":-2})"));
    // The integer 3 is accepted as a coordinate and the extra member z is ignored, while a
    // missing, boolean or null coordinate throws.
    EXPECT_EQ(PagePoint::fromJSON(Json::parse(R"({"x":3,"y":4.25,"z":1})")), PagePoint(3, 4.25));
    EXPECT_THROW(PagePoint::fromJSON(Json::parse(R"({"x":3})")), JSONError);
    EXPECT_THROW(PagePoint::fromJSON(Json::parse(R"({"x":true,"y":1})")), JSONError);
    EXPECT_THROW(PagePoint::fromJSON(Json::parse(R"({"x":null,"y":1})")), JSONError);
    EXPECT_THROW(PagePoint::fromJSON(Json::parse("[1,2]")), JSONError);
    // JSON has no way to write infinity, so writing throws.
    EXPECT_THROW(PagePoint(std::numeric_limits<double>::infinity(), 0).toJSON(), JSONError);
}

}  // namespace
}  // namespace scrivlet
