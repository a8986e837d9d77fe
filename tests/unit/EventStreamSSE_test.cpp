// The server-sent-event parser: framing rules, and that any cutting of the
// same bytes into chunks gives the same frames.

#include "kit/EventStream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scrivlet {
namespace {

using std::nullopt;

// Takes the data first because nearly all cases have it, while the braces below list id, event,
// data and comment. Leaving out an id, event or comment means the frame had no such line; passing
// "" means the line was there with an empty value, so frame("x") and frame("x", "") are different
// expectations.
SSEFrame frame(std::string data, std::optional<std::string> id = nullopt, std::optional<std::string> event = nullopt,
               std::optional<std::string> comment = nullopt) {
    return SSEFrame{std::move(id), std::move(event), std::move(data), std::move(comment)};
}

SSEFrame commentFrame(std::string comment) { return frame("", nullopt, nullopt, std::move(comment)); }

// Expected result of a frame whose only useful line was an id. The idOnly flag tells it from
// frame("", "3"), which comes from an id followed by a bare data line and therefore carries real,
// though empty, data.
SSEFrame idFrame(std::string id) {
    SSEFrame f;
    f.id = std::move(id);
    f.idOnly = true;
    return f;
}

// Gives each call a new parser, so an unfinished frame or a leftover half line from one case can't
// reach the next. Input that stops before its empty line simply returns no frame.
std::vector<SSEFrame> parseAll(std::string_view bytes) {
    SSEParser parser;
    return parser.feed(bytes);
}

struct FramingCase {
    const char* name;
    std::string input;
    std::vector<SSEFrame> expected;
};

TEST(SSEParser, Framing) {
    // Most inputs become a std::string from a plain literal, which would stop at a NUL byte. In
    // the invalid UTF-8 case the literal is split after \xFF because the hex escape would
    // otherwise swallow the b. There FF and the cut-short pair E2 82 each turn into one U+FFFD,
    // giving a, U+FFFD, b, U+FFFD, z.
    const std::vector<FramingCase> cases = {
        {"two data lines join with a line feed", "data: a\ndata: b\n\n", {frame("a\nb")}},
        {"no space after the colon", "data:x\n\n", {frame("x")}},
        {"only one leading space is removed", "data:  x\n\n", {frame(" x")}},
        {"a tab is not removed", "data:\tx\n\n", {frame("\tx")}},
        {"a bare data line has the empty value", "data\n\n", {frame("")}},
        {"a colon inside the value stays", "data: a:b: c\n\n", {frame("a:b: c")}},
        {"an id alone only sets the last id", "id: 3\n\n", {idFrame("3")}},
        {"without data an event name is dropped", "id: 1\nevent: e\n\n", {idFrame("1")}},
        {"an empty id alone", "id\n\n", {idFrame("")}},
        {"an empty data line is data, not an id alone", "id: 3\ndata\n\n", {frame("", "3")}},
        {"a comment with an id is a comment", "id: 3\n: c\n\n", {frame("", "3", nullopt, "c")}},
        {"an event name alone gives nothing", "event: e\n\n", {}},
        {"an id never carries over", "id: 1\nevent: e\n\ndata: x\n\n", {idFrame("1"), frame("x")}},
        {"the last id and event of a frame win", "id: 1\nevent: a\ndata: x\nid: 2\nevent: b\n\n",
         {frame("x", "2", "b")}},
        {"an empty id is an id", "id:\ndata: x\n\n", {frame("x", "")}},
        {"event without a colon is the empty name", "event\ndata: x\n\n", {frame("x", nullopt, "")}},
        {"the ready comment", ": ready\n\n", {commentFrame("ready")}},
        {"comments are trimmed of spaces and tabs", ":   \t ping  \t \n\n", {commentFrame("ping")}},
        {"Unicode space separators are trimmed too", ":\u3000ping\u00A0\n\n", {commentFrame("ping")}},
        {"a line that is only a colon is an empty comment", ":\n\n", {commentFrame("")}},
        {"the last comment of a frame wins", ": one\n: two\n\n", {commentFrame("two")}},
        {"data and a comment travel together", "id: 7\n: note\nevent: e\ndata: x\n\n",
         {frame("x", "7", "e", "note")}},
        {"retry is ignored", "retry: 5\n\n", {}},
        {"field names are case-sensitive", "ID: 3\nData: y\nEVENT: z\n\n", {}},
        {"unknown fields are ignored", "foo: bar\ndata: x\n\n", {frame("x")}},
        {"a second empty line produces nothing", "data: x\n\n\n\n", {frame("x")}},
        {"only empty lines", "\n\n\n", {}},
        {"CRLF line ends", "id: 4\r\ndata: a\r\n\r\n", {frame("a", "4")}},
        {"only the carriage return right before the line feed is dropped", "data: a\r\r\n\n", {frame("a\r")}},
        {"lone carriage returns end nothing", "data: a\rdata: b\r\r", {}},
        {"invalid UTF-8 becomes U+FFFD", "data: a\xFF" "b\xE2\x82z\n\n", {frame("a\uFFFDb\uFFFDz")}},
        {"a frame without its empty line is never produced", "data: x\n", {}},
        {"several frames in one chunk", "data: 1\n\n: ping\n\nid: 9\nevent: e\ndata: 2\n\n",
         {frame("1"), commentFrame("ping"), frame("2", "9", "e")}},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseAll(c.input), c.expected);
    }
}

