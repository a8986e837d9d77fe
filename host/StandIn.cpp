/*
 * Plays a timed script of hub calls for each delivered request. A delivery is marked at once, its
 * texts are built up front, and its remaining steps go through one helper that puts them on the
 * hub's scheduler and files their timers under the request ID, which is how a cancel finds them.
 * In the ok and slow modes the script runs from acknowledgement through a first block and drafts
 * to usage and a final block; in the fail mode it ends in a single failure. The mode and the port
 * are read at delivery, so later changes leave a running script alone.
 */
#include "host/StandIn.h"

#include "platform/Text.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace scrivlet {

namespace {

using std::chrono::milliseconds;

// The separator depends on the index, not on whether out is empty, so empty entries survive as
// blank lines. The last line gets no line feed; callers add their own. A count of zero gives an
// empty string.
std::string joinLines(const std::string_view* lines, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Takes the count from the array's type, so a table can gain or lose rows without a second number
// to keep in step.
template <size_t N>
std::string joinLines(const std::array<std::string_view, N>& lines) {
    return joinLines(lines.data(), N);
}

constexpr std::array<std::string_view, 5> kReviewTable = {
    "| Engine | What it uses | Tools? |",
    "|---|---|---|",
    "| **Job queue** | Postgres only (`jobs` table, `SKIP LOCKED`) | No |",
    "| **Matching runs** | SQL filters, then embeddings, then a model that scores each pair and writes the intro note | No |",
    "| **Her own follow-ups** | A real turn with her whole chat | **Yes, the 8 safe ones** |",
};

// Lines 1 to 30 of the closing block: everything before the first mention of the port.
constexpr std::array<std::string_view, 30> kClosingHead = {
    "- Blocks arrive in order",
    "- This one closes the request",
    "",
    "```marks",
    R"({"marks":[{"type":"circle","box":[100,100,300,400]},{"type":"underline","box":[100,700,300,100]},)",
    R"( {"type":"arrow","from":[540,320],"to":[410,300]},{"type":"note","at":[550,300],"text":"Stand-in note"},{"type":"hologram","box":[1,1,2,2]},)",
    R"( {"type":"highlight","box":[620,640,200,120]},{"type":"box","box":[60,40,420,560]},{"type":"strike","box":[620,820,200,100]}]})",
    "```",
    "",
    "```svg Stand-in diagram",
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 660 150" font-family="-apple-system, Helvetica, sans-serif" font-size="18">)",
    R"(  <rect x="1" y="1" width="658" height="148" fill="#ffffff" stroke="#9aa4bb" stroke-width="2"/>)",
    R"(  <rect x="20" y="40" width="170" height="70" rx="10" fill="#e8edff" stroke="#2646d2" stroke-width="2"/>)",
    R"(  <text x="105" y="82" text-anchor="middle" fill="#161f33">iPad page</text>)",
    R"(  <rect x="245" y="40" width="170" height="70" rx="10" fill="#e8edff" stroke="#2646d2" stroke-width="2"/>)",
    R"(  <text x="330" y="82" text-anchor="middle" fill="#161f33">Mac host</text>)",
    R"(  <rect x="470" y="40" width="170" height="70" rx="10" fill="#e8edff" stroke="#2646d2" stroke-width="2"/>)",
    R"(  <text x="555" y="82" text-anchor="middle" fill="#161f33">Claude Code</text>)",
    R"(  <path d="M190 75 H240 M415 75 H465" stroke="#161f33" stroke-width="2.5"/>)",
    R"(  <path d="M232 68 L242 75 L232 82 M457 68 L467 75 L457 82" fill="none" stroke="#161f33" stroke-width="2.5"/>)",
    "</svg>",
    "```",
    "",
    "```html Stand-in preview",
    "<style>body{font:17px -apple-system,sans-serif;margin:24px;color:#161f33}button{font:inherit;padding:10px "
    "18px;border-radius:10px;border:0;background:#2646d2;color:#fff}p{margin:14px 0}</style>",
    "<h2>Stand-in preview</h2>",
    R"(<p><button id="tap" onclick="n++;document.getElementById('count').textContent='Taps: '+n">Tap me</button> <span id="count">Taps: 0</span></p>)",
    R"(<p id="net">Network: checking</p>)",
    "<script>",
    "var n = 0;",
};

// Line 31 around the port, then line 32 around the port, then lines 33 and 34.
constexpr std::string_view kFetchBefore = "fetch('http://127.0.0.1:";
constexpr std::string_view kFetchAfter =
    "/beacon?via=fetch').then(function(){document.getElementById('net').textContent='Network: "
    "reachable'}).catch(function(){document.getElementById('net').textContent='Network: blocked'});";
constexpr std::string_view kImageBefore = "new Image().src = 'http://127.0.0.1:";
constexpr std::string_view kImageAfter = "/beacon?via=image';";
// Closes the script and the html fence that kClosingHead leaves open.
constexpr std::array<std::string_view, 2> kClosingTail = {"</script>", "```"};

constexpr std::string_view kSlowBefore = "**Stand-in reply.** The host received revision ";
constexpr std::string_view kSlowAfter =
    " of notebook. This sentence is here so that the answer takes a while to write and can be watched arriving on "
    "the page, a few words at a time.";

// The first floor(fraction * n) characters of text, n its length in characters.
std::string fractionOf(const std::string& text, double fraction) {
    // Counts characters, not bytes, so a cut never splits a multi-byte character. With n = 250 and
    // a fraction of 0.15, 37.5 is truncated to 37.
    const size_t n = text::characterCount(text);
    return text::characterPrefix(text, static_cast<size_t>(fraction * static_cast<double>(n)));
}

double secondsSince1970() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Exact and case-sensitive; anything else is absent rather than a default, so the caller decides
// what an unknown word means.
std::optional<StandInEngine::Mode> StandInEngine::modeFromText(std::string_view text) {
    if (text == "ok") return Mode::ok;
    if (text == "fail") return Mode::fail;
    if (text == "slow") return Mode::slow;
    return std::nullopt;
}

std::string_view StandInEngine::text(Mode mode) {
    switch (mode) {
        case Mode::ok: return "ok";
        case Mode::fail: return "fail";
        case Mode::slow: return "slow";
    }
    // Reached only by a value outside the enum; the switch covers the named ones.
    return "ok";
}

std::shared_ptr<StandInEngine> StandInEngine::make(HubCallbacks& hub, std::function<uint16_t()> port) {
    // The constructor is private, so std::make_shared could not call it. The shared_ptr must exist
    // before the first later(), as weak_from_this() yields an empty pointer until then.
    return std::shared_ptr<StandInEngine>(new StandInEngine(hub, std::move(port)));
}

// The hub is held by reference and must outlive the engine. The port is kept as a function because
// it is asked for anew at each delivery.
StandInEngine::StandInEngine(HubCallbacks& hub, std::function<uint16_t()> port) : hub_(hub), port_(std::move(port)) {}

// Steps still scheduled hold the engine weakly and do nothing once it is gone.
StandInEngine::~StandInEngine() = default;

void StandInEngine::later(const std::string& requestID, milliseconds delay,
                          std::function<void(StandInEngine&)> step) {
    std::weak_ptr<StandInEngine> weak = weak_from_this();
    WorkItem item = hub_.scheduler().after(delay, [weak, step = std::move(step)] {
        // The locked pointer keeps the engine alive until the step returns, even if its last other
        // owner lets go meanwhile.
        if (auto self = weak.lock()) step(*self);
    });
    timers_.add(requestID, std::move(item));
}

void StandInEngine::cancel(const std::string& requestID) { timers_.cancel(requestID); }

std::string StandInEngine::firstBlock(const HostSubmission& submission) {
    std::string text = "**Stand-in reply.** The host received revision " + std::to_string(submission.revision) +
                       " of notebook `" + submission.notebookID + "` (" + submission.selection +
                       "). No Claude session was involved.";
    // The default mode goes unmentioned. Mode "review" with context "page 2" ends the paragraph
    // with " Mode: review. Context: page 2", and the table follows after a blank line.
    if (submission.mode != "discuss") text += " Mode: " + submission.mode + ".";
    if (!submission.context.empty()) text += " Context: " + submission.context;
    if (submission.mode == "review") text += "\n\n" + joinLines(kReviewTable);
    return text;
}

std::string StandInEngine::slowText(const HostSubmission& submission) {
    return std::string(kSlowBefore) + std::to_string(submission.revision) + std::string(kSlowAfter);
}

std::string StandInEngine::closingBlock(uint16_t port) {
    // The fixed parts are joined once, on the first call; only the port and the artifact link can
    // differ between calls.
    static const std::string head = joinLines(kClosingHead);
    static const std::string tail = joinLines(kClosingTail);
    const std::string p = std::to_string(port);
    std::string text = head;
    // Neither the joined head nor the pieces around the port end in a line feed, so each boundary
    // needs one here.
    text += '\n';
    text.append(kFetchBefore).append(p).append(kFetchAfter);
    text += '\n';
    text.append(kImageBefore).append(p).append(kImageAfter);
    text += '\n';
    text += tail;
    const char* artifact = std::getenv("SCRIVLET_DEV_ARTIFACT_URL");
    // A variable that is set but empty counts as unset. The link comes after the closing fence and
    // a blank line, so it is Markdown and not part of the html preview.
    if (artifact != nullptr && *artifact != '\0') {
        text += "\n\n[Stand-in artifact](";
        text += artifact;
        text += ')';
    }
    return text;
}

std::array<std::string, 5> StandInEngine::closingDrafts(const std::string& closing) {
    // The first draft is the literal start of the closing block's first line, so the drafts grow
    // as prefixes of the same text. A cut can fall inside a fenced block, before its closing fence
    // has arrived.
    return {"- Blocks arrive", fractionOf(closing, 0.12), fractionOf(closing, 0.3), fractionOf(closing, 0.55),
            fractionOf(closing, 0.8)};
}

Json StandInEngine::usagePayload() {
    // Read once, so both limits count from the same moment: they reset three hours (10,800 s) and
    // three days (259,200 s) after it.
    const double now = secondsSince1970();
    return Json{
        {"context_tokens", 48200},
        {"context_window", 200000},
        {"output_tokens", 312},
        {"duration_ms", 2600},
        {"steps", 3},
        {"model", "stand-in"},
        {"limits", Json::array({
                       Json{{"name", "five_hour"}, {"used", 0.08}, {"resets_at", now + 10'800}},
                       Json{{"name", "seven_day"}, {"used", 0.32}, {"resets_at", now + 259'200}},
                   })},
    };
}

void StandInEngine::deliver(const HostSubmission& submission, const HostNotebook&) {
    // The steps outlive this call, so they capture copies and never the submission reference.
    const std::string id = submission.requestID;
    hub_.markDelivered(id);

    if (mode_ == Mode::fail) {
        // Returns without an acknowledgement: a failing request goes from delivered to failed
        // after 600 ms.
        later(id, milliseconds(600), [id](StandInEngine& self) { self.hub_.fail(id, std::string(signedOutSentence)); });
        return;
    }

    const bool slow = mode_ == Mode::slow;
    // Shifts the first block and all that follows it, but not the acknowledgement. The first block
    // comes at 1,800 ms, or at 16,800 ms when slow.
    const milliseconds s(slow ? 15'000 : 0);
    const std::string first = firstBlock(submission);
    // An empty port function counts as port 0; the preview's two request lines are still written.
    const std::string closing = closingBlock(port_ ? port_() : 0);
    const std::array<std::string, 5> closingDraftTexts = closingDrafts(closing);

    later(id, milliseconds(700), [id](StandInEngine& self) { self.hub_.acknowledge(id); });
    if (slow) {
        const std::string slowText = StandInEngine::slowText(submission);
        // Times count from delivery, not from the previous note. The last note comes before the
        // first draft at 11,000 ms.
        const std::pair<int, const char*> notes[] = {
            {1'500, "Looking at your page"}, {5'000, "Reading README.md"}, {10'000, "Writing the answer"}};
        for (const auto& [at, note] : notes) {
            later(id, milliseconds(at), [id, note = std::string(note)](StandInEngine& self) {
                self.hub_.progress(id, note);
            });
        }
        const std::pair<int, double> drafts[] = {{11'000, 0.15}, {12'300, 0.4}, {13'600, 0.7}, {14'900, 1.0}};
        for (const auto& [at, fraction] : drafts) {
            // The last draft takes the whole text directly instead of going through a
            // floating-point product.
            std::string draft = fraction >= 1.0 ? slowText : fractionOf(slowText, fraction);
            later(id, milliseconds(at), [id, draft = std::move(draft)](StandInEngine& self) {
                self.hub_.draft(id, draft);
            });
        }
    }
    // The false marks this block as not the last; the request is closed by the reply that passes
    // true.
    later(id, s + milliseconds(1'800), [id, first](StandInEngine& self) {
        self.hub_.reply(id, first, false, std::nullopt, Json::object());
    });
    for (size_t j = 0; j < closingDraftTexts.size(); ++j) {
        // Drafts run from 1,900 to 2,420 ms, 130 ms apart, so they fall between the first block
        // and the final one at 2,600 ms. A longer list or a wider gap must still end before that.
        later(id, s + milliseconds(1'900 + 130 * static_cast<int>(j)),
              [id, draft = closingDraftTexts[j]](StandInEngine& self) { self.hub_.draft(id, draft); });
    }
    // Usage and the final block share one step, so usage always goes out first. The payload is
    // built when the step runs, so its reset times count from then and not from delivery.
    later(id, s + milliseconds(2'600), [id, closing](StandInEngine& self) {
        self.hub_.usage(id, usagePayload());
        self.hub_.reply(id, closing, true, std::nullopt, Json::object());
    });
}

}  // namespace scrivlet
