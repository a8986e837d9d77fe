// The host on its own, for end-to-end tests: settings from the environment as
// the application reads them, then `listening 127.0.0.1:<port>` on standard
// output. Log lines go to standard error. SIGTERM or SIGINT stops it (exit 0).
//
//   scrivlet-test-host [--port N] [--stand-in] [--demo] [--pairing-code] [--connector-token]

#include "host/Host.h"
#include "host/HostSettings.h"
#include "platform/Text.h"

#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// POSIX names this array but leaves its declaration to the program.
extern char** environ;

using namespace scrivlet;

namespace {

// Splits each entry at its first "=", so "A=b=c" gives "A" the value "b=c". Entries without "="
// are skipped, and emplace keeps the first of two entries with the same name.
std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return env;
}

// The claude program as the application finds it: a name without "/" is looked up on PATH.
std::string findProgram(const std::string& name, const std::map<std::string, std::string>& env) {
    // A name with "/" is already a path and is returned without a check that it exists.
    if (name.find('/') != std::string::npos) return name;
    auto path = env.find("PATH");
    if (path == env.end()) return name;
    std::string_view dirs = path->second;
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // The last entry has no colon. Without this case npos + 1 would wrap to 0, dirs would stay
        // whole and the loop would never end.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // Empty and relative entries are passed over, so the result does not depend on the working
        // directory.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // With no match the bare name goes back, the same as when PATH is not set.
    return name;
}

// Returns the exit status so that main can end with it: 2 for bad arguments, against 1 for a host
// that failed.
int usage(const char* problem) {
    std::fprintf(stderr, "scrivlet-test-host: %s\n", problem);
    std::fprintf(stderr, "usage: scrivlet-test-host [--port N] [--stand-in] [--demo] [--pairing-code] [--connector-token]\n");
    return 2;
}

std::mutex logMutex;

// The host gets this as its log function and may call it from several threads; the lock keeps
// lines whole.
void logLine(const std::string& line) {
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // The locale from the environment, as the application's toolkit takes it.
    std::setlocale(LC_ALL, "");
    // Empty means the option was not given, which must differ from 0, a port that can be asked
    // for.
    std::optional<uint16_t> port;
    bool standIn = false;
    bool demo = false;
    bool pairingCode = false;
    bool connectorToken = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port") {
            if (i + 1 >= argc) return usage("--port needs a number");
            auto value = text::parseInt64(argv[++i]);
            // Checked before the cast, which would otherwise turn 65536 into 0.
            if (!value || *value < 0 || *value > 65535) return usage("--port needs a number from 0 to 65535");
            port = static_cast<uint16_t>(*value);
        } else if (arg == "--stand-in") {
            standIn = true;
        } else if (arg == "--demo") {
            demo = true;
        } else if (arg == "--pairing-code") {
            pairingCode = true;
        } else if (arg == "--connector-token") {
            connectorToken = true;
        } else {
            return usage(("unknown option " + std::string(arg)).c_str());
        }
    }

    // Signals are taken by sigwait below; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a connection the other side has closed then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    auto env = environment();
    HostSettings settings = HostSettings::fromEnvironment(env);
    // The option is applied after the environment, so it wins over it.
    if (port) settings.port = *port;
    settings.claudeBin = findProgram(settings.claudeBin, env);

    std::shared_ptr<ScrivletHost> host;
    uint16_t bound = 0;
    try {
        host = ScrivletHost::make(settings, standIn, demo, logLine);
        bound = host->start();
    } catch (const std::exception& e) {
        logLine(std::string("scrivlet-test-host: the host could not start: ") + e.what());
        return 1;
    }

    std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(bound));
    // Standard output is buffered in full when it is a pipe, so a test waiting for this line would
    // not see it without the flush.
    std::fflush(stdout);
    try {
        if (pairingCode) {
            // The host is already running, so the store is reached through sync.
            std::string code = host->sync([&] { return host->store().createPairingCode(600); });
            std::printf("pairing-code %s\n", code.c_str());
            std::fflush(stdout);
        }
        if (connectorToken) {
            std::printf("connector-token %s\n", host->newConnectorToken().c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        logLine(std::string("scrivlet-test-host: ") + e.what());
        // Unlike a failed start, the host is running here and has to be stopped before the exit.
        host->stop();
        return 1;
    }

    int received = 0;
    // A signal that came during the start was blocked and stays pending, so sigwait takes it at
    // once. The set holds two signals, so one that is not SIGINT is SIGTERM.
    sigwait(&stopSignals, &received);
    logLine(std::string("scrivlet-test-host: stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    host->stop();
    host.reset();
    return 0;
}
