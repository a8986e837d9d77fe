#include "host/Host.h"

#include "host/Folders.h"
#include "host/Rules.h"
#include "host/StoreError.h"
#include "kit/Handwriting.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Text.h"

#include <unicode/uchar.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace scrivlet {

namespace {

constexpr std::string_view kIDRuleRequest = R"(request_id must be 1 to 64 letters, digits, "_" or "-".)";
constexpr std::string_view kIDRuleNotebook = R"(notebook_id must be 1 to 64 letters, digits, "_" or "-".)";
constexpr std::string_view kNoSuchRoute = "No such route.";
constexpr std::string_view kNoSuchRequest = "No such request.";
constexpr std::string_view kBadJSON = "Body must be JSON.";

constexpr size_t kPairBodyLimit = 4'096;
constexpr size_t kNotebookBodyLimit = 4'096;
constexpr size_t kReportLimit = 32'768;
constexpr size_t kDiagnosticsKeepAbove = 1'000'000;
constexpr size_t kDiagnosticsTail = 500'000;
constexpr size_t kFolderLimit = 600;
constexpr size_t kLabelCharacters = 80;
constexpr size_t kContextCharacters = 400;
constexpr uint32_t kMaxSide = 8'192;
constexpr int64_t kPairingCodeSeconds = 600;

constexpr std::array<unsigned char, 8> kPNGMagic = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::vector<std::string> splitSegments(std::string_view path) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

std::optional<std::string> stringMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A JSON object of at most limit bytes, or nothing.
std::optional<Json> smallJSONObject(std::string_view body, size_t limit) {
    if (body.size() > limit) return std::nullopt;
    auto value = json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// Six characters, each a number of any script (its first code point has a numeric type).
bool isSixNumericCharacters(std::string_view code) {
    std::vector<size_t> bounds = text::characterBoundaries(code);
    if (bounds.size() != 7) return false;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::u32string scalars = text::decodeUTF8(code.substr(bounds[i], bounds[i + 1] - bounds[i]));
        if (scalars.empty()) return false;
        if (u_getIntPropertyValue(static_cast<UChar32>(scalars.front()), UCHAR_NUMERIC_TYPE) == U_NT_NONE) {
            return false;
        }
    }
    return true;
}

std::string trimSlashes(std::string folder) {
    size_t begin = folder.find_first_not_of('/');
    if (begin == std::string::npos) return "";
    size_t end = folder.find_last_not_of('/');
    return folder.substr(begin, end - begin + 1);
}

uint32_t bigEndian32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// One event as a server-sent-event frame: "at" set to its time, compact JSON
// on one line ("{}" when it cannot be written), no id line for unstored events.
std::string eventFrame(const HostEventRecord& event) {
    Json payload = event.payload.is_object() ? event.payload : Json::object();
    payload["at"] = event.createdAt;
    std::string data;
    try {
        data = json::dump(payload);
    } catch (const std::exception&) {
        data = "{}";
    }
    std::string frame;
    frame.reserve(data.size() + event.type.size() + 40);
    if (event.id >= 1) frame.append("id: ").append(std::to_string(event.id)).append("\n");
    frame.append("event: ").append(event.type).append("\n");
    frame.append("data: ").append(data).append("\n\n");
    return frame;
}

Json replyEntry(const HostReply& reply) {
    return Json{{"request_id", reply.requestID},
                {"seq", reply.seq},
                {"markdown", reply.markdown},
                {"final", reply.final},
                {"created_at", reply.createdAt}};
}

}  // namespace

// ---------------------------------------------------------------- construction

ScrivletHost::ScrivletHost(HostSettings config, LogFunction log, HostHooks hooks)
    : queue_(std::make_unique<SerialQueue>("scrivlet.host")),
      config_(std::move(config)),
      log_(std::move(log)),
      hooks_(std::move(hooks)) {}

std::shared_ptr<ScrivletHost> ScrivletHost::make(HostSettings config, bool standIn, bool demo, LogFunction log,
                                                 HostHooks hooks) {
    std::shared_ptr<ScrivletHost> host(new ScrivletHost(std::move(config), std::move(log), std::move(hooks)));
    host->build(standIn, demo);
    return host;
}

