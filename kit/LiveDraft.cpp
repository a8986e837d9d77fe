#include "kit/LiveDraft.h"

#include "kit/Markdown.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace scrivlet {
namespace {

constexpr std::string_view kFence = "```";

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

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

}  // namespace

std::optional<std::string> DraftText::placeholder(std::string_view openingLine) {
    // The opening line begins with three backtick characters (opensFence).
    std::string info = text::trimSpacesAndTabs(openingLine.substr(kFence.size()));

    // The word runs up to the first space character.
    std::string_view infoView = info;
    std::vector<size_t> bounds = text::characterBoundaries(infoView);
    size_t wordEnd = infoView.size();
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (infoView.substr(bounds[i], bounds[i + 1] - bounds[i]) == " ") {
            wordEnd = bounds[i];
            break;
        }
    }
    std::string_view word = infoView.substr(0, wordEnd);
    std::string caption = text::trimSpacesAndTabs(infoView.substr(wordEnd));

    if (word == "svg") return italic("Drawing a diagram", caption);
    if (word == "html") return italic("Building a preview", caption);
    if (word == "clip") return std::string();
    if (word == "marks") return std::string("*Marking your page\u2026*");
    return std::nullopt;
}

std::string DraftText::forDisplay(std::string_view draft) {
    std::vector<std::string> output;
    std::optional<std::string> openFence;
    size_t openAt = 0;

    for (std::string_view line : splitLines(draft)) {
        std::string trimmed = text::trimSpacesAndTabs(line);
        if (!openFence) {
            if (answertext::opensFence(trimmed)) {
                openAt = output.size();
                openFence = std::move(trimmed);
            }
            output.emplace_back(line);
            continue;
        }
        if (trimmed != kFence) {
            output.emplace_back(line);
            continue;
        }
        if (std::optional<std::string> shown = placeholder(*openFence)) {
            output.resize(openAt);
            output.push_back(std::move(*shown));
        } else {
            output.emplace_back(line);
        }
        openFence.reset();
    }

    if (openFence) {
        if (std::optional<std::string> shown = placeholder(*openFence)) {
            output.resize(openAt);
            output.push_back(std::move(*shown));
        } else {
            output.emplace_back(kFence);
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
