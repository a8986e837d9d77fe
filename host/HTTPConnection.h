#pragma once

#include "host/HTTPParsing.h"
#include "platform/Loopback.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scrivlet {

class EventStream;
class HTTPServer;

// One accepted connection of the HTTP server. It owns the byte stream, the
// bytes received and not yet consumed, the parser's progress, the event
// stream it may turn into and its time-outs; the server owns it (by id) until
// it ends. Everything runs on the server's queue.
//
// It is always in one phase:
//   awaitingHead  -> awaitingBody  (a head with a body still short)
//   awaiting*     -> handling      (a whole request went to the handler)
//   handling      -> awaitingHead  (its reply went out, one queue turn later)
//   handling      -> streaming     (the route took the connection as an event stream)
//   awaiting*/handling -> closing  (a refusal or a closing reply is on its way)
//   any           -> closed        (the end; never left)
// While handling nothing more is read, so a client that does not read its
// replies cannot pile up requests; streaming and closing connections read on
// and drop what they read, so a peer's leaving is noticed.
//
// It ends in one of two ways: gracefully, finish(), where what is queued
// still goes out before the socket closes (a refusal or a closing reply ends
// this way once it is out; so do the peer leaving, a send error, a time-out,
// a route's abort and the server stopping), or by reset(), at once, when it
// gives way at the server's cap.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
public:
    // An event stream's socket holds about this much unsent in the kernel.
    static constexpr size_t kStreamKernelUnsentBytes = 128 * 1024;

    enum class Phase { awaitingHead, awaitingBody, handling, streaming, closing, closed };

    HTTPConnection(std::shared_ptr<ByteStream> connection, const std::shared_ptr<HTTPServer>& server, int64_t id);
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    // The reason phrase written for a status; "OK" for one not in the table.
    static std::string_view reasonPhrase(int status);

    // Writes a whole reply; adds content-length. Header names and values must
    // not hold CR or LF. A reply to HEAD goes out without its body. A reply
    // with "connection: close" ends the connection once it is out.
    void write(int status, const HTTPHeaders& headers, std::string_view body);
    // Sends bytes unchanged; a send error ends the connection.
    void writeRaw(std::string bytes);
    // Event-stream text: counted as unsent until the transport has it, and
    // bounded (see EventStream::write).
    void writeStream(std::string bytes);
    size_t unsentStreamBytes() const { return unsentStream_; }
    void whenStreamDrained(std::function<void()> work);
    // Turns the connection into an event stream and sends the stream's head.
    std::shared_ptr<EventStream> beginStream();
    // The graceful end, once.
    void finish();
    // The end at once, without the transport's close grace.
    void reset();

    Phase phase() const { return phase_; }
    bool closed() const { return phase_ == Phase::closed; }
    int64_t id() const { return id_; }
    // Received bytes not yet consumed by a request.
    size_t bufferedBytes() const { return buffer_.size() - consumed_; }

private:
    friend class HTTPServer;

    void start();
    void receive();
    void received(std::string_view bytes, bool endOfStream, std::error_code error);
    void process();
    void replyCompleted();
    // A refusal of this layer: the reply, then the end of the send side.
    void refuse(int status, std::string_view body);
    void endAfterSends();
    void consume(size_t count);
    bool checkHead(HTTPServer& server, const HTTPRequest& head);
    // The head of the request whose body is coming, made once.
    const HTTPRequest& pendingHead();
    void awaitRequest();
    void bodyArrived(HTTPServer& server);
    void sendStarted();
    void sendProgressed();
    void sendEnded();
    bool isAuthenticated();
    bool receivingRequest() const { return phase_ == Phase::awaitingHead || phase_ == Phase::awaitingBody; }
    // At the cap: the lower gives way first; -1, never. For a newcomer whose
    // head is not known yet.
    int evictionRank();
    // The same for a request with a token over the cap (head): strangers in
    // their grace give way to it as well, after the rest, and last an event
    // stream opened with other credentials than the head's.
    int evictionRankFor(const HTTPRequest& head);
    // Its last request was answered and it waits for the next (idle in
    // keep-alive, or its reply still going out): where a pooling proxy sends
    // its next request, maybe at this very moment.
    bool answered() const {
        return carriedRequest_ && !parser_.hasHead() &&
               (phase_ == Phase::awaitingHead || (phase_ == Phase::handling && replied_));
    }
    // Whose request has arrived in the socket and was not read yet, as far
    // as its whole head shows, while the connection waits for a request or
    // for its reply to finish: asked before it is turned away or reset.
    // gone: the peer has ended or reset it.
    enum class Arrived { nothing, stranger, token, gone };
    Arrived arrivedRequest();
    // One of the newcomers over the cap that may give way to the next: it has
    // waited the server's overCapHold and still has no whole head.
    bool mayGiveWayOverCap() const {
        return overCap_ && waitedOverCap_ && phase_ == Phase::awaitingHead && !parser_.hasHead();
    }
    void end(bool atOnce, std::string farewell = {});
    void startGrace();
    void holdOverCap();

    std::shared_ptr<ByteStream> connection_;
    std::weak_ptr<HTTPServer> server_;
    SerialQueue& queue_;
    HTTPRequestParser parser_;
    Phase phase_ = Phase::awaitingHead;
    std::string buffer_;  // unconsumed bytes start at consumed_
    size_t consumed_ = 0;
    bool receiving_ = false;     // a receive is outstanding
    std::shared_ptr<EventStream> stream_;  // while streaming
    int64_t id_;
    // Of the request whose head has been parsed.
    bool sentContinue_ = false;
    bool headRequest_ = false;   // it is HEAD: its reply goes out without a body
    bool headChecked_ = false;   // the head check ran while its body is coming
    // Of the request in progress, or while idle of the last one; once asked.
    std::optional<bool> authenticated_;
    // The head of the request whose body is coming, the one object the head
    // check and the cap are shown; its standing passes to the whole request.
    std::optional<HTTPRequest> head_;
    HTTPRequest current_;        // the request being (or last) answered, without its body
    bool carriedRequest_ = false;
    bool replied_ = false;       // the request being handled has had its reply written
    // Let in over the cap until its head shows whether it may take an event stream's place.
    bool overCap_ = false;
    bool inGrace_ = true;        // within headGrace of the accept
    bool waitedOverCap_ = false; // over the cap, it has been kept its overCapHold
    WorkItem overCapHeld_;
    WorkItem graceEnds_;
    WorkItem headDeadline_;      // valid while a head, or a request not authenticated, is awaited
    WorkItem bodyDeadline_;      // valid while an authenticated request's body is awaited
    WorkItem sendDeadline_;      // valid while a send other than stream text is incomplete
    size_t pendingSends_ = 0;
    size_t unsentStream_ = 0;
    std::function<void()> onStreamDrained_;
};

}  // namespace scrivlet
