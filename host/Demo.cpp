/*
 * Answers a submitted page with built-in text and plays that answer out on the hub's scheduler as
 * a series of timed steps. deliver marks the request delivered, has answer choose and assemble the
 * markdown, then queues the acknowledgement, the working notes, growing drafts and the final
 * reply. The choice looks at the drawing context first, then at the tour notebook's first picture,
 * then at the revision number. Steps hold the hub weakly and are filed in timers_ under the
 * request id, for cancel or the last step to clear.
 */
#include "host/Demo.h"

#include "kit/DemoTour.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <exception>

namespace scrivlet {

namespace {

// Puts a line feed between entries and none after the last, so a list with an empty last entry
// ends in one line feed. The head lists below rely on this: with the line feed their users add, a
// blank line follows them.
template <size_t N>
std::string joinLines(const std::array<std::string_view, N>& lines) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

constexpr std::string_view kChallenge =
    "You chose **Challenge**. For real, Claude pushes back on what is on the page and says what would change its mind.";
constexpr std::string_view kExplore =
    "You chose **Explore**. For real, Claude reads the code first and lays out the options before settling on one.";
constexpr std::string_view kReview =
    "You chose **Review**. For real, Claude checks the page for mistakes and gaps, most important first.";

constexpr std::string_view kSVGStart =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 660 190" font-family="-apple-system, Helvetica, sans-serif" font-size="17">)";
// 40 units taller because the changed diagram's extra box runs from y 172 to 214, past the 190 of
// the plain one.
constexpr std::string_view kSVGStartTall =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 660 230" font-family="-apple-system, Helvetica, sans-serif" font-size="17">)";

// Lines 4 to 14, shared by both diagrams.
constexpr std::array<std::string_view, 11> kDiagramMiddle = {
    R"(  <rect x="24" y="62" width="160" height="70" rx="10" fill="#e8edff" stroke="#2646d2" stroke-width="2"/>)",
    R"(  <text x="104" y="103" text-anchor="middle" fill="#161f33">iPad page</text>)",
    R"(  <rect x="250" y="62" width="160" height="70" rx="10" fill="#fff3ec" stroke="#d97757" stroke-width="2"/>)",
    R"(  <text x="330" y="96" text-anchor="middle" fill="#161f33">Queue</text>)",
    R"(  <text x="330" y="118" text-anchor="middle" fill="#58617a" font-size="14">keeps pages until sent</text>)",
    R"(  <rect x="476" y="62" width="160" height="70" rx="10" fill="#e8edff" stroke="#2646d2" stroke-width="2"/>)",
    R"(  <text x="556" y="103" text-anchor="middle" fill="#161f33">Mac</text>)",
    R"(  <path d="M184 97 H244 M410 97 H470" stroke="#161f33" stroke-width="2.5"/>)",
    R"(  <path d="M236 90 L246 97 L236 104 M462 90 L472 97 L462 104" fill="none" stroke="#161f33" stroke-width="2.5"/>)",
    R"(  <path d="M368 62 C 368 22, 292 22, 292 58" fill="none" stroke="#d97757" stroke-width="2.5"/>)",
    R"(  <path d="M285 50 L292 60 L300 51" fill="none" stroke="#d97757" stroke-width="2.5"/>)",
};

constexpr std::string_view kDiagramTitle = "```svg Queue with retry";
constexpr std::string_view kFrame = R"(  <rect x="1" y="1" width="658" height="188" fill="#ffffff" stroke="#9aa4bb" stroke-width="2"/>)";
constexpr std::string_view kFrameTall =
    R"(  <rect x="1" y="1" width="658" height="228" fill="#ffffff" stroke="#9aa4bb" stroke-width="2"/>)";

constexpr std::array<std::string_view, 3> kDiagramTail = {
    R"(  <text x="330" y="24" text-anchor="middle" fill="#d97757" font-size="14">retry</text>)",
    "</svg>",
    "```",
};
// The arrow starts at the bottom edge of the queue box, y 62 + 70 = 132, and its tip at 170 stops
// just above the new box at 172.
constexpr std::array<std::string_view, 7> kDiagramTailChanged = {
    R"(  <text x="330" y="24" text-anchor="middle" fill="#d97757" font-size="14">retry, 3 times</text>)",
    R"(  <path d="M330 132 V168" stroke="#161f33" stroke-width="2.5"/>)",
    R"(  <path d="M323 160 L330 170 L337 160" fill="none" stroke="#161f33" stroke-width="2.5"/>)",
    R"(  <rect x="230" y="172" width="200" height="42" rx="10" fill="#ffffff" stroke="#9aa4bb" stroke-width="2"/>)",
    R"(  <text x="330" y="199" text-anchor="middle" fill="#161f33" font-size="15">then ask the owner</text>)",
    "</svg>",
    "```",
};

std::string diagram(bool changed) {
    std::string out(kDiagramTitle);
    out.append("\n").append(changed ? kSVGStartTall : kSVGStart);
    out.append("\n").append(changed ? kFrameTall : kFrame);
    out.append("\n").append(joinLines(kDiagramMiddle));
    // The two tails are arrays of different sizes, hence of different types, so each is joined to
    // a string before the conditional picks one.
    out.append("\n").append(changed ? joinLines(kDiagramTailChanged) : joinLines(kDiagramTail));
    return out;
}

constexpr std::array<std::string_view, 4> kFirstLook = {
    "With a Mac paired, Claude Code would now read what you wrote and the code in this notebook's folder, and answer "
    "here. It can read the project. It cannot edit it or run anything.",
    "",
    "An answer can carry a diagram, like this one. Open it to draw on it and ask about it.",
    "",
};

constexpr std::array<std::string_view, 4> kSamplePageHead = {
    "**A queue.** `SyncStore` already retries failed writes, so a queue gets you offline for free. A stream would "
    "need its own replay, and nothing in the project does that yet.",
    "",
    "What would change my mind: pages that must arrive in order.",
    "",
};
constexpr std::string_view kSamplePageLast =
    "Next, write or draw anything on the page and tap the sparkle button again. Or open the diagram, draw on it, and "
    "ask from there.";

constexpr std::string_view kDrawingBefore = "You drew on something and asked about it (";
constexpr std::string_view kDrawingAfter =
    "). With a Mac paired, Claude sees your marks on it and changes it to suit. Here the sample diagram comes back "
    "changed, under the same title, so the notebook keeps both versions.";

// In the script a write adds one to waiting and calls drain, which moves all of waiting to sent
// only while the box is ticked. Three writes with the box clear show 3 waiting and 0 sent; ticking
// it calls drain too and turns that into 0 and 3.
constexpr std::array<std::string_view, 27> kWorkingPreview = {
    "An answer can also be a small working preview. This one is a queue of pages that waits while the Mac is out of "
    "reach. Open it and try it: it runs on this iPad and has no network.",
    "",
    "```html Offline queue",
    "<style>",
    "  body { font: 17px -apple-system, sans-serif; margin: 24px; color: #161f33; }",
    "  button { font: inherit; padding: 10px 18px; border-radius: 10px; border: 0; background: #2646d2; color: #fff; }",
    "  label { margin-left: 14px; }",
    "  p { margin: 16px 0; }",
    "  .count { display: inline-block; min-width: 2ch; font-weight: 700; }",
    "</style>",
    "<h2>Offline queue</h2>",
    R"(<p><button id="write">Write a page</button> <label><input type="checkbox" id="reach"> Mac in reach</label></p>)",
    R"(<p>Waiting: <span class="count" id="waiting">0</span> Sent: <span class="count" id="sent">0</span></p>)",
    "<script>",
    "  var waiting = 0, sent = 0;",
    "  function show() {",
    "    document.getElementById('waiting').textContent = waiting;",
    "    document.getElementById('sent').textContent = sent;",
    "  }",
    "  function drain() {",
    "    if (document.getElementById('reach').checked) { sent += waiting; waiting = 0; }",
    "    show();",
    "  }",
    "  document.getElementById('write').onclick = function () { waiting++; drain(); };",
    "  document.getElementById('reach').onchange = drain;",
    "</script>",
    "```",
};

constexpr std::array<std::string_view, 8> kWaysToAsk = {
    "There are four ways to ask. Hold the sparkle button to choose one.",
    "",
    "| Way to ask | What Claude does |",
    "|---|---|",
    "| **Discuss** | Thinks the idea through with you |",
    "| **Challenge** | Finds the weakest assumption and says what would change its mind |",
    "| **Explore** | Reads the code and lays out the options with their trade-offs |",
    "| **Review** | Checks the page for mistakes and gaps, most important first |",
};

constexpr std::string_view kInstallBefore = "- Install the Mac app from **";
constexpr std::string_view kInstallAfter = "** and open it.";
constexpr std::array<std::string_view, 4> kLastHead = {
    "That is every sample answer. From here they repeat.",
    "",
    "To use Scrivlet for real:",
    "",
};
constexpr std::array<std::string_view, 4> kLastTail = {
    "- On this iPad, open **Macs** and choose **Pair another Mac**.",
    "- Start a notebook in one of your own folders and ask.",
    "",
    "Your sample notebook stays on this iPad.",
};

constexpr std::string_view kFirstNote = "Claude has your page";

// Seconds, scaled by pace_ and counted from the step before, not from the delivery. With pace_ at
// 1 and two working notes, the acknowledgement comes at 0.5, the notes at 1.4 and 2.3, the drafts
// at 2.75, 3.2, 3.65 and 4.1, and the reply at 4.6.
constexpr double kAcknowledgeAfter = 0.5;
constexpr double kNoteEvery = 0.9;
constexpr double kDraftEvery = 0.45;
constexpr double kFinalAfter = 0.5;
// Shares of the text before the first fence, not of the whole answer. They rise to 1.0, so that
// text has been shown in full before the reply brings the rest.
constexpr std::array<double, 4> kDraftFractions = {0.2, 0.45, 0.7, 1.0};

}  // namespace

std::shared_ptr<DemoEngine> DemoEngine::make(std::weak_ptr<HubCallbacks> hub) {
    // std::make_shared cannot call the private constructor, hence the plain new. A shared_ptr has
    // to own the engine because deliver uses weak_from_this for its last step.
    return std::shared_ptr<DemoEngine>(new DemoEngine(std::move(hub)));
}

DemoEngine::DemoEngine(std::weak_ptr<HubCallbacks> hub) : hub_(std::move(hub)) {}

// ---------------------------------------------------------------- texts

std::string DemoEngine::join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        // Without this, an answer with no mode line would have three blank lines between the label
        // and the body instead of one.
        if (part.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += part;
    }
    return out;
}

