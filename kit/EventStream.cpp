/*
 * Turns the bytes of a server-sent-event stream into an ordered queue of items for one reader. On
 * the worker thread, HostEventStream::work runs the transfer and hands status and body to
 * EventStreamDelegate, whose SSEParser cuts frames that become ready, resumedAfter or event items.
 * They cross to the reader through StreamContinuation, the object both threads share under its
 * mutex, which delivers queued items before the terminal error. ReplayCursor stands apart: it is
 * plain arithmetic on event ids, takes no lock, and is driven by whoever applies the items.
 */
#include "kit/EventStream.h"

#include "platform/Bytes.h"
#include "platform/JSON.h"
#include "platform/Text.h"
#include "platform/Time.h"

#include <algorithm>
#include <cstring>

namespace scrivlet {

// ---------------------------------------------------------------------------
// SSEParser

namespace {

// memchr's set-up costs more than it saves on the tiny chunks a slow network
// delivers.
size_t lineFeedIn(std::string_view chunk) {
    if (chunk.size() < 32) {
        for (size_t i = 0; i < chunk.size(); ++i)
            if (chunk[i] == '\n') return i;
        return std::string_view::npos;
    }
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    return found ? static_cast<size_t>(static_cast<const char*>(found) - chunk.data()) : std::string_view::npos;
}

}  // namespace

// Cuts the chunk at each line feed and keeps the unfinished tail for the next call. For example,
// "data: a\nda" parses one line and buffers "da"; a following "ta: b\n\n" completes "data: b", and
// the empty line then yields a frame with data "a\nb".
std::vector<SSEFrame> SSEParser::feed(std::string_view chunk) {
    std::vector<SSEFrame> frames;
    while (!chunk.empty()) {
        size_t at = lineFeedIn(chunk);
        if (at == std::string_view::npos) {
            buffer_.append(chunk);
            break;
        }
        // With nothing carried over, the line is parsed straight out of the chunk without a copy.
        if (buffer_.empty()) {
            line(chunk.substr(0, at), frames);
        } else {
            // line() never touches buffer_, and clearing keeps its capacity.
            buffer_.append(chunk.substr(0, at));
            line(buffer_, frames);
            buffer_.clear();
        }
        chunk.remove_prefix(at + 1);
    }
    return frames;
}

namespace {

}  // namespace

void SSEParser::line(std::string_view raw, std::vector<SSEFrame>& out) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Lines are cut at 0x0A, which never sits inside a multi-byte character,
    // so decoding line by line decodes split characters whole.
    std::string repaired;
    // text may end up pointing into repaired, so repaired has to be declared outside the if and
    // outlive every use below.
    std::string_view text = raw;
    if (!bytes::isASCII(raw) && !text::isValidUTF8(raw)) {
        repaired = text::repairUTF8(raw);
        text = repaired;
    }

    // A blank line closes the block. The check comes after the carriage return is cut, so "\r\n"
    // counts as blank too.
    if (text.empty()) {
        endFrame(out);
        return;
    }
    if (text.front() == ':') {
        comment_ = text::trimSpacesAndTabs(text.substr(1));
        return;
    }
    // A line without a colon is a field name with an empty value: "data" alone adds an empty data
    // line. Unknown names fall through the chain below and are ignored.
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    // Just one leading space belongs to the syntax; "data:  x" keeps its second space.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);

    if (name == "id") {
        id_ = std::string(value);
    } else if (name == "event") {
        event_ = std::string(value);
    } else if (name == "data") {
        // Tests hasData_ rather than data_.empty(), because an empty first data line still counts:
        // "data:" followed by "data: x" gives "\nx".
        if (hasData_) data_ += '\n';
        data_.append(value);
        hasData_ = true;
    }
}

// A data line or a comment makes a full frame, an id alone makes an idOnly one, and a block with
// neither (blank lines, or just an event name) produces nothing.
void SSEParser::endFrame(std::vector<SSEFrame>& out) {
    if (hasData_ || comment_) {
        out.push_back(SSEFrame{std::move(id_), std::move(event_), std::move(data_), std::move(comment_)});
    } else if (id_) {
        SSEFrame frame;
        frame.id = std::move(id_);
        frame.idOnly = true;
        out.push_back(std::move(frame));
    }
    // A moved-from optional still holds a value, so these resets are what keeps one frame's id,
    // event name or comment from leaking into the next.
    id_.reset();
    event_.reset();
    data_.clear();
    hasData_ = false;
    comment_.reset();
}

