// Publishing, listeners, event payloads, progress memory and recovery at start.

#include "support/HubFixture.h"

#include <chrono>
#include <memory>

using namespace scrivlet;
using namespace scrivlet::testing;
using Strings = std::vector<std::string>;

namespace {

class HubEventsTest : public HubFixture {};

// MARK: - publish and listeners

TEST_F(HubEventsTest, PublishStoresTheEventAndEveryListenerGetsTheSameRecord) {
    stopListening();
    auto record = hub->publish("request.progress", {{"request_id", "r0"}, {"note", "alone"}});
    EXPECT_EQ(record.id, 1);
    ASSERT_EQ(store->events(0, 10).size(), 1u);
    EXPECT_TRUE(events.empty());

    std::vector<HostEventRecord> a, b;
    auto removeA = hub->subscribe([&](const HostEventRecord& e) { a.push_back(e); });
    auto removeB = hub->subscribe([&](const HostEventRecord& e) { b.push_back(e); });
    record = hub->publish("request.progress", {{"request_id", "r0"}, {"note", "two"}});
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].id, 2);
    EXPECT_EQ(b[0].id, 2);
    EXPECT_EQ(a[0].payload, b[0].payload);
    EXPECT_EQ(a[0].createdAt, b[0].createdAt);

    auto stored = store->events(1, 10);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].payload, a[0].payload);
    EXPECT_EQ(stored[0].createdAt, a[0].createdAt);
    EXPECT_TRUE(logs.empty());
}

TEST_F(HubEventsTest, AnEventThatCannotBeStoredStillReachesListenersWithoutAnID) {
    breakInserts("events");
    auto record = hub->publish("notebook.usage", {{"request_id", "r0"}});
    EXPECT_EQ(record.id, -1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, -1);
    EXPECT_EQ(events[0].type, "notebook.usage");
    EXPECT_EQ(events[0].payload, Json({{"request_id", "r0"}}));
    EXPECT_EQ(logs, Strings{"could not store a notebook.usage event; sent to connected iPads only"});
}

TEST_F(HubEventsTest, DraftsAreNeverStoredOrLogged) {
    requestIn(RequestState::acknowledged);
    hub->draft("r1", "so far");
    hub->draft("r1", "so far");  // not compared with earlier drafts
    breakInserts("events");
    hub->draft("r1", "so far, more");
    EXPECT_EQ(eventLines(), (Strings{"draft so far", "draft so far", "draft so far, more"}));
    for (const auto& e : events) EXPECT_EQ(e.id, -1);
    EXPECT_TRUE(store->events(0, 10).empty());
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(events[0].payload, Json({{"request_id", "r1"}, {"notebook_id", "nb1"}, {"text", "so far"}}));
}

TEST_F(HubEventsTest, RemoversDetachOnceAndDoNothingAfterwardsOrWithoutTheHub) {
    int calls = 0;
    auto remove = hub->subscribe([&](const HostEventRecord&) { ++calls; });
    EXPECT_EQ(hub->listenerCount(), 2u);
    hub->publish("x", Json::object());
    remove();
    remove();
    hub->publish("x", Json::object());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(hub->listenerCount(), 1u);

    // A remover for a listener added after another was removed leaves that other one alone.
    auto later = hub->subscribe([&](const HostEventRecord&) { ++calls; });
    remove();
    EXPECT_EQ(hub->listenerCount(), 2u);

    hub.reset();
    later();
    stopListening();
}

