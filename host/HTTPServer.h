#pragma once
// The host's HTTP/1.1 server on the loopback interface: it accepts
// connections, holds them by id within its cap and makes room at the cap. It
// knows nothing of routes: every complete request goes to one handler.
// Everything runs on the server's queue.

#include "host/HTTPConnection.h"
#include "host/HTTPParsing.h"
#include "host/HTTPResponder.h"
#include "host/StoreError.h"
#include "platform/Loopback.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace scrivlet {

using HTTPHandler = std::function<void(const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder)>;
// Runs on the head of every request that announces a body, before the
// handler (the request passed has no body). Returns true to read the body;
// false once it has answered through the responder (or to drop the connection
// when it has not): the body is then never read and the connection closes.
using HTTPHeadCheck = std::function<bool(const HTTPRequest& head, const std::shared_ptr<HTTPResponder>& responder)>;

struct HTTPServerOptions {
    // A connection waiting for a request head longer than this is closed. A
    // request that is not authenticated must arrive whole, body included,
    // within it.
    std::chrono::milliseconds headTimeout{30'000};
    // An authenticated request's body must keep arriving: no byte of it for
    // this long closes the connection.
    std::chrono::milliseconds bodyTimeout{30'000};
    // A reply that makes no progress for this long closes the connection
    // (event-stream text has its own bound, maxUnsentStreamBytes).
    std::chrono::milliseconds sendTimeout{30'000};
    // Sockets the server owns, those still in their graceful close included;
    // 0: half the process's descriptor limit, 16 to 512. A connection beyond
    // it makes room by closing one at once (without the close grace), the
    // oldest of the first kind there is: a socket still closing; one that
    // holds a whole head (or a request in progress) that is not
    // authenticated; one without a head (idle in keep-alive too) past its
    // headGrace since it was accepted. Authenticated requests and connections
    // whose last request was authenticated never give way, nor, to a
    // newcomer whose head is unknown, one within its grace. Failing all that,
    // while an event stream is open, the newcomer is let in over the cap until
    // its head: at most maxOverCap at once, and when they are full, the oldest
    // of them that has waited overCapHold and still has no head gives way to
    // it (until then the next newcomer waits in the backlog). Its head
    // authenticated, it takes the place of the first kind there is of the
    // above, then of a stranger in its grace, then of the oldest event stream
    // opened with other credentials (never its own token's), or else stays
    // over the cap; not authenticated, or without a head within headGrace,
    // it is refused with 503 and closed at once. With no event stream open,
    // the newcomer is refused at once. Nothing is turned away or reset
    // unread: a head already in a socket decides (one with a token is passed
    // over when choosing who gives way, one without is answered 503; a
    // newcomer's own head places it by the rule above at once), and while an
    // event stream is open a connection whose last request was answered gives
    // way to no newcomer without a token that can wait over the cap instead.
    size_t maxConnections = 0;
    // At the cap, a connection is not pushed out for lacking a head, or for
    // idling in keep-alive, until this long after it was accepted.
    std::chrono::milliseconds headGrace{1000};
    // Over the cap, a newcomer keeps its place this long for its head to
    // come before the next newcomer may take it; while every such place is
    // kept, no connection is accepted.
    std::chrono::milliseconds overCapHold{100};
    // Unsent text an event stream may hold before it is closed.
    size_t maxUnsentStreamBytes = 8u << 20;
    // Time-outs; empty: timers on the server's queue.
    std::shared_ptr<Scheduler> scheduler;
    HTTPHeadCheck headCheck;
    // Whether a request, by its head, is an authenticated one. Asked at most
    // once per request read, and only when a time-out or the cap needs to
    // know; at the cap also of a head that has arrived and was not read yet.
    // Empty: no request is. Requests with the same authorization header are
    // taken to come from one holder.
    std::function<bool(const HTTPRequest& head)> authenticated;
};

// Held in a shared_ptr. Made, used and destroyed on its queue (or after the
// queue has stopped), except start(), which must be called from another thread.
class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
public:
    static constexpr std::chrono::seconds readinessTimeout{5};

    HTTPServer(SerialQueue& queue, int64_t maxBodyBytes, HTTPHandler handler, HTTPServerOptions options = {});
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Listens on 127.0.0.1 at port (0: any free port) and returns the bound
    // port. Must be called off the queue: it waits up to five seconds for the
    // listener to become ready there. Throws StoreError on the time-out and
    // std::system_error when the port cannot be bound.
    uint16_t start(uint16_t port);
    // On the queue: stops listening and finishes every connection.
    void stop();
    // On the queue: finishes every connection and keeps listening.
    void dropAllConnections();

    SerialQueue& queue() const { return queue_; }
    int64_t maxBodyBytes() const { return maxBodyBytes_; }
    size_t connectionCount() const { return connections_.size(); }
    // Connections and the sockets still closing: what the cap counts.
    size_t socketCount() const { return connections_.size() + closingSockets_.size(); }
    const HTTPServerOptions& options() const { return options_; }

    // The accept step: takes an accepted byte stream as a new connection.
    void accept(std::shared_ptr<ByteStream> stream);

    // Newcomers waiting over the cap for their heads, at most.
    static constexpr size_t maxOverCap = 4;
    // How much of what has arrived unread is looked at for a request head.
    static constexpr size_t arrivedHeadBytes = HTTPRequestParser::maxUnterminatedHeadBytes + 4;
    // The reply of a newcomer turned away at the cap.
    static std::string fullReply();

private:
    friend class HTTPConnection;
    void finishAll();
    // spareAnswered: a connection whose last request was answered does not
    // give way.
    void makeRoom(bool spareAnswered = false);
    // The lowest rank gives way at once, the oldest among equals; a
    // connection whose socket holds a request with a token not yet read is
    // passed over. False when none can.
    bool giveWay(const std::function<int(HTTPConnection&)>& rankOf, const HTTPConnection* newcomer);
    // Room for a request with a token over the cap, or it stays over it.
    void placeWithToken(HTTPConnection& newcomer, const HTTPRequest& head);
    // The whole head at the start of bytes not yet read, if there is one.
    std::optional<HTTPRequest> arrivedHead(std::string_view unread) const;
    HTTPConnection::Arrived arrivedStanding(std::string_view unread) const;
    // A newcomer over the cap has sent its head: true when it stays.
    bool admitOverCap(HTTPConnection& newcomer, const HTTPRequest& head);
    bool anyStream() const;
    bool anyWaitingMayGiveWay() const;
    // A place over the cap was freed, or may now be taken: accepting goes on.
    void overCapChanged();
    bool pushOutWaiting();

    SerialQueue& queue_;
    std::shared_ptr<Scheduler> scheduler_;
    HTTPHandler handler_;
    HTTPServerOptions options_;
    int64_t maxBodyBytes_;
    std::shared_ptr<LoopbackListener> listener_;
    std::map<int64_t, std::shared_ptr<HTTPConnection>> connections_;
    // Finished connections whose transport is still in its graceful close,
    // by the connection's id, until the transport reports its end.
    std::map<int64_t, std::shared_ptr<ByteStream>> closingSockets_;
    int64_t nextID_ = 0;
    size_t overCap_ = 0;
};

}  // namespace scrivlet
