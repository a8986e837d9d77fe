#include "host/HTTPConnection.h"

#include "host/HTTPResponder.h"
#include "host/HTTPServer.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace scrivlet {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr size_t receiveBytes = 262144;
constexpr std::string_view continueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view streamHead =
    "HTTP/1.1 200 OK\r\n"
    "content-type: text/event-stream; charset=utf-8\r\n"
    "cache-control: no-store\r\n"
    "x-accel-buffering: no\r\n"
    "x-content-type-options: nosniff\r\n"
    "\r\n";
constexpr std::string_view tooLargeBody =
    R"({"error":"too_large","message":"That upload is larger than the host accepts."})";

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

const HTTPHeaders& refusalHeaders() {
    static const HTTPHeaders headers{{"content-type", "application/json"}, {"connection", "close"}};
    return headers;
}

std::string refusalBody(std::string_view message) {
    return json::dumpOrEmptyObject(Json{{"error", "bad_request"}, {"message", std::string(message)}});
}

}  // namespace

HTTPConnection::HTTPConnection(std::shared_ptr<ByteStream> connection, const std::shared_ptr<HTTPServer>& server,
                               int64_t id)
    : connection_(std::move(connection)),
      server_(server),
      queue_(server->queue()),
      parser_(server->maxBodyBytes()),
      id_(id) {}

HTTPConnection::~HTTPConnection() {
    graceEnds_.cancel();
    overCapHeld_.cancel();
    headDeadline_.cancel();
    bodyDeadline_.cancel();
    sendDeadline_.cancel();
    if (phase_ != Phase::closed && connection_) connection_->cancel();
}

std::string_view HTTPConnection::reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "OK";
    }
}

void HTTPConnection::start() {
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    // The transport's end also ends its place among the sockets still closing.
    connection_->start([weak, server = server_, id = id_](std::error_code) {
        if (auto self = weak.lock()) self->finish();
        if (auto owner = server.lock()) owner->closingSockets_.erase(id);
    });
    connection_->onSendProgress([weak] {
        if (auto self = weak.lock()) self->sendProgressed();
    });
    startGrace();
    if (overCap_) holdOverCap();
    awaitRequest();
    receive();
}

void HTTPConnection::holdOverCap() {
    auto server = server_.lock();
    if (!server) return;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    overCapHeld_ = server->options_.scheduler->after(server->options_.overCapHold, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->waitedOverCap_ = true;
        if (auto owner = self->server_.lock(); owner && self->overCap_) owner->overCapChanged();
    });
}

void HTTPConnection::startGrace() {
    auto server = server_.lock();
    if (!server) return;
    inGrace_ = true;
    graceEnds_.cancel();
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    graceEnds_ = server->options_.scheduler->after(server->options_.headGrace, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->inGrace_ = false;
        // Over the cap without a head by now: refused as it would have been at
        // once, unless a tablet's head is in its socket, about to be read.
        if (self->overCap_ && self->phase_ == Phase::awaitingHead && self->arrivedRequest() != Arrived::token)
            self->end(true, HTTPServer::fullReply());
    });
}

// A head must be complete within the time-out from when the connection began
// to wait for it; bytes trickling in do not extend it. For a request that is
// not authenticated the same time covers its body.
void HTTPConnection::awaitRequest() {
    if (headDeadline_.isValid() || !receivingRequest()) return;
    auto server = server_.lock();
    if (!server) return;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    headDeadline_ = server->options_.scheduler->after(server->options_.headTimeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->headDeadline_ = WorkItem();
        if (self->receivingRequest()) self->finish();
    });
}

// An authenticated body has the time-out again after each read that brings
// some of it: a slow upload goes on, a stalled one ends.
void HTTPConnection::bodyArrived(HTTPServer& server) {
    if (!isAuthenticated()) return awaitRequest();
    headDeadline_.cancel();
    headDeadline_ = WorkItem();
    bodyDeadline_.cancel();
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    bodyDeadline_ = server.options_.scheduler->after(server.options_.bodyTimeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->bodyDeadline_ = WorkItem();
        if (self->receivingRequest()) self->finish();
    });
}

bool HTTPConnection::isAuthenticated() {
    if (!authenticated_) {
        auto server = server_.lock();
        if (!server || !server->options_.authenticated) {
            authenticated_ = false;
        } else if (phase_ == Phase::handling) {
            authenticated_ = server->options_.authenticated(current_);
        } else if (parser_.hasHead()) {
            authenticated_ = server->options_.authenticated(pendingHead());
        } else {
            // Idle in keep-alive: the standing of the last request it carried.
            authenticated_ = carriedRequest_ && server->options_.authenticated(current_);
        }
    }
    return *authenticated_;
}

