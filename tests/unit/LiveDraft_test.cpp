#include "kit/LiveDraft.h"

#include "host/StandIn.h"
#include "kit/Markdown.h"
#include "support/Paths.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace scrivlet {
namespace {

using scrivlet::testing::ScopedEnv;

// One row of the exact-text table. The comparison is of whole strings, so blank lines, trailing
// spaces and a missing final line feed in `shown` all count.
struct DraftCase {
    const char* name;
    std::string draft;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of DraftCase. Without it a failure would show the raw bytes of the struct
// instead of the case name.
void PrintTo(const DraftCase& c, std::ostream* out) { *out << c.name; }

class DraftTextTable : public ::testing::TestWithParam<DraftCase> {};

TEST_P(DraftTextTable, ShowsDraft) {
    EXPECT_EQ(DraftText::forDisplay(GetParam().draft), GetParam().shown);
}

// Together the rows fix these rules: a drawing, preview or marks fence becomes one placeholder
// line whether or not it is closed, set off by a blank line from text on either side but not at
// the start or end of the draft; a clip fence leaves only an empty line; any other open fence gets
// a closing line. In the four-backtick row the second "````" closes the drawing, "still code" is
// ordinary text, and the later "```" opens a new fence holding "after", which is why the output
// gains a final "```".
const std::vector<DraftCase> kDraftCases = {
    {"Empty", "", ""},
    {"NoFencesUnchanged", "Hello there\n\n- one\n  - two\n", "Hello there\n\n- one\n  - two\n"},
    {"EndsInsideSvgWithCaption", "Intro line\n```svg Flow\n<svg xmlns=\"http://www.w3.org/2000/svg\">\n  <rect",
     "Intro line\n\n*Drawing a diagram: Flow\u2026*"},
    {"FinishedSvgThenText", "Intro line\n```svg Flow\n<svg>\n</svg>\n```\nAfter it",
     "Intro line\n\n*Drawing a diagram: Flow\u2026*\n\nAfter it"},
    {"OpeningLineIsLastLine", "Intro\n```svg\n", "Intro\n\n*Drawing a diagram\u2026*"},
    {"HtmlWithoutCaption", "```html\n<p>hi</p>\n```", "*Building a preview\u2026*"},
    {"HtmlUnfinishedWithCaption", "```html Counter\n<script>\nvar n", "*Building a preview: Counter\u2026*"},
    {"CaptionKeepsInnerSpaces", "```svg   Big   flow  \n<svg>", "*Drawing a diagram: Big   flow\u2026*"},
    {"SpaceBeforeWord", "``` svg Flow\n<svg>", "*Drawing a diagram: Flow\u2026*"},
    {"MarksFinishedIgnoresCaption", "Look\n```marks on page\n{\"marks\":[]}\n```\nDone",
     "Look\n\n*Marking your page\u2026*\n\nDone"},
    {"MarksUnfinished", "Look\n```marks\n{\"marks\":[{\"type\":", "Look\n\n*Marking your page\u2026*"},
    {"ClipBecomesEmptyLine", "Before\n```clip Photo\nclip_1\n```\nAfter", "Before\n\nAfter"},
    {"ClipUnfinished", "Before\n```clip", "Before\n"},
    {"OpenJsonIsClosed", "Text\n```json\n{\"a\": 1,", "Text\n```json\n{\"a\": 1,\n```"},
    {"FinishedJsonUnchanged", "Text\n```json\n{\"a\": 1}\n```\nMore", "Text\n```json\n{\"a\": 1}\n```\nMore"},
    {"PlainFenceUnchanged", "```\ncode\n```", "```\ncode\n```"},
    {"IndentedOpening", "Intro\n    ```svg\n<svg>", "Intro\n\n*Drawing a diagram\u2026*"},
    {"TabAndNoBreakSpaceIndent", "\t\u00a0```marks\n{", "*Marking your page\u2026*"},
    {"ClosingLineWithSpaces", "```svg\n<svg/>\n```   \t\nAfter", "*Drawing a diagram\u2026*\n\nAfter"},
    // The block reader lower-cases the word, so these are diagrams too.
    {"UpperCaseWordIsSpecial", "```SVG\n<svg/>\n```", "*Drawing a diagram\u2026*"},
    {"UpperCaseWordUnfinished", "```SVG\n<svg", "*Drawing a diagram\u2026*"},
    {"XmlDiagram", "```xml Net\n<svg><g/>", "*Drawing a diagram: Net\u2026*"},
    {"XmlOtherThanSvgIsCode", "```xml\n<config/>\n```", "```xml\n<config/>\n```"},
    {"UntitledSvg", "```\n<svg viewBox=\"0 0 1 1\">", "*Drawing a diagram\u2026*"},
    {"TildesNotAFence", "~~~svg\n<svg/>\n~~~", "~~~svg\n<svg/>\n~~~"},
    // Any line that begins with three backticks closes a fence, as in the block reader.
    {"FourBackticksOpenAnSvgBlockThatAnyThreeClose", "````svg\n<svg/>\n````\nstill code\n```\nafter",
     "*Drawing a diagram\u2026*\n\nstill code\n```\nafter\n```"},
    {"FourBackticksUnfinished", "````svg\n<svg/>\n````", "*Drawing a diagram\u2026*"},
    {"FenceWithWordInsideCloses", "```json\n```svg\n{}\n```", "```json\n```svg\n{}\n```\n```"},
    {"FenceWithWordInsideSpecialBlock", "```svg Flow\n```html\n<p>", "*Drawing a diagram: Flow\u2026*\n\n<p>"},
    {"CombiningMarkOnThirdBacktick", "```\u0300svg\n<svg", "```\u0300svg\n<svg"},
    {"TwoSpecialBlocksInPlace", "A\n```svg One\n<svg/>\n```\nB\n```html Two\n<p>",
     "A\n\n*Drawing a diagram: One\u2026*\n\nB\n\n*Building a preview: Two\u2026*"},
    {"AdjacentSpecialBlocks", "```svg\n<svg/>\n```\n```html\n<p>",
     "*Drawing a diagram\u2026*\n\n*Building a preview\u2026*"},
    {"LinesOutputUntrimmed", "  para  \n  ```svg x\n<svg/>\n  ```  \n  tail  ",
     "  para  \n\n*Drawing a diagram: x\u2026*\n\n  tail  "},
    {"CarriageReturnLineFeed", "Intro\r\n```svg Flow\r\n<svg/>\r\n```\r\nAfter\r\n",
     "Intro\n\n*Drawing a diagram: Flow\u2026*\n\nAfter\n"},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores. GoogleTest rejects spaces or dashes there.
INSTANTIATE_TEST_SUITE_P(Cases, DraftTextTable, ::testing::ValuesIn(kDraftCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The laid-out blocks in short: "H1 text", "P text", "C code" (line feeds
// as "/"), "A svg Title", "K id", ...; joined with " | ".
std::string describe(const std::vector<MarkdownBlock>& blocks) {
    std::string out;
    for (const MarkdownBlock& block : blocks) {
        if (!out.empty()) out += " | ";
        // The lambda is instantiated for each alternative of the variant, so the branches need `if
        // constexpr`: `b.level` or `b.id` would not compile for the types that lack them.
        std::visit(
            [&](const auto& b) {
                using B = std::decay_t<decltype(b)>;
                // `decltype(b)` is a reference to const, which would match none of the types
                // below; decay_t strips both first.
                if constexpr (std::is_same_v<B, MarkdownBlock::Heading>) {
                    out += "H" + std::to_string(b.level) + " " + b.text;
                } else if constexpr (std::is_same_v<B, MarkdownBlock::Paragraph>) {
                    out += "P " + b.text;
                } else if constexpr (std::is_same_v<B, MarkdownBlock::Code>) {
                    std::string code = b.text;
                    // Keeps the description on one line: code of "a\nb" reads "C a/b". A slash
                    // that was already in the code looks the same, as in "C <config/>".
                    for (char& c : code)
                        if (c == '\n') c = '/';
                    // An empty code block is a bare "C" with no trailing space, which is the form
                    // the tables expect right after an opening line such as "```xml".
                    out += code.empty() ? "C" : "C " + code;
                } else if constexpr (std::is_same_v<B, Artifact>) {
                    out += std::string("A ") + std::string(Artifact::rawValue(b.kind)) + " " + b.title;
                } else if constexpr (std::is_same_v<B, Clipping>) {
                    out += "K " + b.id;
                } else {
                    // Kinds of block with no short form still leave an entry, so an unexpected one
                    // changes the result instead of vanishing from it.
                    out += "other";
                }
            },
            block.value);
    }
    return out;
}

// Runs both stages, display text and then block layout, so an expectation can fail through a
// change in either. DraftTextTable pins the first stage alone.
std::string laidOut(const std::string& draft) { return describe(parseMarkdownBlocks(DraftText::forDisplay(draft))); }

// One answer and, for the draft cut after each of its lines, what the page shows.
struct CutAnswer {
    // Used as the test name and in failure output, so it follows the same naming limits as
    // DraftCase::name.
    const char* name;
    // Placed between lines and never after the last one, so each cut ends directly behind a line's
    // text.
    const char* lineEnd;
    std::vector<std::pair<std::string, std::string>> lines;  // line, blocks shown with the draft cut after it
};

void PrintTo(const CutAnswer& c, std::ostream* out) { *out << c.name; }

class DraftCutAtEveryLine : public ::testing::TestWithParam<CutAnswer> {};

TEST_P(DraftCutAtEveryLine, ShowsPlaceholdersAndTheTextAround) {
    const CutAnswer& answer = GetParam();
    // Grows across the loop: each round adds one line and checks the whole draft so far. EXPECT_EQ
    // does not stop the loop, so one run reports each cut that goes wrong.
    std::string draft;
    for (size_t i = 0; i < answer.lines.size(); ++i) {
        if (i > 0) draft += answer.lineEnd;
        draft += answer.lines[i].first;
        EXPECT_EQ(laidOut(draft), answer.lines[i].second) << "cut after line " << i + 1 << ":\n" << draft;
    }
}

// Defined ahead of kCutAnswers because that table concatenates it while being built; objects at
// namespace scope in one file are initialised in order of definition.
const std::string kFlow = "P *Drawing a diagram: Flow\u2026*";

// Each row adds a line and lists all blocks laid out so far, so a row equal to the one before
// means that the new line changed nothing visible. That is expected inside a placeholder's fence
// and for the clip lines, which lay out no block. What a fence shows can change as it fills: after
// "```xml" alone it is an empty code block, "C"; the XML declaration on the next line turns it
// into the drawing placeholder, while "<config/>" leaves it as code. A bare "```" followed by
// "<svg>" changes in the same way.
const std::vector<CutAnswer> kCutAnswers = {
    {"EachSpecialKind", "\n", {
        {"# Fences", "H1 Fences"},
        {"Intro line", "H1 Fences | P Intro line"},
        {"```svg Flow", "H1 Fences | P Intro line | " + kFlow},
        {"<svg viewBox=\"0 0 10 10\">", "H1 Fences | P Intro line | " + kFlow},
        {"<rect width=\"4\" height=\"4\"/>", "H1 Fences | P Intro line | " + kFlow},
        {"</svg>", "H1 Fences | P Intro line | " + kFlow},
        {"```", "H1 Fences | P Intro line | " + kFlow},
        {"Between", "H1 Fences | P Intro line | " + kFlow + " | P Between"},
        {"```html Counter", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026*"},
        {"<button>0</button>", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026*"},
        {"```", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026*"},
        {"```clip Photo", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026*"},
        {"clip_1", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026*"},
        {"```", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026*"},
        {"```marks", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026* | "
                     "P *Marking your page\u2026*"},
        {"{\"marks\": []}", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026* | "
                            "P *Marking your page\u2026*"},
        {"```", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026* | "
                "P *Marking your page\u2026*"},
        {"Done.", "H1 Fences | P Intro line | " + kFlow + " | P Between | P *Building a preview: Counter\u2026* | "
                  "P *Marking your page\u2026* | P Done."},
    }},
    {"FenceWords", "\n", {
        {"Shapes", "P Shapes"},
        {"```SVG Box", "P Shapes | P *Drawing a diagram: Box\u2026*"},
        {"<svg><rect/></svg>", "P Shapes | P *Drawing a diagram: Box\u2026*"},
        {"```", "P Shapes | P *Drawing a diagram: Box\u2026*"},
        {"```xml", "P Shapes | P *Drawing a diagram: Box\u2026* | C"},
        {"<?xml version=\"1.0\"?>", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026*"},
        {"<svg><circle/></svg>", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026*"},
        {"```", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026*"},
        {"```", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | C"},
        {"<svg><path/></svg>", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | "
                               "P *Drawing a diagram\u2026*"},
        {"```", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | P *Drawing a diagram\u2026*"},
        {"```xml", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | "
                   "P *Drawing a diagram\u2026* | C"},
        {"<config/>", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | "
                      "P *Drawing a diagram\u2026* | C <config/>"},
        {"```", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | "
                "P *Drawing a diagram\u2026* | C <config/>"},
        {"```HTML", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | "
                    "P *Drawing a diagram\u2026* | C <config/> | P *Building a preview\u2026*"},
        {"<p>hi</p>", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | "
                      "P *Drawing a diagram\u2026* | C <config/> | P *Building a preview\u2026*"},
        {"```", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | "
                "P *Drawing a diagram\u2026* | C <config/> | P *Building a preview\u2026*"},
        {"End", "P Shapes | P *Drawing a diagram: Box\u2026* | P *Drawing a diagram\u2026* | "
                "P *Drawing a diagram\u2026* | C <config/> | P *Building a preview\u2026* | P End"},
    }},
    {"FourAndFiveBackticks", "\n", {
        {"Setup:", "P Setup:"},
        {"````python", "P Setup: | C"},
        {"print(1)", "P Setup: | C print(1)"},
        {"````", "P Setup: | C print(1)"},
        {"```svg Flow", "P Setup: | C print(1) | " + kFlow},
        {"<svg>", "P Setup: | C print(1) | " + kFlow},
        {"<rect/>", "P Setup: | C print(1) | " + kFlow},
        {"```", "P Setup: | C print(1) | " + kFlow},
        {"```json", "P Setup: | C print(1) | " + kFlow + " | C"},
        {"{}", "P Setup: | C print(1) | " + kFlow + " | C {}"},
        {"`````", "P Setup: | C print(1) | " + kFlow + " | C {}"},
        {"```html", "P Setup: | C print(1) | " + kFlow + " | C {} | P *Building a preview\u2026*"},
        {"<p>", "P Setup: | C print(1) | " + kFlow + " | C {} | P *Building a preview\u2026*"},
        {"`````", "P Setup: | C print(1) | " + kFlow + " | C {} | P *Building a preview\u2026*"},
        {"After", "P Setup: | C print(1) | " + kFlow + " | C {} | P *Building a preview\u2026* | P After"},
    }},
    {"CarriageReturnLineFeed", "\r\n", {
        {"Intro", "P Intro"},
        {"```svg Flow", "P Intro | " + kFlow},
        {"<svg/>", "P Intro | " + kFlow},
        {"```", "P Intro | " + kFlow},
        {"After the diagram", "P Intro | " + kFlow + " | P After the diagram"},
        {"```html Page", "P Intro | " + kFlow + " | P After the diagram | P *Building a preview: Page\u2026*"},
        {"<p>hi</p>", "P Intro | " + kFlow + " | P After the diagram | P *Building a preview: Page\u2026*"},
        {"```", "P Intro | " + kFlow + " | P After the diagram | P *Building a preview: Page\u2026*"},
        {"Thanks", "P Intro | " + kFlow + " | P After the diagram | P *Building a preview: Page\u2026* | P Thanks"},
    }},
};

INSTANTIATE_TEST_SUITE_P(Answers, DraftCutAtEveryLine, ::testing::ValuesIn(kCutAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

std::string readFile(const std::string& path) {
    // Binary mode keeps line ends as they are stored, so the cuts fall on the same bytes on each
    // platform.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    // If the file did not open, nothing is inserted and the result is an empty string, with no
    // exception; the caller has to check for that.
    content << in.rdbuf();
    return content.str();
}

// Puts a CR before each LF: "a\nb" becomes "a\r\nb". The input should have plain LF line ends,
// since an existing CR LF would come out as CR CR LF.
std::string withCarriageReturns(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Answers as Claude writes them for a page: the demo tour's and the
// stand-in's, and a few with the fences that trip a reader up.
std::vector<std::string> realStyleAnswers() {
    std::vector<std::string> answers;
    for (const char* name : {"demo/drawing.md", "demo/first-look.md", "demo/last-tour-answer.md", "demo/sample-page.md",
                             "demo/ways-to-ask.md", "demo/working-preview.md", "standin/closing.md",
                             "standin/closing-artifact.md"}) {
        std::string text = readFile(scrivlet::testing::sourceDir() + "/tests/golden/" + name);
        // A missing golden file shows up here as empty text. ASSERT_FALSE is not possible in a
        // function that returns a value, so the loop carries on and the empty answer is still
        // added.
        EXPECT_FALSE(text.empty()) << name;
        answers.push_back(std::move(text));
    }
    // Packs the awkward fences into one answer. Its opening example does not nest: "````markdown"
    // opens a block, "```python" closes it, the print line is ordinary text, "```" opens another
    // block and "````" closes that. The count of fences is even again, so the XML drawing after it
    // starts outside any block. Later a "`````" line closes the JSON block.
    answers.push_back(
        "Here is how a fenced block is written in Markdown:\n\n````markdown\n```python\nprint(\"hi\")\n```\n````\n\n"
        "And the flow as a diagram:\n```xml\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 40\">\n  <rect width=\"40\" height=\"20\"/>\n"
        "</svg>\n```\nThe untitled one:\n```\n<svg viewBox=\"0 0 2 2\"><circle r=\"1\"/></svg>\n```\n"
        "| Step | Time |\n|---|---|\n| Draw | 1 s |\n```SVG Upper\n<svg><path d=\"M0 0\"/></svg>\n```\n"
        "```HTML Counter\n<button onclick=\"n++\">+</button>\n<script>let n = 0;</script>\n```\n"
        "```json\n{\"done\": true}\n`````\n```html\n<p>after five</p>\n```\n"
        "```clip Kept photo\nclip_7\n```\n```marks\n{\"marks\": [{\"type\": \"circle\"}]}\n```\nThat is the page.");
    // A copy, so that appending the CR LF variants does not grow the vector being looped over. The
    // nine answers become eighteen.
    std::vector<std::string> all = answers;
    for (const std::string& answer : answers) all.push_back(withCarriageReturns(answer));
    return all;
}

// Whether `part` appears in `whole` in order, not necessarily next to each other.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t at = 0;
    for (const std::string& item : whole)
        if (at < part.size() && part[at] == item) ++at;
    return at == part.size();
}

// The code blocks' texts. A draft cut between the CR and the LF of a line
// end holds a lone CR at its end, which the closing line added for display
// turns into a line end: one final CR is not compared.
std::vector<std::string> codeBlocks(const std::vector<MarkdownBlock>& blocks) {
    std::vector<std::string> out;
    for (const MarkdownBlock& block : blocks) {
        if (const auto* code = std::get_if<MarkdownBlock::Code>(&block.value)) {
            out.push_back(code->text);
            // Removes at most one CR, and only at the very end; those inside the text are still
            // compared. Both sides of the comparison go through this function, so they are trimmed
            // alike.
            if (out.back().ends_with('\r')) out.back().pop_back();
        }
    }
    return out;
}

// Every prefix of every answer, cut at each character: no artifact or
// clipping is ever laid out (each stands as its placeholder), and every code
// block shown is one of the draft's own blocks, in order, so no half-written
// markup and no empty code box appears.
TEST(DraftTextPrefixes, NoUnfinishedArtifactAndNoCodeTheDraftDoesNotHave) {
    for (const std::string& answer : realStyleAnswers()) {
        for (size_t cut = 0; cut <= answer.size(); ++cut) {
            // Skips cuts inside a UTF-8 character, where the next byte has the form 10xxxxxx. For
            // an ellipsis, E2 80 A6, the cuts before 80 and A6 are left out and those before E2
            // and after A6 stay. The size check lets the final cut, the whole answer, through.
            if (cut < answer.size() && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80) continue;
            const std::string draft = answer.substr(0, cut);
            // The untouched draft is parsed by the same reader, so the code blocks shown are
            // measured against what that reader finds itself and no expected list has to be kept
            // for each cut.
            const std::vector<MarkdownBlock> own = parseMarkdownBlocks(draft);
            const std::vector<MarkdownBlock> shown = parseMarkdownBlocks(DraftText::forDisplay(draft));
            bool special = false;
            for (const MarkdownBlock& block : shown)
                special = special || std::holds_alternative<Artifact>(block.value) ||
                          std::holds_alternative<Clipping>(block.value);
            // The order of arguments matters: the display may drop a block of the draft, as it
            // does when a placeholder takes its place, but it may not invent, alter or reorder
            // one.
            const bool codeOwn = isSubsequence(codeBlocks(shown), codeBlocks(own));
            if (special || !codeOwn) {
                ADD_FAILURE() << "draft of " << cut << " bytes shows " << describe(shown) << "\nits own blocks "
                              << describe(own) << "\n" << draft;
                // Leaves only the loop over cuts, so the remaining answers are still checked. One
                // fault would otherwise tend to repeat at many following cuts and print the draft
                // each time.
                break;  // one report per answer
            }
        }
    }
}

// The stand-in engine's closing answer and the drafts it sends on the way,
// straight from the engine; an empty link leaves the artifact line out.
std::vector<std::string> standInClosingDrafts(const std::string& artifactURL) {
    // Must be a named variable: a temporary would be destroyed at the end of this statement,
    // before the engine calls below that need the setting.
    ScopedEnv link("SCRIVLET_DEV_ARTIFACT_URL", artifactURL);
    const std::string closing = StandInEngine::closingBlock(8788);
    const auto drafts = StandInEngine::closingDrafts(closing);
    std::vector<std::string> out(drafts.begin(), drafts.end());
    out.push_back(closing);  // the whole answer, as a draft sent when the message ends
    return out;
}

// Splits at LF and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and empty text gives one
// empty line. A CR stays on its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// Compares counts taken from the draft with counts taken from its display text, so the same checks
// hold for a draft with no fence yet and for the complete answer.
TEST(DraftTextStandIn, ClosingDraftsShowNoRawMarkupAndOnePlaceholderPerBlock) {
    struct Kind {
        const char* opening;
        const char* placeholder;
    };
    // The drawing and preview prefixes stop before the caption, so they match with or without one.
    // The marks placeholder is given in full because captions are ignored for that kind. Matching
    // is at the start of a line and case-sensitive, so an indented or upper-case opening would not
    // be counted.
    const std::vector<Kind> kinds = {
        {"```marks", "*Marking your page\u2026*"},
        {"```svg", "*Drawing a diagram"},
        {"```html", "*Building a preview"},
    };
    for (const std::string& link : {std::string(), std::string("https://claude.ai/public/artifacts/abc")}) {
        const std::vector<std::string> drafts = standInClosingDrafts(link);
        // Five drafts from the engine plus the whole answer. This is an ASSERT because the code
        // below calls back(), which needs a vector that is not empty; the next test also relies on
        // index 4 existing.
        ASSERT_EQ(drafts.size(), 6u);
        if (!link.empty()) {
            EXPECT_TRUE(drafts.back().ends_with("[Stand-in artifact](" + link + ")"));
        }
        for (const std::string& draft : drafts) {
            std::string shown = DraftText::forDisplay(draft);
            // Attaches the draft's size, the link and the display text to each failure in this
            // round, since the checks below print only a single line or a count.
            SCOPED_TRACE("draft of " + std::to_string(draft.size()) + " bytes, link \"" + link + "\":\n" + shown);
            for (const std::string& line : lines(shown)) {
                EXPECT_EQ(line.find("<svg"), std::string::npos) << line;
                EXPECT_EQ(line.find("<script"), std::string::npos) << line;
                EXPECT_EQ(line.find("\"marks\""), std::string::npos) << line;
            }
            for (const Kind& kind : kinds) {
                size_t opened = 0;
                // starts_with gives a bool, which adds 1 for each matching line.
                for (const std::string& line : lines(draft)) opened += line.starts_with(kind.opening);
                size_t shownCount = 0;
                for (const std::string& line : lines(shown)) shownCount += line.starts_with(kind.placeholder);
                EXPECT_EQ(shownCount, opened) << kind.opening;
            }
        }
    }
}

TEST(DraftTextStandIn, LateDraftShowsTheListThenOnePlaceholderPerBlock) {
    // Index 4 is the engine's last draft before the whole answer added at the end of the vector.
    // The vector is a temporary that lasts until this statement ends, so the result is kept in a
    // string of its own.
    std::string shown = DraftText::forDisplay(standInClosingDrafts("")[4]);
    EXPECT_EQ(shown,
              "- Blocks arrive in order\n- This one closes the request\n\n*Marking your page\u2026*\n\n"
              "*Drawing a diagram: Stand-in diagram\u2026*\n\n*Building a preview: Stand-in preview\u2026*");
    // A list item that is only half written has no fence and comes back unchanged.
    EXPECT_EQ(DraftText::forDisplay("- Blocks arrive"), "- Blocks arrive");
}

struct GhostCase {
    double held;
    double needed;
    double result;
};

// The expected heights fit one formula: add 48 to `needed`, round up to a multiple of 160, then
// take the largest of that, 220 and `held`. So 112 gives 160 and ends at 220, while 113 gives 161,
// rounds to 320 and stays there. In the same way 272 fits in 320 and 273 moves on to 480. A held
// height is not rounded itself: 230 stays 230, but 219.5 is raised to the minimum. A negative
// `needed` also ends at 220.
TEST(GhostBlock, GrowsInStepsAndNeverShrinks) {
    const std::vector<GhostCase> cases = {
        {0, 100, 220},   {220, 200, 320}, {480, 100, 480}, {100, 300, 480}, {0, 112, 220},
        {0, 113, 320},   {230, 0, 230},   {219.5, 0, 220}, {0, -500, 220},  {320, 272, 320},
        {320, 273, 480},
    };
    for (const GhostCase& c : cases) {
        // Exact comparison of doubles works here because the values in the table are whole numbers
        // or halves, which a double holds exactly.
        EXPECT_EQ(GhostBlock::height(c.held, c.needed), c.result) << "held " << c.held << " needed " << c.needed;
    }
    // Pins the two constants directly, so changing one fails here by name as well as through the
    // table.
    EXPECT_EQ(GhostBlock::minimumHeight, 220);
    EXPECT_EQ(GhostBlock::step, 160);
}

}  // namespace
}  // namespace scrivlet
