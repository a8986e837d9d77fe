// The backup listing over 200 notebooks of about 500 KB each: allNotebooks()
// (every document decoded) beside summaries() (documents decoded only when
// their file changed), and GET /api/sync/notebooks through a loopback server.
// The summary listing is swept over document sizes from 50 KB to 5 MB (its
// cost should stay flat) and timed with one notebook rewritten per listing
// (one decode each). Targets: 200 unchanged notebooks listed in 20 ms or less.
// Two uploads through the routes time what a backup costs on the disk: a
// 338 KB notebook document and a 3 MB page (picture, ink and transcript), each
// answered only once its files are flushed.
#include "host/HTTPServer.h"
#include "host/Sync.h"
#include "platform/SerialQueue.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

using namespace scrivlet;

namespace {

constexpr int kNotebooks = 200;

// A notebook of 50 pages, each with a transcript and an answer block of
// about pageBytes made of line.
Notebook fiftyPages(const std::string& id, const std::string& title, int64_t createdAt, size_t pageBytes,
                    const std::string& line) {
    Notebook notebook(id, title, UUID(), "folder", createdAt);
    notebook.pageCount = 50;
    std::string text;
    while (text.size() < pageBytes) text += line;
    for (int page = 0; page < 50; ++page) {
        notebook.transcripts[page] = text;
        ReplyBlock block;
        block.requestID = "req_" + std::to_string(page);
        block.seq = 1;
        block.page = page;
        block.markdown = text;
        notebook.replies.push_back(block);
    }
    return notebook;
}

// 200 notebooks of 50 pages; each page carries a transcript and an answer
// block of pageBytes each, so a document is about 100 x pageBytes.
struct Fixture {
    scrivlet::testing::TempDir dir;
    NotebookArchive archive{dir.path()};