// The pass goes over the listeners present when it starts; listeners change
// the map under it. Run under ASan to catch any use of a freed entry.
TEST_F(HubEventsTest, ListenersMayAddAndRemoveListenersDuringAPass) {
    stopListening();
    Strings calls;
    std::map<std::string, ListenerRemover> removers;
    // Heap-held captures, so a call through a destroyed entry would be seen.
    auto named = [&](std::string name, std::function<void()> action) {
        auto label = std::make_shared<std::string>(std::move(name));
        return [&, label, action](const HostEventRecord&) {
            calls.push_back(*label);
            if (action) action();
        };
    };
    removers["self"] = hub->subscribe(named("self", [&] { removers["self"](); }));
    removers["killer"] = hub->subscribe(named("killer", [&] {
        if (removers["victim"]) removers["victim"]();
        removers["victim"] = nullptr;  // destroys the remover while the pass runs
    }));
    removers["victim"] = hub->subscribe(named("victim", nullptr));
    removers["adder"] = hub->subscribe(named("adder", [&] {
        if (!removers.count("newcomer")) removers["newcomer"] = hub->subscribe(named("newcomer", nullptr));
    }));

    hub->publish("x", Json::object());
    // All four present at the start are called, the victim too; the newcomer is not.
    EXPECT_EQ(calls, (Strings{"self", "killer", "victim", "adder"}));

    calls.clear();
    hub->publish("x", Json::object());
    EXPECT_EQ(calls, (Strings{"killer", "adder", "newcomer"}));
    EXPECT_EQ(hub->listenerCount(), 3u);
}

TEST_F(HubEventsTest, AListenerMayDropTheLastHoldOfItsOwnCaptures) {
    stopListening();
    ListenerRemover remove;
    auto payload = std::make_shared<std::string>("kept alive for the pass");
    std::string seen;
    remove = hub->subscribe([&, payload](const HostEventRecord&) {
        remove();          // erases this very listener from the hub
        seen = *payload;   // its captures must still be alive
    });
    payload.reset();
    hub->publish("x", Json::object());
    EXPECT_EQ(seen, "kept alive for the pass");
    EXPECT_EQ(hub->listenerCount(), 0u);
}

// MARK: - payloads

TEST_F(HubEventsTest, AnAnsweredPageGoesOutInOrderWithItsPayloads) {
    engine->onDeliver = [this](const HostSubmission& s) { hub->markDelivered(s.requestID); };
    submitPage("r1", 4);
    hub->acknowledge("r1");
    hub->progress("r1", "Claude has your page");
    hub->draft("r1", "The ans");
    hub->usage("r1", {{"context_tokens", 425}, {"model", "claude-x"}, {"limits", Json::array()}});
    ASSERT_TRUE(hub->reply("r1", "The answer.", true, std::nullopt, Json::object()));

    EXPECT_EQ(eventLines(), (Strings{"state queued", "state delivered_to_transport", "state acknowledged",
                                     "progress Claude has your page", "draft The ans", "usage", "block 1 final",
                                     "state answered"}));
    EXPECT_EQ(events[3].payload,
              Json({{"request_id", "r1"}, {"notebook_id", "nb1"}, {"note", "Claude has your page"}}));
    EXPECT_EQ(events[5].payload, Json({{"context_tokens", 425},
                                       {"model", "claude-x"},
                                       {"limits", Json::array()},
                                       {"request_id", "r1"},
                                       {"notebook_id", "nb1"}}));
    EXPECT_EQ(events[6].payload, Json({{"request_id", "r1"},
                                       {"notebook_id", "nb1"},
                                       {"revision", 4},
                                       {"seq", 1},
                                       {"markdown", "The answer."},
                                       {"final", true}}));
    EXPECT_EQ(events[7].payload,
              Json({{"request_id", "r1"}, {"notebook_id", "nb1"}, {"revision", 4}, {"state", "answered"}}));

    // A replay sees the same order, without the draft.
    EXPECT_EQ(storedEventLines(), (Strings{"state queued", "state delivered_to_transport", "state acknowledged",
                                           "progress Claude has your page", "usage", "block 1 final",
                                           "state answered"}));
}

