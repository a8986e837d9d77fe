// Host event decoding and the replay cursor.

#include "kit/EventStream.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scrivlet {
namespace {

using std::nullopt;

// Checks how a server-sent frame becomes a HostEvent and how event ids move the point to resume
// from. fromFrame() picks the kind by the event name, reads the JSON data and returns nullopt for
// what it cannot use, so one bad frame costs one event. The helpers build frames and expected
// events around the same two ids, and a table compares them as whole values. ReplayCursor takes
// the ids alone: it tells applied events from saved ones and returns a new resume point when there
// is one to store.
SSEFrame frame(std::optional<std::string> event, std::string data, std::optional<std::string> id = nullopt) {
    return SSEFrame{std::move(id), std::move(event), std::move(data), nullopt};
}

// The notebook and request ids are fixed to those in kIDs, so a test names just what differs.
HostEvent event(int64_t id, HostEvent::Kind kind, std::optional<HostEvent::NewPage> newPage = nullopt) {
    return HostEvent{id, "nb_1", "req_1", std::move(kind), std::move(newPage)};
}

// Has no braces, so that payload() can set further keys behind it.
const std::string kIDs = R"("request_id":"req_1","notebook_id":"nb_1")";

// The comma is added only when something follows: payload("") stays valid JSON with the two ids in
// it, which the cases about missing keys rely on.
std::string payload(std::string_view extra) {
    return "{" + kIDs + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

struct DecodeCase {
    const char* name;
    SSEFrame input;
    // Empty means that the frame is to be dropped.
    std::optional<HostEvent> expected;
};

// Two rules run through the table. A missing optional key takes its default, so a block without
// "final" is final, while a key of the wrong type drops the event even when its kind makes no use
// of that key, as with "seq" in a progress event. The frame's id is treated more gently: one that
// cannot be read becomes 0 and the event is still delivered.
TEST(HostEventDecoding, Table) {
    using State = HostEvent::State;
    using Reply = HostEvent::Reply;
    using Progress = HostEvent::Progress;
    using Draft = HostEvent::Draft;
    using NewPage = HostEvent::NewPage;
    // Numbers are judged by value and not by spelling: 4.0 is read as 4, but 4.5 is refused.
    // 9223372036854775807 is the largest signed 64-bit number; one more drops the event as "seq"
    // but gives 0 as an id. An empty draft is delivered, whereas an empty progress note is not.
    // Key names are looser than event names: "requestId" and "Notebook_ID" are both found, but
    // "Reply.Draft" matches nothing.
    const std::vector<DecodeCase> cases = {
        {"state with its detail and extras ignored",
         frame("request.state", payload(R"("revision":3,"state":"failed","detail":"Cancelled by the owner.","at":17)"), "12"),
         event(12, State{RequestState::failed, "Cancelled by the owner."})},
        {"state without detail", frame("request.state", payload(R"("state":"delivered_to_transport")"), "5"),
         event(5, State{RequestState::deliveredToTransport, nullopt})},
        {"state outside the seven is dropped", frame("request.state", payload(R"("state":"cancelled")"), "5"), nullopt},
        {"state in capitals is dropped", frame("request.state", payload(R"("state":"Queued")")), nullopt},
        {"state missing is dropped", frame("request.state", payload("")), nullopt},
        {"block without final is final", frame("reply.block", payload(R"("seq":1,"markdown":"Hi")"), "8"),
         event(8, Reply{1, "Hi", true, nullopt})},
        {"block with final false and a page", frame("reply.block", payload(R"("seq":2,"markdown":"x","final":false,"page":3)")),
         event(0, Reply{2, "x", false, 3})},
        {"block with page null has no page", frame("reply.block", payload(R"("seq":2,"markdown":"x","page":null)")),
         event(0, Reply{2, "x", true, nullopt})},
        {"new page false gives none", frame("reply.block", payload(R"("seq":1,"markdown":"x","new_page":false,"notebook_title":"T")")),
         event(0, Reply{1, "x", true, nullopt})},
        {"new page true without a title", frame("reply.block", payload(R"("seq":1,"markdown":"x","new_page":true)")),
         event(0, Reply{1, "x", true, nullopt}, NewPage{nullopt})},
        {"new page true with a title", frame("reply.block", payload(R"("seq":1,"markdown":"x","new_page":true,"notebook_title":"Inbox")")),
         event(0, Reply{1, "x", true, nullopt}, NewPage{"Inbox"})},
        {"block without markdown is dropped", frame("reply.block", payload(R"("seq":1)")), nullopt},
        {"seq as text is dropped", frame("reply.block", payload(R"("seq":"1","markdown":"x")")), nullopt},
        {"seq as an integral float is read", frame("reply.block", payload(R"("seq":4.0,"markdown":"x")")),
         event(0, Reply{4, "x", true, nullopt})},
        {"seq as a fraction is dropped", frame("reply.block", payload(R"("seq":4.5,"markdown":"x")")), nullopt},
        {"seq beyond 64 bits is dropped", frame("reply.block", payload(R"("seq":9223372036854775808,"markdown":"x")")), nullopt},
        {"final as a number is dropped", frame("reply.block", payload(R"("seq":1,"markdown":"x","final":1)")), nullopt},
        {"a mistyped key of another kind spoils the payload", frame("request.progress", payload(R"("note":"Reading","seq":"x")")), nullopt},
        {"progress", frame("request.progress", payload(R"("note":"Reading README.md")"), "9"),
         event(9, Progress{"Reading README.md"})},
        {"progress with an empty note is dropped", frame("request.progress", payload(R"("note":"")")), nullopt},
        {"draft with an empty text is delivered", frame("reply.draft", payload(R"("text":"")")), event(0, Draft{""})},
        {"draft without text is dropped", frame("reply.draft", payload("")), nullopt},
        {"a payload without request_id is dropped", frame("reply.draft", R"({"notebook_id":"nb_1","text":"x"})"), nullopt},
        {"request_id null is dropped", frame("reply.draft", R"({"request_id":null,"notebook_id":"nb_1","text":"x"})"), nullopt},
        {"data that is not JSON is dropped", frame("reply.draft", "{not json"), nullopt},
        {"data that is a JSON list is dropped", frame("reply.draft", "[1,2]"), nullopt},
        {"an unknown event type is dropped", frame("request.archived", payload(R"("state":"queued")")), nullopt},
        {"a frame without event name is dropped", frame(nullopt, payload(R"("text":"x")")), nullopt},
        {"event names are exact", frame("Reply.Draft", payload(R"("text":"x")")), nullopt},
        {"an id that is not a number gives 0", frame("reply.draft", payload(R"("text":"x")"), "abc"), event(0, Draft{"x"})},
        {"an empty id gives 0", frame("reply.draft", payload(R"("text":"x")"), ""), event(0, Draft{"x"})},
        {"an id with a plus sign", frame("reply.draft", payload(R"("text":"x")"), "+17"), event(17, Draft{"x"})},
        {"a negative id", frame("reply.draft", payload(R"("text":"x")"), "-3"), event(-3, Draft{"x"})},
        {"an id with two signs gives 0", frame("reply.draft", payload(R"("text":"x")"), "+-3"), event(0, Draft{"x"})},
        {"an id with a blank gives 0", frame("reply.draft", payload(R"("text":"x")"), " 3"), event(0, Draft{"x"})},
        {"an id beyond 64 bits gives 0", frame("reply.draft", payload(R"("text":"x")"), "9223372036854775808"),
         event(0, Draft{"x"})},
        {"the largest id", frame("reply.draft", payload(R"("text":"x")"), "9223372036854775807"),
         event(9223372036854775807, Draft{"x"})},
        {"keys are matched after converting from snake case", frame("reply.draft", R"({"requestId":"req_1","Notebook_ID":"nb_1","text":"x"})"),
         event(0, Draft{"x"})},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the optionals covers a wrong value, a wrongly dropped frame and a wrongly
        // accepted one.
        EXPECT_EQ(HostEvent::fromFrame(c.input), c.expected);
    }
}

// Usage carries the moment of decoding, so it is checked field by field.
std::optional<NotebookUsage> usageOf(const SSEFrame& input) {
    auto decoded = HostEvent::fromFrame(input);
    if (!decoded) return nullopt;
    // The pointer leads into the decoded event, which ends with this function, so the usage is
    // returned by value.
    auto* usage = std::get_if<HostEvent::Usage>(&decoded->kind);
    if (!usage) return nullopt;
    return usage->usage;
}

TEST(HostEventDecoding, Usage) {
    // The event is stamped with the time of its decoding. Readings just before and after it
    // bracket that time without a fixed clock.
    double before = nowSince2001();
    // The limits differ on purpose: a fraction with a reset time of 0, a whole number 1 where a
    // fraction is usual, and one without a reset time.
    auto full = usageOf(frame("notebook.usage",
                              payload(R"("context_tokens":48200,"context_window":200000,"output_tokens":312,"duration_ms":2600,)"
                                      R"("steps":3,"model":"stand-in","limits":[{"name":"five_hour","used":0.08,"resets_at":0},)"
                                      R"({"name":"seven_day","used":1,"resets_at":1700000000.5},{"name":"extra","used":0.5}])"),
                              "30"));
    double after = nowSince2001();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->contextTokens, 48200);
    EXPECT_EQ(full->contextWindow, 200000);
    EXPECT_EQ(full->outputTokens, 312);
    EXPECT_EQ(full->durationMs, 2600);
    EXPECT_EQ(full->steps, 3);
    EXPECT_EQ(full->model, "stand-in");
    ASSERT_EQ(full->limits.size(), 3u);
    // resets_at counts from 1970; the model's dates from 2001.
    EXPECT_EQ(full->limits[0], (NotebookUsage::Limit{"five_hour", 0.08, -kSecondsFrom1970To2001}));
    // 1700000000.5 counted from 1970 is 721692800.5 counted from 2001, and the half second is
    // kept.
    EXPECT_EQ(full->limits[1], (NotebookUsage::Limit{"seven_day", 1.0, 1700000000.5 - kSecondsFrom1970To2001}));
    // A missing reset time stays empty, unlike the 0 of the first limit, which is a real moment.
    EXPECT_EQ(full->limits[2], (NotebookUsage::Limit{"extra", 0.5, nullopt}));
    EXPECT_GE(full->at, before);
    EXPECT_LE(full->at, after);

    // The token count is enough for a usage event. Other numbers fall back to 0, the model to an
    // empty text and the limits to an empty list.
    auto minimal = usageOf(frame("notebook.usage", payload(R"("context_tokens":5)")));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->contextTokens, 5);
    EXPECT_EQ(minimal->contextWindow, 0);
    EXPECT_EQ(minimal->outputTokens, 0);
    EXPECT_EQ(minimal->durationMs, 0);
    EXPECT_EQ(minimal->steps, 0);
    EXPECT_EQ(minimal->model, "");
    EXPECT_TRUE(minimal->limits.empty());