// Matches the exact lower-case name. Any other mode, also an empty one, gives an empty view, which
// join leaves out of the answer.
std::string_view DemoEngine::modeLine(std::string_view mode) {
    if (mode == "challenge") return kChallenge;
    if (mode == "explore") return kExplore;
    if (mode == "review") return kReview;
    return {};
}

// Built on the first call and kept from then on, so the returned reference stays valid. The line
// feed added here completes the blank line before the diagram and is also the one draftSource
// looks for in front of the fence.
const std::string& DemoEngine::firstLook() {
    static const std::string text = joinLines(kFirstLook) + "\n" + diagram(false);
    return text;
}

std::string DemoEngine::samplePage() {
    return joinLines(kSamplePageHead) + "\n" + DemoTour::marksBlock() + "\n\n" + diagram(false) + "\n\n" +
           std::string(kSamplePageLast);
}

std::string DemoEngine::drawingAnswer(const std::string& context) {
    return std::string(kDrawingBefore) + context + std::string(kDrawingAfter) + "\n\n" + diagram(true);
}

const std::string& DemoEngine::workingPreview() {
    static const std::string text = joinLines(kWorkingPreview);
    return text;
}

const std::string& DemoEngine::waysToAsk() {
    static const std::string text = joinLines(kWaysToAsk);
    return text;
}

