#include "platform/SerialQueue.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace scrivlet {

using SteadyClock = std::chrono::steady_clock;

struct SerialQueue::Lifeline {
    std::mutex mutex;
    asio::io_context* context = nullptr;  // null once the queue is going away
};

namespace {

// Far enough for any real delay, near enough that steady_clock arithmetic
// cannot overflow.
constexpr std::chrono::milliseconds kMaxDelay{std::chrono::hours(24 * 365 * 100)};

std::chrono::milliseconds clampDelay(std::chrono::milliseconds delay, std::chrono::milliseconds floor) {
    if (delay < floor) return floor;
    if (delay > kMaxDelay) return kMaxDelay;
    return delay;
}

void reportFailure(const std::string& queue, const char* what) {
    std::fprintf(stderr, "scrivlet: work on queue %s threw: %s\n", queue.c_str(), what);
}

// Name as shown by ps/top: at most 15 bytes, not ending inside a UTF-8 sequence.
std::string threadName(const std::string& name) {
    if (name.size() <= 15) return name;
    size_t end = 15;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

}  // namespace

namespace detail {

// One delayed or repeating step. Only the queue thread touches the timer: the
// caller creates it, arming and cancelling are dispatched onto the queue.
struct TimerTask : std::enable_shared_from_this<TimerTask> {
    using SteadyClock = std::chrono::steady_clock;
    TimerTask(asio::io_context& context, std::shared_ptr<WorkItem::State> state, std::function<void()> work,
              SteadyClock::duration interval)
        : timer(context), state(std::move(state)), work(std::move(work)), interval(interval) {}

    asio::steady_timer timer;
    std::shared_ptr<WorkItem::State> state;
    std::function<void()> work;
    SteadyClock::duration interval;  // zero for a one-shot step

    void arm(SteadyClock::time_point deadline) {
        if (state->cancelled.load()) return;
        timer.expires_at(deadline);
        timer.async_wait([self = shared_from_this()](const std::error_code& error) { self->fire(error); });
    }

    void fire(const std::error_code& error) {
        // The flag, not the error code, is what makes cancel() reliable: a
        // handler that expired before cancel() was called still sits here.
        if (error || state->cancelled.load()) return;
        if (interval == SteadyClock::duration::zero()) {
            auto step = std::move(work);
            work = nullptr;
            step();
            return;
        }
        // Re-arm first so a throwing step does not end the repetition.
        SteadyClock::time_point next = timer.expiry() + interval;
        SteadyClock::time_point now = SteadyClock::now();
        if (next <= now) next += interval * ((now - next) / interval + 1);
        arm(next);
        work();
    }
};

}  // namespace detail

WorkItem WorkItem::make() {
    WorkItem item;
    item.state_ = std::make_shared<State>();
    return item;
}

void WorkItem::cancel() const {
    if (!state_) return;
    if (state_->cancelled.exchange(true)) return;
    if (state_->onCancel) state_->onCancel();
}

bool WorkItem::isCancelled() const { return state_ && state_->cancelled.load(); }

SerialQueue::SerialQueue(std::string name)
    : name_(std::move(name)),
      guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context_.get_executor())),
      lifeline_(std::make_shared<Lifeline>()) {
    lifeline_->context = &context_;
    thread_ = std::thread([this] { runLoop(); });
    threadID_.store(thread_.get_id());
}

SerialQueue::~SerialQueue() {
    if (isCurrent()) {
        std::fprintf(stderr, "scrivlet: queue %s destroyed on its own thread\n", name_.c_str());
        std::abort();
    }
    stop();
    {
        std::lock_guard<std::mutex> lock(lifeline_->mutex);
        lifeline_->context = nullptr;
    }
    // context_ is destroyed next: pending handlers (and the timers they own)
    // are destroyed while the io_context still exists.
}

void SerialQueue::runLoop() {
    pthread_setname_np(pthread_self(), threadName(name_).c_str());
    for (;;) {
        try {
            context_.run();
            break;
        } catch (const std::exception& e) {
            reportFailure(name_, e.what());
        } catch (...) {
            reportFailure(name_, "unknown exception");
        }
    }
    {
        std::lock_guard<std::mutex> lock(syncMutex_);
        loopEnded_ = true;
    }
    syncDone_.notify_all();
}

bool SerialQueue::isCurrent() const { return threadID_.load() == std::this_thread::get_id(); }

void SerialQueue::async(std::function<void()> work) {
    if (stopped_.load() || !work) return;
    asio::post(context_, std::move(work));
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) throw std::logic_error("SerialQueue::sync called on its own queue " + name_);
    if (stopped_.load()) throw std::logic_error("SerialQueue::sync called after stop on " + name_);
    struct Ticket {
        bool done = false;
        std::exception_ptr error;
    };
    auto ticket = std::make_shared<Ticket>();
    asio::post(context_, [this, ticket, &work] {
        std::exception_ptr error;
        try {
            if (work) work();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(syncMutex_);
            ticket->done = true;
            ticket->error = error;
        }
        syncDone_.notify_all();
    });
    std::unique_lock<std::mutex> lock(syncMutex_);
    // Once the loop has ended the step can never run, so `work` is no longer referenced.
    syncDone_.wait(lock, [&] { return ticket->done || loopEnded_; });
    if (!ticket->done) throw std::logic_error("SerialQueue " + name_ + " stopped before sync work ran");
    if (ticket->error) std::rethrow_exception(ticket->error);
}

WorkItem SerialQueue::after(std::chrono::milliseconds delay, std::function<void()> work) {
    return schedule(clampDelay(delay, std::chrono::milliseconds::zero()), std::chrono::milliseconds::zero(),
                    std::move(work));
}

WorkItem SerialQueue::every(std::chrono::milliseconds interval, std::function<void()> work) {
    interval = clampDelay(interval, std::chrono::milliseconds(1));
    return schedule(interval, interval, std::move(work));
}

WorkItem SerialQueue::schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                               std::function<void()> work) {
    WorkItem item = WorkItem::make();
    if (!work) return item;
    SteadyClock::time_point deadline = SteadyClock::now() + delay;
    auto task = std::make_shared<detail::TimerTask>(context_, item.state_, std::move(work), interval);
    std::weak_ptr<detail::TimerTask> weakTask = task;
    std::weak_ptr<Lifeline> weakLifeline = lifeline_;
    // Stops the timer early so a cancelled step does not linger until its
    // deadline. Runs on the queue; a no-op once the queue is gone.
    item.state_->onCancel = [weakTask, weakLifeline] {
        auto lifeline = weakLifeline.lock();
        if (!lifeline) return;
        std::lock_guard<std::mutex> lock(lifeline->mutex);
        if (!lifeline->context) return;
        asio::dispatch(*lifeline->context, [weakTask] {
            if (auto task = weakTask.lock()) task->timer.cancel();
        });
    };
    if (stopped_.load()) return item;
    asio::dispatch(context_, [task, deadline] { task->arm(deadline); });
    return item;
}

void SerialQueue::stop() {
    // The loop first: once isStopped() answers true, no queued step starts.
    context_.stop();
    stopped_.store(true);
    if (isCurrent()) return;  // joining ourselves would deadlock
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
}

}  // namespace scrivlet