// ---------------------------------------------------------------------------
// HostEvent

namespace {

// An optional sign, then ASCII digits only, within 64 bits.
std::optional<int64_t> eventID(std::string_view text) {
    // The strict scan refuses "12abc", " 12" and a lone "+" before the number is parsed.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return text::parseInt64(text);
}

// One flat union of the members of all event kinds. The optional ones are merely type-checked
// while decoding; fromFrame decides which of them a given kind requires.
struct Payload {
    struct Limit {
        std::string name;
        double used = 0;
        std::optional<double> resetsAt;  // seconds since 1970
    };
    std::string requestId;
    std::string notebookId;
    std::optional<std::string> state;
    std::optional<std::string> detail;
    std::optional<int64_t> seq;
    std::optional<std::string> markdown;
    std::optional<bool> final;
    std::optional<int64_t> page;
    std::optional<bool> newPage;
    std::optional<std::string> notebookTitle;
    std::optional<std::string> note;
    std::optional<std::string> text;
    std::optional<int64_t> contextTokens;
    std::optional<int64_t> contextWindow;
    std::optional<int64_t> outputTokens;
    std::optional<int64_t> durationMs;
    std::optional<int64_t> steps;
    std::optional<std::string> model;
    std::optional<std::vector<Limit>> limits;
};

// Throws JSONError when any member is missing where required or of the wrong type.
Payload decodePayload(const Json& object) {
    // The names are camel case because fromFrame converts the keys from snake case first. A member
    // of the wrong type throws even when the event's kind would not use it, and the whole event is
    // then dropped.
    Payload p;
    p.requestId = json::requireString(object, "requestId");
    p.notebookId = json::requireString(object, "notebookId");
    p.state = json::optionalString(object, "state");
    p.detail = json::optionalString(object, "detail");
    p.seq = json::optionalInt64(object, "seq");
    p.markdown = json::optionalString(object, "markdown");
    p.final = json::optionalBool(object, "final");
    p.page = json::optionalInt64(object, "page");
    p.newPage = json::optionalBool(object, "newPage");
    p.notebookTitle = json::optionalString(object, "notebookTitle");
    p.note = json::optionalString(object, "note");
    p.text = json::optionalString(object, "text");
    p.contextTokens = json::optionalInt64(object, "contextTokens");
    p.contextWindow = json::optionalInt64(object, "contextWindow");
    p.outputTokens = json::optionalInt64(object, "outputTokens");
    p.durationMs = json::optionalInt64(object, "durationMs");
    p.steps = json::optionalInt64(object, "steps");
    p.model = json::optionalString(object, "model");
    if (const Json* limits = json::optionalMember(object, "limits")) {
        if (!limits->is_array()) throw JSONError("member \"limits\" is not an array");
        std::vector<Payload::Limit> list;
        list.reserve(limits->size());
        for (const Json& limit : *limits) {
            json::requireObject(limit, "limit");
            list.push_back({json::requireString(limit, "name"), json::requireDouble(limit, "used"),
                            json::optionalDouble(limit, "resetsAt")});
        }
        p.limits = std::move(list);
    }
    return p;
}

}  // namespace

