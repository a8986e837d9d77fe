// The connector's reading tools over a large archive: 200 notebooks of 50
// pages, each page with a handwriting transcript, each document carrying its
// transcripts, questions and answer blocks. Each tool is timed next to
// `grep -rc` over the same archive folder in the same run; the target is at
// most five times grep's time.

#include "host/Connector.h"
#include "host/Hub.h"
#include "host/Store.h"
#include "host/Sync.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace scrivlet;

namespace {

constexpr int kNotebooks = 200;
constexpr int kPages = 50;

const char* const kWords[] = {
    "force", "mass", "energy", "vector", "field", "wave", "photon", "lens", "angle", "momentum",
    "the", "and", "of", "a", "is", "to", "with", "so", "then", "check",
    "integral", "derivative", "limit", "proof", "lemma", "graph", "node", "edge", "cache", "thread",
    "caf\u00e9", "na\u00efve", "\u00fcber", "r\u00e9sum\u00e9", "\u2192", "\u2248", "\u03bb", "\u03c0",
};

std::string words(std::mt19937& random, int count) {
    std::string out;
    std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
    // Most pages are plain ASCII; one in four carries accents and symbols.
    const bool plain = random() % 4 != 0;
    for (int i = 0; i < count; ++i) {
        size_t w = pick(random);
        if (plain) w %= 30;
        out += kWords[w];
        out += (i % 12 == 11) ? '\n' : ' ';
    }
    return out;
}

struct Archive {
    testing::TempDir dir;
    std::string dataDir = dir.file("data");
    std::string codingRoot = dir.file("Coding");
    Store store{dataDir};
    NotebookArchive archive{dataDir};
    SerialQueue queue{"scrivlet.host.bench"};
    ManualScheduler scheduler;
    std::shared_ptr<Hub> hub = Hub::make(store, queue, scheduler, 90);
    Connector connector{store, archive, *hub, [](const std::string&) {}, codingRoot};
    std::string grep;

    Archive() {
        files::mkdirs(codingRoot);
        std::mt19937 random(42);
        for (int n = 0; n < kNotebooks; ++n) {
            const std::string id = "nb_" + std::to_string(n);
            Json transcripts = Json::object();
            std::vector<std::string> pages;
            for (int p = 0; p < kPages; ++p) {
                pages.push_back(words(random, 90));
                // A rare word on a handful of pages across the archive.
                if ((n * kPages + p) % 997 == 0) pages.back() += " quasar";
                transcripts[std::to_string(p)] = pages.back();
            }
            Json requests = Json::array();
            Json replies = Json::array();
            for (int q = 0; q < 12; ++q) {
                const std::string rid = "req_" + std::to_string(n) + "_" + std::to_string(q);
                requests.push_back({{"id", rid},
                                    {"revision", q},
                                    {"page", q * 4},
                                    {"state", "answered"},
                                    {"createdAt", 700'000'000 + q},
                                    {"region", {{"x", 0}, {"y", 0}, {"width", 600}, {"height", 200}}}});
                for (int b = 1; b <= 2; ++b)
                    replies.push_back({{"requestID", rid},
                                       {"seq", b},
                                       {"markdown", words(random, 70)},
                                       {"page", q * 4},
                                       {"y", 100.0 * b},
                                       {"height", 80}});
            }
            Json doc = {{"id", id},
                        {"title", "Notebook " + std::to_string(n)},
                        {"hostID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                        {"folder", "proj/" + std::to_string(n)},
                        {"createdAt", 600'000'000},
                        {"updatedAt", 700'000'000 + n},
                        {"pageCount", kPages},
                        {"requests", requests},
                        {"replies", replies},
                        {"transcripts", transcripts}};
            archive.saveNotebook(id, doc.dump());
            for (int p = 0; p < kPages; ++p) archive.savePage(id, p, std::nullopt, std::nullopt, pages[p]);
        }
        for (const char* candidate : {"/usr/bin/grep", "/bin/grep"})
            if (access(candidate, X_OK) == 0) grep = candidate;
    }
};

Archive& archive() {
    static Archive instance;
    return instance;
}

// grep -rc <pattern> <archive folder>, to its exit; output read and dropped.
void runGrep(const std::string& grep, const std::string& pattern, const std::string& folder) {
    std::mutex mutex;
    std::condition_variable done;
    bool exited = false;
    ProcessOptions options;
    options.executable = grep;
    options.arguments = {"-rc", pattern, folder};
    Process::Handlers handlers;
    handlers.standardOutput = [](std::string_view) {};
    handlers.standardError = [](std::string_view) {};
    handlers.exited = [&](ProcessExit) {
        std::lock_guard lock(mutex);
        exited = true;
        done.notify_all();
    };
    auto process = Process::launch(options, handlers);
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return exited; });
}

