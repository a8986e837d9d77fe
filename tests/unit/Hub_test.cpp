// Submissions, retries, cancels, status and connector notes through a hub
// over a real store.

#include "support/HubFixture.h"

#include "platform/Text.h"

using namespace scrivlet;
using namespace scrivlet::testing;
using Strings = std::vector<std::string>;

namespace {

// Gives the fixture's hub, store, engine, scheduler and recorded events and logs a suite name of
// their own. Tests start with notebook nb1 and an available "headless" engine. Most expectations
// use eventLines(), which turns each announced event into one short line such as "state queued".
class HubTest : public HubFixture {};

// MARK: - submit

TEST_F(HubTest, SubmitSavesThePageAnnouncesQueuedAndHandsItOver) {
    // The braces fill request id, notebook id, revision, selection, mode, context and page bytes,
    // in that order. The checks below read back all of them but the context.
    auto result = hub->submit({"r1", "nb1", 7, "lasso", "review", "a context", "\x89PNG bytes"});

    // Has to stop the test on failure, because the next line dereferences the submission.
    ASSERT_EQ(result.kind, SubmitResult::Kind::accepted);
    const HostSubmission& request = *result.submission;
    EXPECT_EQ(request.requestID, "r1");
    EXPECT_EQ(request.revision, 7);
    EXPECT_EQ(request.selection, "lasso");
    EXPECT_EQ(request.mode, "review");
    EXPECT_EQ(request.state, RequestState::queued);
    EXPECT_EQ(store->readSnapshot(request.snapshotID), "\x89PNG bytes");

    ASSERT_EQ(events.size(), 1u);
    // A positive id shows that the event was stored before it was announced. An event that could
    // not be stored goes out with id -1, as the batch tests below show.
    EXPECT_GT(events[0].id, 0);
    EXPECT_EQ(events[0].type, "request.state");
    EXPECT_EQ(events[0].payload,
              Json({{"request_id", "r1"}, {"notebook_id", "nb1"}, {"revision", 7}, {"state", "queued"}}));

    ASSERT_EQ(engine->deliveries.size(), 1u);
    // The engine gets the same row the caller gets back, still queued, because delivering it does
    // not change its state here. Only markDelivered or acknowledge moves it on.
    EXPECT_EQ(engine->deliveries[0].submission, request);
    EXPECT_EQ(engine->deliveries[0].notebook, notebook);
}

TEST_F(HubTest, SubmitReturnsTheRequestAsTheEngineLeftIt) {
    // The hook runs inside submit's hand-over, so the hub is called again before submit has
    // returned. Submit therefore has to answer with the row as it stands after the hand-over. A
    // copy kept from before it would still say queued.
    engine->onDeliver = [this](const HostSubmission& s) {
        hub->markDelivered(s.requestID);
        hub->acknowledge(s.requestID);
    };
    auto result = hub->submit({"r1", "nb1", 1, "page", "discuss", "", "png"});
    ASSERT_EQ(result.kind, SubmitResult::Kind::accepted);
    EXPECT_EQ(result.submission->state, RequestState::acknowledged);
    EXPECT_EQ(eventLines(), (Strings{"state queued", "state delivered_to_transport", "state acknowledged"}));
}

TEST_F(HubTest, RepeatedSubmissionIsADuplicateAndWritesNothing) {
    HostSubmission first = submitPage("r1", 3);
    events.clear();

    // Same id, notebook and revision make this a duplicate although the page bytes differ. The
    // bytes play no part in the decision, and the first snapshot stays as it was.
    auto again = hub->submit({"r1", "nb1", 3, "page", "discuss", "", "other bytes"});
    ASSERT_EQ(again.kind, SubmitResult::Kind::duplicate);
    EXPECT_EQ(*again.submission, first);
    EXPECT_TRUE(events.empty());
    // Deliveries were not cleared above, so the one counted here is the first submission's and the
    // repeat reached no engine.
    EXPECT_EQ(engine->deliveries.size(), 1u);
    EXPECT_EQ(snapshotFiles(), 1u);
    EXPECT_EQ(store->readSnapshot(first.snapshotID), "\x89PNG page");
}

TEST_F(HubTest, RequestIDReusedForAnotherRevisionOrNotebookIsAConflict) {
    store->createNotebook("nb2", "other", "headless");
    submitPage("r1", 3);
    events.clear();

    // Each pair changes one thing: revision 4 instead of 3 in nb1, then nb2 at the same revision
    // 3. nb2 exists, so the second answer cannot be about a missing notebook. r1 is still queued
    // in nb1, so the first pair also shows that a reused id is answered as a conflict before the
    // busy rule applies.
    for (auto [notebookID, revision] : {std::pair{"nb1", 4}, std::pair{"nb2", 3}}) {
        auto result = hub->submit({"r1", notebookID, revision, "page", "discuss", "", "png"});
        ASSERT_EQ(result.kind, SubmitResult::Kind::conflict) << notebookID << " " << revision;
        EXPECT_EQ(result.message, "request_id was already used for a different notebook or revision");
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(snapshotFiles(), 1u);
}

TEST_F(HubTest, SubmitToAnUnknownNotebookWritesNothing) {
    auto result = hub->submit({"r1", "missing", 1, "page", "discuss", "", "png"});
    EXPECT_EQ(result.kind, SubmitResult::Kind::unknownNotebook);
    EXPECT_FALSE(store->submission("r1"));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(snapshotFiles(), 0u);
}

TEST_F(HubTest, NotebookWithARequestInFlightIsBusyEvenWhenNoEngineTookIt) {
    // An unavailable engine is not asked to deliver, and submit still saves the page. The row then
    // waits as queued, which counts as in flight and blocks r2.
    engine->isAvailable = false;
    HostSubmission first = submitPage("r1");
    EXPECT_EQ(stateOf("r1"), RequestState::queued);
    EXPECT_TRUE(engine->deliveries.empty());

    auto result = hub->submit({"r2", "nb1", 2, "page", "discuss", "", "png"});
    ASSERT_EQ(result.kind, SubmitResult::Kind::busy);
    // A busy answer carries the request that blocks the notebook, not the one that was refused.
    EXPECT_EQ(*result.submission, first);
    EXPECT_FALSE(store->submission("r2"));
}

TEST_F(HubTest, WithoutARegisteredEngineTheRequestStaysQueuedAndRetryAnswersUnavailable) {
    // The third argument names the engine the notebook uses. Nothing is registered as "channel"
    // here, so submit saves and announces the request without handing it over.
    store->createNotebook("nb2", "other", "channel");
    submitPage("r1", 1, "nb2");
    EXPECT_EQ(stateOf("r1"), RequestState::queued);
    EXPECT_EQ(eventLines(), Strings{"state queued"});
    EXPECT_EQ(hub->retry("r1").kind, RetryResult::Kind::engineUnavailable);
}

TEST_F(HubTest, AFailedHandOverIsLoggedAndFailsTheRequest) {
    engine->deliverError = "pipe broke";
    auto result = hub->submit({"r1", "nb1", 1, "page", "discuss", "", "png"});
    // The page was saved, so the submission counts as accepted even though the hand-over failed.
    // The failure shows in the returned state instead.
    ASSERT_EQ(result.kind, SubmitResult::Kind::accepted);
    EXPECT_EQ(result.submission->state, RequestState::failed);
    EXPECT_EQ(eventLines(),
              (Strings{"state queued", "state failed: The host could not hand this request to Claude Code."}));
    // The engine's own error text goes to the log only. The event above carries a fixed sentence
    // for the owner.
    EXPECT_EQ(logs, Strings{"deliver failed: pipe broke"});
}

TEST_F(HubTest, APageThatCannotBeSavedIsAConflictAndLeavesNoSnapshot) {
    breakInserts("submissions");
    auto result = hub->submit({"r1", "nb1", 1, "page", "discuss", "", "png"});
    // Shares its kind with a reused request id, so only the message tells the two apart.
    ASSERT_EQ(result.kind, SubmitResult::Kind::conflict);
    EXPECT_EQ(result.message, "the host could not save the page");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(engine->deliveries.empty());
    // Page bytes are kept in a file and the request in a table row. When the row cannot be
    // inserted, no file may stay behind without a row that names it.
    EXPECT_EQ(snapshotFiles(), 0u);
}

// MARK: - retry

TEST_F(HubTest, RetryOfAQueuedRequestRedeliversWithoutAnEvent) {
    submitPage("r1");
    events.clear();
    auto result = hub->retry("r1");
    ASSERT_EQ(result.kind, RetryResult::Kind::resent);
    // The state is queued before and after, so there is no change to announce. The request is only
    // handed over a second time, which is why r1 appears twice below.
    EXPECT_EQ(result.submission->state, RequestState::queued);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(engine->deliveredIDs(), (Strings{"r1", "r1"}));
}

TEST_F(HubTest, RetryOfAFailedOrUnknownRequestRequeuesItWithTheOwnersSentence) {
    for (RequestState state : {RequestState::failed, RequestState::unknown}) {
        const std::string id = "r_" + std::string(rawValue(state));
        // Puts a row straight into the given state, without going through submit.
        requestIn(state, id);
        events.clear();
        engine->deliveries.clear();

        auto result = hub->retry(id);
        ASSERT_EQ(result.kind, RetryResult::Kind::resent) << id;
        EXPECT_EQ(result.submission->state, RequestState::queued);
        EXPECT_EQ(eventLines(), Strings{"state queued: Retry requested by the owner."});
        ASSERT_EQ(engine->deliveries.size(), 1u);
        // The engine sees the request already requeued, so the new state has to be set before the
        // hand-over.
        EXPECT_EQ(engine->deliveries[0].submission.state, RequestState::queued);
        hub->fail(id, "done");  // out of flight, so the next one is not busy
    }
}

TEST_F(HubTest, RetryReportsWhyItCannotResend) {
    struct Case {
        RequestState state;
        RetryResult::Kind expected;
    };
    // Delivered and acknowledged requests may still be answered, so sending them again could bring
    // two answers. An answered one is reported under a kind of its own.
    const Case cases[] = {
        {RequestState::deliveredToTransport, RetryResult::Kind::inProgress},
        {RequestState::acknowledged, RetryResult::Kind::inProgress},
        {RequestState::answered, RetryResult::Kind::alreadyAnswered},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "r" + std::to_string(++n);
        requestIn(c.state, id);
        auto result = hub->retry(id);
        EXPECT_EQ(result.kind, c.expected) << rawValue(c.state);
        ASSERT_TRUE(result.submission);
        EXPECT_EQ(result.submission->requestID, id);
        // Settles the row directly in the store, so it is not in flight when the next case runs
        // and no event is announced. Through the hub, the empty check on events below would fail.
        store->setState(id, RequestState::failed);
    }
    EXPECT_EQ(hub->retry("nobody").kind, RetryResult::Kind::notFound);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(engine->deliveries.empty());
}

TEST_F(HubTest, RetryWithAnotherRequestInFlightIsBusyButItsOwnEntryDoesNotCount) {
    requestIn(RequestState::failed, "old");
    requestIn(RequestState::acknowledged, "live");
    auto busy = hub->retry("old");
    ASSERT_EQ(busy.kind, RetryResult::Kind::busy);
    // As with submit, the busy answer names the request in the way, here "live" and not "old".
    EXPECT_EQ(busy.submission->requestID, "live");

    store->setState("live", RequestState::answered);
    requestIn(RequestState::queued, "waiting");
    // "waiting" is queued and so in flight itself. The busy check has to leave out the request
    // being retried, or no queued request could ever be sent again.
    EXPECT_EQ(hub->retry("waiting").kind, RetryResult::Kind::resent);
    EXPECT_TRUE(events.empty());
}

TEST_F(HubTest, RetryWhenTheEngineIsUnavailableOrTheNotebookGone) {
    requestIn(RequestState::failed, "r1");
    engine->isAvailable = false;
    EXPECT_EQ(hub->retry("r1").kind, RetryResult::Kind::engineUnavailable);
    // Availability is checked before the state is touched. Requeueing first would leave r1 queued
    // with no engine to take it.
    EXPECT_EQ(stateOf("r1"), RequestState::failed);

    // A row whose notebook row is gone (foreign keys off for the edit).
    store->db().exec("PRAGMA foreign_keys = OFF; UPDATE submissions SET notebook_id = 'gone' WHERE request_id = 'r1';");
    // The engine is still unavailable here, yet the answer is notFound. The notebook is looked up
    // first, since its row says which engine to ask.
    EXPECT_EQ(hub->retry("r1").kind, RetryResult::Kind::notFound);
    EXPECT_TRUE(events.empty());
}

// MARK: - cancel

TEST_F(HubTest, CancelFailsAnInFlightRequestAndTellsTheEngineEvenWhenUnavailable) {
    submitPage("r1");
    // A block that is not final leaves the request waiting for the rest and starts its stall
    // timer, which cancel has to stop.
    hub->reply("r1", "part", false, std::nullopt, Json::object());
    ASSERT_TRUE(hub->hasStallTimer("r1"));
    // Unlike retry, cancel does not depend on availability: the engine is told to stop although it
    // takes no new work.
    engine->isAvailable = false;
    events.clear();

    auto result = hub->cancel("r1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, RequestState::failed);
    EXPECT_EQ(eventLines(), Strings{"state failed: Cancelled by the owner."});
    EXPECT_EQ(engine->cancels, Strings{"r1"});
    EXPECT_FALSE(hub->hasStallTimer("r1"));
    // With nothing left on the scheduler, no late callback can turn the cancelled request into
    // unknown.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(HubTest, CancelOfASettledRequestChangesNothing) {
    for (RequestState state : {RequestState::answered, RequestState::failed}) {
        const std::string id = "r_" + std::string(rawValue(state));
        HostSubmission before = requestIn(state, id);
        auto result = hub->cancel(id);
        ASSERT_TRUE(result);
        // Compares the whole row, so a cancel that rewrote any compared field of a settled request
        // would show up here, not only a changed state.
        EXPECT_EQ(*result, before);
    }
    EXPECT_FALSE(hub->cancel("nobody"));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(engine->cancels.empty());
}

// MARK: - status

TEST_F(HubTest, StatusListsEnginesAndOpenRequests) {
    // Both sides are parsed JSON, so key order and spacing do not matter. With nothing in flight,
    // "open" is an empty array and not a missing key.
    EXPECT_EQ(hub->status(), Json::parse(R"({"host":"up","engines":{"headless":true,"channel":false},"open":[]})"));

    // A second notebook shows that the open list spans notebooks. Of the three requests below only
    // r2 is settled, so it alone is left out.
    store->createNotebook("nb2", "other", "headless");
    requestIn(RequestState::acknowledged, "r1");
    requestIn(RequestState::answered, "r2");
    requestIn(RequestState::queued, "r3", "nb2");
    engine->isAvailable = false;
    EXPECT_EQ(hub->status(), Json::parse(R"({"host":"up","engines":{"headless":false,"channel":false},"open":[
        {"request_id":"r1","notebook_id":"nb1","state":"acknowledged"},
        {"request_id":"r3","notebook_id":"nb2","state":"queued"}]})"));
}

// MARK: - answers that cannot be stored

TEST_F(HubTest, AFinalBlockThatCannotBeStoredFailsTheRequestSoTheNotebookIsNotBusyForEver) {
    // Marks the request delivered during the hand-over, so the first event after the clear is the
    // acknowledgement that the reply brings.
    engine->onDeliver = [this](const HostSubmission& s) { hub->markDelivered(s.requestID); };
    submitPage("r1");
    breakInserts("replies");
    events.clear();

    // The reply first acknowledges the request and then fails to store its block. Since this was
    // the last block, nothing more would come to settle the request, so the hub fails it at once
    // and returns false.
    EXPECT_FALSE(hub->reply("r1", "the answer", true, std::nullopt, Json::object()));
    EXPECT_EQ(stateOf("r1"), RequestState::failed);
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "state failed: The host could not save the answer."}));
    EXPECT_TRUE(logs.empty());

    // Drops the trigger that breakInserts put on the table, so the new submission runs against a
    // working store.
    store->db().exec("DROP TRIGGER fail_replies;");
    EXPECT_EQ(hub->submit({"r2", "nb1", 2, "page", "discuss", "", "png"}).kind, SubmitResult::Kind::accepted);
}