const std::string& DemoEngine::lastTourAnswer() {
    static const std::string text = joinLines(kLastHead) + "\n" + std::string(kInstallBefore) +
                                    std::string(webSite) + std::string(kInstallAfter) + "\n" + joinLines(kLastTail);
    return text;
}

std::string DemoEngine::draftSource(const std::string& markdown) {
    // Cutting here keeps half a diagram or half a preview out of the drafts. The search needs a
    // line feed before the fence, which holds for answers because the label always comes first.
    size_t fence = markdown.find("\n```");
    return fence == std::string::npos ? markdown : markdown.substr(0, fence);
}

DemoEngine::Answer DemoEngine::answer(const HostSubmission& submission, const std::optional<PictureSize>& picture) {
    Answer result;
    std::string body;
    // The order of the tests matters: a question about a drawing is answered as such even on the
    // tour's first page. The sample page answer needs a readable picture; without one, revision 1
    // goes on to the numbered answers and gets firstLook.
    if (!submission.context.empty()) {
        body = drawingAnswer(submission.context);
        result.working = {"Looking at what you drew on"};
    } else if (DemoTour::isTour(submission.notebookID) && submission.revision == 1 && picture &&
               DemoTour::looksLikeSamplePage(picture->first, picture->second)) {
        body = samplePage();
        result.working = {"Reading Sources/SyncStore", "Looking at how failed writes are retried"};
    } else {
        // Revisions 1 to 4 walk through the four answers and 5 starts over, as (5 - 1) % 4 = 0.
        // Those below 1 are caught first because % keeps the sign: revision 0 would give -1 and
        // land in default.
        const int64_t number = submission.revision >= 1 ? (submission.revision - 1) % 4 : 0;
        switch (number) {
            case 0:
                body = firstLook();
                result.working = {"Looking at your page", "Reading the project"};
                break;
            case 1:
                body = workingPreview();
                result.working = {"Looking at your page", "Building a preview"};
                break;
            case 2:
                body = waysToAsk();
                result.working = {"Looking at your page"};
                break;
            default:
                body = lastTourAnswer();
                result.working = {"Looking at your page"};
                break;
        }
    }
    result.markdown = join({std::string(label), std::string(modeLine(submission.mode)), body});
    return result;
}

