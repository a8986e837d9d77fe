/*
 * Checks two pieces of page geometry against tables of worked cases. The first picks the part of a
 * page to send: a full-width band around the ink and the answers overlapping it, or the visible
 * part when there is no ink. The second clips a selection to the page and refuses it when too
 * little is left. Rectangles are written as x, y, width, height.
 */
#include "kit/Library.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace scrivlet {
namespace {

constexpr double kPageWidth = 1024;

struct RegionCase {
    const char* name;
    std::optional<PageRect> ink;
    std::vector<PageRect> replies;
    PageRect visible;
    double padding;
    SnapshotRegion expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const RegionCase& c, std::ostream* out) { *out << c.name; }

class SnapshotRegionTable : public ::testing::TestWithParam<RegionCase> {};

TEST_P(SnapshotRegionTable, PicksRegion) {
    const RegionCase& c = GetParam();
    EXPECT_EQ(snapshotRegion(c.ink, c.replies, c.visible, kPageWidth, c.padding), c.expected);
}

// The left edge 5 and width 700 differ from the page's on purpose: they must not appear in any
// expected region, which starts at 0 and is kPageWidth wide.
const PageRect kVisible{5, 300, 700, 900};
const PageRect kInk{100, 500, 300, 40};

// kInk spans 500 to 540, so padding of 36 gives 464 to 576, a height of 112. An answer counts only
// if it overlaps the ink itself, not the padding. One from 400 to 700 that does widens the band to
// 364 to 736, height 372. Ink beyond the page's sides cannot pull in an answer lying wholly out
// there. A top above the page is cut off: ink from 20 to 50 with padding 100 gives 0 to 150.
const std::vector<RegionCase> kRegionCases = {
    {"NoInkGivesVisiblePageAtFullWidth", std::nullopt, {}, kVisible, 36, {{0, 300, kPageWidth, 900}, "page"}},
    {"NegativeVisibleTopBecomesZero", std::nullopt, {}, {0, -40, 700, 900}, 36, {{0, 0, kPageWidth, 900}, "page"}},
    {"TinyVisibleHeightBecomesOne", std::nullopt, {}, {0, 10, 700, 0.5}, 36, {{0, 10, kPageWidth, 1}, "page"}},
    {"ZeroSizedInkIsNoInk", PageRect{10, 500, 0, 0}, {}, kVisible, 36, {{0, 300, kPageWidth, 900}, "page"}},
    {"NegativeSizedInkIsNoInk", PageRect{10, 500, -5, 0}, {}, kVisible, 36, {{0, 300, kPageWidth, 900}, "page"}},
    {"HorizontalLineIsInk", PageRect{100, 500, 200, 0}, {}, kVisible, 36, {{0, 464, kPageWidth, 72}, "region"}},
    {"VerticalLineIsInk", PageRect{100, 500, 0, 40}, {}, kVisible, 36, {{0, 464, kPageWidth, 112}, "region"}},
    {"BandAroundInk", kInk, {}, kVisible, 36, {{0, 464, kPageWidth, 112}, "region"}},
    {"AnswerTouchingInkEdgeDoesNotCount", kInk, {{0, 400, 100, 300}}, kVisible, 36,
     {{0, 464, kPageWidth, 112}, "region"}},
    {"AnswerTouchingInkTopDoesNotCount", kInk, {{100, 300, 300, 200}}, kVisible, 36,
     {{0, 464, kPageWidth, 112}, "region"}},
    {"OverlappingAnswerIsSentWhole", kInk, {{0, 400, 100.5, 300}}, kVisible, 36,
     {{0, 364, kPageWidth, 372}, "region"}},
    {"OnlyOverlappingAnswersCount", kInk, {{600, 0, 100, 2000}, {150, 520, 50, 200}, {0, 1000, 900, 50}}, kVisible, 36,
     {{0, 464, kPageWidth, 292}, "region"}},
    {"AnswerRightOfPageNeverCounts", PageRect{900, 500, 300, 40}, {{kPageWidth, 480, 300, 400}}, kVisible, 36,
     {{0, 464, kPageWidth, 112}, "region"}},
    {"AnswerLeftOfPageNeverCounts", PageRect{-50, 500, 100, 40}, {{-200, 450, 200, 300}}, kVisible, 36,
     {{0, 464, kPageWidth, 112}, "region"}},
    {"LargePaddingNearTopStartsAtZero", PageRect{100, 20, 100, 30}, {}, kVisible, 100,
     {{0, 0, kPageWidth, 150}, "region"}},
};

// The names become part of the test names, so each must be unique and contain only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SnapshotRegionTable, ::testing::ValuesIn(kRegionCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClampCase {
    PageRect rect;
    double minimum;
    std::optional<PageRect> expected;
};

TEST(ClampSelection, ClipsToThePageAndRefusesSmallResults) {
    // The page is 1024 by 2000. A rectangle from -20 to 80 keeps a width of 80, which passes a
    // minimum of 10 but not 90. A side equal to the minimum passes; a height of 49 against 50 does
    // not. With a minimum of 0, a rectangle starting exactly at the right edge survives with zero
    // width, while one beyond it is refused.
    const std::vector<ClampCase> cases = {
        {{-20, 10, 100, 50}, 10, PageRect{0, 10, 80, 50}},
        {{-20, 10, 100, 50}, 90, std::nullopt},
        {{0, 0, 80, 50}, 50, PageRect{0, 0, 80, 50}},
        {{0, -30, 80, 79}, 50, std::nullopt},
        {{1000, 1990, 100, 100}, 5, PageRect{1000, 1990, 24, 10}},
        {{1100, 10, 50, 50}, 0, std::nullopt},
        {{10, 2100, 50, 50}, 0, std::nullopt},
        {{1024, 10, 50, 50}, 0, PageRect{1024, 10, 0, 50}},
    };
    for (const ClampCase& c : cases) {
        std::optional<PageRect> clamped = clampSelection(c.rect, kPageWidth, 2000, c.minimum);
        EXPECT_EQ(clamped, c.expected) << c.rect.x << "," << c.rect.y << "," << c.rect.width << "," << c.rect.height
                                       << " minimum " << c.minimum;
    }
}

}  // namespace
}  // namespace scrivlet