HTTPConnection::Arrived HTTPConnection::arrivedRequest() {
    if ((phase_ != Phase::awaitingHead && phase_ != Phase::handling) || parser_.hasHead()) return Arrived::nothing;
    auto server = server_.lock();
    if (!server) return Arrived::nothing;
    std::optional<std::string> arrived = connection_->peekArrived(HTTPServer::arrivedHeadBytes);
    if (!arrived) return Arrived::gone;
    std::string& unread = *arrived;
    if (unread.empty()) return Arrived::nothing;
    // A head begun in an earlier read goes on in the socket.
    if (consumed_ < buffer_.size()) unread.insert(0, buffer_, consumed_);
    return server->arrivedStanding(unread);
}

int HTTPConnection::evictionRank() {
    switch (phase_) {
    case Phase::closed:
    case Phase::streaming:
        return -1;
    case Phase::closing:
        return 0;
    case Phase::handling:
    case Phase::awaitingBody:
        return isAuthenticated() ? -1 : 1;
    case Phase::awaitingHead:
        // A new connection may not have been read yet (the accept loop takes
        // a batch before any read), and a client takes a moment to send its head.
        return inGrace_ || isAuthenticated() ? -1 : 2;
    }
    return -1;
}

int HTTPConnection::evictionRankFor(const HTTPRequest& head) {
    int rank = evictionRank();
    if (rank >= 0) return rank;
    if (phase_ == Phase::awaitingHead && !isAuthenticated()) return 3;
    if (phase_ == Phase::streaming) {
        // A tablet's request never closes its own stream to get in.
        auto theirs = current_.headers.find("authorization");
        auto mine = head.headers.find("authorization");
        if (theirs == current_.headers.end() || mine == head.headers.end() ||
            !crypto::secretsEqual(theirs->second, mine->second))
            return 4;
    }
    return -1;
}

// Every send but stream text: while one is incomplete and none of it goes
// out for the send time-out, the peer is not reading and the connection ends.
void HTTPConnection::sendStarted() {
    ++pendingSends_;
    if (pendingSends_ == 1) sendProgressed();
}

void HTTPConnection::sendProgressed() {
    if (pendingSends_ == 0 || phase_ == Phase::streaming || phase_ == Phase::closed) return;
    auto server = server_.lock();
    if (!server) return;
    sendDeadline_.cancel();
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    sendDeadline_ = server->options_.scheduler->after(server->options_.sendTimeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->sendDeadline_ = WorkItem();
        if (self->pendingSends_ > 0 && self->phase_ != Phase::streaming) self->finish();
    });
}

void HTTPConnection::sendEnded() {
    if (pendingSends_ > 0) --pendingSends_;
    if (pendingSends_ > 0) return sendProgressed();
    sendDeadline_.cancel();
    sendDeadline_ = WorkItem();
}

void HTTPConnection::receive() {
    if (receiving_ || phase_ == Phase::handling || phase_ == Phase::closed) return;
    receiving_ = true;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    connection_->receive(receiveBytes, [weak](std::string_view bytes, bool endOfStream, std::error_code error) {
        if (auto self = weak.lock()) self->received(bytes, endOfStream, error);
    });
}

void HTTPConnection::received(std::string_view bytes, bool endOfStream, std::error_code error) {
    receiving_ = false;
    if (phase_ == Phase::closed) return;
    auto self = shared_from_this();
    // A streaming connection serves nothing else, and a closing one has
    // answered its last request: what they receive is dropped, not kept.
    if (!bytes.empty() && receivingRequest()) {
        if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
            buffer_.erase(0, consumed_);
            consumed_ = 0;
        }
        buffer_.append(bytes);
        process();
    }
    if (endOfStream || error) return finish();
    // Not while handling: the reply's completion reads on.
    receive();
}

void HTTPConnection::consume(size_t count) {
    consumed_ += count;
    if (consumed_ == buffer_.size()) {
        // A large upload's buffer is given back rather than kept (resident)
        // for as long as the keep-alive connection stays open.
        if (buffer_.capacity() > receiveBytes * 4) {
            std::string().swap(buffer_);
        } else {
            buffer_.clear();
        }
        consumed_ = 0;
    }
}

