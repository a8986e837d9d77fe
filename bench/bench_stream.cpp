// Reading Claude Code's standard output: line splitting, JSON parsing and the
// draft bookkeeping of the stream reader, on bytes cut as the pipes deliver them.
//   - 20,000 stream_event text-delta lines, as Claude Code prints them, in 64 KiB chunks;
//   - one 4 MB assistant line in 4 KiB chunks (a long line must cost linear time).

#include "host/Headless.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace scrivlet;

namespace {

// Callbacks that only count, so the figure is the reader's own.
class CountingHub final : public HubCallbacks {
public:
    // Delivery marks are dropped without a count, so neither counter moves for them.
    void markDelivered(const std::string&) override {}
    void acknowledge(const std::string&) override { ++calls; }
    void progress(const std::string&, const std::string&) override { ++calls; }
    void draft(const std::string&, const std::string& text) override { draftBytes += text.size(); }
    bool reply(const std::string&, const std::string&, bool, std::optional<int64_t>, const Json&) override {
        return true;
    }
    void fail(const std::string&, const std::string&) override {}
    void usage(const std::string&, const Json&) override {}
    SerialQueue& queue() override { return queue_; }
    Scheduler& scheduler() override { return scheduler_; }
    Store& store() override { return store_; }
    void log(const std::string&) override {}

    size_t calls = 0;
    size_t draftBytes = 0;

private:
    testing::TempDir dir_;
    // Declared after dir_ because its initialiser takes that folder's path. Members are destroyed
    // in reverse order, so the store is gone before its folder is.
    Store store_{dir_.path()};
    SerialQueue queue_{"scrivlet.host.bench"};
    ManualScheduler scheduler_;
};

// Cuts bytes into pieces of size, the last one shorter: 10 bytes cut by 4 give 4, 4 and 2. Empty
// input gives no pieces, and size must be above 0 or the loop would not advance.
std::vector<std::string> chunked(const std::string& bytes, size_t size) {
    std::vector<std::string> chunks;
    for (size_t at = 0; at < bytes.size(); at += size) chunks.push_back(bytes.substr(at, size));
    return chunks;
}

std::string deltaLines(int count) {
    std::string text;
    text += R"({"type":"stream_event","event":{"type":"message_start","message":{"model":"claude-test"}},"session_id":"5f0c4b9e-2d3a-4c1b-8e7f-6a5b4c3d2e1f","parent_tool_use_id":null})" "\n";
    for (int i = 0; i < count; ++i) {
        text += R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
                std::to_string(i) +
                R"( "}},"session_id":"5f0c4b9e-2d3a-4c1b-8e7f-6a5b4c3d2e1f","parent_tool_use_id":null,"uuid":"7a78264a-58aa-463a-926d-d4f3a0c64d46"})" "\n";
    }
    text += R"({"type":"stream_event","event":{"type":"message_stop"},"session_id":"5f0c4b9e-2d3a-4c1b-8e7f-6a5b4c3d2e1f","parent_tool_use_id":null})" "\n";
    return text;
}

// Adds the 27-byte filler until the whole line reaches the size asked for, so the result is at
// most 26 bytes longer. The suffix brings the line feed that ends the line.
std::string hugeLine(size_t bytes) {
    std::string prefix = R"({"type":"assistant","message":{"model":"claude-test","content":[{"type":"text","text":")";
    std::string suffix = R"("}],"usage":{"input_tokens":10,"output_tokens":5}}})" "\n";
    std::string body;
    body.reserve(bytes);
    while (body.size() + prefix.size() + suffix.size() < bytes) body += "lorem ipsum dolor sit amet ";
    return prefix + body + suffix;
}

// The pieces are cut before the timed loop, so the copying stays out of the figure. Each iteration
// reads them with a new stream, so no half-read line carries over, while the hub and its totals
// are shared by the whole run.
void run(benchmark::State& state, const std::string& bytes, size_t chunkSize, bool endLine = true) {
    CountingHub hub;
    auto chunks = chunked(bytes, chunkSize);
    for (auto _ : state) {
        ClaudeStream stream(hub, "req_bench", hub.store().snapshotDir());
        for (const auto& chunk : chunks) stream.consume(chunk);
        // Both inputs run with endLine already finish with a line feed, so this adds one empty
        // line after them.
        if (endLine) stream.consume("\n");
        benchmark::DoNotOptimize(stream.usage().contextTokens);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    // Counts the line feeds in the input only, not the one added above: 20,002 an iteration for
    // the delta lines, 1 for the long line and 0 for the split-only run.
    state.counters["lines_per_s"] = benchmark::Counter(
        double(std::count(bytes.begin(), bytes.end(), '\n')) * double(state.iterations()),
        benchmark::Counter::kIsRate);
}

void BM_StreamEventLines64KiB(benchmark::State& state) { run(state, deltaLines(20'000), 64 * 1024); }
void BM_OneLine4MB4KiB(benchmark::State& state) { run(state, hugeLine(4 * 1000 * 1000), 4 * 1024); }
// The same bytes without their line feed: the splitting and buffering alone, no parse.
void BM_SplitOnly4MB4KiB(benchmark::State& state) {
    std::string line = hugeLine(4 * 1000 * 1000);
    // Takes off the line feed hugeLine added; the false below keeps run from putting one back, so
    // the line never ends.
    line.pop_back();
    run(state, line, 4 * 1024, false);
}

}  // namespace

BENCHMARK(BM_StreamEventLines64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLine4MB4KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitOnly4MB4KiB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
