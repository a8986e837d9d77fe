// The sample tour's ids, its page of ink, the snapshot region and the
// picture test, and the sample answer's marks block, also without any font.

#include "kit/DemoTour.h"
#include "kit/Marks.h"
#include "platform/JSON.h"
#include "support/ChildProgram.h"
#include "support/FakeGlyphs.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

using namespace scrivlet;

namespace {

// Exercises the sample tour from its ids to the marks that point at its ink. The central path
// starts at the circled rectangle of DemoTour::ink(), which marksBlock() writes as thousandths of
// DemoTour::region() and PageMarks::marksIn() turns back into page points. Expected places are
// worked out from the ink itself, because the glyphs depend on the installed fonts. The ink is
// made once per process and shared from then on, so the run without fonts has to start this same
// program again as a child.
bool inside(const PageRect& inner, const PageRect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() && inner.maxY() <= outer.maxY();
}

// Splits at each newline and keeps empty pieces: "a\nb" gives two strings, "a\n" gives "a" and an
// empty one. A count of three for the marks block therefore also proves that no newline follows
// the closing fence.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

}  // namespace

TEST(DemoTour, NotebookIDs) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string id = DemoTour::newNotebookID();
        // 31 is the 7 characters of "nb_demo" plus 24 hex digits.
        EXPECT_EQ(id.size(), 31u) << id;
        EXPECT_TRUE(id.starts_with("nb_demo")) << id;
        // The search starts at index 7, behind the prefix, whose letters "n", "m" and "o" and
        // underscore are not hex digits. Capital digits would fail here too.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;
        EXPECT_TRUE(DemoTour::isTour(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20u);

    // A tour id is recognised by its prefix alone: "nb_demoX" counts although it is no generated
    // id. The prefix has to stand at the very start and in small letters.
    for (auto [id, tour] : {std::pair{"nb_demo", true}, std::pair{"nb_demoX", true},
                            std::pair{"nb_0123456789abcdef0123456789abcdef", false}, std::pair{"", false},
                            std::pair{"NB_DEMO1", false}, std::pair{"xnb_demo", false}}) {
        EXPECT_EQ(DemoTour::isTour(id), tour) << id;
    }
}

TEST(DemoTour, TheSamplePageInk) {
    const auto& ink = DemoTour::ink();
    ASSERT_FALSE(ink.lines.empty());
    for (const auto& line : ink.lines) EXPECT_GE(line.size(), 2u);

    // The question starts at x 110 on the ascent line y 150; "queue?" is its last piece.
    EXPECT_TRUE(inside(ink.circled, ink.frame));
    // The bound is 165.2, which is 110 plus 55.2. The limits here are loose on purpose of the
    // font: height between 10 and 59.8, width above 69.
    EXPECT_GT(ink.circled.x, 110 + 4 * 46 * 0.3) << "right of \"Sync: stream or\"";
    EXPECT_GE(ink.circled.y, 150);
    EXPECT_GT(ink.circled.height, 10);
    EXPECT_LT(ink.circled.height, 46 * 1.3);
    EXPECT_GT(ink.circled.width, 46 * 1.5);

    // Two boxes of 33 points that start just inside their corner and overshoot it.
    for (double x : {110.0, 406.0}) {
        int found = 0;
        for (const auto& line : ink.lines) {
            // The start point picks the box out of the other strokes. With x 110 it must be
            // exactly (111, 264), while the other box starts at (407, 264).
            if (line.size() != 33 || line.front().x != x + 1 || line.front().y != 264) continue;
            ++found;
            EXPECT_DOUBLE_EQ(line.back().x, x + 2);
            EXPECT_DOUBLE_EQ(line.back().y, 259);
            // Each side takes 8 steps, so 4 sides and the start make 33 points. Point 4 is the
            // middle of the first side: between (x + 1, 264) and (x + 175, 262) lies (x + 88,
            // 263), and the bow of 1.5 brings y to 264.5.
            EXPECT_DOUBLE_EQ(line[4].x, x + 88);  // halfway along the top side, bowed down 1.5
            EXPECT_DOUBLE_EQ(line[4].y, 264.5);
            EXPECT_DOUBLE_EQ(line[8].x, x + 175);
            EXPECT_DOUBLE_EQ(line[8].y, 262);
        }
        // Exactly one match, so a missing box and a box drawn twice both fail.
        EXPECT_EQ(found, 1) << "box at " << x;
    }
    // The arrow: an 11-point wavy shaft and a two-stroke head at (392, 305).
    const size_t n = ink.lines.size();
    // The size is unsigned, so with fewer than three strokes n - 3 would wrap round to a huge
    // index. The arrow is expected as the last three strokes.
    ASSERT_GE(n, 3u);
    const auto& shaft = ink.lines[n - 3];
    ASSERT_EQ(shaft.size(), 11u);
    EXPECT_DOUBLE_EQ(shaft.front().x, 300);
    EXPECT_DOUBLE_EQ(shaft.front().y, 305);
    // Index 5 is the middle of 11 points, and halfway from 300 to 392 is 346. The wave crosses the
    // straight line there, so y is back at 305 apart from rounding.
    EXPECT_NEAR(shaft[5].x, 346, 1e-9);
    EXPECT_NEAR(shaft[5].y, 305, 1e-9);
    // Both head strokes end on the tip, one coming from 8 above it and the other from 9 below.
    EXPECT_EQ(ink.lines[n - 2], (Handwriting::Path{{380, 297}, {392, 305}}));
    EXPECT_EQ(ink.lines[n - 1], (Handwriting::Path{{381, 314}, {392, 305}}));

    // The frame holds every point and touches the extremes.
    EXPECT_LE(ink.frame.x, 109);  // the first box's left side
    // 348 is the lower edge of the boxes, whose top side lies at 262.
    EXPECT_GE(ink.frame.maxY(), 262 + 86);
}

