/*
 * Writes text as pen strokes by rasterizing each character of an outline font, thinning the bitmap
 * to a one-pixel skeleton and following that into polylines. Handwriting::write splits the text
 * into words and asks glyph for each character; glyph caches what trace returns, and trace runs
 * draw, threshold, thin, follow and simplify in that order. Glyph paths are stored in units of the
 * em, so one trace serves every letter size. The glyph cache and the FreeType face have separate
 * locks, and tracing holds the face's lock only during single font calls.
 */
#include "kit/Handwriting.h"

#include "platform/Text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace scrivlet {

namespace {

// A glyph bitmap larger than this on either side is a broken font, not a letter.
constexpr int kLargestSide = 4096;

// Folds only A to Z, independent of the locale; bytes outside ASCII must match exactly.
bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// FreeType and fontconfig: one face at 96 pixels per em. FreeType faces are
// not safe to share between threads, so every call on the face is locked;
// tracing itself runs outside.
class FreeTypeRasterizer final : public GlyphRasterizer {
public:
    // Takes ownership of both handles; the destructor frees them. The face must have a non-zero
    // units_per_EM, which openFace has checked, because the scale divides by it.
    FreeTypeRasterizer(FT_Library library, FT_Face face) : library_(library), face_(face) {
        const double scale = Handwriting::kEmSize / static_cast<double>(face_->units_per_EM);
        scale_ = scale;
        // Converts font units to pixels at 96 per em. With 1000 units per em, ascender 800,
        // descender -200 and height 1200 give ascent 76.8, descent 19.2 and leading 115.2 - 96 =
        // 19.2. The descender is negative below the baseline, hence the sign change; a height
        // smaller than ascent plus descent gives leading 0.
        const double ascent = face_->ascender * scale;
        const double descent = -face_->descender * scale;
        const double height = face_->height * scale;
        metrics_ = {ascent, descent, std::max(0.0, height - ascent - descent)};
        const char* name = FT_Get_Postscript_Name(face_);
        name_ = name != nullptr ? name : "";
    }
    ~FreeTypeRasterizer() override {
        // The face belongs to the library, so it has to go first.
        FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    FreeTypeRasterizer(const FreeTypeRasterizer&) = delete;
    FreeTypeRasterizer& operator=(const FreeTypeRasterizer&) = delete;

    std::string postScriptName() const override { return name_; }
    Metrics metrics() const override { return metrics_; }

    // A character may consist of several scalars, and the font must have all of them, but the
    // returned index is that of the first: "e" plus a combining accent yields the glyph of "e".
    std::optional<uint32_t> glyph(std::string_view character) const override {
        std::u32string scalars = text::decodeUTF8(character);
        if (scalars.empty()) return std::nullopt;
        std::lock_guard lock(mutex_);
        std::optional<uint32_t> first;
        for (char32_t c : scalars) {
            FT_UInt index = FT_Get_Char_Index(face_, static_cast<FT_ULong>(c));
            // Index 0 is FreeType's answer for a scalar the font lacks.
            if (index == 0) return std::nullopt;
            if (!first) first = index;
        }
        return first;
    }

    double advance(uint32_t glyph) const override {
        std::lock_guard lock(mutex_);
        FT_Fixed units = 0;
        // Unscaled font units avoid the rounding to whole pixels that hinted advances can have;
        // scale_ then makes them fractional pixels. A failed query counts as no advance.
        if (FT_Get_Advance(face_, glyph, FT_LOAD_NO_SCALE, &units) != 0) return 0;
        return static_cast<double>(units) * scale_;
    }

    bool draw(uint32_t glyph, double originX, double originY, int width, int height,
              std::vector<uint8_t>& bitmap) const override {
        if (width < 1 || height < 1) return false;
        // FreeType draws into the buffer without clearing it first, so it has to start at zero.
        bitmap.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
        std::lock_guard lock(mutex_);
        // Hinting would bend the shape to the pixel grid, and an embedded bitmap would have no
        // outline to draw.
        if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
        FT_GlyphSlot slot = face_->glyph;
        if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return false;
        // Outline coordinates are in 1/64 pixel, so an origin of 2.5 becomes 160. The shift alters
        // the face's shared slot, which is harmless because the next load overwrites it, and the
        // lock is held until drawing is done.
        FT_Outline_Translate(&slot->outline, static_cast<FT_Pos>(std::lround(originX * 64)),
                             static_cast<FT_Pos>(std::lround(originY * 64)));
        // A positive pitch puts the top row first; the outline's (0, 0) is the bottom-left corner.
        FT_Bitmap target{};
        target.rows = static_cast<unsigned>(height);
        target.width = static_cast<unsigned>(width);
        target.pitch = width;
        target.buffer = bitmap.data();
        target.num_grays = 256;
        target.pixel_mode = FT_PIXEL_MODE_GRAY;
        return FT_Outline_Get_Bitmap(library_, &slot->outline, &target) == 0;
    }

private:
    FT_Library library_;
    FT_Face face_;
    mutable std::mutex mutex_;
    double scale_ = 1;
    Metrics metrics_;
    std::string name_;
};

struct FontFile {
    std::string path;
    int index = 0;
};

// What fontconfig offers for a name, taken both as a family and as a PostScript name.
std::optional<FontFile> matchFont(FcConfig* config, const std::string& name) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return std::nullopt;
    const auto* value = reinterpret_cast<const FcChar8*>(name.c_str());
    FcPatternAddString(pattern, FC_FAMILY, value);
    FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, value);
    FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
    // Both substitutions must run before the match: they apply the configuration's aliases and
    // fill in the defaults that matching relies on.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // Picks the closest font, not necessarily the one named, so open() compares names afterwards.
    FcPattern* font = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (font == nullptr) return std::nullopt;
    std::optional<FontFile> found;
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
        int index = 0;
        if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
        // Copies the path, since the string belongs to the pattern destroyed just below. The index
        // selects a face within a collection file.
        found = FontFile{reinterpret_cast<const char*>(file), index};
    }
    FcPatternDestroy(font);
    return found;
}

