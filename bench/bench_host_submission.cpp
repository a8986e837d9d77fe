// A 12 MiB page submitted over loopback to the test host (stand-in engine):
// the time from the first byte sent to the 202 reply, and the host's peak
// resident memory against the body's size (aim: below three times the body).
//
// Counters: body_MiB, rss_before_MiB (the host's peak before any page),
// rss_peak_MiB (after the pages), growth_over_body (the difference over the body).

#include "platform/Files.h"
#include "support/HostHarness.h"
#include "support/Paths.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// VmHWM (peak resident set) of a process, in bytes.
double peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    }
    return 0;
}

void BM_SubmitTwelveMiBPage(benchmark::State& state) {
    TempDir dir;
    files::mkdirs(dir.file("coding"));
    ChildProgram host(binDir() + "/scrivlet-test-host", {"--port", "0", "--stand-in", "--pairing-code"},
                      {{"SCRIVLET_DATA_DIR", dir.file("data")}, {"SCRIVLET_CODING_ROOT", dir.file("coding")}});
    if (!host.waitForText("pairing-code ")) {
        state.SkipWithError("the test host did not start");
        return;
    }
    host.waitForOutput([](const std::string& out) { return out.ends_with("\n"); });
    const std::string out = host.output();
    const auto port = static_cast<uint16_t>(std::stoi(out.substr(out.find(':') + 1)));
    const std::string code = out.substr(out.find("pairing-code ") + 13, 6);
    RawReply paired = exchangeOne(port, "POST", "/api/pair", Json{{"code", code}}.dump());
    const std::string token = Json::parse(paired.body)["token"];
    const std::map<std::string, std::string> auth{{"authorization", "Bearer " + token}};

    const size_t pngBytes = 12 * 1'048'576;  // the default limit, exactly
    const std::string png = pngHead(4000, 3000, pngBytes);
    const double before = peakResidentBytes(host.pid());
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = "nb" + std::to_string(++n);
        exchangeOne(port, "PUT", "/api/notebooks/" + id, "{}", auth);
        const std::string body = multipartBody(submissionForm("r" + std::to_string(n), id, png));
        std::string bytes = "POST /api/submissions HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + token +
                            "\r\ncontent-type: multipart/form-data; boundary=XyZ\r\ncontent-length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        StreamClient client(port, bytes);
        client.readUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
                         std::chrono::seconds(30));
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (client.received().rfind("HTTP/1.1 202", 0) != 0) {
            state.SkipWithError(("not accepted: " + client.received().substr(0, 200)).c_str());
            break;
        }
    }
    const double peak = peakResidentBytes(host.pid());
    state.counters["body_MiB"] = static_cast<double>(pngBytes) / 1'048'576;
    state.counters["rss_before_MiB"] = before / 1'048'576;
    state.counters["rss_peak_MiB"] = peak / 1'048'576;
    state.counters["growth_over_body"] = (peak - before) / static_cast<double>(pngBytes);
    host.terminate();
    host.waitForExit();
}

}  // namespace

BENCHMARK(BM_SubmitTwelveMiBPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
