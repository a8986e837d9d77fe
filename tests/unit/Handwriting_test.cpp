// Handwriting: thinning, skeleton following and simplification on synthetic
// grids; tracing and layout over a fake glyph table; one real font under a
// private fontconfig configuration, and none at all.

#include "kit/Handwriting.h"
#include "support/FakeGlyphs.h"
#include "support/Paths.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace scrivlet;
using namespace scrivlet::testing;
using P = Handwriting::IntPoint;

namespace {

// Cells are stored row by row, so (x, y) is at y * width + x; 1 is ink and 0 is not. This is the
// layout that thin and follow work on, and thin changes the cells in place.
struct Grid {
    std::vector<uint8_t> cells;
    int width = 0;
    int height = 0;
};

// "#" is ink, anything else is not; all rows the same length.
Grid grid(const std::vector<std::string>& rows) {
    Grid g;
    g.height = static_cast<int>(rows.size());
    // The first row sets the width, so there must be at least one row. Rows are appended without
    // padding, and a shorter one would shift the cells after it.
    g.width = static_cast<int>(rows.front().size());
    for (const auto& row : rows)
        for (char c : row) g.cells.push_back(c == '#' ? 1 : 0);
    return g;
}

std::vector<std::string> picture(const Grid& g) {
    std::vector<std::string> rows;
    for (int y = 0; y < g.height; ++y) {
        std::string row;
        for (int x = 0; x < g.width; ++x) row += g.cells[static_cast<size_t>(y) * g.width + x] ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

// Writes each path as bracketed points, such as [(0,0)(1,0)], so a comparison also covers the
// order of the paths and their direction.
std::string show(const std::vector<std::vector<P>>& paths) {
    std::string out;
    for (const auto& path : paths) {
        out += "[";
        for (const auto& p : path) out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
        out += "]";
    }
    return out;
}

size_t inkCount(const Grid& g) { return static_cast<size_t>(std::count(g.cells.begin(), g.cells.end(), 1)); }

// A stroke one cell wide may step sideways but doesn't fill a square of four cells. The loops stop
// one short of the last row and column because each test looks one cell right and down.
bool hasTwoByTwoBlock(const Grid& g) {
    auto at = [&](int x, int y) { return g.cells[static_cast<size_t>(y) * g.width + x] != 0; };
    for (int y = 0; y + 1 < g.height; ++y)
        for (int x = 0; x + 1 < g.width; ++x)
            if (at(x, y) && at(x + 1, y) && at(x, y + 1) && at(x + 1, y + 1)) return true;
    return false;
}

// A horizontal line of 19 cells on row 8 with a branch of `branch` cells going up from x = 9.
Grid lineWithBranch(int branch) {
    std::vector<std::string> rows(9, std::string(19, '.'));
    rows[8] = std::string(19, '#');
    for (int i = 1; i <= branch; ++i) rows[8 - i][9] = '#';
    return grid(rows);
}

}  // namespace

TEST(HandwritingSkeleton, FollowingSyntheticSkeletons) {
    struct Row {
        const char* what;
        std::vector<std::string> rows;
        std::string paths;
    };
    // In the diagonal step, (0,0) and (1,1) touch at a corner but share the ink cell (1,0), and
    // the path goes through that cell. Counting the corner as well would give (0,0) two neighbours
    // and leave no loose end to start from. The ring has 12 cells and 13 points, since the first
    // is repeated to close it.
    const std::vector<Row> rows = {
        {"a lone pixel is a dot of two equal points", {"...", ".#.", "..."}, "[(1,1)(1,1)]"},
        {"a short path between two loose ends is kept", {"###"}, "[(0,0)(1,0)(2,0)]"},
        {"a ring of degree-2 cells starts and ends at its first cell",
         {"####", "#..#", "#..#", "####"},
         "[(0,0)(1,0)(2,0)(3,0)(3,1)(3,2)(3,3)(2,3)(1,3)(0,3)(0,2)(0,1)(0,0)]"},
        {"a diagonal step joined through a side cell is not a second neighbour",
         {"##.", ".##"},
         "[(0,0)(1,0)(1,1)(2,1)]"},
        {"a diagonal line is followed corner to corner", {"#..", ".#.", "..#"}, "[(0,0)(1,1)(2,2)]"},
        {"nothing gives nothing", {"...", "..."}, ""},
    };
    for (const auto& row : rows) {
        Grid g = grid(row.rows);
        EXPECT_EQ(show(Handwriting::follow(g.cells, g.width, g.height)), row.paths) << row.what;
    }
}

TEST(HandwritingSkeleton, SpursUpToSixPointsAreDropped) {
    struct Row {
        int branch;        // cells above the line; the spur has branch + 1 points with the junction
        size_t paths;      // the two arms, plus the branch when kept
    };
    // Five cells plus the junction make six points and are dropped; six cells make seven and are
    // kept. The three-cell path in the test above is shorter still but survives, because it has
    // two loose ends and no junction.
    for (Row row : {Row{1, 2}, Row{5, 2}, Row{6, 3}, Row{7, 3}}) {
        Grid g = lineWithBranch(row.branch);
        auto paths = Handwriting::follow(g.cells, g.width, g.height);
        EXPECT_EQ(paths.size(), row.paths) << "branch of " << row.branch << ": " << show(paths);
        // The arms always survive: both run between a loose end and the junction at (9, 8).
        size_t arms = 0;
        // Nine cells plus the junction make ten points per arm. A path may run either way, so both
        // ends are checked. The longest branch here has eight points and can't be counted as an
        // arm.
        for (const auto& path : paths)
            if (path.size() == 10 && (path.back() == (P{9, 8}) || path.front() == (P{9, 8}))) ++arms;
        EXPECT_EQ(arms, 2u) << show(paths);
    }
}

TEST(HandwritingSkeleton, ThinningLeavesOnePixelWideStrokes) {
    // A bar five cells thick, and an "L" four cells thick, inside an empty margin.
    std::vector<std::string> bar(9, std::string(26, '.'));
    for (int y = 2; y < 7; ++y) bar[y].replace(3, 20, std::string(20, '#'));
    std::vector<std::string> ell(20, std::string(16, '.'));
    for (int y = 2; y < 18; ++y) ell[y].replace(2, 4, "####");
    for (int y = 14; y < 18; ++y) ell[y].replace(2, 12, std::string(12, '#'));

    // The bar has 100 ink cells and the L has 96, so the skeletons must stay under 33 and 32. A
    // single path from follow means that thinning left neither a break nor a side branch longer
    // than the spur limit.
    for (const auto& [what, rows] : {std::pair{"bar", bar}, std::pair{"L", ell}}) {
        Grid g = grid(rows);
        const size_t before = inkCount(g);
        Handwriting::thin(g.cells, g.width, g.height);
        EXPECT_FALSE(hasTwoByTwoBlock(g)) << what;
        EXPECT_LT(inkCount(g), before / 3) << what;
        auto paths = Handwriting::follow(g.cells, g.width, g.height);
        ASSERT_EQ(paths.size(), 1u) << what << ": " << show(paths);

        Grid again = g;
        Handwriting::thin(again.cells, again.width, again.height);
        EXPECT_EQ(picture(again), picture(g)) << what << " is stable once thinned";
    }

    // The bar's skeleton runs along its middle row for most of its length.
    Grid b = grid(bar);
    Handwriting::thin(b.cells, b.width, b.height);
    // The loop above has asserted exactly one path for the same grid, so front() has something to
    // return.
    auto line = Handwriting::simplify(Handwriting::follow(b.cells, b.width, b.height).front(), 0.9);
    ASSERT_EQ(line.size(), 2u);
    EXPECT_EQ(line[0].y, 4);
    EXPECT_EQ(line[1].y, 4);
    EXPECT_GE(std::abs(line[1].x - line[0].x), 14);

    // The L's skeleton has one corner near the inside of the bend.
    Grid l = grid(ell);
    Handwriting::thin(l.cells, l.width, l.height);
    auto corner = Handwriting::simplify(Handwriting::follow(l.cells, l.width, l.height).front(), 0.9);
    ASSERT_EQ(corner.size(), 3u);
    // 3.5 and 15.5 are the middle of columns 2 to 5 and rows 14 to 17, the square where the two
    // arms of the L overlap.
    EXPECT_NEAR(corner[1].x, 3.5, 1.5);
    EXPECT_NEAR(corner[1].y, 15.5, 1.5);
}

TEST(HandwritingSkeleton, ThinningKeepsALonePixelAndAThinLine) {
    Grid dot = grid({"...", ".#.", "..."});
    Handwriting::thin(dot.cells, dot.width, dot.height);
    EXPECT_EQ(inkCount(dot), 1u);
    // Strokes that are already one cell wide must not be worn away: the line keeps its end cells
    // too.
    Grid line = grid({".....", ".###.", "....."});
    Handwriting::thin(line.cells, line.width, line.height);
    EXPECT_EQ(picture(line), (std::vector<std::string>{".....", ".###.", "....."}));
}

TEST(HandwritingSkeleton, Simplification) {
    using Path = Handwriting::Path;
    struct Row {
        const char* what;
        std::vector<P> points;
        double tolerance;
        Path kept;
    };
    // A point is kept only when it is further from the chord than the tolerance: (2,1) is 1 away
    // from the line (0,0)-(4,0), so 1.0 drops it and 0.9 keeps it. In the tie, (1,1) and (3,1) are
    // equally far; once (1,1) splits the path, (3,1) is only about 0.63 from the new chord and
    // goes. The closed path has equal ends and so no chord; distance is taken from the start, and
    // (3,3) is found first.
    const std::vector<Row> rows = {
        {"two points are returned unchanged", {{3, 4}, {3, 4}}, 0.9, {{3, 4}, {3, 4}}},
        {"one point is returned unchanged", {{1, 2}}, 0.9, {{1, 2}}},
        {"a straight run keeps its two ends", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, 0.9, {{0, 0}, {4, 4}}},
        {"a point exactly at the tolerance is dropped", {{0, 0}, {2, 1}, {4, 0}}, 1.0, {{0, 0}, {4, 0}}},
        {"a point further off is kept", {{0, 0}, {2, 1}, {4, 0}}, 0.9, {{0, 0}, {2, 1}, {4, 0}}},
        {"on a tie the earliest point wins",
         {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}},
         0.9,
         {{0, 0}, {1, 1}, {4, 0}}},
        {"a closed path measures from its start", {{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}}, 0.9,
         {{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}}},
    };
    for (const auto& row : rows) EXPECT_EQ(Handwriting::simplify(row.points, row.tolerance), row.kept) << row.what;
}

// ---------------------------------------------------------------- tracing and layout over fake glyphs

namespace {

constexpr double kBar = FakeGlyphs::kBarColumn / 96.0;  // where each fake stroke stands, in em

// Advances are in pixels of a 96-pixel em, so 48 is half an em. The characters x and U+20DD are
// left out of the table and serve as missing glyphs below.
std::unique_ptr<FakeGlyphs> fakeFont() {
    return std::make_unique<FakeGlyphs>(std::map<char32_t, FakeGlyphs::Entry>{
        {U'a', {1, 48, true}},     // half an em
        {U'b', {2, 96, true}},     // one em
        {U' ', {3, 24, false}},    // a quarter em, no ink
        {U'e', {4, 48, true}},
        {U'\u0301', {5, 0, true}},  // combining acute accent
    });
}

// The x of each stroke's first point, in page points.
std::vector<double> strokeStarts(const Handwriting::Written& written) {
    std::vector<double> xs;
    for (const auto& path : written.paths) xs.push_back(path.front().x);
    return xs;
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << what << " #" << i;
}

}  // namespace

TEST(HandwritingTrace, AGlyphIsPlacedInEmUnitsFromItsOriginAndTheAscentLine) {
    auto font = fakeFont();
    auto glyph = Handwriting::trace(font.get(), "a");
    EXPECT_DOUBLE_EQ(glyph.advance, 0.5);
    ASSERT_EQ(glyph.paths.size(), 1u);
    // The bar runs from the ascent line (y 0) down to the baseline, one pixel short.
    EXPECT_EQ(glyph.paths[0], (Handwriting::Path{{kBar, 0}, {kBar, 69 / 96.0}}));

    // A glyph without ink keeps its own advance, here 24 / 96. A missing glyph and a missing font
    // both fall back to half an em with no strokes.
    auto space = Handwriting::trace(font.get(), " ");
    EXPECT_TRUE(space.paths.empty());
    EXPECT_DOUBLE_EQ(space.advance, 0.25);
    auto missing = Handwriting::trace(font.get(), "x");
    EXPECT_TRUE(missing.paths.empty());
    EXPECT_DOUBLE_EQ(missing.advance, 0.5);
    auto none = Handwriting::trace(nullptr, "a");
    EXPECT_TRUE(none.paths.empty());
    EXPECT_DOUBLE_EQ(none.advance, 0.5);
}

TEST(HandwritingLayout, WordsLineUpWrapAndSkipSpaces) {
    Handwriting hand(fakeFont());
    // With a line height of one em, each line is L = 10 high, which the expected heights of 10 and
    // 20 rest on.
    ASSERT_DOUBLE_EQ(hand.lineHeight(), 1.0);
    const Handwriting::Point origin{100, 200};
    const double L = 10;
    struct Row {
        const char* what;
        const char* text;
        double width;
        std::vector<double> starts;  // stroke x's; each glyph's bar stands kBar em right of its pen
        std::vector<double> lines;   // each stroke's line, from the first stroke's y
        Handwriting::Size size;
    };
    const double s = L * kBar;
    // At size 10, a is 5 wide, b 10 and a space 2.5. In "ab ab" the pens are at 0, 5, 17.5 and
    // 22.5 and the text ends at 32.5. With a width of 20 the second word moves down, and the
    // reported width is that of one word, 15, without the gap. The first word on a line isn't
    // wrapped even when it is 50 wide. Empty text still takes the height of one line.
    const std::vector<Row> rows = {
        {"two words on one line", "ab ab", 1000, {100 + s, 105 + s, 117.5 + s, 122.5 + s}, {0, 0, 0, 0}, {32.5, 10}},
        {"a run of spaces is one gap", "  ab    ab ", 1000, {100 + s, 105 + s, 117.5 + s, 122.5 + s}, {0, 0, 0, 0},
         {32.5, 10}},
        {"the second word wraps to origin x one line lower", "ab ab", 20, {100 + s, 105 + s, 100 + s, 105 + s},
         {0, 0, 1, 1}, {15, 20}},
        {"a word wider than the line stays on the first line", "bbbbb", 20,
         {100 + s, 110 + s, 120 + s, 130 + s, 140 + s}, {0, 0, 0, 0, 0}, {50, 10}},
        {"a missing glyph advances half an em and draws nothing", "axa", 1000, {100 + s, 110 + s}, {0, 0}, {15, 10}},
        {"a cluster is one character with its first glyph", "e\u0301a", 1000, {100 + s, 105 + s}, {0, 0}, {10, 10}},
        {"an empty text", "", 1000, {}, {}, {0, 10}},
        {"spaces only", "    ", 1000, {}, {}, {0, 10}},
    };
    for (const auto& row : rows) {
        auto written = hand.write(row.text, origin, L, row.width);
        expectNear(strokeStarts(written), row.starts, row.what);
        std::vector<double> lines;
        // Each bar begins on the ascent line, so its distance from origin.y divided by L is the
        // line index itself.
        for (const auto& path : written.paths) lines.push_back((path.front().y - origin.y) / L);
        expectNear(lines, row.lines, row.what);
        EXPECT_NEAR(written.size.width, row.size.width, 1e-9) << row.what;
        EXPECT_NEAR(written.size.height, row.size.height, 1e-9) << row.what;
    }
}

TEST(HandwritingLayout, EachCharacterIsTracedOnceAndClustersAreTheirOwnEntries) {
    auto font = fakeFont();
    // The pointer is taken before the font is moved into hand, which then owns it; it is valid
    // only while hand lives.
    FakeGlyphs* fake = font.get();
    Handwriting hand(std::move(font));
    hand.write("aaa a", {0, 0}, 10, 1000);
    hand.write("a", {0, 0}, 10, 1000);
    EXPECT_EQ(fake->draws.load(), 2) << "one bitmap for every a, one for the space";
    // "e" + accent is a different character from "e": traced once more, and
    // the cluster with a code point the font lacks is missing as a whole.
    hand.glyph("e");
    hand.glyph("e\u0301");
    // Two more than before: one for e and one for the cluster, whose accent gets no bitmap of its
    // own.
    EXPECT_EQ(fake->draws.load(), 4);
    EXPECT_DOUBLE_EQ(hand.glyph("a\u20DD").advance, 0.5);
    // An a alone also advances half an em, so it takes the empty paths to prove that the whole
    // cluster counts as missing.
    EXPECT_TRUE(hand.glyph("a\u20DD").paths.empty());
}

// ---------------------------------------------------------------- a real font

class HandwritingRealFont : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests can rely on config being
    // set.
    void SetUp() override {
        std::string why;
        config = writePinnedFontConfig(dir.path(), why);
        if (config.empty()) GTEST_SKIP() << why;
    }
    std::unique_ptr<Handwriting> make(const std::vector<std::string>& names) {
        return std::make_unique<Handwriting>(GlyphRasterizer::open(names, config));
    }

