// A bench-only server: the host's HTTP server with one route that answers
// GET /json with a small JSON reply. Prints "listening on <port>" and runs
// until SIGINT or SIGTERM. Usage: bench_http_server [port]

#include "host/HTTPServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

using namespace scrivlet;

int main(int argc, char** argv) {
    uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;
    // Block the signals before the queue thread starts, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const Json reply = {{"ok", true}, {"service", "scrivlet"}, {"version", 1}, {"paired", 2}};
    SerialQueue queue("bench.http");
    auto server = std::make_shared<HTTPServer>(
        queue, 1 << 20, [&reply](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder) {
            if (request.method == "GET" && request.path == "/json") {
                responder->json(200, reply);
            } else {
                responder->error(404, "not_found", "No such route.");
            }
        });
    try {
        port = server->start(port);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_http_server: %s\n", error.what());
        return 1;
    }
    std::printf("listening on %u\n", port);
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    queue.sync([&] {
        server->stop();
        server.reset();
    });
    return 0;
}
