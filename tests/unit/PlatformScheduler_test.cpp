/*
 * Checks two schedulers and the time helpers beside them. ManualScheduler has a clock that moves
 * only when a test calls advance(), so order and timing can be compared exactly; QueueScheduler
 * runs on a real SerialQueue, so its test waits on futures instead. The last tests cover turning
 * seconds into a bounded delay and reading the wall clock.
 */
#include "platform/Scheduler.h"
#include "platform/Time.h"
#include "support/ManualScheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>

using namespace scrivlet;
using namespace std::chrono_literals;

namespace {

TEST(PlatformScheduler, ManualRunsDueItemsInDeadlineThenSchedulingOrder) {
    ManualScheduler scheduler;
    std::string log;
    // The returned WorkItem is dropped here, and the item still runs: letting go of the handle
    // does not cancel it.
    scheduler.after(30ms, [&] { log += "c"; });
    scheduler.after(10ms, [&] { log += "a"; });
    scheduler.after(20ms, [&] { log += "b1"; });
    scheduler.after(20ms, [&] { log += "b2"; });
    scheduler.after(31ms, [&] { log += "late"; });
    EXPECT_EQ(scheduler.pendingCount(), 5u);
    scheduler.advance(9ms);
    EXPECT_EQ(log, "");
    // 9 + 21 brings the clock to 30ms, and an item due exactly at the end of the span is run, so
    // "c" is included and the 31ms item is not.
    scheduler.advance(21ms);
    EXPECT_EQ(log, "ab1b2c");
    EXPECT_EQ(scheduler.now(), 30ms);
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    scheduler.advance(1ms);
    EXPECT_EQ(log, "ab1b2clate");
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(PlatformScheduler, ManualRunsItemsScheduledByRunningItemsWithinTheSpan) {
    ManualScheduler scheduler;
    std::vector<std::pair<std::string, int64_t>> log;
    auto note = [&](std::string what) { log.emplace_back(std::move(what), scheduler.now().count()); };
    scheduler.after(10ms, [&] {
        note("first");
        // Delays count from the time of the running item, not from the end of the span: this one
        // is due at 10 + 5 = 15ms, although advance() is on its way to 30ms.
        scheduler.after(5ms, [&] { note("chained"); });
        scheduler.after(0ms, [&] { note("immediate"); });
        scheduler.after(50ms, [&] { note("beyond"); });
    });
    scheduler.after(12ms, [&] { note("between"); });
    scheduler.advance(30ms);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"first", 10}, {"immediate", 10}, {"between", 12}, {"chained", 15}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(scheduler.now(), 30ms);
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    // Ends at 60ms, exactly when the item scheduled at 10ms with a 50ms delay is due.
    scheduler.advance(30ms);
    EXPECT_EQ(log.back(), (std::pair<std::string, int64_t>{"beyond", 60}));
}

TEST(PlatformScheduler, ManualNeverRunsCancelledItems) {
    ManualScheduler scheduler;
    int ran = 0;
    WorkItem early = scheduler.after(5ms, [&] { ++ran; });
    WorkItem victim;
    // The victim is captured by reference because its handle is assigned only on the next line.
    // This item was scheduled first, so it runs first at 10ms.
    scheduler.after(10ms, [&] { victim.cancel(); });
    victim = scheduler.after(10ms, [&] { ++ran; });  // same deadline, cancelled by the item before it
    early.cancel();
    // Three items were scheduled and one cancelled, so a cancelled item stops counting at once,
    // before its deadline comes up.
    EXPECT_EQ(scheduler.pendingCount(), 2u);
    scheduler.advance(100ms);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(PlatformScheduler, ManualRepeatsEveryIntervalUntilCancelled) {
    ManualScheduler scheduler;
    std::vector<int64_t> at;
    WorkItem item = scheduler.every(10ms, [&] { at.push_back(scheduler.now().count()); });
    scheduler.advance(35ms);
    EXPECT_EQ(at, (std::vector<int64_t>{10, 20, 30}));
    // A repeating item counts as one pending item, however often it has run.
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    item.cancel();
    scheduler.advance(100ms);
    EXPECT_EQ(at.size(), 3u);
    EXPECT_EQ(scheduler.pendingCount(), 0u);

    int count = 0;
    WorkItem self;
    // The callback reaches its own handle by reference, as the handle exists only once every() has
    // returned. Without the cancel there would be ten runs in the 10ms below.
    self = scheduler.every(1ms, [&] {
        if (++count == 2) self.cancel();
    });
    scheduler.advance(10ms);
    EXPECT_EQ(count, 2);
}

TEST(PlatformScheduler, ManualRunDueRunsWhatIsDueNow) {
    ManualScheduler scheduler;
    std::string log;
    scheduler.after(0ms, [&] {
        log += "a";
        scheduler.after(0ms, [&] { log += "b"; });
        scheduler.after(1ms, [&] { log += "c"; });
    });
    EXPECT_EQ(log, "");  // nothing runs inside after()
    // "b" is added while the call is running and is due at the same moment, so it runs too. "c" is
    // 1ms away and stays pending, because runDue() leaves the clock where it is.
    scheduler.runDue();
    EXPECT_EQ(log, "ab");
    EXPECT_EQ(scheduler.now(), 0ms);
    EXPECT_EQ(scheduler.pendingCount(), 1u);
}

TEST(PlatformScheduler, QueueSchedulerRunsOnTheQueue) {
    SerialQueue queue("q");
    QueueScheduler scheduler(queue);
    std::promise<bool> ran;
    // Answers from inside the callback, the only place where isCurrent() can show which thread ran
    // it.
    scheduler.after(1ms, [&] { ran.set_value(queue.isCurrent()); });
    auto result = ran.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    std::promise<void> ticked;
    int ticks = 0;
    WorkItem item = scheduler.every(1ms, [&] {
        // Set on exactly the second tick, since more may follow before the cancel and setting a
        // promise twice throws.
        if (++ticks == 2) ticked.set_value();
    });
    auto done = ticked.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    item.cancel();
}

TEST(PlatformScheduler, ClampedMilliseconds) {
    // The upper bound: 315,576,000 seconds, or 315,576,000,000ms. In nanoseconds that is about
    // 3.2e17, well within an int64_t.
    const auto tenYears = std::chrono::milliseconds(static_cast<int64_t>(10 * 365.25 * 24 * 3600) * 1000);
    // Fractions of a millisecond are dropped, so 0.0004 seconds gives 0. Negative values and NaN
    // also give 0, and values too large are held at the bound.
    const std::pair<double, std::chrono::milliseconds> cases[] = {
        {1.5, 1500ms},
        {0.0004, 0ms},
        {20, 20000ms},
        {0, 0ms},
        {-1, 0ms},
        {std::nan(""), 0ms},
        {-std::numeric_limits<double>::infinity(), 0ms},
        {std::numeric_limits<double>::infinity(), tenYears},
        {1e300, tenYears},
    };
    for (auto [seconds, expected] : cases) EXPECT_EQ(clampedMilliseconds(seconds), expected) << seconds;
    // Safe to add to a steady_clock time point.
    auto later = std::chrono::steady_clock::now() + clampedMilliseconds(1e300);
    EXPECT_GT(later, std::chrono::steady_clock::now());
}

TEST(PlatformScheduler, WallClockStamps) {
    using namespace std::chrono;
    int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Read between two direct readings of the same clock, so the stamp must lie between them.
    // Equality is allowed because all three may fall in one millisecond.
    int64_t stamp = nowMillis();
    double since2001 = nowSince2001();
    int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_NEAR(since2001, static_cast<double>(stamp) / 1000.0 - kSecondsFrom1970To2001, 1.0);
    EXPECT_GT(since2001, 7e8);  // after 2023
}

}  // namespace