void ScrivletHost::build(bool standIn, bool demo) {
    scheduler_ = hooks_.scheduler ? hooks_.scheduler : std::make_shared<QueueScheduler>(*queue_);
    store_ = std::make_unique<Store>(config_.dataDir, hooks_.clock ? hooks_.clock : Store::Clock(nowMillis));
    archive_ = std::make_unique<NotebookArchive>(config_.dataDir);

    std::weak_ptr<ScrivletHost> weak = weak_from_this();
    auto forwardLog = [weak](const std::string& line) {
        if (auto self = weak.lock()) self->logLine(line);
    };
    hub_ = Hub::make(*store_, *queue_, *scheduler_, config_.stallTimeout);
    hub_->setLog(forwardLog);
    // Handwriting may first be needed on any thread; the log is the queue's.
    Handwriting::setLog([weak](const std::string& line) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, line] {
            if (auto self = weak.lock()) self->logLine(line);
        });
    });
    headless_ = HeadlessEngine::make(*hub_, config_);

    if (standIn) {
        standIn_ = StandInEngine::make(*hub_, [weak]() -> uint16_t {
            auto self = weak.lock();
            return self ? self->port() : 0;
        });
        hub_->setEngine("headless", standIn_);
    } else if (demo) {
        demo_ = DemoEngine::make(std::weak_ptr<HubCallbacks>(hub_));
        hub_->setEngine("headless", demo_);
    } else {
        hub_->setEngine("headless", headless_);
    }

    connector_ = std::make_unique<Connector>(*store_, *archive_, *hub_, *queue_, forwardLog, config_.codingRoot);
    HTTPServerOptions serverOptions;
    serverOptions.scheduler = scheduler_;
    serverOptions.headCheck = [weak](const HTTPRequest& head, const std::shared_ptr<HTTPResponder>& responder) {
        auto self = weak.lock();
        return self && self->admitsBody(head, responder);
    };
    // A tablet's or the connector's token: such a request keeps its place at
    // the connection cap, and its body is timed by progress alone.
    serverOptions.authenticated = [weak](const HTTPRequest& head) {
        auto self = weak.lock();
        if (!self) return false;
        return self->store_->verifyToken(head.bearer(), std::nullopt) ||
               (head.path == "/mcp" && self->connector_->holdsToken(head));
    };
    server_ = std::make_shared<HTTPServer>(
        *queue_, bodyLimit(config_.maxPNGBytes),
        [weak](const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder) {
            if (auto self = weak.lock()) {
                self->handle(request, responder);
            } else {
                responder->abort();
            }
        },
        std::move(serverOptions));
}

ScrivletHost::~ScrivletHost() {
    if (!queue_) return;
    if (queue_->isCurrent()) {
        // The last owner let go inside a step on the host queue: the loop ends
        // after this step, and a queue cannot join its own thread, so another
        // thread finishes it once this step (with the members) is done.
        queue_->stop();
        std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
    } else {
        queue_->stop();
    }
}

ScrivletHost::DataDirLock::~DataDirLock() {
    if (fd >= 0) ::close(fd);
}

int64_t ScrivletHost::bodyLimit(int64_t maxPNGBytes) {
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    if (maxPNGBytes > top - kBodyAllowance) return top;
    return maxPNGBytes + kBodyAllowance;
}

// ---------------------------------------------------------------- log

void ScrivletHost::logLine(const std::string& line) {
    if (log_) log_(line);
}

LogFunction ScrivletHost::log() {
    if (queue_->isCurrent()) return log_;
    return sync([this] { return log_; });
}

void ScrivletHost::setLog(LogFunction log) {
    if (queue_->isCurrent()) {
        log_ = std::move(log);
        return;
    }
    sync([&] { log_ = std::move(log); });
}

std::string ScrivletHost::escapeForLog(std::string_view text) { return text::escapeForLog(text); }

// ---------------------------------------------------------------- life cycle

void ScrivletHost::lockDataDir() {
    if (dataDirLock_.fd >= 0) return;
    const std::string path = files::join(store_->dataDir(), kLockFileName);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw StoreError("could not lock the data directory " + store_->dataDir() + ": " + std::strerror(errno));
    }
    // flock belongs to the open file, so two hosts in one process exclude each other too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            throw StoreError("another copy of the host is already using the data directory " + store_->dataDir());
        }
        throw StoreError("could not lock the data directory " + store_->dataDir() + ": " + std::strerror(error));
    }
    dataDirLock_.fd = fd;
}

uint16_t ScrivletHost::start() {
    if (queue_->isCurrent()) throw std::logic_error("ScrivletHost::start called on the host queue");
    if (started_.exchange(true)) throw StoreError("the host was already started");
    try {
        // Before recovery: a second copy must not touch the running copy's requests.
        lockDataDir();
        sync([this] { removeStaleTemporaryFiles(); });
        sync([this] {
            // Before the requests read unknown: a retry must not run beside an old claude.
            headless_->endRunsLeftBehind();
            const int64_t changed = hub_->recoverOnBoot();
            if (changed > 0) {
                logLine("marked " + std::to_string(changed) + " unfinished request(s) as unknown after restart");
            }
        });
        const uint16_t bound = server_->start(config_.port);
        port_.store(bound);
    } catch (...) {
        if (dataDirLock_.fd >= 0) {
            ::close(dataDirLock_.fd);
            dataDirLock_.fd = -1;
        }
        started_.store(false);
        throw;
    }

    std::weak_ptr<ScrivletHost> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->tidy();
    });
    tidyTimer_ = scheduler_->every(kTidyInterval, [weak] {
        if (auto self = weak.lock()) self->tidy();
    });
    return port_.load();
}

