// Notebook document speed: decoding (what the host's archive does for every
// upload and listing) and encoding, on a generated document of about 2 MB.

#include "kit/Models.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace scrivlet;

// A busy notebook: many pages of transcripts, questions and long answers.
Notebook generatedNotebook(size_t targetBytes) {
    Notebook n(Notebook::newID(), "Benchmark notebook — ünïcödé", UUID::random(), "bench/folder",
               760000000.123456);
    n.sessionID = "0b4d2f6e-3c1a-4e5f-9a8b-7c6d5e4f3a2b";
    n.usage = NotebookUsage{41000, 200000, 812, 15234, 4, "claude-sonnet-4",
                            {{"five_hour", 0.42, 760010000.5}, {"seven_day", 0.1, std::nullopt}}, 760003615.0625};
    const std::string paragraph =
        "The Fourier series of a square wave converges pointwise except at the jumps, where the "
        "Gibbs phenomenon keeps an overshoot of about nine percent. $$\\sum_n a_n \\cos(nx)$$ ";
    int64_t page = 0;
    // Encoding is checked now and then: every step is a few kilobytes.
    for (int64_t i = 0; i % 32 != 0 || n.encode().size() < targetBytes; ++i) {
        if (i % 4 == 0) {
            page = n.addPage();
            n.transcripts[page] = "Page " + std::to_string(page) + ": " + paragraph + paragraph;
        }
        std::string id = AskRequest::newID();
        n.requests.push_back(AskRequest{id, i, page, AskMode::explore, RequestState::answered, std::nullopt,
                                        760000000.0 + static_cast<double>(i) / 3.0,
                                        PageRect{12.5, 100.25 * static_cast<double>(i % 7), 1000, 240.75},
                                        "region", false, "context " + std::to_string(i), 333.0 + 0.1 * i});
        for (int64_t seq = 1; seq <= 3; ++seq) {
            std::string markdown;
            for (int k = 0; k < 4; ++k) markdown += paragraph;
            n.replies.push_back(ReplyBlock{id, seq, markdown + "\n\n```svg\n<svg/>\n```", seq == 3, page,
                                           400.0 + 60.5 * static_cast<double>(seq), 220.5, 0, seq == 1});
        }
        n.removedMarks.insert(id + "#1/0");
    }
    return n;
}

const std::string& document() {
    static const std::string text = generatedNotebook(2'000'000).encode();
    return text;
}

void reportRate(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_NotebookDecode(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto notebook = Notebook::decode(text);
        if (!notebook) state.SkipWithError("the generated document did not decode");
        benchmark::DoNotOptimize(notebook);
    }
    reportRate(state, text.size());
}
BENCHMARK(BM_NotebookDecode)->Unit(benchmark::kMillisecond);

// The JSON parse alone, to show how much of decoding is the model's own work.
void BM_JSONParseOnly(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    reportRate(state, text.size());
}
BENCHMARK(BM_JSONParseOnly)->Unit(benchmark::kMillisecond);

void BM_NotebookEncode(benchmark::State& state) {
    const Notebook notebook = *Notebook::decode(document());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = notebook.encode();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    reportRate(state, bytes);
}
BENCHMARK(BM_NotebookEncode)->Unit(benchmark::kMillisecond);

void BM_NotebookSearch(benchmark::State& state) {
    const Notebook notebook = *Notebook::decode(document());
    for (auto _ : state) {
        benchmark::DoNotOptimize(notebook.matches("GIBBS phenomenon überschwinger"));
        benchmark::DoNotOptimize(notebook.firstPage("overshoot square"));
    }
}
BENCHMARK(BM_NotebookSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
