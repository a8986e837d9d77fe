// The free area of each monitor, from the desktop's bars as the X server
// has them: dock windows and the room their struts reserve, else the work
// area, else nothing to tell.

#include "app/ui/FreeArea.h"

#include <gtest/gtest.h>

#include <ostream>

// PrintTo must share QRect's namespace for GoogleTest to find it. That is the global one, unless
// Qt was built with a namespace of its own; the macros cover both.
QT_BEGIN_NAMESPACE
void PrintTo(const QRect& r, std::ostream* out) {
    *out << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
}
QT_END_NAMESPACE

namespace scrivlet::ui {
namespace {

// A strut from the root's edges, holding the span [start, end] along that edge.
ReservedRoom topRoom(uint32_t room, uint32_t start, uint32_t end) {
    ReservedRoom r;
    r.top = room, r.topStartX = start, r.topEndX = end;
    return r;
}
// The room is counted from the bottom of the root, not of the monitor. For a bar starting at y 696
// on the 720 px laptop beside the 1080 px monitor it is 1080 - 696 = 384, although the bar is only
// 24 px tall.
ReservedRoom bottomRoom(uint32_t room, uint32_t start, uint32_t end) {
    ReservedRoom r;
    r.bottom = room, r.bottomStartX = start, r.bottomEndX = end;
    return r;
}
// For the side edges the span runs along y. Ends are inclusive, so a bar over the full 1080 px has
// the span 0 to 1079.
ReservedRoom leftRoom(uint32_t room, uint32_t start, uint32_t end) {
    ReservedRoom r;
    r.left = room, r.leftStartY = start, r.leftEndY = end;
    return r;
}
ReservedRoom rightRoom(uint32_t room, uint32_t start, uint32_t end) {
    ReservedRoom r;
    r.right = room, r.rightStartY = start, r.rightEndY = end;
    return r;
}

using Areas = std::vector<std::optional<QRect>>;

// A 1280x720 laptop with a 1920x1080 monitor at its right (the root
// 3200x1080), and the other way round: a 1280x800 laptop at the left of a
// 1920x1080 monitor.
const std::vector<QRect> laptopAtLeft = {{0, 0, 1280, 720}, {1280, 0, 1920, 1080}};
const std::vector<QRect> laptop800AtLeft = {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
// The widths add up and the taller monitor gives the height, so below the shorter laptop there is
// a strip of the root that no monitor shows: 360 px for the 720 px laptop, 280 px for the 800 px
// one.
const QSize wide(3200, 1080);

TEST(FreeArea, EachMonitorLosesTheBarsAlongItsEdges) {
    struct Case {
        const char* name;
        std::vector<QRect> monitors;
        DesktopBars bars;
        // One entry for each monitor, in the same order. nullopt means that nothing tells about
        // the monitor, which differs from a full rectangle, where bars are known but none touches
        // it. A dock that isn't a bar doesn't count as known: the work area is asked next, and
        // without one the answer is nullopt.
        Areas expected;
    };
    // In the first case the laptop keeps 696 - 25 = 671 px between its bars, and the right monitor
    // stays whole although the work area would cut it: bars go before the work area. The strut of
    // 4294967272 is -24 wrapped to 32 bits, so the bar's own 48 px count, giving x 1328 and width
    // 1872. Where strut and window are both usable, the larger room wins: 36 px reserved over a 28
    // px bar leaves 900 - 36 = 864.
    const std::vector<Case> cases = {
        {"MATE on the laptop: a top and a bottom bar, struts written right, the monitor without bars whole",
         laptopAtLeft,
         {wide,
          {{{0, 0, 1280, 25}, topRoom(25, 0, 1279)}, {{0, 696, 1280, 24}, bottomRoom(1080 - 696, 0, 1279)}},
          QRect(0, 25, 3200, 1031)},
         {QRect(0, 25, 1280, 671), QRect(1280, 0, 1920, 1080)}},
        {"LXQt's 56 px bottom bar on the right monitor", laptop800AtLeft,
         {wide, {{{1280, 1024, 1920, 56}, bottomRoom(56, 1280, 3199)}}, QRect(0, 0, 3200, 1024)},
         {QRect(0, 0, 1280, 800), QRect(1280, 0, 1920, 1024)}},
        {"a side bar's strut written for the wrong monitor (mate-panel's -24): its own rectangle",
         laptop800AtLeft,
         {wide, {{{1280, 0, 48, 1080}, leftRoom(4294967272u, 0, 1079)}}, QRect(0, 0, 3200, 1080)},
         {QRect(0, 0, 1280, 800), QRect(1328, 0, 1872, 1080)}},
        {"a side bar with a strut written right, from the root's left edge", laptop800AtLeft,
         {wide, {{{1280, 0, 48, 1080}, leftRoom(1328, 0, 1079)}}, std::nullopt},
         {QRect(0, 0, 1280, 800), QRect(1328, 0, 1872, 1080)}},
        {"a bottom strut counted from the monitor's edge, not the root's: its own rectangle", laptopAtLeft,
         {wide, {{{0, 696, 1280, 24}, bottomRoom(24, 0, 1279)}}, std::nullopt},
         {QRect(0, 0, 1280, 696), QRect(1280, 0, 1920, 1080)}},
        {"a bar that reserves no room (trayer): its own rectangle", {{0, 0, 1280, 900}},
         {{1280, 900}, {{{1180, 876, 100, 24}, std::nullopt}}, std::nullopt},
         {QRect(0, 0, 1280, 876)}},
        {"a strut that reserves more than the bar is tall", {{0, 0, 1280, 900}},
         {{1280, 900}, {{{0, 872, 1280, 28}, bottomRoom(36, 0, 1279)}}, std::nullopt},
         {QRect(0, 0, 1280, 864)}},
        {"a bar on the right edge of the right monitor", laptopAtLeft,
         {wide, {{{3200 - 40, 0, 40, 1080}, rightRoom(40, 0, 1079)}}, std::nullopt},
         {QRect(0, 0, 1280, 720), QRect(1280, 0, 1880, 1080)}},
        {"a bar that spans two monitors", {{0, 0, 1280, 900}, {1280, 0, 1280, 900}},
         {{2560, 900}, {{{0, 0, 2560, 30}, topRoom(30, 0, 2559)}}, std::nullopt},
         {QRect(0, 30, 1280, 870), QRect(1280, 30, 1280, 870)}},
        {"bars along all four edges", {{0, 0, 1280, 900}},
         {{1280, 900},
          {{{0, 0, 1280, 20}, std::nullopt},
           {{0, 870, 1280, 30}, std::nullopt},
           {{0, 20, 40, 850}, std::nullopt},
           {{1230, 20, 50, 850}, std::nullopt}},
          std::nullopt},
         {QRect(40, 20, 1190, 850)}},
        {"a dock out in the monitor is no bar; the work area tells", {{0, 0, 1280, 900}},
         {{1280, 900}, {{{400, 300, 200, 64}, std::nullopt}}, QRect(0, 24, 1280, 876)},
         {QRect(0, 24, 1280, 876)}},
        {"a dock as tall as the monitor is no bar", {{0, 0, 1280, 900}},
         {{1280, 900}, {{{0, 0, 1280, 900}, std::nullopt}}, std::nullopt},
         {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Optional rectangles are compared exactly, so a missing area and an empty one would not
        // pass for each other.
        EXPECT_EQ(freeAreas(c.monitors, c.bars), c.expected);
    }
}

// Cinnamon's muffin draws its bars itself: no dock window, only the work
// area, one rectangle for the whole desktop.
TEST(FreeArea, WithoutDockWindowsEachMonitorTakesItsPartOfTheWorkAreaWhereItLeavesSomething) {
    struct Case {
        const char* name;
        std::vector<QRect> monitors;
        std::optional<QRect> workArea;
        Areas expected;
    };
    // Each monitor gets its overlap with the one desktop-wide rectangle. A work area 680 px high
    // cuts both monitors to 680, though one is 720 and the other 1080 high. Where the overlap is
    // empty the result is nullopt, not an empty rectangle, so that a caller doesn't take it for a
    // monitor without any room.
    const std::vector<Case> cases = {
        {"one monitor", {{0, 0, 1280, 900}}, QRect(0, 0, 1280, 860), {QRect(0, 0, 1280, 860)}},
        {"two monitors", laptopAtLeft, QRect(0, 0, 3200, 680), {QRect(0, 0, 1280, 680), QRect(1280, 0, 1920, 680)}},
        {"a work area that misses the right monitor", laptopAtLeft, QRect(0, 27, 1280, 693),
         {QRect(0, 27, 1280, 693), std::nullopt}},
        {"no work area: nothing tells", laptopAtLeft, std::nullopt, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list of dock windows is empty in every case, which leaves the work area as the only
        // source.
        EXPECT_EQ(freeAreas(c.monitors, {wide, {}, c.workArea}), c.expected);
    }
}

// The area is reckoned in the window system's pixels and used in Qt's;
// rounded inwards, a bar of an odd height is never reached at scale 2.
TEST(FreeArea, AnAreaInTheWindowSystemsPixelsIsReadOnItsScreenAtQtsScaleRoundedInwards) {
    struct Case {
        const char* name;
        // The area is in the window system's pixels, the screen in Qt's. A screen's origin is the
        // same in both and only distances from it are scaled, so the right monitor starts at x
        // 1280 even at scale 2, where its width of 1920 becomes 960.
        QRect area, screen;
        double scale;
        QRect expected;
    };
    // At scale 2 the area from y 25 to 876 becomes 12.5 to 438. The top is rounded up to 13 and
    // the bottom stays, which leaves 425. At scale 1.5 the bottom edge of 1052 becomes 701.33 and
    // is rounded down to 701.
    const std::vector<Case> cases = {
        {"scale 1", {0, 25, 1280, 851}, {0, 0, 1280, 900}, 1, {0, 25, 1280, 851}},
        {"scale 2, bars of 25 and 24 px", {0, 25, 1280, 851}, {0, 0, 640, 450}, 2, {0, 13, 640, 425}},
        {"scale 2 on a monitor at the right", {1280, 0, 1920, 1024}, {1280, 0, 960, 540}, 2, {1280, 0, 960, 512}},
        {"scale 1.5", {0, 0, 1920, 1052}, {0, 0, 1280, 720}, 1.5, {0, 0, 1280, 701}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fromWindowSystemPixels(c.area, c.screen, c.scale), c.expected);
        // Rounding must not push an edge past the screen, whatever the scale.
        EXPECT_TRUE(c.screen.contains(fromWindowSystemPixels(c.area, c.screen, c.scale)));
    }
    // The way back follows the same rule: the origin stays at 1280 and only the size is doubled.
    EXPECT_EQ(toWindowSystemPixels({1280, 0, 960, 540}, 2), QRect(1280, 0, 1920, 1080));
}

}  // namespace
}  // namespace scrivlet::ui
