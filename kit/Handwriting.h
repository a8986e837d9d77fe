#pragma once
// Pen strokes that look handwritten, traced from the outline glyphs of an
// installed font: each character is rasterised into a small grey bitmap,
// thinned to a one-pixel skeleton, followed into pixel paths, simplified and
// scaled to em units, then cached. write() lays a text out word by word.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace scrivlet {

// What tracing needs of a font. The FreeType one is made by
// GlyphRasterizer::open; tests hand in fakes that draw synthetic glyphs.
// Implementations are called from several threads at once.
class GlyphRasterizer {
public:
    struct Metrics {
        double ascent = 0;   // pixels above the baseline
        double descent = 0;  // pixels below the baseline, positive
        double leading = 0;  // extra gap between lines
    };

    virtual ~GlyphRasterizer() = default;

    // The PostScript name of the face actually in use.
    virtual std::string postScriptName() const = 0;
    virtual Metrics metrics() const = 0;
    // The glyph of one user-perceived character: its first code point's glyph,
    // or nothing when any of its code points has none.
    virtual std::optional<uint32_t> glyph(std::string_view character) const = 0;
    // Horizontal advance in pixels, unrounded.
    virtual double advance(uint32_t glyph) const = 0;
    // Draws the glyph anti-aliased, white on black, into a width x height grey
    // bitmap whose memory begins with the top row; the glyph origin is at
    // (originX, originY) measured from the bottom-left corner with y upwards.
    // False when the bitmap cannot be made.
    virtual bool draw(uint32_t glyph, double originX, double originY, int width, int height,
                      std::vector<uint8_t>& bitmap) const = 0;

    // The first face whose PostScript name equals one of names (ignoring
    // case), tried in order, at 96 pixels per em; else what fontconfig gives
    // for "Helvetica". configFile: a private fontconfig configuration
    // (empty: the system's). Nothing only when fontconfig or FreeType give no
    // usable face at all.
    static std::unique_ptr<GlyphRasterizer> open(const std::vector<std::string>& names,
                                                 const std::string& configFile = "");
};

class Handwriting {
public:
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };
    struct IntPoint {
        int x = 0;
        int y = 0;
        bool operator==(const IntPoint&) const = default;
    };
    using Path = std::vector<Point>;

    // One character's strokes in em units: x from the glyph origin, y down
    // from the ascent line.
    struct Glyph {
        std::vector<Path> paths;
        double advance = 0;
    };

    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };
    // Strokes in page points and the size of the written block.
    struct Written {
        std::vector<Path> paths;
        Size size;
    };

    static constexpr double kEmSize = 96;
    static constexpr int kLeftMargin = 18;
    static constexpr int kExtraWidth = 36;
    static constexpr int kBottomMargin = 6;
    static constexpr int kExtraHeight = 12;
    static constexpr uint8_t kInkThreshold = 110;
    static constexpr double kTolerance = 0.9;
    static constexpr double kChordMinimum = 0.001;
    static constexpr size_t kLongestSpur = 6;
    static constexpr double kMissingAdvance = 0.5;

    // The font lists, PostScript names in the order tried. The Linux names
    // stand in for the desktop handwriting fonts; "Helvetica" comes last.
    static const std::vector<std::string>& sharedFontNames();

    // Without any usable font, one line in the log names the fonts looked
    // for (once a process); the instance then writes no strokes.
    explicit Handwriting(const std::vector<std::string>& fontNames);
    // Over a given rasteriser (tests); a null one draws nothing and every
    // character advances half an em.
    explicit Handwriting(std::unique_ptr<GlyphRasterizer> font);
    Handwriting(const Handwriting&) = delete;
    Handwriting& operator=(const Handwriting&) = delete;

    // The process-wide instance over sharedFontNames().
    static Handwriting& shared();
    // Where that line goes: standard error until a program sets its log.
    static void setLog(std::function<void(const std::string&)> log);

    // The distance between two lines, in em units.
    double lineHeight() const { return lineHeight_; }
    double size() const { return size_; }
    // The PostScript name of the font in use ("" without one).
    std::string fontName() const;

    // One character's glyph, from the cache or traced now. Thread-safe.
    Glyph glyph(std::string_view character);
    // The text at origin (page points) with letter size L (the em in page
    // points), wrapped at width. Thread-safe.
    Written write(std::string_view text, Point origin, double letterSize, double width);

    // The tracing steps, pure, on flat grids of width x height cells (row 0 at the top).
    static Glyph trace(const GlyphRasterizer* font, std::string_view character);
    static void thin(std::vector<uint8_t>& grid, int width, int height);
    static std::vector<std::vector<IntPoint>> follow(const std::vector<uint8_t>& grid, int width, int height);
    static Path simplify(const std::vector<IntPoint>& path, double tolerance);

private:
    std::unique_ptr<GlyphRasterizer> font_;
    std::mutex lock_;  // guards glyphs_
    std::unordered_map<std::string, Glyph> glyphs_;
    double size_ = kEmSize;
    double lineHeight_ = 0;
};

}  // namespace scrivlet