void HTTPConnection::process() {
    // A connection closed while a reply was pending still has its pipelined
    // requests handed on (their replies go nowhere), as when the peer's end
    // came with them.
    if (!receivingRequest() && phase_ != Phase::closed) return;
    auto self = shared_from_this();
    const bool hadHead = parser_.hasHead();
    HTTPParseResult result = parser_.parse(std::string_view(buffer_).substr(consumed_));
    headRequest_ = result.headRequest;
    // A new head: what was known of the last request's standing no longer holds.
    if (!hadHead && (result.status == HTTPParseStatus::awaitingBody || result.status == HTTPParseStatus::complete))
        authenticated_.reset();
    if (result.status == HTTPParseStatus::incomplete) return awaitRequest();
    if (phase_ != Phase::closed) {
        phase_ = result.status == HTTPParseStatus::awaitingBody ? Phase::awaitingBody : Phase::awaitingHead;
    }
    if (result.status != HTTPParseStatus::awaitingBody) {
        headDeadline_.cancel();
        headDeadline_ = WorkItem();
        bodyDeadline_.cancel();
        bodyDeadline_ = WorkItem();
    }
    auto server = server_.lock();
    if (!server) return finish();
    if (overCap_ && (result.status == HTTPParseStatus::awaitingBody || result.status == HTTPParseStatus::complete)) {
        if (!server->admitOverCap(*this, result.status == HTTPParseStatus::complete ? result.request
                                                                                       : parser_.headOnly()))
            return;
    }
    switch (result.status) {
    case HTTPParseStatus::incomplete:
        return;
    case HTTPParseStatus::headersTooLarge:
        return refuse(431, refusalBody("Request headers are too large."));
    case HTTPParseStatus::malformed:
        return refuse(400, refusalBody("Malformed request."));
    case HTTPParseStatus::tooLarge:
        return refuse(413, tooLargeBody);
    case HTTPParseStatus::lengthRequired:
        return refuse(411, refusalBody("Send a Content-Length."));
    case HTTPParseStatus::awaitingBody:
        if (!headChecked_) {
            headChecked_ = true;
            if (!checkHead(*server, pendingHead())) return;
        }
        bodyArrived(*server);
        if (result.expectsContinue && !sentContinue_) {
            sentContinue_ = true;
            writeRaw(std::string(continueReply));
        }
        return;
    case HTTPParseStatus::complete:
        break;
    }
    if (head_) {
        result.request.standing = head_->standing;
        head_.reset();
    }
    if (!headChecked_ && !result.request.body.empty()) {
        // The whole body came with its head: checked as if it had not.
        std::string body = std::move(result.request.body);
        result.request.body.clear();
        consume(result.consumed);
        if (!checkHead(*server, result.request)) return;
        result.request.body = std::move(body);
    } else {
        consume(result.consumed);
    }
    sentContinue_ = false;
    headChecked_ = false;
    current_ = std::move(result.request);
    carriedRequest_ = true;
    replied_ = false;
    if (phase_ != Phase::closed) phase_ = Phase::handling;
    auto responder = std::make_shared<HTTPResponder>(self);
    server->handler_(current_, responder);
    // Kept for the cap's questions while the reply is pending, but not the body.
    std::string().swap(current_.body);
}

const HTTPRequest& HTTPConnection::pendingHead() {
    if (!head_) head_ = parser_.headOnly();
    return *head_;
}

// The server's head check, before any of the body is read. A refused request
// ends the connection: its body is never read, only discarded while closing.
bool HTTPConnection::checkHead(HTTPServer& server, const HTTPRequest& head) {
    if (!server.options_.headCheck) return true;
    auto responder = std::make_shared<HTTPResponder>(shared_from_this());
    const Phase before = phase_;
    if (phase_ != Phase::closed) phase_ = Phase::handling;
    bool proceed = server.options_.headCheck(head, responder);
    if (proceed) {
        if (phase_ == Phase::handling) phase_ = before;
        return true;
    }
    buffer_ = std::string();
    consumed_ = 0;
    parser_.reset();
    head_.reset();
    if (phase_ == Phase::closed) return false;
    phase_ = Phase::closing;
    if (responder->used()) {
        endAfterSends();
    } else {
        finish();
    }
    return false;
}

void HTTPConnection::refuse(int status, std::string_view body) {
    write(status, refusalHeaders(), body);
    endAfterSends();
}

void HTTPConnection::write(int status, const HTTPHeaders& headers, std::string_view body) {
    const bool withBody = !headRequest_;
    std::string out;
    out.reserve(128 + headers.size() * 48 + (withBody ? body.size() : 0));
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reasonPhrase(status)).append(crlf);
    auto line = [&out](std::string_view name, std::string_view value) {
        bool safe = !hasLineBreak(name) && !hasLineBreak(value);
        assert(safe && "reply header names and values never carry CR or LF");
        // Even where asserts are off, a line break never reaches the wire:
        // it would let header text forge further headers or a second reply.
        if (!safe) return;
        out.append(name).append(": ").append(value).append(crlf);
    };
    line("content-length", std::to_string(body.size()));
    bool closing = false;
    for (const auto& [name, value] : headers) {
        if (name == "content-length") continue;
        line(name, value);
        if (name == "connection" && value == "close" && !hasLineBreak(value)) closing = true;
    }
    out.append(crlf);
    if (withBody) out.append(body);
    if (closing && phase_ != Phase::closed) phase_ = Phase::closing;
    replied_ = true;

    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    sendStarted();
    connection_->send(std::move(out), [weak, closing](std::error_code) {
        // A failed reply is treated as sent; the transport reports its end.
        if (auto self = weak.lock()) {
            self->sendEnded();
            if (closing) return self->finish();
            self->replyCompleted();
        }
    });
}

