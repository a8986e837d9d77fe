// SSE parsing, and parsing with host event decoding, over a 10 MB stream
// shaped like the host's: per request its state changes, progress notes, a
// first block, growing drafts, usage and the final block, with keep-alive
// comments between. Fed in chunks of 1 byte, 64 bytes and 16 KiB; the rate
// per byte should not depend on the chunk size. Then the host's side on real
// links: live drafts to a tablet behind a 1 Mbit/s link beside one on
// loopback, and the memory a tablet's dead streams hold (run those rows on
// their own: --benchmark_filter=Throttled, --benchmark_filter=DeadStreams).

#include "kit/EventStream.h"
#include "platform/JSON.h"
#include "support/HostHarness.h"
#include "support/ThrottleProxy.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace scrivlet {
namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string answerText(int size) {
    static const std::string words =
        "- Blocks arrive in order \xE2\x80\x94 caf\xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x96\x8A and plain words fill "
        "the answer so that drafts grow the way Claude writes them.\n";
    std::string text;
    while (int(text.size()) < size) text += words;
    text.resize(size);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text;
}

const std::string& recordedStream() {
    static const std::string stream = [] {
        std::string out;
        int64_t id = 1;
        auto event = [&](const std::string& type, const std::string& payload, bool stored) {
            if (stored) out += "id: " + std::to_string(id++) + "\n";
            out += "event: " + type + "\ndata: " + payload + "\n\n";
        };
        const std::string answer = answerText(3600);
        for (int n = 0; out.size() < 10u * 1024 * 1024; ++n) {
            std::string ids = R"("request_id":"req_)" + std::to_string(n) + R"(","notebook_id":"nb_0123456789abcdef0123456789abcdef")";
            std::string at = R"(,"at":1718000000000)";
            for (const char* state : {"queued", "delivered_to_transport", "acknowledged"})
                event("request.state", "{" + ids + R"(,"revision":3,"state":")" + state + "\"" + at + "}", true);
            event("request.progress", "{" + ids + R"(,"note":"Reading README.md")" + at + "}", true);
            event("reply.block", "{" + ids + R"(,"revision":3,"seq":1,"markdown":"**Stand-in reply.** First block.","final":false)" + at + "}", true);
            out += ": ping\n\n";
            for (double share : {0.12, 0.3, 0.55, 0.8, 1.0})
                event("reply.draft", "{" + ids + R"(,"text":")" + escaped(answerText(int(answer.size() * share))) + "\"" + at + "}", false);
            event("notebook.usage", "{" + ids + R"(,"context_tokens":48200,"context_window":200000,"output_tokens":312,)"
                  R"("duration_ms":2600,"steps":3,"model":"stand-in","limits":[{"name":"five_hour","used":0.08,"resets_at":1718010800.5},)"
                  R"({"name":"seven_day","used":0.32,"resets_at":1718259200.25}])" + at + "}", true);
            event("reply.block", "{" + ids + R"(,"revision":3,"seq":2,"markdown":")" + escaped(answer) + R"(","final":true)" + at + "}", true);
            event("request.state", "{" + ids + R"(,"revision":3,"state":"answered")" + at + "}", true);
        }
        return out;
    }();
    return stream;
}