    TempDir dir;
    std::string config;
};

TEST_F(HandwritingRealFont, TheFontIsChosenByPostScriptNameWithHelveticaLast) {
    struct Row {
        std::vector<std::string> names;
        const char* obtained;
    };
    // Names are tried in order, absent ones are passed over and letter case is ignored. When none
    // fits, or the list is empty, the last resort is Helvetica, for which this configuration
    // supplies NimbusSans-Regular.
    const std::vector<Row> rows = {
        {{"MarkerFelt-Thin", "Noteworthy-Bold", "ChalkboardSE-Regular", "ComicNeue-Regular", "Helvetica"},
         "ComicNeue-Regular"},
        {Handwriting::sharedFontNames(), "DancingScript-Bold"},
        {{"comicneue-light"}, "ComicNeue-Light"},
        {{"MarkerFelt-Thin", "Not-A-Font"}, "NimbusSans-Regular"},
        {{}, "NimbusSans-Regular"},
    };
    for (const auto& row : rows) EXPECT_EQ(make(row.names)->fontName(), row.obtained) << row.names.size();
}

TEST_F(HandwritingRealFont, LettersTraceToPlausibleStrokesTheSameEachTime) {
    auto hand = make({"ComicNeue-Regular"});
    ASSERT_EQ(hand->fontName(), "ComicNeue-Regular");
    // (ascender + descender + line gap) / units per em of Comic Neue.
    EXPECT_NEAR(hand->lineHeight(), 1.15, 0.01);

    struct Row {
        const char* letter;
        size_t strokes;
        double minX, maxX, minY, maxY;  // bounding box in em, within 0.06
    };
    // y grows downwards from the ascent line, so the bar of the T is at 0.26 and its foot at 0.85.
    // The T has three strokes because the bar is split where the stem joins it; the i has a stem
    // and a dot.
    const std::vector<Row> rows = {
        {"l", 1, 0.10, 0.10, 0.25, 0.86},
        {"o", 1, 0.06, 0.46, 0.44, 0.84},
        {"i", 2, 0.10, 0.11, 0.27, 0.86},
        {"T", 3, 0.05, 0.46, 0.26, 0.85},
    };
    for (const auto& row : rows) {
        auto glyph = hand->glyph(row.letter);
        EXPECT_EQ(glyph.paths.size(), row.strokes) << row.letter;
        double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
        for (const auto& path : glyph.paths) {
            EXPECT_GE(path.size(), 2u) << row.letter;
            for (const auto& p : path) {
                minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
                minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
            }
        }
        EXPECT_NEAR(minX, row.minX, 0.06) << row.letter;
        EXPECT_NEAR(maxX, row.maxX, 0.06) << row.letter;
        EXPECT_NEAR(minY, row.minY, 0.06) << row.letter;
        EXPECT_NEAR(maxY, row.maxY, 0.06) << row.letter;
    }
    // The o is one closed ring.
    auto o = hand->glyph("o").paths.front();
    EXPECT_EQ(o.front(), o.back());

    auto first = hand->write("Sync: stream or queue?", {110, 150}, 46, 4000);
    auto second = make({"ComicNeue-Regular"})->write("Sync: stream or queue?", {110, 150}, 46, 4000);
    EXPECT_EQ(first.paths, second.paths);
    EXPECT_EQ(first.size, second.size);
    // Two empty results would also be equal; this rules them out.
    EXPECT_GT(first.paths.size(), 15u);
}

