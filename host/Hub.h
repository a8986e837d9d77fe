#pragma once
// The request hub: sole owner of a page request's life cycle and of every
// host event. Everything here runs on the host queue; the hub takes no lock.

#include "host/LogFunction.h"
#include "host/Store.h"
#include "platform/JSON.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

using EventListener = std::function<void(const HostEventRecord&)>;
// Detaches one listener; safe to call any number of times, and after the hub is gone.
using ListenerRemover = std::function<void()>;

// What an engine sees of the hub: the seven callbacks, each keyed by request
// id, plus the host services an engine works with. The hub implements it;
// engine tests use a recorder instead.
class HubCallbacks {
public:
    virtual ~HubCallbacks() = default;

    virtual void markDelivered(const std::string& requestID) = 0;
    virtual void acknowledge(const std::string& requestID) = 0;
    virtual void progress(const std::string& requestID, const std::string& note) = 0;
    // text: the whole text of Claude's current message so far, not a delta.
    virtual void draft(const std::string& requestID, const std::string& text) = 0;
    // extra: a JSON object of further "reply.block" entries; the hub's own keys win.
    // True when the block was stored and published.
    virtual bool reply(const std::string& requestID, const std::string& markdown, bool final,
                       std::optional<int64_t> page, const Json& extra) = 0;
    virtual void fail(const std::string& requestID, const std::string& sentence) = 0;
    // payload: the run's usage object; request_id and notebook_id are set by the hub.
    virtual void usage(const std::string& requestID, const Json& payload) = 0;

    // The host queue: work that starts on other threads hops onto it.
    virtual SerialQueue& queue() = 0;
    // Delayed steps on the host queue (virtual time in tests).
    virtual Scheduler& scheduler() = 0;
    virtual Store& store() = 0;
    virtual void log(const std::string& line) = 0;
    // Runs body with the store writes of its callbacks gathered into one
    // transaction; the events they publish reach the listeners once stored.
    virtual void batch(const std::function<void()>& body) { body(); }
};

// An answer engine. Called only on the host queue; it reports back only
// through HubCallbacks, possibly already from inside deliver().
class Engine {
public:
    virtual ~Engine() = default;
    virtual bool available() const = 0;
    // Starts answering and returns at once. May throw; the hub then fails the
    // request. A request the engine still holds may be handed over again.
    virtual void deliver(const HostSubmission& submission, const HostNotebook& notebook) = 0;
    // Stops work on the request and reports nothing more; unknown ids are ignored.
    virtual void cancel(const std::string& requestID) = 0;
};

struct SubmitResult {
    enum class Kind { accepted, duplicate, busy, conflict, unknownNotebook };

    Kind kind = Kind::unknownNotebook;
    std::optional<HostSubmission> submission;  // accepted, duplicate, busy (the other request)
    std::string message;                       // conflict

    static SubmitResult accepted(HostSubmission s) { return {Kind::accepted, std::move(s), {}}; }
    static SubmitResult duplicate(HostSubmission s) { return {Kind::duplicate, std::move(s), {}}; }
    static SubmitResult busy(HostSubmission s) { return {Kind::busy, std::move(s), {}}; }
    static SubmitResult conflict(std::string m) { return {Kind::conflict, std::nullopt, std::move(m)}; }
    static SubmitResult unknownNotebook() { return {Kind::unknownNotebook, std::nullopt, {}}; }
};

struct RetryResult {
    enum class Kind { resent, alreadyAnswered, inProgress, busy, notFound, engineUnavailable, snapshotPruned };

    Kind kind = Kind::notFound;
    std::optional<HostSubmission> submission;  // resent, alreadyAnswered, inProgress, busy (the other request)

    static RetryResult resent(HostSubmission s) { return {Kind::resent, std::move(s)}; }
    static RetryResult alreadyAnswered(HostSubmission s) { return {Kind::alreadyAnswered, std::move(s)}; }
    static RetryResult inProgress(HostSubmission s) { return {Kind::inProgress, std::move(s)}; }
    static RetryResult busy(HostSubmission s) { return {Kind::busy, std::move(s)}; }
    static RetryResult notFound() { return {Kind::notFound, std::nullopt}; }
    static RetryResult engineUnavailable() { return {Kind::engineUnavailable, std::nullopt}; }
    // The page's picture was deleted by the daily tidy: nothing can run.
    static RetryResult snapshotPruned() { return {Kind::snapshotPruned, std::nullopt}; }
};