void BM_SSEParse(benchmark::State& state) {
    const std::string& stream = recordedStream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    size_t frames = 0;
    for (auto _ : state) {
        SSEParser parser;
        for (size_t at = 0; at < stream.size(); at += chunk)
            frames += parser.feed(std::string_view(stream).substr(at, chunk)).size();
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void BM_SSEParseAndDecode(benchmark::State& state) {
    const std::string& stream = recordedStream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    size_t items = 0;
    for (auto _ : state) {
        SSEParser parser;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            for (const SSEFrame& frame : parser.feed(std::string_view(stream).substr(at, chunk))) {
                if (frame.comment && *frame.comment == "ready") ++items;
                else if (HostEvent::fromFrame(frame)) ++items;
            }
        }
    }
    benchmark::DoNotOptimize(items);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

BENCHMARK(BM_SSEParse)->Arg(1)->Arg(64)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SSEParseAndDecode)->Arg(1)->Arg(64)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

// ---- Live drafts over a slow link ----

// Frames of an event stream as they arrive, with the time each came in.
struct ArrivalLog {
    size_t parsed = 0;
    std::vector<std::pair<double, size_t>> drafts;  // (seconds, text bytes)
    double finalAt = -1;

    void take(const std::string& received, double now) {
        size_t end;
        while ((end = received.find("\n\n", parsed)) != std::string::npos) {
            std::string_view frame(received.data() + parsed, end - parsed);
            parsed = end + 2;
            if (frame.find("event: reply.draft\n") != std::string_view::npos) {
                size_t data = frame.find("data: ");
                Json payload = Json::parse(frame.substr(data + 6), nullptr, false);
                if (payload.is_object()) drafts.emplace_back(now, payload.value("text", std::string()).size());
            } else if (frame.find("event: reply.block\n") != std::string_view::npos && finalAt < 0) {
                finalAt = now;
            }
        }
    }
};

// One answer of 200 KB written over 30 s (a delta every 20 ms, the whole text
// so far as a draft every 0.2 s), read by a tablet behind a 1 Mbit/s link and
// by one on loopback. Counters: bytes the slow tablet was sent, how late its
// final block came after the result, and the fast tablet's lateness of the
// final block and of each delta (p99).
void BM_DraftsToAThrottledReader(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        testing::HostHarness harness;
        harness.registerNotebook("nb");
        harness.owner("POST", "/api/submissions",
                      testing::multipartBody(testing::submissionForm("A", "nb", testing::pngHead(1, 1))),
                      {{"content-type", "multipart/form-data; boundary=XyZ"}});
        harness.onQueue([&] {
            harness.host().hub().markDelivered("A");
            harness.host().hub().acknowledge("A");
        });
        testing::ThrottleProxy proxy(harness.port(), 125'000);
        auto slow = testing::StreamClient::events(proxy.port(), harness.ownerToken());
        auto fast = testing::StreamClient::events(harness.port(), harness.ownerToken());
        slow->waitFor(": ready\n\n", std::chrono::seconds(10));
        fast->waitFor(": ready\n\n");
        const auto start = Clock::now();
        auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
        ArrivalLog slowLog, fastLog;
        std::atomic<bool> stop{false};
        auto reader = [&](testing::StreamClient& client, ArrivalLog& log) {
            return std::thread([&] {
                client.readUntil(
                    [&](const std::string& received) {
                        log.take(received, seconds());
                        return stop.load() || log.finalAt >= 0 || client.closedByPeer();
                    },
                    std::chrono::seconds(200));
            });
        };
        std::thread slowThread = reader(*slow, slowLog);
        std::thread fastThread = reader(*fast, fastLog);

        const std::string words = "Claude writes the answer a few words at a time, ";
        std::string text;
        std::vector<std::pair<double, size_t>> deltas;  // (seconds, text bytes after it)
        double lastDraft = 0;
        for (int k = 0; k < 1500; ++k) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * k));
            while (text.size() < static_cast<size_t>(k + 1) * 200'000 / 1500) text += words;
            text.resize(static_cast<size_t>(k + 1) * 200'000 / 1500);
            deltas.emplace_back(seconds(), text.size());
            if (seconds() - lastDraft >= 0.2 || k == 1499) {
                lastDraft = seconds();
                harness.onQueue([&] { harness.host().hub().draft("A", text); });
            }
        }
        const double result = seconds();
        harness.onQueue([&] { harness.host().hub().reply("A", text, true, std::nullopt, Json::object()); });
        fastThread.join();
        slowThread.join();
        stop = true;

        std::vector<double> lateness;
        size_t next = 0;
        for (const auto& [at, size] : deltas) {
            while (next < fastLog.drafts.size() && fastLog.drafts[next].second < size) ++next;
            if (next < fastLog.drafts.size()) lateness.push_back(fastLog.drafts[next].first - at);
        }
        std::sort(lateness.begin(), lateness.end());
        state.counters["slow_MB_sent"] = static_cast<double>(proxy.bytesToClients()) / 1e6;
        state.counters["slow_final_late_s"] = slowLog.finalAt < 0 ? -1 : slowLog.finalAt - result;
        state.counters["slow_stream_closed"] = slow->closedByPeer() ? 1 : 0;
        state.counters["fast_final_late_s"] = fastLog.finalAt < 0 ? -1 : fastLog.finalAt - result;
        state.counters["fast_delta_p99_s"] =
            lateness.empty() ? -1 : lateness[std::min(lateness.size() - 1, lateness.size() * 99 / 100)];
    }
}

BENCHMARK(BM_DraftsToAThrottledReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- A tablet that sleeps behind a relay ----

size_t residentKiB(const char* key) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    size_t value = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, key, std::strlen(key)) == 0) value = std::strtoull(line + std::strlen(key), nullptr, 10);
    }
    std::fclose(status);
    return value;
}

// A tablet wakes 30 times, each time through a relay that then falls silent
// without closing (its old stream dead), then the connector sends 200 pages
// of 59,000 characters. Counters: wakes answered (stream and status), event
// streams still open, and the growth of resident memory, at its peak.
void BM_DeadStreamsOfAWakingTablet(benchmark::State& state) {
    for (auto _ : state) {
        testing::HostHarness harness;
        harness.registerNotebook("nb");
        const size_t before = residentKiB("VmRSS:");
        std::vector<std::unique_ptr<testing::ThrottleProxy>> relays;
        std::vector<std::unique_ptr<testing::StreamClient>> streams;
        int answered = 0;
        for (int wake = 0; wake < 30; ++wake) {
            relays.push_back(std::make_unique<testing::ThrottleProxy>(harness.port(), 0));
            streams.push_back(testing::StreamClient::events(relays.back()->port(), harness.ownerToken(), "",
                                                            {{"last-event-id", "0"}}));
            bool ready = streams.back()->waitFor(": ready\n\n", std::chrono::seconds(10));
            auto status = testing::exchangeOne(relays.back()->port(), "GET", "/api/status", "",
                                               {{"authorization", "Bearer " + harness.ownerToken()}});
            if (ready && status.status == 200) ++answered;
            relays.back()->freeze(true);
        }
        const std::string page(59'000, 'p');
        for (int i = 0; i < 200; ++i) harness.onQueue([&] { harness.host().hub().sendPage("nb", page, std::nullopt); });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        harness.onQueue([] {});
        const size_t peak = residentKiB("VmHWM:");
        state.counters["wakes_answered"] = answered;
        state.counters["streams_open"] = static_cast<double>(harness.onQueue([&] { return harness.host().hub().listenerCount(); }));
        state.counters["rss_growth_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
        state.counters["rss_after_MiB"] = static_cast<double>(residentKiB("VmRSS:")) / 1024.0;
    }
}

BENCHMARK(BM_DeadStreamsOfAWakingTablet)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace scrivlet

BENCHMARK_MAIN();
