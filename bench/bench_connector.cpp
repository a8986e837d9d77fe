// The connector's reading tools over a large archive: 200 notebooks of 50
// pages, each page with a handwriting transcript, each document carrying its
// transcripts, questions and answer blocks. Each tool is timed next to
// `grep -rc` over the same archive folder in the same run; the target is at
// most five times grep's time.
//
// Then batches sent to the test host on loopback (its own process, so its
// memory is its own): how far the host's memory rises for one batch of
// read_page calls on a page with a large picture, and how long health checks
// wait while a batch of searches runs.

#include "host/Connector.h"
#include "host/Hub.h"
#include "host/Store.h"
#include "host/Sync.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "support/HostHarness.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"
#include "support/TestHostProcess.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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

// A connector over a store and an archive of its own, in a temporary folder.
struct ConnectorOverArchive {
    testing::TempDir dir;
    std::string dataDir = dir.file("data");
    std::string codingRoot = dir.file("Coding");
    Store store{dataDir};
    NotebookArchive archive{dataDir};
    SerialQueue queue{"scrivlet.host.bench"};
    ManualScheduler scheduler;
    std::shared_ptr<Hub> hub = Hub::make(store, queue, scheduler, 90);
    Connector connector{store, archive, *hub, queue, [](const std::string&) {}, codingRoot};
};

struct Archive : ConnectorOverArchive {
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
void runGrep(const std::string& grep, std::vector<std::string> arguments) {
    std::mutex mutex;
    std::condition_variable done;
    bool exited = false;
    ProcessOptions options;
    options.executable = grep;
    options.arguments = std::move(arguments);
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
        runGrep(grep, {"-rc", pattern, folder});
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
    for (auto _ : state) runGrep(a.grep, {"-rc", pattern, a.archive.root()});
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

// ---------------------------------------------------------------- batches on the test host

// The test host this program started (the only child of that name).
pid_t testHostPID() {
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(scrivlet-test-h") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self) found = pid;
    }
    closedir(proc);
    return found;
}

// A "VmRSS:" or "VmHWM:" line of a process's status, in KiB.
int64_t statusKiB(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
    return -1;
}

// Starts the peak (VmHWM) over from the current resident size.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct StreamedReply {
    int status = 0;
    size_t bodyBytes = 0;
    size_t markers = 0;  // occurrences of the counted text in the body
};

// POST /mcp on a fresh connection; the body is read and counted, not kept.
StreamedReply postMCP(uint16_t port, const std::string& token, const std::string& body, std::string_view marker) {
    int fd = testing::connectLoopback(port, 120);
    const std::string request = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                                "authorization: Bearer " + token + "\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    StreamedReply reply;
    std::string head;
    std::string tail;  // the body's last bytes, for a marker split between reads
    auto count = [&](std::string_view piece) {
        reply.bodyBytes += piece.size();
        if (marker.empty()) return;
        const std::string joined = tail + std::string(piece);
        for (size_t at = joined.find(marker); at != std::string::npos; at = joined.find(marker, at + 1))
            if (at + marker.size() > tail.size()) ++reply.markers;
        tail = joined.substr(joined.size() - std::min(joined.size(), marker.size() - 1));
    };
    bool inBody = false;
    size_t length = SIZE_MAX;  // the reply's content-length, once its head is in
    std::vector<char> buffer(1 << 20);
    // The host keeps the connection open: the reply ends at its content-length.
    while (reply.bodyBytes < length) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<size_t>(n));
        if (inBody) {
            count(chunk);
            continue;
        }
        head.append(chunk);
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        reply.status = std::atoi(head.c_str() + 9);
        const size_t field = head.find("content-length: ");
        length = field < end ? std::strtoull(head.c_str() + field + 16, nullptr, 10) : 0;
        inBody = true;
        count(std::string_view(head).substr(end + 4));
    }
    ::close(fd);
    return reply;
}

std::string toolCalls(size_t count, const std::string& tool, const Json& arguments) {
    Json batch = Json::array();
    for (size_t i = 0; i < count; ++i)
        batch.push_back({{"jsonrpc", "2.0"},
                         {"id", i + 1},
                         {"method", "tools/call"},
                         {"params", {{"name", tool}, {"arguments", arguments}}}});
    return batch.dump();
}

