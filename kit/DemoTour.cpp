/*
 * Draws a small handwritten diagram in page coordinates and derives from those same strokes the
 * page region around it and a fenced JSON block of marks pointing at one word. The strokes are
 * made once, on first use, and kept, so the region and the marks agree. Mark positions are
 * thousandths of the region, not of the page, and hold only for an image cropped to that region.
 * Separate helpers make and recognise the tour's notebook ids by a shared prefix.
 */
#include "kit/DemoTour.h"

#include "platform/JSON.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace scrivlet {

namespace {

constexpr double kLetterSize = 46;
constexpr double kLabelSize = 32;
constexpr double kLineWidth = 4000;  // wide enough that nothing wraps
constexpr double kBoxY = 262;
constexpr double kBoxWidth = 176;
constexpr double kBoxHeight = 86;
constexpr double kFrameSlack = 2.5;  // the region reaches this much further than the padding
// Caps the note's x: the 96-point gap in marksBlock() shrinks once the circled word ends beyond
// 608.
constexpr double kNoteRightmost = 704;

// Nearest integer, halves away from zero.
int64_t nearest(double v) { return static_cast<int64_t>(std::round(v)); }

void append(std::vector<Handwriting::Path>& lines, std::vector<Handwriting::Path> more) {
    for (auto& line : more) lines.push_back(std::move(line));
}

struct RegionBand {
    double top = 0;
    double height = 0;
};

// The height is taken from the clamped top, so a frame near the page's upper edge loses space
// above it while its bottom edge stays put.
RegionBand band(const PageRect& frame) {
    const double top = std::max(frame.y - kFrameSlack - DemoTour::regionPadding, 0.0);
    return {top, frame.y + frame.height + kFrameSlack + DemoTour::regionPadding - top};
}

}  // namespace

const std::vector<std::string>& DemoTour::fontNames() {
    static const std::vector<std::string> names = {"MarkerFelt-Thin", "Noteworthy-Bold", "ChalkboardSE-Regular",
                                                   "ComicNeue-Regular", "Helvetica"};
    return names;
}

// One instance serves every caller and is built on the first call.
Handwriting& DemoTour::hand() {
    static Handwriting instance(fontNames());
    return instance;
}