    explicit Fixture(size_t pageBytes = 5000) {
        for (int n = 0; n < kNotebooks; ++n) {
            Notebook notebook = fiftyPages("nb_" + std::to_string(n), "Notebook " + std::to_string(n), n, pageBytes,
                                           "the quick brown fox jumps over the lazy dog " + std::to_string(n) + "\n");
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

// The same listing as summaries; the first call (outside the loop) decodes.
void Summaries(benchmark::State& state) {
    Fixture& f = fixture();
    f.archive.summaries();
    for (auto _ : state) benchmark::DoNotOptimize(f.archive.summaries());
    state.SetLabel("200 notebooks, unchanged");
}
BENCHMARK(Summaries)->Unit(benchmark::kMillisecond)->MinTime(1);

// Unchanged notebooks by document size: 50 KB, 500 KB, 5 MB.
void SummariesBySize(benchmark::State& state) {
    const auto pageBytes = static_cast<size_t>(state.range(0));
    auto f = std::make_unique<Fixture>(pageBytes);
    f->archive.summaries();
    for (auto _ : state) benchmark::DoNotOptimize(f->archive.summaries());
    const auto bytes = f->archive.notebookDocument("nb_0")->size();
    state.SetLabel(std::to_string(bytes / 1000) + " KB documents");
}
BENCHMARK(SummariesBySize)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(200);

// One notebook rewritten (a new file, as every save makes) before each
// listing: one decode, beside a decode of that document alone.
void SummariesOneChanged(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string document = *f.archive.notebookDocument("nb_7");
    f.archive.summaries();
    for (auto _ : state) {
        f.archive.saveNotebook("nb_7", document);
        benchmark::DoNotOptimize(f.archive.summaries());
    }
    state.SetLabel("200 notebooks, one rewritten");
}
BENCHMARK(SummariesOneChanged)->Unit(benchmark::kMillisecond)->MinTime(1);

void OneDecode(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string document = *f.archive.notebookDocument("nb_7");
    for (auto _ : state) {
        f.archive.saveNotebook("nb_7", document);  // saving decodes once as well
        benchmark::DoNotOptimize(Notebook::decode(document));
    }
    state.SetLabel("save + decode of one document");
}
BENCHMARK(OneDecode)->Unit(benchmark::kMillisecond)->MinTime(1);

void ListingOverHTTP(benchmark::State& state) {
    Fixture& f = fixture();
    SerialQueue queue("scrivlet.host");
    auto server = std::make_shared<HTTPServer>(queue, 1 << 20, [&](const HTTPRequest&,
                                                                   const std::shared_ptr<HTTPResponder>& responder) {
        backup::listNotebooks(f.archive, *responder);
    });
    uint16_t port = server->start(0);
    for (auto _ : state) {
        auto reply = scrivlet::testing::request(port, "GET", "/api/sync/notebooks");
        if (reply.status != 200) state.SkipWithError("listing failed");
    }
    queue.sync([&] { server->stop(); });
}
BENCHMARK(ListingOverHTTP)->Unit(benchmark::kMillisecond)->MinTime(2);

// A server on its own data folder with the routes behind /api/sync.
struct UploadServer {
    scrivlet::testing::TempDir dir;
    NotebookArchive archive{dir.path()};
    SerialQueue queue{"scrivlet.host"};
    std::shared_ptr<HTTPServer> server;
    uint16_t port = 0;

    UploadServer() {
        server = std::make_shared<HTTPServer>(queue, 20'000'000, [this](const HTTPRequest& request,
                                                                        const std::shared_ptr<HTTPResponder>& responder) {
            std::vector<std::string> segments;
            for (size_t start = 0; start <= request.path.size();) {
                size_t end = std::min(request.path.find('/', start), request.path.size());
                if (end > start) segments.push_back(request.path.substr(start, end - start));
                start = end + 1;
            }
            // The two uploads measured: /api/sync/notebooks/<id>[/pages/<n>].
            if (segments.size() == 4) return backup::putNotebook(archive, request, *responder, segments[3]);
            backup::putPage(archive, request, *responder, segments[3], *backup::pageIndex(segments[5]));
        });
        port = server->start(0);
    }
    ~UploadServer() {
        queue.sync([&] { server->stop(); });
    }
};

void BackupUpload(benchmark::State& state) {
    UploadServer s;
    const std::string document =
        fiftyPages("nb1", "Notebook", 1, 3230, "the quick brown fox jumps over the lazy dog\n").encode();
    for (auto _ : state) {
        auto reply = scrivlet::testing::request(s.port, "PUT", "/api/sync/notebooks/nb1", document);
        if (reply.status != 200) state.SkipWithError("backup failed");
    }
    state.SetLabel(std::to_string(document.size() / 1000) + " KB notebook");
}
BENCHMARK(BackupUpload)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void PageUpload(benchmark::State& state) {
    UploadServer s;
    if (scrivlet::testing::request(s.port, "PUT", "/api/sync/notebooks/nb1",
                                   Notebook("nb1", "Notebook", UUID(), "folder", 1).encode())
            .status != 200) {
        state.SkipWithError("backup failed");
        return;
    }
    std::string image("\x89PNG\r\n\x1a\n", 8);
    image.resize(2'500'000, 'p');
    const std::string ink(500'000, 'i');
    const std::string transcript(2'000, 't');
    std::string body;
    for (const auto& [name, data] : {std::pair<std::string, const std::string*>{"ink", &ink},
                                     {"image", &image},
                                     {"transcript", &transcript}}) {
        body += "--B\r\ncontent-disposition: form-data; name=\"" + name + "\"\r\n\r\n" + *data + "\r\n";
    }
    body += "--B--\r\n";
    for (auto _ : state) {
        auto reply = scrivlet::testing::request(s.port, "PUT", "/api/sync/notebooks/nb1/pages/0", body,
                                                {{"content-type", "multipart/form-data; boundary=B"}});
        if (reply.status != 200) state.SkipWithError("page upload failed");
    }
    state.SetLabel(std::to_string(body.size() / 1000) + " KB page");
}
BENCHMARK(PageUpload)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
