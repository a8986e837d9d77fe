// Differential check of our SSE parser against the npm eventsource-parser on
// generated LF-only streams. Where the two differ by design the streams stay
// clear of it: no byte order mark, no NUL, no carriage return, at most one
// comment line per frame, and frames with a comment carry no empty data.
// An empty event name is absent for eventsource-parser and the empty text
// for us; the comparison treats both as absent. Every block's id is compared
// too, those of blocks that dispatch nothing (our id-only frames) included.

#include "kit/EventStream.h"
#include "support/ChildProgram.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

namespace scrivlet {
namespace {

// Builds random event streams from one seed. The order of the draws decides everything that
// follows, so adding or removing a single pick changes every later frame, and with them the totals
// the test checks at its end.
class StreamGenerator {
public:
    explicit StreamGenerator(uint32_t seed) : random_(seed) {}

    // Each frame ends with its own blank line, so a stream never stops inside a block and neither
    // parser is left holding an unfinished one.
    std::string stream() {
        std::string out;
        int frames = pick(5, 40);
        for (int f = 0; f < frames; ++f) out += frame();
        return out;
    }

private:
    // Both ends are included, so an index into a list is drawn up to its size less one, and low
    // must not exceed high.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // Joins up to six pieces at random. Some look like field lines, to show that only the start of
    // a line names a field, and some are not valid UTF-8, so both sides must repair broken bytes
    // alike.
    std::string value(bool nonEmpty) {
        static const std::vector<std::string> pieces = {
            "a", "b", "Z", "7", " ", "  ", ":", "::", "\t", "{\"k\":1}", "data:", "id: 3", "\xC3\xA9", "\xE2\x82\xAC",
            "\xF0\x9F\x96\x8A", "\xE3\x80\x80", "\xC2\xA0", "\xFF", "\xE2\x82", "\xC3", "\xED\xA0\x80", "x\xF4\x90\x80\x80"};
        std::string out;
        int count = pick(nonEmpty ? 1 : 0, 6);
        for (int i = 0; i < count; ++i) out += pieces[pick(0, int(pieces.size()) - 1)];
        // A parser drops one blank after the colon, so "data:" followed by the value " " would
        // still be empty data. The added letter rules that out: " " becomes " v".
        if (nonEmpty && out.find_first_not_of(" \t") == std::string::npos) out += "v";
        return out;
    }

    std::string frame() {
        // Drawn before the lines because the data lines depend on it: in a frame with a comment
        // their values must not be empty.
        bool hasComment = pick(0, 3) == 0;
        std::vector<std::string> lines;
        int count = pick(0, 5);
        for (int i = 0; i < count; ++i) {
            switch (pick(0, 11)) {
                case 0: lines.push_back("data: " + value(hasComment)); break;
                case 1: lines.push_back("data:" + value(hasComment)); break;
                case 2: lines.push_back("data:  " + value(hasComment)); break;
                // A bare field name means empty data, so a frame with a comment drops this line
                // and ends up with fewer lines than count.
                case 3: if (!hasComment) lines.push_back("data"); break;
                case 4: lines.push_back("id: " + value(false)); break;
                case 5: lines.push_back(pick(0, 1) ? "id" : "id:"); break;
                case 6: lines.push_back("event: " + value(false)); break;
                case 7: lines.push_back(pick(0, 1) ? "event" : "event:" + value(false)); break;
                case 8: lines.push_back(pick(0, 1) ? "retry: 100" : "retry: soon"); break;
                // Field names are case-sensitive, so neither of these is a field; in the next case
                // the leading blank likewise makes the name an unknown one.
                case 9: lines.push_back(pick(0, 1) ? "Data: upper" : "ID: 9"); break;
                case 10: lines.push_back(pick(0, 1) ? " data: leading blank" : "foo: bar"); break;
                default: lines.push_back("data: " + value(true)); break;
            }
        }
        if (hasComment) {
            std::string comment = ":" + std::string(pick(0, 2), ' ') + value(false) + std::string(pick(0, 2), '\t');
            // The upper bound is the size itself, so the comment may also land after the last
            // line, or stand alone in a frame without lines.
            lines.insert(lines.begin() + pick(0, int(lines.size())), comment);
        }
        std::string out;
        for (const std::string& line : lines) out += line + "\n";
        out += "\n";
        // A second blank line closes a block with nothing in it, which must add no event.
        if (pick(0, 5) == 0) out += "\n";
        return out;
    }

