#pragma once
// The tablet's client of one Mac host: turning a typed address into a base
// URL, every call of the host's HTTP API and of its backup routes, and the
// errors a call fails with.
//
// Every call blocks the calling thread until the host has answered and may run
// on any thread; a stop request on the call's stop token ends it at once with
// TransportError::Code::cancelled. While it runs a call has a connection to
// itself, one its session kept from an earlier call where there is one, so a
// call costs a round trip rather than a new connection. Time-outs count
// silence (no bytes moving either way), not total time.

#include "kit/Models.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scrivlet {

class HostEventStream;

// ---------------------------------------------------------------------------
// Errors. A call fails with exactly one of these kinds.

// The host answered with a status outside 200-299.
struct APIError : std::exception {
    int status = 0;        // 0 when the answer was not an HTTP response
    std::string code;      // the host's snake_case word, else "http_<status>"
    std::string message;   // the host's sentence, else "The Mac answered with an error (<status>)."

    APIError(int status, std::string code, std::string message);
    const char* what() const noexcept override { return message.c_str(); }
    const std::string& errorDescription() const { return message; }
    bool operator==(const APIError& other) const {
        return status == other.status && code == other.code && message == other.message;
    }
};

// The host was not reached, went silent, broke the connection, the call was
// cancelled, or the request could not be formed. `what()` is a sentence for
// the owner; `detail` is libcurl's own text, for diagnostics.
struct TransportError : std::runtime_error {
    enum class Code {
        badURL,
        cannotFindHost,
        cannotConnectToHost,
        timedOut,
        networkConnectionLost,
        secureConnectionFailed,
        badServerResponse,
        cancelled,
        unknown,
    };
    Code code;
    std::string detail;

    // message replaces the standard sentence for the code when given.
    TransportError(Code code, std::string detail = {}, std::string message = {});
};

