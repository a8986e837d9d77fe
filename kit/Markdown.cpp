/*
 * Turns the Markdown text of an answer into a list of blocks, and finds in it the drawings,
 * previews, clippings and hosted artifact links it carries. Text is cut into lines, a line-by-line
 * reader sorts them into blocks, and a closed fence is turned into an artifact, a clipping or
 * plain code by its first word and its body. The functions that collect artifacts and clippings
 * run that same reader again and pick blocks by type, so what counts as one is decided in a single
 * place. Hosted links take another path: they are searched for in the raw text and then checked
 * with libcurl. Most helpers compare whole characters rather than bytes and count on valid UTF-8,
 * which is why the entry points repair their input first.
 */
#include "kit/Markdown.h"

#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Text.h"

#include <curl/curl.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

namespace scrivlet {

// ---------------------------------------------------------------------------
// Line helpers

namespace answertext {

// Empty input gives one empty line, and a final line feed gives an empty last line, so the result
// is never empty. A carriage return is dropped only directly before a line feed; a lone one stays
// in its line.
std::vector<std::string> lines(std::string_view input) {
    // Declared outside the if because input is pointed at it and read until the function returns.
    std::string repaired;
    if (!text::isValidUTF8(input)) {
        repaired = text::repairUTF8(input);
        input = repaired;
    }
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) {
            out.emplace_back(input.substr(start));
            return out;
        }
        // The test end > start keeps the look back inside the current line, and keeps end - 1 from
        // wrapping when the text begins with a line feed.
        size_t cut = end > start && input[end - 1] == '\r' ? end - 1 : end;
        out.emplace_back(input.substr(start, cut - start));
        start = end + 1;
    }
}

namespace {

// The code point at i of valid UTF-8.
char32_t codePointAt(std::string_view s, size_t i, size_t* length = nullptr) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length. For C3 A9, n is 2, the mask 0x7F >> 2 is 0x1F and leaves 3,
    // and (3 << 6) | 0x29 gives U+00E9.
    size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence cut short by the end of the view is read as far as it goes, so the loop below
    // never runs past s.
    if (i + n > s.size()) n = s.size() - i;
    char32_t c = n == 1 ? b0 : (b0 & (0x7F >> n));
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (length) *length = n;
    return c;
}

}  // namespace

// Whether a character ends at byte n of valid UTF-8 when the byte before it
// is ASCII: only a following extending mark, joiner or spacing mark (or the
// line feed of a CR LF) would join it.
bool boundaryAfterASCII(std::string_view s, size_t n) {
    if (n >= s.size()) return true;
    unsigned char next = static_cast<unsigned char>(s[n]);
    // Two ASCII characters always have a boundary between them, except CR LF, which counts as one
    // character. This also spares the property lookup for ordinary text.
    if (next < 0x80) return !(next == '\n' && n > 0 && s[n - 1] == '\r');
    int32_t kind = u_getIntPropertyValue(static_cast<UChar32>(codePointAt(s, n)), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind != U_GCB_EXTEND && kind != U_GCB_ZWJ && kind != U_GCB_SPACING_MARK;
}

// The first characters are exactly the ASCII characters of prefix.
bool startsWithCharacters(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix) && boundaryAfterASCII(s, prefix.size());
}

// Expects a line already trimmed. Text may follow the three backticks, so the same test serves for
// opening and closing lines; a combining mark on the third backtick makes it no fence.
bool opensFence(std::string_view trimmedLine) { return startsWithCharacters(trimmedLine, "```"); }