    std::mt19937 random_;
};

// Our frames in the shape the node script writes.
Json ours(std::string_view stream, std::mt19937& random) {
    // One parser takes all the pieces of a stream, since a line or a character cut in two has to
    // be completed by the next feed.
    SSEParser parser;
    std::vector<SSEFrame> frames;
    size_t at = 0;
    while (at < stream.size()) {
        // Cuts fall anywhere, even inside a multibyte character, while the node script feeds the
        // whole text at once; equal results also show that the cuts make no difference. The last
        // piece may be shorter, as substr stops at the end.
        size_t size = std::uniform_int_distribution<size_t>(1, 64)(random);
        for (SSEFrame& f : parser.feed(stream.substr(at, size))) frames.push_back(std::move(f));
        at += size;
    }
    Json events = Json::array();
    Json comments = Json::array();
    Json ids = Json::array();
    for (const SSEFrame& f : frames) {
        // Comments and ids are gathered before the skip below, because blocks that dispatch no
        // event still carry them.
        if (f.comment) comments.push_back(*f.comment);
        if (f.id) ids.push_back(*f.id);
        // A comment with empty data counts as no event here. This holds only because the generator
        // never puts empty data beside a comment; such an event would be lost on our side alone.
        bool commentOnly = f.comment && f.data.empty();
        if (commentOnly || f.idOnly) continue;
        events.push_back({{"id", f.id ? Json(*f.id) : Json(nullptr)},
                          {"event", f.event && !f.event->empty() ? Json(*f.event) : Json(nullptr)},
                          {"data", f.data}});
    }
    return {{"events", events}, {"comments", comments}, {"ids", ids}};
}

// Writes one result per path, in argument order, so result i belongs to stream i. Absent ids and
// names become null, and comments lose the tabs and blanks at their ends before they are compared.
const char* kRunner = R"(import { createParser } from '%PARSER%';
import { readFileSync } from 'node:fs';
const results = [];
for (const path of process.argv.slice(2)) {
  const text = new TextDecoder('utf-8').decode(readFileSync(path));
  const events = [];
  const comments = [];
  const ids = [];
  const parser = createParser({
    onEvent: (e) => events.push({ id: e.id ?? null, event: e.event ?? null, data: e.data }),
    onComment: (c) => comments.push(c.replace(/^[\t\p{Zs}]+|[\t\p{Zs}]+$/gu, '')),
    onId: (id) => ids.push(id),
  });
  parser.feed(text);
  results.push({ events, comments, ids });
}
process.stdout.write(JSON.stringify(results));
)";

TEST(SSEParserPeer, AgreesWithEventsourceParserOnGeneratedStreams) {
    std::string node = testing::findOnPath("node");
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    std::string parser = testing::nodeModules() + "/eventsource-parser/dist/index.js";
    if (access(parser.c_str(), R_OK) != 0)
        GTEST_SKIP() << "eventsource-parser is not installed in peers/node_modules (run scripts/setup)";

    testing::TempDir dir;
    std::string runner = kRunner;
    // 8 is the length of the placeholder, which must stay in the script: replace throws when find
    // returns npos.
    runner.replace(runner.find("%PARSER%"), 8, "file://" + parser);
    // The temporary stream closes at the end of the statement, so the script is fully written
    // before node reads it.
    std::ofstream(dir.file("runner.mjs")) << runner;

    constexpr int kStreams = 300;
    StreamGenerator generator(20240611);
    std::vector<std::string> streams;
    std::vector<std::string> argv = {node, dir.file("runner.mjs")};
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(generator.stream());
        std::string path = dir.file("stream-" + std::to_string(i) + ".txt");
        std::ofstream(path, std::ios::binary) << streams.back();
        argv.push_back(path);
    }
    const testing::Captured ran = testing::runProgram(argv);
    ASSERT_EQ(ran.exitCode, 0) << "node failed: " << ran.err;
    Json theirs = Json::parse(ran.out);
    ASSERT_EQ(theirs.size(), size_t(kStreams));

    // The cuts have a generator of their own, so changing how streams are cut leaves the streams
    // themselves as they were.
    std::mt19937 cuts(7);
    size_t events = 0;
    size_t comments = 0;
    size_t idOnly = 0;
    for (int i = 0; i < kStreams; ++i) {
        Json mine = ours(streams[i], cuts);
        ASSERT_EQ(mine, theirs[i]) << "stream " << i << ":\n" << streams[i];
        events += mine["events"].size();
        comments += mine["comments"].size();
        // A second pass, in one feed, counts the id-only blocks, which ours leaves out of its
        // events; each flag adds 0 or 1.
        SSEParser parser;
        for (const SSEFrame& f : parser.feed(streams[i])) idOnly += f.idOnly;
    }
    // The generator must actually exercise both kinds.
    EXPECT_GT(events, 1000u);
    EXPECT_GT(comments, 300u);
    // Without this floor the generator could stop making such blocks and the comparison would
    // still pass.
    EXPECT_GT(idOnly, 20u) << "blocks that only set the last event id";
}

}  // namespace
}  // namespace scrivlet
