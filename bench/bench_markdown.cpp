// The answer readers over a generated answer of 1 MB and of 10 MB: the block
// reader and the marks reader. The rate (bytes per second) should be the same
// for both sizes, showing the cost grows linearly with the answer.
// The artifact-link search over the same answers, and over 2 MB of "[", where
// every bracket opens a link title that never closes.
//
// The answer is shaped like Claude's: headings, paragraphs with some
// non-ASCII text, lists, tables, code, svg and html blocks, a clip block, a
// link to an artifact, and a marks block of 24 marks at the end.

#include "kit/Markdown.h"
#include "kit/Marks.h"

#include <benchmark/benchmark.h>

#include <string>

namespace scrivlet {
namespace {

std::string section(int n) {
    const std::string i = std::to_string(n);
    return "## Part " + i + " of the answer\n"
           "The page asks about caf\xC3\xA9 prices in \xE2\x82\xAC and the pen \xF0\x9F\x96\x8A sketch; here is\n"
           "a paragraph over two lines that goes on for a while, as answers do.\n\n"
           "- first point, with `code`\n"
           "  - nested point\n"
           "1. numbered step\n"
           "2) another step\n"
           "> a quoted line\n\n"
           "| Name | Value |\n"
           "|------|:-----:|\n"
           "| a \\| b | `x|y` |\n"
           "| row " + i + " | 42 |\n\n"
           "```python\n"
           "def f(x):\n"
           "    return x * " + i + "\n"
           "```\n"
           "```svg Flow " + i + "\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 40\"><rect width=\"40\" height=\"20\"/></svg>\n"
           "```\n"
           "```html title=\"Counter\"\n"
           "<button onclick=\"n.textContent++\">+</button><span id=\"n\">0</span>\n"
           "```\n"
           "```clip Kept photo\nclip_" + i + "\n```\n"
           "See [the plan](https://claude.ai/artifact/plan-" + i + ") for more.\n\n"
           "---\n";
}

std::string marksBlock() {
    std::string out = "```marks\n{\"marks\":[\n";
    for (int k = 0; k < 24; ++k) {
        if (k) out += ",\n";
        switch (k % 4) {
        case 0: out += R"({"type":"circle","box":[100,120,300,200]})"; break;
        case 1: out += R"({"type":"arrow","from":[540,320],"to":[410,300]})"; break;
        case 2: out += R"({"type":"note","at":[550,300],"text":"Check this step"})"; break;
        default: out += R"({"type":"highlight","box":[50,600,700,60]})"; break;
        }
    }
    return out + "\n]}\n```\n";
}

const std::string& answerOf(size_t bytes) {
    static std::string one, ten;
    std::string& out = bytes < 5u * 1024 * 1024 ? one : ten;
    if (out.empty()) {
        for (int n = 1; out.size() < bytes; ++n) out += section(n);
        out += marksBlock();
    }
    return out;
}

void BM_parseMarkdownBlocks(benchmark::State& state) {
    const std::string& answer = answerOf(static_cast<size_t>(state.range(0)) * 1024 * 1024);
    size_t blocks = 0;
    for (auto _ : state) {
        auto parsed = parseMarkdownBlocks(answer);
        blocks = parsed.size();
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
    state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_parseMarkdownBlocks)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_marksIn(benchmark::State& state) {
    const std::string& answer = answerOf(static_cast<size_t>(state.range(0)) * 1024 * 1024);
    const PageRect region{40, 120, 600, 450};
    size_t marks = 0;
    for (auto _ : state) {
        auto placed = PageMarks::marksIn(answer, region, 768);
        marks = placed.size();
        benchmark::DoNotOptimize(placed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
    state.counters["marks"] = static_cast<double>(marks);
}
BENCHMARK(BM_marksIn)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_hostedArtifactsIn(benchmark::State& state) {
    const std::string& answer = answerOf(static_cast<size_t>(state.range(0)) * 1024 * 1024);
    size_t links = 0;
    for (auto _ : state) {
        auto found = hostedArtifactsIn(answer);
        links = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
    state.counters["links"] = static_cast<double>(links);
}
BENCHMARK(BM_hostedArtifactsIn)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_hostedArtifactsInOpenBrackets(benchmark::State& state) {
    const std::string answer(2 * 1024 * 1024, '[');
    for (auto _ : state) {
        auto found = hostedArtifactsIn(answer);
        if (!found.empty()) state.SkipWithError("a link in brackets alone");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_hostedArtifactsInOpenBrackets)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scrivlet

BENCHMARK_MAIN();
