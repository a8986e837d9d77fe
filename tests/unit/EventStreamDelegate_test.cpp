// The transport-free delivery core: the delegate's response check, items in
// order, and exactly one terminal error.

#include "kit/EventStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace scrivlet {
namespace {

using namespace std::chrono_literals;
using Disposition = EventStreamDelegate::Disposition;

// Drives the delegate by hand, without a network, and reads what comes out at the other end. The
// delegate turns response codes and chunks of bytes into StreamItems and puts them into a
// StreamContinuation that both sides share. next() hands the items out in order, then throws the
// terminal error once, and after that returns nullopt. The response comes first, then data, then
// completion; a refused response already ends the stream. The last tests use the continuation
// alone, also across threads.
struct Core {
    std::shared_ptr<StreamContinuation> continuation = std::make_shared<StreamContinuation>();
    // Members are initialised in the order they are declared, so the continuation has to stay
    // above the delegate that receives it.
    EventStreamDelegate delegate{continuation};

    // Every item already delivered, without waiting.
    std::vector<StreamItem> drainItems() {
        std::vector<StreamItem> items;
        for (;;) {
            try {
                // A wait of 0ms returns nullopt at once when nothing is queued, which ends the
                // loop.
                auto item = continuation->next(0ms);
                if (!item) return items;
                items.push_back(std::move(*item));
            } catch (...) {
                // Reaching this uses up the terminal error, as next() throws it a single time.
                ADD_FAILURE() << "the stream ended while items were expected";
                return items;
            }
        }
    }
    // The terminal error; fails the test when an item or nothing comes instead.
    std::exception_ptr terminalError() {
        try {
            auto item = continuation->next(0ms);
            ADD_FAILURE() << (item ? "an item came before the end" : "the stream has not ended");
        } catch (...) {
            // Handing on the exception pointer itself, not a copy of the error, lets a test check
            // that it is the very object it passed in.
            return std::current_exception();
        }
        // Reached when nothing was thrown; the failure is already recorded by then.
        return nullptr;
    }
};

// Gets at the type inside an exception pointer by throwing it again. A wrong type is recorded as a
// failure, and the value returned then is a filler, for which E must accept a number and two
// strings.
template <typename E>
E rethrowAs(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    ADD_FAILURE() << "not the expected error type";
    return E(0, "", "");
}

// The id defaults to 0, which is what an event has when its frame carries no id line. "nb" and
// "req" match the payloads below.
HostEvent draft(std::string text, int64_t id = 0) {
    return HostEvent{id, "nb", "req", HostEvent::Draft{std::move(text)}, std::nullopt};
}

TEST(EventStreamDelegate, YieldsReadyAndEventsInOrderAndDropsTheRest) {
    Core core;
    ASSERT_EQ(core.delegate.didReceiveResponse(200), Disposition::allow);
    // Two of these blocks give an item: the draft with id 3, and the ready comment, even with a
    // data line beside it. The ping, the broken JSON and the block without an event name vanish
    // without ending the stream. The last frame stops in the middle of its JSON and has to be kept
    // until the rest arrives.
    core.delegate.didReceiveData("id: 3\nevent: reply.draft\ndata: {\"request_id\":\"req\",\"notebook_id\":\"nb\",\"text\":\"a\"}\n\n"
                                 ": ping\n\n"
                                 "event: reply.draft\ndata: not json\n\n"
                                 "data: {\"request_id\":\"req\",\"notebook_id\":\"nb\",\"text\":\"no name\"}\n\n"
                                 ": ready\ndata: anything\n\n"
                                 "event: reply.draft\ndata: {\"request_id\":\"req\",\"notebook_id\":\"nb\",");
    // The half frame completes with the next chunk.
    core.delegate.didReceiveData("\"text\":\"b\"}\n\n");
    // The second draft has id 0: the 3 of the earlier frame does not carry over to later ones.
    std::vector<StreamItem> expected = {StreamItem::event(draft("a", 3)), StreamItem::ready(),
                                        StreamItem::event(draft("b"))};
    EXPECT_EQ(core.drainItems(), expected);
    EXPECT_FALSE(core.continuation->isFinished());
}

// The host's word that it resumed after a lower id than the one asked for:
// an id-only block, and nothing else.
TEST(EventStreamDelegate, AnIDOnlyBlockYieldsWhereTheHostResumed) {
    Core core;
    ASSERT_EQ(core.delegate.didReceiveResponse(200), Disposition::allow);
    // What counts is an id of 0 or more without data and without a comment. CRLF line ends, a
    // retry line or an event name beside it do not matter, so 3, 0 and 12 come through. A
    // negative, non-numeric or empty id gives nothing, nor does 8 with its data or 9 with its
    // comment. The last block is an ordinary event and yields no resume point of its own.
    core.delegate.didReceiveData("id: 3\n\n: ready\n\n"
                                 "id: 0\r\n\r\n"
                                 "retry: 10\nid: 12\nevent: reply.draft\n\n"
                                 "id: -4\n\n"
                                 "id: x\n\n"
                                 "id:\n\n"
                                 "id: 8\ndata: {}\n\n"
                                 "id: 9\n: note\n\n"
                                 "id: 5\nevent: reply.draft\ndata: {\"request_id\":\"req\",\"notebook_id\":\"nb\",\"text\":\"a\"}\n\n");
    std::vector<StreamItem> expected = {StreamItem::resumedAfter(3), StreamItem::ready(), StreamItem::resumedAfter(0),
                                        StreamItem::resumedAfter(12), StreamItem::event(draft("a", 5))};
    EXPECT_EQ(core.drainItems(), expected);
    // An item answers for its own kind alone: a resume point is neither ready nor an event, and
    // the other kinds have no resume id.
    EXPECT_FALSE(expected[0].isReady());
    EXPECT_EQ(expected[0].hostEvent(), nullptr);
    EXPECT_EQ(expected[0].resumedAfterID(), 3);
    EXPECT_EQ(expected[1].resumedAfterID(), std::nullopt);
    EXPECT_EQ(expected[4].resumedAfterID(), std::nullopt);
}

TEST(EventStreamDelegate, ACleanEndIsStillAFailureDeliveredOnce) {
    Core core;
    core.delegate.didReceiveResponse(200);
    core.delegate.didReceiveData(": ready\n\n");
    // A null error means that the connection closed in order. An event stream is meant to stay
    // open, so the reader is told of a lost connection.
    core.delegate.didCompleteWithError(nullptr);

    ASSERT_TRUE(core.continuation->next(0ms)->isReady()) << "items come before the error";
    std::exception_ptr error = core.terminalError();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const TransportError& e) {
        // An error of another type leaves this try block uncaught and fails the test as well.
        EXPECT_EQ(e.code, TransportError::Code::networkConnectionLost);
    }
    EXPECT_EQ(core.continuation->next(0ms), std::nullopt) << "the error comes once";
    EXPECT_EQ(core.continuation->next(0ms), std::nullopt);
}