TEST(SSEParser, BytesAfterTheLastLineFeedWaitForMore) {
    SSEParser parser;
    // A carriage return at the end of a chunk may be the first half of a CRLF, so nothing can be
    // decided yet. After the three feeds the line is "data: a\rdata: b\r\r" plus its line feed;
    // one carriage return is dropped with the line feed and the other stays in the value.
    EXPECT_TRUE(parser.feed("data: a\rdata: b\r").empty());
    EXPECT_TRUE(parser.feed("\r").empty());
    // The line feed finally ends the one long line; the empty line ends the frame.
    EXPECT_EQ(parser.feed("\n\n"), std::vector<SSEFrame>{frame("a\rdata: b\r")});

    // A frame in progress lives across feeds.
    EXPECT_TRUE(parser.feed("id: 3\nevent: e\nda").empty());
    // The cut falls inside the field name: "da" must be kept and joined with "ta: x", while the id
    // and event of the lines before it wait for the empty line.
    EXPECT_TRUE(parser.feed("ta: x\n").empty());
    EXPECT_EQ(parser.feed("\n"), std::vector<SSEFrame>{frame("x", "3", "e")});
}

// Replay, ready, live events, a draft without id, keep-alive, CRLF pairs and
// multi-byte characters (two, three and four bytes) next to line ends.
const std::string kStream =
    "id: 41\nevent: request.state\ndata: {\"request_id\":\"r\",\"state\":\"queued\"}\n\n"
    ": ready\n\n"
    "event: reply.draft\r\ndata: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\x8A\r\n\r\n"
    ":   ping  \n\n"
    "id: 42\nevent: reply.block\ndata: line one \xC3\xA9\ndata: \xF0\x9F\x98\x80\n: aside\n\n"
    "data: broken \xE2\x82 then \xFF\n\n"
    "retry: 10\nid: 43\n\n"
    "data\r\n\r\n";

TEST(SSEParser, CuttingTheStreamAnywhereGivesTheSameFrames) {
    const std::vector<SSEFrame> whole = parseAll(kStream);
    // One frame for each of the eight blocks of kStream: the retry line adds nothing to its block,
    // but the id beside it still counts. The check must stop the test on failure, since the lines
    // below index up to 7.
    ASSERT_EQ(whole.size(), 8u);
    EXPECT_EQ(whole[1], commentFrame("ready"));
    EXPECT_EQ(whole[2], frame("caf\u00E9 \u20AC \U0001F58A", nullopt, "reply.draft"));
    EXPECT_EQ(whole[3], commentFrame("ping"));
    EXPECT_EQ(whole[4], frame("line one \u00E9\n\U0001F600", "42", "reply.block", "aside"));
    EXPECT_EQ(whole[5], frame("broken \uFFFD then \uFFFD"));
    EXPECT_EQ(whole[6], idFrame("43"));
    EXPECT_EQ(whole[7], frame(""));

    // Both ends are included, so the first or the second feed is empty once. In between, every
    // CRLF pair and every multi-byte character is split somewhere; decoding a chunk by itself
    // would turn the halves of a split character into U+FFFD.
    for (size_t cut = 0; cut <= kStream.size(); ++cut) {
        SSEParser parser;
        std::vector<SSEFrame> frames = parser.feed(std::string_view(kStream).substr(0, cut));
        for (SSEFrame& f : parser.feed(std::string_view(kStream).substr(cut))) frames.push_back(std::move(f));
        ASSERT_EQ(frames, whole) << "cut at byte " << cut;
    }
    // Two cuts give a middle piece that may hold no line feed at all, or be empty when second
    // equals first. Steps of 3 and 5 keep the number of pairs low while the cuts still land at
    // varied places in the lines.
    for (size_t first = 0; first <= kStream.size(); first += 3) {
        for (size_t second = first; second <= kStream.size(); second += 5) {
            SSEParser parser;
            std::vector<SSEFrame> frames;
            for (auto piece : {std::string_view(kStream).substr(0, first),
                               std::string_view(kStream).substr(first, second - first),
                               std::string_view(kStream).substr(second)})
                for (SSEFrame& f : parser.feed(piece)) frames.push_back(std::move(f));
            ASSERT_EQ(frames, whole) << "cuts at " << first << " and " << second;
        }
    }
    SSEParser parser;
    std::vector<SSEFrame> frames;
    // The view points at the loop's own copy of the byte, which is gone in the next round, so
    // whatever the parser keeps between feeds has to be stored by the parser itself.
    for (char byte : kStream)
        for (SSEFrame& f : parser.feed(std::string_view(&byte, 1))) frames.push_back(std::move(f));
    EXPECT_EQ(frames, whole) << "one byte at a time";
}

}  // namespace
}  // namespace scrivlet