// Saves cut short by the death of an earlier run leave their temporary files
// behind. Only once the data directory is locked: no other copy is saving.
void ScrivletHost::removeStaleTemporaryFiles() {
    size_t removed = store_->removeStaleSnapshotFiles() + archive_->removeStaleTemporaryFiles();
    // Through "." so that a data directory the owner made a link is still read.
    removed += files::removeFilesNamed(files::join(store_->dataDir(), "."), [](std::string_view name) {
        return files::atomicWriteTarget(name) == kDiagnosticsFileName;
    });
    if (removed > 0) logLine("removed " + std::to_string(removed) + " temporary file(s) of unfinished saves");
}

void ScrivletHost::tidy() {
    const PruneResult result = store_->prune(config_.snapshotDays, config_.eventDays, store_->now());
    if (result.snapshots < 1 && result.events < 1) return;
    logLine("tidied " + std::to_string(result.snapshots) + " old snapshot(s) and " + std::to_string(result.events) +
         " old event(s)");
}

void ScrivletHost::stop() {
    tidyTimer_.cancel();
    sync([this] {
        headless_->stop();
        server_->stop();
    });
}

uint16_t ScrivletHost::restartServing() {
    sync([this] { server_->stop(); });
    uint16_t bound = 0;
    try {
        bound = server_->start(port_.load());
    } catch (const std::exception&) {
        bound = server_->start(0);
    }
    port_.store(bound);
    return bound;
}

std::string ScrivletHost::newConnectorToken() {
    return sync([this] { return connector_->newConnectorToken(); });
}

int64_t ScrivletHost::signOutDevices() {
    return sync([this] {
        int64_t revoked = store_->revokeTokens(std::nullopt);
        auto streams = std::move(eventStreams_);
        eventStreams_.clear();
        for (const auto& weak : streams)
            if (auto stream = weak.lock()) stream->close();
        return revoked;
    });
}

// ---------------------------------------------------------------- dispatcher

namespace {
constexpr std::string_view kOriginRefused = "Browser origins are not allowed.";
constexpr std::string_view kOwnerTokenRefused = "Missing or invalid owner token.";
constexpr std::string_view kTooLarge = "That upload is larger than the host accepts.";

// The head's content-length; the HTTP layer has already refused one it cannot read.
int64_t announcedLength(const HTTPRequest& head) {
    auto found = head.headers.find("content-length");
    if (found == head.headers.end()) return 0;
    return text::parseInt64(found->second).value_or(0);
}
}  // namespace

struct ScrivletHost::Dispatch {
    Dispatch(const HTTPRequest& r, const std::shared_ptr<HTTPResponder>& s) : request(r), responder(s) {}

    const HTTPRequest& request;
    const std::shared_ptr<HTTPResponder>& responder;

    bool is(std::string_view method, std::string_view path) const {
        return request.method == method && request.path == path;
    }
    // The path's segments, split when a route first asks: the busiest
    // routes match the whole path.
    const std::vector<std::string>& segments() const {
        if (!segments_) segments_ = splitSegments(request.path);
        return *segments_;
    }
    // The first two segments, with at least `count` segments in all (exactly when `exact`).
    bool under(std::string_view first, std::string_view second, size_t count, bool exact) const {
        const auto& parts = segments();
        if (exact ? parts.size() != count : parts.size() < count) return false;
        return parts[0] == first && parts[1] == second;
    }

private:
    mutable std::optional<std::vector<std::string>> segments_;
};

// One row of the route table: whether it takes the request, and what it does.
// A row that runs answers the request, except the test controls, which may
// let it through to the rows below.
struct ScrivletHost::Route {
    bool (*matches)(ScrivletHost& host, const Dispatch& d);
    bool (*run)(ScrivletHost& host, Dispatch& d);
};

