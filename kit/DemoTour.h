#pragma once
// The sample notebook of the demo tour: what the tablet app and the host's
// demo engine agree on about its one prepared page of handwriting (a question,
// two labelled boxes and an arrow), the page's snapshot region, and the marks
// of the sample answer.

#include "kit/Handwriting.h"
#include "kit/Models.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

class DemoTour final {
public:
    DemoTour() = delete;

    static constexpr double pageWidth = 1024;
    static constexpr double regionPadding = 36;
    static constexpr std::string_view title = "Sample notebook";
    static constexpr std::string_view note = "you already have half of this";
    static constexpr std::string_view idPrefix = "nb_demo";

    struct Ink {
        std::vector<Handwriting::Path> lines;  // page points, y down from the top of the page
        PageRect circled;                      // the strokes of "queue?"
        PageRect frame;                        // all strokes
    };

    // The fonts of the tour's own handwriting, PostScript names in the order tried.
    static const std::vector<std::string>& fontNames();

    // "nb_demo" and 24 lowercase hexadecimal digits.
    static std::string newNotebookID();
    static bool isTour(std::string_view notebookID);
    // Drawn once, on first use, from any thread.
    static const Ink& ink();
    static PageRect region();
    // The full-width band 38.5 points above and below a frame, cut at the page's top.
    static PageRect region(const PageRect& frame);
    // Whether a picture of width x height pixels has the region's proportions.
    static bool looksLikeSamplePage(int64_t width, int64_t height);
    // The sample answer's marks fence: "```marks", one line of JSON, "```".
    // Without the strokes of the circled words (no font) it holds no marks.
    static std::string marksBlock();

private:
    static Handwriting& hand();
    static PageRect bounds(const std::vector<Handwriting::Path>& lines);
    static Handwriting::Path box(double x, double y, double w, double h);
    static Ink draw();
};

}  // namespace scrivlet
