// The dispatcher: the route table, the check of a request's head before its
// body is read, and the catch-all answer of a route that throws.

#include "host/Folders.h"
#include "host/Host.h"
#include "host/HostRouteTexts.h"
#include "platform/Bytes.h"
#include "platform/JSON.h"
#include "platform/Text.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

using namespace routes;

namespace {

constexpr size_t kFolderLimit = 600;
constexpr std::string_view kOriginRefused = "Browser origins are not allowed.";
constexpr std::string_view kOwnerTokenRefused = "Missing or invalid owner token.";
constexpr std::string_view kTooLarge = "That upload is larger than the host accepts.";
constexpr std::string_view kIDRuleClipping = R"(A clipping id is 1 to 64 letters, digits, "_" or "-".)";
// A row's body limit when it takes whatever the server lets in.
constexpr int64_t kServerLimit = -1;

// The head's content-length; the HTTP layer has already refused one it cannot read.
int64_t announcedLength(const HTTPRequest& head) {
    auto found = head.headers.find("content-length");
    if (found == head.headers.end()) return 0;
    return text::parseInt64(found->second).value_or(0);
}

// One segment of a route's path pattern: a literal, a parameter, or "**",
// any number of further segments (none included).
struct Segment {
    enum class Kind { literal, notebook, request, clipping, page, rest };
    Kind kind = Kind::literal;
    std::string_view text;
};

Segment segmentOf(std::string_view text) {
    if (text == "{notebook}") return {Segment::Kind::notebook, text};
    if (text == "{request}") return {Segment::Kind::request, text};
    if (text == "{clipping}") return {Segment::Kind::clipping, text};
    if (text == "{page}") return {Segment::Kind::page, text};
    if (text == "**") return {Segment::Kind::rest, text};
    return {Segment::Kind::literal, text};
}

// The refusal of an id that breaks the id rule, by the parameter's kind.
struct Refusal {
    std::string_view word;
    std::string_view message;
};

Refusal refusalFor(Segment::Kind kind) {
    switch (kind) {
        case Segment::Kind::request: return {"bad_request_id", kIDRuleRequest};
        case Segment::Kind::clipping: return {"bad_clipping_id", kIDRuleClipping};
        default: return {"bad_notebook_id", kIDRuleNotebook};
    }
}

}  // namespace

// A request on its way through the table, with the path's segments (split
// when a row first asks: the busiest routes match the whole path) and the
// parameters of the row that matched.
struct ScrivletHost::Dispatch {
    Dispatch(const HTTPRequest& r, const std::shared_ptr<HTTPResponder>& s) : request(r), responder(s) {}

    const HTTPRequest& request;
    const std::shared_ptr<HTTPResponder>& responder;
    // Ids in the order the pattern names them, and the page index.
    std::array<std::string, 2> ids;
    int64_t page = 0;
    // Set when a row's path fits but an id in it breaks the id rule.
    std::optional<Segment::Kind> badID;

    const std::vector<std::string_view>& segments() {
        if (!segments_) segments_ = bytes::splitDroppingEmpty(request.path, '/');
        return *segments_;
    }

private:
    std::optional<std::vector<std::string_view>> segments_;
};

// One row of the route table. A pattern either names the whole path, compared
// exactly, or, with segments, is compared segment by segment (empty segments
// of the path dropped, nothing decoded). Of a row whose path fits, an id that
// breaks the id rule is refused before the method is looked at; a page index
// that does not read is no match.
struct ScrivletHost::Route {
    std::string_view method;  // empty: any
    std::string_view pattern;
    bool segmented = false;
    Caller caller = Caller::tablet;
    int64_t bodyLimit = kServerLimit;
    void (*run)(ScrivletHost& host, Dispatch& d) = nullptr;
    std::vector<Segment> parts;

    // Whether the path fits; fills the parameters, or d.badID.
    bool fits(Dispatch& d) const {
        if (!segmented) return d.request.path == pattern;
        const auto& path = d.segments();
        const bool open = !parts.empty() && parts.back().kind == Segment::Kind::rest;
        const size_t fixed = parts.size() - (open ? 1 : 0);
        if (open ? path.size() < fixed : path.size() != fixed) return false;
        for (size_t i = 0; i < fixed; ++i) {
            if (parts[i].kind == Segment::Kind::literal && path[i] != parts[i].text) return false;
        }
        size_t nextID = 0;
        for (size_t i = 0; i < fixed; ++i) {
            switch (parts[i].kind) {
                case Segment::Kind::literal:
                case Segment::Kind::rest: break;
                case Segment::Kind::page: {
                    auto page = backup::pageIndex(path[i]);
                    if (!page) return false;
                    d.page = *page;
                    break;
                }
                default:
                    if (!Store::isValidID(path[i])) {
                        d.badID = parts[i].kind;
                        return true;
                    }
                    d.ids[nextID++] = std::string(path[i]);
            }
        }
        return true;
    }
};

