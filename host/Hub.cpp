/*
 * Takes a notebook page from submission to its answer or failure, and tells listeners about each
 * step. submit and retry hand the request to the notebook's engine, which reports back through the
 * callbacks further down; changes of state pass through writeState and publish. What the store
 * cannot take for now waits in memory as states, events or answer blocks, and one shared retry
 * timer writes it later. Requests are therefore looked up with read and openRequests, which lay
 * the waiting states over the stored rows. No mutex guards this shared state, so calls must not
 * overlap.
 */
#include "host/Hub.h"

#include "platform/Crypto.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace scrivlet {

namespace {

const char* const kRetryDetail = "Retry requested by the owner.";
const char* const kCancelDetail = "Cancelled by the owner.";
const char* const kStallDetail = "Claude stopped part-way through an answer.";
const char* const kRestartDetail = "The host restarted before this request finished.";
const char* const kHandOverFailed = "The host could not hand this request to Claude Code.";
const char* const kAnswerNotSaved = "The host could not save the answer.";
const char* const kPageNotSaved = "the host could not save the page";
const char* const kRequestIDReused = "request_id was already used for a different notebook or revision";
const char* const kConnectorContext = "Sent through the connector on the Mac.";

// "unknown" is neither settled nor open: such a request no longer blocks its notebook, yet a late
// answer to it is still accepted.
bool isSettled(RequestState state) {
    return state == RequestState::answered || state == RequestState::failed;
}

bool isWorking(RequestState state) {
    return state == RequestState::deliveredToTransport || state == RequestState::acknowledged;
}

bool isOpen(RequestState state) { return state == RequestState::queued || isWorking(state); }

// The payload of every "request.state" event.
Json statePayload(const HostSubmission& request, RequestState state, const std::optional<std::string>& detail,
                  const char* origin = nullptr) {
    Json payload = {
        {"request_id", request.requestID},
        {"notebook_id", request.notebookID},
        {"revision", request.revision},
        {"state", std::string(rawValue(state))},
    };
    // An absent detail or origin leaves its key out instead of sending null.
    if (detail) payload["detail"] = *detail;
    if (origin) payload["origin"] = origin;
    return payload;
}

// "note_" and a random UUID's 32 hexadecimal digits, lowercase.
std::string connectorRequestID() {
    std::string id = "note_";
    // The UUID's 36 characters lose their 4 dashes, which gives an id of 5 + 32 = 37 characters.
    for (char c : crypto::uuidV4()) {
        if (c != '-') id += c;
    }
    return id;
}

}  // namespace

std::shared_ptr<Hub> Hub::make(Store& store, SerialQueue& queue, Scheduler& scheduler, double stallTimeout) {
    // The timers and the listener removers use weak_from_this(), which works only on a hub owned
    // by a shared_ptr. On any other hub their lock() would fail and they would do nothing.
    return std::shared_ptr<Hub>(new Hub(store, queue, scheduler, stallTimeout));
}

Hub::Hub(Store& store, SerialQueue& queue, Scheduler& scheduler, double stallTimeout)
    : store_(store), queue_(queue), scheduler_(scheduler), stallTimeout_(stallTimeout) {}

Hub::~Hub() {
    for (auto& [id, timer] : stallTimers_) timer.item.cancel();
    stateRetry_.cancel();
}

void Hub::setLog(LogFunction log) { log_ = std::move(log); }

void Hub::setEngine(const std::string& name, std::shared_ptr<Engine> engine) {
    // A null engine unregisters the name.
    if (engine) {
        engines_[name] = std::move(engine);
    } else {
        engines_.erase(name);
    }
}

std::shared_ptr<Engine> Hub::engine(const std::string& name) const {
    auto it = engines_.find(name);
    return it == engines_.end() ? nullptr : it->second;
}

void Hub::log(const std::string& line) {
    if (log_) log_(line);
}

// MARK: - Changes of state

void Hub::transition(const HostSubmission& request, RequestState state, const std::optional<std::string>& detail) {
    // Forgetting the last note lets a later run of the same request announce that note again.
    if (state == RequestState::answered || state == RequestState::failed || state == RequestState::unknown) {
        lastProgress_.erase(request.requestID);
    }
    // Written before it is published, so a listener that reads the request back finds the new
    // state, even when the store refused it and it is only waiting in memory.
    writeState(request.requestID, state);
    publish("request.state", statePayload(request, state, detail));
}

