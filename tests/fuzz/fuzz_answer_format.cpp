// The answer-format readers on arbitrary bytes: blocks and table cells,
// artifact links, and page marks. None may crash, each gives the same result
// twice, the link search agrees with the link rule written as a regular
// expression, and the marks document reader agrees with nlohmann wherever
// nlohmann reads a document at all.

#include "kit/Markdown.h"
#include "kit/Marks.h"
#include "platform/JSON.h"
#include "platform/Text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace scrivlet;

namespace {

size_t depthOf(const Json& value) {
    if (!value.is_structured()) return 0;
    size_t deepest = 0;
    for (const Json& child : value) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
}

void checkBlocks(std::string_view answer) {
    std::vector<MarkdownBlock> blocks = parseMarkdownBlocks(answer);
    if (blocks != parseMarkdownBlocks(answer)) std::abort();
    for (const MarkdownBlock& block : blocks) {
        if (const auto* table = std::get_if<MarkdownBlock::Table>(&block.value)) {
            for (const std::string& row : table->rows)
                if (tableCells(row) != tableCells(row)) std::abort();
        } else if (const auto* artifact = std::get_if<Artifact>(&block.value)) {
            if (artifact->id().size() != 32) std::abort();
            (void)sandboxedDocumentFor(*artifact);
        } else if (const auto* heading = std::get_if<MarkdownBlock::Heading>(&block.value)) {
            if (heading->level < 1 || heading->level > 6) std::abort();
        } else if (const auto* clipping = std::get_if<Clipping>(&block.value)) {
            if (!Clipping::isValidID(clipping->id)) std::abort();
        }
    }
}

void checkLinks(std::string_view answer) {
    std::vector<HostedArtifact> links = hostedArtifactsIn(answer);
    if (links != hostedArtifactsIn(answer)) std::abort();
    for (const HostedArtifact& link : links)
        if (!isClaudeArtifactURL(link.url) || link.title.empty()) std::abort();

    static const text::Regex pattern(
        "\\[([^\\]\\n]{1,80})\\]\\((https://claude\\.ai/(?:code/)?artifact/[A-Za-z0-9_-]+)\\)");
    const std::string valid = text::repairUTF8(answer);
    std::vector<ArtifactLinkMatch> found = artifactLinkMatches(valid);
    std::vector<text::Regex::Match> expected = pattern.allMatches(valid);
    if (found.size() != expected.size()) std::abort();
    for (size_t i = 0; i < found.size(); ++i) {
        auto [ts, te] = *expected[i].groups[0];
        auto [as, ae] = *expected[i].groups[1];
        if (found[i].begin != expected[i].begin || found[i].title != std::string_view(valid).substr(ts, te - ts) ||
            found[i].address != std::string_view(valid).substr(as, ae - as))
            std::abort();
    }
}

void checkMarks(std::string_view answer) {
    const PageRect region{40, 120, 600, 450};
    std::vector<PageMark> marks = PageMarks::marksIn(answer, region, 768);
    if (marks != PageMarks::marksIn(answer, region, 768)) std::abort();
    if (marks.size() > PageMarks::limit) std::abort();
    if (PageMarks::rawIn(answer) != PageMarks::rawIn(answer)) std::abort();
}

void checkDocumentReader(std::string_view bytes) {
    std::optional<Json> ours = json::parseKeepingOverflow(bytes);
    std::optional<Json> theirs = json::parse(bytes);
    if (theirs) {
        // Refused here only beyond the nesting limit, or for bytes after a
        // NUL, which nlohmann takes for the end of the text.
        if (!ours) {
            if (depthOf(*theirs) <= 512 && bytes.find('\0') == std::string_view::npos) std::abort();
            return;
        }
        if (ours->dump() != theirs->dump()) std::abort();
    } else if (ours && !json::containsNonFinite(*ours)) {
        // Read here but refused by nlohmann: only for an out-of-range number.
        std::abort();
    }
}

// Pieces of the answer format, so that runs without a corpus still reach
// fences, tables, links and marks: bytes with the high bit set pick a piece,
// others stand for themselves.
const std::vector<std::string_view> kPieces = {
    "```", "````", "\n", "\r\n", " ", "\t", "|", "\\", "`", "#", "## ", "- ", "1. ", "2) ", "> ", "---", "* * *",
    "svg", "SVG", "html", "clip", "marks", "Marks", "xml", " title=\"T\"", "<svg", "<?xml", "</svg>", "clip_1",
    "[t](", "https://claude.ai/artifact/", "https://claude.ai/code/artifact/", "abc", ")", ".", "@", "%",
    "{\"marks\":[", "[", "]", "{", "}", ",", ":", "\"type\":", "\"circle\"", "\"arrow\"", "\"note\"",
    "\"box\":", "\"from\":", "\"to\":", "\"at\":", "\"text\":", "\"x\"", "[100,100,300,400]", "[1,2]",
    "1e400", "-5", "1200", "true", "null", "0.5", "\"\\u2028\"", "\u00e9", "\u0301", "\u2028", "\U0001F600",
    "\xff", "\u0663",
};

std::string expanded(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x80) out += c;
        else out += kPieces[(b - 0x80) % kPieces.size()];
    }
    return out;
}

void checkAll(std::string_view answer) {
    checkBlocks(answer);
    checkLinks(answer);
    checkMarks(answer);
    checkDocumentReader(answer);
    // The same text as the body of a marks block.
    checkMarks("```marks\n" + std::string(answer) + "\n```");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkAll(bytes);
    checkAll(expanded(bytes));
    return 0;
}