const std::vector<ScrivletHost::Route>& ScrivletHost::routes() {
    static const std::vector<Route> table = {
        // Test controls, only in a stand-in host; before the sleep and the origin refusal.
        {[](ScrivletHost& h, const Dispatch&) { return h.standIn_ != nullptr; },
         [](ScrivletHost& h, Dispatch& d) { return h.handleStandIn(d.request, *d.responder, *h.standIn_); }},
        // Asleep: the connection is closed without a reply.
        {[](ScrivletHost& h, const Dispatch&) { return h.asleep_; },
         [](ScrivletHost&, Dispatch& d) {
             d.responder->abort();
             return true;
         }},
        // Browser pages never reach the API.
        {[](ScrivletHost&, const Dispatch& d) { return d.request.headers.count("origin") > 0; },
         [](ScrivletHost&, Dispatch& d) {
             d.responder->error(403, "origin_not_allowed", kOriginRefused);
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.is("GET", "/api/health"); },
         [](ScrivletHost&, Dispatch& d) {
             d.responder->json(200, Json{{"ok", true}, {"service", "scrivlet-host"}});
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.is("POST", "/api/pair"); },
         [](ScrivletHost& h, Dispatch& d) {
             h.pairRoute(d.request, *d.responder);
             return true;
         }},
        // The connector checks its own token.
        {[](ScrivletHost&, const Dispatch& d) { return d.request.path == "/mcp"; },
         [](ScrivletHost& h, Dispatch& d) {
             h.connector_->handle(d.request, d.responder);
             return true;
         }},
        // Everything below needs a paired tablet's token.
        {[](ScrivletHost& h, const Dispatch& d) { return !h.store_->verifyToken(d.request.bearer(), std::nullopt); },
         [](ScrivletHost&, Dispatch& d) {
             d.responder->error(401, "unauthorized", kOwnerTokenRefused);
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.is("GET", "/api/status"); },
         [](ScrivletHost& h, Dispatch& d) {
             d.responder->json(200, h.hub_->status());
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.is("GET", "/api/folders"); },
         [](ScrivletHost& h, Dispatch& d) {
             Json folders = Json::array();
             for (const FolderEntry& entry : listFolders(h.config_.codingRoot, kFolderLimit)) {
                 folders.push_back(entry.json());
             }
             d.responder->json(200, Json{{"folders", std::move(folders)}});
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.is("POST", "/api/diagnostics"); },
         [](ScrivletHost& h, Dispatch& d) {
             h.diagnosticsRoute(d.request, *d.responder);
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.under("api", "notebooks", 3, true); },
         [](ScrivletHost& h, Dispatch& d) {
             h.notebookRoute(d.request, *d.responder, d.segments()[2]);
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.is("POST", "/api/submissions"); },
         [](ScrivletHost& h, Dispatch& d) {
             h.submissionRoute(d.request, *d.responder);
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.under("api", "requests", 3, false); },
         [](ScrivletHost& h, Dispatch& d) {
             std::optional<std::string> action;
             if (d.segments().size() > 3) action = d.segments()[3];
             h.requestRoute(d.request, *d.responder, d.segments()[2], action);
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.is("GET", "/api/events"); },
         [](ScrivletHost& h, Dispatch& d) {
             h.eventsRoute(d.request, *d.responder);
             return true;
         }},
        {[](ScrivletHost&, const Dispatch& d) { return d.under("api", "sync", 3, false); },
         [](ScrivletHost& h, Dispatch& d) {
             std::vector<std::string> rest(d.segments().begin() + 2, d.segments().end());
             syncRoute(*h.archive_, d.request, *d.responder, rest);
             return true;
         }},
        {[](ScrivletHost&, const Dispatch&) { return true; },
         [](ScrivletHost&, Dispatch& d) {
             d.responder->error(404, "not_found", kNoSuchRoute);
             return true;
         }},
    };
    return table;
}

// A request that announces a body gets the answer the routes above the token
// check would give, or the token refusal, before the body is read.
bool ScrivletHost::admitsBody(const HTTPRequest& head, const std::shared_ptr<HTTPResponder>& responder) {
    if (standIn_ && head.path.starts_with("/dev/")) return true;
    if (asleep_) return false;
    if (head.headers.count("origin") > 0) {
        responder->error(403, "origin_not_allowed", kOriginRefused);
        return false;
    }
    // Routes open to anyone take no more body than they read.
    const bool pairing = head.method == "POST" && head.path == "/api/pair";
    if (head.path == "/api/health" || pairing) {
        if (announcedLength(head) <= (pairing ? static_cast<int64_t>(kPairBodyLimit) : 0)) return true;
        responder->error(413, "too_large", kTooLarge);
        return false;
    }
    if (head.path == "/mcp") return connector_->admits(head, responder);
    if (store_->verifyToken(head.bearer(), std::nullopt)) return true;
    responder->error(401, "unauthorized", kOwnerTokenRefused);
    return false;
}

void ScrivletHost::handle(const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder) {
    Dispatch d{request, responder};
    // The status reads the token and the open requests: one read
    // transaction locks the database once for both.
    std::optional<Database::ReadTransaction> reading;
    if (d.is("GET", "/api/status") && store_->db().isOpen()) reading.emplace(store_->db());
    try {
        for (const Route& route : routes()) {
            if (route.matches(*this, d) && route.run(*this, d)) return;
        }
    } catch (const std::exception& e) {
        // A route that throws must still answer, or the connection would hang.
        logLine("request failed: " + request.method + " " + escapeForLog(request.path) + ": " + e.what());
        if (!responder->used()) responder->error(500, "internal", "The host could not finish this request.");
    }
}

// ---------------------------------------------------------------- small routes

