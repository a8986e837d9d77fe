/*
 * Exercises SerialQueue, which runs work one step at a time on its own thread, and the WorkItem
 * handles that cancel delayed and repeating steps. The tests run against real threads and timers,
 * so they order events with promises: one to tell that the queue has reached a point, often
 * another to hold it there. A sync() with an empty step serves as a barrier: once it returns, work
 * queued earlier is finished and its results can be read.
 */
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <stdexcept>
#include <vector>

using namespace scrivlet;
using namespace std::chrono_literals;

namespace {

// Generous upper bound for things that should happen within milliseconds.
constexpr auto kPatience = 10s;

// The bounded wait turns a step that never runs into a failed check instead of a test that waits
// forever.
template <typename T>
bool ready(std::future<T>& future) {
    return future.wait_for(kPatience) == std::future_status::ready;
}

TEST(PlatformSerialQueue, RunsWorkInOrderOnItsOwnNamedThread) {
    SerialQueue queue("scrivlet.a-rather-long-queue-name");
    std::vector<int> order;
    // The counter is captured by value because the step may run after the loop has moved on. The
    // vector needs no lock: the steps run one after another, and the sync below waits for them
    // all.
    for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
    std::string name;
    bool current = false;
    queue.sync([&] {
        current = queue.isCurrent();
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
    // Linux allows a thread name 15 characters and a terminator, so the queue's longer name must
    // be cut to fit and not be rejected.
    EXPECT_EQ(name, "scrivlet.a-rath");
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(queue.syncValue<int>([] { return 42; }), 42);
}

TEST(PlatformSerialQueue, SyncRefusesItsOwnThreadAndAStoppedQueue) {
    SerialQueue queue("q");
    std::promise<bool> refused;
    auto result = refused.get_future();
    queue.async([&] {
        try {
            // Waiting here would never end, since the thread that has to run the step is the one
            // waiting for it.
            queue.sync([] {});
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get());
    queue.stop();
    queue.stop();  // idempotent
    EXPECT_TRUE(queue.isStopped());
    EXPECT_THROW(queue.sync([] {}), std::logic_error);
    // After the stop, async() and after() drop their work quietly, while sync() throws, because
    // its caller would otherwise go on believing that the work was done.
    queue.async([] { ADD_FAILURE() << "ran after stop"; });
    queue.after(0ms, [] { ADD_FAILURE() << "ran after stop"; });
}

TEST(PlatformSerialQueue, SyncRethrowsAndThrowingWorkDoesNotEndTheQueue) {
    SerialQueue queue("q");
    // The exception crosses from the queue's thread to the caller. The async step below has no
    // caller waiting for it, so its exception must stay on the queue without ending the thread.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
    queue.async([] { throw std::runtime_error("reported, not fatal"); });
    int value = 0;
    queue.sync([&] { value = 1; });
    EXPECT_EQ(value, 1);
}

TEST(PlatformSerialQueue, SyncWaitingWhenTheQueueStopsThrowsInsteadOfHanging) {
    SerialQueue queue("q");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    queue.async([&] {
        blocking.set_value();
        released.wait();
    });
    // From here on the queue's thread is known to be held, so the sync started below can't run its
    // step yet.
    blocking.get_future().wait();
    auto waiter = std::async(std::launch::async, [&] {
        try {
            queue.sync([] { ADD_FAILURE() << "ran after stop"; });
            return false;
        } catch (const std::logic_error&) {
            return true;
        }
    });
    // stop() gets a thread of its own because it may have to wait for the step that is being held.
    // The loop below relies on isStopped() turning true before that step ends.
    auto stopper = std::async(std::launch::async, [&] { queue.stop(); });
    while (!queue.isStopped()) std::this_thread::yield();
    // Released only once the stop is visible, so the waiting step can't slip in ahead of it.
    // Whether the waiter called sync() before or after the stop, it must get the exception.
    release.set_value();
    ASSERT_TRUE(ready(stopper));
    ASSERT_TRUE(ready(waiter));
    EXPECT_TRUE(waiter.get());
}

TEST(PlatformSerialQueue, StopFromItsOwnThreadDoesNotDeadlock) {
    // Held by pointer so that the queue can be destroyed at a chosen point, from the test's
    // thread.
    auto queue = std::make_unique<SerialQueue>("q");
    std::promise<void> stopped;
    queue->async([&] {
        queue->stop();
        // Reached only if stop() returns while its own step is still running; waiting for the
        // thread to finish here would be waiting for itself.
        stopped.set_value();
    });
    auto done = stopped.get_future();
    ASSERT_TRUE(ready(done));
    queue->async([] { ADD_FAILURE() << "ran after stop"; });
    EXPECT_THROW(queue->sync([] {}), std::logic_error);
    queue.reset();  // joins
}

TEST(PlatformSerialQueue, AfterRunsOnTheQueue) {
    SerialQueue queue("q");
    std::promise<bool> ran;
    // Taken before scheduling, so the measured time can't come out shorter than the delay.
    auto start = std::chrono::steady_clock::now();
    WorkItem item = queue.after(5ms, [&] { ran.set_value(queue.isCurrent()); });
    auto result = ran.get_future();
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
    EXPECT_TRUE(item.isValid());
    EXPECT_FALSE(item.isCancelled());
    item.cancel();  // after it ran: harmless
}

TEST(PlatformSerialQueue, CancelBeforeTheDeadline) {
    SerialQueue queue("q");
    bool ran = false;
    WorkItem item = queue.after(20ms, [&] { ran = true; });
    // Copies refer to the same step: cancelling through the copy must show in the original.
    WorkItem copy = item;
    copy.cancel();
    EXPECT_TRUE(item.isCancelled());
    std::promise<void> later;
    // Due after the cancelled step would have been, so once it has run, a step that was still
    // going to run would have done so.
    queue.after(40ms, [&] { later.set_value(); });
    auto done = later.get_future();
    ASSERT_TRUE(ready(done));
    // Waits for the step that set the promise to end, so the queue is idle when the flag is read.
    queue.sync([] {});
    EXPECT_FALSE(ran);
    // A handle that never belonged to a step: cancelling it does nothing, and it stays invalid.
    WorkItem inert;
    inert.cancel();
    EXPECT_FALSE(inert.isValid());
}

// The timer expires while the queue is busy; cancel() comes after the expiry
// and before the handler gets to run.
TEST(PlatformSerialQueue, CancelAfterExpiryStillPreventsTheStep) {
    SerialQueue queue("q");
    std::atomic<bool> ran{false};
    WorkItem item;
    std::promise<void> release;
    auto released = release.get_future();
    std::promise<void> blocked;
    auto deadline = std::chrono::steady_clock::now() + 1ms;
    auto blocker = std::async(std::launch::async, [&] {
        queue.sync([&] {
            item = queue.after(1ms, [&] { ran = true; });  // armed at once: we are on the queue
            // Set after the handle is assigned, so the test's thread sees the finished assignment
            // when it later cancels.
            blocked.set_value();
            while (std::chrono::steady_clock::now() < deadline + 5ms) std::this_thread::yield();
            released.wait();
        });
    });
    blocked.get_future().wait();
    while (std::chrono::steady_clock::now() < deadline + 10ms) std::this_thread::yield();
    // The queue is still held by the step above, so the expired timer's handler can't have run.
    // Cancelling the timer alone may come too late here; the step has to notice the cancel when
    // its handler runs.
    item.cancel();
    release.set_value();
    ASSERT_TRUE(ready(blocker));
    queue.sync([] {});
    std::promise<void> later;
    queue.after(5ms, [&] { later.set_value(); });
    auto done = later.get_future();
    ASSERT_TRUE(ready(done));
    EXPECT_FALSE(ran);
}

// Two steps expire together, so both handlers are ready to run; the first
// cancels the second, whose handler then runs with no error from asio.
TEST(PlatformSerialQueue, CancelFromAnEarlierStepWithTheSameExpiry) {
    SerialQueue queue("q");
    std::promise<void> release;
    auto released = release.get_future();
    // Holds the queue until both steps are scheduled, which also means that the second handle is
    // assigned before the first step uses it.
    queue.async([&] { released.wait(); });
    bool secondRan = false;
    WorkItem second;
    std::promise<void> firstRan;
    queue.after(1ms, [&] {
        second.cancel();
        firstRan.set_value();
    });
    second = queue.after(1ms, [&] { secondRan = true; });
    std::this_thread::sleep_for(5ms);  // both deadlines pass while the queue is blocked
    release.set_value();
    auto first = firstRan.get_future();
    ASSERT_TRUE(ready(first));
    std::promise<void> later;
    // Queued behind the two expired steps, so by the time it runs the second has had its chance.
    queue.after(5ms, [&] { later.set_value(); });
    auto done = later.get_future();
    ASSERT_TRUE(ready(done));
    EXPECT_FALSE(secondRan);
}

TEST(PlatformSerialQueue, EveryRepeatsUntilCancelled) {
    SerialQueue queue("q");
    int count = 0;
    std::promise<void> third;
    WorkItem item;
    // Scheduling from within the queue keeps the first tick from running until the handle is
    // assigned; the tick cancels through that handle.
    queue.sync([&] {
        item = queue.every(2ms, [&] {
            if (++count == 3) {
                item.cancel();  // from inside its own step
                third.set_value();
            }
        });
    });
    auto done = third.get_future();
    ASSERT_TRUE(ready(done));
    // About ten more intervals, enough for further ticks to show if the cancel had not held.
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(count, 3);

    // Atomic because the test reads it while the queue may still be ticking.
    std::atomic<int> ticks{0};
    std::promise<void> twice;
    WorkItem other = queue.every(1ms, [&] {
        if (++ticks == 2) twice.set_value();
    });
    auto twiceDone = twice.get_future();
    ASSERT_TRUE(ready(twiceDone));
    other.cancel();  // from another thread
    // A tick may be under way when the cancel comes in from this thread. The barrier lets it
    // finish, so the count read next is final.
    queue.sync([] {});
    int seen = ticks;
    std::this_thread::sleep_for(10ms);
    queue.sync([] {});
    EXPECT_EQ(ticks, seen);
}

TEST(PlatformSerialQueue, WorkItemsMayOutliveTheirQueue) {
    // Declared outside the block so that the handles are still there when the queue is gone.
    WorkItem pending, repeating;
    {
        SerialQueue queue("q");
        pending = queue.after(1h, [] { ADD_FAILURE() << "ran"; });
        repeating = queue.every(1h, [] { ADD_FAILURE() << "ran"; });
        // Lets the queue work through what the two calls gave it before it is destroyed. Its
        // destruction must not wait out the hour.
        queue.sync([] {});
    }
    pending.cancel();
    repeating.cancel();
    EXPECT_TRUE(pending.isCancelled());
}

TEST(PlatformSerialQueue, HugeAndNegativeDelays) {
    SerialQueue queue("q");
    // Added to the current time unchecked, this delay would overflow, and a deadline wrapped into
    // the past would run the step at once.
    WorkItem far = queue.after(std::chrono::milliseconds::max(), [] { ADD_FAILURE() << "ran"; });
    std::promise<void> ran;
    // A negative delay counts as already due and is not refused.
    queue.after(-5ms, [&] { ran.set_value(); });
    auto done = ran.get_future();
    EXPECT_TRUE(ready(done));
    far.cancel();
}

}  // namespace
