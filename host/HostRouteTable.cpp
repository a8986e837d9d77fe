// The dispatcher: the route table, the check of a request's head before its
// body is read, and the catch-all answer of a route that throws.

#include "host/Folders.h"
#include "host/Host.h"
#include "host/HostRouteTexts.h"
#include "platform/JSON.h"
#include "platform/Text.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

using namespace routes;

namespace {

constexpr size_t kFolderLimit = 600;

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

}  // namespace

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

}  // namespace scrivlet
