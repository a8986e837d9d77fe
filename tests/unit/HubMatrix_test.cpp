// Every engine callback against every request state: the state it leaves
// and exactly the events it publishes.

#include "support/HubFixture.h"

#include <algorithm>
#include <array>
#include <functional>

using namespace scrivlet;
using namespace scrivlet::testing;
using Strings = std::vector<std::string>;

namespace {

// Pairs one hub call with the label that expected() branches on. The label is also the trace text
// of a failing pass, so a renamed or added row needs a matching branch in expected(), or the
// matrix reports a failure there.
struct Callback {
    const char* name;
    std::function<void(Hub&)> call;
};

// The rows act on "r1", the id the matrix inserts, and their texts, such as "Boom." and "So far",
// come back word for word in the lines expected() builds. Change both together.
const Callback kCallbacks[] = {
    {"markDelivered", [](Hub& hub) { hub.markDelivered("r1"); }},
    {"acknowledge", [](Hub& hub) { hub.acknowledge("r1"); }},
    {"progress", [](Hub& hub) { hub.progress("r1", "Reading main.cpp"); }},
    {"draft", [](Hub& hub) { hub.draft("r1", "So far"); }},
    {"reply", [](Hub& hub) { hub.reply("r1", "part", false, std::nullopt, Json::object()); }},
    {"reply final", [](Hub& hub) { hub.reply("r1", "all", true, std::nullopt, Json::object()); }},
    {"fail", [](Hub& hub) { hub.fail("r1", "Boom."); }},
    {"usage", [](Hub& hub) { hub.usage("r1", Json{{"context_tokens", 5}}); }},
};

// The lines use the wording of eventLines(), in publishing order. An empty list is a claim too:
// the callback must publish nothing.
struct Outcome {
    RequestState state;
    Strings events;
};

using S = RequestState;
// A state added to the enum is not picked up by itself. It needs an entry here, a larger array
// size and a decision in expected().
constexpr std::array<RequestState, 7> kStates = {S::saved,    S::queued, S::deliveredToTransport, S::acknowledged,
                                                 S::answered, S::failed, S::unknown};

// What each callback does from each state, in the order of kStates.
Outcome expected(const std::string& callback, RequestState from) {
    // Saved, queued and unknown are neither settled nor working. From these three a progress note
    // or draft is dropped, yet a reply or a failure is still accepted.
    const bool settled = from == S::answered || from == S::failed;
    const bool working = from == S::deliveredToTransport || from == S::acknowledged;
    const Outcome unchanged{from, {}};
    if (callback == "markDelivered") {
        return from == S::queued ? Outcome{S::deliveredToTransport, {"state delivered_to_transport"}} : unchanged;
    }
    if (callback == "acknowledge") {
        // Unknown is included because a late acknowledgement revives such a request. Acknowledged
        // is not, so a repeated acknowledgement publishes nothing.
        return (from == S::queued || from == S::deliveredToTransport || from == S::unknown)
                   ? Outcome{S::acknowledged, {"state acknowledged"}}
                   : unchanged;
    }
    if (callback == "progress") return working ? Outcome{from, {"progress Reading main.cpp"}} : unchanged;
    if (callback == "draft") return working ? Outcome{from, {"draft So far"}} : unchanged;
    if (callback == "reply" || callback == "reply final") {
        if (settled) return unchanged;
        Strings lines;
        // A block implies an acknowledgement. A final block from queued gives "state
        // acknowledged", "block 1 final", "state answered"; from acknowledged the first line is
        // absent.
        if (from != S::acknowledged) lines.push_back("state acknowledged");
        if (callback == "reply") {
            lines.push_back("block 1");
            return {S::acknowledged, lines};
        }
        lines.push_back("block 1 final");
        lines.push_back("state answered");
        return {S::answered, lines};
    }
    if (callback == "fail") return settled ? unchanged : Outcome{S::failed, {"state failed: Boom."}};
    // Usage is published even for a settled request and leaves the state as it was.
    if (callback == "usage") return {from, {"usage"}};
    // A label without a branch fails the test but still returns a value, so the remaining passes
    // run.
    ADD_FAILURE() << "no expectation for " << callback;
    return unchanged;
}

class HubMatrixTest : public HubFixture {};

TEST_F(HubMatrixTest, EveryCallbackFromEveryState) {
    for (const Callback& callback : kCallbacks) {
        for (RequestState from : kStates) {
            // Eight callbacks times seven states make 56 passes through the same assertions; the
            // trace tells which pair failed.
            SCOPED_TRACE(std::string(callback.name) + " from " + std::string(rawValue(from)));
            // A fresh request each time: a new row under the same id is not possible.
            store->db().exec("DELETE FROM replies; DELETE FROM submissions;");
            requestIn(from, "r1");
            // The closing fail() of the pass before may have published a line, which must not
            // count towards this callback.
            events.clear();
            // The events table is not emptied between passes, so the test compares growth rather
            // than totals. The limit has to stay above the rows gathered over the whole run, or
            // the growth would read as zero.
            const int64_t storedBefore = static_cast<int64_t>(store->events(0, 100000).size());

            callback.call(*hub);

            Outcome want = expected(callback.name, from);
            EXPECT_EQ(stateOf("r1"), want.state);
            EXPECT_EQ(eventLines(), want.events);
            for (const auto& event : events) {
                EXPECT_EQ(event.payload.value("request_id", ""), "r1");
                EXPECT_EQ(event.payload.value("notebook_id", ""), "nb1");
                // Every event is stored before the listeners see it, except drafts.
                if (event.type == "reply.draft") {
                    EXPECT_EQ(event.id, -1);
                } else {
                    EXPECT_GT(event.id, 0);
                }
            }
            const size_t drafts = std::count_if(events.begin(), events.end(),
                                                [](const auto& e) { return e.type == "reply.draft"; });
            // A draft from acknowledged reaches the listener once and adds no row, 1 - 1 = 0. A
            // final block from queued adds three.
            EXPECT_EQ(store->events(0, 100000).size() - storedBefore, events.size() - drafts);
            // A block that is not final leaves exactly one stall check behind.
            EXPECT_EQ(hub->hasStallTimer("r1"), want.events.size() > 0 && want.events.back() == "block 1");
            // The hub lives on through the whole matrix and the next request reuses the id, so a
            // stall check left by a non-final block has to be ended here.
            hub->fail("r1", "tidy");
            EXPECT_FALSE(hub->hasStallTimer("r1"));
        }
    }
}

TEST_F(HubMatrixTest, CallbacksForAnUnknownRequestDoNothing) {
    // No row was inserted, so even usage, which is published from any state of an existing
    // request, stays silent.
    for (const Callback& callback : kCallbacks) callback.call(*hub);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(store->events(0, 10).empty());
    EXPECT_FALSE(hub->reply("r1", "x", true, std::nullopt, Json::object()));
}

TEST_F(HubMatrixTest, ReplyReturnsWhetherTheBlockWasStoredAndPublished) {
    requestIn(S::answered, "done");
    requestIn(S::failed, "lost");
    requestIn(S::acknowledged, "live");
    EXPECT_FALSE(hub->reply("done", "x", true, std::nullopt, Json::object()));
    EXPECT_FALSE(hub->reply("lost", "x", false, std::nullopt, Json::object()));
    EXPECT_TRUE(hub->reply("live", "x", false, std::nullopt, Json::object()));
    EXPECT_TRUE(hub->reply("live", "y", true, std::nullopt, Json::object()));
    EXPECT_TRUE(store->replies("done").empty());
    ASSERT_EQ(store->replies("live").size(), 2u);
    // The two refused replies publish nothing, and block numbers count per request, so "live"
    // starts at 1.
    EXPECT_EQ(eventLines(), (Strings{"block 1", "block 2 final", "state answered"}));
}

}  // namespace
