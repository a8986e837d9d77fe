#pragma once
// Claude's marks on the owner's page. Claude writes them as JSON in a fenced
// block whose fence word is "marks"; coordinates are thousandths of the
// snapshot region it saw, and are placed here in page points. The reader is
// pure and never fails: a bad mark is skipped, a bad block gives no marks.

#include "kit/Models.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scrivlet {

// A point in page points: x to the right, y down from the top of the page.
struct PagePoint {
    double x = 0;
    double y = 0;

    PagePoint() = default;
    PagePoint(double x, double y) : x(x), y(y) {}

    bool operator==(const PagePoint&) const = default;

    // {"x": …, "y": …}; throws JSONError for non-finite fields.
    Json toJSON() const;
    // Both members required, both numbers; throws JSONError.
    static PagePoint fromJSON(const Json& value);
};

struct PageMark {
    // (No default member initialisers: they would keep Shape from being
    // default-constructible inside PageMark.)
    struct Circle {
        PageRect area;
        bool operator==(const Circle&) const = default;
    };
    struct Underline {
        PageRect area;
        bool operator==(const Underline&) const = default;
    };
    struct Arrow {
        PagePoint from;  // tail
        PagePoint to;    // head
        bool operator==(const Arrow&) const = default;
    };
    struct Note {
        PagePoint at;      // where the text starts
        std::string text;  // at most PageMarks::noteLimit characters
        bool operator==(const Note&) const = default;
    };
    struct Highlight {
        PageRect area;
        bool operator==(const Highlight&) const = default;
    };
    struct Box {
        PageRect area;
        bool operator==(const Box&) const = default;
    };
    struct Strike {
        PageRect area;
        bool operator==(const Strike&) const = default;
    };
    using Shape = std::variant<Circle, Underline, Arrow, Note, Highlight, Box, Strike>;

    Shape shape;
    int64_t index = 0;  // position of the mark's object in its JSON array
    std::string id;     // assigned by the caller; the reader leaves it empty

    PageMark(Shape shape, int64_t index, std::string id);

    // The shape's name as written in the JSON ("circle", "arrow", …).
    std::string_view kind() const;
    // A sentence for the owner ("Claude drew an arrow").
    std::string summary() const;

    bool operator==(const PageMark&) const = default;
};

struct PageMarks {
    PageMarks() = delete;

    // The most marks taken from one answer.
    static constexpr size_t limit = 24;
    // The longest note text kept whole.
    static constexpr size_t noteLimit = 140;

    // The body of the answer's last closed marks block that stands outside
    // any other fenced block, or nothing.
    static std::optional<std::string> rawIn(std::string_view answer);

    // The answer's marks placed on the page: region is the part of the page
    // the snapshot showed (page points), pageWidth the page's width. In the
    // order of the JSON array, at most `limit`.
    static std::vector<PageMark> marksIn(std::string_view answer, const PageRect& region, double pageWidth);
};

}  // namespace scrivlet

template <> struct std::hash<scrivlet::PagePoint> { size_t operator()(const scrivlet::PagePoint&) const noexcept; };
template <> struct std::hash<scrivlet::PageMark> { size_t operator()(const scrivlet::PageMark&) const noexcept; };
