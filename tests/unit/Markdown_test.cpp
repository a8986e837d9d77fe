/*
 * Checks how Markdown answers are split into blocks and what is then drawn from them: clippings,
 * artifacts with their ids and versions, table cells, sandboxed pages and links to hosted
 * artifacts. The block rules and the link rules are tables of rows, each run as its own named test
 * that compares the result with a written-out expectation. Tests that span several answers first
 * build a notebook from plain strings, one reply for each. The link finder is also held against a
 * regular expression on random text. The tests share only constants, so none depends on another
 * having run.
 */
#include "kit/Markdown.h"

#include "platform/Text.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace scrivlet {

// Readable failures: each block printed as its case and payload.
void PrintTo(const MarkdownBlock& block, std::ostream* out) {
    // GoogleTest finds PrintTo through the namespace of the printed type, so this function has to
    // stay in the same namespace as MarkdownBlock. Elsewhere it would be passed over silently and
    // failures would lose their readable form.
    std::visit(
        [&](const auto& b) {
            using T = std::decay_t<decltype(b)>;
            // The branches must be if constexpr: each names members that the other alternatives
            // lack, so an ordinary if would not compile. An alternative without a branch of its
            // own is printed as "rule" by the last else.
            if constexpr (std::is_same_v<T, MarkdownBlock::Heading>) *out << "heading(" << b.level << ", \"" << b.text << "\")";
            else if constexpr (std::is_same_v<T, MarkdownBlock::Paragraph>) *out << "paragraph(\"" << b.text << "\")";
            else if constexpr (std::is_same_v<T, MarkdownBlock::Bullet>) *out << "bullet(\"" << b.text << "\", " << b.indent << ")";
            else if constexpr (std::is_same_v<T, MarkdownBlock::Numbered>)
                *out << "numbered(\"" << b.marker << "\", \"" << b.text << "\", " << b.indent << ")";
            else if constexpr (std::is_same_v<T, MarkdownBlock::Code>) *out << "code(\"" << b.text << "\")";
            else if constexpr (std::is_same_v<T, Artifact>)
                *out << "artifact(" << Artifact::rawValue(b.kind) << ", \"" << b.title << "\", \"" << b.source << "\")";
            else if constexpr (std::is_same_v<T, Clipping>) *out << "clipping(\"" << b.id << "\", \"" << b.title << "\")";
            else if constexpr (std::is_same_v<T, MarkdownBlock::Quote>) *out << "quote(\"" << b.text << "\")";
            else if constexpr (std::is_same_v<T, MarkdownBlock::Table>) {
                *out << "table(";
                for (const auto& row : b.rows) *out << "\"" << row << "\" ";
                *out << ")";
            } else *out << "rule";
        },
        block.value);
}

