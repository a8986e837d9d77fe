// The backup listing over 200 notebooks of about 500 KB each: allNotebooks()
// directly, and GET /api/sync/notebooks through a loopback server.
#include "host/HTTPServer.h"
#include "host/Sync.h"
#include "platform/SerialQueue.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace scrivlet;

namespace {

struct Fixture {
    scrivlet::testing::TempDir dir;
    NotebookArchive archive{dir.path()};

    Fixture() {
        for (int n = 0; n < 200; ++n) {
            Notebook notebook("nb_" + std::to_string(n), "Notebook " + std::to_string(n), UUID(), "folder", n);
            notebook.pageCount = 50;
            std::string line = "the quick brown fox jumps over the lazy dog " + std::to_string(n) + "\n";
            for (int page = 0; page < 50; ++page) {
                std::string text;
                while (text.size() < 5000) text += line;
                notebook.transcripts[page] = text;
                ReplyBlock block;
                block.requestID = "req_" + std::to_string(page);
                block.seq = 1;
                block.page = page;
                block.markdown = text;
                notebook.replies.push_back(block);
            }
            archive.saveNotebook(notebook.id, notebook.encode());
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void AllNotebooks(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.archive.allNotebooks());
    state.SetLabel("200 notebooks");
}
BENCHMARK(AllNotebooks)->Unit(benchmark::kMillisecond)->MinTime(2);

void ListingOverHTTP(benchmark::State& state) {
    Fixture& f = fixture();
    SerialQueue queue("scrivlet.host");
    auto server = std::make_shared<HTTPServer>(queue, 1 << 20, [&](const HTTPRequest& request,
                                                                   const std::shared_ptr<HTTPResponder>& responder) {
        syncRoute(f.archive, request, *responder, {"notebooks"});
    });
    uint16_t port = server->start(0);
    for (auto _ : state) {
        auto reply = scrivlet::testing::request(port, "GET", "/api/sync/notebooks");
        if (reply.status != 200) state.SkipWithError("listing failed");
    }
    queue.sync([&] { server->stop(); });
}
BENCHMARK(ListingOverHTTP)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
