// Store throughput: appending events, replaying them in pages, pruning
// snapshots, the status and submission of a host with a long history, and
// the daily tidy and first request after a start of a host that has served
// for months.

#include "host/Host.h"
#include "host/Hub.h"
#include "host/Store.h"
#include "platform/Files.h"
#include "support/HostHarness.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace scrivlet;

namespace {

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kNow = 1'700'000'000'000;

Json progressPayload(int64_t n) {
    return Json{{"request_id", "req_0123456789abcdef0123456789abcdef"},
                {"text", "Reading the page"},
                {"n", n}};
}

// Each append is its own statement and commit, as the hub makes them; a
// pragma, when given, runs on the fresh store first.
void appendEvents(benchmark::State& state, const char* pragma) {
    const int64_t count = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<scrivlet::testing::TempDir>();
        auto store = std::make_unique<Store>(dir->path());
        if (pragma != nullptr) store->db().exec(pragma);
        state.ResumeTiming();
        for (int64_t i = 0; i < count; ++i) benchmark::DoNotOptimize(store->appendEvent("request.progress", progressPayload(i)));
        state.PauseTiming();
        store.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_AppendEvents(benchmark::State& state) { appendEvents(state, nullptr); }
BENCHMARK(BM_AppendEvents)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison only: the same appends with WAL's lighter sync setting,
// which the store does not use (it keeps SQLite's default, a sync per commit).
void BM_AppendEventsSynchronousNormal(benchmark::State& state) { appendEvents(state, "PRAGMA synchronous = NORMAL;"); }
BENCHMARK(BM_AppendEventsSynchronousNormal)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The event stream's replay: pages of 500 from the start.
void BM_ReadEventsInPages(benchmark::State& state) {
    const int64_t count = state.range(0);
    scrivlet::testing::TempDir dir;
    Store store(dir.path());
    store.db().transaction([&] {
        for (int64_t i = 0; i < count; ++i) store.appendEvent("request.progress", progressPayload(i));
    });
    for (auto _ : state) {
        int64_t after = 0;
        int64_t read = 0;
        for (;;) {
            auto page = store.events(after, 500);
            if (page.empty()) break;
            read += static_cast<int64_t>(page.size());
            after = page.back().id;
        }
        if (read != count) state.SkipWithError("replay lost events");
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReadEventsInPages)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One prune over many due snapshots: a file removed and a row marked each.
void BM_PruneDueSnapshots(benchmark::State& state) {
    const int64_t count = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<scrivlet::testing::TempDir>();
        int64_t clock = kNow - 40 * kDay;
        auto store = std::make_unique<Store>(dir->path(), [&] { return clock; });
        store->createNotebook("nb_bench", "bench", "headless");
        store->db().transaction([&] {
            for (int64_t i = 0; i < count; ++i) {
                std::string id = "req_" + std::to_string(i);
                store->insertSubmission({id, "nb_bench", 1, "page", "discuss", "", "\x89PNG small page"});
                store->setState(id, RequestState::answered);
            }
        });
        state.ResumeTiming();

        PruneResult result = store->prune(30, 180, kNow);
        if (result.snapshots != count) state.SkipWithError("prune missed snapshots");

        state.PauseTiming();
        store.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PruneDueSnapshots)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Many rows in one statement: n(i) counts from 1 to the first argument.
constexpr const char* kNumbersUpTo = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) ";

// `rows` answered requests, the i-th stamped `since` + i ms, in the notebook
// the SQL expression `notebookOf` gives for i.
void insertAnsweredRequests(Store& store, int64_t rows, const std::string& notebookOf, int64_t since,
                            bool snapshotsPruned) {
    store.db().run(std::string(kNumbersUpTo) +
                       "INSERT INTO submissions (request_id, notebook_id, revision, snapshot_id, selection, state, "
                       "created_at, updated_at, snapshot_pruned) SELECT 'old_' || i, " + notebookOf +
                       ", i, printf('%036d', i), 'page', 'answered', ? + i, ? + i, ? FROM n",
                   {rows, since, since, int64_t{snapshotsPruned}});
}

// A host whose store already holds `range(0)` answered submissions spread
// over 100 notebooks (rows only: their snapshots do not matter here).
struct History {
    scrivlet::testing::TempDir dir;
    Store store{dir.path()};
    SerialQueue queue{"scrivlet.host.bench"};
    ManualScheduler scheduler;
    std::shared_ptr<Hub> hub = Hub::make(store, queue, scheduler, 90);

    explicit History(int64_t rows) {
        store.db().transaction([&] {
            for (int i = 0; i < 100; ++i) store.createNotebook("nb_" + std::to_string(i), "bench", "headless");
            store.createNotebook("nb_bench", "bench", "headless");
            insertAnsweredRequests(store, rows, "'nb_' || (i % 100)", kNow - 400 * kDay, false);
        });
    }
};

// What /api/status reads: the requests in flight across every notebook.
void BM_StatusWithHistory(benchmark::State& state) {
    History history(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(history.hub->status());
    state.counters["stored"] = double(state.range(0));
}
BENCHMARK(BM_StatusWithHistory)->Arg(0)->Arg(150'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One page submitted through the hub (duplicate and busy checks, the snapshot
// and the row), then answered outside the timing so the next is not busy.
void BM_SubmitWithHistory(benchmark::State& state) {
    History history(state.range(0));
    int64_t n = 0;
    for (auto _ : state) {
        std::string id = "req_" + std::to_string(++n);
        auto result = history.hub->submit({id, "nb_bench", n, "page", "discuss", "", "\x89PNG small page"});
        if (result.kind != SubmitResult::Kind::accepted) state.SkipWithError("submission refused");
        state.PauseTiming();
        history.store.setState(id, RequestState::answered);
        state.ResumeTiming();
    }
    state.counters["stored"] = double(state.range(0));
}
BENCHMARK(BM_SubmitWithHistory)->Arg(0)->Arg(150'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A data folder after months of service: `range(0)` answered requests
// whose pictures earlier tidies already took, and ten events for every
// three of them (500,000 beside 150,000), all younger than their 180 days.
struct ServedForMonths {
    scrivlet::testing::TempDir dir;
    // The wall clock's, which a host started on the folder goes by.
    const int64_t now = nowMillis();

    explicit ServedForMonths(int64_t rows) {
        Store store(dir.path());
        store.db().transaction([&] {
            store.createNotebook("nb_bench", "bench", "headless");
            insertAnsweredRequests(store, rows, "'nb_bench'", now - 400 * kDay, true);
            store.db().run(std::string(kNumbersUpTo) +
                           "INSERT INTO events (type, payload, created_at) "
                           "SELECT 'request.progress', '{\"note\":\"Reading the page\"}', ? + i FROM n",
                           {rows * 10 / 3, now - 100 * kDay});
        });
        // As a host that has run for months finds it: written into the
        // database itself, not waiting in the log for the first commit.
        store.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
};

// The daily tidy when nothing is due: its cost must not grow with the history.
void BM_PruneWithNothingDue(benchmark::State& state) {
    ServedForMonths history(state.range(0));
    Store store(history.dir.path());
    for (auto _ : state) {
        PruneResult result = store.prune(30, 180, history.now);
        if (result.snapshots != 0 || result.events != 0) state.SkipWithError("prune found rows due");
    }
    state.counters["stored"] = double(state.range(0));
}
BENCHMARK(BM_PruneWithNothingDue)->Arg(0)->Arg(150'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A host started on such a folder: the time from start() returning to the
// reply of the first GET /api/health, which waits behind the first tidy.
void BM_FirstHealthAfterStart(benchmark::State& state) {
    ServedForMonths history(state.range(0));
    const std::string coding = history.dir.file("coding");
    files::mkdirs(coding);
    for (auto _ : state) {
        auto host = ScrivletHost::make(HostSettings(history.dir.path(), coding, 0), false, false, nullptr);
        const uint16_t port = host->start();
        const auto begin = std::chrono::steady_clock::now();
        auto reply = scrivlet::testing::exchangeOne(port, "GET", "/api/health");
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
        if (reply.status != 200) state.SkipWithError("health failed");
        state.SetIterationTime(spent.count());
        host->stop();
    }
    state.counters["stored"] = double(state.range(0));
}
BENCHMARK(BM_FirstHealthAfterStart)->Arg(0)->Arg(150'000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// A data folder with much due for the tidy: range(0) requests answered 400
// days ago with their pictures on disk and range(1) events of 200 days ago,
// beside 1,000 answers and 1,000 events that are not due.
struct MuchDue {
    scrivlet::testing::TempDir dir;
    const int64_t now = nowMillis();
    static constexpr int64_t kYoung = 1'000;

    MuchDue(int64_t pictures, int64_t events) {
        Store store(dir.path());
        store.db().transaction([&] {
            store.createNotebook("nb_bench", "bench", "headless");
            insertAnsweredRequests(store, pictures, "'nb_bench'", now - 400 * kDay, false);
            store.db().run(std::string(kNumbersUpTo) +
                               "INSERT INTO submissions (request_id, notebook_id, revision, snapshot_id, selection, "
                               "state, created_at, updated_at) SELECT 'young_' || i, 'nb_bench', i, "
                               "printf('young-%031d', i), 'page', 'answered', ? + i, ? + i FROM n",
                           {kYoung, now - kDay, now - kDay});
            store.db().run(std::string(kNumbersUpTo) +
                               "INSERT INTO events (type, payload, created_at) "
                               "SELECT 'request.progress', '{\"note\":\"Reading the page\"}', ? + i FROM n",
                           {events, now - 200 * kDay});
            store.db().run(std::string(kNumbersUpTo) +
                               "INSERT INTO events (type, payload, created_at) "
                               "SELECT 'request.progress', '{}', ? + i FROM n",
                           {kYoung, now - kDay});
        });
        char name[64];
        for (int64_t i = 1; i <= pictures; ++i) {
            std::snprintf(name, sizeof name, "%036lld.png", static_cast<long long>(i));
            std::ofstream(store.snapshotDir() + "/" + name) << "\x89PNG small page";
        }
        store.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
};

// The tidy's slices over range(0) pictures and range(1) events due, each
// slice timed: a request queued behind the tidy waits for at most one.
void BM_PruneSlices(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        MuchDue folder(state.range(0), state.range(1));
        Store store(folder.dir.path());
        state.ResumeTiming();
        std::vector<double> slices;
        for (bool finished = false; !finished;) {
            const auto begin = std::chrono::steady_clock::now();
            finished = store.pruneSlice(30, 180, folder.now, Store::kPruneSlicePictures, Store::kPruneSliceEvents)
                           .finished;
            slices.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        }
        std::sort(slices.begin(), slices.end());
        state.counters["slices"] = double(slices.size());
        state.counters["slice_p50_ms"] = slices[slices.size() / 2];
        state.counters["slice_p99_ms"] = slices[std::min(slices.size() - 1, slices.size() * 99 / 100)];
        state.counters["slice_max_ms"] = slices.back();
    }
}
BENCHMARK(BM_PruneSlices)->Args({20'000, 100'000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A host started on such a folder: how long start() takes to listen, how
// long the first GET /api/health after it waits (targets: within 500 ms and
// 100 ms of an empty store's), how long later ones wait while the tidy
// runs, and when it is done, with exactly the due rows gone.
void BM_StartWithMuchDue(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        MuchDue folder(state.range(0), state.range(1));
        const std::string coding = folder.dir.file("coding");
        files::mkdirs(coding);
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> tidied;
        LogFunction log = [&](const std::string& line) {
            if (!line.starts_with("tidied")) return;
            std::lock_guard lock(mutex);
            tidied = std::chrono::steady_clock::now();
        };
        auto host = ScrivletHost::make(HostSettings(folder.dir.path(), coding, 0), false, false, log);
        state.ResumeTiming();

        const auto begin = std::chrono::steady_clock::now();
        const uint16_t port = host->start();
        const auto listening = std::chrono::steady_clock::now();
        auto reply = scrivlet::testing::exchangeOne(port, "GET", "/api/health", "", {}, std::chrono::seconds(600));
        const auto answered = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(answered - listening).count());
        if (reply.status != 200) {
            state.SkipWithError("health failed");
            break;
        }

        state.PauseTiming();
        // Health checks one after another while the tidy runs: their waits.
        const bool due = state.range(0) + state.range(1) > 0;
        std::vector<double> waits;
        for (int i = 0; due && i < 60'000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (tidied) break;
            }
            const auto asked = std::chrono::steady_clock::now();
            scrivlet::testing::exchangeOne(port, "GET", "/api/health", "", {}, std::chrono::seconds(600));
            waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::sort(waits.begin(), waits.end());
        if (!waits.empty()) {
            state.counters["health_during_tidy_p50_ms"] = waits[waits.size() / 2];
            state.counters["health_during_tidy_p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
            state.counters["health_during_tidy_max_ms"] = waits.back();
        }
        auto count = [&](const char* query) {
            return host->sync([&] { return *host->store().db().query(query).at(0).at("n").asInt(); });
        };
        const int64_t unpruned = count("SELECT count(*) AS n FROM submissions WHERE snapshot_pruned = 0");
        const int64_t events = count("SELECT count(*) AS n FROM events");
        const size_t pictures = files::listFolder(host->store().snapshotDir()).size();
        if (unpruned != MuchDue::kYoung || events != MuchDue::kYoung || pictures != 0) {
            state.SkipWithError("the tidy left due rows or took others");
            break;
        }
        state.counters["listening_ms"] = std::chrono::duration<double, std::milli>(listening - begin).count();
        state.counters["first_health_ms"] = std::chrono::duration<double, std::milli>(answered - listening).count();
        if (due && tidied) state.counters["tidy_done_s"] = std::chrono::duration<double>(*tidied - begin).count();
        host->stop();
        host.reset();
        state.ResumeTiming();
    }
    state.counters["pictures_due"] = double(state.range(0));
    state.counters["events_due"] = double(state.range(1));
}
BENCHMARK(BM_StartWithMuchDue)
    ->Args({0, 0})
    ->Args({100'000, 500'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
