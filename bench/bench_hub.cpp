// Publish throughput of the hub: each event is written to a real store (one
// SQLite insert of the payload as JSON text) and handed to the listeners.
// The listeners frame the event as an event stream would (payload + "at" as
// JSON text), so the 4-listener case costs what four open streams would.

#include "host/Hub.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace scrivlet;

namespace {

struct Bench {
    testing::TempDir dir;
    Store store{dir.path()};
    SerialQueue queue{"scrivlet.host.bench"};
    ManualScheduler scheduler;
    std::shared_ptr<Hub> hub = Hub::make(store, queue, scheduler, 90);
    std::vector<ListenerRemover> removers;
    size_t framedBytes = 0;

    explicit Bench(int listeners) {
        for (int i = 0; i < listeners; ++i) {
            removers.push_back(hub->subscribe([this](const HostEventRecord& event) {
                Json data = event.payload;
                data["at"] = event.createdAt;
                std::string frame = "id: " + std::to_string(event.id) + "\nevent: " + event.type +
                                    "\ndata: " + json::dumpOrEmptyObject(data) + "\n\n";
                framedBytes += frame.size();
            }));
        }
    }
};

void BM_Publish(benchmark::State& state) {
    Bench bench(static_cast<int>(state.range(0)));
    const Json payload = {
        {"request_id", "3f0c2a9e-1b7d-4c55-9a61-2f4e8d0b7c13"},
        {"notebook_id", "notebook-42"},
        {"note", "Reading README.md"},
    };
    for (auto _ : state) {
        auto record = bench.hub->publish("request.progress", payload);
        benchmark::DoNotOptimize(record.id);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(bench.framedBytes);
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(4)->ArgName("listeners")->UseRealTime()->Unit(benchmark::kMicrosecond);

// A whole answered page through the hub's callbacks: eight stored events,
// one draft and the row reads in between, with 4 listeners.
void BM_AnsweredPage(benchmark::State& state) {
    Bench bench(4);
    bench.store.createNotebook("nb", "proj", "headless");
    int64_t n = 0;
    for (auto _ : state) {
        const std::string id = "r" + std::to_string(++n);
        auto result = bench.hub->submit({id, "nb", n, "page", "discuss", "", "png"});
        bench.hub->markDelivered(id);
        bench.hub->acknowledge(id);
        bench.hub->progress(id, "Claude has your page");
        bench.hub->draft(id, "The answer so far");
        bench.hub->usage(id, {{"context_tokens", 425}, {"model", "claude"}, {"limits", Json::array()}});
        bench.hub->reply(id, "The answer.", true, std::nullopt, Json::object());
        benchmark::DoNotOptimize(result.kind);
    }
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnsweredPage)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
