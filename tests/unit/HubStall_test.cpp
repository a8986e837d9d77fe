// The stall check after a block that is not final, on virtual time.

#include "support/HubFixture.h"

#include <chrono>
#include <functional>
#include <vector>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// The complete line eventLines() gives for a stall, state and detail together, so a changed detail
// text fails these tests as well.
const std::string kStalled = "state unknown: Claude stopped part-way through an answer.";

// Starts its tests with "r1" delivered but not yet acknowledged, which is why the first block here
// is preceded by "state acknowledged". The lines of the submission itself are cleared.
class HubStallTest : public HubFixture {
protected:
    void SetUp() override {
        // Set before the page is submitted, because the delivery happens during the submission and
        // would otherwise go unreported.
        engine->onDeliver = [this](const HostSubmission& s) { hub->markDelivered(s.requestID); };
        submitPage("r1");
        events.clear();
    }
    bool block(const std::string& markdown, bool final = false) {
        return hub->reply("r1", markdown, final, std::nullopt, Json::object());
    }
};

TEST_F(HubStallTest, SilenceAfterANonFinalBlockMakesTheRequestUnknown) {
    ASSERT_TRUE(block("part one"));
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "block 1"}));

    // The wait is 90 s. At 89,999 ms the request is still acknowledged, and the next millisecond
    // ends it, so the limit itself counts as expired.
    scheduler.advance(89'999ms);
    EXPECT_EQ(stateOf("r1"), RequestState::acknowledged);
    scheduler.advance(1ms);
    EXPECT_EQ(stateOf("r1"), RequestState::unknown);
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "block 1", kStalled}));
    EXPECT_FALSE(hub->hasStallTimer("r1"));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(HubStallTest, ASecondBlockRestartsTheWait) {
    block("one");
    scheduler.advance(60s);
    block("two");
    // One pending item shows that the second block replaced the first check instead of adding
    // another.
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    scheduler.advance(60s);  // 120 s after the first block, 60 s after the second
    EXPECT_EQ(stateOf("r1"), RequestState::acknowledged);
    // 60 s + 30 s completes the 90 s counted from the second block.
    scheduler.advance(30s);
    EXPECT_EQ(stateOf("r1"), RequestState::unknown);
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "block 1", "block 2", kStalled}));
}

TEST_F(HubStallTest, AFinalBlockLeavesNoCheckBehind) {
    block("one");
    block("done", true);
    EXPECT_FALSE(hub->hasStallTimer("r1"));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    scheduler.advance(1h);
    EXPECT_EQ(stateOf("r1"), RequestState::answered);
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "block 1", "block 2 final", "state answered"}));
}

TEST_F(HubStallTest, ProgressAndDraftsDoNotRearmTheCheck) {
    block("one");
    scheduler.advance(50s);
    hub->progress("r1", "Reading a file");
    hub->draft("r1", "more text");
    // 50 s + 40 s is 90 s after the block. Had the note or the draft restarted the wait at 50 s,
    // the check would be due at 140 s and the request would still be acknowledged here.
    scheduler.advance(40s);
    EXPECT_EQ(stateOf("r1"), RequestState::unknown);
    EXPECT_EQ(eventLines().back(), kStalled);
}

TEST_F(HubStallTest, FailAndCancelStopTheCheck) {
    block("one");
    hub->fail("r1", "Claude crashed.");
    // Failing the request takes the check off the scheduler at once, so the failure stays the last
    // line however far time moves.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    scheduler.advance(2min);
    EXPECT_EQ(eventLines().back(), "state failed: Claude crashed.");
}

TEST_F(HubStallTest, AStalledRequestComesBackWithAFinalBlock) {
    block("one");
    scheduler.advance(90s);
    ASSERT_EQ(stateOf("r1"), RequestState::unknown);
    events.clear();
    ASSERT_TRUE(block("the rest", true));
    // Numbering goes on across the stall: the earlier block is kept as 1, and this one revives the
    // request before it is published as 2.
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "block 2 final", "state answered"}));
    EXPECT_EQ(stateOf("r1"), RequestState::answered);
}

TEST_F(HubStallTest, ACheckFindsTheRequestNoLongerAcknowledgedAndDoesNothing) {
    block("one");
    // Writing straight to the store leaves the hub's check armed. When it fires it has to go by
    // the stored state, publish nothing and still drop its own timer entry.
    store->setState("r1", RequestState::answered);  // moved on without the hub's knowledge
    scheduler.advance(90s);
    EXPECT_EQ(stateOf("r1"), RequestState::answered);
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "block 1"}));
    EXPECT_FALSE(hub->hasStallTimer("r1"));
}