// Drops the hyphens, lowercases the hex and keeps 24 digits after the prefix that isTour() looks
// for.
std::string DemoTour::newNotebookID() {
    std::string hex;
    for (char c : UUID::random().uuidString()) {
        if (c == '-') continue;
        hex += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::string(idPrefix) + hex.substr(0, 24);
}

bool DemoTour::isTour(std::string_view notebookID) { return notebookID.starts_with(idPrefix); }

PageRect DemoTour::bounds(const std::vector<Handwriting::Path>& lines) {
    double minX = std::numeric_limits<double>::infinity();
    double minY = minX;
    double maxX = -minX;
    double maxY = -minX;
    for (const auto& line : lines) {
        for (const auto& p : line) {
            minX = std::min(minX, p.x);
            minY = std::min(minY, p.y);
            maxX = std::max(maxX, p.x);
            maxY = std::max(maxY, p.y);
        }
    }
    // Without a single point the minimum is still infinite; returning a default rectangle keeps
    // infinities out of later arithmetic.
    if (!std::isfinite(minX)) return {};
    return {minX, minY, maxX - minX, maxY - minY};
}

// One stroke through five corners that do not quite meet, each side bowing
// down by up to 1.5 points in its middle, like a box drawn in one movement.
Handwriting::Path DemoTour::box(double x, double y, double w, double h) {
    const Handwriting::Point corners[5] = {
        {x + 1, y + 2}, {x + w - 1, y}, {x + w + 1, y + h - 1}, {x - 1, y + h + 1}, {x + 2, y - 3}};
    Handwriting::Path stroke;
    for (int side = 1; side <= 4; ++side) {
        const auto [x0, y0] = corners[side - 1];
        const auto [x1, y1] = corners[side];
        // Later sides skip j = 0, since the previous side already ended on that corner: 9 + 3 * 8
        // = 33 points, none repeated at a join.
        for (int j = side == 1 ? 0 : 1; j <= 8; ++j) {
            const double t = j / 8.0;
            stroke.push_back({x0 + (x1 - x0) * t, y0 + (y1 - y0) * t + 1.5 * std::sin(std::numbers::pi * t)});
        }
    }
    return stroke;
}

// Runs inside the initialiser of ink()'s static, so it must not call ink() or the region() without
// arguments, which would re-enter that initialisation.
DemoTour::Ink DemoTour::draw() {
    Handwriting& h = hand();
    Ink ink;
    auto first = h.write("Sync: stream or", {110, 150}, kLetterSize, kLineWidth);
    append(ink.lines, std::move(first.paths));
    auto second = h.write("queue?", {(first.size.width + 19.32) + 110, 150}, kLetterSize, kLineWidth);
    // Must be measured before the next line moves the paths away.
    ink.circled = bounds(second.paths);
    append(ink.lines, std::move(second.paths));

    const std::pair<const char*, double> labels[] = {{"iPad", 110}, {"Mac", 406}};
    for (const auto& [label, x] : labels) {
        ink.lines.push_back(box(x, kBoxY, kBoxWidth, kBoxHeight));
        // A trial at the origin shows where the strokes really fall; subtracting that offset
        // centres the ink itself. With bounds {2, 5, 60, 30} in the box at 110, x is 110 + 58 - 2
        // = 166, and the ink spans 168 to 228, around the box's middle at 198.
        PageRect b = bounds(h.write(label, {0, 0}, kLabelSize, kLineWidth).paths);
        auto placed = h.write(label,
                              {x + (kBoxWidth - b.width) * 0.5 - b.x, (kBoxHeight - b.height) * 0.5 + kBoxY - b.y},
                              kLabelSize, kLineWidth);
        append(ink.lines, std::move(placed.paths));
    }

    // The shaft crosses the gap between the boxes (286 to 406) at their mid-height, 262 + 43 =
    // 305, waving 2 points either way. It ends at (392, 305), where both head strokes meet it.
    Handwriting::Path shaft;
    for (int j = 0; j <= 10; ++j) {
        const double t = j / 10.0;
        shaft.push_back({300 + 92 * t, 305 + 2 * std::sin(2 * std::numbers::pi * t)});
    }
    ink.lines.push_back(std::move(shaft));
    ink.lines.push_back({{380, 297}, {392, 305}});
    ink.lines.push_back({{381, 314}, {392, 305}});
    // Comes last, so that the frame covers every stroke.
    ink.frame = bounds(ink.lines);
    return ink;
}

const DemoTour::Ink& DemoTour::ink() {
    static const Ink made = draw();
    return made;
}

PageRect DemoTour::region() { return region(ink().frame); }

PageRect DemoTour::region(const PageRect& frame) {
    const RegionBand b = band(frame);
    return {0, b.top, pageWidth, b.height};
}

bool DemoTour::looksLikeSamplePage(int64_t width, int64_t height) {
    if (width < 1 || height < 1) return false;
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    // The tolerance is relative: were the region's ratio 2.0, 2.07 would pass and 2.09 would not.
    return std::abs(ratio / (pageWidth / region().height) - 1) < 0.04;
}

std::string DemoTour::marksBlock() {
    const PageRect c = ink().circled;
    const RegionBand b = band(ink().frame);
    auto X = [](double v) { return nearest(v / pageWidth * 1000); };
    // Positions subtract the region's top, while lengths (down) must not. X and across agree
    // because the region starts at x = 0.
    auto Y = [&](double v) { return nearest((v - b.top) / b.height * 1000); };
    auto across = [](double v) { return nearest(v / pageWidth * 1000); };
    auto down = [&](double v) { return nearest(v / b.height * 1000); };
    // A word ending at 560 puts the note at 656; one ending at 640 would give 736 and is held at
    // 704.
    const double noteX = std::min(c.x + c.width + 96, kNoteRightmost);

    // Every mark is placed from the strokes of "queue?": with no font there
    // are none, and the marks would point at nothing, above the page.
    Json marks = Json::array();
    if (c.width > 0 && c.height > 0) {
        marks = Json::array({
            Json{{"type", "circle"}, {"box", Json::array({X(c.x), Y(c.y), across(c.width), down(c.height)})}},
            Json{{"type", "arrow"},
                 {"from", Json::array({X(noteX - 12), Y((c.y - 4) + 20)})},
                 {"to", Json::array({X(c.x + c.width + 22), Y(c.y + c.height * 0.5)})}},
            Json{{"type", "note"}, {"at", Json::array({X(noteX), Y(c.y - 4)})}, {"text", std::string(note)}},
        });
    }
    return "```marks\n" + json::dumpOrEmptyObject(Json{{"marks", marks}}) + "\n```";
}

}  // namespace scrivlet