std::optional<HostSubmission> Hub::read(const std::string& requestID) const {
    auto request = store_.submission(requestID);
    if (request) {
        // A waiting state is newer than the row, so it wins.
        if (auto it = unwrittenStates_.find(requestID); it != unwrittenStates_.end()) request->state = it->second;
    }
    return request;
}

std::vector<HostSubmission> Hub::openRequests(const std::optional<std::string>& notebookID) const {
    auto open = store_.openSubmissions(notebookID);
    if (unwrittenStates_.empty()) return open;
    // First pass: rows the store still calls open. One whose waiting state is "answered" leaves
    // the list; one that is still open takes on the newer state.
    std::erase_if(open, [&](HostSubmission& request) {
        auto it = unwrittenStates_.find(request.requestID);
        if (it == unwrittenStates_.end()) return false;
        request.state = it->second;
        return !isOpen(request.state);
    });
    // Second pass: requests the store does not list as open although their waiting state is. An
    // example is a failed request set back to "queued" by a retry while the store refused the
    // write.
    for (const auto& entry : unwrittenStates_) {
        const std::string& id = entry.first;
        if (!isOpen(entry.second)) continue;
        if (std::any_of(open.begin(), open.end(), [&](const HostSubmission& r) { return r.requestID == id; })) continue;
        auto request = read(id);
        if (request && (!notebookID || request->notebookID == *notebookID)) open.push_back(std::move(*request));
    }
    // The second pass appends at the end, so creation order is restored here; submit names the
    // first entry as the one that keeps the notebook busy.
    std::stable_sort(open.begin(), open.end(),
                     [](const HostSubmission& a, const HostSubmission& b) { return a.createdAt < b.createdAt; });
    return open;
}

void Hub::writeState(const std::string& requestID, RequestState state) {
    // Older states first, so a later write cannot be overtaken by an earlier one.
    if (!unwrittenStates_.empty()) writeUnwrittenStates();
    // Raised even if the write fails, because the waiting states may change either way and
    // status() compares this number to decide whether its saved list still holds.
    ++unwrittenRevision_;
    if (store_.setState(requestID, state)) {
        unwrittenStates_.erase(requestID);
        // Remembered in case the batch's COMMIT fails and the state has to be written again.
        if (batch_) batch_->states[requestID] = state;
        return;
    }
    // The event goes out anyway; the store is told again until it takes it.
    unwrittenStates_[requestID] = state;
    if (batch_) batch_->states.erase(requestID);
    armStateRetry();
}

void Hub::writeUnwrittenStates() {
    ++unwrittenRevision_;
    for (auto it = unwrittenStates_.begin(); it != unwrittenStates_.end();) {
        // A refused state does not stop the pass: there is one entry per request, so their order
        // among each other does not matter.
        if (!store_.setState(it->first, it->second)) {
            ++it;
            continue;
        }
        if (batch_) batch_->states[it->first] = it->second;
        it = unwrittenStates_.erase(it);
    }
}

void Hub::armStateRetry() {
    // One timer serves all that waits; a second call while it is pending adds nothing.
    if (stateRetry_.isValid()) return;
    std::weak_ptr<Hub> weak = weak_from_this();
    stateRetry_ = scheduler_.after(kStateRetryInterval, [weak] {
        auto hub = weak.lock();
        if (!hub) return;
        // Frees the slot first, since armStateRetry at the end returns early while the item is
        // valid.
        hub->stateRetry_ = WorkItem();
        hub->writeUnwrittenStates();
        // Events go before blocks, because storing a block publishes events of its own that belong
        // behind the held ones. If an event is still refused, the blocks wait for the next round.
        if (hub->storeHeldEvents()) hub->storeHeldBlocks();
        if (!hub->unwrittenStates_.empty() || !hub->heldEvents_.empty() || !hub->heldBlocks_.empty())
            hub->armStateRetry();
    });
}

// The empty id stands for events that name no request, and it too is logged once.
void Hub::noteHeld(const std::string& requestID, const std::string& what) {
    // Once per request, not once per event: a run writes hundreds of them.
    if (!heldLogged_.insert(requestID).second) return;
    log("could not store " + what + (requestID.empty() ? "" : " of request " + requestID) +
        " for now: another program holds the database's lock; kept until it is free");
}