namespace {

// These short builders let the table below read as a list of blocks. The outer braces fill the
// MarkdownBlock and the inner ones the alternative it holds.
MarkdownBlock H(int64_t level, std::string text) { return {MarkdownBlock::Heading{level, std::move(text)}}; }
MarkdownBlock P(std::string text) { return {MarkdownBlock::Paragraph{std::move(text)}}; }
MarkdownBlock B(std::string text, int64_t indent = 0) { return {MarkdownBlock::Bullet{std::move(text), indent}}; }
// The marker is the text as the parser gives it, stop included: "2) two" is expected as N("2.",
// "two").
MarkdownBlock N(std::string marker, std::string text, int64_t indent = 0) {
    return {MarkdownBlock::Numbered{std::move(marker), std::move(text), indent}};
}
MarkdownBlock C(std::string text) { return {MarkdownBlock::Code{std::move(text)}}; }
// The title comes before the source, here and in Html.
MarkdownBlock Svg(std::string title, std::string source) {
    return {Artifact(Artifact::Kind::svg, std::move(title), std::move(source))};
}
MarkdownBlock Html(std::string title, std::string source) {
    return {Artifact(Artifact::Kind::html, std::move(title), std::move(source))};
}
// This goes through the Clipping constructor, which cleans the title, so a row that expects
// backticks turned into apostrophes is compared with an already cleaned title.
MarkdownBlock Clip(std::string id, std::string title) { return {Clipping(std::move(id), title)}; }
MarkdownBlock Q(std::string text) { return {MarkdownBlock::Quote{std::move(text)}}; }
// The rows are whole trimmed lines, not cells. Splitting them is left to tableCells, which has its
// own test.
MarkdownBlock T(std::vector<std::string> rows) { return {MarkdownBlock::Table{std::move(rows)}}; }
MarkdownBlock R() { return {MarkdownBlock::Rule{}}; }

// The name becomes part of the test's name, so it has to be unique in its table and made of
// letters, digits and underscores.
struct BlockCase {
    const char* name;
    std::string text;
    std::vector<MarkdownBlock> blocks;
};

// Only the name is printed when GoogleTest shows the parameter, which keeps long texts and block
// lists out of its listings.
void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

class MarkdownBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(MarkdownBlocks, Reads) { EXPECT_EQ(parseMarkdownBlocks(GetParam().text), GetParam().blocks); }

// One character more than a clipping id may have. It has to stand above the table, because objects
// at namespace scope in one file are built in the order they are written.
const std::string k65(65, 'a');

// The indent rows fit one rule: half the leading width, rounded down, at most 3, with a tab
// counting 4. Three spaces and a tab make 7 and so level 3; eight spaces would make 4 and stop at
// 3. Inside a fence, a line starting with three backticks closes it whatever follows, so "```svg"
// after "```json" ends an empty code block. A fence still open at the end is read as code, so half
// an svg is not taken for a drawing; a bare marks fence vanishes even then.
const std::vector<BlockCase> kBlockCases = {
    {"Empty", "", {}},
    {"OnlyBlankLines", "\n  \n\t\n\u00a0\n", {}},
    {"TwoLinesOneParagraph", "  Hello  \n\tworld ", {P("Hello world")}},
    {"BlankLineSplitsParagraphs", "one\n\ntwo", {P("one"), P("two")}},
    {"LoneCarriageReturnIsNoBreak", "a\rb\nc", {P("a\rb c")}},
    {"HeadingKeepsTrailingNumberSigns", "## Title ##", {H(2, "Title ##")}},
    {"HeadingTextTrimmed", "#   Big \t", {H(1, "Big")}},
    {"SixNumberSigns", "###### six", {H(6, "six")}},
    {"SevenNumberSignsAreText", "####### seven", {P("####### seven")}},
    {"NumberSignThenLetterIsText", "#tag", {P("#tag")}},
    {"NoUnderlinedHeading", "text\n---", {P("text"), R()}},
    {"SpacedHyphensRule", "- - -", {R()}},
    {"HyphenSpaceHyphenRule", "- -", {R()}},
    {"MixedRuleCharactersAreText", "-*-", {P("-*-")}},
    {"TwoHyphensAreText", "--", {P("--")}},
    {"UnderscoresAndAsterisksRule", "___\n* * *", {R(), R()}},
    {"RuleEndsParagraph", "a\n***\nb", {P("a"), R(), P("b")}},
    {"BulletMarkers", "- a\n* b\n+ c", {B("a"), B("b"), B("c")}},
    {"BulletIndents", " - a\n  - b\n\t- c\n        - d\n   \t- e", {B("a", 0), B("b", 1), B("c", 2), B("d", 3), B("e", 3)}},
    {"LoneHyphenIsText", "-", {P("-")}},
    {"HyphenAndSpacesIsText", "-   ", {P("-")}},
    {"NumberAndStopAloneIsText", "1.", {P("1.")}},
    {"NumberedWithStop", "1. one\n22. two\n333. three", {N("1.", "one"), N("22.", "two"), N("333.", "three")}},
    {"NumberedWithParenthesisGetsStop", "2) two", {N("2.", "two")}},
    {"FourDigitsAreText", "1234. many", {P("1234. many")}},
    {"NumberedIndent", "    3.  x  ", {N("3.", "x", 2)}},
    {"NumberedUnicodeDigits", "\u0663. three", {N("\u0663.", "three")}},
    {"NumberWithoutSpaceIsText", "3.14 is pi", {P("3.14 is pi")}},
    {"QuotesNotMerged", "> one\n> two", {Q("one"), Q("two")}},
    {"SecondQuoteSignStays", ">> inner", {Q("> inner")}},
    {"QuoteEndsParagraph", "para\n>q", {P("para"), Q("q")}},
    {"Table",
     "Intro\n| a | b |\n|---|:-:|\n| 1 | 2 |\n  | 3 | 4 |  ",
     {P("Intro"), T({"| a | b |", "| 1 | 2 |", "| 3 | 4 |"})}},
    {"SeparatorRowAnywhereDropped", "| a |\n| b |\n|--|\n|", {T({"| a |", "| b |"})}},
    {"OnlySeparatorRowsGiveNothing", "|---|\n| :-: |", {}},
    {"BlankLineEndsTable", "| a |\n\n| b |", {T({"| a |"}), T({"| b |"})}},
    {"TextLineEndsTable", "| a |\ntext", {T({"| a |"}), P("text")}},
    {"FourBackticksSvgWithTitle", "````svg Flow chart\n<svg/>\n```", {Svg("Flow chart", "<svg/>")}},
    {"HtmlTitleAttributeQuoted", "```html title=\"Counter\"\n<p>hi</p>\n```", {Html("Counter", "<p>hi</p>")}},
    {"TitleAttributeAnyCaseAndApostrophes", "```svg TITLE='Flow'\n<svg/>\n```", {Svg("Flow", "<svg/>")}},
    {"SpacesBeforeWordAndTitle", "```  svg   Big  flow \n<svg/>\n```", {Svg("Big  flow", "<svg/>")}},
    {"TabDoesNotSplitWord", "```svg\tFlow\n<svg/>\n```", {C("<svg/>")}},
    {"UpperCaseFenceWord", "```SVG\n<svg/>\n```", {Svg("Diagram", "<svg/>")}},
    {"SourceTrimmed", "```svg\n\n  <svg/>  \n\n```", {Svg("Diagram", "<svg/>")}},
    {"EmptySvgAccepted", "```svg\n```", {Svg("Diagram", "")}},
    {"UntitledSvgMarkup", "```\n<SVG viewBox=\"0 0 1 1\"></SVG>\n```", {Svg("Diagram", "<SVG viewBox=\"0 0 1 1\"></SVG>")}},
    {"UntitledOtherTextIsCode", "```\nplain\n```", {C("plain")}},
    {"XmlWithSvg", "```xml Tree\n<?xml version=\"1.0\"?><svg/>\n```", {Svg("Tree", "<?xml version=\"1.0\"?><svg/>")}},
    {"XmlWithoutSvgIsCode", "```xml\n<?xml version=\"1.0\"?><note/>\n```", {C("<?xml version=\"1.0\"?><note/>")}},
    {"EmptyHtmlIsCode", "```html\n  \n```", {C("  ")}},
    {"CodeKeepsBodyAsIs", "```python\n  x = 1\n\n```", {C("  x = 1\n")}},
    {"ClosedMarksVanishes", "See\n```marks\n{\"marks\":[]}\n```\nDone", {P("See"), P("Done")}},
    {"ClosedMarksWithTitleVanishes", "```Marks on page\n[]\n```", {}},
    {"UnclosedMarksAtEnd", "See\n```marks \n{\"marks\":[", {P("See")}},
    {"UnclosedMarksWithTitleIsCode", "```marks page\n[", {C("[")}},
    {"UnclosedSvgIsCode", "```svg Flow\n<svg>\n  <rect", {C("<svg>\n  <rect")}},
    {"OpeningLineLastGivesEmptyCode", "text\n```svg", {P("text"), C("")}},
    {"ClipFence", "```clip My `photo`\nclip_1\n```", {Clip("clip_1", "My 'photo'")}},
    {"ClipWithoutTitle", "```clip\nA-z_09\n```", {Clip("A-z_09", "Clipping")}},
    {"ClipIdTooLong", "```clip x\n" + k65 + "\n```", {C(k65)}},
    {"ClipIdWithSpace", "```clip x\nclip 1\n```", {C("clip 1")}},
    {"ClipIdNonASCII", "```clip x\nclip\u00e9\n```", {C("clip\u00e9")}},
    {"FenceLineInsideClosesWhateverFollows", "```json\n```svg\n{}\n```", {C(""), P("{}"), C("")}},
    {"NothingNestsInsideFence", "```\n# not a heading\n| not | table |\n```", {C("# not a heading\n| not | table |")}},
    {"FenceFlushesParagraphAndTable", "para\n| a |\n```\nx\n```", {P("para"), T({"| a |"}), C("x")}},
    {"CombiningMarkOnThirdBacktick", "```\u0300svg\n<svg/>", {P("```\u0300svg <svg/>")}},
    {"IndentedFence", "   ```svg\n<svg/>\n   ```   ", {Svg("Diagram", "<svg/>")}},
};

// The last argument names each test after its row, so a failure points at the rule and not at a
// position in the table.
INSTANTIATE_TEST_SUITE_P(Cases, MarkdownBlocks, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The two readings are compared with each other and not with written-out blocks. What the line
// feed form means is settled by the table above, so here the two only have to agree.
TEST(MarkdownBlocksLineEnds, CarriageReturnLineFeedReadsAsLineFeed) {
    const std::vector<std::string> texts = {
        "# Title\npara one\npara two\n\n- item\n| a | b |\n|---|---|\n| 1 | 2 |\n```svg Flow\n<svg>\n</svg>\n```\n",
        "```python\ncode\n\n  more\n```\n> q\n1) x",
        "```marks\n[]\n```\ntext\n```",
    };
    for (const std::string& lf : texts) {
        std::string crlf;
        // Each line feed gains a carriage return in front. The texts have none of their own, so
        // none is doubled.
        for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_EQ(parseMarkdownBlocks(crlf), parseMarkdownBlocks(lf)) << lf;
    }
}

TEST(MarkdownBlocksBadInput, IllFormedBytesReadAsReplacementCharacters) {
    // The byte 0xFF can never occur in UTF-8, and 0xC3 lacks the byte that should follow it. Each
    // becomes one U+FFFD, and the second line is still recognised as a bullet.
    EXPECT_EQ(parseMarkdownBlocks("a\xff\n- b\xc3"), (std::vector<MarkdownBlock>{P("a\uFFFD"), B("b\uFFFD")}));
}

struct CellCase {
    const char* row;
    std::vector<std::string> cells;
};

// A "|" splits cells unless it follows a backslash or stands inside backticks. In the row with the
// escaped backtick, that backtick opens no code, so the next "|" splits. The later backtick does
// open code that is never closed, so the last "|" stays in the cell as text.
TEST(TableCells, SplitsRows) {
    const std::vector<CellCase> cases = {
        {"| a | b |", {"a", "b"}},
        {"a | b", {"a", "b"}},
        {"  |a|b|  ", {"a", "b"}},
        {"| `x|y` | z |", {"`x|y`", "z"}},
        {"| a\\|b | c |", {"a|b", "c"}},
        {"| a\\\\ | c |", {"a\\", "c"}},
        {"| \\`x | y` |", {"`x", "y` |"}},
        {"|", {}},
        {"", {}},
        {"| | b |", {"", "b"}},
        {"| a | |", {"a", ""}},
        {"|\u00a0a\u2003|", {"a"}},
    };
    for (const CellCase& c : cases) EXPECT_EQ(tableCells(c.row), c.cells) << c.row;
}

TEST(Clipping, TitleIsCleaned) {
    EXPECT_EQ(Clipping("c1", "  My `photo`  ").title, "My 'photo'");
    // Every kind of line break becomes a space, Unicode ones included, and a run of them becomes
    // just one: the two CRLF pairs between "b" and "c" leave a single space.
    EXPECT_EQ(Clipping("c1", "a\nb\r\n\r\nc\u2028d\u0085e\u000bf\u000cg\u2029h").title, "a b c d e f g h");
    EXPECT_EQ(Clipping("c1", "\n\t x \n").title, "x");
    // The constructor cleans the title but takes the id as given. Whether an id is acceptable is a
    // separate question for isValidID.
    EXPECT_EQ(Clipping("not valid id", "t").id, "not valid id");
}

// An id has 1 to 64 characters, each an ASCII letter, a digit, "-" or "_". Both ends of the range
// are tried: 64 passes, while 0 and 65 fail.
TEST(Clipping, IdRule) {
    EXPECT_TRUE(Clipping::isValidID("a"));
    EXPECT_TRUE(Clipping::isValidID(std::string(64, 'Z')));
    EXPECT_TRUE(Clipping::isValidID("A-z_09"));
    EXPECT_FALSE(Clipping::isValidID(""));
    EXPECT_FALSE(Clipping::isValidID(std::string(65, 'a')));
    EXPECT_FALSE(Clipping::isValidID("a b"));
    // A line feed at the end must count as a character. A pattern whose end anchor also matches
    // just before a final line feed would let this one through.
    EXPECT_FALSE(Clipping::isValidID("a\n"));
    EXPECT_FALSE(Clipping::isValidID("\u00e9"));
}

TEST(Clipping, MarkdownReadsBack) {
    Clipping clipping("clip_7", "Kept photo");
    EXPECT_EQ(clipping.markdown(), "```clip Kept photo\nclip_7\n```");
    // What markdown() writes has to be read back by the block parser as an equal clipping, so the
    // two must be changed together.
    EXPECT_EQ(clippingsIn(clipping.markdown()), std::vector<Clipping>{clipping});
    // An empty title does not survive the trip: the clipping comes back with the default title
    // "Clipping".
    EXPECT_EQ(clippingsIn(Clipping("clip_8", "").markdown()), std::vector<Clipping>{Clipping("clip_8", "Clipping")});
}

// ---------------------------------------------------------------------------
// Artifacts

TEST(ArtifactId, FromKindAndSourceOnly) {
    Artifact svg(Artifact::Kind::svg, "Flow", "<svg/>");
    // The ids are written out in full, so a change in how they are made fails here even if all new
    // ids agree with one another.
    EXPECT_EQ(svg.id(), "d0b56f4d7e63568503562ed87605ccae");
    // The title takes no part in the id, so a retitled drawing keeps it. The kind does, and so
    // does every byte of the source: a single added space gives a new id.
    EXPECT_EQ(Artifact(Artifact::Kind::svg, "Other title", "<svg/>").id(), svg.id());
    EXPECT_EQ(Artifact(Artifact::Kind::html, "Flow", "<svg/>").id(), "28b7f317edf831cc2f53170f055011cb");
    EXPECT_NE(Artifact(Artifact::Kind::svg, "Flow", "<svg />").id(), svg.id());
    EXPECT_EQ(svg.label(), "Diagram");
    EXPECT_EQ(Artifact(Artifact::Kind::html, "", "").label(), "Preview");
}

TEST(ArtifactKind, RawValues) {
    EXPECT_EQ(Artifact::kindFromRawValue("svg"), Artifact::Kind::svg);
    EXPECT_EQ(Artifact::kindFromRawValue("html"), Artifact::Kind::html);
    // Raw values match only in lower case. A fence word may be in any case, as the "```SVG" row
    // shows, so that leniency belongs to the block parser and not to this function.
    EXPECT_EQ(Artifact::kindFromRawValue("SVG"), std::nullopt);
    EXPECT_EQ(Artifact::kindFromRawValue("xml"), std::nullopt);
}

TEST(ArtifactsIn, OnlyArtifactBlocksInOrder) {
    // Two fences here must not count: the clip, which is another kind of block, and the last svg,
    // which is never closed and so reads as code.
    auto found = artifactsIn("```html A\n<p>a</p>\n```\ntext\n```clip x\nc1\n```\n```svg B\n<svg/>\n```\n```svg\n<svg");
    // The size is asserted first, because the lines below index into the result.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], Artifact(Artifact::Kind::html, "A", "<p>a</p>"));
    EXPECT_EQ(found[1], Artifact(Artifact::Kind::svg, "B", "<svg/>"));
}

// The first number is the version and the second how many there are. The badge stays empty until
// there are at least two, then shows only the version: 1 of 2 gives "v1".
TEST(ArtifactVersion, Badge) {
    EXPECT_EQ((ArtifactVersion{1, 1}).badge(), "");
    EXPECT_EQ((ArtifactVersion{1, 0}).badge(), "");
    EXPECT_EQ((ArtifactVersion{3, 3}).badge(), "v3");
    EXPECT_EQ((ArtifactVersion{1, 2}).badge(), "v1");
}

// Builds a notebook with one reply for each answer, in the given order. All replies carry the same
// request id and differ in seq, which counts up from 1.
Notebook notebookWithAnswers(const std::vector<std::string>& answers) {
    Notebook notebook("nb_00000000000000000000000000000001", "Test", UUID(), "folder", 0);
    int64_t seq = 1;
    for (const std::string& answer : answers) {
        ReplyBlock reply;
        reply.requestID = "req_1";
        reply.seq = seq++;
        reply.markdown = answer;
        notebook.replies.push_back(reply);
    }
    return notebook;
}

// The titles differ only in case and the sources differ, so these are two ids that must land in
// one group of versions.
const Artifact kFlowA(Artifact::Kind::svg, "Flow", "<svg>a</svg>");
const Artifact kFlowB(Artifact::Kind::svg, "flow", "<svg>b</svg>");

// Versions are grouped by kind and by title without regard to case, then numbered in order of
// first appearance. Source "a" comes back in the third answer as "FLOW" but keeps number 1 and
// adds nothing, so the group has two versions. The html "Flow" is another kind and stands alone as
// 1 of 1.
TEST(ArtifactVersions, AcrossAnswersOfANotebook) {
    Notebook notebook = notebookWithAnswers({
        "```svg Flow\n<svg>a</svg>\n```",
        "Redrawn:\n```svg flow\n<svg>b</svg>\n```\n```html Flow\n<p>x</p>\n```",
        "Again:\n```svg FLOW\n<svg>a</svg>\n```",
        "```svg\n<svg>c</svg>\n```\n```\n<svg>d</svg>\n```",
    });
    auto versions = artifactVersions(notebook);
    // The five ids are a, b, the html page, c and d. The size is checked before the lookups
    // because operator[] adds an entry for an id that is missing.
    EXPECT_EQ(versions.size(), 5u);
    EXPECT_EQ(versions[kFlowA.id()], (ArtifactVersion{1, 2}));
    EXPECT_EQ(versions[kFlowB.id()], (ArtifactVersion{2, 2}));
    EXPECT_EQ(versions[Artifact(Artifact::Kind::html, "Flow", "<p>x</p>").id()], (ArtifactVersion{1, 1}));
    // Untitled diagrams are versions of one another.
    EXPECT_EQ(versions[Artifact(Artifact::Kind::svg, "Diagram", "<svg>c</svg>").id()], (ArtifactVersion{1, 2}));
    EXPECT_EQ(versions[Artifact(Artifact::Kind::svg, "Diagram", "<svg>d</svg>").id()], (ArtifactVersion{2, 2}));
}

// The result has one entry for each id, so a source used under two titles can show only one place.
// As "Flow" it would be 1 of 1; as "Other" it comes after "z" and is 2 of 2. "Other" appears
// later, so its numbers stand.
TEST(ArtifactVersions, IdUnderTwoTitlesKeepsTheLaterGroup) {
    Notebook notebook = notebookWithAnswers({
        "```svg Flow\n<svg>a</svg>\n```\n```svg Other\n<svg>z</svg>\n```",
        "```svg Other\n<svg>a</svg>\n```",
    });
    EXPECT_EQ(artifactVersions(notebook)[kFlowA.id()], (ArtifactVersion{2, 2}));
}

TEST(ArtifactContext, Sentences) {
    Notebook notebook = notebookWithAnswers({
        "```svg Flow\n<svg>a</svg>\n```",
        "```svg Flow\n<svg>b</svg>\n```\n```html Counter\n<p>1</p>\n```",
    });
    // Source "a" is the older of two, so the sentence has to say that the ink lies on a version
    // that has been replaced.
    EXPECT_EQ(contextDrawingOn(notebook, Artifact(Artifact::Kind::svg, "Flow", "<svg>a</svg>")),
              "A picture of the diagram \"Flow\", version 1 of 2 (not the latest), with the owner's ink on it.");
    EXPECT_EQ(contextDrawingOn(notebook, Artifact(Artifact::Kind::svg, "Flow", "<svg>b</svg>")),
              "A picture of the diagram \"Flow\", version 2 of 2 (the latest), with the owner's ink on it.");
    // With a single version the sentence leaves out the version numbers.
    EXPECT_EQ(contextDrawingOn(notebook, Artifact(Artifact::Kind::html, "Counter", "<p>1</p>")),
              "A picture of the preview \"Counter\", with the owner's ink on it.");
    // This artifact is in none of the answers, so it has no version at all. The sentence is still
    // made, only without the comma before "with".
    EXPECT_EQ(contextDrawingOn(notebook, Artifact(Artifact::Kind::html, "Gone", "<p>2</p>")),
              "A picture of the preview \"Gone\" with the owner's ink on it.");
    EXPECT_EQ(contextDrawingOn(notebook, HostedArtifact("https://claude.ai/artifact/abc", "Plan")),
              "A picture of the Claude Artifact \"Plan\" (https://claude.ai/artifact/abc) as it looked on the iPad, "
              "with the owner's ink on it.");
}

// Repeats are kept here, unlike in the version map, where a repeated source adds nothing: "c1" is
// listed once for each answer that shows it.
TEST(NotebookClippings, EveryAnswerInOrderRepeatsKept) {
    Notebook notebook = notebookWithAnswers({
        "```clip One\nc1\n```\n```clip Two\nc2\n```",
        "no clips",
        "```clip One\nc1\n```",
    });
    EXPECT_EQ(clippings(notebook), (std::vector<Clipping>{Clipping("c1", "One"), Clipping("c2", "Two"), Clipping("c1", "One")}));
}

// Whole texts are held against stored files, so any change to the policy or to the page around the
// source shows as a difference, even where the other tests would still pass.
TEST(SandboxedDocument, FixedTexts) {
    EXPECT_GOLDEN("markdown/content-security-policy.txt", std::string(artifactContentSecurityPolicy));
    EXPECT_GOLDEN("markdown/sandboxed-html.html",
                  sandboxedDocumentFor(Artifact(Artifact::Kind::html, "Counter", "<p id=\"n\">0</p>\n<script>n.textContent=1</script>")));
    EXPECT_GOLDEN("markdown/sandboxed-svg.html",
                  sandboxedDocumentFor(Artifact(Artifact::Kind::svg, "Flow",
                                                "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=\"5\" height=\"5\"/></svg>")));
}

// The source goes in byte for byte. Escaping it would show the markup as text and turn "&amp;"
// into "&amp;amp;".
TEST(SandboxedDocument, SourceInsertedWithoutEscaping) {
    std::string source = "<b>&amp; \"quoted\"</b>";
    std::string html = sandboxedDocumentFor(Artifact(Artifact::Kind::html, "t", source));
    // In an html page the source comes last, after a line break, with nothing behind it. In an svg
    // page it is wrapped in a div, and the page is closed after it.
    EXPECT_TRUE(html.ends_with("\n" + source));
    std::string svg = sandboxedDocumentFor(Artifact(Artifact::Kind::svg, "t", source));
    EXPECT_NE(svg.find("<div id=\"artifact\">" + source + "</div></body></html>"), std::string::npos);
    // The source has no such words, so finding them would mean that the svg page itself lists
    // where scripts may come from.
    EXPECT_EQ(svg.find("script-src"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Links to Claude Artifacts

TEST(ClaudeArtifactURL, Rules) {
    // Scheme and host are compared as written, case included, and a port or user name rules the
    // address out. Empty path pieces are skipped, so doubled slashes pass. The id is judged after
    // percent-decoding: "%C3%A9t%C3%A9" is "été" and passes as letters, while "a%2Fb" decodes to a
    // slash and fails.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://claude.ai/artifact/abc", true},
        {"https://claude.ai/code/artifact/a-b_C9", true},
        {"https://claude.ai/artifact/abc/", true},
        {"https://claude.ai//artifact//abc", true},
        {"https://claude.ai/artifact/abc?x=1#top", true},
        {"https://claude.ai/artifact/%C3%A9t%C3%A9", true},
        {"http://claude.ai/artifact/abc", false},
        {"HTTPS://claude.ai/artifact/abc", false},
        {"ftp://claude.ai/artifact/abc", false},
        {"https://claude.ai:443/artifact/abc", false},
        {"https://user@claude.ai/artifact/abc", false},
        {"https://user:pw@claude.ai/artifact/abc", false},
        {"https://claude.site/artifact/abc", false},
        {"https://Claude.ai/artifact/abc", false},
        {"https://evil.claude.ai/artifact/abc", false},
        {"https://claude.ai/artifact/x/y", false},
        {"https://claude.ai/public/artifacts/abc", false},
        {"https://claude.ai/code/x/artifact/abc", false},
        {"https://claude.ai/artifact/", false},
        {"https://claude.ai/artifact", false},
        {"https://claude.ai/artifact/a.b", false},
        {"https://claude.ai/artifact/a%2Fb", false},
        // The host and the path pieces as written: no slashes are added or
        // taken away, and "." and ".." are pieces like any other.
        {"https:/claude.ai/artifact/abc", false},
        {"https:///claude.ai/artifact/abc", false},
        {"https:claude.ai/artifact/abc", false},
        {"https://claude.ai/x/../artifact/abc", false},
        {"https://claude.ai/artifact/./abc", false},
        {"https://claude.ai/artifact/x/../abc", false},
        {"https://claude.ai/artifact/%2e%2e/abc", false},
        {"https://claude%2Eai/artifact/abc", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(isClaudeArtifactURL(url), expected) << url;
}

// The links are listed in the order they must be found, each as an address and a title.
struct LinkCase {
    const char* name;
    std::string answer;
    std::vector<HostedArtifact> links;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class HostedArtifacts : public ::testing::TestWithParam<LinkCase> {};

TEST_P(HostedArtifacts, Finds) {
    std::vector<HostedArtifact> found = hostedArtifactsIn(GetParam().answer);
    // Stops here on a wrong count, as the loop would otherwise index past the end of the shorter
    // list.
    ASSERT_EQ(found.size(), GetParam().links.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].url, GetParam().links[i].url) << i;
        EXPECT_EQ(found[i].title, GetParam().links[i].title) << i;
    }
}

// These are the two path forms a link may have, with and without "/code". They and k80 are used to
// build the table below, so they have to be defined above it.
const std::string kA = "https://claude.ai/artifact/aaa";
const std::string kB = "https://claude.ai/code/artifact/bbb";
// The longest title a link may have. One more character, and the address is found without its
// title.
const std::string k80(80, 't');

// Repeats a piece of several bytes such as "é", which the string constructor that repeats a single
// char cannot do.
std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Titles are counted in characters, not bytes: 9 "é", a "[" and 70 "é" make 80 and fit, although
// they take 159 bytes. With 101 brackets and a "t", the title opens at the 22nd bracket, the first
// that leaves no more than 80 characters: 79 brackets and the "t". An address found bare and later
// as a titled link is listed once, at the place of the link and with its title.
const std::vector<LinkCase> kLinkCases = {
    {"None", "No links here, https://example.com/artifact/x", {}},
    {"MarkdownLink", "See [The plan](" + kA + ").", {{kA, "The plan"}}},
    {"LinkTitleTrimmed", "[ \u00a0Plan\t](" + kA + ")", {{kA, "Plan"}}},
    {"BlankTitleGetsDefault", "[   ](" + kA + ")", {{kA, "Claude Artifact"}}},
    {"BareAddress", "Open " + kA + " now", {{kA, "Claude Artifact"}}},
    {"BareThenLinkedTakesLinkPlace", "First " + kA + " then " + kB + " then [Plan](" + kA + ")",
     {{kB, "Claude Artifact"}, {kA, "Plan"}}},
    {"FirstLinkTitleWins", "[One](" + kA + ") [Two](" + kA + ")", {{kA, "One"}}},
    {"RepeatedBareOnce", kA + " and " + kA, {{kA, "Claude Artifact"}}},
    {"FullStopAtSentenceEndKept", "It is at " + kA + ".", {{kA, "Claude Artifact"}}},
    {"FullStopThenLetterSkipped", "Not " + kA + ".example", {}},
    {"FullStopThenDigitSkipped", kA + ".5", {}},
    {"AtThenLetterSkipped", kA + "@mail", {}},
    {"PercentThenDigitSkipped", kA + "%20", {}},
    {"FullStopThenSpaceKept", kA + ". Next", {{kA, "Claude Artifact"}}},
    {"FurtherPathCutAtSlash", "Go to " + kA + "/more/path", {{kA, "Claude Artifact"}}},
    {"TitleOf80IsLink", "[" + k80 + "](" + kA + ")", {{kA, k80}}},
    {"TitleOf81FoundBare", "[" + k80 + "t](" + kA + ")", {{kA, "Claude Artifact"}}},
    {"TitleWithLineBreakFoundBare", "[a\nb](" + kA + ")", {{kA, "Claude Artifact"}}},
    {"OtherSchemeOrHostIgnored", "http://claude.ai/artifact/x https://claude.aix/artifact/y", {}},
    {"ClaudeAiLookalikeDotNotEscaped", "https://claudeXai/artifact/x", {}},
    {"InTextOrder", kB + " [A](" + kA + ")", {{kB, "Claude Artifact"}, {kA, "A"}}},
    {"NonASCIITextAround", "\u00e9\u00e9 [Pl\u00e4n](" + kA + ") \U0001F600 " + kB, {{kA, "Pl\u00e4n"}, {kB, "Claude Artifact"}}},
    // Where a title starts: at the leftmost "[" that leaves it 1 to 80 characters.
    {"TitleFromTheLeftmostBracket", "[[x](" + kA + ")", {{kA, "[x"}}},
    {"TitleAfterALineBreak", "[a\n[b](" + kA + ")", {{kA, "b"}}},
    {"EmptyBracketsAreNoLink", "[](" + kA + ") [T](" + kA + ")", {{kA, "T"}}},
    {"LongRunOfBracketsGivesTheLast80", std::string(101, '[') + "t](" + kA + ")", {{kA, std::string(79, '[') + "t"}}},
    {"TitleOf80NonASCIICharacters", "[" + repeated("\u00e9", 9) + "[" + repeated("\u00e9", 70) + "](" + kA + ")",
     {{kA, repeated("\u00e9", 9) + "[" + repeated("\u00e9", 70)}}},
    {"TitleOf81NonASCIICharactersStartsLater", "[" + repeated("\u00e9", 10) + "[" + repeated("\U0001F600", 70) + "](" + kA + ")",
     {{kA, repeated("\U0001F600", 70)}}},
    {"CarriageReturnInATitle", "[a\rb](" + kA + ")", {{kA, "a\rb"}}},
    {"LinksBackToBack", "[A](" + kA + ")[B](" + kB + ")", {{kA, "A"}, {kB, "B"}}},
    {"LinkWithMorePathFoundBare", "[A](" + kA + "/more)", {{kA, "Claude Artifact"}}},
    {"LinkWithoutIdIsNothing", "[A](https://claude.ai/code/artifact/) [B](https://claude.ai/artifact)", {}},
    {"BracketsAfterALinkStartAfresh", "[A](" + kA + ")](" + kB + ") [[C](" + kB + ")", {{kA, "A"}, {kB, "[C"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostedArtifacts, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the link finder against a regular expression on 4000 random texts. Both must agree on
// where each link begins, on its title and on its address, including which of several brackets
// opens the title.
TEST(ArtifactLinkMatches, AgreeWithTheLinkPattern) {
    // The link rule as a regular expression, the way it is usually written.
    const text::Regex pattern("\\[([^\\]\\n]{1,80})\\]\\((https://claude\\.ai/(?:code/)?artifact/[A-Za-z0-9_-]+)\\)");
    // Pieces of links are mixed with things that break them. Runs of 20, 30 and 39 characters add
    // up to titles just below and just above the limit of 80, and listing "[" and one link ending
    // twice makes them come up more often.
    const std::vector<std::string> pieces = {
        "[", "[", "]", "](", ")", "(", "\n", "\r", " ", "t", std::string(20, 't'), std::string(39, 't'), "\u00e9",
        "\U0001F600", repeated("\u00e9", 30), kA, kB, "https://claude.ai/artifact/", "https://claude.ai/code/", "x/",
        "a.b", "%", "](" + kA + ")", "](" + kB + ")", "](" + kA + ")",
    };
    // With a fixed seed each run tries the same texts, so a failure can be repeated. The remainder
    // is taken directly because the standard fixes the output of mt19937 but not that of its
    // distributions.
    std::mt19937 random(26);
    // Counts links over all rounds. Two empty lists are equal too, so without a minimum the
    // comparison could pass without ever having seen a link.
    size_t links = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string answer;
        const size_t count = random() % 24;
        for (size_t i = 0; i < count; ++i) answer += pieces[random() % pieces.size()];
        std::vector<std::string> expected;
        for (const text::Regex::Match& m : pattern.allMatches(answer)) {
            // Both groups take part in every match of this pattern, so the optionals can be read
            // without a check. They hold byte ranges in the answer: the title first, then the
            // address.
            auto [ts, te] = *m.groups[0];
            auto [as, ae] = *m.groups[1];
            // Place, title and address are joined into one string, so comparing the two lists
            // covers all three and a failure prints them together.
            expected.push_back(std::to_string(m.begin) + "|" + answer.substr(ts, te - ts) + "|" + answer.substr(as, ae - as));
        }
        std::vector<std::string> found;
        for (const ArtifactLinkMatch& m : artifactLinkMatches(answer))
            found.push_back(std::to_string(m.begin) + "|" + std::string(m.title) + "|" + std::string(m.address));
        // Ends the test at the first text on which the two disagree and prints that text.
        ASSERT_EQ(found, expected) << answer;
        links += found.size();
    }
    EXPECT_GT(links, 400u) << "the pieces make links often";
}

}  // namespace
}  // namespace scrivlet
