// Multipart parsing of a page upload (a 12 MiB body with one PNG part and the
// small fields) against memcpy of the same bytes in the same run; the printed
// fraction is memcpy's time over the parser's (target: at least 0.25).
// Also the worst body for the byte search with the longest boundary allowed,
// beside memcpy of its bytes, and a request head trickled in one byte per
// read, which must stay linear.

#include "host/HTTPServer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>

using namespace scrivlet;

namespace {

constexpr size_t kBodyBytes = 12 * 1024 * 1024;

std::string field(std::string_view name, std::string_view value) {
    return "--scrivletBoundary9f2c\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
}

// Compressed image data looks random: line breaks and dashes at their chance rate.
const std::string& uploadBody() {
    static const std::string body = [] {
        std::string out = field("request_id", "req_0123456789abcdef0123456789abcdef") +
                          field("notebook_id", "nb_0123456789abcdef0123456789abcdef") + field("revision", "12") +
                          field("selection", "{\"x\":10,\"y\":20,\"width\":300,\"height\":200}") +
                          field("mode", "discuss") + field("context", "A short context for the page.");
        out += "--scrivletBoundary9f2c\r\nContent-Disposition: form-data; name=\"snapshot\"; filename=\"page.png\"\r\n"
               "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n";
        const std::string tail = "\r\n--scrivletBoundary9f2c--\r\n";
        std::mt19937_64 random(42);
        while (out.size() + tail.size() < kBodyBytes) {
            uint64_t word = random();
            out.append(reinterpret_cast<const char*>(&word), sizeof word);
        }
        out.resize(kBodyBytes - tail.size());
        return out + tail;
    }();
    return body;
}

const std::string kContentType = "multipart/form-data; boundary=scrivletBoundary9f2c";

// memcpy of the body's bytes, the yardstick for the parser rows.
void copyBody(benchmark::State& state, const std::string& body) {
    std::string copy(body.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), body.data(), body.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Memcpy(benchmark::State& state) { copyBody(state, uploadBody()); }
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

void BM_ParseMultipart(benchmark::State& state) {
    const std::string& body = uploadBody();
    for (auto _ : state) {
        auto parts = parseMultipart(body, kContentType);
        if (!parts || parts->size() != 7) state.SkipWithError("the upload did not parse");
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseMultipart)->Unit(benchmark::kMicrosecond);

// The longest boundary allowed, all dashes, over a body of runs of one dash
// fewer than the boundary: nearly every position starts and ends like the
// delimiter and matches it for dozens of bytes. The delimiter comes only at
// the end.
const std::string kWorstBoundary(70, '-');

const std::string& worstBody() {
    static const std::string body = [] {
        const std::string tail = "\r\n--" + kWorstBoundary + "--\r\n";
        const std::string run = std::string(kWorstBoundary.size(), '-') + "x";
        std::string out;
        while (out.size() + run.size() + tail.size() <= kBodyBytes) out += run;
        out.append(kBodyBytes - tail.size() - out.size(), 'x');
        return out + tail;
    }();
    return body;
}

void BM_MemcpyWorstBody(benchmark::State& state) { copyBody(state, worstBody()); }
BENCHMARK(BM_MemcpyWorstBody)->Unit(benchmark::kMicrosecond);

void BM_ParseMultipartWorstBody(benchmark::State& state) {
    const std::string& body = worstBody();
    const std::string type = "multipart/form-data; boundary=" + kWorstBoundary;
    for (auto _ : state) {
        auto parts = parseMultipart(body, type);
        if (!parts || !parts->empty()) state.SkipWithError("the worst body did not parse");
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseMultipartWorstBody)->Unit(benchmark::kMicrosecond);

// A head of state.range(0) bytes arriving one byte per read.
void BM_TrickledHead(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::string head = "GET /api/events HTTP/1.1\r\nX-Filler: ";
    head.append(size - head.size() - 4, 'f');
    head += "\r\n\r\n";
    for (auto _ : state) {
        HTTPRequestParser parser(1 << 20);
        std::string_view all(head);
        HTTPParseResult result;
        for (size_t i = 1; i <= all.size(); ++i) result = parser.parse(all.substr(0, i));
        if (result.status != HTTPParseStatus::complete) state.SkipWithError("the head did not parse");
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TrickledHead)->RangeMultiplier(2)->Range(8 << 10, 64 << 10)->Complexity(benchmark::oN);

class FractionReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FractionReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto copy = reporter.times.find("BM_Memcpy");
    auto parse = reporter.times.find("BM_ParseMultipart");
    if (copy != reporter.times.end() && parse != reporter.times.end() && parse->second > 0) {
        double fraction = copy->second / parse->second;
        std::cout << "multipart parse speed as a fraction of memcpy: " << fraction
                  << " (target 0.25: " << (fraction >= 0.25 ? "met" : "not met") << ")\n";
    }
    auto worstCopy = reporter.times.find("BM_MemcpyWorstBody");
    auto worstParse = reporter.times.find("BM_ParseMultipartWorstBody");
    if (worstCopy != reporter.times.end() && worstParse != reporter.times.end() && worstParse->second > 0) {
        double fraction = worstCopy->second / worstParse->second;
        std::cout << "worst-case multipart parse speed as a fraction of memcpy: " << fraction << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
