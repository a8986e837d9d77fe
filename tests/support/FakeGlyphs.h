#pragma once
// Glyph sources for handwriting tests: a fake rasteriser over a small table of
// characters that draws one-pixel bars, and a private fontconfig
// configuration that holds only the pinned handwriting and URW fonts, or none.
// Header-only: the thread-sanitizer build links nothing else of test support.

#include "kit/Handwriting.h"
#include "platform/Text.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace scrivlet::testing {

class FakeGlyphs final : public GlyphRasterizer {
public:
    struct Entry {
        uint32_t id = 0;
        double advance = 0;  // pixels
        bool ink = true;     // draws a one-pixel bar from the baseline to the ascent line
    };
    // ascent 70, descent 20, leading 6: one em per line.
    static constexpr Metrics kMetrics{70, 20, 6};
    static constexpr int kBarColumn = 10;  // pixels right of the glyph origin

    explicit FakeGlyphs(std::map<char32_t, Entry> table) : table_(std::move(table)) {}

    std::string postScriptName() const override { return "Fake-Regular"; }
    Metrics metrics() const override { return kMetrics; }
    std::optional<uint32_t> glyph(std::string_view character) const override {
        std::u32string scalars = text::decodeUTF8(character);
        if (scalars.empty()) return std::nullopt;
        for (char32_t c : scalars)
            if (!table_.count(c)) return std::nullopt;
        return table_.at(scalars.front()).id;
    }
    double advance(uint32_t glyph) const override {
        for (const auto& [c, entry] : table_)
            if (entry.id == glyph) return entry.advance;
        return 0;
    }
    bool draw(uint32_t glyph, double originX, double originY, int width, int height,
              std::vector<uint8_t>& bitmap) const override {
        ++draws;
        bitmap.assign(static_cast<size_t>(width) * height, 0);
        for (const auto& [c, entry] : table_) {
            if (entry.id != glyph || !entry.ink) continue;
            const int column = static_cast<int>(originX) + kBarColumn;
            // y-up rows from the baseline to just below the ascent line, as memory rows from the top.
            for (int up = static_cast<int>(originY); up < static_cast<int>(originY + kMetrics.ascent); ++up) {
                bitmap[static_cast<size_t>(height - 1 - up) * width + column] = 255;
            }
        }
        return true;
    }

    mutable std::atomic<int> draws{0};

private:
    std::map<char32_t, Entry> table_;
};

// The pinned fonts that the real-font tests use, and where Debian puts them.
struct PinnedFont {
    const char* postScriptName;
    const char* file;
};
inline const std::vector<PinnedFont>& pinnedFonts() {
    static const std::vector<PinnedFont> fonts = {
        {"ComicNeue-Regular", "/usr/share/fonts/opentype/comic-neue/ComicNeue-Regular.otf"},
        {"ComicNeue-Light", "/usr/share/fonts/opentype/comic-neue/ComicNeue-Light.otf"},
        {"DancingScript-Bold", "/usr/share/fonts/opentype/dancingscript/DancingScript-Bold.otf"},
        {"NimbusSans-Regular", "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf"},
    };
    return fonts;
}

// Writes a fontconfig configuration into folder that sees only the pinned
// fonts (linked into folder/fonts), with "Helvetica" aliased to Nimbus Sans
// as the system's metric aliases do. Returns its path, or "" (with the reason
// in why) when a pinned font is not installed.
inline std::string writePinnedFontConfig(const std::string& folder, std::string& why) {
    const std::string fonts = folder + "/fonts";
    const std::string cache = folder + "/cache";
    ::mkdir(fonts.c_str(), 0700);
    ::mkdir(cache.c_str(), 0700);
    for (const auto& font : pinnedFonts()) {
        if (::access(font.file, R_OK) != 0) {
            why = std::string(font.file) + " is not installed (run ./scripts/setup)";
            return "";
        }
        std::string link = fonts + "/" + font.postScriptName + ".otf";
        if (::symlink(font.file, link.c_str()) != 0 && errno != EEXIST) {
            why = "cannot link " + link;
            return "";
        }
    }
    const std::string path = folder + "/fonts.conf";
    std::ofstream out(path);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
        << "  <dir>" << fonts << "</dir>\n  <cachedir>" << cache << "</cachedir>\n"
        << "  <alias binding=\"same\"><family>Helvetica</family><accept><family>Nimbus Sans</family></accept>"
           "</alias>\n</fontconfig>\n";
    return out.good() ? path : "";
}

// Writes a fontconfig configuration into folder that sees no font at all.
inline std::string writeEmptyFontConfig(const std::string& folder) {
    const std::string path = folder + "/empty-fonts.conf";
    std::ofstream out(path);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig/>\n";
    return out.good() ? path : "";
}

// The lines of text that contain what.
inline size_t linesContaining(const std::string& text, std::string_view what) {
    size_t count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (std::string_view(text).substr(start, end - start).find(what) != std::string_view::npos) ++count;
        start = end + 1;
    }
    return count;
}

}  // namespace scrivlet::testing