TEST_F(HubTest, ANonFinalBlockThatCannotBeStoredStillEndsInUnknownAfterSilence) {
    submitPage("r1");
    breakInserts("replies");
    events.clear();

    EXPECT_FALSE(hub->reply("r1", "part", false, std::nullopt, Json::object()));
    // Losing a part does not fail the request, because more blocks may follow. The stall timer
    // still runs, and 90 seconds of silence are enough to move the request to unknown.
    EXPECT_EQ(stateOf("r1"), RequestState::acknowledged);
    scheduler.advance(std::chrono::seconds(90));
    EXPECT_EQ(eventLines(),
              (Strings{"state acknowledged", "state unknown: Claude stopped part-way through an answer."}));
}

// A full disk while an answer arrives: the tablet is told "failed", and the
// store must say so too once it can be written again, so the notebook is not
// busy for ever. The write is retried on a timer and before the next one.
TEST_F(HubTest, AStateThatCannotBeWrittenIsWrittenOnceTheStoreCan) {
    engine->onDeliver = [this](const HostSubmission& s) { hub->markDelivered(s.requestID); };
    store->createNotebook("nb2", "other", "headless");
    store->createNotebook("nb3", "third", "headless");
    // Both passes share one store and hub, so each has its own notebook and request id. The first
    // lets the retry timer write the waiting state, the second lets another state write do it.
    for (bool byTimer : {true, false}) {
        SCOPED_TRACE(byTimer ? "by the timer" : "by the next write");
        const std::string notebookID = byTimer ? "nb1" : "nb2";
        const std::string id = byTimer ? "t1" : "w1";
        submitPage(id, 1, notebookID);
        hub->acknowledge(id);
        events.clear();

        // SQLite now refuses writes but still answers reads, much as it would on a full disk.
        store->db().exec("PRAGMA query_only = ON");
        EXPECT_FALSE(hub->reply(id, "the answer", true, std::nullopt, Json::object()));
        EXPECT_EQ(eventLines(), (Strings{"state failed: The host could not save the answer."}));
        EXPECT_EQ(stateOf(id), RequestState::acknowledged);  // not written yet
        // Meanwhile the hub goes by what it told the tablet.
        const Json status = hub->status();
        // The stored row still says acknowledged. Status leaves it out because the hub puts the
        // state it announced before the one in the store.
        for (const Json& open : status["open"]) EXPECT_NE(open["request_id"], id);
        EXPECT_EQ(hub->submit({"x" + id, notebookID, 2, "page", "discuss", "", "png"}).kind,
                  SubmitResult::Kind::conflict);  // the page cannot be saved, but nothing is busy
        // Ten minutes of failed attempts must not make the hub give up or drop the waiting state.
        scheduler.advance(std::chrono::seconds(600));
        EXPECT_EQ(stateOf(id), RequestState::acknowledged);  // still full: still trying

        store->db().exec("PRAGMA query_only = OFF");
        if (byTimer) {
            scheduler.advance(Hub::kStateRetryInterval);
        } else {
            submitPage("w3", 1, "nb3");  // the next state written writes the waiting one first
        }
        EXPECT_EQ(stateOf(id), RequestState::failed);
        // Asks the store itself, so the hub's remembered state cannot hide a row that is still
        // open.
        EXPECT_EQ(store->openSubmissions(notebookID), std::vector<HostSubmission>{});
        EXPECT_EQ(hub->submit({"n" + id, notebookID, 3, "page", "discuss", "", "png"}).kind,
                  SubmitResult::Kind::accepted);
    }
}