class Hub final : public HubCallbacks, public std::enable_shared_from_this<Hub> {
public:
    // A state the store could not take is written again this often, and
    // before every later state, until it is stored. So are the events and
    // answer blocks it could not take while another program held its lock.
    static constexpr std::chrono::milliseconds kStateRetryInterval{5'000};
    // Events kept for the store at most; past it they reach connected iPads only.
    static constexpr size_t kMaxHeldEvents = 10'000;

    // Stall checks and removers hold the hub weakly, so it always lives in a shared_ptr.
    static std::shared_ptr<Hub> make(Store& store, SerialQueue& queue, Scheduler& scheduler,
                                     double stallTimeout);
    ~Hub() override;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Set by the host object before it starts serving.
    void setLog(LogFunction log);
    void setEngine(const std::string& name, std::shared_ptr<Engine> engine);
    std::shared_ptr<Engine> engine(const std::string& name) const;
    double stallTimeout() const { return stallTimeout_; }

    // For the host object and the routes.
    int64_t recoverOnBoot();
    SubmitResult submit(const NewSubmission& page);
    RetryResult retry(const std::string& requestID);
    std::optional<HostSubmission> cancel(const std::string& requestID);
    Json status() const;

    // Events and listeners.
    ListenerRemover subscribe(EventListener listener);
    // Stores the event, then hands it to every listener present when the pass starts.
    HostEventRecord publish(const std::string& type, Json payload);
    // What the listeners had, in order, that waits for the store while
    // another program holds its lock: stored later, it is not published
    // again, so a listener that was not listening yet has it only from here.
    const std::deque<HostEventRecord>& heldEvents() const { return heldEvents_; }

    // For the connector; the new request id, or nothing when it could not be saved.
    std::optional<std::string> appendFromConnector(const std::string& notebookID, const std::string& markdown,
                                                   int64_t page);
    std::optional<std::string> sendPage(const std::string& notebookID, const std::string& markdown,
                                        const std::optional<std::string>& notebookTitle);

    // HubCallbacks.
    void markDelivered(const std::string& requestID) override;
    void acknowledge(const std::string& requestID) override;
    void progress(const std::string& requestID, const std::string& note) override;
    void draft(const std::string& requestID, const std::string& text) override;
    bool reply(const std::string& requestID, const std::string& markdown, bool final,
               std::optional<int64_t> page, const Json& extra) override;
    void fail(const std::string& requestID, const std::string& sentence) override;
    void usage(const std::string& requestID, const Json& payload) override;
    SerialQueue& queue() override { return queue_; }
    Scheduler& scheduler() override { return scheduler_; }
    Store& store() override { return store_; }
    void log(const std::string& line) override;
    void batch(const std::function<void()>& body) override;

    // Introspection for tests and the status view.
    bool hasStallTimer(const std::string& requestID) const { return stallTimers_.count(requestID) > 0; }
    size_t listenerCount() const { return listeners_.size(); }

private:
    Hub(Store& store, SerialQueue& queue, Scheduler& scheduler, double stallTimeout);

    void transition(const HostSubmission& request, RequestState state,
                    const std::optional<std::string>& detail = std::nullopt);
    // A request as the hub last decided it: the stored row, with a state not
    // yet written laid over it.
    std::optional<HostSubmission> read(const std::string& requestID) const;
    std::vector<HostSubmission> openRequests(const std::optional<std::string>& notebookID) const;
    void writeState(const std::string& requestID, RequestState state);
    void writeUnwrittenStates();
    void armStateRetry();
    // While another program holds the database's lock: what could not be
    // stored is kept, in order, and stored once a write gets through.
    bool lockedElsewhere() const { return store_.db().lockedElsewhere(); }
    void holdEvent(const HostEventRecord& record);
    // True when nothing is held any more.
    bool storeHeldEvents();
    void storeHeldBlocks();
    void noteHeld(const std::string& requestID, const std::string& what);
    void noteHeldStored();
    // Publishes a stored block and ends the request or waits for the next one.
    void blockStored(const HostSubmission& request, const HostReply& block, std::optional<int64_t> page,
                     const Json& extra);
    void deliverTo(const HostSubmission& request, const HostNotebook& notebook);
    void armStallTimer(const std::string& requestID);
    void cancelStallTimer(const std::string& requestID);
    void stallCheck(const std::string& requestID, uint64_t generation);
    std::optional<std::string> connectorBlock(const std::string& notebookID, const std::string& markdown,
                                              std::optional<int64_t> page, const Json& extra);
    void pushToListeners(const HostEventRecord& record);

    Store& store_;
    SerialQueue& queue_;
    Scheduler& scheduler_;
    std::map<std::string, std::shared_ptr<Engine>> engines_;
    LogFunction log_;
    double stallTimeout_;
    std::map<int64_t, EventListener> listeners_;
    int64_t nextListener_ = 0;
    // At most one pending stall check per request. The generation tells a
    // check that was replaced or cancelled (and still fired) from the live one.
    struct StallTimer {
        WorkItem item;
        uint64_t generation = 0;
    };
    std::map<std::string, StallTimer> stallTimers_;
    uint64_t stallGeneration_ = 0;
    std::map<std::string, std::string> lastProgress_;
    // States told to the tablet that the store has not taken yet.
    std::map<std::string, RequestState> unwrittenStates_;
    WorkItem stateRetry_;
    // Told to the listeners, not yet taken by the store (its lock is held elsewhere).
    std::deque<HostEventRecord> heldEvents_;
    size_t droppedEvents_ = 0;
    struct HeldBlock {
        std::string markdown;
        bool final = false;
        std::optional<int64_t> page;
        Json extra;
    };
    // Answer blocks not stored yet, in order; a request's later blocks wait behind them.
    std::map<std::string, std::deque<HeldBlock>> heldBlocks_;
    // Requests whose held writes were logged: once each until all is stored.
    std::set<std::string> heldLogged_;
    // An open batch: states written inside its transaction, and the records
    // that wait for its commit before they reach the listeners.
    struct Batch {
        std::map<std::string, RequestState> states;
        std::vector<HostEventRecord> records;
    };
    Batch* batch_ = nullptr;
    // The status's list of open requests, kept while neither the store's
    // submissions nor the states not yet written have changed since.
    struct OpenList {
        Json entries;
        uint64_t storeRevision = 0;
        uint64_t unwrittenRevision = 0;
    };
    mutable std::optional<OpenList> openList_;
    uint64_t unwrittenRevision_ = 0;  // grows with every change to unwrittenStates_
};

}  // namespace scrivlet
