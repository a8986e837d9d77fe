/*
 * Finds the marks block in Claude's answer and turns its JSON into shapes placed on the page.
 * marksIn drives the work: rawIn cuts out the block's text, the parsed list is walked object by
 * object, Placement maps thousandths of the region to page points, and noteText tidies the words
 * of a note. Bad input on this path costs one mark or gives an empty list, while the JSON
 * functions of PagePoint throw instead. Nothing is kept between calls. The hashes at the end serve
 * containers keyed by points or marks.
 */
#include "kit/Marks.h"

#include "kit/Markdown.h"
#include "platform/JSON.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>

namespace scrivlet {

// ---------------------------------------------------------------------------
// PagePoint and PageMark

Json PagePoint::toJSON() const {
    // Checked before writing, since JSON has no form for NaN or infinity and the library would put
    // null, which fromJSON refuses as a number.
    if (!std::isfinite(x) || !std::isfinite(y)) throw JSONError("a page point must have finite coordinates");
    return Json{{"x", x}, {"y", y}};
}

PagePoint PagePoint::fromJSON(const Json& value) {
    json::requireObject(value, "page point");
    return PagePoint(json::requireDouble(value, "x"), json::requireDouble(value, "y"));
}

PageMark::PageMark(Shape shape, int64_t index, std::string id) : shape(std::move(shape)), index(index), id(std::move(id)) {}

namespace {

// Joins several lambdas into one visitor, and std::visit picks the one whose parameter fits the
// shape held. A new Shape alternative without its own lambda stops the build rather than being
// passed over.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// The views point at string literals, so they stay valid after the mark is gone. The words are
// those marksIn compares with, so both places must change together.
std::string_view PageMark::kind() const {
    return std::visit(Overloaded{
                          [](const Circle&) { return std::string_view("circle"); },
                          [](const Underline&) { return std::string_view("underline"); },
                          [](const Arrow&) { return std::string_view("arrow"); },
                          [](const Note&) { return std::string_view("note"); },
                          [](const Highlight&) { return std::string_view("highlight"); },
                          [](const Box&) { return std::string_view("box"); },
                          [](const Strike&) { return std::string_view("strike"); },
                      },
                      shape);
}

// Only a note shows something of its own content; the other shapes give a fixed sentence whatever
// their position or size.
std::string PageMark::summary() const {
    return std::visit(Overloaded{
                          [](const Circle&) { return std::string("Claude circled part of the page"); },
                          [](const Underline&) { return std::string("Claude underlined part of the page"); },
                          [](const Arrow&) { return std::string("Claude drew an arrow"); },
                          [](const Note& note) { return "Claude's note: " + note.text; },
                          [](const Highlight&) { return std::string("Claude highlighted part of the page"); },
                          [](const Box&) { return std::string("Claude drew a box on the page"); },
                          [](const Strike&) { return std::string("Claude struck through part of the page"); },
                      },
                      shape);
}

// ---------------------------------------------------------------------------
// The marks block

std::optional<std::string> PageMarks::rawIn(std::string_view answer) {
    // Overwritten at each closing fence, so a later block replaces an earlier one. A block still
    // open at the end of the answer is never stored here.
    std::optional<std::string> result;
    // Together with marksBody this gives three states: outside any fence, inside a marks block,
    // inside another fence. The two are never set at once.
    bool insideOther = false;
    std::optional<std::vector<std::string>> marksBody;
    for (std::string& line : answertext::lines(answer)) {
        std::string trimmed = text::trimSpacesAndTabs(line);
        if (marksBody) {
            // Any line that opens with three backticks ends the block, even one with a word after
            // them such as a json fence.
            if (answertext::opensFence(trimmed)) {
                std::string body;
                // Line feeds go between the lines and none after the last. A block without lines
                // gives an empty string, which is still a result and replaces an earlier one.
                for (size_t i = 0; i < marksBody->size(); ++i) {
                    if (i > 0) body += '\n';
                    body += (*marksBody)[i];
                }
                result = std::move(body);
                marksBody.reset();
            } else {
                marksBody->push_back(std::move(line));
            }
        } else if (!insideOther && answertext::opensFence(trimmed)) {
            // Exactly three backticks and the word: four backticks or a
            // title after the word make it another fence here.
            std::string word = answertext::lowercased(text::trimSpacesAndTabs(std::string_view(trimmed).substr(3)));
            // With the first three backticks cut off, "``` Marks" leaves "marks" and matches,
            // while "````marks" leaves "`marks" and counts as another fence.
            if (word == "marks") marksBody.emplace();
            else insideOther = true;
        } else if (insideOther && answertext::opensFence(trimmed)) {
            // This line only closes. If it reads "```marks" it still ends the other fence and
            // starts no marks block.
            insideOther = false;
        }
    }
    return result;
}

namespace {

// A finite JSON number clamped into 0 to 1000.
std::optional<double> unit(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    double v = value.get<double>();
    // Infinity is refused here, before the clamping below could turn it into a plausible 1000.
    if (!std::isfinite(v)) return std::nullopt;
    // Finite values outside the range are pulled in rather than refused: -5 becomes 0 and 1200
    // becomes 1000. Minus zero becomes plain zero.
    if (v <= 0) return 0.0;
    if (v > 1000) return 1000.0;
    return v;
}

// Exactly count units, or nothing.
std::optional<std::vector<double>> units(const Json& object, const char* key, size_t count) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array() || it->size() != count) return std::nullopt;
    std::vector<double> out;
    for (const Json& element : *it) {
        auto u = unit(element);
        // One bad element drops the whole list, so a caller never gets fewer numbers than it asked
        // for.
        if (!u) return std::nullopt;
        out.push_back(*u);
    }
    return out;
}

// Maps thousandths of the region to page points. Results are held between 0 and the page width
// across, but only at the top downwards, as no page height is known here.
class Placement {
public:
    Placement(const PageRect& region, double pageWidth) : r_(region), w_(pageWidth) {}

