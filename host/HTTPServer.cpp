#include "host/HTTPServer.h"
#include "platform/ErrorText.h"

#include <algorithm>
#include <future>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace scrivlet {

namespace {

size_t defaultMaxConnections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
    // The other half is for the store, the archive and Claude Code's pipes.
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 2), 16, 512);
}

constexpr std::string_view tooManyConnectionsBody =
    R"({"error":"unavailable","message":"The host has too many open connections."})";

}  // namespace

HTTPServer::HTTPServer(SerialQueue& queue, int64_t maxBodyBytes, HTTPHandler handler, HTTPServerOptions options)
    : queue_(queue),
      scheduler_(std::make_shared<QueueScheduler>(queue)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      maxBodyBytes_(maxBodyBytes) {
    if (!options_.scheduler) options_.scheduler = scheduler_;
    if (options_.maxConnections == 0) options_.maxConnections = defaultMaxConnections();
}

HTTPServer::~HTTPServer() {
    if (listener_) listener_->cancel();
    for (auto& [id, connection] : connections_) {
        if (connection->connection_) connection->connection_->cancel();
    }
}

uint16_t HTTPServer::start(uint16_t port) {
    // Readiness is reported on the queue: waiting for it there could only time out.
    if (queue_.isCurrent()) throw StoreError("the host could not start listening");

    // The outcome crosses threads as plain values, not as an exception object.
    struct Outcome {
        uint16_t port = 0;
        std::error_code error;
        std::string message;
    };
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    queue_.async([weak, port, promise] {
        auto self = weak.lock();
        if (!self) return;
        Outcome outcome;
        try {
            auto listener = LoopbackListener::open(self->queue_, self->scheduler_, port);
            if (self->listener_) self->listener_->cancel();
            self->listener_ = listener;
            listener->start([weak](std::shared_ptr<LoopbackConnection> connection) {
                if (auto server = weak.lock()) server->accept(std::move(connection));
            });
            outcome.port = listener->port();
        } catch (const std::system_error& error) {
            outcome.error = error.code();
        } catch (const std::exception& error) {
            outcome.message = error.what();
        }
        promise->set_value(std::move(outcome));
    });
    if (future.wait_for(readinessTimeout) != std::future_status::ready) {
        throw StoreError("the host could not start listening");
    }
    Outcome outcome;
    try {
        outcome = future.get();
    } catch (const std::future_error&) {
        throw StoreError("the host could not start listening");
    }
    if (outcome.error)
        throw std::system_error(withUTF8Message(outcome.error),
                                "could not listen on 127.0.0.1:" + std::to_string(port));
    if (!outcome.message.empty()) throw StoreError(outcome.message);
    return outcome.port;
}

// Whatever gives way is closed at once: a socket left to close gracefully
// would hold its descriptor for the close grace, beyond the cap.
void HTTPServer::makeRoom(bool spareAnswered) {
    if (!closingSockets_.empty()) {
        auto oldest = closingSockets_.begin();
        std::shared_ptr<ByteStream> stream = std::move(oldest->second);
        closingSockets_.erase(oldest);
        stream->abort({});
        return;
    }
    giveWay(
        [spareAnswered](HTTPConnection& connection) {
            return spareAnswered && connection.answered() ? -1 : connection.evictionRank();
        },
        nullptr);
}

// A request that has arrived is read before its connection is reset: a
// pooling proxy may have sent the tablet's next request on a connection whose
// last request was a stranger's. A stranger's request waiting there is
// answered 503, as is a stranger in its grace; the rest go without a word.
bool HTTPServer::giveWay(const std::function<int(HTTPConnection&)>& rankOf, const HTTPConnection* newcomer) {
    std::vector<int64_t> passedOver;
    for (;;) {
        std::shared_ptr<HTTPConnection> chosen;
        int lowest = -1;
        for (auto& [id, connection] : connections_) {
            if (connection.get() == newcomer || std::find(passedOver.begin(), passedOver.end(), id) != passedOver.end())
                continue;
            int rank = rankOf(*connection);
            if (rank < 0 || (chosen && rank >= lowest)) continue;
            chosen = connection;
            lowest = rank;
            if (rank == 0) break;
        }
        if (!chosen) return false;
        const HTTPConnection::Arrived arrived = chosen->arrivedRequest();
        if (arrived == HTTPConnection::Arrived::token) {
            passedOver.push_back(chosen->id());
            continue;
        }
        const bool told = arrived == HTTPConnection::Arrived::stranger || lowest == 3;
        chosen->end(true, told ? fullReply() : std::string());
        return true;
    }
}

std::optional<HTTPRequest> HTTPServer::arrivedHead(std::string_view unread) const {
    const size_t end = unread.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    // The head alone: its body, if any, is of no interest here.
    HTTPRequestParser parser(maxBodyBytes_);
    HTTPParseResult result = parser.parse(unread.substr(0, end + 4));
    if (result.status == HTTPParseStatus::complete) return std::move(result.request);
    if (result.status == HTTPParseStatus::awaitingBody) return parser.headOnly();
    return std::nullopt;
}

HTTPConnection::Arrived HTTPServer::arrivedStanding(std::string_view unread) const {
    auto head = arrivedHead(unread);
    if (!head) return HTTPConnection::Arrived::nothing;
    return options_.authenticated && options_.authenticated(*head) ? HTTPConnection::Arrived::token
                                                                   : HTTPConnection::Arrived::stranger;
}

std::string HTTPServer::fullReply() {
    return "HTTP/1.1 503 Service Unavailable\r\ncontent-length: " + std::to_string(tooManyConnectionsBody.size()) +
           "\r\nconnection: close\r\ncontent-type: application/json\r\n\r\n" + std::string(tooManyConnectionsBody);
}

// While an event stream is open, a newcomer may be its tablet, back after
// its relay slept: it is let in over the cap until its head shows.
bool HTTPServer::anyStream() const {
    for (auto& [id, connection] : connections_) {
        if (connection->phase() == HTTPConnection::Phase::streaming) return true;
    }
    return false;
}

// A request with a token gets in: over the cap, something else gives way to
// it, a stranger in its grace too, and last an event stream opened with other
// credentials. Its own token's streams never do (its tablet would only open
// another); when nothing else can, it stays over the cap.
bool HTTPServer::admitOverCap(HTTPConnection& newcomer, const HTTPRequest& head) {
    newcomer.overCap_ = false;
    --overCap_;
    overCapChanged();
    if (socketCount() <= options_.maxConnections) return true;  // room was made meanwhile
    if (!options_.authenticated || !options_.authenticated(head)) {
        newcomer.end(true, fullReply());
        return false;
    }
    placeWithToken(newcomer, head);
    return true;
}

void HTTPServer::placeWithToken(HTTPConnection& newcomer, const HTTPRequest& head) {
    if (!closingSockets_.empty()) return makeRoom();
    giveWay([&head](HTTPConnection& connection) { return connection.evictionRankFor(head); }, &newcomer);
}

// Over the cap, the oldest newcomer that has waited its overCapHold and
// still has no head gives way, so strangers who keep reconnecting cannot
// hold these places against a tablet arriving behind them.
bool HTTPServer::anyWaitingMayGiveWay() const {
    for (auto& [id, connection] : connections_) {
        if (connection->mayGiveWayOverCap()) return true;
    }
    return false;
}

bool HTTPServer::pushOutWaiting() {
    std::shared_ptr<HTTPConnection> waited;
    for (auto& [id, connection] : connections_) {
        if (!connection->overCap_) continue;
        const HTTPConnection::Arrived arrived = connection->arrivedRequest();
        // Reset by its peer, unread yet: it goes first, whether it has waited or not.
        if (arrived == HTTPConnection::Arrived::gone) {
            auto chosen = connection;  // its entry goes as it ends
            chosen->reset();
            return true;
        }
        if (!waited && arrived != HTTPConnection::Arrived::token && connection->mayGiveWayOverCap()) waited = connection;
    }
    if (!waited) return false;
    waited->end(true, fullReply());
    return true;
}

void HTTPServer::accept(std::shared_ptr<ByteStream> stream) {
    auto full = [this] { return socketCount() >= options_.maxConnections; };
    // The request that came with the connection, if it has, decides before
    // the connection could be turned away unread (past the listener's hold,
    // the tablet's head is among them).
    std::optional<HTTPRequest> head;
    if (full()) head = arrivedHead(stream->peekArrived(arrivedHeadBytes).value_or(std::string()));
    const bool withToken = head && options_.authenticated && options_.authenticated(*head);
    // While an event stream is open, a newcomer without a token leaves alone
    // a connection whose last request was answered: a pooling proxy may be
    // sending the tablet's next request on it this very moment. It waits over
    // the cap for its head instead, or, a stranger's head come, gets 503.
    const bool spareAnswered = full() && !withToken && anyStream();
    if (full()) makeRoom(spareAnswered);
    bool overCap = false;
    if (full() && !head && anyStream()) {
        if (overCap_ >= maxOverCap) pushOutWaiting();
        overCap = overCap_ < maxOverCap;
    }
    // No place over the cap either: one whose standing is unknown may be the
    // tablet, and takes an answered connection's place after all.
    if (full() && !overCap && !head && spareAnswered) makeRoom();
    if (full() && !overCap && !withToken) {
        stream->start([](std::error_code) {});
        stream->abort(fullReply());
        // The connections just accepted have not been read yet; once they
        // are, a stranger among them may give way to the next newcomer.
        if (listener_) listener_->pauseBatch();
        return;
    }
    ++nextID_;
    auto connection = std::make_shared<HTTPConnection>(std::move(stream), shared_from_this(), nextID_);
    connections_[nextID_] = connection;
    if (withToken && socketCount() > options_.maxConnections) placeWithToken(*connection, *head);
    if (overCap) {
        connection->overCap_ = true;
        ++overCap_;
        // Every place over the cap is kept for a newcomer whose head may
        // still come: the next waits in the backlog (where a tablet's head
        // arrives with it) rather than being turned away.
        if (overCap_ >= maxOverCap && listener_ && !anyWaitingMayGiveWay()) listener_->hold();
    }
    connection->start();
}

void HTTPServer::overCapChanged() {
    if (listener_ && listener_->held() && (overCap_ < maxOverCap || anyWaitingMayGiveWay())) listener_->release();
}

void HTTPServer::finishAll() {
    std::vector<std::shared_ptr<HTTPConnection>> snapshot;
    snapshot.reserve(connections_.size());
    for (auto& [id, connection] : connections_) snapshot.push_back(connection);
    for (auto& connection : snapshot) connection->finish();
}

void HTTPServer::stop() {
    if (listener_) {
        listener_->cancel();
        listener_.reset();
    }
    finishAll();
}

void HTTPServer::dropAllConnections() {
    finishAll();
}

}  // namespace scrivlet