TEST(DemoTour, TheInkIsMadeOnceEvenWhenFirstAskedFromSeveralThreads) {
    std::vector<const DemoTour::Ink*> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector keeps its size, so no lock is needed. The
    // index is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &DemoTour::ink(); });
    for (auto& t : threads) t.join();
    // Addresses are compared, not contents: two equal inks made by two threads would fail.
    for (auto* ink : seen) EXPECT_EQ(ink, seen.front());
}

TEST(DemoTour, RegionIsAFullWidthBandAroundTheFrame) {
    struct Row {
        PageRect frame;
        PageRect region;
    };
    // The band reaches 38.5 above and below the frame and is cut off at the page's top. The first
    // row gives 160 - 38.5 = 121.5 and 189 + 77 = 266. In the second, 20 - 38.5 falls below 0, so
    // the band starts at 0 and ends at 30 + 38.5 = 68.5.
    for (Row row : {Row{{109, 160, 474, 189}, {0, 121.5, 1024, 266}},
                    Row{{50, 20, 10, 10}, {0, 0, 1024, 68.5}},
                    Row{{50, 38.5, 10, 10}, {0, 0, 1024, 87}},
                    Row{{0, 0, 0, 0}, {0, 0, 1024, 38.5}}}) {
        EXPECT_EQ(DemoTour::region(row.frame), row.region) << row.frame.y;
    }
    EXPECT_EQ(DemoTour::region(), DemoTour::region(DemoTour::ink().frame));
}