    std::optional<PagePoint> point(const Json& object, const char* key) const {
        auto u = units(object, key, 2);
        if (!u) return std::nullopt;
        // With a region at x 100 and 400 wide, a unit of 250 lands at 100 + 400 * 250 / 1000 =
        // 200.
        return PagePoint(clampX(r_.x + (r_.width * (*u)[0]) / 1000), floorY(r_.y + (r_.height * (*u)[1]) / 1000));
    }

    std::optional<PageRect> area(const Json& object) const {
        auto u = units(object, "box", 4);
        if (!u) return std::nullopt;
        double ux = (*u)[0], uy = (*u)[1], uw = (*u)[2], uh = (*u)[3];
        // First size check, in thousandths: a box under 2 either way is dropped before any
        // placing.
        if (uw < 2 || uh < 2) return std::nullopt;
        double left = clampX(r_.x + (r_.width * ux) / 1000);
        // Each edge is placed by itself and the size is taken afterwards, so a box that runs over
        // is cut, not shifted. With a region at 0 and 500 wide, ux 900 and uw 300 end at 1000,
        // giving 450 to 500.
        double right = clampX(r_.x + (r_.width * std::min(ux + uw, 1000.0)) / 1000);
        double top = floorY(r_.y + (r_.height * uy) / 1000);
        double bottom = floorY(r_.y + (r_.height * std::min(uy + uh, 1000.0)) / 1000);
        double width = right - left, height = bottom - top;
        // Second size check, in page points: 5 units of a region 300 wide are only 1.5 points and
        // are dropped. Clamping at the page edge can also bring a box below 2.
        if (width < 2 || height < 2) return std::nullopt;
        return PageRect{left, top, width, height};
    }

private:
    PageRect r_;
    double w_;

    double clampX(double x) const {
        if (x <= 0) x = 0;
        if (x > w_) x = w_;
        return x;
    }
    static double floorY(double y) { return y <= 0 ? 0 : y; }
};

// Line breaks become spaces (a CR LF pair is one character and one space),
// then outer spaces and tabs go; past the limit the text is cut to leave
// room for an ellipsis.
std::string noteText(const std::string& raw) {
    // Works on code points, because some of the line breaks below take several bytes in UTF-8.
    // Runs are not joined: two line feeds become two spaces.
    std::u32string decoded = text::decodeUTF8(raw);
    std::u32string spaced;
    spaced.reserve(decoded.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        char32_t c = decoded[i];
        bool newline = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!newline) {
            spaced.push_back(c);
            continue;
        }
        if (c == U'\r' && i + 1 < decoded.size() && decoded[i + 1] == U'\n') ++i;
        spaced.push_back(U' ');
    }
    std::string note = text::trimSpacesAndTabs(text::encodeUTF8(spaced));
    if (note.empty()) return note;
    // A character takes at least one byte, so a short byte size already proves that the text fits
    // and saves the count. A note of 141 characters becomes 139 and the ellipsis, 140 in all.
    if (note.size() > PageMarks::noteLimit && text::characterCount(note) > PageMarks::noteLimit)
        return text::characterPrefix(note, PageMarks::noteLimit - 1) + "\u2026";
    return note;
}

}  // namespace