// The next pipelined request is parsed only in a later turn of the queue.
void HTTPConnection::replyCompleted() {
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The grace is not given again: a stranger asking now and then on a
        // kept-alive connection would otherwise never give way.
        if (self->phase_ == Phase::handling) self->phase_ = Phase::awaitingHead;
        self->process();
        self->receive();
    });
}

void HTTPConnection::writeRaw(std::string bytes) {
    if (phase_ == Phase::closed) return;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    sendStarted();
    connection_->send(std::move(bytes), [weak](std::error_code error) {
        auto self = weak.lock();
        if (!self) return;
        self->sendEnded();
        if (error) self->finish();
    });
}

void HTTPConnection::writeStream(std::string bytes) {
    if (phase_ == Phase::closed) return;
    auto server = server_.lock();
    const size_t bound = server ? server->options().maxUnsentStreamBytes : SIZE_MAX;
    // One piece larger than the bound still goes out on its own, or a
    // client could never get past it.
    if (unsentStream_ > 0 && bytes.size() > bound - std::min(bound, unsentStream_)) return finish();
    const size_t size = bytes.size();
    unsentStream_ += size;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    connection_->send(std::move(bytes), [weak, size](std::error_code error) {
        auto self = weak.lock();
        if (!self) return;
        self->unsentStream_ -= size;
        if (error) return self->finish();
        if (self->unsentStream_ == 0 && self->onStreamDrained_ && !self->closed()) {
            auto work = std::move(self->onStreamDrained_);
            self->onStreamDrained_ = nullptr;
            work();
        }
    });
}

void HTTPConnection::whenStreamDrained(std::function<void()> work) {
    if (phase_ == Phase::closed) return;
    if (unsentStream_ > 0) {
        onStreamDrained_ = std::move(work);
        return;
    }
    onStreamDrained_ = nullptr;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    queue_.async([weak, work = std::move(work)] {
        auto self = weak.lock();
        if (self && !self->closed()) work();
    });
}

// The graceful end once what is queued has gone out: the end of the send side
// goes behind it, and its completion finishes the connection.
void HTTPConnection::endAfterSends() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closing;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    sendStarted();
    connection_->sendFinal([weak](std::error_code) {
        if (auto self = weak.lock()) {
            self->sendEnded();
            self->finish();
        }
    });
}

std::shared_ptr<EventStream> HTTPConnection::beginStream() {
    auto stream = std::make_shared<EventStream>();
    stream->connection_ = weak_from_this();
    // Stream text has its own bound instead of the send time-out.
    sendDeadline_.cancel();
    sendDeadline_ = WorkItem();
    // Nothing more is parsed here: drop what is buffered.
    buffer_ = std::string();
    consumed_ = 0;
    parser_.reset();
    if (phase_ != Phase::closed) {
        stream_ = stream;
        phase_ = Phase::streaming;
        // What the kernel holds cannot be replaced or dropped by the stream's owner.
        connection_->limitUnsent(kStreamKernelUnsentBytes);
        writeRaw(std::string(streamHead));
        // Keep reading, and discarding, so the peer's leaving is noticed.
        receive();
    }
    return stream;
}

void HTTPConnection::finish() {
    end(false);
}

void HTTPConnection::reset() {
    end(true);
}

void HTTPConnection::end(bool atOnce, std::string farewell) {
    if (phase_ == Phase::closed) return;
    auto self = weak_from_this().lock();
    phase_ = Phase::closed;
    graceEnds_.cancel();
    overCapHeld_.cancel();
    headDeadline_.cancel();
    bodyDeadline_.cancel();
    sendDeadline_.cancel();
    onStreamDrained_ = nullptr;
    auto server = server_.lock();
    const bool freedOverCap = overCap_ && server;
    if (freedOverCap) --server->overCap_;
    overCap_ = false;
    if (atOnce) {
        connection_->abort(std::move(farewell));
    } else {
        // Its socket still counts against the cap until the transport ends.
        connection_->cancel();
        if (server) server->closingSockets_[id_] = connection_;
    }
    if (stream_ && stream_->onClose) {
        auto onClose = std::move(stream_->onClose);
        stream_->onClose = nullptr;
        onClose();
    }
    stream_.reset();
    if (server) server->connections_.erase(id_);
    if (freedOverCap) server->overCapChanged();
}

}  // namespace scrivlet
