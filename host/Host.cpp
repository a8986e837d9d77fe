#include "host/Host.h"

#include "host/StoreError.h"
#include "kit/Handwriting.h"
#include "platform/ErrorText.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

namespace scrivlet {

// ---------------------------------------------------------------- construction

ScrivletHost::ScrivletHost(HostSettings config, LogFunction log, HostHooks hooks)
    : queue_(std::make_unique<SerialQueue>("scrivlet.host")),
      config_(std::move(config)),
      log_(std::move(log)),
      hooks_(std::move(hooks)) {}

std::shared_ptr<ScrivletHost> ScrivletHost::make(HostSettings config, bool standIn, bool demo, LogFunction log,
                                                 HostHooks hooks) {
    std::shared_ptr<ScrivletHost> host(new ScrivletHost(std::move(config), std::move(log), std::move(hooks)));
    host->build(standIn, demo);
    return host;
}

void ScrivletHost::build(bool standIn, bool demo) {
    scheduler_ = hooks_.scheduler ? hooks_.scheduler : std::make_shared<QueueScheduler>(*queue_);
    store_ = std::make_unique<Store>(config_.dataDir, hooks_.clock ? hooks_.clock : Store::Clock(nowMillis),
                                     hooks_.storeBusyTimeout.value_or(Database::kBusyTimeout));
    // No upload is larger than a request body, so no archived file is either.
    archive_ = std::make_unique<NotebookArchive>(config_.dataDir, static_cast<size_t>(bodyLimit(config_.maxPNGBytes)));

    std::weak_ptr<ScrivletHost> weak = weak_from_this();
    auto forwardLog = [weak](const std::string& line) {
        if (auto self = weak.lock()) self->logLine(line);
    };
    hub_ = Hub::make(*store_, *queue_, *scheduler_, config_.stallTimeout);
    hub_->setLog(forwardLog);
    // Handwriting may first be needed on any thread; the log is the queue's.
    Handwriting::setLog([weak](const std::string& line) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, line] {
            if (auto self = weak.lock()) self->logLine(line);
        });
    });
    headless_ = HeadlessEngine::make(*hub_, config_);

    if (standIn) {
        standIn_ = StandInEngine::make(*hub_, [weak]() -> uint16_t {
            auto self = weak.lock();
            return self ? self->port() : 0;
        });
        hub_->setEngine("headless", standIn_);
    } else if (demo) {
        demo_ = DemoEngine::make(std::weak_ptr<HubCallbacks>(hub_));
        hub_->setEngine("headless", demo_);
    } else {
        hub_->setEngine("headless", headless_);
    }

    connector_ = std::make_unique<Connector>(*store_, *archive_, *hub_, *queue_, forwardLog, config_.codingRoot);
    HTTPServerOptions serverOptions;
    serverOptions.scheduler = scheduler_;
    serverOptions.headCheck = [weak](const HTTPRequest& head, const std::shared_ptr<HTTPResponder>& responder) {
        auto self = weak.lock();
        return self && self->admitsBody(head, responder);
    };
    // A tablet's or the connector's token: such a request keeps its place at
    // the connection cap, and its body is timed by progress alone.
    serverOptions.authenticated = [weak](const HTTPRequest& head) {
        auto self = weak.lock();
        return self && self->holdsToken(head);
    };
    server_ = std::make_shared<HTTPServer>(
        *queue_, bodyLimit(config_.maxPNGBytes),
        [weak](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder) {
            if (auto self = weak.lock()) {
                self->handle(request, responder);
            } else {
                responder->abort();
            }
        },
        std::move(serverOptions));
}

ScrivletHost::~ScrivletHost() {
    if (!queue_) return;
    if (queue_->isCurrent()) {
        // The last owner let go inside a step on the host queue: the loop ends
        // after this step, and a queue cannot join its own thread, so another
        // thread finishes it once this step (with the members) is done.
        queue_->stop();
        std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
    } else {
        queue_->stop();
    }
}

ScrivletHost::DataDirLock::~DataDirLock() {
    if (fd >= 0) ::close(fd);
}

int64_t ScrivletHost::bodyLimit(int64_t maxPNGBytes) {
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    if (maxPNGBytes > top - kBodyAllowance) return top;
    return maxPNGBytes + kBodyAllowance;
}

// ---------------------------------------------------------------- log

void ScrivletHost::logLine(const std::string& line) {
    if (log_) log_(line);
}

LogFunction ScrivletHost::log() {
    if (queue_->isCurrent()) return log_;
    return sync([this] { return log_; });
}

void ScrivletHost::setLog(LogFunction log) {
    if (queue_->isCurrent()) {
        log_ = std::move(log);
        return;
    }
    sync([&] { log_ = std::move(log); });
}

std::string ScrivletHost::escapeForLog(std::string_view text) { return text::escapeForLog(text); }

// ---------------------------------------------------------------- life cycle