TEST(DemoTour, PicturesWithTheRegionsProportions) {
    const double ratio = DemoTour::pageWidth / DemoTour::region().height;
    // Gives the pixel width that fits a height, stretched by the factor. A region 266 high has a
    // ratio of about 3.85, so a height of 532 gives 2048.
    auto wide = [&](double height, double factor) {
        return static_cast<int64_t>(std::llround(ratio * height * factor));
    };
    struct Row {
        int64_t width;
        int64_t height;
        bool sample;
    };
    // The accepted deviation lies between 3.9 and 4.1 percent either way. Those rows use a height
    // of 2000 so that rounding the width to a whole pixel cannot push them across the limit. Two
    // negative sizes divide to a fitting positive ratio, so the sign has to be looked at
    // separately.
    const std::vector<Row> rows = {
        {0, 100, false},
        {100, 0, false},
        {-2048, -532, false},
        {wide(266, 1), 266, true},
        {wide(532, 1), 532, true},
        {wide(2000, 1), 2000, true},
        {wide(2000, 1.039), 2000, true},
        {wide(2000, 0.961), 2000, true},
        {wide(2000, 1.041), 2000, false},
        {wide(2000, 0.959), 2000, false},
        {1024, 1024, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DemoTour::looksLikeSamplePage(row.width, row.height), row.sample) << row.width << "x" << row.height;
}

TEST(DemoTour, TheMarksBlock) {
    const std::string block = DemoTour::marksBlock();
    auto parts = lines(block);
    ASSERT_EQ(parts.size(), 3u) << block;
    EXPECT_EQ(parts[0], "```marks");
    EXPECT_EQ(parts[2], "```");
    EXPECT_EQ(DemoTour::marksBlock(), block) << "the same every time";

    auto value = json::parse(parts[1]);
    ASSERT_TRUE(value && value->is_object());
    // Parsing and dumping again gives the same text only if the block is already in the form that
    // dump writes.
    EXPECT_EQ(json::dump(*value), parts[1]) << "compact, keys sorted";
    const Json& marks = (*value)["marks"];
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[0]["type"], "circle");
    EXPECT_EQ(marks[1]["type"], "arrow");
    EXPECT_EQ(marks[2]["type"], "note");
    EXPECT_EQ(marks[2]["text"], "you already have half of this");
    EXPECT_NE(parts[1].find(R"({"at":[)"), std::string::npos);
    EXPECT_NE(parts[1].find(R"(,"text":"you already have half of this","type":"note"})"), std::string::npos);
    for (const auto& mark : marks) {
        for (const auto& [key, member] : mark.items()) {
            // Coordinates are the array members; "type" and "text" are strings and are passed
            // over.
            if (!member.is_array()) continue;
            for (const auto& n : member) EXPECT_TRUE(n.is_number_integer()) << key;
        }
    }

    // Thousandths of the region, rounded half away from zero.
    const PageRect c = DemoTour::ink().circled;
    const PageRect r = DemoTour::region();
    auto X = [](double v) { return std::llround(v * 1000 / 1024); };
    // Places count from the region's top, unlike sizes. With a region at 121.5 and 266 high, y 188
    // becomes 66.5 * 1000 / 266 = 250.
    auto Y = [&](double v) { return std::llround((v - r.y) * 1000 / r.height); };
    // The note stands 96 right of the circled word but no further than 704. A right edge at 300
    // puts it at 396, and one at 650 at 704 instead of 746.
    const double nx = std::min(704.0, c.x + c.width + 96);
    // The height is scaled without Y, because taking off the region's top would be wrong for a
    // length.
    EXPECT_EQ(marks[0]["box"], Json::array({X(c.x), Y(c.y), X(c.width), std::llround(c.height * 1000 / r.height)}));
    EXPECT_EQ(marks[1]["from"], Json::array({X(nx - 12), Y(c.y + 16)}));
    EXPECT_EQ(marks[1]["to"], Json::array({X(c.x + c.width + 22), Y(c.y + c.height / 2)}));
    EXPECT_EQ(marks[2]["at"], Json::array({X(nx), Y(c.y - 4)}));
}

