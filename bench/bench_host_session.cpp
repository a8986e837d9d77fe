// The tablet client's calls over a distant link: a relay that delays each
// direction by 150 ms (a 0.3 s round trip) in front of the host code.
//   - 20 status calls, then the backup of a 30-page notebook and its restore,
//     one after another on one session: connections opened and seconds taken,
//     beside the link's own figure (one round trip per call plus one connect);
//   - one call 35 s after the last, once the host has closed the idle
//     connection (virtual time on the host's side): seconds, beside the two
//     round trips of a connect and a call.
// Run by hand: build/bin/bench_host_session

#include "kit/HostAPI.h"
#include "support/Eventually.h"
#include "support/HostHarness.h"
#include "support/ThrottleProxy.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using namespace scrivlet;
using namespace std::chrono_literals;

namespace {

constexpr auto kDelay = 150ms;
constexpr double kRoundTrip = 2 * std::chrono::duration<double>(kDelay).count();
constexpr int kStatusCalls = 20;
constexpr int kPages = 30;
const std::string kNotebook = "nb_0123456789abcdef0123456789abcdef";

Notebook notebookOf(int pages) {
    Notebook notebook(kNotebook, "Bench", *UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "notes", 7.5e8);
    notebook.pageCount = pages;
    for (int page = 0; page < pages; ++page) notebook.transcripts[page] = "page " + std::to_string(page);
    return notebook;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StatusBackupRestoreOverRelay(benchmark::State& state) {
    const Notebook notebook = notebookOf(kPages);
    const std::string ink(16 * 1024, 'i');
    const std::string png = testing::pngHead(768, 1024, 48 * 1024);
    for (auto _ : state) {
        testing::HostHarness harness;
        testing::ThrottleProxy relay(harness.port(), 0, kDelay);
        const HostAPI api("http://127.0.0.1:" + std::to_string(relay.port()), harness.ownerToken(), HostSession{});
        int calls = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kStatusCalls; ++i, ++calls) api.status();
        api.syncNotebook(notebook), ++calls;
        for (int page = 0; page < kPages; ++page, ++calls)
            api.syncPage(kNotebook, page, ink, png, notebook.transcripts.at(page));
        benchmark::DoNotOptimize(api.restoreNotebook(kNotebook)), ++calls;
        for (int page = 0; page < kPages; ++page, ++calls) benchmark::DoNotOptimize(api.restoreInk(kNotebook, page));
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);

        const double link = calls * kRoundTrip + kRoundTrip;
        state.counters["calls"] = calls;
        state.counters["connections"] = static_cast<double>(relay.connectionsAccepted());
        state.counters["seconds"] = seconds;
        state.counters["link_seconds"] = link;
        state.counters["x_link"] = seconds / link;
    }
}

void BM_CallAfterTheHostClosedTheIdleConnection(benchmark::State& state) {
    for (auto _ : state) {
        testing::HostHarness harness;
        testing::ThrottleProxy relay(harness.port(), 0, kDelay);
        const HostAPI api("http://127.0.0.1:" + std::to_string(relay.port()), harness.ownerToken(), HostSession{});
        api.status();
        harness.advance(35s);
        if (!testing::eventually([&] { return relay.connectionsOpen() == 0; })) {
            state.SkipWithError("the host kept the idle connection");
            return;
        }
        const size_t before = relay.connectionsAccepted();
        const auto start = std::chrono::steady_clock::now();
        api.status();
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);
        state.counters["connections"] = static_cast<double>(relay.connectionsAccepted() - before);
        state.counters["seconds"] = seconds;
        state.counters["link_seconds"] = 2 * kRoundTrip;  // a connect and the call
    }
}

}  // namespace

BENCHMARK(BM_StatusBackupRestoreOverRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CallAfterTheHostClosedTheIdleConnection)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
