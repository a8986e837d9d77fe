#pragma once
// A serial work queue: one asio::io_context run by one thread.

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace scrivlet {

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
};

class SerialQueue {
public:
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

    WorkItem after(std::chrono::milliseconds delay, std::function<void()> work);
    // Runs work every interval, first after one interval, until cancelled.
    WorkItem every(std::chrono::milliseconds interval, std::function<void()> work);

    // Finishes nothing further: pending work is dropped, the thread joined.
    // Idempotent; must not be called from the queue's own thread.
    void stop();

private:
    std::string name_;
    asio::io_context context_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::atomic<std::thread::id> threadID_{};
    std::atomic<bool> stopped_{false};
};

}  // namespace scrivlet