// Works from the outside in: frame fields, JSON object, typed members, then the rules of the named
// kind. Each failure gives nullopt instead of an exception, so one bad event does not end the
// stream.
std::optional<HostEvent> HostEvent::fromFrame(const SSEFrame& frame) {
    // An absent or malformed id does not reject the event; it goes on with id 0, which cannot
    // raise a ReplayCursor that starts at 0 or above.
    int64_t id = 0;
    if (frame.id)
        if (auto parsed = eventID(*frame.id)) id = *parsed;
    if (!frame.event) return std::nullopt;

    auto parsed = json::parse(frame.data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Payload p;
    try {
        p = decodePayload(hostclient::convertKeysFromSnakeCase(std::move(*parsed)));
    } catch (const JSONError&) {
        return std::nullopt;
    }

    HostEvent event;
    event.id = id;
    event.notebookID = std::move(p.notebookId);
    event.requestID = std::move(p.requestId);
    const std::string& name = *frame.event;
    if (name == "request.state") {
        if (!p.state) return std::nullopt;
        auto state = requestStateFromRawValue(*p.state);
        if (!state) return std::nullopt;
        event.kind = State{*state, std::move(p.detail)};
    } else if (name == "reply.block") {
        if (!p.seq || !p.markdown) return std::nullopt;
        // A block that doesn't say whether it is final counts as final.
        event.kind = Reply{*p.seq, std::move(*p.markdown), p.final.value_or(true), p.page};
        if (p.newPage.value_or(false)) event.newPage = NewPage{std::move(p.notebookTitle)};
    } else if (name == "request.progress") {
        if (!p.note || p.note->empty()) return std::nullopt;
        event.kind = Progress{std::move(*p.note)};
    } else if (name == "reply.draft") {
        if (!p.text) return std::nullopt;
        event.kind = Draft{std::move(*p.text)};
    } else if (name == "notebook.usage") {
        if (!p.contextTokens) return std::nullopt;
        NotebookUsage usage;
        usage.contextTokens = *p.contextTokens;
        usage.contextWindow = p.contextWindow.value_or(0);
        usage.outputTokens = p.outputTokens.value_or(0);
        usage.durationMs = p.durationMs.value_or(0);
        usage.steps = p.steps.value_or(0);
        usage.model = p.model.value_or("");
        if (p.limits) {
            for (Payload::Limit& limit : *p.limits) {
                std::optional<double> resetsAt;
                // The host counts from 1970, NotebookUsage from 2001: 978310800 becomes 3600, one
                // hour into 2001.
                if (limit.resetsAt) resetsAt = *limit.resetsAt - kSecondsFrom1970To2001;
                usage.limits.push_back({std::move(limit.name), limit.used, resetsAt});
            }
        }
        // Stamped with the local clock at decoding, so a replayed event carries the time it was
        // read here.
        usage.at = nowSince2001();
        event.kind = Usage{std::move(usage)};
    } else {
        return std::nullopt;
    }
    return event;
}

// ---------------------------------------------------------------------------
// ReplayCursor

std::optional<int64_t> ReplayCursor::didApply(int64_t id, bool allSaved) {
    // Events may be applied before their effects are stored. From saved = applied = 5, didApply(7,
    // false) raises applied to 7 and returns nothing; didApply(6, true) then leaves applied at 7,
    // moves saved to 7 and returns 7. Pass allSaved as true only when the effects of every event
    // applied so far are stored.
    applied = std::max(applied, id);
    if (allSaved && saved < applied) {
        saved = applied;
        return saved;
    }
    return std::nullopt;
}

// For effects stored later than they were applied: the caller vouches that everything up to
// applied is now saved. A second call returns nothing until another event raises applied.
std::optional<int64_t> ReplayCursor::settle() {
    if (saved < applied) {
        saved = applied;
        return saved;
    }
    return std::nullopt;
}

std::optional<int64_t> ReplayCursor::didResumeAfter(int64_t id) {
    // Negative ids and ids at or above the resume point change nothing, so this call can only
    // lower the cursor.
    if (id < 0 || id >= saved) return std::nullopt;
    saved = id;
    applied = id;
    return saved;
}

// ---------------------------------------------------------------------------
// StreamContinuation

void StreamContinuation::yield(StreamItem item) {
    {
        // The inner scope releases the mutex before notifying, so the woken reader does not run
        // straight into a held lock.
        std::lock_guard lock(mutex_);
        if (finished_) return;
        items_.push_back(std::move(item));
    }
    changed_.notify_all();
}

void StreamContinuation::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        // Keeps the first error: a cancel that arrives after the stream has failed does not hide
        // the real cause.
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

bool StreamContinuation::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

// Queued items go first even when the stream has already finished, so nothing received before the
// failure is lost.
std::optional<StreamItem> StreamContinuation::take() {
    if (!items_.empty()) {
        StreamItem item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    if (finished_ && !errorDelivered_) {
        // Set before the throw, because nothing after it runs; later calls then fall through to
        // nullopt instead of throwing again.
        errorDelivered_ = true;
        if (error_) std::rethrow_exception(error_);
    }
    return std::nullopt;
}

std::optional<StreamItem> StreamContinuation::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait returns the predicate's value, not the reason for waking. An item already queued is
    // therefore still handed out after stop is requested, and nullopt means there was nothing to
    // take.
    if (!changed_.wait(lock, stop, [&] { return !items_.empty() || finished_; })) return std::nullopt;
    return take();
}

std::optional<StreamItem> StreamContinuation::next(std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, stop, timeout, [&] { return !items_.empty() || finished_; })) return std::nullopt;
    return take();
}