void ScrivletHost::pairRoute(const HTTPRequest& request, HTTPResponder& responder) {
    auto body = smallJSONObject(request.body, kPairBodyLimit);
    if (!body) return responder.error(400, "bad_json", kBadJSON);
    const std::string code = text::trimSpacesAndTabs(stringMember(*body, "code").value_or(""));
    const std::string label = text::characterPrefix(stringMember(*body, "label").value_or("iPad"), kLabelCharacters);
    if (!isSixNumericCharacters(code)) {
        return responder.error(400, "bad_code", "Pairing code must be six digits.");
    }
    auto token = store_->redeemPairingCode(code, label);
    if (!token) {
        return responder.error(401, "pairing_failed",
                               "That pairing code is wrong or has expired. Ask the Mac for a new one.");
    }
    responder.json(200, Json{{"token", *token}});
}

std::string ScrivletHost::internetTime(int64_t millis) {
    int64_t seconds = millis / 1000;
    if (millis % 1000 < 0) --seconds;
    const auto stamp = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char buffer[64];
    if (gmtime_r(&stamp, &parts) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return "1970-01-01T00:00:00Z";
    }
    return buffer;
}

void ScrivletHost::diagnosticsRoute(const HTTPRequest& request, HTTPResponder& responder) {
    const std::string& report = request.body;
    if (report.size() > kReportLimit || report.empty() || !text::isValidUTF8(report)) {
        return responder.error(400, "bad_report", "A report is up to 32 KB of text.");
    }
    const std::string path = files::join(config_.dataDir, kDiagnosticsFileName);
    std::string content;
    try {
        content = files::readAllIfPresent(path).value_or("");
    } catch (const files::FileError&) {
        content.clear();
    }
    if (content.size() > kDiagnosticsKeepAbove) content.erase(0, content.size() - kDiagnosticsTail);
    content.append("=== ").append(internetTime(store_->now())).append("\n").append(report).append("\n");
    try {
        files::writeAtomic(path, content, 0600);
    } catch (const std::exception&) {
        // The tablet's report is best effort: it gets its answer either way.
    }
    responder.json(200, Json{{"ok", true}});
}

// ---------------------------------------------------------------- notebooks and requests

Json ScrivletHost::replyEntries(const std::string& requestID) {
    Json entries = Json::array();
    for (const HostReply& reply : store_->replies(requestID)) entries.push_back(replyEntry(reply));
    return entries;
}

void ScrivletHost::notebookRoute(const HTTPRequest& request, HTTPResponder& responder, const std::string& id) {
    if (!Store::isValidID(id)) return responder.error(400, "bad_notebook_id", kIDRuleNotebook);

    if (request.method == "GET") {
        auto notebook = store_->notebook(id);
        if (!notebook) return responder.error(404, "not_found", "No such notebook on this host.");
        return responder.json(200, Json{{"notebook", notebook->json()}});
    }
    if (request.method != "PUT") return responder.error(404, "not_found", kNoSuchRoute);

    auto body = smallJSONObject(request.body, kNotebookBodyLimit);
    if (!body) return responder.error(400, "bad_json", kBadJSON);
    const std::string folder = trimSlashes(stringMember(*body, "folder").value_or(""));
    const std::string engine = stringMember(*body, "engine").value_or("headless");
    if (engine != "headless") return responder.error(400, "bad_engine", R"(engine must be "headless".)");
    if (!resolveFolder(config_.codingRoot, folder)) {
        return responder.error(400, "bad_folder", "That folder does not exist inside the coding folder on this Mac.");
    }

    auto existing = store_->notebook(id);
    if (existing && existing->folder == folder && existing->engine == engine) {
        return responder.json(200, Json{{"notebook", existing->json()}});
    }
    if (existing && store_->hasSubmissions(id)) {
        return responder.error(
            409, "notebook_in_use",
            "This notebook already has a conversation. Start a new notebook for a different folder.");
    }
    try {
        if (existing) {
            HostNotebook moved = store_->moveNotebook(id, folder, engine);
            return responder.json(200, Json{{"notebook", moved.json()}});
        }
        HostNotebook created = store_->createNotebook(id, folder, engine);
        return responder.json(201, Json{{"notebook", created.json()}});
    } catch (const std::exception&) {
        return responder.error(500, "internal", "The host could not save the notebook.");
    }
}