void Hub::noteHeldStored() {
    // Reports the end of the lock only when both queues are empty. Clearing heldLogged_ then lets
    // the next lock be logged afresh.
    if (!heldEvents_.empty() || !heldBlocks_.empty()) return;
    if (droppedEvents_ > 0) {
        log("could not keep " + std::to_string(droppedEvents_) +
            " event(s) while the database was locked; sent to connected iPads only");
        droppedEvents_ = 0;
    }
    if (heldLogged_.empty()) return;
    heldLogged_.clear();
    log("stored what was kept while the database was locked");
}

void Hub::holdEvent(const HostEventRecord& record) {
    std::string requestID;
    // The type is checked first because get<std::string>() throws on any other kind of value.
    if (auto it = record.payload.find("request_id"); it != record.payload.end() && it->is_string())
        requestID = it->get<std::string>();
    noteHeld(requestID, "the events");
    // When the queue is full the newest event is given up, not the oldest, so what gets stored has
    // no gap before that point. publish still sends it to the listeners.
    if (heldEvents_.size() >= kMaxHeldEvents) {
        ++droppedEvents_;
        return;
    }
    heldEvents_.push_back(record);
    armStateRetry();
}

// True means that the queue is empty. An event leaves it only after the store has given it an id,
// so a failure keeps it at the front and nothing overtakes it.
bool Hub::storeHeldEvents() {
    while (!heldEvents_.empty()) {
        const HostEventRecord& held = heldEvents_.front();
        HostEventRecord stored;
        try {
            stored = store_.appendEvent(held.type, held.payload);
        } catch (const std::exception&) {
            return false;
        }
        if (stored.id < 1) return false;
        // The listeners had it when it happened; it is stored for replay.
        heldEvents_.pop_front();
    }
    noteHeldStored();
    return true;
}

void Hub::storeHeldBlocks() {
    for (auto it = heldBlocks_.begin(); it != heldBlocks_.end();) {
        const std::string requestID = it->first;
        std::deque<HeldBlock>& blocks = it->second;
        while (!blocks.empty()) {
            // Read again for each block, since the previous one may have settled the request:
            // after a final block the state is "answered" and anything behind it is discarded.
            auto request = read(requestID);
            // Failed or cancelled meanwhile: what was left of its answer goes.
            if (!request || isSettled(request->state)) {
                blocks.clear();
                break;
            }
            // A copy, because the block is popped before its page and extra are used.
            HeldBlock next = blocks.front();
            HostReply block;
            try {
                block = store_.addReply(requestID, next.markdown, next.final);
            } catch (const std::exception&) {
                if (lockedElsewhere()) return;  // still locked: the rest keeps its order
                blocks.pop_front();
                // Refused for a reason other than the lock, so waiting would not help and the
                // block is dropped. A lost final block fails the request; after a lost earlier one
                // the stall timer makes sure that the request can still leave "acknowledged".
                if (next.final) fail(requestID, kAnswerNotSaved);
                else armStallTimer(requestID);
                continue;
            }
            // Popped before the listeners hear of it, so a stored block is no longer in the queue
            // when their code runs.
            blocks.pop_front();
            blockStored(*request, block, next.page, next.extra);
        }
        it = heldBlocks_.erase(it);
    }
    noteHeldStored();
}

