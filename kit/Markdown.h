#pragma once
// The answer format as the tablet lays it out: one answer's Markdown split
// into blocks (a small fixed subset, line by line, no nesting), the inline
// diagrams and previews in its svg and html blocks with their ids, versions
// and sandboxed documents, links to Claude Artifacts, and clippings.
//
// Everything here is pure and never fails: text that fits no rule becomes a
// paragraph or code. Texts are UTF-8; ill-formed bytes read as U+FFFD.

#include "kit/Models.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scrivlet {

// Host of Claude's published artifact pages, compared exactly as written.
inline constexpr std::string_view claudeArtifactHost = "claude.ai";

// An inline diagram (svg) or preview page (html).
struct Artifact {
    enum class Kind { svg, html };
    // Exactly "svg" or "html".
    static std::optional<Kind> kindFromRawValue(std::string_view rawValue);
    static std::string_view rawValue(Kind kind);

    Kind kind;
    std::string title;
    std::string source;

    // Stores the arguments as given.
    Artifact(Kind kind, std::string title, std::string source);

    // 32 lowercase hexadecimal digits from the kind and the source; the title
    // is not part of it.
    std::string id() const;
    // "Diagram" or "Preview".
    std::string_view label() const;

    bool operator==(const Artifact&) const = default;
};

// A reference to a picture the owner kept, stored apart under its id.
struct Clipping {
    std::string id;
    std::string title;

    // Keeps the id as given; the title loses backticks (apostrophes instead),
    // line breaks (runs joined with single spaces) and outer spaces and tabs.
    Clipping(std::string id, std::string_view title);

    // 1 to 64 characters, each an ASCII letter or digit, "_" or "-".
    static bool isValidID(std::string_view text);
    // The clip fence that reads back as this clipping.
    std::string markdown() const;

    bool operator==(const Clipping&) const = default;
};

struct MarkdownBlock {
    // (No default member initialisers: they would keep Case from being
    // default-constructible inside MarkdownBlock.)
    struct Heading {
        int64_t level;  // 1 to 6
        std::string text;
        bool operator==(const Heading&) const = default;
    };
    struct Paragraph {
        std::string text;
        bool operator==(const Paragraph&) const = default;
    };
    struct Bullet {
        std::string text;
        int64_t indent;  // 0 to 3
        bool operator==(const Bullet&) const = default;
    };
    struct Numbered {
        std::string marker;  // the digits and "."
        std::string text;
        int64_t indent;  // 0 to 3
        bool operator==(const Numbered&) const = default;
    };
    struct Code {
        std::string text;
        bool operator==(const Code&) const = default;
    };
    struct Quote {
        std::string text;
        bool operator==(const Quote&) const = default;
    };
    struct Table {
        std::vector<std::string> rows;  // each row kept whole, for tableCells
        bool operator==(const Table&) const = default;
    };
    struct Rule {
        bool operator==(const Rule&) const = default;
    };
    using Case = std::variant<Heading, Paragraph, Bullet, Numbered, Code, Artifact, Clipping, Quote, Table, Rule>;

    Case value;

    bool operator==(const MarkdownBlock&) const = default;
};

// One answer's blocks in text order; an empty text gives none.
std::vector<MarkdownBlock> parseMarkdownBlocks(std::string_view text);
// One table row's cells, trimmed, left to right.
std::vector<std::string> tableCells(std::string_view row);

// ---------------------------------------------------------------------------
// Artifacts, versions and links

// The content security policy an html preview runs under: inline script and
// style, embedded data, and no network at all.
extern const std::string_view artifactContentSecurityPolicy;

// The place of one version among an artifact's versions in a notebook.
struct ArtifactVersion {
    int64_t number = 0;  // from 1, in order of first appearance
    int64_t total = 0;

    // "" for a single version, else "v" and the number.
    std::string badge() const;

    bool operator==(const ArtifactVersion&) const = default;
};

// A link to a page Claude published on its web site.
struct HostedArtifact {
    std::string url;  // the absolute address
    std::string title;

    HostedArtifact(std::string url, std::string title) : url(std::move(url)), title(std::move(title)) {}