void ScrivletHost::requestRoute(const HTTPRequest& request, HTTPResponder& responder, const std::string& id,
                                const std::optional<std::string>& action) {
    if (!Store::isValidID(id)) return responder.error(400, "bad_request_id", kIDRuleRequest);

    if (!action) {
        if (request.method != "GET") return responder.error(404, "not_found", kNoSuchRoute);
        auto submission = store_->submission(id);
        if (!submission) return responder.error(404, "not_found", kNoSuchRequest);
        return responder.json(200, Json{{"request", submission->json()}, {"replies", replyEntries(id)}});
    }

    if (*action == "retry" && request.method == "POST") {
        RetryResult result = hub_->retry(id);
        const char* status = nullptr;
        switch (result.kind) {
            case RetryResult::Kind::resent: status = "resent"; break;
            case RetryResult::Kind::alreadyAnswered: status = "already_answered"; break;
            case RetryResult::Kind::inProgress: status = "in_progress"; break;
            case RetryResult::Kind::busy:
                return responder.error(409, "busy", "Claude is still working on another question from this notebook.");
            case RetryResult::Kind::notFound: return responder.error(404, "not_found", kNoSuchRequest);
            case RetryResult::Kind::engineUnavailable:
                return responder.error(503, "engine_unavailable",
                                       "Claude Code cannot be reached for this notebook right now.");
        }
        Json submission = result.submission ? result.submission->json() : Json::object();
        return responder.json(200, Json{{"status", status}, {"request", std::move(submission)},
                                        {"replies", replyEntries(id)}});
    }

    if (*action == "cancel" && request.method == "POST") {
        auto cancelled = hub_->cancel(id);
        if (!cancelled) return responder.error(404, "not_found", kNoSuchRequest);
        return responder.json(200, Json{{"request", cancelled->json()}});
    }

    responder.error(404, "not_found", kNoSuchRoute);
}

// ---------------------------------------------------------------- submissions

std::optional<std::tuple<int, std::string, std::string>> ScrivletHost::checkPNG(std::string_view bytes,
                                                                                int64_t maxPNGBytes) {
    if (static_cast<uint64_t>(bytes.size()) > static_cast<uint64_t>(std::max<int64_t>(maxPNGBytes, 0))) {
        return std::tuple<int, std::string, std::string>{
            413, "too_large", "Snapshot is larger than the " + std::to_string(maxPNGBytes) + " byte limit."};
    }
    const std::tuple<int, std::string, std::string> notPNG{400, "not_png", "Snapshot must be a PNG image."};
    if (bytes.size() < 24) return notPNG;
    if (!std::equal(kPNGMagic.begin(), kPNGMagic.end(), bytes.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
        return notPNG;
    }
    if (text::repairUTF8(bytes.substr(12, 4)) != "IHDR") return notPNG;
    const uint32_t width = bigEndian32(bytes, 16);
    const uint32_t height = bigEndian32(bytes, 20);
    if (width == 0 || width > kMaxSide || height == 0 || height > kMaxSide) {
        return std::tuple<int, std::string, std::string>{
            400, "bad_dimensions",
            "Snapshot must be between 1 and " + std::to_string(kMaxSide) + " pixels on each side."};
    }
    return std::nullopt;
}

void ScrivletHost::submissionRoute(const HTTPRequest& request, HTTPResponder& responder) {
    auto header = request.headers.find("content-type");
    const std::string contentType = header == request.headers.end() ? "" : header->second;
    if (!contentType.starts_with("multipart/form-data")) {
        return responder.error(415, "bad_content_type", "Submissions must be multipart/form-data.");
    }
    auto parts = parseMultipart(request.body, contentType);
    if (!parts) return responder.error(400, "bad_form", "Could not read the multipart body.");

    auto field = [&](std::string_view name) -> std::string {
        for (const FormPart& part : *parts) {
            if (part.name == name && !part.filename) return part.text();
        }
        return "";
    };

    const std::string requestID = field("request_id");
    const std::string notebookID = field("notebook_id");
    if (!Store::isValidID(requestID)) return responder.error(400, "bad_request_id", kIDRuleRequest);
    if (!Store::isValidID(notebookID)) return responder.error(400, "bad_notebook_id", kIDRuleNotebook);

    auto revision = text::parseInt64(field("revision"));
    if (!revision || *revision < 1) return responder.error(400, "bad_revision", "revision must be a positive integer.");

    std::string selection = field("selection");
    if (selection.empty()) selection = "page";
    if (selection != "page" && selection != "region") {
        return responder.error(400, "bad_selection", R"(selection must be "page" or "region".)");
    }

    std::string mode = field("mode");
    if (mode.empty()) mode = "discuss";
    const auto& modes = NotebookRules::modes();
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
        return responder.error(400, "bad_mode", "mode must be discuss, challenge, explore or review.");
    }

    std::string context = field("context");
    std::replace(context.begin(), context.end(), '\n', ' ');
    std::replace(context.begin(), context.end(), '\r', ' ');
    context = text::characterPrefix(context, kContextCharacters);

    const FormPart* snapshot = nullptr;
    for (const FormPart& part : *parts) {
        if (part.name == "snapshot" && part.filename) {
            snapshot = &part;
            break;
        }
    }
    if (!snapshot) return responder.error(400, "missing_snapshot", R"(A PNG file field named "snapshot" is required.)");
    if (auto refusal = checkPNG(snapshot->data, config_.maxPNGBytes)) {
        const auto& [status, word, message] = *refusal;
        return responder.error(status, word, message);
    }

    SubmitResult result = hub_->submit(requestID, notebookID, *revision, selection, mode, context, snapshot->data);
    switch (result.kind) {
        case SubmitResult::Kind::accepted:
            return responder.json(202, Json{{"status", "accepted"}, {"request", result.submission->json()}});
        case SubmitResult::Kind::duplicate:
            return responder.json(200, Json{{"status", "duplicate"},
                                            {"request", result.submission->json()},
                                            {"replies", replyEntries(requestID)}});
        case SubmitResult::Kind::busy: {
            const HostSubmission& open = *result.submission;
            return responder.json(
                409, Json{{"error", "busy"},
                          {"message", "Claude is still working on an earlier question from this notebook."},
                          {"pending",
                           {{"request_id", open.requestID},
                            {"notebook_id", open.notebookID},
                            {"state", std::string(rawValue(open.state))}}}});
        }
        case SubmitResult::Kind::conflict: return responder.error(409, "conflict", result.message);
        case SubmitResult::Kind::unknownNotebook:
            return responder.error(404, "unknown_notebook",
                                   "Register the notebook with PUT /api/notebooks/:id before submitting.");
    }
}