// Median of five grep runs, in milliseconds.
double grepMillis(const std::string& grep, const std::string& pattern, const std::string& folder) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        runGrep(grep, pattern, folder);
        runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

// Runs the tool call for the whole benchmark loop and reports its mean time
// as a multiple of grep's over the same folder, measured just before.
template <typename Call>
void versusGrep(benchmark::State& state, const char* pattern, Call call) {
    Archive& a = archive();
    if (a.grep.empty()) {
        state.SkipWithError("grep not found");
        return;
    }
    const double grep = grepMillis(a.grep, pattern, a.archive.root());
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) bytes += call(a).size();
    const double mean = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(state.iterations());
    benchmark::DoNotOptimize(bytes);
    state.counters["grep_ms"] = grep;
    state.counters["x_grep"] = mean / grep;
}

void BM_Grep(benchmark::State& state, const char* pattern) {
    Archive& a = archive();
    if (a.grep.empty()) {
        state.SkipWithError("grep not found");
        return;
    }
    for (auto _ : state) runGrep(a.grep, pattern, a.archive.root());
}

std::string textOf(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

void BM_SearchNotes(benchmark::State& state, const char* query) {
    versusGrep(state, query, [&](Archive& a) { return textOf(a.connector.call("search_notes", {{"query", query}})); });
}

// grep needs some pattern to read every file; one that matches nothing.
void BM_ListNotebooks(benchmark::State& state) {
    versusGrep(state, "zyzzyva", [](Archive& a) { return textOf(a.connector.call("list_notebooks", Json::object())); });
}

// A query that matches nothing reads every page of every notebook.
BENCHMARK_CAPTURE(BM_Grep, no_match, "zyzzyva")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNotes, no_match, "zyzzyva")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Grep, rare, "quasar")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNotes, rare, "QUASAR")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNotebooks)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where the time goes: the archive's own listing (every document decoded)
// and its transcript reads, which the two tools above are built on.
void BM_ArchiveListing(benchmark::State& state) {
    Archive& a = archive();
    for (auto _ : state) benchmark::DoNotOptimize(a.archive.allNotebooks().size());
}
BENCHMARK(BM_ArchiveListing)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ArchiveTranscripts(benchmark::State& state) {
    Archive& a = archive();
    for (auto _ : state) {
        size_t bytes = 0;
        for (int n = 0; n < kNotebooks; ++n)
            for (int p = 0; p < kPages; ++p) bytes += a.archive.transcript("nb_" + std::to_string(n), p).size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ArchiveTranscripts)->UseRealTime()->Unit(benchmark::kMillisecond);

// The rare-word search alone, without grep: for profilers and instruction
// counts (valgrind cannot start grep here).
void BM_SearchNotesAlone(benchmark::State& state) {
    Archive& a = archive();
    for (auto _ : state)
        benchmark::DoNotOptimize(textOf(a.connector.call("search_notes", {{"query", "QUASAR"}})).size());
}
BENCHMARK(BM_SearchNotesAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
