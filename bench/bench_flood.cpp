// Request latency while claude floods the host: a fake claude writes 100,000
// tool-use lines (two notes taking turns, so every line is a new progress
// note) and the time each GET /api/status takes is measured from the first
// line until the answer is in.
//
// Counters: lines, flood_s (first status call to the answer), calls,
// p50_ms, p99_ms and max_ms of the status calls made during the flood.

#include "host/Host.h"
#include "platform/Files.h"
#include "support/FakeClaude.h"
#include "support/HostHarness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace scrivlet;
using namespace scrivlet::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 100'000;

std::string toolUse(const std::string& file) {
    return Json{{"type", "assistant"},
                {"message",
                 {{"model", "m"},
                  {"content", Json::array({{{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", file}}}}})}}}}
        .dump();
}

void BM_StatusDuringAFlood(benchmark::State& state) {
    FakeClaudeStage stage;
    stage.setScenario(std::string(R"(out {"type":"system","subtype":"init","session_id":"s"})") + "\n" +
                      "repeat " + std::to_string(kLines / 2) + " " + toolUse("/a/one.txt") + "\\n" +
                      toolUse("/a/two.txt") + "\n" +
                      R"(out {"type":"result","is_error":false,"result":"done"})" + "\n");
    for (auto _ : state) {
        HostHarness harness(HostHarnessOptions().withoutStandIn().withSettings([&](HostSettings& s) {
            s.claudeBin = fakeClaudePath();
            s.claudeEnvironment = {{"FAKE_CLAUDE_SCENARIO", stage.scenarioPath()},
                                   {"FAKE_CLAUDE_RECORD", stage.recordsPath()}};
            s.runTimeout = 3600;
        }));
        harness.registerNotebook("nb1");
        const std::string body = multipartBody(submissionForm("r1", "nb1", pngHead(100, 100)));
        RawReply submitted = harness.owner("POST", "/api/submissions", body,
                                           {{"content-type", "multipart/form-data; boundary=XyZ"}});
        if (submitted.status != 202) {
            state.SkipWithError("the page was not accepted");
            return;
        }
        std::vector<double> latencies;
        const auto start = Clock::now();
        for (;;) {
            const auto before = Clock::now();
            RawReply status = harness.owner("GET", "/api/status");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            if (status.status == 200 && parsed(status)["open"].empty()) break;
            if (Clock::now() - start > std::chrono::minutes(10)) {
                state.SkipWithError("the flood did not end");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
        state.counters["lines"] = kLines;
        state.counters["flood_s"] = seconds;
        state.counters["calls"] = double(latencies.size());
        state.counters["p50_ms"] = at(0.5);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = latencies.back();
    }
}

}  // namespace

BENCHMARK(BM_StatusDuringAFlood)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