std::string lowercased(std::string_view input) {
    bool ascii = std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(input);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // The root locale keeps the result independent of the device's language; under Turkish rules
    // "I" would become a dotless i and a fence word or title key would no longer match.
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace answertext

namespace {

using answertext::boundaryAfterASCII;
using answertext::codePointAt;
using answertext::lowercased;
using answertext::startsWithCharacters;

std::string trimmed(std::string_view s) { return text::trimSpacesAndTabs(s); }

// An ASCII letter or digit, "_" or "-": the bytes of clipping ids and of artifact ids in the text.
bool isASCIIIDByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The characters of one text, by byte offsets; no break iterator for
// plain ASCII.
class Characters {
public:
    // Keeps a view, so the text must outlive this object. ASCII text holding CR LF takes the slow
    // way too, because that pair is one character and byte offsets would split it.
    explicit Characters(std::string_view s) : s_(s) {
        ascii_ = bytes::isASCII(s) && s.find("\r\n") == std::string_view::npos;
        if (!ascii_) bounds_ = text::characterBoundaries(s);
    }
    // The boundaries include both the start and the end of the text, one more entry than there are
    // characters. That makes offset(count()) valid, which at() needs for the last character and
    // from() for an empty tail.
    size_t count() const { return ascii_ ? s_.size() : bounds_.size() - 1; }
    size_t offset(size_t i) const { return ascii_ ? i : bounds_[i]; }
    std::string_view at(size_t i) const { return s_.substr(offset(i), offset(i + 1) - offset(i)); }
    std::string_view from(size_t i) const { return s_.substr(offset(i)); }

private:
    std::string_view s_;
    bool ascii_ = true;
    std::vector<size_t> bounds_;
};

// A character is a number or a letter by its first code point.
bool isNumberCodePoint(char32_t c) {
    // Wider than the ASCII digits: fractions, Roman numeral signs and digits of other scripts have
    // a numeric type as well.
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetterCodePoint(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool isNumberCharacter(std::string_view character) {
    return !character.empty() && isNumberCodePoint(codePointAt(character, 0));
}

bool isLetterCharacter(std::string_view character) {
    return !character.empty() && isLetterCodePoint(codePointAt(character, 0));
}

// Clipping titles are split at these, which is a wider set than the line feed that lines() splits
// at, so a title may hold some of them without having been cut by the reader.
bool isNewlineCodePoint(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view separator) {
    std::string out;
    size_t size = 0;
    for (const std::string& line : lines) size += line.size() + separator.size();
    out.reserve(size);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

// Trims code points of the given ASCII set from both ends.
std::string trimASCIISet(std::string_view s, std::string_view set) {
    // Searching bytes is enough here: in UTF-8 an ASCII byte never occurs inside a longer
    // sequence. The set must therefore stay ASCII.
    size_t begin = s.find_first_not_of(set);
    if (begin == std::string_view::npos) return {};
    size_t end = s.find_last_not_of(set);
    return std::string(s.substr(begin, end - begin + 1));
}

// Expects trimmed source, since the prefix has to stand at the very first byte. Only the source is
// folded to lower case, so prefixes must be written in lower case.
bool looksLikeSVG(std::string_view source) {
    auto startsWithFolded = [&](std::string_view prefix) {
        if (source.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = source[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return boundaryAfterASCII(source, prefix.size());
    };
    return startsWithFolded("<svg") || startsWithFolded("<?xml");
}

// Needed beside the prefix test because an XML declaration can open any document. A closing tag
// does not count, as its second character is a slash.
bool containsSVGTag(std::string_view source) {
    for (size_t at = source.find('<'); at != std::string_view::npos; at = source.find('<', at + 1)) {
        // Any later "<" would leave even fewer bytes, so the search can stop here.
        if (source.size() - at < 4) return false;
        char s = source[at + 1], v = source[at + 2], g = source[at + 3];
        if ((s == 's' || s == 'S') && (v == 'v' || v == 'V') && (g == 'g' || g == 'G')) return true;
    }
    return false;
}

Artifact svgArtifact(std::string title, std::string source) {
    return Artifact(Artifact::Kind::svg, title.empty() ? "Diagram" : std::move(title), std::move(source));
}

// The block of a closed fence, or nothing for a marks fence.
std::optional<MarkdownBlock> closeFence(std::string_view info, const std::vector<std::string>& bodyLines) {
    // The body is kept exactly as written for code, where leading blanks matter; the trimmed
    // source is for artifacts and clippings.
    std::string body = joinLines(bodyLines, "\n");
    std::string source = text::trimWhiteSpace(body);

    // The fence word runs up to the first space (U+0020 only), spaces
    // before it skipped; the rest is everything after that space.
    Characters characters(info);
    // For the info text " SVG Cell map" the word becomes "svg" and the rest "Cell map". With no
    // space after the word the rest is empty.
    size_t i = 0;
    while (i < characters.count() && characters.at(i) == " ") ++i;
    size_t wordStart = i;
    while (i < characters.count() && characters.at(i) != " ") ++i;
    std::string word = lowercased(info.substr(characters.offset(wordStart), characters.offset(i) - characters.offset(wordStart)));
    std::string_view rest = i < characters.count() ? characters.from(i + 1) : std::string_view();

    if (word == "marks") return std::nullopt;

    std::string title = trimmed(rest);
    // Takes the form title="Cell map" as well as a bare title: the prefix is compared in any case
    // and removed, then quotes and spaces are trimmed from both ends, leaving Cell map. The
    // lowered copy serves just for the comparison, so the title keeps its own case.
    if (title.size() >= 6 && boundaryAfterASCII(title, 6)) {
        std::string head = lowercased(std::string_view(title).substr(0, 6));
        if (head == "title=") title.erase(0, 6);
    }
    title = trimASCIISet(title, "\"' ");

    // Both tests must pass before a fence that is not marked svg becomes a drawing. An XML file
    // that opens with a declaration but holds no svg tag stays code.
    bool svgLike = looksLikeSVG(source) && containsSVGTag(source);
    // The word svg is taken at its word, whatever the body holds. The other special words have
    // conditions, and a fence that fails them, such as an empty html one or a clip with a
    // malformed id, falls through to plain code instead of vanishing.
    if (word == "svg") return MarkdownBlock{svgArtifact(std::move(title), std::move(source))};
    if ((word == "xml" || word.empty()) && svgLike) return MarkdownBlock{svgArtifact(std::move(title), std::move(source))};
    if (word == "html" && !source.empty())
        return MarkdownBlock{Artifact(Artifact::Kind::html, title.empty() ? "Preview" : std::move(title), std::move(source))};
    if (word == "clip" && Clipping::isValidID(source))
        return MarkdownBlock{Clipping(std::move(source), title.empty() ? "Clipping" : title)};
    return MarkdownBlock{MarkdownBlock::Code{std::move(body)}};
}

// A space counts 1 and a tab 4; the indent is half the width, at most 3.
int64_t indentOf(std::string_view line) {
    // A fresh count from the raw line is needed because the callers' trimmed text has lost its
    // leading blanks.
    size_t run = 0;
    while (run < line.size() && (line[run] == ' ' || line[run] == '\t')) ++run;
    // A mark on the last space or tab makes it another character.
    if (run > 0 && !boundaryAfterASCII(line, run)) --run;
    // Three spaces give 3 / 2 = 1, one tab gives 2, and two tabs give 8 / 2 = 4, which is cut to
    // 3.
    int64_t width = 0;
    for (size_t k = 0; k < run; ++k) width += line[k] == '\t' ? 4 : 1;
    return std::min<int64_t>(width / 2, 3);
}

// The first mark seen fixes the one allowed from then on: "* * *" is a rule, "-*-" is not. It has
// to be tried before the bullets, which would otherwise claim "* * *".
bool isRule(std::string_view t) {
    if (t.size() <= 2) return false;
    char seen = 0;
    for (char c : t) {
        if (c == ' ') continue;
        if (c != '-' && c != '*' && c != '_') return false;
        if (seen && c != seen) return false;
        seen = c;
    }
    return seen != 0;
}

// Matches lines such as "|---|:-:|". The test is true for an empty line as well, so the caller
// checks for a leading "|" first.
bool isTableSeparator(std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c == '|' || c == '-' || c == ':' || c == ' '; });
}

// Heading level and text, when the line is one.
std::optional<MarkdownBlock::Heading> headingOf(std::string_view t) {
    size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    // "## Roots" gives level 2 and "Roots". "#tag" lacks the space and seven signs are too many,
    // so both remain ordinary text.
    if (n == 0 || n > 6 || !startsWithCharacters(t.substr(n), " ")) return std::nullopt;
    return MarkdownBlock::Heading{static_cast<int64_t>(n), trimmed(t.substr(n + 1))};
}

std::optional<MarkdownBlock::Numbered> numberedOf(std::string_view t, std::string_view line) {
    // Turns away most lines on their first code point, before Characters may have to compute
    // boundaries for the whole line.
    if (t.empty() || !isNumberCodePoint(codePointAt(t, 0))) return std::nullopt;
    Characters characters(t);
    // Counts up to four so that a fourth digit can be noticed and refused: "12) Mix" has a run of
    // 2 and passes, while "2024. A year" has a run of 4 and stays text.
    size_t run = 0;
    while (run < characters.count() && run < 4 && isNumberCharacter(characters.at(run))) ++run;
    if (run == 0 || run > 3 || run + 2 > characters.count()) return std::nullopt;
    std::string_view mark = characters.at(run);
    if ((mark != "." && mark != ")") || characters.at(run + 1) != " ") return std::nullopt;
    // The marker keeps the digits as written and ends in a full stop whichever mark was used, so
    // "12)" becomes "12.".
    std::string marker(t.substr(0, characters.offset(run)));
    marker += '.';
    return MarkdownBlock::Numbered{std::move(marker), trimmed(characters.from(run + 2)), indentOf(line)};
}

// A state machine fed one line at a time. An open fence takes precedence over everything;
// otherwise lines gather in a paragraph or a table until a different kind of line flushes them.
// Blocks leave in text order because whatever is pending is flushed before a new block is added.
// An instance serves for one text, as read() moves its result out.
class BlockReader {
public:
    std::vector<MarkdownBlock> read(std::string_view text) {
        for (const std::string& line : answertext::lines(text)) step(line);
        // A fence that is never closed becomes code whatever its word, so no artifact or clipping
        // is made from a source that may be incomplete. Marks yield no block here either.
        if (fence_) {
            if (trimmed(lowercased(*fence_)) != "marks") out_.push_back({MarkdownBlock::Code{joinLines(body_, "\n")}});
            fence_.reset();
        }
        // The order of these two does not matter: a table row flushes the paragraph and any other
        // line flushes the table, so at most one of them holds something.
        flushParagraph();
        flushTable();
        return std::move(out_);
    }

private:
    std::vector<MarkdownBlock> out_;
    std::vector<std::string> paragraph_;
    std::vector<std::string> table_;
    // An empty string still means an open fence, one without a word. Test whether there is a
    // value, not whether the text is empty.
    std::optional<std::string> fence_;  // info text while a fence is open
    std::vector<std::string> body_;

    void flushParagraph() {
        if (paragraph_.empty()) return;
        out_.push_back({MarkdownBlock::Paragraph{joinLines(paragraph_, " ")}});
        paragraph_.clear();
    }

    // A table made up of separator lines alone has collected no rows and so leaves no block.
    void flushTable() {
        if (table_.empty()) return;
        out_.push_back({MarkdownBlock::Table{std::move(table_)}});
        table_.clear();
    }

    // Flushes the paragraph but not the table, which step() has already flushed by the time it
    // gets to any call of this.
    void append(MarkdownBlock::Case block) {
        flushParagraph();
        out_.push_back({std::move(block)});
    }

    void step(const std::string& line) {
        std::string t = trimmed(line);
        // Must come first, so that headings, bullets or table rows inside a fence are kept as its
        // content.
        if (fence_) {
            // Neither the number of backticks nor the text after them is compared with the opening
            // line: a fence opened with four is closed by a line of three.
            if (answertext::opensFence(t)) {
                if (auto block = closeFence(*fence_, body_)) out_.push_back(std::move(*block));
                fence_.reset();
                body_.clear();
            } else {
                // Stores the untrimmed line, since the indentation belongs to the code; the
                // trimmed copy is used just to recognise the fence.
                body_.push_back(line);
            }
            return;
        }
        if (answertext::opensFence(t)) {
            flushParagraph();
            flushTable();
            // Strips backticks beyond the third too, so "````svg" has the info text "svg". The
            // view points into t, which ends with this call, hence the copy below.
            std::string_view info = t;
            while (startsWithCharacters(info, "`")) info.remove_prefix(1);
            fence_ = std::string(info);
            body_.clear();
            return;
        }
        if (startsWithCharacters(t, "|")) {
            flushParagraph();
            // The separator adds no row, yet the table goes on. None is required either: a single
            // line starting with "|" is a table already.
            if (!isTableSeparator(t)) table_.push_back(std::move(t));
            return;
        }
        // From here on the line is no table row, so the table has to be put out before this line's
        // own block.
        flushTable();
        if (t.empty()) {
            flushParagraph();
            return;
        }
        if (isRule(t)) return append(MarkdownBlock::Rule{});
        if (auto heading = headingOf(t)) return append(std::move(*heading));
        if (startsWithCharacters(t, ">")) return append(MarkdownBlock::Quote{trimmed(std::string_view(t).substr(1))});
        // The marker needs a space after it, and t is already trimmed, so a lone "-" falls through
        // to the paragraph. The indent comes from the raw line.
        if (startsWithCharacters(t, "- ") || startsWithCharacters(t, "* ") || startsWithCharacters(t, "+ "))
            return append(MarkdownBlock::Bullet{trimmed(std::string_view(t).substr(2)), indentOf(line)});
        if (auto numbered = numberedOf(t, line)) return append(std::move(*numbered));
        paragraph_.push_back(std::move(t));
    }
};

}  // namespace

std::vector<MarkdownBlock> parseMarkdownBlocks(std::string_view text) { return BlockReader().read(text); }

// For "| a | b\|c |" the loop collects an empty cell, " a ", " b|c " and another empty cell; the
// outer two are dropped and the rest trimmed, giving "a" and "b|c". A row without outer bars works
// the same way.
std::vector<std::string> tableCells(std::string_view rowInput) {
    std::string row = trimmed(rowInput);
    Characters characters(row);
    std::vector<std::string> cells;
    std::string cell;
    bool escaped = false, inCode = false;
    for (size_t i = 0; i < characters.count(); ++i) {
        std::string_view c = characters.at(i);
        // The character after a backslash is taken as it is and the backslash itself is dropped,
        // so an escaped bar does not split and an escaped backtick does not start code.
        if (escaped) {
            cell += c;
            escaped = false;
        } else if (c == "\\") {
            escaped = true;
        } else if (c == "`") {
            cell += c;
            // While this is set, bars belong to the cell, so `a|b` in backticks stays whole. The
            // backticks are kept in the cell's text.
            inCode = !inCode;
        } else if (c == "|" && !inCode) {
            cells.push_back(std::move(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    cells.push_back(std::move(cell));
    // At most one blank cell goes from each end, the one made by the outer bar. Blank cells
    // further in remain, so later cells keep their columns.
    if (!cells.empty() && trimmed(cells.front()).empty()) cells.erase(cells.begin());
    if (!cells.empty() && trimmed(cells.back()).empty()) cells.pop_back();
    for (std::string& c : cells) c = trimmed(c);
    return cells;
}

// ---------------------------------------------------------------------------
// Artifacts and clippings

std::optional<Artifact::Kind> Artifact::kindFromRawValue(std::string_view rawValue) {
    if (rawValue == "svg") return Kind::svg;
    if (rawValue == "html") return Kind::html;
    return std::nullopt;
}

// These strings are also part of id() and of the version keys, so changing one changes the id of
// each artifact of that kind. kindFromRawValue is the inverse and must be kept in step.
std::string_view Artifact::rawValue(Kind kind) { return kind == Kind::svg ? "svg" : "html"; }

Artifact::Artifact(Kind kind, std::string title, std::string source)
    : kind(kind), title(std::move(title)), source(std::move(source)) {}

// Made from the kind and the source but not the title, so the same drawing under a new title keeps
// its id. The first 16 bytes of the digest give 32 hexadecimal digits.
std::string Artifact::id() const {
    std::string form(rawValue(kind));
    form += '\n';
    form += source;
    auto digest = crypto::sha256(form);
    return crypto::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::string_view Artifact::label() const { return kind == Kind::svg ? "Diagram" : "Preview"; }

// Brings the title into a form that fits on the opening line of a fence, where markdown() puts it:
// backticks become apostrophes and line breaks become single spaces. The id is stored unchecked;
// callers test it with isValidID beforehand, as closeFence does.
Clipping::Clipping(std::string id, std::string_view rawTitle) : id(std::move(id)) {
    std::string ticked(rawTitle);
    std::replace(ticked.begin(), ticked.end(), '`', '\'');
    ticked = text::isValidUTF8(ticked) ? ticked : text::repairUTF8(ticked);
    std::string joined, piece;
    auto endPiece = [&] {
        // An empty piece adds nothing, so a run of breaks gives one space and breaks at the start
        // or end give none: "a", two line feeds and "b" become "a b".
        if (piece.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += piece;
        piece.clear();
    };
    for (size_t i = 0; i < ticked.size();) {
        size_t n = 1;
        char32_t c = codePointAt(ticked, i, &n);
        if (isNewlineCodePoint(c)) endPiece();
        else piece.append(ticked, i, n);
        i += n;
    }
    endPiece();
    title = trimmed(joined);
}

// Length is counted in bytes, which equals characters here because just ASCII letters, digits, "_"
// and "-" pass. Such an id has no line break or backtick and so fits on the single body line
// markdown() writes.
bool Clipping::isValidID(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), isASCIIIDByte);
}

// Written to be read back by closeFence: the word clip, the title as the rest of the info text,
// and the id as the body.
std::string Clipping::markdown() const { return "```clip " + title + "\n" + id + "\n```"; }

// The fallback of 'none' also covers connections a script might open, so a preview must carry its
// data inline. The base-uri and form-action rules are spelled out because they do not fall back to
// default-src.
const std::string_view artifactContentSecurityPolicy =
    "default-src 'none'; img-src data: blob:; media-src data: blob:; font-src data:; "
    "style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

namespace {

constexpr std::string_view kViewport = R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";

// A diagram's page is stricter than a preview's: no script, no blob data.
const std::vector<std::string_view> kSVGHead = {
    R"(<!doctype html><html><head><meta charset="utf-8">)",
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:">)",
    kViewport,
    R"(<style>html,body{margin:0;background:#fff}#artifact{padding:0}#artifact>svg{display:block;max-width:100%;height:auto;margin:0 auto}</style>)",
    R"(</head><body><div id="artifact">)",
};
// Closes the div that the last piece of the head opens; the two have to be changed together.
constexpr std::string_view kSVGTail = "</div></body></html>";

std::string joined(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (std::string_view piece : pieces) out += piece;
    return out;
}

}  // namespace

// The policy tag is written ahead of the source because a policy given in a meta tag does not
// apply to content before it. The source itself goes in unchanged.
std::string sandboxedDocumentFor(const Artifact& artifact) {
    std::string out;
    if (artifact.kind == Artifact::Kind::html) {
        out += R"(<!doctype html><meta charset="utf-8">)";
        out += R"(<meta http-equiv="Content-Security-Policy" content=")";
        out += artifactContentSecurityPolicy;
        out += R"(">)";
        out += kViewport;
        out += '\n';
        out += artifact.source;
        return out;
    }
    // Joined once, on the first diagram, and reused for later ones.
    static const std::string head = joined(kSVGHead);
    out += head;
    out += artifact.source;
    out += kSVGTail;
    return out;
}

// Keeps text order and repeats. Moving out of the blocks is fine, as the list was parsed for this
// call alone.
std::vector<Artifact> artifactsIn(std::string_view answer) {
    std::vector<Artifact> out;
    for (MarkdownBlock& block : parseMarkdownBlocks(answer))
        if (auto* artifact = std::get_if<Artifact>(&block.value)) out.push_back(std::move(*artifact));
    return out;
}

std::vector<Clipping> clippingsIn(std::string_view answer) {
    std::vector<Clipping> out;
    for (MarkdownBlock& block : parseMarkdownBlocks(answer))
        if (auto* clipping = std::get_if<Clipping>(&block.value)) out.push_back(std::move(*clipping));
    return out;
}

std::vector<Clipping> clippings(const Notebook& notebook) {
    std::vector<Clipping> out;
    for (const ReplyBlock& reply : notebook.replies)
        for (Clipping& clipping : clippingsIn(reply.markdown)) out.push_back(std::move(clipping));
    return out;
}

// An artifact with a single version gets no badge; the second of three shows "v2".
std::string ArtifactVersion::badge() const { return total < 2 ? std::string() : "v" + std::to_string(number); }

// Artifacts of one kind whose titles match in any case are versions of one another, numbered by
// first appearance. Three diagrams called "Cell" with sources A, B and A give A version 1 of 2 and
// B version 2 of 2. Untitled diagrams share the default title and so form one group.
std::map<std::string, ArtifactVersion> artifactVersions(const Notebook& notebook) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> groups;
    for (const ReplyBlock& reply : notebook.replies) {
        for (const Artifact& artifact : artifactsIn(reply.markdown)) {
            std::string key(Artifact::rawValue(artifact.kind));
            key += '|';
            key += lowercased(artifact.title);
            auto [it, added] = groups.try_emplace(key);
            if (added) order.push_back(key);
            std::string id = artifact.id();
            // A source repeated later keeps its first number and does not raise the total.
            if (std::find(it->second.begin(), it->second.end(), id) == it->second.end()) it->second.push_back(std::move(id));
        }
    }
    std::map<std::string, ArtifactVersion> versions;
    // Goes by first appearance rather than by the map's sorting. This matters when one source
    // appears under two titles: both groups hold the same id, and the group that appeared later
    // sets its version.
    for (const std::string& key : order) {
        const std::vector<std::string>& ids = groups[key];
        for (size_t j = 0; j < ids.size(); ++j)
            versions[ids[j]] = ArtifactVersion{static_cast<int64_t>(j + 1), static_cast<int64_t>(ids.size())};
    }
    return versions;
}

// Builds a sentence such as: A picture of the diagram "Cell", version 1 of 2 (not the latest),
// with the owner's ink on it. Parses the notebook's replies anew on each call to learn the
// version.
std::string contextDrawingOn(const Notebook& notebook, const Artifact& artifact) {
    std::string noun = artifact.kind == Artifact::Kind::svg ? "diagram" : "preview";
    std::string named = "A picture of the " + noun + " \"" + artifact.title + "\"";
    auto versions = artifactVersions(notebook);
    auto it = versions.find(artifact.id());
    // The artifact's id occurs in none of the notebook's replies, so there is no version to speak
    // of.
    if (it == versions.end()) return named + " with the owner's ink on it.";
    std::string version;
    const ArtifactVersion& v = it->second;
    if (v.total >= 2) {
        version = ", version " + std::to_string(v.number) + " of " + std::to_string(v.total) +
                  (v.number < v.total ? " (not the latest)" : " (the latest)");
    }
    return named + version + ", with the owner's ink on it.";
}

std::string contextDrawingOn(const Notebook&, const HostedArtifact& artifact) {
    return "A picture of the Claude Artifact \"" + artifact.title + "\" (" + artifact.url +
           ") as it looked on the iPad, with the owner's ink on it.";
}

// ---------------------------------------------------------------------------
// Links to Claude Artifacts

namespace {

// Owns the libcurl handle and releases it at the end of the scope. Do not copy it, or two objects
// would release the same handle. The handle may be null when memory runs out, so check it before
// use.
struct CurlURL {
    CURLU* handle = curl_url();
    ~CurlURL() { curl_url_cleanup(handle); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        // libcurl allocates the string and leaves it to the caller, so it is copied and then given
        // back with curl_free.
        if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

bool isArtifactIDPiece(std::string_view piece) {
    // The piece comes from a percent-decoded path and may hold arbitrary bytes, so validity is
    // checked before characters are looked at.
    if (piece.empty() || !text::isValidUTF8(piece)) return false;
    Characters characters(piece);
    for (size_t i = 0; i < characters.count(); ++i) {
        std::string_view c = characters.at(i);
        // Letters and numbers of any script pass here, unlike in isASCIIIDByte, which governs
        // links found in text.
        if (c != "-" && c != "_" && !isLetterCharacter(c) && !isNumberCharacter(c)) return false;
    }
    return true;
}

std::string escapedHost() {
    std::string out;
    for (char c : claudeArtifactHost) {
        // An unescaped dot in the pattern would match any character, and so other host names.
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// Compiled once. If that fails the result is null, and hostedArtifactsIn then goes by the Markdown
// links alone.
const text::Regex* addressPattern() {
    static const std::unique_ptr<text::Regex> pattern = []() -> std::unique_ptr<text::Regex> {
        try {
            return std::make_unique<text::Regex>("https://" + escapedHost() + "/(?:code/)?artifact/[A-Za-z0-9_-]+");
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return pattern.get();
}

// "](", the address (group 2 of a link) and ")" at r; the address's end, or nothing.
std::optional<size_t> linkTailAt(std::string_view input, size_t r) {
    // r must be the position of a "]" in the input. The host has to match exactly, including case.
    static const std::string prefix = "](https://" + std::string(claudeArtifactHost) + "/";
    if (input.substr(r, prefix.size()) != prefix) return std::nullopt;
    size_t at = r + prefix.size();
    if (input.substr(at, 5) == "code/") at += 5;
    if (input.substr(at, 9) != "artifact/") return std::nullopt;
    at += 9;
    const size_t id = at;
    while (at < input.size() && isASCIIIDByte(input[at])) ++at;
    // The id needs at least one byte and the bracket must follow at once, so an address with a
    // query or a further path piece is not matched. The offset returned is that of the ")".
    if (at == id || at >= input.size() || input[at] != ')') return std::nullopt;
    return at;
}

struct LinkEntry {
    size_t position;
    std::string address;
    std::string title;
};

}  // namespace

// The matches of "[" + one to 80 characters that are neither "]" nor a line
// feed + "](" + the address + ")", leftmost first, each search going on after
// the last match, as a regular expression finds them. The title of a match
// runs to the first "]" after its "[", so every "[" before one "]" shares
// that "]" and its tail, which are looked at once: the walk is linear, where
// the expression backtracks over up to 80 characters at every "[".
std::vector<ArtifactLinkMatch> artifactLinkMatches(std::string_view input) {
    constexpr size_t longestTitle = 80;
    // Continuation bytes have the form 10xxxxxx and are not counted, so the limit of 80 applies to
    // code points, not bytes.
    auto startsCharacter = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::vector<ArtifactLinkMatch> out;
    size_t pos = 0;
    for (;;) {
        const size_t open = input.find('[', pos);
        if (open == std::string_view::npos) break;
        const size_t close = input.find_first_of("]\n", open + 1);
        if (close == std::string_view::npos) break;
        // Set before the checks below, so each rejection resumes after this "]" or line feed and
        // nothing is scanned for a closing bracket twice.
        pos = close + 1;
        if (input[close] != ']') continue;
        std::optional<size_t> addressEnd = linkTailAt(input, close);
        if (!addressEnd) continue;
        // The earliest start that leaves the title at most 80 characters.
        size_t first = close;
        for (size_t characters = 0; first > open + 1 && characters < longestTitle;) {
            --first;
            if (startsCharacter(input[first])) ++characters;
        }
        // Starting at first - 1 allows the bracket directly before the longest title. In "[a
        // [b](...)" the walk reaches position 1, the search starts at 0, and the title is "a [b",
        // the leftmost match.
        const size_t begin = input.substr(0, close).find('[', first - 1);
        if (begin == std::string_view::npos || begin + 1 == close) continue;  // too long, or empty
        const size_t addressBegin = close + 2;
        out.push_back({begin, input.substr(begin + 1, close - begin - 1),
                       input.substr(addressBegin, *addressEnd - addressBegin)});
        pos = *addressEnd + 1;
    }
    return out;
}

bool isClaudeArtifactURL(std::string_view url) {
    // The scheme and the host as written (so no user and no port): libcurl
    // would lower-case the scheme, take one or three slashes after it for
    // two, and decode the host.
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    std::string_view authority = url.substr(scheme.size());
    // With no slash, question mark or hash the whole remainder is the authority. A user name, a
    // port or a capital letter makes the comparison below fail.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority != claudeArtifactHost) return false;
    // libcurl is handed a C string and would stop at a zero byte, judging just the part before it.
    if (url.find('\0') != std::string_view::npos) return false;
    // The path as written too: "." and ".." stay pieces of their own.
    CurlURL parsed;
    if (!parsed.handle ||
        curl_url_set(parsed.handle, CURLUPART_URL, std::string(url).c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
        return false;
    // Decoded before it is split, so an encoded slash separates pieces like a plain one.
    std::optional<std::string> path = parsed.part(CURLUPART_PATH, CURLU_URLDECODE);
    if (!path) return false;
    std::vector<std::string_view> pieces;
    std::string_view rest = *path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        // Empty pieces are skipped, so a doubled or trailing slash changes nothing. The pieces are
        // views into path, which has to stay alive until the last comparison.
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // The last piece is the id. For /code/artifact/abc that leaves "code" and "artifact"; any
    // other remainder is refused, including one with ".." in it.
    if (pieces.empty() || !isArtifactIDPiece(pieces.back())) return false;
    pieces.pop_back();
    return (pieces.size() == 1 && pieces[0] == "artifact") ||
           (pieces.size() == 2 && pieces[0] == "code" && pieces[1] == "artifact");
}

// Gathers Markdown links and bare addresses, puts them in text order, and keeps each address once
// with the title of its first entry.
std::vector<HostedArtifact> hostedArtifactsIn(std::string_view input) {
    std::string repaired;
    if (!text::isValidUTF8(input)) {
        repaired = text::repairUTF8(input);
        input = repaired;
    }
    // Positions are byte offsets: they order entries as code-unit offsets would.
    std::vector<LinkEntry> linked;
    for (const ArtifactLinkMatch& m : artifactLinkMatches(input))
        linked.push_back({m.begin, std::string(m.address), trimmed(m.title)});
    std::set<std::string> linkedAddresses;
    // The pattern below also finds the address inside each link. Dropping addresses that are
    // linked anywhere avoids that double, and lets the link's title win even when the bare address
    // comes earlier in the text.
    for (const LinkEntry& entry : linked) linkedAddresses.insert(entry.address);

    std::vector<LinkEntry> entries = linked;
    if (const text::Regex* addresses = addressPattern()) {
        for (const text::Regex::Match& m : addresses->allMatches(input)) {
            // An address that runs on into a host name, an e-mail address or
            // an escape is not a link of its own.
            size_t after = m.end;
            // An id followed by ".example" is skipped, while one followed by a full stop and a
            // space is kept, as the stop merely ends the sentence.
            if (after + 1 < input.size() && (input[after] == '.' || input[after] == '@' || input[after] == '%') &&
                boundaryAfterASCII(input, after + 1)) {
                char32_t next = codePointAt(input, after + 1);
                if (isLetterCodePoint(next) || isNumberCodePoint(next)) continue;
            }
            std::string address(input.substr(m.begin, m.end - m.begin));
            if (linkedAddresses.count(address)) continue;
            entries.push_back({m.begin, std::move(address), "Claude Artifact"});
        }
    }
    // A link's position is its "[" and a bare address's its "h", so no two entries share a
    // position and a stable sort is not needed.
    std::sort(entries.begin(), entries.end(),
              [](const LinkEntry& a, const LinkEntry& b) { return a.position < b.position; });

    std::vector<HostedArtifact> out;
    std::set<std::string> taken;
    for (LinkEntry& entry : entries) {
        std::string title = entry.title.empty() ? std::string("Claude Artifact") : std::move(entry.title);
        if (!isClaudeArtifactURL(entry.address)) continue;
        // insert reports false for an address already taken, so later entries for it are dropped
        // along with their titles.
        if (!taken.insert(entry.address).second) continue;
        out.emplace_back(entry.address, std::move(title));
    }
    return out;
}

}  // namespace scrivlet

// ---------------------------------------------------------------------------
// Hashing

namespace {

// The result depends on the order of the calls, so swapping title and source gives a different
// seed.
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

// Covers the title as well, unlike id(), so a retitled drawing hashes as a different value. In
// this and the two hashes below, fields that equality ignores must stay out, since equal values
// have to hash alike.
size_t std::hash<scrivlet::Artifact>::operator()(const scrivlet::Artifact& a) const noexcept {
    size_t seed = static_cast<size_t>(a.kind);
    combine(seed, std::hash<std::string>{}(a.title));
    combine(seed, std::hash<std::string>{}(a.source));
    return seed;
}

size_t std::hash<scrivlet::Clipping>::operator()(const scrivlet::Clipping& c) const noexcept {
    size_t seed = std::hash<std::string>{}(c.id);
    combine(seed, std::hash<std::string>{}(c.title));
    return seed;
}

size_t std::hash<scrivlet::HostedArtifact>::operator()(const scrivlet::HostedArtifact& h) const noexcept {
    size_t seed = std::hash<std::string>{}(h.url);
    combine(seed, std::hash<std::string>{}(h.title));
    return seed;
}