void ScrivletHost::lockDataDir() {
    if (dataDirLock_.fd >= 0) return;
    const std::string path = files::join(store_->dataDir(), kLockFileName);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw StoreError("could not lock the data directory " + store_->dataDir() + ": " + errorText(errno));
    }
    // flock belongs to the open file, so two hosts in one process exclude each other too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            throw StoreError("another copy of the host is already using the data directory " + store_->dataDir());
        }
        throw StoreError("could not lock the data directory " + store_->dataDir() + ": " + errorText(error));
    }
    dataDirLock_.fd = fd;
}

uint16_t ScrivletHost::start() {
    if (queue_->isCurrent()) throw std::logic_error("ScrivletHost::start called on the host queue");
    if (started_.exchange(true)) throw StoreError("the host was already started");
    try {
        // Before recovery: a second copy must not touch the running copy's requests.
        lockDataDir();
        sync([this] { removeStaleTemporaryFiles(); });
        sync([this] {
            // Before the requests read unknown: a retry must not run beside an old claude.
            headless_->endRunsLeftBehind();
            const int64_t changed = hub_->recoverOnBoot();
            if (changed > 0) {
                logLine("marked " + std::to_string(changed) + " unfinished request(s) as unknown after restart");
            }
        });
        // A replay takes and frees a page of text at a time; handing each
        // page back to the kernel cost most of a long replay's time.
        memory::keepFreedMemoryUpTo(kHeapKeepsFreedBytes);
        const uint16_t bound = server_->start(config_.port);
        port_.store(bound);
    } catch (...) {
        if (dataDirLock_.fd >= 0) {
            ::close(dataDirLock_.fd);
            dataDirLock_.fd = -1;
        }
        started_.store(false);
        throw;
    }

    std::weak_ptr<ScrivletHost> weak = weak_from_this();
    queue_->async([weak, steps = tidySteps_] {
        if (steps.isCancelled()) return;
        if (auto self = weak.lock()) self->tidy();
    });
    tidyTimer_ = scheduler_->every(kTidyInterval, [weak] {
        if (auto self = weak.lock()) self->tidy();
    });
    return port_.load();
}

// Saves cut short by the death of an earlier run leave their temporary files
// behind. Only once the data directory is locked: no other copy is saving.
void ScrivletHost::removeStaleTemporaryFiles() {
    size_t removed = store_->removeStaleSnapshotFiles() + archive_->removeStaleTemporaryFiles();
    // Through "." so that a data directory the owner made a link is still read.
    removed += files::removeFilesNamed(files::join(store_->dataDir(), "."), [](std::string_view name) {
        return files::atomicWriteTarget(name) == kDiagnosticsFileName;
    });
    if (removed > 0) logLine("removed " + std::to_string(removed) + " temporary file(s) of unfinished saves");
}

void ScrivletHost::tidy() { tidySlice(store_->now(), PruneResult{}); }

// A slice a turn: a store with years of pictures and events due must not
// hold the requests queued behind the tidy. Every slice cuts off at the
// same time, so nothing that falls due meanwhile goes in this tidy.
void ScrivletHost::tidySlice(int64_t now, PruneResult sofar) {
    const PruneSlice slice = store_->pruneSlice(config_.snapshotDays, config_.eventDays, now,
                                                Store::kPruneSlicePictures, Store::kPruneSliceEvents);
    sofar.snapshots += slice.removed.snapshots;
    sofar.events += slice.removed.events;
    if (!slice.finished) {
        // Once stopped, the rest waits for the next start. The step then does
        // not even take hold of the host: were it the last to let go, the
        // process could end while it still ran.
        std::weak_ptr<ScrivletHost> weak = weak_from_this();
        queue_->async([weak, steps = tidySteps_, now, sofar] {
            if (steps.isCancelled()) return;
            if (auto self = weak.lock()) self->tidySlice(now, sofar);
        });
        return;
    }
    if (sofar.snapshots < 1 && sofar.events < 1) return;
    logLine("tidied " + std::to_string(sofar.snapshots) + " old snapshot(s) and " + std::to_string(sofar.events) +
            " old event(s)");
}

void ScrivletHost::stop() {
    tidyTimer_.cancel();
    tidySteps_.cancel();
    // Behind a slice in progress: once this returns, no slice runs or will.
    sync([this] {
        headless_->stop();
        server_->stop();
    });
}

uint16_t ScrivletHost::restartServing() {
    sync([this] { server_->stop(); });
    uint16_t bound = 0;
    try {
        bound = server_->start(port_.load());
    } catch (const std::exception&) {
        bound = server_->start(0);
    }
    port_.store(bound);
    return bound;
}

std::string ScrivletHost::newConnectorToken() {
    return sync([this] { return connector_->newConnectorToken(); });
}

int64_t ScrivletHost::signOutDevices() {
    return sync([this] {
        int64_t revoked = store_->revokeTokens(std::nullopt);
        auto streams = std::move(eventStreams_);
        eventStreams_.clear();
        for (const auto& weak : streams)
            if (auto stream = weak.lock()) stream->close();
        return revoked;
    });
}

}  // namespace scrivlet
