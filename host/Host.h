#pragma once
// The host service: one object that owns the configuration, the store, the
// notebook archive, the request hub, the answer engines, the loopback HTTP
// server and the serial queue "scrivlet.host" they all run on. It dispatches
// every HTTP request and prunes old data once a day.

#include "host/Connector.h"
#include "host/Demo.h"
#include "host/HTTPServer.h"
#include "host/Headless.h"
#include "host/HostSettings.h"
#include "host/Hub.h"
#include "host/StandIn.h"
#include "host/Store.h"
#include "host/Sync.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace scrivlet {

// Seams for tests; the application leaves every one empty.
struct HostHooks {
    // Delayed steps (pings, the daily tidy, stall checks, the stand-in's
    // script); empty: timers on the host queue.
    std::shared_ptr<Scheduler> scheduler;
    // The store's clock; empty: the wall clock.
    Store::Clock clock;
    // How long the store waits for a lock another program holds; empty: Database::kBusyTimeout.
    std::optional<std::chrono::milliseconds> storeBusyTimeout;
    // One page of stored events for a stream's replay, or nothing when it
    // could not be read; empty: read from the store's database.
    std::function<std::optional<std::vector<StoredEvent>>(int64_t after, int64_t limit)> eventPage;
};

class ScrivletHost final : public std::enable_shared_from_this<ScrivletHost> {
public:
    static constexpr int64_t kBodyAllowance = 262'144;
    static constexpr std::chrono::seconds kTidyInterval{86'400};
    static constexpr std::chrono::seconds kPingInterval{20};
    static constexpr int64_t kReplayPageSize = 500;
    // A replaying stream writes no further event while this much of its text
    // is unsent; it goes on as the socket drains.
    static constexpr size_t kReplayUnsentBytes = 1u << 20;
    // Freed memory the process's heaps keep: a few replay pages.
    static constexpr size_t kHeapKeepsFreedBytes = 4u << 20;
    // An event stream whose text waiting in the host and for its socket
    // passes this is closed: its reader has stopped.
    static constexpr size_t kStreamBacklogBytes = 8u << 20;
    // Event streams one token keeps open at most, its newest.
    static constexpr size_t kStreamsPerToken = 4;
    static constexpr std::chrono::milliseconds kDropDelay{150};
    static constexpr std::string_view kLockFileName = "host.lock";
    static constexpr std::string_view kDiagnosticsFileName = "ipad-diagnostics.log";

    // Builds the store, archive, hub, engines and server; nothing listens yet.
    // Throws the store's or the archive's error. standIn wins over demo; the
    // application passes both as false.
    static std::shared_ptr<ScrivletHost> make(HostSettings config, bool standIn, bool demo, LogFunction log,
                                              HostHooks hooks = {});
    // Stops and joins the host queue before anything it runs is destroyed.
    ~ScrivletHost();
    ScrivletHost(const ScrivletHost&) = delete;
    ScrivletHost& operator=(const ScrivletHost&) = delete;

    // Off the host queue. Locks the data directory, marks requests left open
    // by an earlier run "unknown", listens, and schedules the tidy. Returns the
    // bound port. Throws StoreError when another copy holds the data directory
    // or the host was already started, and the server's error when it cannot
    // listen; a failed start may be tried again.
    uint16_t start();
    // Off the host queue: cancels the tidy, stops the Claude Code engine and
    // the server. A tidy under way ends with the slice it is in, before this returns.
    void stop();
    // Off the host queue: restarts the listener on the current port, else on any free port.
    uint16_t restartServing();
    // Runs work synchronously on the host queue and returns its value.
    template <typename Work>
    std::invoke_result_t<Work&> sync(Work&& work);
    // Off the host queue: a new connector token; older ones are deleted.
    std::string newConnectorToken();
    // Off the host queue: revokes every paired iPad's token and ends every
    // open event stream (tokens are checked only when a stream opens).
    // Returns the number of tokens revoked; throws StoreError when they could
    // not be revoked, and then ends nothing.
    int64_t signOutDevices();

    // The owner's calls from the desktop application, each off the host queue.
    // The paired iPads' names, oldest first.
    std::vector<std::string> pairedDevices();
    // A pairing code valid for ttlSeconds; any earlier code stops working. Throws StoreError.
    std::string newPairingCode(int64_t ttlSeconds);
    // Whether code would still redeem.
    bool pairingCodeIsLive(const std::string& code);
    // The notebooks backed up here.
    int64_t notebookCount();
    // No page request of any notebook in flight.
    bool isQuiet();
    // The Claude Code program the engine runs from now on.
    void useClaude(const std::string& path);

    const HostSettings& config() const { return config_; }
    // Store, archive, hub and engines are used only on the host queue.
    Store& store() { return *store_; }
    NotebookArchive& archive() { return *archive_; }
    Hub& hub() { return *hub_; }
    // For tests that hand the server a scripted connection.
    HTTPServer& server() { return *server_; }
    HeadlessEngine& headless() { return *headless_; }
    // Present only in a host built with its stand-in flag.
    const std::shared_ptr<StandInEngine>& standIn() const { return standIn_; }
    // Present only in a host built with its demo flag and without the stand-in flag.
    const std::shared_ptr<DemoEngine>& demo() const { return demo_; }
    SerialQueue& queue() { return *queue_; }
    Scheduler& scheduler() { return *scheduler_; }
    // The bound port; 0 until start() succeeds. Safe from any thread.
    uint16_t port() const { return port_.load(); }
    // The log function, read and replaced on the host queue (hopping onto it when called elsewhere).
    LogFunction log();
    void setLog(LogFunction log);
    // On the host queue.
    bool asleep() const { return asleep_; }

    // The page-snapshot check: nothing when acceptable, else status, error word and message.
    static std::optional<std::tuple<int, std::string, std::string>> checkPNG(std::string_view bytes,
                                                                            int64_t maxPNGBytes);
    // "2024-05-01T12:00:00Z" for milliseconds since 1970 (UTC, whole seconds).
    static std::string internetTime(int64_t millis);
    // The request body limit: the PNG limit plus the form's allowance, saturating.
    static int64_t bodyLimit(int64_t maxPNGBytes);
    // Text for a log line: backslashes and control characters escaped.
    static std::string escapeForLog(std::string_view text);
    // The test controls' two sign-in pages.
    static std::string signInPage();
    static std::string signInPopupPage();

private:
    // Who may call a route; for a request, whose token it carries
    // ("anyone": none that counts).
    enum class Caller : uint8_t { anyone, tablet, connector };
    struct Dispatch;
    struct Route;
    static const std::vector<Route>& routes();
    // The first row for the request; with anyMethod, the first whose path alone fits.
    const Route* route(Dispatch& d, bool anyMethod) const;
    // Whose token the request carries, found once per request (again only
    // when tokens were revoked meanwhile) and kept with it.
    Caller caller(const HTTPRequest& request);

    ScrivletHost(HostSettings config, LogFunction log, HostHooks hooks);
    void build(bool standIn, bool demo);
    void logLine(const std::string& line);
    void lockDataDir();
    void removeStaleTemporaryFiles();
    void tidy();
    void tidySlice(int64_t now, PruneResult sofar);

    // The dispatcher and its routes, all on the host queue.
    void handle(const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder);
    bool admitsBody(const HTTPRequest& head, const std::shared_ptr<HTTPResponder>& responder);
    bool holdsToken(const HTTPRequest& head);
    bool handleStandIn(const HTTPRequest& request, HTTPResponder& responder, StandInEngine& engine);
    void pairRoute(const HTTPRequest& request, HTTPResponder& responder);
    void diagnosticsRoute(const HTTPRequest& request, HTTPResponder& responder);
    void readNotebookRoute(HTTPResponder& responder, const std::string& id);
    void registerNotebookRoute(const HTTPRequest& request, HTTPResponder& responder, const std::string& id);
    void readRequestRoute(HTTPResponder& responder, const std::string& id);
    void retryRoute(HTTPResponder& responder, const std::string& id);
    void cancelRoute(HTTPResponder& responder, const std::string& id);
    void submissionRoute(const HTTPRequest& request, HTTPResponder& responder);
    void eventsRoute(const HTTPRequest& request, HTTPResponder& responder);
    std::optional<std::vector<StoredEvent>> eventPage(int64_t after, int64_t limit);
    Json replyEntries(const std::string& requestID);

    // Held from start() until the host is gone; released after the store closes.
    struct DataDirLock {
        int fd = -1;
        ~DataDirLock();
    };

    // Declared first so it is destroyed last: everything below runs on it.
    std::unique_ptr<SerialQueue> queue_;
    DataDirLock dataDirLock_;
    HostSettings config_;
    LogFunction log_;
    HostHooks hooks_;
    std::shared_ptr<Scheduler> scheduler_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<NotebookArchive> archive_;
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<HeadlessEngine> headless_;
    std::shared_ptr<StandInEngine> standIn_;
    std::shared_ptr<DemoEngine> demo_;
    std::unique_ptr<Connector> connector_;
    std::shared_ptr<HTTPServer> server_;
    WorkItem tidyTimer_;
    // The tidy's steps on the host queue; stop() cancels them, so a tidy in
    // progress goes no further than its current slice.
    WorkItem tidySteps_ = WorkItem::make();
    // Open event streams, all opened with an owner token; on the host queue.
    std::vector<std::weak_ptr<EventStream>> eventStreams_;
    // The open event streams of each token, oldest first.
    std::map<std::string, std::vector<std::weak_ptr<EventStream>>> streamsByToken_;
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> started_{false};
    bool asleep_ = false;
};

template <typename Work>
std::invoke_result_t<Work&> ScrivletHost::sync(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        queue_->sync([&] { work(); });
    } else {
        std::optional<Result> result;
        queue_->sync([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

}  // namespace scrivlet