// ---------------------------------------------------------------- event stream

std::optional<std::vector<HostEventRecord>> ScrivletHost::eventPage(int64_t after, int64_t limit) {
    if (hooks_.eventPage) return hooks_.eventPage(after, limit);
    // Store::events reads a failure as an empty page, which would end the
    // replay as if caught up; the stream must tell the two apart.
    try {
        std::vector<HostEventRecord> page;
        for (const SQLRow& row :
             store_->db().query("SELECT * FROM events WHERE id > ? ORDER BY id LIMIT ?", {after, limit})) {
            page.push_back(HostEventRecord::fromRow(row));
        }
        return page;
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

void ScrivletHost::eventsRoute(const HTTPRequest& request, HTTPResponder& responder) {
    std::string cursorText = "0";
    if (auto header = request.headers.find("last-event-id"); header != request.headers.end()) {
        cursorText = header->second;
    } else if (auto after = request.query.find("after"); after != request.query.end()) {
        cursorText = after->second;
    }

    // Shared by the replay, the listener, the heartbeat and the close handler; all on the host queue.
    struct StreamState {
        std::shared_ptr<EventStream> stream;
        int64_t cursor = 0;
        int64_t pageLimit = kReplayPageSize;
        bool replaying = true;
        std::function<void()> replay;
        ListenerRemover removeListener;
        WorkItem heartbeat;
        bool closed = false;

        void write(const HostEventRecord& event) {
            stream->write(eventFrame(event));
            if (event.id >= 1) cursor = event.id;
        }
        void close() {
            if (closed) return;
            closed = true;
            replay = nullptr;
            heartbeat.cancel();
            if (removeListener) removeListener();
            removeListener = nullptr;
        }
    };
    auto state = std::make_shared<StreamState>();
    state->cursor = std::max<int64_t>(text::parseInt64(cursorText).value_or(0), 0);
    // A cursor from an earlier data directory, or another host at this
    // address, may be ahead of every stored id; as it stands, it would mark
    // every new event as already sent.
    bool aheadOfStore = false;
    if (auto newest = store_->newestEventID(); newest && state->cursor > *newest) {
        state->cursor = *newest;
        aheadOfStore = true;
    }
    state->stream = responder.stream();
    std::weak_ptr<StreamState> weakState = state;
    state->stream->onClose = [weakState] {
        if (auto s = weakState.lock()) s->close();
    };
    // Signing out ends replaying streams too.
    std::erase_if(eventStreams_, [](const auto& weak) { return weak.expired(); });
    eventStreams_.push_back(state->stream);
    // Listening from the start, so nothing published while the replay waits
    // for the socket is missed: until the replay has caught up, stored events
    // come from the store's pages, and drafts are sent whole again anyway.
    state->removeListener = hub_->subscribe([state](const HostEventRecord& event) {
        if (state->replaying) return;
        if (event.id >= 1 && event.id <= state->cursor) return;
        state->write(event);
    });
    // The connection may already be gone; its close handler has then run before it was set.
    if (responder.connection()->closed()) return state->close();
    // The client must resume from the cursor used here, or it would send its
    // own again and skip everything stored up to it. An id-only block sets a
    // standard client's last event id without dispatching an event.
    if (aheadOfStore) state->stream->write("id: " + std::to_string(state->cursor) + "\n\n");

    // One page per step, and the next step only once the socket has taken
    // it all: a stalled reader holds at most one page of text, and other
    // requests get the queue between pages. A page stops early at the byte
    // budget, and later pages ask for about as many events as fitted.
    std::weak_ptr<ScrivletHost> weakHost = weak_from_this();
    state->replay = [weakHost, weakState] {
        auto self = weakHost.lock();
        auto s = weakState.lock();
        if (!self || !s || s->closed) return;
        auto page = self->eventPage(s->cursor, s->pageLimit);
        if (!page) {
            // Going on would skip these events for good; the tablet reconnects with its cursor.
            self->logLine("could not read stored events after " + std::to_string(s->cursor) + "; closing the event stream");
            s->stream->close();
            return;
        }
        size_t written = 0;
        for (const HostEventRecord& event : *page) {
            std::string frame = eventFrame(event);
            const size_t unsent = s->stream->unsentBytes();
            if (unsent > 0 && unsent + frame.size() > kReplayUnsentBytes) break;
            s->stream->write(frame);
            if (event.id >= 1) s->cursor = event.id;
            ++written;
        }
        if (s->closed) return;
        const bool cutShort = written < page->size();
        if (cutShort || static_cast<int64_t>(page->size()) == s->pageLimit) {
            s->pageLimit = cutShort ? std::max<int64_t>(1, static_cast<int64_t>(written))
                                    : std::min(kReplayPageSize, s->pageLimit * 2);
            return s->stream->whenDrained(s->replay);
        }
        s->replaying = false;
        s->replay = nullptr;
        s->stream->write(": ready\n\n");
        std::weak_ptr<EventStream> weakStream = s->stream;
        s->heartbeat = self->scheduler_->every(kPingInterval, [weakStream] {
            if (auto stream = weakStream.lock()) stream->write(": ping\n\n");
        });
    };
    state->replay();
}

// ---------------------------------------------------------------- test controls

namespace {

constexpr std::string_view kPageHead[] = {
    R"(<!doctype html><meta name="viewport" content="width=device-width, initial-scale=1">)",
    R"(<body style="font: 20px -apple-system; padding: 40px">)",
};

constexpr std::string_view kSignInBody[] = {
    "<h1>Stand-in sign-in</h1>",
    R"(<p id="state">Signed out</p>)",
    R"(<button id="go" style="font: inherit; padding: 12px 20px">Continue with pop-up</button>)",
    "<script>",
    "  addEventListener('message', e => { if (e.data && e.data.signedIn) "
    "document.getElementById('state').textContent = 'Signed in as ' + e.data.signedIn; });",
    "  document.getElementById('go').onclick = () => window.open('/dev/signin-popup', 'signin', "
    "'width=480,height=640');",
    "</script>",
};

constexpr std::string_view kPopupBody[] = {
    "<h1>Stand-in provider</h1>",
    R"(<p id="opener"></p>)",
    R"(<button id="allow" style="font: inherit; padding: 12px 20px">Allow</button>)",
    "<script>",
    "  document.getElementById('opener').textContent = window.opener ? 'Opened by the page' : 'No opener';",
    "  document.getElementById('allow').onclick = () => { window.opener.postMessage({ signedIn: 'test owner' }, "
    "'*'); window.close(); };",
    "</script>",
};

template <size_t N>
std::string pageWith(const std::string_view (&body)[N]) {
    std::string page;
    for (std::string_view line : kPageHead) page.append(line).append("\n");
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) page += '\n';
        page += body[i];
    }
    return page;
}

const HTTPHeaders& htmlHeaders() {
    static const HTTPHeaders headers{{"Content-Type", "text/html; charset=utf-8"}};
    return headers;
}

}  // namespace

