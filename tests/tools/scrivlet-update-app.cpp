// A stand-in application for the update tests: the real updater with the
// tests' release key, a main loop, a quiet host and nothing else. When it
// starts it writes what it is to "<SCRIVLET_UPDATE_REPORT>/<build>.txt": its
// pid, its program, its SCRIVLET_ variables, its open descriptors and whether
// the copy before it was still running. It holds one descriptor open without
// close-on-exec, which the copy after it must not have.

#include "app/AppUpdater.h"
#include "platform/Files.h"
#include "platform/SerialQueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace scrivlet;

namespace {

std::mutex mutex;
std::condition_variable wake;
std::deque<std::function<void()>> work;
bool quit = false;

void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    work.push_back(std::move(fn));
    wake.notify_one();
}

bool running(const std::string& pid) {
    auto stat = files::readAllIfPresent("/proc/" + pid + "/stat");
    if (!stat) return false;
    size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace

int main() {
    const char* reportDir = std::getenv("SCRIVLET_UPDATE_REPORT");
    auto queue = std::make_shared<SerialQueue>("update-app.timers");
    auto scheduler = std::make_shared<QueueScheduler>(*queue);
    auto platform = UpdaterPlatform::live(post, scheduler, [] { quit = true; });
    auto updater = AppUpdater::make(false, platform);

    // Held open across the install: the next copy must not inherit it.
    int held = ::open("/dev/null", O_RDONLY);
    if (reportDir) {
        std::string report = "pid " + std::to_string(::getpid()) + "\nheld " + std::to_string(held) + "\n";
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        report += "exe " + std::string(exe, n > 0 ? size_t(n) : 0) + "\n";
        for (const auto& [name, value] : platform.environment)
            if (name.starts_with("SCRIVLET_")) report += "env " + name + "=" + value + "\n";
        for (const auto& fd : files::listFolder("/proc/self/fd")) report += "fd " + fd + "\n";
        if (auto previous = files::readAllIfPresent(std::string(reportDir) + "/previous-pid"))
            report += std::string("previous ") + (running(*previous) ? "running" : "gone") + "\n";
        report += "summary " + updater->summary() + "\n";
        files::writeAtomic(std::string(reportDir) + "/" + std::to_string(updater->build()) + ".txt", report, 0644);
        files::writeAtomic(std::string(reportDir) + "/previous-pid", std::to_string(::getpid()), 0644);
    }
    updater->observe([&](UpdaterProperty property) {
        if (property == UpdaterProperty::state && reportDir)
            std::fprintf(stderr, "state: %s\n", updater->summary().c_str());
    });
    updater->start();

    std::unique_lock lock(mutex);
    while (!quit) {
        wake.wait(lock, [] { return quit || !work.empty(); });
        while (!work.empty() && !quit) {
            auto fn = std::move(work.front());
            work.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }
    return 0;
}