// Returns a face ready for use at kEmSize, owned by the caller, or null; a face that fails the
// later checks is freed here.
FT_Face openFace(FT_Library library, FcConfig* config, const std::string& name) {
    auto file = matchFont(config, name);
    if (!file) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, file->path.c_str(), file->index, &face) != 0) return nullptr;
    if (face->units_per_EM == 0 || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(Handwriting::kEmSize)) != 0) {
        FT_Done_Face(face);
        return nullptr;
    }
    return face;
}

// Frees the configuration on every return path of open(); it is needed only while fonts are being
// looked up.
struct ConfigHolder {
    FcConfig* config = nullptr;
    bool owned = false;
    ~ConfigHolder() {
        if (owned && config != nullptr) FcConfigDestroy(config);
    }
};

}  // namespace

// Tries the names in order and takes the first whose PostScript name really matches. A non-empty
// configFile replaces the system's configuration, so just the fonts it lists can be found. Returns
// null when nothing can be opened.
std::unique_ptr<GlyphRasterizer> GlyphRasterizer::open(const std::vector<std::string>& names,
                                                       const std::string& configFile) {
    ConfigHolder holder;
    if (!configFile.empty()) {
        holder.config = FcConfigCreate();
        holder.owned = true;
        if (holder.config == nullptr ||
            !FcConfigParseAndLoad(holder.config, reinterpret_cast<const FcChar8*>(configFile.c_str()), FcTrue) ||
            !FcConfigBuildFonts(holder.config)) {
            return nullptr;
        }
    } else {
        // A configuration of our own rather than FcInit's process-wide one, which is never freed.
        holder.config = FcInitLoadConfigAndFonts();
        holder.owned = true;
        if (holder.config == nullptr) return nullptr;
    }

    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return nullptr;

    FT_Face chosen = nullptr;
    for (const std::string& name : names) {
        FT_Face face = openFace(library, holder.config, name);
        if (face == nullptr) continue;
        const char* actual = FT_Get_Postscript_Name(face);
        // Fontconfig offers a substitute for an uninstalled name; without this check the first
        // name would nearly always win with an arbitrary font and the later ones would not be
        // tried.
        if (actual != nullptr && equalIgnoringASCIICase(name, actual)) {
            chosen = face;
            break;
        }
        FT_Done_Face(face);
    }
    // The last resort accepts whatever fontconfig offers for this name, with no comparison.
    if (chosen == nullptr) chosen = openFace(library, holder.config, "Helvetica");
    if (chosen == nullptr) {
        FT_Done_FreeType(library);
        return nullptr;
    }
    // Library and face now belong to the rasterizer, which keeps them for as long as it lives.
    return std::make_unique<FreeTypeRasterizer>(library, chosen);
}

// ---------------------------------------------------------------- Handwriting