// A successful answer whose body does not hold the expected record.
struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A request body that cannot be written (a non-finite number, text that is
// not UTF-8). Nothing was sent.
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Session: what every call of one client shares: its time-outs and the
// connections it keeps between calls (the host closes one idle for 30 s). No
// cookies, cache or credentials are ever kept.

namespace hostclient {
class ConnectionPool;
std::shared_ptr<ConnectionPool> newConnectionPool();
}  // namespace hostclient

struct HostSession {
    // Longest silence before a call fails with timedOut. A request's own
    // time-out applies instead when it is shorter.
    std::chrono::milliseconds requestTimeout{30'000};
    // Longest life of one call.
    std::chrono::milliseconds resourceTimeout{std::chrono::hours(24 * 7)};
    // Copies of a session are the same session and share its connections,
    // from any thread; a session made anew shares nothing with another.
    std::shared_ptr<hostclient::ConnectionPool> connections = hostclient::newConnectionPool();

    // The same time-outs and the same connections.
    bool operator==(const HostSession&) const = default;
};

// ---------------------------------------------------------------------------
// Reply records, decoded from the host's snake_case JSON. Every member is
// required; members the record does not name are ignored.

struct HostStatus {
    struct Engines {
        bool headless = false;
        bool channel = false;
        bool operator==(const Engines&) const = default;
    };
    struct Open {
        std::string requestId;
        std::string notebookId;
        RequestState state = RequestState::unknown;
        bool operator==(const Open&) const = default;
    };
    Engines engines;
    std::vector<Open> open;
    bool operator==(const HostStatus&) const = default;
};

struct RemoteNotebook {
    std::string notebookId;
    std::string folder;
    std::string engine;
    std::string claudeSessionId;
    bool started = false;
    bool operator==(const RemoteNotebook&) const = default;
};

struct RemoteRequest {
    std::string requestId;
    std::string notebookId;
    int64_t revision = 0;
    RequestState state = RequestState::unknown;
    bool operator==(const RemoteRequest&) const = default;
};

struct RemoteReply {
    std::string requestId;
    int64_t seq = 0;
    std::string markdown;
    bool final = true;
    bool operator==(const RemoteReply&) const = default;
};

// A request with its answer blocks, as submit, request and retry return it.
struct RequestSnapshot {
    RemoteRequest request;
    std::vector<RemoteReply> replies;
    std::optional<std::string> status;  // the host's word on a submission or retry
    bool operator==(const RequestSnapshot&) const = default;
};

// ---------------------------------------------------------------------------
// multipart/form-data bodies

struct FormField {
    std::string name;
    std::string value;
};

struct FormFile {
    std::string fieldName;
    std::string fileName;
    std::string contentType;
    std::string bytes;
};

struct MultipartBody {
    std::string body;
    std::string contentType;  // "multipart/form-data; boundary=<boundary>"
};

// Time-outs of one event stream.
struct EventStreamTimeouts {
    std::chrono::milliseconds idle{60'000};                     // longest silence
    std::chrono::milliseconds resource{std::chrono::hours(24 * 7)};  // longest life
};

// ---------------------------------------------------------------------------

class HostAPI {
public:
    // A folder inside the Mac's coding folder; identified by its path. (Kept
    // inside HostAPI: the host module has a FolderEntry of its own.)
    struct FolderEntry {
        std::string path;
        std::string name;
        bool repo = false;
        FolderEntry() = default;
        FolderEntry(std::string path, std::string name, bool repo)
            : path(std::move(path)), name(std::move(name)), repo(repo) {}
        const std::string& id() const { return path; }
        bool operator==(const FolderEntry&) const = default;
    };

    // The host's summary of one backed-up notebook.
    struct SyncedNotebook {
        std::string notebookId;
        std::string title;
        std::string folder;
        int64_t pageCount = 0;
        int64_t updatedAt = 0;  // milliseconds since 1970
        int64_t syncedAt = 0;   // milliseconds since 1970
        const std::string& id() const { return notebookId; }
        bool operator==(const SyncedNotebook&) const = default;
    };

    // baseURL as normalise made it; token absent before pairing.
    HostAPI(std::string baseURL, std::optional<std::string> token,
            HostSession session = defaultSession());

    // The base URL for a typed or scanned Mac address, or nothing when the
    // text cannot be one: scheme http or https as written, a host, optionally
    // a port and a path, never a trailing "/". A bare host gets "https://".
    static std::optional<std::string> normalise(std::string_view address);

    // 30 seconds of silence, seven days at most.
    static const HostSession& defaultSession();

    const std::string& baseURL() const { return baseURL_; }
    const std::optional<std::string>& token() const { return token_; }
    const HostSession& session() const { return session_; }

    // --- Calls that need no token

    // Whether the address answers as a Scrivlet host. Never fails.
    static bool answers(std::string_view baseURL, double timeoutSeconds,
                        const HostSession& session = defaultSession(), std::stop_token stop = {});
    // Exchanges a pairing code for the owner token. Decimal digits of any
    // script go out as ASCII digits; any other text goes as typed.
    static std::string pair(std::string_view baseURL, std::string_view code, std::string_view label,
                            const HostSession& session = defaultSession(), std::stop_token stop = {});

    // --- Host API calls

    HostStatus status(std::stop_token stop = {}) const;
    std::vector<FolderEntry> folders(std::stop_token stop = {}) const;
    RemoteNotebook registerNotebook(std::string_view id, std::string_view folder,
                                    std::stop_token stop = {}) const;
    RequestSnapshot submit(std::string_view requestID, std::string_view notebookID, int64_t revision,
                           std::string_view selection, AskMode mode, std::string_view context,
                           std::string_view png, std::stop_token stop = {}) const;
    RequestSnapshot request(std::string_view id, std::stop_token stop = {}) const;
    RequestSnapshot retry(std::string_view id, std::stop_token stop = {}) const;
    RequestState cancel(std::string_view id, std::stop_token stop = {}) const;
    // Sends at most the first 30,000 bytes, cut at a character boundary.
    void sendDiagnostics(std::string_view text, std::stop_token stop = {}) const;
    // Opens the event stream after the given resume point; returns at once.
    std::unique_ptr<HostEventStream> events(int64_t after, EventStreamTimeouts timeouts = {}) const;

    // --- Backup calls

    void syncNotebook(const Notebook& notebook, std::stop_token stop = {}) const;
    void syncPage(std::string_view notebookID, int64_t page, std::string_view ink,
                  const std::optional<std::string>& image, std::string_view transcript,
                  std::stop_token stop = {}) const;
    void syncClipping(std::string_view notebookID, std::string_view id, std::string_view jpeg,
                      std::stop_token stop = {}) const;
    // Nothing when the host has no such clipping (404).
    std::optional<std::string> restoreClipping(std::string_view notebookID, std::string_view id,
                                               std::stop_token stop = {}) const;
    std::vector<SyncedNotebook> syncedNotebooks(std::stop_token stop = {}) const;
    Notebook restoreNotebook(std::string_view id, std::stop_token stop = {}) const;
    // Nothing when the host has no ink for that page (404).
    std::optional<std::string> restoreInk(std::string_view notebookID, int64_t page,
                                          std::stop_token stop = {}) const;

    // Boundary "scrivlet-" and a fresh upper-case UUID; names and values go in unchanged.
    static MultipartBody multipart(const std::vector<FormField>& fields, const std::vector<FormFile>& files);

private:
    std::string baseURL_;
    std::optional<std::string> token_;
    HostSession session_;
};

}  // namespace scrivlet

// Both hash over every field.
template <> struct std::hash<scrivlet::HostAPI::FolderEntry> {
    size_t operator()(const scrivlet::HostAPI::FolderEntry& entry) const noexcept;
};
template <> struct std::hash<scrivlet::HostAPI::SyncedNotebook> {
    size_t operator()(const scrivlet::HostAPI::SyncedNotebook& notebook) const noexcept;
};