Json hostDocument(const std::string& id, const std::string& title, int64_t pages) {
    return Json{{"id", id},          {"title", title},     {"hostID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                {"folder", "proj"},  {"createdAt", 600'000'000}, {"updatedAt", 700'000'000},
                {"pageCount", pages}};
}

// 150 read_page calls for one page with a 4 MB picture: the host's peak
// resident size during the batch over its resident size before it.
void BM_BatchOfPictureReads(benchmark::State& state) {
    if (!testing::TestHostProcess::available()) return state.SkipWithError("scrivlet-test-host is not built");
    testing::TestHostProcess host({"--connector-token"});
    const pid_t pid = testHostPID();
    if (pid <= 0) return state.SkipWithError("the test host's process was not found");
    NotebookArchive archive(host.dataDir());
    archive.saveNotebook("nb_picture", hostDocument("nb_picture", "Pictures", 1).dump());
    std::mt19937 random(7);
    std::string picture = testing::pngHead(1600, 2400);
    while (picture.size() < (4u << 20)) picture.push_back(static_cast<char>(random()));
    archive.savePage("nb_picture", 0, std::nullopt, picture, "a sketch of the lens");
    const std::string body = toolCalls(150, "read_page", {{"notebook", "nb_picture"}, {"page", 1}});

    for (auto _ : state) {
        // One small call first, so the host has touched its tools once.
        postMCP(host.port(), host.connectorToken(), toolCalls(1, "read_page", {{"notebook", "nb_picture"}, {"page", 1}}), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        resetPeak(pid);
        const int64_t before = statusKiB(pid, "VmRSS:");
        StreamedReply reply = postMCP(host.port(), host.connectorToken(), body, R"("code":-32000)");
        const int64_t peak = statusKiB(pid, "VmHWM:");
        state.counters["request_bytes"] = static_cast<double>(body.size());
        state.counters["status"] = reply.status;
        state.counters["reply_MiB"] = static_cast<double>(reply.bodyBytes) / (1 << 20);
        state.counters["too_large_errors"] = static_cast<double>(reply.markers);
        state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
        state.counters["rss_rise_MiB"] = static_cast<double>(peak - before) / 1024;
    }
}
BENCHMARK(BM_BatchOfPictureReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 200 search_notes calls over 20 notebooks of 500 pages, with a query that
// matches nothing (every transcript is read), while health checks run one
// after another on other connections: their longest and median wait.
void BM_HealthDuringSearchBatch(benchmark::State& state) {
    if (!testing::TestHostProcess::available()) return state.SkipWithError("scrivlet-test-host is not built");
    testing::TestHostProcess host({"--connector-token"});
    NotebookArchive archive(host.dataDir());
    std::mt19937 random(11);
    for (int n = 0; n < 20; ++n) {
        const std::string id = "nb_search_" + std::to_string(n);
        archive.saveNotebook(id, hostDocument(id, "Lecture " + std::to_string(n), 500).dump());
        for (int p = 0; p < 500; ++p) archive.savePage(id, p, std::nullopt, std::nullopt, words(random, 90));
    }
    const std::string body = toolCalls(200, "search_notes", {{"query", "zyzzyva"}});

    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto batch = std::async(std::launch::async, [&] {
            StreamedReply reply = postMCP(host.port(), host.connectorToken(), body, "Nothing on this Mac");
            return std::make_pair(reply, std::chrono::steady_clock::now());
        });
        // Let the batch reach the host before the first check.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<double> waits;
        while (batch.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            auto asked = std::chrono::steady_clock::now();
            testing::RawReply health =
                testing::exchangeOne(host.port(), "GET", "/api/health", "", {}, std::chrono::seconds(60));
            if (health.status != 200) return state.SkipWithError("a health check failed");
            waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto [reply, finished] = batch.get();
        std::sort(waits.begin(), waits.end());
        state.counters["batch_s"] = std::chrono::duration<double>(finished - start).count();
        state.counters["answers"] = static_cast<double>(reply.markers);
        state.counters["health_checks"] = static_cast<double>(waits.size());
        state.counters["health_max_ms"] = waits.empty() ? 0 : waits.back();
        state.counters["health_median_ms"] = waits.empty() ? 0 : waits[waits.size() / 2];
    }
}
BENCHMARK(BM_HealthDuringSearchBatch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A notebook of a page a day for five and a half years, backed up page by
// page through the routes as the tablet does (ink, picture and transcript,
// each upload answered once its files are flushed), then listed and searched
// for a word on its last page. Times for the report, no target.
void BM_LongNotebookBackedUpAndSearched(benchmark::State& state) {
    if (!testing::TestHostProcess::available()) return state.SkipWithError("scrivlet-test-host is not built");
    constexpr int kLongPages = 2'000;
    testing::TestHostProcess host({"--pairing-code", "--connector-token"});
    const std::string token = host.pair("Bench iPad");
    const std::map<std::string, std::string> owner = {{"authorization", "Bearer " + token}};
    std::mt19937 random(7);
    std::string picture("\x89PNG\r\n\x1a\n", 8);
    picture.resize(20'000, 'p');
    const std::string ink(4'000, 'i');

    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        testing::RawReply put = testing::exchangeOne(host.port(), "PUT", "/api/sync/notebooks/nb_long",
                                                     hostDocument("nb_long", "Diary", kLongPages).dump(), owner);
        if (put.status != 200) return state.SkipWithError("the document was refused");
        auto headers = owner;
        headers["content-type"] = "multipart/form-data; boundary=B";
        for (int p = 0; p < kLongPages; ++p) {
            std::string transcript = words(random, 90);
            if (p == kLongPages - 1) transcript += " zebrafinch";
            std::string body;
            for (const auto& [name, data] : {std::pair<std::string, const std::string*>{"ink", &ink},
                                             {"image", &picture},
                                             {"transcript", &transcript}})
                body += "--B\r\ncontent-disposition: form-data; name=\"" + name + "\"\r\n\r\n" + *data + "\r\n";
            body += "--B--\r\n";
            testing::RawReply page = testing::exchangeOne(host.port(), "PUT",
                                                          "/api/sync/notebooks/nb_long/pages/" + std::to_string(p),
                                                          body, headers, std::chrono::seconds(30));
            if (page.status != 200) return state.SkipWithError(("page " + std::to_string(p) + " was refused").c_str());
        }
        auto backedUp = std::chrono::steady_clock::now();
        testing::RawReply listing = testing::exchangeOne(host.port(), "GET", "/api/sync/notebooks", "", owner);
        Json listed = Json::parse(listing.body, nullptr, false);
        auto searchStart = std::chrono::steady_clock::now();
        StreamedReply found = postMCP(host.port(), host.connectorToken(),
                                      toolCalls(1, "search_notes", {{"query", "ZEBRAFINCH"}}), "page 2000");
        auto searched = std::chrono::steady_clock::now();
        state.counters["backup_s"] = std::chrono::duration<double>(backedUp - start).count();
        state.counters["per_page_ms"] =
            std::chrono::duration<double, std::milli>(backedUp - start).count() / kLongPages;
        state.counters["listed_pages"] =
            listed.is_object() ? listed["notebooks"][0].value("page_count", 0.0) : 0.0;
        state.counters["search_ms"] = std::chrono::duration<double, std::milli>(searched - searchStart).count();
        state.counters["found_last_page"] = static_cast<double>(found.markers);
    }
}
BENCHMARK(BM_LongNotebookBackedUpAndSearched)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- a big archive

// `count` notebooks of two transcribed pages each under root, written as
// plain files: the archive's own saves flush every folder, which would take
// minutes for tens of thousands.
void writeBigArchive(const std::string& root, int count) {
    std::mt19937 random(5);
    for (int n = 0; n < count; ++n) {
        const std::string id = "nb_big_" + std::to_string(n);
        const std::string folder = root + "/" + id;
        files::mkdirs(folder);
        Json document = hostDocument(id, "Notebook " + std::to_string(n), 2);
        document["updatedAt"] = 700'000'000 + n;
        std::ofstream(folder + "/notebook.json") << document.dump();
        for (int p = 0; p < 2; ++p) std::ofstream(folder + "/page-" + std::to_string(p) + ".txt") << words(random, 90);
    }
}

std::string searchMessage(const std::string& query) {
    return Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", "search_notes"}, {"arguments", {{"query", query}}}}}}
        .dump();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// search_notes over range(0) notebooks, matching nothing (every transcript
// is read), five times in a row while the tablet asks GET /api/status every
// 10 ms on new connections: the status waits (target: p99 under 100 ms), and the
// search, warm, alone and under that load, beside `grep -ril` over the same
// folder (target: within 1.5x).
void BM_StatusDuringBigSearch(benchmark::State& state) {
    if (!testing::TestHostProcess::available()) return state.SkipWithError("scrivlet-test-host is not built");
    const int count = static_cast<int>(state.range(0));
    testing::TestHostProcess host({"--pairing-code", "--connector-token"});
    const std::string token = host.pair("Bench iPad");
    const std::map<std::string, std::string> owner = {{"authorization", "Bearer " + token}};
    const std::string root = host.dataDir() + "/notebooks";
    writeBigArchive(root, count);
    const std::string body = searchMessage("zyzzyva");
    auto search = [&] {
        auto start = std::chrono::steady_clock::now();
        StreamedReply reply = postMCP(host.port(), host.connectorToken(), body, "Nothing on this Mac");
        if (reply.markers != 1) state.SkipWithError("the search did not answer");
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    std::string grep;
    for (const char* candidate : {"/usr/bin/grep", "/bin/grep"})
        if (access(candidate, X_OK) == 0) grep = candidate;
    if (grep.empty()) return state.SkipWithError("grep not found");
    // Warm: the files are in the page cache and the listing in the host's memory.
    search();
    std::vector<double> greps, alone;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        runGrep(grep, {"-ril", "zyzzyva", root});
        greps.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        alone.push_back(search());
    }

    for (auto _ : state) {
        // Five searches one after another, so that even a host that answers
        // nothing while one runs is asked a few times.
        auto started = std::async(std::launch::async, [&] {
            double total = 0;
            for (int i = 0; i < 5; ++i) total += search();
            return total / 5;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<double> waits;
        while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            auto asked = std::chrono::steady_clock::now();
            testing::RawReply status =
                testing::exchangeOne(host.port(), "GET", "/api/status", "", owner, std::chrono::seconds(60));
            if (status.status != 200) return state.SkipWithError("a status check failed");
            waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.counters["search_loaded_ms"] = started.get();
        state.counters["statuses"] = static_cast<double>(waits.size());
        state.counters["status_p50_ms"] = percentile(waits, 0.5);
        state.counters["status_p99_ms"] = percentile(waits, 0.99);
        state.counters["status_max_ms"] = percentile(waits, 1.0);
    }
    state.counters["notebooks"] = count;
    state.counters["grep_ms"] = percentile(greps, 0.5);
    state.counters["search_ms"] = percentile(alone, 0.5);
    state.counters["x_grep"] = percentile(alone, 0.5) / percentile(greps, 0.5);
}
BENCHMARK(BM_StatusDuringBigSearch)->Arg(20'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// get_context naming one notebook of range(0) by its id, warm (target: at
// 20,000 within 3x of at 200, or 50 ms, whichever is larger), and the same
// call by its title, which must look at every notebook.
struct BigArchive : ConnectorOverArchive {
    explicit BigArchive(int count) { writeBigArchive(archive.root(), count); }
};

void BM_OneNotebookCall(benchmark::State& state, bool byTitle) {
    const int count = static_cast<int>(state.range(0));
    // Made once per size: the benchmark may run this function more than once.
    static std::map<int, std::unique_ptr<BigArchive>> archives;
    auto& made = archives[count];
    if (!made) made = std::make_unique<BigArchive>(count);
    BigArchive& big = *made;
    const Json arguments = {{"notebook", byTitle ? "Notebook 0" : "nb_big_0"}};
    if (big.connector.call("get_context", arguments).value("isError", true))  // and warm
        return state.SkipWithError("the call failed");
    for (auto _ : state) benchmark::DoNotOptimize(big.connector.call("get_context", arguments));
    state.counters["notebooks"] = count;
}
BENCHMARK_CAPTURE(BM_OneNotebookCall, by_id, false)->Arg(200)->Arg(20'000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneNotebookCall, by_title, true)->Arg(200)->Arg(20'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
