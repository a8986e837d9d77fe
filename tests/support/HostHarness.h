#pragma once
// A whole host on loopback for tests: a temporary data directory and coding
// folder, virtual time for every delayed step, recorded log lines, an owner
// token, and small builders for the forms and pictures tablets send.

#include "host/Host.h"
#include "support/ChildProgram.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet::testing {

struct HostHarnessOptions {
    bool standIn = true;
    bool demo = false;
    bool start = true;
    // Changes to the settings before the host is made (port 0, small limits...).
    std::function<void(HostSettings&)> configure;
    Store::Clock clock;
    std::optional<std::chrono::milliseconds> storeBusyTimeout;
    std::function<std::optional<std::vector<StoredEvent>>(int64_t after, int64_t limit)> eventPage;

    HostHarnessOptions& withoutStandIn() { standIn = false; return *this; }
    HostHarnessOptions& withDemo() { demo = true; return *this; }
    HostHarnessOptions& unstarted() { start = false; return *this; }
    HostHarnessOptions& withSettings(std::function<void(HostSettings&)> change) { configure = std::move(change); return *this; }
    HostHarnessOptions& withClock(Store::Clock c) { clock = std::move(c); return *this; }
    HostHarnessOptions& withStoreBusyTimeout(std::chrono::milliseconds wait) { storeBusyTimeout = wait; return *this; }
    HostHarnessOptions& withEventPage(std::function<std::optional<std::vector<StoredEvent>>(int64_t, int64_t)> page) {
        eventPage = std::move(page);
        return *this;
    }
};

class HostHarness {
public:
    explicit HostHarness(HostHarnessOptions options = {});
    ~HostHarness();
    HostHarness(const HostHarness&) = delete;
    HostHarness& operator=(const HostHarness&) = delete;

    ScrivletHost& host() { return *host_; }
    const std::shared_ptr<ScrivletHost>& shared() { return host_; }
    // Stops and destroys the host (the folders stay).
    void destroy();
    uint16_t port() const { return host_->port(); }
    ManualScheduler& scheduler() { return *scheduler_; }
    const std::string& dataDir() const { return dataDir_; }
    const std::string& codingRoot() const { return codingRoot_; }
    // A folder inside the coding root, created.
    std::string makeFolder(const std::string& relative);

    // Moves virtual time on the host queue.
    void advance(std::chrono::milliseconds span);
    template <typename Work>
    auto onQueue(Work&& work) {
        return host_->sync(std::forward<Work>(work));
    }

    std::vector<std::string> logs() const;
    // Waits on real time for a log line beginning with prefix.
    bool waitForLog(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5));

    // An owner token issued by the store (made once).
    const std::string& ownerToken();
    std::string connectorToken();

    // One request with connection: close; token "" sends no authorization.
    RawReply call(std::string_view method, std::string_view target, std::string_view body = "",
                  std::map<std::string, std::string> headers = {}, std::optional<std::string> token = {});
    // With the owner token.
    RawReply owner(std::string_view method, std::string_view target, std::string_view body = "",
                   std::map<std::string, std::string> headers = {});
    // PUT /api/notebooks/<id> with {"folder": folder}; expects 200 or 201.
    void registerNotebook(const std::string& id, const std::string& folder = "");

private:
    void record(const std::string& line);

    TempDir dir_;
    std::string dataDir_;
    std::string codingRoot_;
    std::shared_ptr<ManualScheduler> scheduler_;
    std::shared_ptr<ScrivletHost> host_;
    std::string ownerToken_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> logs_;
};

// A reply's body as JSON (discarded when it is not JSON), and the strings under
// its "error" and "message" keys ("" when absent or not a string).
Json parsed(const RawReply& reply);
std::string errorWord(const RawReply& reply);
std::string message(const RawReply& reply);

// A PNG head: signature, an IHDR chunk of width x height, padded with zero
// bytes to `size` when that is larger. Not decodable: the host reads 24 bytes.
std::string pngHead(uint32_t width, uint32_t height, size_t size = 0);
// A real, decodable PNG of width x height white pixels (RGB, no filter).
std::string realPNG(uint32_t width, uint32_t height);

struct FormField {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
};
std::string multipartBody(const std::vector<FormField>& fields, std::string_view boundary = "XyZ");
// request_id, notebook_id, revision and a "snapshot" file named page.png.
std::vector<FormField> submissionForm(const std::string& requestID, const std::string& notebookID,
                                      const std::string& png, int64_t revision = 1);

// One long-lived reply read as it arrives (an event stream).
class StreamClient {
public:
    // Connects and sends bytes; throws when the connection fails.
    StreamClient(uint16_t port, std::string_view bytes);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // GET /api/events with a token and optional extra headers.
    static std::unique_ptr<StreamClient> events(uint16_t port, const std::string& token, std::string_view query = "",
                                                const std::map<std::string, std::string>& headers = {});

    // Reads until done(received) or the time runs out; true when done.
    bool readUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool waitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True when the peer closed the connection within the limit.
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads whatever arrives within the limit.
    void drain(std::chrono::milliseconds limit);
    bool closedByPeer() const { return peerClosed_; }
    const std::string& received() const { return received_; }
    // The bytes after the reply head.
    std::string body() const;
    void close();

private:
    bool readOnce(int timeoutMs);

    int fd_ = -1;
    bool peerClosed_ = false;
    std::string received_;
};

// One request on a fresh connection; returns as soon as the whole reply is in.
// Status 0 when the connection closed, or the time ran out, without a reply.
RawReply exchangeOne(uint16_t port, std::string_view method, std::string_view target, std::string_view body = "",
                     const std::map<std::string, std::string>& headers = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
// The length of the first reply in bytes once it is complete (head and content-length body).
std::optional<size_t> completeReplyLength(std::string_view bytes);

// The frames of an event-stream body: each "id"/"event"/"data" block, and
// comments as a frame with only comment set.
struct SSEFrame {
    std::optional<int64_t> id;
    std::string event;
    std::string data;
    std::string comment;
};
std::vector<SSEFrame> parseFrames(std::string_view body);

}  // namespace scrivlet::testing
