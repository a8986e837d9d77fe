#include "kit/LiveDraft.h"

#include "kit/Markdown.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <variant>
#include <vector>

namespace scrivlet {
namespace {

using Role = answertext::FenceReader::Role;

bool isBlank(std::string_view line) { return text::trimSpacesAndTabs(line).empty(); }

std::string italic(std::string_view lead, std::string_view caption) {
    std::string line = "*";
    line += lead;
    if (!caption.empty()) {
        line += ": ";
        line += caption;
    }
    line += "\u2026*";
    return line;
}

// Whether an xml or untitled fence is a diagram. A finished one is what the
// block reader makes of it; one still being written already is once its
// source begins as SVG does, so its markup never shows.
bool isDiagram(const answertext::FenceReader& fence, bool finished) {
    if (finished) {
        std::optional<MarkdownBlock> block = answertext::fenceBlock(fence.info(), fence.body());
        return block && std::holds_alternative<Artifact>(block->value);
    }
    std::string body;
    for (const std::string& line : fence.body()) (body += line) += '\n';
    return answertext::looksLikeSVG(text::trimWhiteSpace(body));
}

}  // namespace

std::optional<std::string> DraftText::placeholder(const answertext::FenceReader& fence, bool finished) {
    answertext::FenceWord info = answertext::fenceWord(fence.info());
    std::string caption = text::trimSpacesAndTabs(info.rest);
    const std::string& word = info.word;

    if (word == "svg") return italic("Drawing a diagram", caption);
    if (word == "html") return italic("Building a preview", caption);
    if (word == "clip") return std::string();
    if (word == "marks") return std::string("*Marking your page\u2026*");
    if ((word == "xml" || word.empty()) && isDiagram(fence, finished)) return italic("Drawing a diagram", caption);
    return std::nullopt;
}

std::string DraftText::forDisplay(std::string_view draft) {
    std::vector<std::string> output;
    answertext::FenceReader fences;
    size_t openAt = 0;  // where the open fence's opening line stands in the output
    bool afterPlaceholder = false;

    auto put = [&](std::string line) {
        if (afterPlaceholder && !isBlank(line)) output.emplace_back();
        afterPlaceholder = false;
        output.push_back(std::move(line));
    };
    // The fence's lines give way to its placeholder, a paragraph of its own.
    auto replaceFence = [&](std::string shown) {
        output.resize(openAt);
        afterPlaceholder = !shown.empty();
        if (afterPlaceholder && !output.empty() && !isBlank(output.back())) output.emplace_back();
        output.push_back(std::move(shown));
    };

    // The block reader's lines: CR LF read as a line feed.
    for (std::string& line : answertext::lines(draft)) {
        std::string trimmed = text::trimSpacesAndTabs(line);
        switch (fences.read(line, trimmed)) {
            case Role::text:
            case Role::body:
                put(std::move(line));
                break;
            case Role::opening:
                put(std::move(line));
                openAt = output.size() - 1;
                break;
            case Role::closing:
                if (std::optional<std::string> shown = placeholder(fences, true)) {
                    replaceFence(std::move(*shown));
                } else {
                    put(std::move(line));
                }
                break;
        }
    }

    if (fences.isOpen()) {
        if (std::optional<std::string> shown = placeholder(fences, false)) {
            replaceFence(std::move(*shown));
        } else {
            // Any line of three backticks closes it for the block reader.
            output.emplace_back("```");
        }
    }

    std::string joined;
    for (size_t i = 0; i < output.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += output[i];
    }
    return joined;
}

double GhostBlock::height(double held, double needed) {
    double fitted = std::ceil((needed + 48) / step) * step;
    if (held >= minimumHeight) return std::max(held, fitted);
    return std::max(fitted, minimumHeight);
}

}  // namespace scrivlet
