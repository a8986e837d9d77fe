#pragma once
// The hub's engine-facing callbacks, recorded as lines, over a real store in a
// temporary folder, a real host queue and a scheduler on virtual time.
//   "delivered <id>", "ack <id>", "progress <id> <note>", "draft <id> <text>",
//   "reply <id> final <markdown>", "fail <id> <sentence>", "usage <id> <json>",
//   "log <line>"

#include "host/Hub.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace scrivlet::testing {

class RecordingHub final : public HubCallbacks {
public:
    // The data folder is named dataName inside a temporary folder.
    explicit RecordingHub(const std::string& dataName = "data") : store_(dir_.file(dataName)) {}
    ~RecordingHub() override { queue_.stop(); }

    void markDelivered(const std::string& id) override { record("delivered " + id); }
    void acknowledge(const std::string& id) override { record("ack " + id); }
    void progress(const std::string& id, const std::string& note) override { record("progress " + id + " " + note); }
    void draft(const std::string& id, const std::string& text) override { record("draft " + id + " " + text); }
    bool reply(const std::string& id, const std::string& markdown, bool final, std::optional<int64_t> page,
               const Json& extra) override {
        record("reply " + id + (final ? " final " : " ") + markdown + (page ? " page" : "") +
               (extra.empty() ? "" : " " + extra.dump()));
        return true;
    }
    void fail(const std::string& id, const std::string& sentence) override { record("fail " + id + " " + sentence); }
    void usage(const std::string& id, const Json& payload) override { record("usage " + id + " " + payload.dump()); }
    SerialQueue& queue() override { return queue_; }
    Scheduler& scheduler() override { return scheduler_; }
    Store& store() override { return store_; }
    void log(const std::string& line) override { record("log " + line); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Waits (on real time, for real processes) until some line starts with prefix.
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return waitUntil([&](const std::vector<std::string>& lines) {
            for (const auto& line : lines)
                if (line.starts_with(prefix)) return true;
            return false;
        }, limit);
    }
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(lines_); });
    }
    // Moves virtual time on the host queue, where the engine's timers belong.
    void advance(std::chrono::milliseconds span) {
        queue_.sync([&] { scheduler_.advance(span); });
    }
    void onQueue(const std::function<void()>& work) { queue_.sync(work); }
    ManualScheduler& manualScheduler() { return scheduler_; }

private:
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }

    TempDir dir_;
    Store store_;
    ManualScheduler scheduler_;
    SerialQueue queue_{"scrivlet.host.test"};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace scrivlet::testing