const std::vector<ScrivletHost::Route>& ScrivletHost::routes() {
    using D = Dispatch;
    using H = ScrivletHost;
    // "=/path": the whole path, exactly; "/a/{notebook}/**": by segments.
    auto row = [](std::string_view method, std::string_view pattern, Caller caller, int64_t bodyLimit,
                  void (*run)(H&, D&)) {
        Route route{method, pattern, !pattern.starts_with('='), caller, bodyLimit, run, {}};
        if (route.segmented) {
            for (std::string_view part : bytes::splitDroppingEmpty(pattern, '/')) route.parts.push_back(segmentOf(part));
        } else {
            route.pattern.remove_prefix(1);
        }
        return route;
    };
    auto noRoute = [](H&, D& d) { d.responder->error(404, "not_found", kNoSuchRoute); };

    static const std::vector<Route> table = {
        // Open to anyone; they take no more body than they read.
        row("GET", "=/api/health", Caller::anyone, 0,
            [](H&, D& d) { d.responder->json(200, Json{{"ok", true}, {"service", "scrivlet-host"}}); }),
        row("POST", "=/api/pair", Caller::anyone, static_cast<int64_t>(kPairBodyLimit),
            [](H& h, D& d) { h.pairRoute(d.request, *d.responder); }),
        // The connector, with its own token.
        row("", "=/mcp", Caller::connector, kServerLimit,
            [](H& h, D& d) { h.connector_->serve(d.request, d.responder); }),

        // A paired tablet's.
        row("GET", "=/api/status", Caller::tablet, kServerLimit,
            [](H& h, D& d) { d.responder->json(200, h.hub_->status()); }),
        row("GET", "=/api/folders", Caller::tablet, kServerLimit,
            [](H& h, D& d) {
                Json folders = Json::array();
                for (const FolderEntry& entry : listFolders(h.config_.codingRoot, kFolderLimit)) {
                    folders.push_back(entry.json());
                }
                d.responder->json(200, Json{{"folders", std::move(folders)}});
            }),
        row("POST", "=/api/diagnostics", Caller::tablet, kServerLimit,
            [](H& h, D& d) { h.diagnosticsRoute(d.request, *d.responder); }),
        row("GET", "/api/notebooks/{notebook}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { h.readNotebookRoute(*d.responder, d.ids[0]); }),
        row("PUT", "/api/notebooks/{notebook}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { h.registerNotebookRoute(d.request, *d.responder, d.ids[0]); }),
        row("", "/api/notebooks/{notebook}", Caller::tablet, kServerLimit, noRoute),
        row("POST", "=/api/submissions", Caller::tablet, kServerLimit,
            [](H& h, D& d) { h.submissionRoute(d.request, *d.responder); }),
        // Segments after the action are ignored.
        row("GET", "/api/requests/{request}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { h.readRequestRoute(*d.responder, d.ids[0]); }),
        row("POST", "/api/requests/{request}/retry/**", Caller::tablet, kServerLimit,
            [](H& h, D& d) { h.retryRoute(*d.responder, d.ids[0]); }),
        row("POST", "/api/requests/{request}/cancel/**", Caller::tablet, kServerLimit,
            [](H& h, D& d) { h.cancelRoute(*d.responder, d.ids[0]); }),
        row("", "/api/requests/{request}/**", Caller::tablet, kServerLimit, noRoute),
        row("GET", "=/api/events", Caller::tablet, kServerLimit,
            [](H& h, D& d) { h.eventsRoute(d.request, *d.responder); }),

        // The backup of the tablet's notebooks.
        row("GET", "/api/sync/notebooks", Caller::tablet, kServerLimit,
            [](H& h, D& d) { backup::listNotebooks(*h.archive_, *d.responder); }),
        row("PUT", "/api/sync/notebooks/{notebook}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { backup::putNotebook(*h.archive_, d.request, *d.responder, d.ids[0]); }),
        row("GET", "/api/sync/notebooks/{notebook}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { backup::getNotebook(*h.archive_, *d.responder, d.ids[0]); }),
        row("DELETE", "/api/sync/notebooks/{notebook}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { backup::removeNotebook(*h.archive_, *d.responder, d.ids[0]); }),
        row("PUT", "/api/sync/notebooks/{notebook}/clippings/{clipping}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { backup::putClipping(*h.archive_, d.request, *d.responder, d.ids[0], d.ids[1]); }),
        row("GET", "/api/sync/notebooks/{notebook}/clippings/{clipping}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { backup::getClipping(*h.archive_, *d.responder, d.ids[0], d.ids[1]); }),
        row("PUT", "/api/sync/notebooks/{notebook}/pages/{page}", Caller::tablet, kServerLimit,
            [](H& h, D& d) { backup::putPage(*h.archive_, d.request, *d.responder, d.ids[0], d.page); }),
        row("GET", "/api/sync/notebooks/{notebook}/pages/{page}/ink", Caller::tablet, kServerLimit,
            [](H& h, D& d) { backup::getInk(*h.archive_, *d.responder, d.ids[0], d.page); }),
        // Any other path under a notebook: its id is still checked first.
        row("", "/api/sync/notebooks/{notebook}/**", Caller::tablet, kServerLimit, noRoute),

        row("", "/**", Caller::tablet, kServerLimit, noRoute),
    };
    return table;
}

const ScrivletHost::Route* ScrivletHost::route(Dispatch& d, bool anyMethod) const {
    for (const Route& row : routes()) {
        d.badID.reset();
        if (!row.fits(d)) continue;
        if (d.badID || anyMethod || row.method.empty() || row.method == d.request.method) return &row;
    }
    return nullptr;  // never: the last row takes everything
}

ScrivletHost::Caller ScrivletHost::caller(const HTTPRequest& request) {
    // The revision rides along, so a token revoked while a body arrives is not taken.
    const uint64_t revision = store_->tokenRevision();
    if (request.standing && (*request.standing >> 2) == revision) return static_cast<Caller>(*request.standing & 3);
    Caller found = Caller::anyone;
    if (auto label = store_->tokenLabel(request.bearer())) {
        if (!Store::isConnectorLabel(*label)) {
            found = Caller::tablet;
        } else if (*label == Connector::connectorLabel) {
            found = Caller::connector;
        }
    }
    request.standing = (revision << 2) | static_cast<uint64_t>(found);
    return found;
}

// A request that announces a body gets, before the body is read, the answer
// its route would give to whoever calls: by the first row whose path fits,
// whatever the method, so a route open to anyone takes no more than it reads.
bool ScrivletHost::admitsBody(const HTTPRequest& head, const std::shared_ptr<HTTPResponder>& responder) {
    if (standIn_ && head.path.starts_with("/dev/")) return true;
    if (asleep_) return false;
    if (head.headers.count("origin") > 0) {
        responder->error(403, "origin_not_allowed", kOriginRefused);
        return false;
    }
    Dispatch d{head, responder};
    const Route* row = route(d, true);
    if (row->caller == Caller::connector && caller(head) != Caller::connector) {
        connector_->refuse(*responder);
        return false;
    }
    if (row->caller == Caller::tablet && caller(head) != Caller::tablet) {
        responder->error(401, "unauthorized", kOwnerTokenRefused);
        return false;
    }
    if (row->bodyLimit != kServerLimit && announcedLength(head) > row->bodyLimit) {
        responder->error(413, "too_large", kTooLarge);
        return false;
    }
    return true;
}

// Whether the request counts as authenticated at the server's connection
// cap and for its body's time-outs.
bool ScrivletHost::holdsToken(const HTTPRequest& head) {
    const Caller who = caller(head);
    return who == Caller::tablet || (who == Caller::connector && head.path == "/mcp");
}

void ScrivletHost::handle(const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder) {
    try {
        // Before every route: the test controls (which may let a request
        // through), a host asleep, and browser pages.
        if (standIn_ && handleStandIn(request, *responder, *standIn_)) return;
        if (asleep_) return responder->abort();
        if (request.headers.count("origin") > 0) return responder->error(403, "origin_not_allowed", kOriginRefused);

        Dispatch d{request, responder};
        const Route* row = route(d, false);
        if (row->caller == Caller::connector && caller(request) != Caller::connector) {
            return connector_->refuse(*responder);
        }
        if (row->caller == Caller::tablet && caller(request) != Caller::tablet) {
            return responder->error(401, "unauthorized", kOwnerTokenRefused);
        }
        if (d.badID) {
            const Refusal refusal = refusalFor(*d.badID);
            return responder->error(400, refusal.word, refusal.message);
        }
        row->run(*this, d);
    } catch (const std::exception& e) {
        // A route that throws must still answer, or the connection would hang.
        logLine("request failed: " + request.method + " " + escapeForLog(request.path) + ": " + e.what());
        if (!responder->used()) responder->error(500, "internal", "The host could not finish this request.");
    }
}

}  // namespace scrivlet
