#pragma once
// The host's event stream as the tablet reads it: the server-sent-event
// parser, the decoding of host events, the replay cursor, and the stream
// object that owns its network worker.
//
// The delivery logic (EventStreamDelegate feeding a StreamContinuation) knows
// nothing of the network, so tests drive it directly; HostEventStream wires it to
// a libcurl transfer on a worker thread of its own.

#include "kit/HostAPI.h"
#include "kit/Models.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace scrivlet {

namespace hostclient {
struct Request;
class Transfer;
}  // namespace hostclient

// ---------------------------------------------------------------------------
// Server-sent-event frames

struct SSEFrame {
    std::optional<std::string> id;
    std::optional<std::string> event;
    std::string data;                    // data lines joined with "\n"
    std::optional<std::string> comment;  // last comment line, trimmed
    // A block with an id but neither a data line nor a comment: it dispatches
    // nothing and only sets the last event id (its event name is dropped).
    bool idOnly = false;

    bool operator==(const SSEFrame&) const = default;
};

// Incremental parser of the subset of text/event-stream the host writes. Only
// a line feed ends a line (a carriage return just before it is dropped); a
// frame needs a data line, a comment or an id; ids never carry over; only
// "id", "event" and "data" are read. Neither the buffer nor a line has a limit.
class SSEParser {
public:
    SSEParser() = default;

    // The frames this chunk completes, in stream order.
    std::vector<SSEFrame> feed(std::string_view chunk);

private:
    void line(std::string_view raw, std::vector<SSEFrame>& out);
    void endFrame(std::vector<SSEFrame>& out);

    std::string buffer_;  // bytes after the last line feed
    std::optional<std::string> id_;
    std::optional<std::string> event_;
    std::string data_;
    bool hasData_ = false;
    std::optional<std::string> comment_;
};

// ---------------------------------------------------------------------------
// Host events

struct HostEvent {
    // (No default member initialisers here: they would keep Kind from being
    // default-constructible inside HostEvent.)
    struct State {
        RequestState state;
        std::optional<std::string> detail;
        bool operator==(const State&) const = default;
    };
    struct Reply {
        int64_t seq;
        std::string markdown;
        bool final;
        std::optional<int64_t> page;
        bool operator==(const Reply&) const = default;
    };
    struct Progress {
        std::string note;
        bool operator==(const Progress&) const = default;
    };
    struct Usage {
        NotebookUsage usage;
        bool operator==(const Usage&) const = default;
    };
    struct Draft {
        std::string text;
        bool operator==(const Draft&) const = default;
    };
    using Kind = std::variant<State, Reply, Progress, Usage, Draft>;

    // Set only on an answer block that opens a new page.
    struct NewPage {
        std::optional<std::string> notebookTitle;
        bool operator==(const NewPage&) const = default;
    };

    int64_t id = 0;  // 0 when the frame has none or it is not a decimal integer
    std::string notebookID;
    std::string requestID;
    Kind kind;
    std::optional<NewPage> newPage;

    // Nothing when the frame is not a host event this client understands.
    static std::optional<HostEvent> fromFrame(const SSEFrame& frame);

    bool operator==(const HostEvent&) const = default;
};

// What the stream yields: a host event; the signal that the host has
// finished replaying stored events; or the id the host resumed after when the
// resume point asked for was ahead of every event it has stored (an id-only
// block before the ready comment).
class StreamItem {
public:
    static StreamItem ready() { return StreamItem(); }
    static StreamItem event(HostEvent event) { return StreamItem(std::move(event)); }
    static StreamItem resumedAfter(int64_t id) {
        StreamItem item;
        item.resumedAfter_ = id;
        return item;
    }

    bool isReady() const { return !event_ && !resumedAfter_; }
    // Null unless an event.
    const HostEvent* hostEvent() const { return event_ ? &*event_ : nullptr; }
    // Set only on resumedAfter; give it to ReplayCursor::didResumeAfter.
    std::optional<int64_t> resumedAfterID() const { return resumedAfter_; }