TEST_F(HubStallTest, ACheckAfterTheHubIsGoneDoesNothing) {
    block("one");
    stopListening();
    hub.reset();
    // The scheduler and the store outlive the hub. Time passing must not reach into the destroyed
    // hub, so the stored state stays as it was.
    scheduler.advance(90s);
    EXPECT_EQ(stateOf("r1"), RequestState::acknowledged);
}

TEST_F(HubStallTest, TheStallTimeoutComesFromConstruction) {
    // A second hub on the same store and scheduler. The timeout is in seconds and keeps its
    // fraction: 1.5 becomes 1500 ms, so 1499 ms is one short.
    auto quick = Hub::make(*store, queue, scheduler, 1.5);
    ASSERT_TRUE(quick->reply("r1", "part", false, std::nullopt, Json::object()));
    scheduler.advance(1499ms);
    EXPECT_EQ(stateOf("r1"), RequestState::acknowledged);
    scheduler.advance(1ms);
    EXPECT_EQ(stateOf("r1"), RequestState::unknown);
}

// A scheduler whose items still run after they were cancelled, as a handler
// that had already expired and sat in the queue would.
class LateScheduler final : public Scheduler {
public:
    // The returned item has no link to the stored work, so cancelling it cannot stop the work. The
    // delay is ignored; the tests choose the moment by calling run() or runAll().
    WorkItem after(std::chrono::milliseconds, std::function<void()> work) override {
        work_.push_back(std::move(work));
        return WorkItem::make();
    }
    WorkItem every(std::chrono::milliseconds, std::function<void()> work) override {
        work_.push_back(std::move(work));
        return WorkItem::make();
    }
    // The entry stays in the list, so later indexes do not shift; an index beyond the list throws.
    void run(size_t index) { work_.at(index)(); }
    void runAll() {
        // The list is moved out first, so work that schedules more does not change the vector
        // being looped over; the new items wait for the next run.
        auto work = std::move(work_);
        work_.clear();
        for (auto& w : work) w();
    }
    size_t size() const { return work_.size(); }

private:
    std::vector<std::function<void()>> work_;
};

class HubLateStallTest : public HubFixture {
protected:
    LateScheduler late;
    // Declared after the scheduler it refers to, so it is built later and destroyed earlier.
    std::shared_ptr<Hub> lateHub = Hub::make(*store, queue, late, 90);
    void SetUp() override {
        // Events of this hub go into the fixture's list, which lets eventLines() read them.
        lateHub->subscribe([this](const HostEventRecord& e) { events.push_back(e); });
        requestIn(RequestState::acknowledged, "r1");
    }
};

TEST_F(HubLateStallTest, AReplacedCheckThatStillFiresDoesNothing) {
    lateHub->reply("r1", "one", false, std::nullopt, Json::object());
    lateHub->reply("r1", "two", false, std::nullopt, Json::object());
    // Both checks are still there because cancelling the first did not remove it.
    ASSERT_EQ(late.size(), 2u);
    events.clear();
    late.run(0);  // the first check was replaced: it must not end the new wait early
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(lateHub->hasStallTimer("r1"));
    late.run(1);
    EXPECT_EQ(eventLines(), Strings{kStalled});
    EXPECT_FALSE(lateHub->hasStallTimer("r1"));
}

TEST_F(HubLateStallTest, ACheckThatFiresAfterCancellationDoesNothing) {
    // Two endings that cancel a check, a cancellation and a final block, go through the same
    // steps.
    for (auto settle : {std::function<void()>([&] { lateHub->cancel("r1"); }),
                        std::function<void()>([&] { lateHub->reply("r1", "end", true, std::nullopt, Json::object()); })}) {
        store->db().exec("DELETE FROM replies; DELETE FROM submissions;");
        requestIn(RequestState::acknowledged, "r1");
        lateHub->reply("r1", "one", false, std::nullopt, Json::object());
        settle();
        // The request is revived as acknowledged: only the check's own guard can stop it now.
        store->setState("r1", RequestState::acknowledged);
        events.clear();
        // Running the list also empties it, so the second round starts without the first round's
        // check.
        late.runAll();
        // The message is built only on failure, when there is an event, so front() is not called
        // on an empty list.
        EXPECT_TRUE(events.empty()) << eventLines().front();
        EXPECT_EQ(stateOf("r1"), RequestState::acknowledged);
    }
}

}  // namespace