std::vector<PageMark> PageMarks::marksIn(std::string_view answer, const PageRect& region, double pageWidth) {
    std::vector<PageMark> marks;
    // Written as negated comparisons so that a NaN width or height is turned away too.
    if (!(region.width > 0) || !(region.height > 0)) return marks;
    std::optional<std::string> raw = rawIn(answer);
    if (!raw) return marks;
    // A number beyond the double range invalidates its own mark only.
    std::optional<Json> document = json::parseKeepingOverflow(*raw);
    if (!document) return marks;
    // Points into document, which must therefore live until the loop below is done.
    const Json* list = nullptr;
    // Two forms are read: a bare array, or an object whose "marks" member is an array.
    if (document->is_array()) {
        list = &*document;
    } else if (document->is_object()) {
        auto it = document->find("marks");
        if (it != document->end() && it->is_array()) list = &*it;
    }
    if (!list) return marks;

    Placement place(region, pageWidth);
    int64_t index = -1;
    for (const Json& element : *list) {
        // Counted before any check can skip the element, so the index is the place in the array.
        // If the first object is bad, the first mark kept has index 1.
        ++index;
        // Counts marks kept, not elements seen, so skipped objects use up none of the limit.
        if (marks.size() >= limit) break;
        if (!element.is_object()) continue;
        auto typeMember = element.find("type");
        if (typeMember == element.end() || !typeMember->is_string()) continue;
        // Lower-cased, so "Circle" is read as well. A type that matches no branch below adds
        // nothing.
        std::string type = answertext::lowercased(typeMember->get_ref<const std::string&>());

        if (type == "circle" || type == "underline" || type == "highlight" || type == "box" || type == "strike") {
            std::optional<PageRect> area = place.area(element);
            if (!area) continue;
            PageMark::Shape shape;
            if (type == "circle") shape = PageMark::Circle{*area};
            else if (type == "underline") shape = PageMark::Underline{*area};
            else if (type == "highlight") shape = PageMark::Highlight{*area};
            else if (type == "box") shape = PageMark::Box{*area};
            else shape = PageMark::Strike{*area};
            marks.emplace_back(std::move(shape), index, "");
        } else if (type == "arrow") {
            std::optional<PagePoint> from = place.point(element, "from");
            std::optional<PagePoint> to = place.point(element, "to");
            // Compared after placing, so two different points that clamp to the same spot make no
            // arrow either.
            if (!from || !to || *from == *to) continue;
            marks.emplace_back(PageMark::Arrow{*from, *to}, index, "");
        } else if (type == "note") {
            std::optional<PagePoint> at = place.point(element, "at");
            auto textMember = element.find("text");
            if (!at || textMember == element.end() || !textMember->is_string()) continue;
            std::string note = noteText(textMember->get_ref<const std::string&>());
            // A note of nothing but blanks and line breaks ends up empty and is dropped.
            if (note.empty()) continue;
            marks.emplace_back(PageMark::Note{*at, std::move(note)}, index, "");
        }
    }
    return marks;
}

}  // namespace scrivlet

// ---------------------------------------------------------------------------
// Hashing

namespace {

void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Zero and minus zero compare equal, so both go in as 0.0 and hash alike.
size_t hashDouble(double value) { return std::hash<double>{}(value == 0 ? 0.0 : value); }

}  // namespace

size_t std::hash<scrivlet::PagePoint>::operator()(const scrivlet::PagePoint& p) const noexcept {
    size_t seed = hashDouble(p.x);
    combine(seed, hashDouble(p.y));
    return seed;
}

size_t std::hash<scrivlet::PageMark>::operator()(const scrivlet::PageMark& mark) const noexcept {
    using scrivlet::PageMark;
    // Starting from the alternative's number keeps a circle and a box over the same area apart.
    size_t seed = mark.shape.index();
    std::visit(
        [&](const auto& shape) {
            using T = std::decay_t<decltype(shape)>;
            if constexpr (std::is_same_v<T, PageMark::Arrow>) {
                combine(seed, std::hash<scrivlet::PagePoint>{}(shape.from));
                combine(seed, std::hash<scrivlet::PagePoint>{}(shape.to));
            } else if constexpr (std::is_same_v<T, PageMark::Note>) {
                combine(seed, std::hash<scrivlet::PagePoint>{}(shape.at));
                combine(seed, std::hash<std::string>{}(shape.text));
            } else {
                // Covers the shapes that hold just an area. A new shape without that member fails
                // to compile here until it gets a branch.
                combine(seed, std::hash<scrivlet::PageRect>{}(shape.area));
            }
        },
        mark.shape);
    combine(seed, std::hash<int64_t>{}(mark.index));
    combine(seed, std::hash<std::string>{}(mark.id));
    return seed;
}