TEST(DemoTour, TheMarksReadBackLandOnTheCircledWords) {
    const PageRect c = DemoTour::ink().circled;
    auto marks = PageMarks::marksIn("Some answer.\n\n" + DemoTour::marksBlock() + "\n\nMore.", DemoTour::region(),
                                    DemoTour::pageWidth);
    ASSERT_EQ(marks.size(), 3u);
    // One thousandth of the region is about a point across and a quarter point down.
    constexpr double kSlack = 1.1;

    const auto* circle = std::get_if<PageMark::Circle>(&marks[0].shape);
    ASSERT_NE(circle, nullptr);
    EXPECT_NEAR(circle->area.x, c.x, kSlack);
    EXPECT_NEAR(circle->area.y, c.y, kSlack);
    // Here the rounding of x and of width add up, at most 0.512 points each, which still stays
    // under the slack.
    EXPECT_NEAR(circle->area.maxX(), c.maxX(), kSlack);
    EXPECT_NEAR(circle->area.maxY(), c.maxY(), kSlack);

    const double noteX = std::min(704.0, c.maxX() + 96);
    const auto* arrow = std::get_if<PageMark::Arrow>(&marks[1].shape);
    ASSERT_NE(arrow, nullptr);
    EXPECT_NEAR(arrow->from.x, noteX - 12, kSlack);
    EXPECT_NEAR(arrow->from.y, c.y + 16, kSlack);
    EXPECT_NEAR(arrow->to.x, c.maxX() + 22, kSlack) << "just right of the circled word";
    EXPECT_NEAR(arrow->to.y, c.y + c.height / 2, kSlack) << "at its mid-height";

    const auto* note = std::get_if<PageMark::Note>(&marks[2].shape);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text, DemoTour::note);
    EXPECT_NEAR(note->at.x, noteX, kSlack);
    EXPECT_NEAR(note->at.y, c.y - 4, kSlack);
    // The index is the mark's position in the block, counted from 0.
    for (size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(marks[i].index, static_cast<int64_t>(i));
}

// The tour's ink is drawn once per process, so the fontless run is this test
// again in a process of its own, with fontconfig's own variable pointing at a
// configuration without fonts.
TEST(DemoTourWithoutAnyFont, MarksMeasuredFromMissingGlyphsAreLeftOut) {
    // The variable tells the two processes apart. Without it this is the parent, which starts the
    // child and judges its output; with it the checks further down run. It also keeps the child
    // from starting another child.
    if (std::getenv("SCRIVLET_TOUR_WITHOUT_FONTS") == nullptr) {
        scrivlet::testing::TempDir dir;
        const std::string config = scrivlet::testing::writeEmptyFontConfig(dir.path());
        ASSERT_FALSE(config.empty());
        char self[PATH_MAX] = {};
        // readlink writes no terminating zero, so the buffer is zeroed and its last byte held
        // back. A failure returns -1 and stops the test here.
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        scrivlet::testing::Captured run =
            scrivlet::testing::runProgram({self, "--gtest_filter=DemoTourWithoutAnyFont.*"}, "",
                                          {"FONTCONFIG_FILE=" + config, "SCRIVLET_TOUR_WITHOUT_FONTS=1"});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // A filter that matches nothing can also end with exit code 0, so the summary has to show
        // that one test ran.
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        // The child asks for the ink several times, yet the warning comes once.
        EXPECT_EQ(scrivlet::testing::linesContaining(run.err, "no usable font"), 1u) << run.err;
        EXPECT_EQ(scrivlet::testing::linesContaining(run.err, "MarkerFelt-Thin"), 1u) << run.err;
        // The parent has its own fonts, so the checks below would not hold for it.
        return;
    }

    // What remains without glyphs is at least five strokes: two boxes, the arrow's shaft and the
    // two strokes of its head.
    const auto& ink = DemoTour::ink();
    EXPECT_EQ(ink.circled, PageRect()) << "nothing written to circle";
    // The drawn boxes and arrow are still there, and so is the region.
    EXPECT_GE(ink.lines.size(), 5u);
    // The boxes alone are 86 high, from 262 to 348, and the region adds its margin to that.
    EXPECT_GT(DemoTour::region().height, 86);

    const std::string block = DemoTour::marksBlock();
    auto parts = lines(block);
    ASSERT_EQ(parts.size(), 3u) << block;
    auto value = json::parse(parts[1]);
    ASSERT_TRUE(value && value->is_object()) << block;
    // The block keeps its fences and valid JSON, with an empty list in place of marks at a
    // meaningless spot.
    EXPECT_EQ((*value)["marks"], Json::array()) << block;
    EXPECT_TRUE(PageMarks::marksIn(block, DemoTour::region(), DemoTour::pageWidth).empty());
}