// A burst of notes from one chunk of claude's output is one commit, and
// listeners see its events only once they are stored.
TEST_F(HubTest, ABatchReachesListenersOnceStoredAndInOrder) {
    engine->onDeliver = [this](const HostSubmission& s) { hub->markDelivered(s.requestID); };
    submitPage("r1");
    events.clear();
    hub->batch([&] {
        hub->acknowledge("r1");
        hub->progress("r1", "Reading");
        hub->draft("r1", "So far");
        hub->progress("r1", "Writing");
        // The calls inside the batch have run, but listeners hear nothing until the batch is
        // committed.
        EXPECT_TRUE(events.empty());
    });
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "progress Reading", "draft So far", "progress Writing"}));
    EXPECT_EQ(storedEventLines().back(), "progress Writing");
    // Ids are given when events are stored, so a real id here shows that the event was announced
    // with the id it got at the commit.
    EXPECT_GE(events[0].id, 1);
    EXPECT_EQ(events[2].id, -1);  // drafts are never stored
    EXPECT_EQ(stateOf("r1"), RequestState::acknowledged);
}

// When the batch cannot be committed, none of it is stored: its events go out
// without ids, and its state is written again later.
TEST_F(HubTest, ABatchThatCannotBeCommittedSendsItsEventsWithoutIdsAndRewritesItsState) {
    engine->onDeliver = [this](const HostSubmission& s) { hub->markDelivered(s.requestID); };
    submitPage("r1");
    events.clear();
    const size_t storedBefore = store->events(0, 10000).size();
    hub->batch([&] {
        hub->acknowledge("r1");
        hub->progress("r1", "Reading");
        // A foreign key checked only at the commit makes the commit fail.
        store->db().exec("PRAGMA defer_foreign_keys = ON");
        // No submission is called 'ghost'. With the check deferred, this insert succeeds and the
        // commit fails instead, which undoes the hub's own writes in the same transaction as well.
        store->db().run("INSERT INTO replies (request_id, seq, markdown, final, created_at) VALUES ('ghost', 1, '', 0, 0)");
    });
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged", "progress Reading"}));
    for (const auto& event : events) EXPECT_EQ(event.id, -1);
    EXPECT_EQ(store->events(0, 10000).size(), storedBefore);
    EXPECT_EQ(logs, (Strings{"could not store 2 event(s); sent to connected iPads only"}));
    // The rollback puts the row back to where it stood before the batch, although listeners were
    // told acknowledged. The hub remembers the newer state and writes it after one retry interval.
    EXPECT_EQ(stateOf("r1"), RequestState::deliveredToTransport);
    EXPECT_EQ(hub->retry("r1").kind, RetryResult::Kind::inProgress);
    scheduler.advance(Hub::kStateRetryInterval);
    EXPECT_EQ(stateOf("r1"), RequestState::acknowledged);
}

