#pragma once
// A serial work queue: one asio::io_context run by one thread.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace scrivlet {

namespace detail {
struct TimerTask;
}

// Handle of a delayed or repeating step. cancel() guarantees the step never
// runs if it has not started yet, even when its timer already expired and the
// handler sits in the queue. Copies share one state; a default WorkItem is inert.
class WorkItem {
public:
    WorkItem() = default;
    static WorkItem make();

    void cancel() const;
    bool isCancelled() const;
    bool isValid() const { return state_ != nullptr; }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::function<void()> onCancel;  // stops the underlying timer early
    };
    std::shared_ptr<State> state_;
    friend class SerialQueue;
    friend class ManualScheduler;
    friend struct detail::TimerTask;
};

// Work that throws is reported on stderr and the queue goes on; sync() rethrows
// in the caller instead. The destructor must not run on the queue's own thread.
class SerialQueue {
public:
    // The thread is named after the first 15 bytes of name.
    explicit SerialQueue(std::string name);
    ~SerialQueue();  // stops and joins the thread
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const { return name_; }
    asio::io_context& context() { return context_; }

    // True when called from the queue's own thread.
    bool isCurrent() const;

    void async(std::function<void()> work);
    // Runs work on the queue and waits for it. Throws std::logic_error when
    // called from the queue's own thread (that would deadlock) or after stop().
    void sync(const std::function<void()>& work);
    template <typename T>
    T syncValue(const std::function<T()>& work) {
        T value{};
        sync([&] { value = work(); });
        return value;
    }

    // Negative delays count as zero.
    WorkItem after(std::chrono::milliseconds delay, std::function<void()> work);
    // Runs work every interval (at least 1 ms), first after one interval, until
    // cancelled. Deadlines follow the first one without drift; ticks missed
    // while the queue was busy are skipped, not run in a burst.
    WorkItem every(std::chrono::milliseconds interval, std::function<void()> work);

    // Finishes nothing further: pending work is dropped, the thread joined.
    // Idempotent and safe from any thread. Called from the queue's own thread
    // it only stops the loop after the current step; the join then happens in
    // a later stop() or the destructor on another thread.
    void stop();
    bool isStopped() const { return stopped_.load(); }

private:
    std::string name_;
    asio::io_context context_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::atomic<std::thread::id> threadID_{};
    std::atomic<bool> stopped_{false};

    // Lets WorkItems that outlive the queue cancel safely: they reach the
    // io_context only through this, and it is cleared before the context dies.
    struct Lifeline;
    std::shared_ptr<Lifeline> lifeline_;
    std::mutex joinMutex_;
    // sync() waiters wake when their step finished or the loop has ended.
    std::mutex syncMutex_;
    std::condition_variable syncDone_;
    bool loopEnded_ = false;  // guarded by syncMutex_

    void runLoop();
    WorkItem schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval, std::function<void()> work);
};

}  // namespace scrivlet