namespace {
// Built on first use, so setLog also works while other static objects are still being initialised.
std::mutex& logLock() {
    static std::mutex lock;
    return lock;
}
std::function<void(const std::string&)>& logSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}
}  // namespace

const std::vector<std::string>& Handwriting::sharedFontNames() {
    static const std::vector<std::string> names = {"BradleyHandITCTT-Bold", "Noteworthy-Light",
                                                   "ChalkboardSE-Regular", "DancingScript-Bold",
                                                   "ComicNeue-Light",       "Helvetica"};
    return names;
}

Handwriting::Handwriting(const std::vector<std::string>& fontNames)
    : Handwriting(GlyphRasterizer::open(fontNames)) {
    if (font_) return;
    // Without it every text comes out as nothing, with no height: said once, here.
    static std::atomic<bool> said{false};
    // The flag is shared by all instances, and exchange lets exactly one thread through to the
    // message.
    if (said.exchange(true)) return;
    std::string looked;
    for (const std::string& name : fontNames) looked += (looked.empty() ? "" : ", ") + name;
    // Names the fallback that open() tries on its own, unless the caller's list already had it.
    if (std::find(fontNames.begin(), fontNames.end(), "Helvetica") == fontNames.end())
        looked += (looked.empty() ? "" : ", ") + std::string("Helvetica");
    const std::string line = "handwriting found no usable font (looked for " + looked + "); it writes no strokes";
    std::function<void(const std::string&)> log;
    {
        // Copies the sink and calls it after unlocking; a sink that itself calls setLog would
        // otherwise deadlock.
        std::lock_guard lock(logLock());
        log = logSink();
    }
    if (log)
        log(line);
    else
        std::fprintf(stderr, "scrivlet: %s\n", line.c_str());
}

void Handwriting::setLog(std::function<void(const std::string&)> log) {
    std::lock_guard lock(logLock());
    logSink() = std::move(log);
}

// font may be null: the object then still works, but its glyphs have no strokes. lineHeight_ is a
// fraction of the em and is multiplied by the letter size in write.
Handwriting::Handwriting(std::unique_ptr<GlyphRasterizer> font) : font_(std::move(font)) {
    if (font_) {
        GlyphRasterizer::Metrics m = font_->metrics();
        lineHeight_ = (m.ascent + m.descent + m.leading) / kEmSize;
    }
}

Handwriting& Handwriting::shared() {
    static Handwriting instance(sharedFontNames());
    return instance;
}

std::string Handwriting::fontName() const { return font_ ? font_->postScriptName() : std::string(); }

// Returns a copy, so the caller's glyph stays valid without the lock. Characters the font lacks
// are cached too and not looked up again.
Handwriting::Glyph Handwriting::glyph(std::string_view character) {
    const std::string key(character);
    {
        std::lock_guard lock(lock_);
        auto it = glyphs_.find(key);
        if (it != glyphs_.end()) return it->second;
    }
    // Traced outside the lock: two threads may trace one character, the first stored wins.
    Glyph traced = trace(font_.get(), character);
    std::lock_guard lock(lock_);
    // emplace keeps an entry that another thread stored meanwhile, so all callers get the same
    // strokes.
    return glyphs_.emplace(key, std::move(traced)).first->second;
}

// Lays words out greedily from origin, the top-left corner, with y growing downwards. Only the
// space character separates words, and runs of spaces collapse into one gap. x and pen are in page
// units from the left edge, while glyph coordinates and lineHeight_ are fractions to be scaled by
// L.
Handwriting::Written Handwriting::write(std::string_view text, Point origin, double letterSize, double width) {
    const double L = letterSize;
    const double gap = glyph(" ").advance;

    Written out;
    double x = 0;
    double widest = 0;
    int64_t line = 0;
    size_t start = 0;
    // The condition is <= so that empty text and a trailing space end normally: the last round
    // finds an empty word and moves start past the end.
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;

        std::vector<Glyph> glyphs;
        // Cuts at character boundaries rather than bytes, so a multi-byte character stays whole.
        // There is one more boundary than there are characters.
        std::vector<size_t> bounds = text::characterBoundaries(word);
        double sum = 0;
        for (size_t i = 0; i + 1 < bounds.size(); ++i) {
            glyphs.push_back(glyph(word.substr(bounds[i], bounds[i + 1] - bounds[i])));
            sum += glyphs.back().advance;
        }
        const double w = L * sum;
        double pen = x;
        // With L = 20 and width = 100, a first word of advance 3 ends at 60 and a gap of 0.25 puts
        // x at 65; a second word of advance 2 would end at 105, so it starts the next line. The
        // test x > 0 keeps a word that is too wide by itself from leaving an empty line before it;
        // it simply sticks out.
        if (x > 0 && x + w > width) {
            ++line;
            pen = 0;
        }
        const double top = static_cast<double>(line) * lineHeight_;
        for (const Glyph& g : glyphs) {
            for (const Path& path : g.paths) {
                Path placed;
                placed.reserve(path.size());
                for (const Point& p : path) placed.push_back({origin.x + pen + L * p.x, origin.y + L * (top + p.y)});
                out.paths.push_back(std::move(placed));
            }
            pen += L * g.advance;
        }
        // Measured before the gap is added, so trailing space does not widen the result.
        widest = std::max(widest, pen);
        x = pen + L * gap;
    }
    // Text without words still takes the height of one line and has width 0.
    out.size = {widest, L * static_cast<double>(line + 1) * lineHeight_};
    return out;
}