TEST(EventStreamDelegate, TransportErrorsPassUnchanged) {
    Core core;
    core.delegate.didReceiveResponse(200);
    auto original = std::make_exception_ptr(TransportError(TransportError::Code::timedOut, "silence"));
    core.delegate.didCompleteWithError(original);
    // Equal exception pointers refer to the same exception object, so the error was neither
    // wrapped nor rebuilt.
    EXPECT_EQ(core.terminalError(), original);
}

struct RefusalCase {
    int status;
    APIError expected;
};

TEST(EventStreamDelegate, RefusedResponses) {
    // 401 has a code and a message of its own, and the others share "stream_failed" with their
    // status in the text. Even 204 is refused, though it reports success, because it brings no
    // stream.
    const std::vector<RefusalCase> cases = {
        {401, APIError(401, "unauthorized", "This iPad is no longer paired with the Mac.")},
        {503, APIError(503, "stream_failed", "The Mac refused the event stream (503).")},
        {204, APIError(204, "stream_failed", "The Mac refused the event stream (204).")},
        {302, APIError(302, "stream_failed", "The Mac refused the event stream (302).")},
        {0, APIError(0, "stream_failed", "The Mac refused the event stream (0).")},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh pair for each status, since a stream that has ended cannot take a second error.
        Core core;
        EXPECT_EQ(core.delegate.didReceiveResponse(c.status), Disposition::cancel);
        // The task's own end after the cancel must not replace the refusal.
        core.delegate.didCompleteWithError(std::make_exception_ptr(TransportError(TransportError::Code::cancelled)));
        core.delegate.didCompleteWithError(nullptr);
        EXPECT_EQ(rethrowAs<APIError>(core.terminalError()), c.expected);
        EXPECT_EQ(core.continuation->next(0ms), std::nullopt);
    }
}

