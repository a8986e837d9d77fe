#include "kit/LiveDraft.h"

#include "host/StandIn.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace scrivlet {
namespace {

using scrivlet::testing::ScopedEnv;

struct DraftCase {
    const char* name;
    std::string draft;
    std::string shown;
};

void PrintTo(const DraftCase& c, std::ostream* out) { *out << c.name; }

class DraftTextTable : public ::testing::TestWithParam<DraftCase> {};

TEST_P(DraftTextTable, ShowsDraft) {
    EXPECT_EQ(DraftText::forDisplay(GetParam().draft), GetParam().shown);
}

const std::vector<DraftCase> kDraftCases = {
    {"Empty", "", ""},
    {"NoFencesUnchanged", "Hello there\n\n- one\n  - two\n", "Hello there\n\n- one\n  - two\n"},
    {"EndsInsideSvgWithCaption", "Intro line\n```svg Flow\n<svg xmlns=\"http://www.w3.org/2000/svg\">\n  <rect",
     "Intro line\n*Drawing a diagram: Flow\u2026*"},
    {"FinishedSvgThenText", "Intro line\n```svg Flow\n<svg>\n</svg>\n```\nAfter it",
     "Intro line\n*Drawing a diagram: Flow\u2026*\nAfter it"},
    {"OpeningLineIsLastLine", "Intro\n```svg\n", "Intro\n*Drawing a diagram\u2026*"},
    {"HtmlWithoutCaption", "```html\n<p>hi</p>\n```", "*Building a preview\u2026*"},
    {"HtmlUnfinishedWithCaption", "```html Counter\n<script>\nvar n", "*Building a preview: Counter\u2026*"},
    {"CaptionKeepsInnerSpaces", "```svg   Big   flow  \n<svg>", "*Drawing a diagram: Big   flow\u2026*"},
    {"SpaceBeforeWord", "``` svg Flow\n<svg>", "*Drawing a diagram: Flow\u2026*"},
    {"MarksFinishedIgnoresCaption", "Look\n```marks on page\n{\"marks\":[]}\n```\nDone",
     "Look\n*Marking your page\u2026*\nDone"},
    {"MarksUnfinished", "Look\n```marks\n{\"marks\":[{\"type\":", "Look\n*Marking your page\u2026*"},
    {"ClipBecomesEmptyLine", "Before\n```clip Photo\nclip_1\n```\nAfter", "Before\n\nAfter"},
    {"ClipUnfinished", "Before\n```clip", "Before\n"},
    {"OpenJsonIsClosed", "Text\n```json\n{\"a\": 1,", "Text\n```json\n{\"a\": 1,\n```"},
    {"FinishedJsonUnchanged", "Text\n```json\n{\"a\": 1}\n```\nMore", "Text\n```json\n{\"a\": 1}\n```\nMore"},
    {"PlainFenceUnchanged", "```\ncode\n```", "```\ncode\n```"},
    {"IndentedOpening", "Intro\n    ```svg\n<svg>", "Intro\n*Drawing a diagram\u2026*"},
    {"TabAndNoBreakSpaceIndent", "\t\u00a0```marks\n{", "*Marking your page\u2026*"},
    {"ClosingLineWithSpaces", "```svg\n<svg/>\n```   \t\nAfter", "*Drawing a diagram\u2026*\nAfter"},
    {"UpperCaseWordIsCode", "```SVG\n<svg/>\n```", "```SVG\n<svg/>\n```"},
    {"UpperCaseWordUnfinished", "```SVG\n<svg", "```SVG\n<svg\n```"},
    {"TildesNotAFence", "~~~svg\n<svg/>\n~~~", "~~~svg\n<svg/>\n~~~"},
    {"FourBackticksOpenPlainCode", "````svg\n<svg/>\n````\nstill code\n```\nafter",
     "````svg\n<svg/>\n````\nstill code\n```\nafter"},
    {"FourBackticksUnfinished", "````svg\n<svg/>\n````", "````svg\n<svg/>\n````\n```"},
    {"FenceWithWordInsideDoesNotClose", "```json\n```svg\n{}\n```", "```json\n```svg\n{}\n```"},
    {"FenceWithWordInsideSpecialBlock", "```svg Flow\n```html\n<p>", "*Drawing a diagram: Flow\u2026*"},
    {"CombiningMarkOnThirdBacktick", "```\u0300svg\n<svg", "```\u0300svg\n<svg"},
    {"TwoSpecialBlocksInPlace", "A\n```svg One\n<svg/>\n```\nB\n```html Two\n<p>",
     "A\n*Drawing a diagram: One\u2026*\nB\n*Building a preview: Two\u2026*"},
    {"LinesOutputUntrimmed", "  para  \n  ```svg x\n<svg/>\n  ```  \n  tail  ",
     "  para  \n*Drawing a diagram: x\u2026*\n  tail  "},
};

INSTANTIATE_TEST_SUITE_P(Cases, DraftTextTable, ::testing::ValuesIn(kDraftCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stand-in engine's closing answer and the drafts it sends on the way,
// straight from the engine; an empty link leaves the artifact line out.
std::vector<std::string> standInClosingDrafts(const std::string& artifactURL) {
    ScopedEnv link("SCRIVLET_DEV_ARTIFACT_URL", artifactURL);
    const std::string closing = StandInEngine::closingBlock(8788);
    const auto drafts = StandInEngine::closingDrafts(closing);
    std::vector<std::string> out(drafts.begin(), drafts.end());
    out.push_back(closing);  // the whole answer, as a draft sent when the message ends
    return out;
}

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

TEST(DraftTextStandIn, ClosingDraftsShowNoRawMarkupAndOnePlaceholderPerBlock) {
    struct Kind {
        const char* opening;
        const char* placeholder;
    };
    const std::vector<Kind> kinds = {
        {"```marks", "*Marking your page\u2026*"},
        {"```svg", "*Drawing a diagram"},
        {"```html", "*Building a preview"},
    };
    for (const std::string& link : {std::string(), std::string("https://claude.ai/public/artifacts/abc")}) {
        const std::vector<std::string> drafts = standInClosingDrafts(link);
        ASSERT_EQ(drafts.size(), 6u);
        if (!link.empty()) {
            EXPECT_TRUE(drafts.back().ends_with("[Stand-in artifact](" + link + ")"));
        }
        for (const std::string& draft : drafts) {
            std::string shown = DraftText::forDisplay(draft);
            SCOPED_TRACE("draft of " + std::to_string(draft.size()) + " bytes, link \"" + link + "\":\n" + shown);
            for (const std::string& line : lines(shown)) {
                EXPECT_EQ(line.find("<svg"), std::string::npos) << line;
                EXPECT_EQ(line.find("<script"), std::string::npos) << line;
                EXPECT_EQ(line.find("\"marks\""), std::string::npos) << line;
            }
            for (const Kind& kind : kinds) {
                size_t opened = 0;
                for (const std::string& line : lines(draft)) opened += line.starts_with(kind.opening);
                size_t shownCount = 0;
                for (const std::string& line : lines(shown)) shownCount += line.starts_with(kind.placeholder);
                EXPECT_EQ(shownCount, opened) << kind.opening;
            }
        }
    }
}

TEST(DraftTextStandIn, LateDraftShowsTheListThenOnePlaceholderPerBlock) {
    std::string shown = DraftText::forDisplay(standInClosingDrafts("")[4]);
    EXPECT_EQ(shown,
              "- Blocks arrive in order\n- This one closes the request\n\n*Marking your page\u2026*\n\n"
              "*Drawing a diagram: Stand-in diagram\u2026*\n\n*Building a preview: Stand-in preview\u2026*");
    EXPECT_EQ(DraftText::forDisplay("- Blocks arrive"), "- Blocks arrive");
}

struct GhostCase {
    double held;
    double needed;
    double result;
};

TEST(GhostBlock, GrowsInStepsAndNeverShrinks) {
    const std::vector<GhostCase> cases = {
        {0, 100, 220},   {220, 200, 320}, {480, 100, 480}, {100, 300, 480}, {0, 112, 220},
        {0, 113, 320},   {230, 0, 230},   {219.5, 0, 220}, {0, -500, 220},  {320, 272, 320},
        {320, 273, 480},
    };
    for (const GhostCase& c : cases) {
        EXPECT_EQ(GhostBlock::height(c.held, c.needed), c.result) << "held " << c.held << " needed " << c.needed;
    }
    EXPECT_EQ(GhostBlock::minimumHeight, 220);
    EXPECT_EQ(GhostBlock::step, 160);
}

}  // namespace
}  // namespace scrivlet