// ---------------------------------------------------------------- tracing

Handwriting::Glyph Handwriting::trace(const GlyphRasterizer* font, std::string_view character) {
    // Stands in for a character that cannot be drawn: no strokes, but room is left for it in the
    // line.
    Glyph missing{{}, kMissingAdvance};
    if (font == nullptr) return missing;
    std::optional<uint32_t> id = font->glyph(character);
    if (!id || *id == 0) return missing;

    const double adv = font->advance(*id);
    const GlyphRasterizer::Metrics m = font->metrics();
    // From here on a failure returns the glyph without strokes but with its real advance, so the
    // following letters keep their places.
    Glyph glyph{{}, adv / kEmSize};
    const double w = std::ceil(adv) + kExtraWidth;
    const double h = std::ceil(m.ascent + m.descent) + kExtraHeight;
    // Written as a negated conjunction so that NaN from odd font metrics fails as well, before the
    // casts to int, which would be undefined for it.
    if (!(w >= 1 && h >= 1 && w <= kLargestSide && h <= kLargestSide)) return glyph;
    const int width = static_cast<int>(w);
    const int height = static_cast<int>(h);

    std::vector<uint8_t> bitmap;
    // The baseline is raised by the descent plus a margin, so that letters such as "g" have room
    // below it.
    if (!font->draw(*id, kLeftMargin, m.descent + kBottomMargin, width, height, bitmap)) return glyph;
    if (bitmap.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return glyph;

    std::vector<uint8_t> grid(bitmap.size());
    // Thinning needs ink or no ink, so the grey edge pixels are decided here.
    for (size_t i = 0; i < bitmap.size(); ++i) grid[i] = bitmap[i] > kInkThreshold ? 1 : 0;
    thin(grid, width, height);

    for (const auto& pixels : follow(grid, width, height)) {
        Path path = simplify(pixels, kTolerance);
        for (Point& p : path) p = {(p.x - kLeftMargin) / kEmSize, (p.y - kBottomMargin) / kEmSize};
        glyph.paths.push_back(std::move(path));
    }
    auto key = [](const Path& path) {
        if (path.empty()) return 0.0;
        double least = path.front().x;
        for (const Point& p : path) least = std::min(least, p.x);
        return least;
    };
    // Orders strokes by their leftmost point, roughly as a hand would write them; the stable sort
    // keeps the tracing order for equal keys.
    std::stable_sort(glyph.paths.begin(), glyph.paths.end(),
                     [&](const Path& a, const Path& b) { return key(a) < key(b); });
    return glyph;
}

// Zhang-Suen thinning until a whole pass removes nothing.
void Handwriting::thin(std::vector<uint8_t>& grid, int width, int height) {
    if (width < 1 || height < 1 || grid.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return;
    // Cells outside the grid read as blank, so strokes touching the border need no special case.
    auto at = [&](int x, int y) -> bool {
        return x >= 0 && y >= 0 && x < width && y < height && grid[static_cast<size_t>(y) * width + x] != 0;
    };
    std::vector<size_t> marked;
    bool removed = true;
    while (removed) {
        removed = false;
        // The two halves peel opposite sides, the first the bottom and right, the second the top
        // and left. In a bar three rows thick, the first half removes the bottom row and the
        // second the top one, leaving the middle row; peeling both sides at once could erase a
        // line two pixels wide.
        for (int sub = 0; sub < 2; ++sub) {
            marked.clear();
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    if (!at(x, y)) continue;
                    const std::array<bool, 8> p = {at(x, y - 1),     at(x + 1, y - 1), at(x + 1, y),
                                                   at(x + 1, y + 1), at(x, y + 1),     at(x - 1, y + 1),
                                                   at(x - 1, y),     at(x - 1, y - 1)};  // P2 .. P9
                    // b counts the set neighbours, a the steps from blank to set going once around
                    // the cell.
                    int b = 0;
                    int a = 0;
                    for (int i = 0; i < 8; ++i) {
                        b += p[i] ? 1 : 0;
                        if (!p[i] && p[(i + 1) % 8]) ++a;
                    }
                    // b < 2 protects line ends and single dots, b > 6 protects the inside. Exactly
                    // one step means the set neighbours form one run, so removing the cell does
                    // not split them; inside a thin horizontal line a is 2, and the cell stays.
                    if (b < 2 || b > 6 || a != 1) continue;
                    const bool p2 = p[0], p4 = p[2], p6 = p[4], p8 = p[6];
                    if (sub == 0 ? ((p2 && p4 && p6) || (p4 && p6 && p8)) : ((p2 && p4 && p8) || (p2 && p6 && p8))) {
                        continue;
                    }
                    marked.push_back(static_cast<size_t>(y) * width + x);
                }
            }
            // Cleared only after the scan, so every cell of a half pass is judged on the same
            // picture; clearing at once would make the result depend on the scan order.
            for (size_t i : marked) grid[i] = 0;
            if (!marked.empty()) removed = true;
        }
    }
}