    bool operator==(const StreamItem&) const = default;

private:
    StreamItem() = default;
    explicit StreamItem(HostEvent event) : event_(std::move(event)) {}
    std::optional<HostEvent> event_;
    std::optional<int64_t> resumedAfter_;
};

// Which event id the tablet keeps as its resume point: the last one whose
// effects are stored, so an unsaved event is delivered again, never lost.
struct ReplayCursor {
    int64_t saved = 0;    // resume point
    int64_t applied = 0;  // highest id applied

    explicit ReplayCursor(int64_t saved) : saved(saved), applied(saved) {}

    // The new resume point to store, or nothing.
    std::optional<int64_t> didApply(int64_t id, bool allSaved);
    std::optional<int64_t> settle();
    // The host resumed after an id below the resume point (its data folder is
    // older than this tablet's, or it is another host): what it sends next is
    // new here, so both fields drop to that id, the new resume point. Nothing
    // for an id not below the resume point. Only a StreamItem::resumedAfter
    // may lower the cursor; events never do.
    std::optional<int64_t> didResumeAfter(int64_t id);

    bool operator==(const ReplayCursor&) const = default;
};

// ---------------------------------------------------------------------------
// Delivery core

// An unbounded, ordered hand-over of stream items from one producer to the
// reader, ended once by a terminal error. Thread-safe.
class StreamContinuation {
public:
    // Ignored once finished.
    void yield(StreamItem item);
    // The first call wins; later ones are ignored.
    void finish(std::exception_ptr error);
    bool isFinished() const;

    // The next item in order, waiting for it. Once every item is read, the
    // terminal error is thrown exactly once; after that, nothing. Also
    // nothing when stop is requested or the time-out passes first.
    std::optional<StreamItem> next(std::stop_token stop = {});
    std::optional<StreamItem> next(std::chrono::milliseconds timeout, std::stop_token stop = {});

private:
    std::optional<StreamItem> take();  // with mutex_ held

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<StreamItem> items_;
    std::exception_ptr error_;
    bool finished_ = false;
    bool errorDelivered_ = false;
};

// Checks the response, feeds the body to the parser and turns each frame into
// an item; ends the continuation with an error, every end included.
class EventStreamDelegate {
public:
    enum class Disposition { allow, cancel };

    explicit EventStreamDelegate(std::shared_ptr<StreamContinuation> continuation);

    // status is 0 when the answer was not an HTTP response.
    Disposition didReceiveResponse(int status);
    void didReceiveData(std::string_view bytes);
    // error is null when the host closed the stream.
    void didCompleteWithError(std::exception_ptr error);

private:
    SSEParser parser_;
    bool failed_ = false;
    std::shared_ptr<StreamContinuation> continuation_;
};

// ---------------------------------------------------------------------------
// The stream object

// One open event stream. Its worker starts at construction and runs until the
// stream ends or the object is destroyed; destroying or cancelling it stops
// the transfer at once.
class HostEventStream {
public:
    // Use HostAPI::events.
    explicit HostEventStream(hostclient::Request request);
    ~HostEventStream();
    HostEventStream(const HostEventStream&) = delete;
    HostEventStream& operator=(const HostEventStream&) = delete;

    // Items in order, then the terminal error once (see StreamContinuation).
    std::optional<StreamItem> next(std::stop_token stop = {}) { return continuation_->next(stop); }
    std::optional<StreamItem> next(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
        return continuation_->next(timeout, stop);
    }

    // Ends the stream (the reader gives up): the transfer stops, and a reader
    // still waiting gets TransportError(cancelled) unless the stream had
    // already ended with its own error.
    void cancel();

private:
    void work(std::stop_token stop);

    std::shared_ptr<StreamContinuation> continuation_;
    std::unique_ptr<hostclient::Transfer> transfer_;
    std::jthread worker_;
};

}  // namespace scrivlet