void Hub::batch(const std::function<void()>& body) {
    // A batch inside a batch joins the outer one, as SQLite does not nest BEGIN.
    if (batch_) {
        body();
        return;
    }
    Batch current;
    // Points to a local variable, so it has to be reset before this method ends. Meanwhile
    // writeState and pushToListeners collect their work there.
    batch_ = &current;
    Database& db = store_.db();
    bool began = false;
    try {
        // IMMEDIATE asks for the write lock now, so a lock held elsewhere shows up here and not
        // half-way through the body.
        db.exec("BEGIN IMMEDIATE");
        began = true;
    } catch (const StoreError&) {
        // Each write then stands on its own, as outside a batch.
    }
    std::exception_ptr error;
    try {
        body();
    } catch (...) {
        // Kept for later so that the steps below still run. What the body wrote before it threw is
        // committed and announced, and then the exception goes on to the caller.
        error = std::current_exception();
    }
    bool kept = true;
    if (began) {
        try {
            db.exec("COMMIT");
        } catch (const StoreError&) {
            kept = false;
            try {
                db.exec("ROLLBACK");
            } catch (const StoreError&) {
                // Already rolled back by SQLite itself.
            }
        }
    }
    // Reset before the records go out; otherwise pushToListeners would append to the very list
    // being walked.
    batch_ = nullptr;
    if (!kept) {
        // Nothing of the batch is stored: its states are written again, and
        // its events go out without ids, as events that could not be stored.
        for (const auto& [id, state] : current.states) unwrittenStates_.try_emplace(id, state);
        ++unwrittenRevision_;
        if (!current.states.empty()) armStateRetry();
        size_t lost = 0;
        for (auto& record : current.records) {
            // Counts just the events that had received an id. Drafts and events already refused
            // carry -1 and were not stored to begin with.
            if (record.id >= 1) ++lost;
            record.id = -1;
        }
        if (lost > 0) log("could not store " + std::to_string(lost) + " event(s); sent to connected iPads only");
    }
    for (const auto& record : current.records) pushToListeners(record);
    if (error) std::rethrow_exception(error);
}