// MARK: - connector notes

TEST_F(HubTest, AppendFromConnectorAnnouncesOnceAndAnswers) {
    submitPage("r1", 12);
    hub->fail("r1", "x");
    events.clear();

    // The note takes revision 12 from the notebook's earlier submission, and the 3 comes back as
    // "page" in the block's payload.
    auto id = hub->appendFromConnector("nb1", "A note", 3);
    ASSERT_TRUE(id);
    // The hub makes up the id, so only its shape can be checked: "note_" and 32 lower-case hex
    // digits.
    EXPECT_TRUE(text::Regex("note_[0-9a-f]{32}").matches(*id)) << *id;

    // No engine is involved, so a note skips queued and delivered and goes from acknowledged
    // through one final block to answered.
    EXPECT_EQ(eventLines(), (Strings{"state acknowledged [connector]", "block 1 final", "state answered"}));
    EXPECT_EQ(storedEventLines().size(), 5u);  // queued and failed of r1, then the note's three
    EXPECT_EQ(events[0].payload, Json({{"request_id", *id},
                                       {"notebook_id", "nb1"},
                                       {"revision", 12},
                                       {"state", "acknowledged"},
                                       {"origin", "connector"}}));
    EXPECT_EQ(events[1].payload, Json({{"request_id", *id},
                                       {"notebook_id", "nb1"},
                                       {"revision", 12},
                                       {"seq", 1},
                                       {"markdown", "A note"},
                                       {"final", true},
                                       {"page", 3}}));

    auto note = store->submission(*id);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->state, RequestState::answered);
    EXPECT_EQ(note->mode, "note");
    EXPECT_EQ(note->selection, "page");
    EXPECT_EQ(note->context, "Sent through the connector on the Mac.");
    // A note has no page picture, so its snapshot reads as empty bytes.
    EXPECT_EQ(store->readSnapshot(note->snapshotID), "");
    EXPECT_TRUE(engine->deliveries.size() == 1u);  // only r1 reached the engine
}

