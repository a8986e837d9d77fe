// The event stream: cursor, paged replay, ready comment, live events, pings
// on virtual time, and what happens when the connection or the store fails.

#include "host/Host.h"
#include "support/Eventually.h"
#include "support/HostHarness.h"
#include "support/ThrottleProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <utility>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;

std::vector<int64_t> ids(const std::vector<SSEFrame>& frames) {
    std::vector<int64_t> out;
    for (const SSEFrame& frame : frames)
        if (frame.id) out.push_back(*frame.id);
    return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
}

// Cheap on a long replay, unlike searching all of it after every read.
bool endsReady(const std::string& received) { return received.ends_with(": ready\n\n"); }

struct EventsFixture : ::testing::Test {
    std::vector<std::pair<int64_t, size_t>> pages;  // (after, rows) per page read
    std::atomic<bool> failSecondPage{false};
    std::vector<StoredEvent> injected;              // served instead of the store when not empty
    std::function<void()> beforeNextPage;           // run once, on the queue, as a replay reads a page

    // A lock another program holds is waited for this long.
    HostHarness harness{HostHarnessOptions().withClock([] { return kNow; }).withStoreBusyTimeout(300ms).withEventPage(
        [this](int64_t after, int64_t limit) -> std::optional<std::vector<StoredEvent>> {
            if (beforeNextPage) std::exchange(beforeNextPage, nullptr)();
            if (failSecondPage && !pages.empty()) return std::nullopt;
            std::vector<StoredEvent> page;
            if (!injected.empty()) {
                for (const auto& e : injected)
                    if (e.id > after && static_cast<int64_t>(page.size()) < limit) page.push_back(e);
            } else {
                page = harness.host().store().eventPage(after, limit).value_or(std::vector<StoredEvent>{});
            }
            pages.emplace_back(after, page.size());
            return page;
        })};

    void store(int count, const std::string& type = "request.progress") {
        harness.onQueue([&] {
            harness.host().store().db().transaction([&] {
                for (int i = 0; i < count; ++i) harness.host().store().appendEvent(type, {{"n", i}});
            });
        });
    }
    HostEventRecord publish(const std::string& type, Json payload) {
        return harness.onQueue([&] { return harness.host().hub().publish(type, std::move(payload)); });
    }
    int submit(const std::string& requestID, const std::string& notebookID) {
        return harness
            .owner("POST", "/api/submissions", multipartBody(submissionForm(requestID, notebookID, pngHead(1, 1))),
                   {{"content-type", "multipart/form-data; boundary=XyZ"}})
            .status;
    }
    size_t listeners() {
        return harness.onQueue([&] { return harness.host().hub().listenerCount(); });
    }
    std::unique_ptr<StreamClient> open(std::string_view query = "", const std::map<std::string, std::string>& headers = {}) {
        auto client = StreamClient::events(harness.port(), harness.ownerToken(), query, headers);
        EXPECT_TRUE(client->waitFor(": ready\n\n")) << client->received();
        return client;
    }
};

}  // namespace