TEST(StreamContinuation, FirstFinishWinsAndLateItemsAreIgnored) {
    StreamContinuation continuation;
    continuation.yield(StreamItem::ready());
    auto first = std::make_exception_ptr(TransportError(TransportError::Code::timedOut));
    // Finishing does not discard what is queued: the ready item from before is still handed out
    // first.
    continuation.finish(first);
    continuation.finish(std::make_exception_ptr(TransportError(TransportError::Code::cancelled)));
    continuation.yield(StreamItem::event(draft("late")));

    EXPECT_TRUE(continuation.next(0ms)->isReady());
    // The inner catch checks which error it was and throws it on, because EXPECT_THROW on its own
    // sees the type but not the code.
    EXPECT_THROW(
        {
            try {
                continuation.next(0ms);
            } catch (const TransportError& e) {
                EXPECT_EQ(e.code, TransportError::Code::timedOut);
                throw;
            }
        },
        TransportError);
    EXPECT_EQ(continuation.next(0ms), std::nullopt);
}

TEST(StreamContinuation, WaitingEndsOnStopOrTimeOutWithoutEndingTheStream) {
    StreamContinuation continuation;
    std::stop_source stop;
    stop.request_stop();
    // Stop was requested before the call, so this wait returns instead of blocking on an empty
    // stream.
    EXPECT_EQ(continuation.next(stop.get_token()), std::nullopt);
    EXPECT_EQ(continuation.next(1ms), std::nullopt);
    EXPECT_FALSE(continuation.isFinished());
    // Giving up a wait leaves the stream usable: a later item still gets through.
    continuation.yield(StreamItem::ready());
    EXPECT_TRUE(continuation.next(1ms)->isReady());
}

TEST(StreamContinuation, ItemsFromAnotherThreadArriveInOrderBeforeTheError) {
    StreamContinuation continuation;
    constexpr int count = 20000;
    // The thread is declared after the continuation and so joins before the continuation is
    // destroyed, also when an ASSERT leaves the test early.
    std::jthread producer([&] {
        for (int i = 1; i <= count; ++i) continuation.yield(StreamItem::event(draft("", i)));
        continuation.finish(std::make_exception_ptr(TransportError(TransportError::Code::networkConnectionLost)));
    });
    int expected = 1;
    bool ended = false;
    while (!ended) {
        try {
            // The limit of 10 seconds turns a lost item or a lost wake-up into a failure instead
            // of a hang.
            auto item = continuation.next(10s);
            ASSERT_TRUE(item) << "timed out after " << expected - 1 << " items";
            // Ids run from 1 without gaps, so one comparison catches a lost, a doubled and a
            // swapped item.
            ASSERT_EQ(item->hostEvent()->id, expected);
            ++expected;
        } catch (const TransportError&) {
            ended = true;
        }
    }
    // The counter stands one past the last item seen, 20001 after 20000 items. A smaller value
    // means that the error overtook some of them.
    EXPECT_EQ(expected, count + 1);
}

}  // namespace
}  // namespace scrivlet