// Treats the skeleton as a graph whose edges join neighbouring cells, and walks each edge once.
// Paths run between ends (degree 1) and junctions (degree 3 or more); closed loops and lone dots
// are handled separately. A grid whose size doesn't fit width and height gives no paths.
std::vector<std::vector<Handwriting::IntPoint>> Handwriting::follow(const std::vector<uint8_t>& grid, int width,
                                                                     int height) {
    std::vector<std::vector<IntPoint>> paths;
    if (width < 1 || height < 1 || grid.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
        return paths;
    }
    // Straight neighbours come before diagonal ones; the order decides which way a walk leaves a
    // cell, and so the order of the paths.
    static constexpr std::array<std::pair<int, int>, 8> kOffsets = {
        {{0, -1}, {1, 0}, {0, 1}, {-1, 0}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}}};
    const size_t cells = static_cast<size_t>(width) * static_cast<size_t>(height);
    auto on = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < width && y < height && grid[static_cast<size_t>(y) * width + x] != 0;
    };
    auto neighbours = [&](size_t cell) {
        std::array<size_t, 8> out{};
        size_t count = 0;
        const int x = static_cast<int>(cell % width);
        const int y = static_cast<int>(cell / width);
        for (const auto& [dx, dy] : kOffsets) {
            if (!on(x + dx, y + dy)) continue;
            // Skips a diagonal when a straight step already leads round that corner. With (0,0),
            // (1,0) and (1,1) set, the link from (0,0) to (1,1) is left out, so the corner is a
            // path of three cells and not a little triangle.
            if (dx != 0 && dy != 0 && (on(x + dx, y) || on(x, y + dy))) continue;
            out[count++] = static_cast<size_t>(y + dy) * width + (x + dx);
        }
        return std::pair{out, count};
    };
    std::vector<uint8_t> degree(cells, 0);
    for (size_t c = 0; c < cells; ++c)
        if (grid[c] != 0) degree[c] = static_cast<uint8_t>(neighbours(c).second);

    std::unordered_set<uint64_t> visited;
    // Since q < cells, the pair packs into one unique number. mark stores both directions, so an
    // edge walked one way is not walked again from the other end.
    auto edge = [&](size_t p, size_t q) { return static_cast<uint64_t>(p) * cells + q; };
    auto mark = [&](size_t p, size_t q) {
        visited.insert(edge(p, q));
        visited.insert(edge(q, p));
    };
    auto point = [&](size_t c) { return IntPoint{static_cast<int>(c % width), static_cast<int>(c / width)}; };

    std::vector<size_t> ends;  // first and last cell of each path, for the spur rule
    auto walkFrom = [&](size_t start) {
        auto [first, count] = neighbours(start);
        for (size_t i = 0; i < count; ++i) {
            size_t q = first[i];
            if (visited.count(edge(start, q)) != 0) continue;
            std::vector<IntPoint> path{point(start)};
            mark(start, q);
            size_t previous = start;
            size_t current = q;
            for (;;) {
                path.push_back(point(current));
                // Only a cell of degree 2 has a single way on; an end or a junction closes the
                // path, and other branches of a junction get paths of their own.
                if (degree[current] != 2) break;
                auto [next, n] = neighbours(current);
                std::optional<size_t> step;
                for (size_t j = 0; j < n; ++j) {
                    if (next[j] != previous && visited.count(edge(current, next[j])) == 0) {
                        step = next[j];
                        break;
                    }
                }
                // Happens when a loop has returned to its start: the start cell is already in the
                // path a second time, so the polyline is closed.
                if (!step) break;
                mark(current, *step);
                previous = current;
                current = *step;
            }
            ends.push_back(start);
            ends.push_back(current);
            paths.push_back(std::move(path));
        }
    };
    // Ends and junctions first. What is still unvisited afterwards consists of pure loops, which
    // the next pass may enter at any cell; starting in the middle of an open line would break it
    // in two.
    for (size_t c = 0; c < cells; ++c)
        if (grid[c] != 0 && degree[c] != 2) walkFrom(c);
    for (size_t c = 0; c < cells; ++c)
        if (grid[c] != 0 && degree[c] == 2) walkFrom(c);
    for (size_t c = 0; c < cells; ++c) {
        if (grid[c] != 0 && degree[c] == 0) {
            // A lone cell has no edge to walk, so it becomes a path with the same point twice,
            // enough for a dot.
            paths.push_back({point(c), point(c)});
            ends.push_back(c);
            ends.push_back(c);
        }
    }

    std::vector<std::vector<IntPoint>> kept;
    kept.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const uint8_t a = degree[ends[2 * i]];
        const uint8_t b = degree[ends[2 * i + 1]];
        // Thinning leaves short whiskers on thick strokes: short paths from a free end to a
        // junction. A short path with two free ends is a real mark and stays, as do dots and
        // loops. ends holds two entries per path, in the same order as paths.
        const bool spur = paths[i].size() <= kLongestSpur && ((a == 1 && b >= 3) || (a >= 3 && b == 1));
        if (!spur) kept.push_back(std::move(paths[i]));
    }
    return kept;
}