void Hub::deliverTo(const HostSubmission& request, const HostNotebook& notebook) {
    auto engine = this->engine(notebook.engine);
    if (!engine || !engine->available()) return;  // stays queued until a retry
    std::string error;
    try {
        // The engine may call back into the hub before this returns, so callers read the request
        // again afterwards.
        engine->deliver(request, notebook);
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    log("deliver failed: " + error);
    // fail looks the request up again, so one that the engine settled before it threw keeps that
    // ending.
    fail(request.requestID, kHandOverFailed);
}

// MARK: - Host object and routes

int64_t Hub::recoverOnBoot() {
    auto open = openRequests(std::nullopt);
    for (const auto& request : open) {
        // "unknown" takes the request out of the open ones, so its notebook accepts pages again,
        // and retry can still send it. This covers queued requests as well as those an engine was
        // working on.
        transition(request, RequestState::unknown, std::string(kRestartDetail));
    }
    return static_cast<int64_t>(open.size());
}

SubmitResult Hub::submit(const NewSubmission& page) {
    const std::string& requestID = page.requestID;
    // Checked before the busy test, or a page sent twice would be refused because of its own first
    // copy. The same id with the same notebook and revision is a duplicate and is not delivered
    // again; revision 4 under an id used for revision 3 is a conflict.
    if (auto existing = read(requestID)) {
        if (existing->notebookID == page.notebookID && existing->revision == page.revision) {
            return SubmitResult::duplicate(std::move(*existing));
        }
        return SubmitResult::conflict(kRequestIDReused);
    }
    auto notebook = store_.notebook(page.notebookID);
    if (!notebook) return SubmitResult::unknownNotebook();
    auto open = openRequests(page.notebookID);
    // A notebook has one open page at a time.
    if (!open.empty()) return SubmitResult::busy(std::move(open.front()));

    std::optional<HostSubmission> saved;
    try {
        saved = store_.insertSubmission(page);
    } catch (const std::exception&) {
        return SubmitResult::conflict(kPageNotSaved);
    }
    // Published before the hand-over, as the engine may report "delivered" from within it and that
    // event has to come second.
    publish("request.state", statePayload(*saved, RequestState::queued, std::nullopt));
    deliverTo(*saved, *notebook);
    // The engine may already have moved it on during the hand-over.
    return SubmitResult::accepted(read(requestID).value_or(*saved));
}

RetryResult Hub::retry(const std::string& requestID) {
    auto request = read(requestID);
    if (!request) return RetryResult::notFound();
    // What passes this check and the next is "queued", "failed" or "unknown".
    if (isWorking(request->state)) return RetryResult::inProgress(std::move(*request));
    if (request->state == RequestState::answered) return RetryResult::alreadyAnswered(std::move(*request));
    // Its picture is gone: Claude would be handed a file that is not there.
    if (store_.snapshotPruned(requestID)) return RetryResult::snapshotPruned();

    auto notebook = store_.notebook(request->notebookID);
    if (!notebook) return RetryResult::notFound();
    auto engine = this->engine(notebook->engine);
    if (!engine || !engine->available()) return RetryResult::engineUnavailable();
    for (auto& other : openRequests(request->notebookID)) {
        // A queued request is itself among the open ones and must not block its own retry.
        if (other.requestID != requestID) return RetryResult::busy(std::move(other));
    }

    if (request->state != RequestState::queued) {
        transition(*request, RequestState::queued, std::string(kRetryDetail));
    }
    // Read again so that the engine receives the request as "queued" and not in its former state.
    HostSubmission current = read(requestID).value_or(*request);
    deliverTo(current, *notebook);
    return RetryResult::resent(read(requestID).value_or(current));
}

std::optional<HostSubmission> Hub::cancel(const std::string& requestID) {
    auto request = read(requestID);
    if (!request) return std::nullopt;
    if (!isSettled(request->state)) {
        // Settled before the engine is told: whatever it reports while it stops finds the request
        // failed and is ignored, so the owner's cancellation stays as the reason.
        fail(requestID, kCancelDetail);
        if (auto notebook = store_.notebook(request->notebookID)) {
            // Told whether or not it is available: it may still hold the request.
            if (auto engine = this->engine(notebook->engine)) engine->cancel(requestID);
        }
    }
    return read(requestID).value_or(*request);
}

Json Hub::status() const {
    auto availableUnder = [this](const std::string& name) {
        auto engine = this->engine(name);
        return engine && engine->available();
    };
    // Built in place: initializer lists would copy every member once more.
    Json reply = Json::object();
    reply["host"] = "up";
    Json& engines = reply["engines"];
    engines["headless"] = availableUnder("headless");
    engines["channel"] = availableUnder("channel");
    // Asked far more often than anything changes: read again only after a change.
    const uint64_t storeRevision = store_.submissionsRevision();
    // Two numbers are compared because the list has two sources: the stored rows and the states
    // still waiting in memory.
    if (!openList_ || openList_->storeRevision != storeRevision || openList_->unwrittenRevision != unwrittenRevision_) {
        Json open = Json::array();
        for (auto& request : openRequests(std::nullopt)) {
            Json& entry = open.emplace_back(Json::object());
            entry["request_id"] = std::move(request.requestID);
            entry["notebook_id"] = std::move(request.notebookID);
            entry["state"] = std::string(rawValue(request.state));
        }
        // A read the lock may have cut short is not kept.
        if (lockedElsewhere() || !store_.db().isOpen()) {
            reply["open"] = std::move(open);
            return reply;
        }
        openList_ = OpenList{std::move(open), storeRevision, unwrittenRevision_};
    }
    reply["open"] = openList_->entries;
    return reply;
}

// MARK: - Events and listeners

HostEventRecord Hub::publish(const std::string& type, Json payload) {
    HostEventRecord record;
    bool tried = false;
    // Held events go first, so the stored order is the order they happened in.
    if (heldEvents_.empty() || storeHeldEvents()) {
        try {
            tried = true;
            // The payload is not moved here, since the branch below needs it if the store refuses.
            record = store_.appendEvent(type, payload);
        } catch (const std::exception&) {
            record.id = -1;
        }
    }
    if (record.id < 1) {
        record.id = -1;
        record.type = type;
        record.payload = std::move(payload);
        record.createdAt = store_.now();
        // Held if the lock is to blame, or if it was never tried because earlier events are still
        // waiting and it must stay behind them. After another error a later attempt is not
        // planned, so the event just goes out live with id -1.
        if (!tried || lockedElsewhere()) holdEvent(record);
        else log("could not store a " + type + " event; sent to connected iPads only");
    }
    pushToListeners(record);
    return record;
}

void Hub::pushToListeners(const HostEventRecord& record) {
    if (batch_) {
        batch_->records.push_back(record);  // once the batch is stored
        return;
    }
    if (listeners_.empty()) return;
    // A listener may subscribe or remove itself or another during the pass:
    // the pass goes over the listeners present when it starts.
    std::vector<EventListener> pass;
    pass.reserve(listeners_.size());
    // Copies the functions, so one that is removed during the pass is still called this once.
    for (const auto& [id, listener] : listeners_) pass.push_back(listener);
    for (const auto& listener : pass) listener(record);
}

ListenerRemover Hub::subscribe(EventListener listener) {
    const int64_t id = ++nextListener_;
    listeners_.emplace(id, std::move(listener));
    std::weak_ptr<Hub> weak = weak_from_this();
    // The remover may outlive the hub and may be called twice: ids are not reused, so a second
    // erase finds nothing.
    return [weak, id] {
        if (auto hub = weak.lock()) hub->listeners_.erase(id);
    };
}

// MARK: - Engine callbacks

void Hub::markDelivered(const std::string& requestID) {
    auto request = read(requestID);
    // Limited to "queued", so a late or repeated report cannot pull an acknowledged request back.
    if (request && request->state == RequestState::queued) {
        transition(*request, RequestState::deliveredToTransport);
    }
}

void Hub::acknowledge(const std::string& requestID) {
    auto request = read(requestID);
    if (!request) return;
    const auto state = request->state;
    // "unknown" is included: a request that stalled or was cut off by a restart comes back to work
    // when its engine speaks up again.
    if (state == RequestState::queued || state == RequestState::deliveredToTransport ||
        state == RequestState::unknown) {
        transition(*request, RequestState::acknowledged);
    }
}

void Hub::progress(const std::string& requestID, const std::string& note) {
    auto request = read(requestID);
    if (!request || !isWorking(request->state)) return;
    // Repeats in a row are swallowed: "Reading", "Reading", "Writing" makes two events.
    auto [it, inserted] = lastProgress_.try_emplace(requestID, note);
    if (!inserted) {
        if (it->second == note) return;
        it->second = note;
    }
    publish("request.progress", {
                                    {"request_id", request->requestID},
                                    {"notebook_id", request->notebookID},
                                    {"note", note},
                                });
}

void Hub::draft(const std::string& requestID, const std::string& text) {
    auto request = read(requestID);
    if (!request || !isWorking(request->state)) return;
    HostEventRecord record;
    record.id = -1;
    record.type = "reply.draft";
    record.payload = {{"request_id", request->requestID}, {"notebook_id", request->notebookID}, {"text", text}};
    record.createdAt = store_.now();
    pushToListeners(record);  // drafts are never stored
}

// True means that the block is stored or kept for later; false means that it was not taken.
bool Hub::reply(const std::string& requestID, const std::string& markdown, bool final, std::optional<int64_t> page,
                const Json& extra) {
    auto request = read(requestID);
    if (!request || isSettled(request->state)) return false;
    // The wait for this block is over; blockStored starts a new one if more are to come.
    cancelStallTimer(requestID);
    if (request->state != RequestState::acknowledged) {
        transition(*request, RequestState::acknowledged);
    }

    auto held = heldBlocks_.find(requestID);
    // While earlier blocks wait, a new one joins them even if the lock has gone by now, or it
    // would get its place in the answer ahead of them.
    if (held != heldBlocks_.end()) {
        held->second.push_back(HeldBlock{markdown, final, page, extra});  // behind the earlier ones
        return true;
    }
    HostReply block;
    try {
        block = store_.addReply(requestID, markdown, final);
    } catch (const std::exception&) {
        if (lockedElsewhere()) {
            // The answer is kept and stored, then sent, once the lock is gone;
            // meanwhile the request stays "acknowledged" without a stall check.
            heldBlocks_[requestID].push_back(HeldBlock{markdown, final, page, extra});
            noteHeld(requestID, "the answer");
            armStateRetry();
            return true;
        }
        // Never leave the request "acknowledged" with nothing to end it: the
        // notebook would answer busy for ever.
        if (final) {
            fail(requestID, kAnswerNotSaved);
        } else {
            armStallTimer(requestID);
        }
        return false;
    }
    blockStored(*request, block, page, extra);
    return true;
}

void Hub::blockStored(const HostSubmission& request, const HostReply& block, std::optional<int64_t> page,
                      const Json& extra) {
    const std::string& requestID = request.requestID;
    const std::string& markdown = block.markdown;
    const bool final = block.final;
    Json payload = {
        {"request_id", request.requestID},
        {"notebook_id", request.notebookID},
        {"revision", request.revision},
        {"seq", block.seq},
        {"markdown", markdown},
        {"final", final},
    };
    if (page) payload["page"] = *page;
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) {
            if (!payload.contains(key)) payload[key] = value;  // the hub's own keys win
        }
    }
    // Sent ahead of the change of state, so listeners have the last block before they hear
    // "answered".
    publish("reply.block", std::move(payload));

    if (final) {
        transition(read(requestID).value_or(request), RequestState::answered);
    } else {
        // The time limit applies to the gap after a block, not to the whole answer.
        armStallTimer(requestID);
    }
}