    EXPECT_FALSE(HostEvent::fromFrame(frame("notebook.usage", payload(R"("context_window":5)"))))
        << "context_tokens is required";
    EXPECT_FALSE(HostEvent::fromFrame(frame("notebook.usage", payload(R"("context_tokens":5,"limits":[{"name":"x"}])"))))
        << "a limit without used spoils the event";
    // A JSON true must not be read as 1, which would look like a limit used up.
    EXPECT_FALSE(HostEvent::fromFrame(frame("notebook.usage", payload(R"("context_tokens":5,"limits":[{"name":"x","used":true}])"))))
        << "used refuses booleans";
    EXPECT_FALSE(HostEvent::fromFrame(frame("notebook.usage", payload(R"("context_tokens":5,"limits":{"name":"x"})"))));
    // An optional key may be absent but not mistyped: the event is dropped, not given the default
    // model.
    EXPECT_FALSE(HostEvent::fromFrame(frame("notebook.usage", payload(R"("context_tokens":5,"model":7)"))));
}

TEST(ReplayCursor, ResumePointArithmetic) {
    ReplayCursor cursor(10);
    // With false the event counts as applied but not yet saved, so applied moves to 12, saved
    // stays at 10 and there is nothing to store.
    EXPECT_EQ(cursor.didApply(12, false), nullopt);
    EXPECT_EQ(cursor.saved, 10);
    EXPECT_EQ(cursor.applied, 12);
    // Saving 11 returns 12, because a save covers what was applied before it and the highest id
    // counts.
    EXPECT_EQ(cursor.didApply(11, true), 12);
    EXPECT_EQ(cursor.saved, 12);
    // settle() takes the applied id over as saved. Both are already 12, so there is nothing new.
    EXPECT_EQ(cursor.settle(), nullopt);

    ReplayCursor fresh(10);
    // An id below the resume point changes neither number, even when it is saved.
    EXPECT_EQ(fresh.didApply(5, true), nullopt);
    EXPECT_EQ(fresh.saved, 10);
    EXPECT_EQ(fresh.applied, 10);

    // Drafts carry id 0 and never move the cursor.
    EXPECT_EQ(fresh.didApply(0, true), nullopt);

    ReplayCursor pending(3);
    EXPECT_EQ(pending.didApply(4, false), nullopt);
    EXPECT_EQ(pending.didApply(6, false), nullopt);
    // Both waiting events are settled in one step at the higher id, and the second call finds
    // nothing left.
    EXPECT_EQ(pending.settle(), 6);
    EXPECT_EQ(pending.settle(), nullopt);
}