// ---------------------------------------------------------------------------
// EventStreamDelegate

EventStreamDelegate::EventStreamDelegate(std::shared_ptr<StreamContinuation> continuation)
    : continuation_(std::move(continuation)) {}

// Everything but 200 ends the stream here with an error fit for the user. failed_ then makes
// didCompleteWithError return early when the refused transfer winds down.
EventStreamDelegate::Disposition EventStreamDelegate::didReceiveResponse(int status) {
    if (status == 200) return Disposition::allow;
    failed_ = true;
    if (status == 401) {
        continuation_->finish(
            std::make_exception_ptr(APIError(401, "unauthorized", "This iPad is no longer paired with the Mac.")));
    } else {
        continuation_->finish(std::make_exception_ptr(APIError(
            status, "stream_failed", "The Mac refused the event stream (" + std::to_string(status) + ").")));
    }
    return Disposition::cancel;
}

void EventStreamDelegate::didReceiveData(std::string_view bytes) {
    for (SSEFrame& frame : parser_.feed(bytes)) {
        // Checked first, so a frame with the comment "ready" is the ready signal even if it also
        // carries data.
        if (frame.comment && *frame.comment == "ready") {
            continuation_->yield(StreamItem::ready());
        } else if (frame.idOnly) {
            // The host's word that it resumed after this id instead of ours.
            if (auto id = eventID(*frame.id); id && *id >= 0) continuation_->yield(StreamItem::resumedAfter(*id));
        } else if (auto event = HostEvent::fromFrame(frame)) {
            // Frames that are none of the three, such as other comments without an event name, are
            // skipped silently.
            continuation_->yield(StreamItem::event(std::move(*event)));
        }
    }
}

// Called once the transfer is over. A null error is replaced, since the stream is meant to stay
// open and the reader needs an exception to know that it stopped.
void EventStreamDelegate::didCompleteWithError(std::exception_ptr error) {
    if (failed_) return;
    // Even a clean end reaches the reader as a failure.
    if (!error) error = std::make_exception_ptr(TransportError(TransportError::Code::networkConnectionLost));
    continuation_->finish(std::move(error));
}

// ---------------------------------------------------------------------------
// HostEventStream

HostEventStream::HostEventStream(hostclient::Request request) : continuation_(std::make_shared<StreamContinuation>()) {
    // A request that cannot be set up does not throw from the constructor; the reader gets the
    // error from next(), like other failures. No worker exists in that case.
    try {
        transfer_ = std::make_unique<hostclient::Transfer>(std::move(request));
    } catch (...) {
        continuation_->finish(std::current_exception());
        return;
    }
    // Started last, since work() uses transfer_ and continuation_ at once.
    worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
}

// The worker uses this object's members, so it has to be joined before they are destroyed.
HostEventStream::~HostEventStream() {
    cancel();
    if (worker_.joinable()) worker_.join();
}

// Without a worker there is nobody else to end the continuation, so it is finished directly;
// finish ignores this if the constructor has already stored an error.
void HostEventStream::cancel() {
    // The transfer's stop callback wakes its wait; the worker then ends the
    // continuation with cancelled.
    if (worker_.joinable()) worker_.request_stop();
    else continuation_->finish(std::make_exception_ptr(TransportError(TransportError::Code::cancelled)));
}

void HostEventStream::work(std::stop_token stop) {
    // The delegate and its parser live on the worker's stack, so only this thread touches them and
    // they need no lock.
    EventStreamDelegate delegate(continuation_);
    struct Bridge final : hostclient::Receiver {
        EventStreamDelegate& delegate;
        explicit Bridge(EventStreamDelegate& delegate) : delegate(delegate) {}
        bool response(int status) override {
            return delegate.didReceiveResponse(status) == EventStreamDelegate::Disposition::allow;
        }
        bool data(std::string_view bytes) override {
            delegate.didReceiveData(bytes);
            return true;
        }
    } bridge(delegate);

    try {
        // Completion is reported just for a transfer that ran to its end; after a refused response
        // the delegate has already finished the continuation.
        if (transfer_->run(bridge, stop) == hostclient::Transfer::End::completed) delegate.didCompleteWithError(nullptr);
    } catch (...) {
        // Also catches what the callbacks throw while parsing or queueing; an exception escaping a
        // thread would terminate the process.
        delegate.didCompleteWithError(std::current_exception());
    }
}

}  // namespace scrivlet