void Hub::fail(const std::string& requestID, const std::string& sentence) {
    auto request = read(requestID);
    // The first ending wins: a failure reported after the answer, or after a cancellation, changes
    // nothing.
    if (!request || isSettled(request->state)) return;
    cancelStallTimer(requestID);
    transition(*request, RequestState::failed, sentence);
}

void Hub::usage(const std::string& requestID, const Json& payload) {
    // The state is not checked, so figures that arrive after the answer are still published.
    auto request = read(requestID);
    if (!request) return;
    Json event = payload.is_object() ? payload : Json::object();
    // Set after the copy, so the hub's ids replace any in the payload. A payload that is not an
    // object yields an event with the two ids alone.
    event["request_id"] = request->requestID;
    event["notebook_id"] = request->notebookID;
    publish("notebook.usage", std::move(event));
}

// MARK: - Stall timer

void Hub::armStallTimer(const std::string& requestID) {
    cancelStallTimer(requestID);
    // Tells this timer from earlier ones of the same request. If one block arms number 7 and the
    // next number 8, a late check carrying 7 finds 8 and stops.
    const uint64_t generation = ++stallGeneration_;
    std::weak_ptr<Hub> weak = weak_from_this();
    WorkItem item = scheduler_.after(clampedMilliseconds(stallTimeout_), [weak, requestID, generation] {
        if (auto hub = weak.lock()) hub->stallCheck(requestID, generation);
    });
    stallTimers_[requestID] = StallTimer{std::move(item), generation};
}