std::string ScrivletHost::signInPage() {
    static const std::string page = pageWith(kSignInBody);
    return page;
}

std::string ScrivletHost::signInPopupPage() {
    static const std::string page = pageWith(kPopupBody);
    return page;
}

bool ScrivletHost::handleStandIn(const HTTPRequest& request, HTTPResponder& responder, StandInEngine& engine) {
    const std::string& path = request.path;
    if (path == "/dev/control") {
        if (auto mode = request.query.find("mode"); mode != request.query.end()) {
            if (auto chosen = StandInEngine::modeFromText(mode->second)) engine.setMode(*chosen);
        }
        if (auto down = request.query.find("down"); down != request.query.end()) {
            asleep_ = down->second == "1";
            if (asleep_) {
                std::weak_ptr<ScrivletHost> weak = weak_from_this();
                scheduler_->after(kDropDelay, [weak] {
                    if (auto self = weak.lock()) self->server_->dropAllConnections();
                });
            }
        }
        const std::string modeText(StandInEngine::text(engine.mode()));
        logLine("dev control: mode=" + modeText + " down=" + (asleep_ ? "true" : "false"));
        responder.json(200, Json{{"mode", modeText}, {"down", asleep_}});
        return true;
    }
    if (path == "/dev/pair") {
        responder.json(200, Json{{"code", store_->createPairingCode(kPairingCodeSeconds)}});
        return true;
    }
    if (path == "/dev/connector") {
        responder.json(200, Json{{"token", store_->issueToken("connector:claude-code")}});
        return true;
    }
    if (path == "/dev/signin") {
        responder.send(200, htmlHeaders(), signInPage());
        return true;
    }
    if (path == "/dev/signin-popup") {
        responder.send(200, htmlHeaders(), signInPopupPage());
        return true;
    }
    if (path.starts_with("/beacon")) logLine("beacon " + escapeForLog(request.rawTarget));
    return false;
}

}  // namespace scrivlet