// ---------------------------------------------------------------- no font

TEST(HandwritingWithoutAnyFont, SaysSoOnceNamingTheFontsItLookedFor) {
    TempDir dir;
    const std::string config = writeEmptyFontConfig(dir.path());
    ASSERT_FALSE(config.empty());
    // fontconfig's own variable, as a machine without fonts would have it.
    ScopedEnv noFonts("FONTCONFIG_FILE", config);
    ::testing::internal::CaptureStderr();
    // This constructor gets no configuration argument, so the environment variable has to be set
    // first. The capture is started earlier too, as the message may already appear during
    // construction.
    Handwriting hand({"MarkerFelt-Thin", "ComicNeue-Regular"});
    auto written = hand.write("Sync: stream or queue?", {110, 150}, 46, 4000);
    hand.write("iPad", {0, 0}, 32, 4000);
    hand.glyph("q");
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(hand.fontName(), "");
    EXPECT_EQ(hand.lineHeight(), 0);
    EXPECT_TRUE(written.paths.empty());
    EXPECT_EQ(linesContaining(log, "no usable font"), 1u) << log;
    // Helvetica isn't in the list passed in; it is added as the last choice and named in the
    // message.
    EXPECT_EQ(linesContaining(log, "MarkerFelt-Thin, ComicNeue-Regular, Helvetica"), 1u) << log;
}