void Hub::cancelStallTimer(const std::string& requestID) {
    auto it = stallTimers_.find(requestID);
    if (it == stallTimers_.end()) return;
    it->second.item.cancel();
    stallTimers_.erase(it);
}

void Hub::stallCheck(const std::string& requestID, uint64_t generation) {
    // A check whose item was replaced or cancelled may still fire: it does nothing.
    auto it = stallTimers_.find(requestID);
    if (it == stallTimers_.end() || it->second.generation != generation) return;
    stallTimers_.erase(it);
    auto request = read(requestID);
    if (request && request->state == RequestState::acknowledged) {
        // "unknown" and not "failed", because reply still accepts a block that arrives after the
        // limit.
        transition(*request, RequestState::unknown, std::string(kStallDetail));
    }
}

// MARK: - Connector notes

std::optional<std::string> Hub::appendFromConnector(const std::string& notebookID, const std::string& markdown,
                                                    int64_t page) {
    return connectorBlock(notebookID, markdown, page, Json::object());
}

std::optional<std::string> Hub::sendPage(const std::string& notebookID, const std::string& markdown,
                                         const std::optional<std::string>& notebookTitle) {
    // Marks the block as a page of its own, so no page number is passed along.
    Json extra = {{"new_page", true}};
    if (notebookTitle) extra["notebook_title"] = *notebookTitle;
    return connectorBlock(notebookID, markdown, std::nullopt, extra);
}

std::optional<std::string> Hub::connectorBlock(const std::string& notebookID, const std::string& markdown,
                                               std::optional<int64_t> page, const Json& extra) {
    if (!store_.notebook(notebookID)) return std::nullopt;
    std::string requestID;
    try {
        requestID = connectorRequestID();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto latest = store_.submissions(notebookID, 1);
    // The note takes the revision of the notebook's latest submission, or 0 if it has none.
    const int64_t revision = latest.empty() ? 0 : latest.front().revision;

    std::optional<HostSubmission> saved;
    try {
        // Open requests are not checked here, so a note can arrive while a page is still waiting
        // for its answer.
        saved = store_.insertSubmission({requestID, notebookID, revision, "page", "note", kConnectorContext, ""});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Announced once, as "acknowledged"; the "queued" row never has an event.
    publish("request.state", statePayload(*saved, RequestState::acknowledged, std::nullopt, "connector"));
    // writeState and not transition, which would publish the state a second time.
    writeState(requestID, RequestState::acknowledged);
    // A single final block answers the request at once. If the lock holds it back, reply still
    // returns true and the caller gets the id before the note is stored.
    if (!reply(requestID, markdown, true, page, extra)) return std::nullopt;
    return requestID;
}

}  // namespace scrivlet
