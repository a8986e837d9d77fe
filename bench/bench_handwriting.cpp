// Handwriting from font glyphs: tracing every character of the sample tour
// with a cold cache (time per glyph), and writing the tour's page with a warm one.

#include "kit/DemoTour.h"
#include "kit/Handwriting.h"
#include "platform/Text.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace scrivlet;

namespace {

const std::vector<std::string> kTourTexts = {"Sync: stream or", "queue?", "iPad", "Mac"};

std::vector<std::string> tourCharacters() {
    std::set<std::string> seen;
    for (const auto& text : kTourTexts) {
        auto bounds = text::characterBoundaries(text);
        for (size_t i = 0; i + 1 < bounds.size(); ++i) seen.insert(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    }
    return {seen.begin(), seen.end()};
}

// The page's writes, as the tour makes them: the question in two pieces, each label twice.
void writeTourPage(Handwriting& hand) {
    auto first = hand.write("Sync: stream or", {110, 150}, 46, 4000);
    benchmark::DoNotOptimize(hand.write("queue?", {first.size.width + 19.32 + 110, 150}, 46, 4000));
    for (const char* label : {"iPad", "Mac"}) {
        benchmark::DoNotOptimize(hand.write(label, {0, 0}, 32, 4000));
        benchmark::DoNotOptimize(hand.write(label, {150, 290}, 32, 4000));
    }
}

void BM_TraceTourCharactersColdCache(benchmark::State& state) {
    const auto characters = tourCharacters();
    for (auto _ : state) {
        state.PauseTiming();
        auto hand = std::make_unique<Handwriting>(DemoTour::fontNames());
        state.ResumeTiming();
        for (const auto& c : characters) benchmark::DoNotOptimize(hand->glyph(c));
        state.PauseTiming();
        hand.reset();
        state.ResumeTiming();
    }
    state.counters["glyphs"] = static_cast<double>(characters.size());
    // Seconds per glyph (shown in the console with its unit prefix, e.g. 1.2m = 1.2 ms).
    state.counters["per_glyph"] = benchmark::Counter(static_cast<double>(characters.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_TraceTourCharactersColdCache)->Unit(benchmark::kMillisecond);

void BM_WriteTourPageWarmCache(benchmark::State& state) {
    Handwriting hand(DemoTour::fontNames());
    writeTourPage(hand);
    for (auto _ : state) writeTourPage(hand);
}
BENCHMARK(BM_WriteTourPageWarmCache)->Unit(benchmark::kMicrosecond);

// Opening the font through fontconfig and FreeType, for scale.
void BM_OpenTourFont(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(GlyphRasterizer::open(DemoTour::fontNames()));
}
BENCHMARK(BM_OpenTourFont)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