TEST_F(EventsFixture, StreamHeadAndFraming) {
    store(2);
    auto client = open();
    EXPECT_TRUE(client->received().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(client->received().find("content-type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(client->body(), "id: 1\nevent: request.progress\ndata: {\"at\":1700000000000,\"n\":0}\n\n"
                              "id: 2\nevent: request.progress\ndata: {\"at\":1700000000000,\"n\":1}\n\n"
                              ": ready\n\n");
}

TEST_F(EventsFixture, CursorComesFromTheHeaderThenTheQuery) {
    store(5);
    struct Row {
        std::string name;
        std::string query;
        std::map<std::string, std::string> headers;
        std::vector<int64_t> replayed;
    };
    const std::vector<Row> rows = {
        {"no cursor", "", {}, range(1, 5)},
        {"after", "?after=2", {}, range(3, 5)},
        {"header over query", "?after=1", {{"last-event-id", "3"}}, range(4, 5)},
        {"empty header still wins", "?after=2", {{"last-event-id", ""}}, range(1, 5)},
        {"plus sign", "?after=%2B2", {}, range(3, 5)},
        {"empty", "?after=", {}, range(1, 5)},
        {"not a number", "?after=abc", {}, range(1, 5)},
        {"a fraction", "?after=2.5", {}, range(1, 5)},
        {"negative", "?after=-5", {}, range(1, 5)},
        {"past 64 bits", "", {{"last-event-id", "99999999999999999999"}}, range(1, 5)},
        {"caught up", "?after=5", {}, {}},
        {"ahead of the store: only the id resumed after", "?after=50", {}, {5}},
    };
    for (const Row& row : rows) {
        auto client = open(row.query, row.headers);
        EXPECT_EQ(ids(parseFrames(client->body())), row.replayed) << row.name;
    }
}

TEST_F(EventsFixture, ReplayReadsPagesOf500) {
    struct Row {
        int stored;
        std::vector<std::pair<int64_t, size_t>> pages;
    };
    int total = 0;
    for (const Row& row : {Row{1000, {{0, 500}, {500, 500}, {1000, 0}}}, Row{999, {{1000, 500}, {1500, 499}}},
                           Row{0, {{1999, 0}}}}) {
        const int64_t cursor = total;
        store(row.stored);
        total += row.stored;
        harness.onQueue([&] { pages.clear(); });
        auto client = open("?after=" + std::to_string(cursor));
        EXPECT_EQ(harness.onQueue([&] { return pages; }), row.pages) << row.stored;
        auto frames = parseFrames(client->body());
        EXPECT_EQ(ids(frames), range(cursor + 1, total));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().comment, "ready");
    }
}

TEST_F(EventsFixture, ReadyComesAfterTheReplayAndBeforeLiveEvents) {
    store(3);
    auto client = open();
    EXPECT_EQ(listeners(), 1u);
    HostEventRecord live = publish("request.state", {{"request_id", "r"}, {"at", 5}});
    ASSERT_TRUE(client->waitFor("\"r\"}\n\n"));
    auto frames = parseFrames(client->body());
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[3].comment, "ready");
    EXPECT_EQ(frames[4].id, live.id);
    EXPECT_EQ(frames[4].event, "request.state");
    // The payload's own "at" gives way to the event's time.
    EXPECT_EQ(frames[4].data, R"({"at":1700000000000,"request_id":"r"})");
}

// A cursor from an earlier data folder, or from another host that had the
// same address, can be ahead of every id stored here. Taken as it stands, it
// would mark the events of every new question as already sent; and the
// client, kept at its own cursor, would skip everything stored between two
// connections. So the host resumes after its newest id and says so with an
// id-only block before ": ready".
TEST_F(EventsFixture, ACursorAheadOfTheStoreIsTakenAsTheNewestStoredIDAndSentBack) {
    struct Row {
        std::string name;
        int stored;
        std::string cursor;
        std::string replay;  // the body up to ": ready"
    };
    const std::vector<Row> rows = {
        {"a little ahead", 3, "6", "id: 3\n\n"},
        {"far ahead", 3, "1000000", "id: 3\n\n"},
        {"the largest cursor", 3, "9223372036854775807", "id: 3\n\n"},
        {"ahead of an empty store", 0, "50", "id: 0\n\n"},
        {"caught up: nothing to say", 3, "3", ""},
        {"behind: a plain replay", 3, "2", "id: 3\nevent: request.progress\ndata: {\"at\":1700000000000,\"n\":2}\n\n"},
    };
    for (const Row& row : rows) {
        harness.onQueue([&] {
            harness.host().store().db().run("DELETE FROM events");
            harness.host().store().db().run("DELETE FROM sqlite_sequence WHERE name = 'events'");
        });
        store(row.stored);
        auto client = open("", {{"last-event-id", row.cursor}});
        EXPECT_EQ(client->body(), row.replay + ": ready\n\n") << row.name;
        std::vector<int64_t> published;
        for (int i = 0; i < 3; ++i) published.push_back(publish("request.progress", {{"n", "new"}}).id);
        harness.onQueue([&] { harness.host().hub().draft("none", "x"); });  // no such request: nothing
        published.push_back(publish("request.progress", {{"n", "last"}}).id);
        EXPECT_EQ(published.front(), row.stored + 1) << row.name;
        ASSERT_TRUE(client->waitFor("\"last\"}\n\n")) << row.name << ": " << client->body();
        auto frames = parseFrames(client->body());
        auto readyAt = std::find_if(frames.begin(), frames.end(), [](const SSEFrame& f) { return f.comment == "ready"; });
        ASSERT_NE(readyAt, frames.end()) << row.name;
        EXPECT_EQ(ids(std::vector<SSEFrame>(readyAt, frames.end())), published) << row.name;
    }
}

// The same with a whole question, as the tablet meets it after a reinstall of the host.
TEST_F(EventsFixture, AQuestionAskedWithACursorAheadOfTheStoreIsFollowedToTheEnd) {
    harness.registerNotebook("nb1");
    auto client = open("", {{"last-event-id", "987654321"}});
    ASSERT_EQ(submit("r1", "nb1"), 202);
    harness.advance(2600ms);
    ASSERT_TRUE(client->waitFor("\"state\":\"answered\"")) << client->body();
    std::vector<std::string> states;
    for (const SSEFrame& frame : parseFrames(client->body()))
        if (frame.event == "request.state") states.push_back(Json::parse(frame.data)["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"queued", "delivered_to_transport", "acknowledged", "answered"}));
}

TEST_F(EventsFixture, DraftsGoOutWithoutAnIDAndLeaveTheCursor) {
    harness.registerNotebook("nb1");
    auto client = open();
    ASSERT_EQ(submit("r1", "nb1"), 202);
    harness.advance(2600ms);
    ASSERT_TRUE(client->waitFor("\"state\":\"answered\""));
    auto frames = parseFrames(client->body());
    std::vector<std::string> seen;
    int64_t last = 0;
    for (const SSEFrame& frame : frames) {
        if (!frame.comment.empty()) continue;
        seen.push_back(frame.event);
        if (frame.event == "reply.draft") {
            EXPECT_FALSE(frame.id) << frame.data;
        } else {
            ASSERT_TRUE(frame.id) << frame.event;
            EXPECT_GT(*frame.id, last);  // ids keep rising across the drafts
            last = *frame.id;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"request.state", "request.state", "request.state", "reply.block",
                                              "reply.draft", "reply.draft", "reply.draft", "reply.draft",
                                              "reply.draft", "notebook.usage", "reply.block", "request.state"}));
}

TEST_F(EventsFixture, PingsEveryTwentySecondsOfVirtualTime) {
    auto client = open();
    harness.advance(19'999ms);
    client->drain(50ms);
    EXPECT_EQ(client->body(), ": ready\n\n");
    harness.advance(1ms);
    ASSERT_TRUE(client->waitFor(": ping\n\n"));
    harness.advance(40s);
    ASSERT_TRUE(client->readUntil([](const std::string& r) { return r.ends_with(": ping\n\n: ping\n\n: ping\n\n"); }))
        << client->body();
}

TEST_F(EventsFixture, ClosingTheConnectionUnsubscribesAndStopsThePings) {
    const size_t timersBefore = harness.onQueue([&] { return harness.scheduler().pendingCount(); });
    auto client = open();
    EXPECT_EQ(listeners(), 1u);
    // Past the new connection's head grace, long before the first ping: the ping is the one timer left.
    harness.advance(1500ms);
    EXPECT_EQ(harness.onQueue([&] { return harness.scheduler().pendingCount(); }), timersBefore + 1);
    client->close();
    EXPECT_TRUE(eventually([&] { return listeners() == 0; }));
    EXPECT_EQ(harness.onQueue([&] { return harness.scheduler().pendingCount(); }), timersBefore);
    harness.advance(60s);  // nothing left to ping
    publish("request.progress", {{"n", 1}});
}

TEST_F(EventsFixture, StoppingTheHostEndsEveryStream) {
    auto first = open();
    auto second = open("?after=0");
    EXPECT_EQ(listeners(), 2u);
    harness.host().stop();
    EXPECT_TRUE(first->waitClosed());
    EXPECT_TRUE(second->waitClosed());
    EXPECT_EQ(listeners(), 0u);
}

TEST_F(EventsFixture, APageThatCannotBeReadClosesTheStream) {
    store(700);
    failSecondPage = true;
    auto client = StreamClient::events(harness.port(), harness.ownerToken());
    ASSERT_TRUE(client->waitClosed()) << client->received().size();
    auto frames = parseFrames(client->body());
    // The first page went out; nothing was skipped past the failure and no ready came.
    EXPECT_EQ(ids(frames), range(1, 500));
    EXPECT_EQ(client->body().find(": ready"), std::string::npos);
    EXPECT_EQ(listeners(), 0u);
    EXPECT_TRUE(harness.waitForLog("could not read stored events after 500"));

    // The tablet reconnects with its cursor and gets the rest.
    failSecondPage = false;
    auto again = open("", {{"last-event-id", "500"}});
    EXPECT_EQ(ids(parseFrames(again->body())), range(501, 700));
}

// Stored text that is not an object (the store keeps only what it could
// write, but a row may be damaged) goes out with its time alone; a live
// payload that cannot be written goes out as an empty object.
TEST_F(EventsFixture, PayloadsThatCannotBeReadOrWrittenGoOutWithoutThem) {
    injected = {{1, "request.progress", "not json", 10},
                {2, "request.state", "[1,2]", 20},
                {3, "request.progress", "{\"note\":\"bad \xFF byte\"}", 30},
                {4, "request.state", "{\"a\":1} {}", 40},
                {5, "request.state", "", 50}};
    auto client = open();
    EXPECT_EQ(client->body(),
              "id: 1\nevent: request.progress\ndata: {\"at\":10}\n\n"
              "id: 2\nevent: request.state\ndata: {\"at\":20}\n\n"
              "id: 3\nevent: request.progress\ndata: {\"at\":30}\n\n"
              "id: 4\nevent: request.state\ndata: {\"at\":40}\n\n"
              "id: 5\nevent: request.state\ndata: {\"at\":50}\n\n"
              ": ready\n\n");

    injected.clear();
    auto live = open();
    publish("request.progress", {{"note", "bad \xFF byte"}});
    publish("notebook.usage", {{"used", std::nan("")}});
    ASSERT_TRUE(live->waitFor("event: notebook.usage\ndata: {}\n\n")) << live->body();
    EXPECT_NE(live->body().find("event: request.progress\ndata: {}\n\n"), std::string::npos) << live->body();
}

// A reader far behind that reads nothing gets the replay only as fast as its
// socket takes it; once it reads, every stored event arrives once, then ready.
TEST_F(EventsFixture, ReplayGoesOnOnlyAsTheSocketDrains) {
    const std::string filler(4000, 'f');
    harness.onQueue([&] {
        harness.host().store().db().transaction([&] {
            for (int i = 0; i < 5'000; ++i) harness.host().store().appendEvent("request.progress", {{"f", filler}});
        });
    });
    auto client = StreamClient::events(harness.port(), harness.ownerToken());
    auto rowsRead = [&] {
        return harness.onQueue([&] {
            size_t rows = 0;
            for (const auto& [after, count] : pages) rows += count;
            return rows;
        });
    };
    ASSERT_TRUE(eventually([&] { return rowsRead() > 0; }));
    // Far more than the socket's buffers hold (about 20 MB) stays in the store.
    harness.onQueue([] {});
    EXPECT_LT(rowsRead(), 4'000u) << "rows read while stalled";
    // Published while the replay waits: they come once, from the store's pages.
    for (int i = 0; i < 3; ++i) publish("request.progress", {{"n", "during"}});
    ASSERT_TRUE(client->readUntil(endsReady, 30s));
    EXPECT_EQ(ids(parseFrames(client->body())), range(1, 5'003));
}

// Another program holds the database's lock while a tablet's stream
// replays: the events of that time reach the listeners that are live at
// once, and the store only once the lock is gone. The replaying stream still
// gets each of them once and in order, before what follows, without a
// reconnect: whether the store takes them before its replay ends or after.
TEST_F(EventsFixture, EventsHeldForTheStoreDuringAReplayReachTheReplayingStream) {
    const std::vector<std::string> held = {"acknowledged", "the answer", "answered"};
    for (const bool storedBeforeTheReplayEnds : {false, true}) {
        SCOPED_TRACE(storedBeforeTheReplayEnds ? "stored before the replay ends" : "stored after the replay ends");
        const int64_t cursor = harness.onQueue([&] { return harness.host().store().newestEventID().value_or(0); });
        store(3);
        Database other(harness.dataDir() + "/scrivlet.db");
        harness.onQueue([&] {
            beforeNextPage = [&] {
                other.exec("BEGIN IMMEDIATE");
                for (const std::string& note : held) {
                    EXPECT_LT(harness.host().hub().publish("request.progress", {{"note", note}}).id, 1);
                }
                if (!storedBeforeTheReplayEnds) return;
                other.exec("ROLLBACK");
                harness.scheduler().advance(Hub::kStateRetryInterval);
            };
        });
        auto client = open("?after=" + std::to_string(cursor));
        if (!storedBeforeTheReplayEnds) {
            other.exec("ROLLBACK");
            harness.advance(Hub::kStateRetryInterval);
        }
        const int64_t newest = harness.onQueue([&] { return harness.host().store().newestEventID().value_or(0); });
        ASSERT_EQ(newest, cursor + 3 + int64_t(held.size())) << "the held events were stored";
        const int64_t after = publish("request.progress", {{"note", "after"}}).id;
        ASSERT_TRUE(client->waitFor("\"after\"}\n\n")) << client->body();

        std::vector<std::string> notes;
        std::vector<int64_t> seenIDs;
        for (const SSEFrame& frame : parseFrames(client->body())) {
            if (frame.id) seenIDs.push_back(*frame.id);
            if (frame.event != "request.progress") continue;
            Json data = Json::parse(frame.data);
            if (data.contains("note")) notes.push_back(data["note"]);
        }
        EXPECT_EQ(notes, (std::vector<std::string>{"acknowledged", "the answer", "answered", "after"}))
            << client->body();
        EXPECT_TRUE(std::is_sorted(seenIDs.begin(), seenIDs.end()) &&
                    std::adjacent_find(seenIDs.begin(), seenIDs.end()) == seenIDs.end());
        EXPECT_EQ(seenIDs.back(), after);
        client->close();
    }
}

// A live stream whose reader has stopped is closed once its unsent text
// passes the bound; reconnecting with its last id loses nothing stored.
TEST_F(EventsFixture, AStalledLiveStreamIsClosedAndTheReconnectLosesNothing) {
    auto client = open();
    const std::string big(1 << 20, 'b');
    std::vector<int64_t> published;
    for (int i = 0; i < 24; ++i) published.push_back(publish("request.progress", {{"big", big}}).id);
    EXPECT_TRUE(eventually([&] { return listeners() == 0; })) << "the stalled stream was never closed";
    ASSERT_TRUE(client->waitClosed(30s));
    auto seen = ids(parseFrames(client->body()));
    ASSERT_FALSE(seen.empty());
    ASSERT_LT(seen.size(), published.size());

    auto again = StreamClient::events(harness.port(), harness.ownerToken(), "",
                                      {{"last-event-id", std::to_string(seen.back())}});
    ASSERT_TRUE(again->readUntil(endsReady, 30s));
    for (int64_t id : ids(parseFrames(again->body()))) seen.push_back(id);
    EXPECT_EQ(seen, published);
}

// ---- Drafts on a reader that takes its bytes slowly ----

struct SlowReaderCase {
    const char* name;
    // Steps published while the reader takes nothing: "A" a draft of request
    // A (the whole text so far, 50 KB and growing), "B" one of B, "p" a
    // stored progress note of A, "F" A's final block.
    const char* steps;
};

// A draft waiting for a slow reader gives way to its request's next one;
// stored events all arrive, in order, once; no draft comes after a stored
// event of its request published after it; each request's newest draft arrives.
TEST(SlowReader, DraftsWaitingForTheReaderAreSupersededAndStoredEventsAllArrive) {
    const SlowReaderCase cases[] = {
        {"many drafts of one request", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"drafts of two requests", "ABABABABABABABABABABABABABABABABABABABAB"},
        {"drafts then the final block", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAF"},
        {"a stored event between drafts", "AAAAAAAAAAAAAAAAAAAApAAAAAAAAAAAAAAAAAAAA"},
    };
    for (const SlowReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness harness;
        for (const char* id : {"A", "B"}) {
            harness.registerNotebook(std::string("nb") + id);
            auto reply = harness.owner("POST", "/api/submissions",
                                       multipartBody(submissionForm(id, std::string("nb") + id, pngHead(1, 1))),
                                       {{"content-type", "multipart/form-data; boundary=XyZ"}});
            ASSERT_EQ(reply.status, 202) << reply.body;
            harness.onQueue([&] {
                harness.host().hub().markDelivered(id);
                harness.host().hub().acknowledge(id);
            });
        }
        ThrottleProxy proxy(harness.port(), 0);
        auto client = StreamClient::events(proxy.port(), harness.ownerToken());
        ASSERT_TRUE(client->waitFor(": ready\n\n")) << client->received();
        proxy.freeze(true);

        std::map<std::string, int> newest;  // request -> index of its newest draft
        std::vector<int64_t> stored;
        int step = 0;
        for (const char* s = c.steps; *s; ++s, ++step) {
            const std::string request = *s == 'B' ? "B" : "A";
            harness.onQueue([&] {
                Hub& hub = harness.host().hub();
                if (*s == 'A' || *s == 'B') {
                    hub.draft(request, std::to_string(step) + ":" + std::string(50'000 + step * 100, 'x'));
                    newest[request] = step;
                } else if (*s == 'p') {
                    hub.progress(request, "Claude is reading " + std::to_string(step));
                } else {
                    ASSERT_TRUE(hub.reply(request, "the answer", true, std::nullopt, Json::object()));
                }
            });
        }
        auto end = harness.onQueue([&] { return harness.host().hub().publish("request.progress", {{"note", "end"}}); });
        harness.onQueue([&] {
            auto events = harness.host().store().events(0, 10'000);
            for (const auto& e : events) stored.push_back(e.id);
        });
        proxy.freeze(false);
        ASSERT_TRUE(client->readUntil([&](const std::string& r) { return r.find("\"note\":\"end\"") != std::string::npos; },
                                      30s));

        std::vector<int64_t> seenStored;
        std::map<std::string, std::vector<int>> drafts;
        std::map<std::string, int64_t> lastStoredOf{{"A", -1}, {"B", -1}};  // step of the last stored event seen
        size_t draftCount = 0;
        for (const SSEFrame& frame : parseFrames(client->body())) {
            Json data = Json::parse(frame.data, nullptr, false);
            if (frame.id) {
                seenStored.push_back(*frame.id);
                if (frame.event == "request.progress" && data.contains("note")) {
                    std::string note = data["note"];
                    if (note.starts_with("Claude is reading ")) lastStoredOf["A"] = std::stoi(note.substr(18));
                }
                if (frame.event == "reply.block") lastStoredOf["A"] = 1'000;
                continue;
            }
            if (frame.event != "reply.draft") continue;
            ++draftCount;
            const std::string request = data["request_id"];
            const std::string text = data["text"];
            const int index = std::stoi(text.substr(0, text.find(':')));
            EXPECT_TRUE(lastStoredOf[request] < index) << "draft " << index << " after a later stored event";
            EXPECT_TRUE(drafts[request].empty() || drafts[request].back() < index) << "drafts out of order";
            drafts[request].push_back(index);
        }
        EXPECT_EQ(seenStored, stored) << "stored events, in order, once";
        for (const auto& [request, index] : newest) {
            ASSERT_FALSE(drafts[request].empty()) << request;
            EXPECT_EQ(drafts[request].back(), index) << "the newest draft of " << request;
        }
        // What the socket had already taken cannot be replaced; the rest was.
        EXPECT_LE(draftCount, 12u) << "drafts sent of " << std::strlen(c.steps);
        EXPECT_EQ(seenStored.back(), end.id);
    }
}

// A reader that keeps up is sent every draft.
TEST(SlowReader, AReaderThatKeepsUpGetsEveryDraft) {
    HostHarness harness;
    harness.registerNotebook("nb");
    auto reply = harness.owner("POST", "/api/submissions", multipartBody(submissionForm("A", "nb", pngHead(1, 1))),
                               {{"content-type", "multipart/form-data; boundary=XyZ"}});
    ASSERT_EQ(reply.status, 202) << reply.body;
    harness.onQueue([&] {
        harness.host().hub().markDelivered("A");
        harness.host().hub().acknowledge("A");
    });
    auto client = StreamClient::events(harness.port(), harness.ownerToken());
    ASSERT_TRUE(client->waitFor(": ready\n\n")) << client->received();
    for (int i = 0; i < 20; ++i) {
        const std::string text = "draft " + std::to_string(i) + std::string(20'000, 'x');
        harness.onQueue([&] { harness.host().hub().draft("A", text); });
        ASSERT_TRUE(client->waitFor("\"text\":\"draft " + std::to_string(i) + "x")) << i;
    }
}

// A tablet that wakes behind a relay opens a new stream while its old ones
// may be dead: a token keeps at most four streams, the newest; other tokens'
// streams are left alone.
TEST_F(EventsFixture, ATokensNewStreamMakesItsOldestStreamsGiveWay) {
    const std::string other = harness.onQueue([&] { return harness.host().store().issueToken("other tablet"); });
    auto stranger = StreamClient::events(harness.port(), other);
    ASSERT_TRUE(stranger->waitFor(": ready\n\n")) << stranger->received();
    std::vector<std::unique_ptr<StreamClient>> wakes;
    for (int i = 0; i < 7; ++i) wakes.push_back(open());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wakes[i]->waitClosed(5s)) << "wake " << i << " still open";
    EXPECT_TRUE(eventually([&] { return listeners() == 5; })) << listeners();
    auto id = publish("request.progress", {{"note", "after the wakes"}}).id;
    for (int i = 3; i < 7; ++i) {
        EXPECT_TRUE(wakes[i]->waitFor("id: " + std::to_string(id) + "\n")) << "wake " << i;
        EXPECT_FALSE(wakes[i]->closedByPeer()) << "wake " << i;
    }
    EXPECT_TRUE(stranger->waitFor("id: " + std::to_string(id) + "\n")) << "another token's stream";
}

// A byte stream the test reads for the host: every send is kept whole, and
// sends complete only when the test lets them.
class RecordingStream final : public ByteStream {
public:
    explicit RecordingStream(std::string request) : request_(std::move(request)) {}
    void start(EndedHandler onEnded) override { onEnded_ = std::move(onEnded); }
    void receive(size_t, ReceiveCompletion completion) override {
        if (request_.empty()) return void(pending_ = std::move(completion));  // the reader sends nothing more
        std::string bytes = std::move(request_);
        request_.clear();
        pending_ = std::move(completion);
        received_ = std::move(bytes);
    }
    void send(std::string bytes, SendCompletion completion) override {
        sends.push_back(std::move(bytes));
        completions_.push_back(std::move(completion));
    }
    void onSendProgress(std::function<void()>) override {}
    void sendFinal(SendCompletion completion) override { completions_.push_back(std::move(completion)); }
    void cancel() override { ended = true; }
    void abort(std::string) override { ended = true; }

    // On the queue: hands over the request once, then completes every send made so far.
    bool step() {
        if (!received_.empty() && pending_) {
            auto completion = std::move(pending_);
            pending_ = nullptr;
            std::string bytes = std::move(received_);
            received_.clear();
            completion(bytes, false, {});
            return true;
        }
        if (completions_.empty()) return false;
        auto completions = std::move(completions_);
        completions_.clear();
        for (auto& completion : completions) completion({});
        return true;
    }

    std::vector<std::string> sends;
    bool ended = false;

private:
    std::string request_;
    std::string received_;
    ReceiveCompletion pending_;
    std::vector<SendCompletion> completions_;
    EndedHandler onEnded_;
};

// A replay page goes out in a few writes, each of whole frames, in order.
TEST_F(EventsFixture, AReplayPageGoesOutInAFewWritesOfWholeFrames) {
    store(3'000);
    auto stream = std::make_shared<RecordingStream>("GET /api/events HTTP/1.1\r\nauthorization: Bearer " +
                                                    harness.ownerToken() + "\r\n\r\n");
    harness.onQueue([&] { harness.host().server().accept(stream); });
    std::string wire;
    for (int round = 0; round < 100'000 && wire.find(": ready\n\n") == std::string::npos; ++round) {
        bool moved = harness.onQueue([&] { return stream->step(); });
        wire.clear();
        for (const std::string& bytes : stream->sends) wire += bytes;
        if (!moved) std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(wire.find(": ready\n\n"), std::string::npos);
    EXPECT_EQ(ids(parseFrames(wire.substr(wire.find("\r\n\r\n") + 4))), range(1, 3'000));
    size_t frameSends = 0;
    for (const std::string& bytes : stream->sends) {
        if (!bytes.starts_with("id: ")) continue;
        ++frameSends;
        EXPECT_TRUE(bytes.ends_with("\n\n")) << "a frame split between writes";
    }
    EXPECT_LE(frameSends, 3'000u / 20) << "sends for 3,000 replayed events";
    harness.onQueue([&] { stream->sends.clear(); });
}