TEST_F(HubTest, ConnectorNotesIgnoreTheOneRequestInFlightRule) {
    submitPage("r1");
    EXPECT_TRUE(hub->appendFromConnector("nb1", "While you wait", 0));
    EXPECT_EQ(stateOf("r1"), RequestState::queued);
}

TEST_F(HubTest, SendPageCarriesTheNewPageEntriesAndStartsAtRevisionZero) {
    auto id = hub->sendPage("nb1", "# New page", std::string("Inbox"));
    ASSERT_TRUE(id);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload["revision"], 0);
    // A new page carries "new_page" and perhaps a title, where an appended note carries "page".
    EXPECT_EQ(events[1].payload, Json({{"request_id", *id},
                                       {"notebook_id", "nb1"},
                                       {"revision", 0},
                                       {"seq", 1},
                                       {"markdown", "# New page"},
                                       {"final", true},
                                       {"new_page", true},
                                       {"notebook_title", "Inbox"}}));

    events.clear();
    ASSERT_TRUE(hub->sendPage("nb1", "Untitled", std::nullopt));
    // Without a title the key is left out altogether, not sent as null.
    EXPECT_FALSE(events[1].payload.contains("notebook_title"));
    EXPECT_FALSE(events[1].payload.contains("page"));
}

TEST_F(HubTest, ConnectorNoteForAnUnknownNotebookWritesNothing) {
    EXPECT_FALSE(hub->sendPage("missing", "x", std::nullopt));
    EXPECT_FALSE(hub->appendFromConnector("missing", "x", 0));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(snapshotFiles(), 0u);
    // Looks in the store too, since an event could be stored without reaching the listeners.
    EXPECT_TRUE(store->events(0, 10).empty());
}

TEST_F(HubTest, AConnectorNoteThatCannotBeSavedLeavesNoSnapshot) {
    breakInserts("submissions");
    EXPECT_FALSE(hub->appendFromConnector("nb1", "x", 0));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(snapshotFiles(), 0u);
}

TEST_F(HubTest, AConnectorNoteWhoseBlockCannotBeStoredFailsInsteadOfStayingAcknowledged) {
    breakInserts("replies");
    EXPECT_FALSE(hub->appendFromConnector("nb1", "x", 0));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(eventLines(),
              (Strings{"state acknowledged [connector]", "state failed: The host could not save the answer."}));
    // The call returned no id, so the announced event is the only place to learn which row to look
    // up.
    EXPECT_EQ(stateOf(events[0].payload["request_id"].get<std::string>()), RequestState::failed);
}

}  // namespace