TEST_F(HubEventsTest, TheHubsOwnKeysWinOverExtraEntriesAndUsageIDs) {
    requestIn(RequestState::acknowledged, "r1", "nb1", 9);
    hub->reply("r1", "one", false, 2,
               {{"seq", 99}, {"final", true}, {"page", 7}, {"request_id", "evil"}, {"tone", "calm"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json({{"request_id", "r1"},
                                       {"notebook_id", "nb1"},
                                       {"revision", 9},
                                       {"seq", 1},
                                       {"markdown", "one"},
                                       {"final", false},
                                       {"page", 2},
                                       {"tone", "calm"}}));

    events.clear();
    hub->usage("r1", {{"request_id", "other"}, {"notebook_id", "other"}, {"steps", 3}});
    EXPECT_EQ(events[0].payload, Json({{"request_id", "r1"}, {"notebook_id", "nb1"}, {"steps", 3}}));
}

// MARK: - progress memory

TEST_F(HubEventsTest, EqualProgressNotesInARowAreDropped) {
    requestIn(RequestState::acknowledged);
    for (const char* note : {"Reading a", "Reading a", "Searching", "Reading a", "Reading a"}) {
        hub->progress("r1", note);
    }
    EXPECT_EQ(eventLines(), (Strings{"progress Reading a", "progress Searching", "progress Reading a"}));
}

TEST_F(HubEventsTest, ProgressMemoryIsForgottenWhenTheRequestGoesUnknownOrIsRetried) {
    requestIn(RequestState::acknowledged);
    hub->progress("r1", "Reading a");
    hub->reply("r1", "part", false, std::nullopt, Json::object());
    scheduler.advance(std::chrono::seconds(90));
    hub->acknowledge("r1");  // back to life
    hub->progress("r1", "Reading a");
    EXPECT_EQ(eventLines(), (Strings{"progress Reading a", "block 1",
                                     "state unknown: Claude stopped part-way through an answer.",
                                     "state acknowledged", "progress Reading a"}));
}

TEST_F(HubEventsTest, ProgressMemoryIsPerRequest) {
    store->createNotebook("nb2", "other", "headless");
    requestIn(RequestState::acknowledged, "r1");
    requestIn(RequestState::deliveredToTransport, "r2", "nb2");
    hub->progress("r1", "Working");
    hub->progress("r2", "Working");
    EXPECT_EQ(eventLines(), (Strings{"progress Working", "progress Working"}));
}

// MARK: - recovery at start

TEST_F(HubEventsTest, RecoverOnBootSettlesEveryOpenRequestOldestFirst) {
    store->createNotebook("nb2", "b", "headless");
    store->createNotebook("nb3", "c", "headless");
    requestIn(RequestState::acknowledged, "first", "nb1");
    requestIn(RequestState::answered, "done", "nb1");
    requestIn(RequestState::queued, "second", "nb2");
    requestIn(RequestState::failed, "lost", "nb2");
    requestIn(RequestState::deliveredToTransport, "third", "nb3");
    events.clear();

    EXPECT_EQ(hub->recoverOnBoot(), 3);
    const std::string detail = "state unknown: The host restarted before this request finished.";
    EXPECT_EQ(eventLines(), (Strings{detail, detail, detail}));
    Strings ids;
    for (const auto& e : events) ids.push_back(e.payload["request_id"]);
    EXPECT_EQ(ids, (Strings{"first", "second", "third"}));
    for (const char* id : {"first", "second", "third"}) EXPECT_EQ(stateOf(id), RequestState::unknown);
    EXPECT_EQ(stateOf("done"), RequestState::answered);
    EXPECT_EQ(stateOf("lost"), RequestState::failed);

    events.clear();
    EXPECT_EQ(hub->recoverOnBoot(), 0);
    EXPECT_TRUE(events.empty());
}

}  // namespace

// MARK: - a database locked by another program

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(300);

// The store waits kLockWait for a lock; `other` is the second connection
// (another program, as far as the store can tell) that takes it.
class HubLockedDatabaseTest : public HubFixture {
protected:
    HubLockedDatabaseTest() : HubFixture(kLockWait) {}
    void SetUp() override {
        engine->onDeliver = [this](const HostSubmission& s) { hub->markDelivered(s.requestID); };
        submitPage("r1");
        events.clear();
    }
    size_t logsWith(const std::string& text) const {
        return size_t(std::count_if(logs.begin(), logs.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    Database other{dir.file("scrivlet.db")};
};

}  // namespace

// A whole run while the lock is held: the queue waits out one busy time-out,
// not one per write; the tablet still hears everything live; once the lock
// is gone the answer and the events are stored, in order, and the request
// is answered. One log line says what was kept, one that it was stored.
TEST_F(HubLockedDatabaseTest, ARunDuringAnOutsideLockWaitsOnceAndIsStoredAfterwards) {
    other.exec("BEGIN IMMEDIATE");
    auto start = std::chrono::steady_clock::now();
    hub->acknowledge("r1");
    for (int i = 0; i < 20; ++i) {
        // As the engine hands over each chunk of output: one transaction each.
        hub->batch([&] { hub->progress("r1", "Reading file " + std::to_string(i)); });
    }
    hub->usage("r1", {{"input_tokens", 10}});
    EXPECT_TRUE(hub->reply("r1", "the answer", true, std::nullopt, Json::object()));
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, 3 * kLockWait);  // one wait of kLockWait, perhaps a second turn; not one per write

    EXPECT_EQ(events.size(), 22u);  // the state, 20 notes and the usage, live
    EXPECT_EQ(eventLines().front(), "state acknowledged");
    EXPECT_EQ(eventLines().back(), "usage");
    EXPECT_TRUE(store->replies("r1").empty());
    EXPECT_EQ(hub->status()["open"][0]["state"], "acknowledged");  // not failed: the answer is kept
    EXPECT_EQ(logsWith("could not store"), 1u) << ::testing::PrintToString(logs);

    other.exec("COMMIT");
    scheduler.advance(Hub::kStateRetryInterval);
    auto replies = store->replies("r1");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].markdown, "the answer");
    EXPECT_TRUE(replies[0].final);
    EXPECT_EQ(stateOf("r1"), RequestState::answered);
    ASSERT_EQ(events.size(), 24u);
    EXPECT_EQ(eventLines()[22], "block 1 final");
    EXPECT_EQ(eventLines()[23], "state answered");
    EXPECT_GE(events[22].id, 1);
    Strings stored = storedEventLines();
    ASSERT_EQ(stored.size(), 26u);  // the page's two states before the lock, then all of the run in order
    EXPECT_EQ(stored[2], "state acknowledged");
    EXPECT_EQ(stored[3], "progress Reading file 0");
    EXPECT_EQ(stored[22], "progress Reading file 19");
    EXPECT_EQ(stored[23], "usage");
    EXPECT_EQ(stored[24], "block 1 final");
    EXPECT_EQ(stored[25], "state answered");
    EXPECT_EQ(logsWith("could not store"), 1u);
    EXPECT_EQ(logsWith("stored what was kept"), 1u);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// A request failed or cancelled while its answer waits for the store keeps
// its ending; the kept answer goes.
TEST_F(HubLockedDatabaseTest, AnAnswerKeptForTheStoreGoesWhenTheRequestIsCancelled) {
    other.exec("BEGIN IMMEDIATE");
    hub->acknowledge("r1");
    EXPECT_TRUE(hub->reply("r1", "part", false, std::nullopt, Json::object()));
    EXPECT_TRUE(hub->reply("r1", "rest", true, std::nullopt, Json::object()));
    hub->cancel("r1");
    other.exec("ROLLBACK");
    scheduler.advance(Hub::kStateRetryInterval);
    EXPECT_EQ(stateOf("r1"), RequestState::failed);
    EXPECT_TRUE(store->replies("r1").empty());
    EXPECT_EQ(eventLines().back(), "state failed: Cancelled by the owner.");
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// Without a lock elsewhere a failing store is not waited on: the answer
// that cannot be saved fails the request, as before.
TEST_F(HubLockedDatabaseTest, AnAnswerThatCannotBeSavedForAnotherReasonStillFails) {
    hub->acknowledge("r1");
    breakInserts("replies");
    EXPECT_FALSE(hub->reply("r1", "the answer", true, std::nullopt, Json::object()));
    EXPECT_EQ(stateOf("r1"), RequestState::failed);
    EXPECT_EQ(eventLines().back(), "state failed: The host could not save the answer.");
}