// A tablet ahead of a restored host: once told where the host resumed, its
// resume point follows the host's new ids instead of waiting for them to
// pass its own.
TEST(ReplayCursor, TheHostsResumePointLowersTheCursorAndNothingElseDoes) {
    ReplayCursor ahead(33);
    EXPECT_EQ(ahead.didApply(5, true), nullopt) << "an ordinary event never lowers it";
    EXPECT_EQ(ahead.saved, 33);
    // This call may lower the cursor, and it sets both numbers, as the comparison with a new
    // cursor at 3 shows.
    EXPECT_EQ(ahead.didResumeAfter(3), 3);
    EXPECT_EQ(ahead, ReplayCursor(3));
    // Had the cursor stayed at 33, ids 4 to 33 of the restored host would not have moved it.
    EXPECT_EQ(ahead.didApply(4, true), 4) << "the host's next ids count again";
    EXPECT_EQ(ahead.didApply(9, false), nullopt);
    EXPECT_EQ(ahead.settle(), 9);

    // Applied but unsaved events are dropped too: they belonged to the
    // store the host no longer has.
    ReplayCursor unsaved(20);
    EXPECT_EQ(unsaved.didApply(25, false), nullopt);
    EXPECT_EQ(unsaved.didResumeAfter(0), 0);
    EXPECT_EQ(unsaved, ReplayCursor(0));
    // If the applied 25 had survived, settling would return it and put the resume point ahead of
    // the host again.
    EXPECT_EQ(unsaved.settle(), nullopt);

    // Not below the resume point, or not an id: nothing.
    ReplayCursor level(7);
    // Being told the cursor's own 7 is the normal case and needs no storing. An 8 would move the
    // cursor up past an event that was not applied here, and -1 is not an id.
    EXPECT_EQ(level.didResumeAfter(7), nullopt);
    EXPECT_EQ(level.didResumeAfter(8), nullopt);
    EXPECT_EQ(level.didResumeAfter(-1), nullopt);
    EXPECT_EQ(level, ReplayCursor(7));
}

}  // namespace
}  // namespace scrivlet