// Iterative Ramer-Douglas-Peucker; on equal distances the earliest point wins.
Handwriting::Path Handwriting::simplify(const std::vector<IntPoint>& path, double tolerance) {
    // Both end points are always kept, and fewer than three points come back unchanged. An
    // explicit stack takes the place of recursion, so a long path cannot exhaust the call stack.
    Path points;
    points.reserve(path.size());
    for (const IntPoint& p : path) points.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
    if (points.size() < 3) return points;

    std::vector<uint8_t> keep(points.size(), 0);
    keep.front() = 1;
    keep.back() = 1;
    std::vector<std::pair<size_t, size_t>> stack{{0, points.size() - 1}};
    while (!stack.empty()) {
        auto [s, e] = stack.back();
        stack.pop_back();
        if (e <= s + 1) continue;
        const Point S = points[s];
        const Point E = points[e];
        const double L = std::hypot(E.x - S.x, E.y - S.y);
        double best = -1;
        size_t bestIndex = s;
        for (size_t i = s + 1; i < e; ++i) {
            const Point P = points[i];
            // Distance from P to the line through S and E: for S (0,0), E (4,0) and P (2,3) it is
            // |4 * -3| / 4 = 3. In a closed loop S and E coincide and there is no line to measure
            // from, so the distance to S is used, which also avoids dividing by zero.
            const double d = L < kChordMinimum ? std::hypot(P.x - S.x, P.y - S.y)
                                               : std::abs((E.x - S.x) * (S.y - P.y) - (E.y - S.y) * (S.x - P.x)) / L;
            if (d > best) {
                best = d;
                bestIndex = i;
            }
        }
        // The farthest point is kept and both halves are examined again; otherwise all points
        // between s and e are dropped. The order of the halves does not matter, because the result
        // is read from keep in path order.
        if (best > tolerance) {
            keep[bestIndex] = 1;
            stack.emplace_back(s, bestIndex);
            stack.emplace_back(bestIndex, e);
        }
    }
    Path out;
    for (size_t i = 0; i < points.size(); ++i)
        if (keep[i] != 0) out.push_back(points[i]);
    return out;
}

}  // namespace scrivlet
