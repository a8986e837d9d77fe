// SSE parsing, and parsing with host event decoding, over a 10 MB stream
// shaped like the host's: per request its state changes, progress notes, a
// first block, growing drafts, usage and the final block, with keep-alive
// comments between. Fed in chunks of 1 byte, 64 bytes and 16 KiB; the rate
// per byte should not depend on the chunk size.

#include "kit/EventStream.h"

#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace
}  // namespace scrivlet

BENCHMARK_MAIN();
