/*
 * Gathers the file layer's steps in the order they are reported, for a test to compare with the
 * order it expects. Building a log installs the watcher and destroying it removes the watcher; a
 * mutex lets steps arrive while the test reads or clears.
 */
#pragma once
// Records the steps the file layer takes to make writes durable, from any
// thread, while it lives.

#include "platform/Files.h"

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace scrivlet::testing {

struct DurableStepRecord {
    files::DurableStep step;
    std::string path;
    bool operator==(const DurableStepRecord&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DurableStepRecord& s) {
    // Indexed by the enum's value, so the names must follow the order of files::DurableStep, and a
    // new step needs a name here.
    static const char* names[] = {"written", "flushedData", "renamed", "flushedFolder"};
    return out << names[static_cast<int>(s.step)] << " " << s.path;
}

class DurableStepLog {
public:
    DurableStepLog() {
        // The watcher holds this object's address, which is why a log cannot be copied.
        files::watchDurableSteps([this](files::DurableStep step, const std::string& path) {
            std::lock_guard lock(mutex_);
            steps_.push_back({step, path});
        });
    }
    ~DurableStepLog() { files::watchDurableSteps(nullptr); }
    DurableStepLog(const DurableStepLog&) = delete;
    DurableStepLog& operator=(const DurableStepLog&) = delete;

    std::vector<DurableStepRecord> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        steps_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<DurableStepRecord> steps_;
};

}  // namespace scrivlet::testing
