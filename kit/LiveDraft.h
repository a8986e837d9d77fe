#pragma once
// Showing an answer while it is still being written: a draft may stop
// anywhere, also inside a fenced block, so it is made fit for layout first,
// and the room kept for it on the page only ever grows.

#include <optional>
#include <string>
#include <string_view>

namespace scrivlet {

namespace answertext {
class FenceReader;
}

struct DraftText {
    DraftText() = delete;

    // The draft as Markdown to lay out, its fences read as the block reader
    // reads them: every svg, html, clip or marks block and every diagram in
    // an xml or untitled fence, finished or not, becomes one placeholder line
    // standing as a paragraph of its own, and an ordinary code block left open
    // is closed.
    static std::string forDisplay(std::string_view draft);

private:
    // The placeholder line for a special block, or nothing for plain code;
    // fence holds the fence just closed (finished) or still open.
    static std::optional<std::string> placeholder(const answertext::FenceReader& fence, bool finished);
};

struct GhostBlock {
    GhostBlock() = delete;

    static constexpr double minimumHeight = 220;
    static constexpr double step = 160;

    // The height to hold from now on, given what the block holds and what
    // the laid-out draft needs: at least the minimum, in whole steps, and
    // never less than it already holds.
    static double height(double held, double needed);
};

}  // namespace scrivlet