std::optional<DemoEngine::PictureSize> DemoEngine::pictureSize(const HostSubmission& submission) const {
    auto hub = hub_.lock();
    if (!hub) return std::nullopt;
    auto path = hub->store().snapshotURL(submission.snapshotID);
    if (!path) return std::nullopt;
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<unsigned char, 24> header{};
    size_t filled = 0;
    // read may return fewer bytes than asked for, so it is repeated until the header is full. An
    // interrupted call is tried again; end of file or another error stops the loop, and the short
    // count then yields nothing.
    while (filled < header.size()) {
        ssize_t n = ::read(fd, header.data() + filled, header.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    if (filled < header.size()) return std::nullopt;
    // Joins four bytes, highest first, as PNG stores width at byte 16 and height at byte 20: 00 00
    // 08 00 gives 2048. The conversion comes before the shift because a byte of 128 or more, as an
    // int, would reach the sign bit.
    auto word = [&](size_t at) {
        return (uint32_t{header[at]} << 24) | (uint32_t{header[at + 1]} << 16) | (uint32_t{header[at + 2]} << 8) |
               uint32_t{header[at + 3]};
    };
    return PictureSize{word(16), word(20)};
}

// ---------------------------------------------------------------- timeline

void DemoEngine::later(const std::string& requestID, double seconds, std::function<void(HubCallbacks&)> step) {
    auto hub = hub_.lock();
    if (!hub) return;
    std::weak_ptr<HubCallbacks> weakHub = hub_;
    const auto delay = std::chrono::milliseconds(std::llround(seconds * 1000));
    // Holding the hub weakly keeps a waiting step from prolonging its life; once the hub is gone,
    // the step does nothing.
    WorkItem item = hub->scheduler().after(delay, [weakHub, step = std::move(step)] {
        if (auto live = weakHub.lock()) step(*live);
    });
    timers_.add(requestID, std::move(item));
}

void DemoEngine::cancel(const std::string& requestID) { timers_.cancel(requestID); }

void DemoEngine::deliver(const HostSubmission& submission, const HostNotebook&) {
    auto hub = hub_.lock();
    if (!hub) return;
    // Copied because the steps run after deliver has returned, when the caller's submission may no
    // longer exist.
    const std::string id = submission.requestID;
    hub->markDelivered(id);

    const Answer chosen = answer(submission, pictureSize(submission));
    const double p = pace_;
    double t = kAcknowledgeAfter * p;
    later(id, t, [id](HubCallbacks& h) {
        h.acknowledge(id);
        h.progress(id, std::string(kFirstNote));
    });
    for (const std::string& note : chosen.working) {
        t += kNoteEvery * p;
        later(id, t, [id, note](HubCallbacks& h) { h.progress(id, note); });
    }
    const std::string source = draftSource(chosen.markdown);
    const size_t characters = text::characterCount(source);
    for (double f : kDraftFractions) {
        t += kDraftEvery * p;
        // The fraction of a character is cut off: a source of 333 characters gives drafts of 66,
        // 149, 233 and 333.
        const auto k = static_cast<size_t>(f * static_cast<double>(characters));
        later(id, t, [id, draft = text::characterPrefix(source, k)](HubCallbacks& h) { h.draft(id, draft); });
    }
    t += kFinalAfter * p;
    // The step is filed in the engine's own timers_, so a shared pointer in it could keep the
    // engine alive through itself.
    std::weak_ptr<DemoEngine> weakSelf = weak_from_this();
    later(id, t, [id, notebookID = submission.notebookID, markdown = chosen.markdown, weakSelf](HubCallbacks& h) {
        h.store().markNotebookStarted(notebookID);  // a notebook that cannot be marked is still answered
        h.reply(id, markdown, true, std::nullopt, Json::object());
        // Comes last, once the reply is out, because no step of this request follows; until then
        // cancel must still find the entries.
        if (auto self = weakSelf.lock()) self->timers_.forget(id);
    });
}

}  // namespace scrivlet