    const std::string& id() const { return url; }

    bool operator==(const HostedArtifact&) const = default;
};

// The svg and html blocks of one answer, in text order.
std::vector<Artifact> artifactsIn(std::string_view answer);
// The self-contained page an artifact is shown in; the source goes in as is.
std::string sandboxedDocumentFor(const Artifact& artifact);
// Artifact id -> its version, over every answer of the notebook.
std::map<std::string, ArtifactVersion> artifactVersions(const Notebook& notebook);
// The sentence for a picture of the artifact with the owner's ink on it.
std::string contextDrawingOn(const Notebook& notebook, const Artifact& artifact);
std::string contextDrawingOn(const Notebook& notebook, const HostedArtifact& artifact);
// An https address of an artifact page on claudeArtifactHost, without user or
// port, whose path is artifact/<id> or code/artifact/<id>: scheme, host and
// path pieces compared as written.
bool isClaudeArtifactURL(std::string_view url);
// The artifact links of one answer, Markdown links and bare addresses, in
// text order without repeats.
std::vector<HostedArtifact> hostedArtifactsIn(std::string_view answer);
// The Markdown links to artifact pages in one answer (valid UTF-8) before any
// check, as hostedArtifactsIn finds them: "[", a title of 1 to 80 characters
// without "]" or line feed, "](", the address, ")"; leftmost first, each
// search going on after the last match.
struct ArtifactLinkMatch {
    size_t begin;  // byte offset of the "["
    std::string_view title;
    std::string_view address;
};
std::vector<ArtifactLinkMatch> artifactLinkMatches(std::string_view answer);
// The clip blocks of one answer, in text order.
std::vector<Clipping> clippingsIn(std::string_view answer);
// The clippings of every answer of the notebook, in order, repeats kept.
std::vector<Clipping> clippings(const Notebook& notebook);

// ---------------------------------------------------------------------------
// Line helpers shared by the answer-format readers (blocks, marks, drafts).
namespace answertext {

// The text with every CR LF pair made a line feed, split at line feeds.
std::vector<std::string> lines(std::string_view text);
// Whether the first three characters are backticks; a combining mark on the
// third makes it another character.
bool opensFence(std::string_view trimmedLine);
// Root-locale lower case.
std::string lowercased(std::string_view text);

// The fences of an answer, line by line, as the block reader reads them:
// outside a fence a line whose trimmed form opens one (three or more
// backticks) starts it; inside, any such line ends it, whatever follows the
// backticks. Nothing nests.
class FenceReader {
public:
    enum class Role { text, opening, body, closing };

    // The role of the next line, given as it stands and trimmed of spaces and tabs.
    Role read(std::string_view line, std::string_view trimmedLine);

    bool isOpen() const { return open_; }
    // The open fence's info text (the opening line after all its leading
    // backticks) and body lines; after a closing line, those of the fence it closed.
    const std::string& info() const { return info_; }
    const std::vector<std::string>& body() const { return body_; }

private:
    bool open_ = false;
    std::string info_;
    std::vector<std::string> body_;
};

// A fence's info text split as the block reader splits it: the word up to
// the first space (U+0020, spaces before it skipped), lower-cased, and what
// follows that space.
struct FenceWord {
    std::string word;
    std::string_view rest;
};
FenceWord fenceWord(std::string_view info);

// The block of a closed fence, or nothing for a marks fence.
std::optional<MarkdownBlock> fenceBlock(std::string_view info, const std::vector<std::string>& bodyLines);

// Whether a fence's trimmed source begins as SVG markup: "<svg" or "<?xml" in any case.
bool looksLikeSVG(std::string_view source);

}  // namespace answertext

}  // namespace scrivlet

template <> struct std::hash<scrivlet::Artifact> { size_t operator()(const scrivlet::Artifact&) const noexcept; };
template <> struct std::hash<scrivlet::Clipping> { size_t operator()(const scrivlet::Clipping&) const noexcept; };
template <> struct std::hash<scrivlet::HostedArtifact> { size_t operator()(const scrivlet::HostedArtifact&) const noexcept; };
