#pragma once
// The host's HTTP/1.1 server on the loopback interface: request parsing and
// its limits, keep-alive and pipelining, one-shot responders, server-sent-event
// streams and a multipart/form-data parser. It knows nothing of routes: every
// complete request goes to one handler. Everything runs on the server's queue.

#include "host/StoreError.h"
#include "platform/JSON.h"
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
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

using HTTPHeaders = std::map<std::string, std::string>;

struct HTTPRequest {
    std::string method;                       // upper case
    std::string path;                         // before the first "?", not decoded
    std::map<std::string, std::string> query; // decoded; the last occurrence of a key wins
    HTTPHeaders headers;                      // lower-case names, trimmed values
    std::string body;                         // exactly Content-Length bytes
    std::string rawTarget;                    // as received

    // The token after "Bearer " in the authorization header, trimmed; "" when absent.
    std::string bearer() const;

    // What the server's owner found out about the sender from the head (whose
    // token it carries, say), kept with the request from the head check to
    // the handler so that each finding is made once. The server carries it
    // and never reads it.
    mutable std::optional<uint64_t> standing;
};

struct FormPart {
    std::string name;                    // "" when the part's head gives none
    std::optional<std::string> filename;
    std::string data;

    // data as UTF-8, ill-formed bytes replaced.
    std::string text() const;
};

// The parts of a multipart/form-data body in order, or nothing when the body
// cannot be read. An empty list is a valid result.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view contentType);

// First occurrence of needle in haystack at or after from; npos when none.
size_t findBytes(std::string_view haystack, size_t from, std::string_view needle);

// Percent-decoding; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);
// The query text after "?": pieces split at "&", keys and values decoded.
std::map<std::string, std::string> parseQuery(std::string_view query);

// ---- Parsing requests out of received bytes, without a socket ----

enum class HTTPParseStatus {
    incomplete,       // no blank line yet: wait for more bytes
    awaitingBody,     // head complete, body still short
    complete,         // a whole request: `request`, `consumed` bytes
    headersTooLarge,  // 431
    malformed,        // 400
    tooLarge,         // 413
    lengthRequired,   // 411: chunked bodies are not read
};

struct HTTPParseResult {
    HTTPParseStatus status = HTTPParseStatus::incomplete;
    bool headRequest = false;      // known once the head is parsed
    bool expectsContinue = false;  // awaitingBody: the head asked for 100-continue
    size_t consumed = 0;           // complete: bytes of head and body
    HTTPRequest request;           // complete
};

// Finds one request at the start of a connection's unconsumed bytes. Between
// calls it remembers how far the head has been searched and, while a body
// arrives, the parsed head, so bytes trickling in cost linear time overall.
class HTTPRequestParser {
public:
    static constexpr size_t maxUnterminatedHeadBytes = 65536;

    explicit HTTPRequestParser(int64_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

    // buffer: every unconsumed byte, that is the previous call's bytes plus any
    // new ones. After `complete` the caller drops `consumed` bytes; the parser
    // has already forgotten that request.
    HTTPParseResult parse(std::string_view buffer);
    void reset();
    // A whole head has been parsed and its body is still short.
    bool hasHead() const { return head_.has_value(); }
    // After `awaitingBody`: the request as far as its head goes (no body).
    HTTPRequest headOnly() const;

private:
    struct Head {
        std::string method;
        std::string target;
        HTTPHeaders headers;
        int64_t contentLength = 0;
        size_t bodyStart = 0;
        bool expectsContinue = false;
    };

    int64_t maxBodyBytes_;
    size_t searchedUpTo_ = 0;
    std::optional<Head> head_;
};

// ---- Server ----

class HTTPServer;
class HTTPConnection;
class HTTPResponder;

// An open server-sent-event connection.
class EventStream {
public:
    // Sends text exactly as given; dropped once the connection has ended.
    // Text that would take the unsent text past the server's bound ends the
    // connection instead: a reader that has stopped cannot grow the host.
    void write(std::string_view text);
    // Ends the connection, which runs onClose.
    void close();
    // Text written and not yet handed to the transport.
    size_t unsentBytes() const;
    // Runs work once, on the queue, when nothing written is left unsent
    // (later on the queue when that is already so); never once the connection
    // has ended. A later call replaces an earlier one that has not run.
    void whenDrained(std::function<void()> work);

    // Called once, when the connection ends for any reason.
    std::function<void()> onClose;

private:
    friend class HTTPConnection;
    std::weak_ptr<HTTPConnection> connection_;
};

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
    // authenticated; one without a head past its headGrace. Event streams,
    // authenticated requests and connections whose last request was
    // authenticated, idle in keep-alive, never give way. Failing all that, the
    // newcomer is refused with 503 and closed at once.
    size_t maxConnections = 0;
    // At the cap, a connection is not pushed out for lacking a head until this
    // long after it was accepted or its last reply went out.
    std::chrono::milliseconds headGrace{1000};
    // Unsent text an event stream may hold before it is closed.
    size_t maxUnsentStreamBytes = 8u << 20;
    // Time-outs; empty: timers on the server's queue.
    std::shared_ptr<Scheduler> scheduler;
    HTTPHeadCheck headCheck;
    // Whether a request, by its head, is an authenticated one. Asked at most
    // once per request, and only when a time-out or the cap needs to know.
    // Empty: no request is.
    std::function<bool(const HTTPRequest& head)> authenticated;
};

class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
public:
    HTTPConnection(std::shared_ptr<ByteStream> connection, const std::shared_ptr<HTTPServer>& server, int64_t id);
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    // The reason phrase written for a status; "OK" for one not in the table.
    static std::string_view reasonPhrase(int status);

    // Writes a whole reply; adds content-length. Header names and values must
    // not hold CR or LF. A reply to HEAD goes out without its body.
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
    // Closes the connection, once.
    void finish();

    bool closed() const { return closed_; }
    int64_t id() const { return id_; }
    // Received bytes not yet consumed by a request.
    size_t bufferedBytes() const { return buffer_.size() - consumed_; }

private:
    friend class HTTPServer;

    void start();
    void receive();
    void received(std::string_view bytes, bool endOfStream, std::error_code error);
    void process();
    void replyCompleted(bool closing);
    void reject(int status, std::string_view message);
    void refuseTooLarge();
    void closeAfterWrite();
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
    // Neither handed to the handler nor streaming nor closing: a request is arriving.
    bool receivingRequest() const { return !busy_ && !stream_ && !closing_ && !closed_; }
    // At the cap: the lower gives way first; -1, never.
    int evictionRank();
    // Closes at once, without the transport's close grace.
    void pushOut();
    void close(bool atOnce);
    void startGrace();

    std::shared_ptr<ByteStream> connection_;
    std::weak_ptr<HTTPServer> server_;
    SerialQueue& queue_;
    HTTPRequestParser parser_;
    std::string buffer_;  // unconsumed bytes start at consumed_
    size_t consumed_ = 0;
    std::shared_ptr<EventStream> stream_;
    bool closed_ = false;
    bool busy_ = false;
    int64_t id_;
    bool sentContinue_ = false;
    bool headRequest_ = false;   // the request being answered is HEAD
    bool closing_ = false;       // a closing reply has been written
    bool readPaused_ = false;
    bool headChecked_ = false;   // the head check ran for the request whose body is coming
    // Of the request in progress, or while idle of the last one; once asked.
    std::optional<bool> authenticated_;
    // The head of the request whose body is coming, the one object the head
    // check and the cap are shown; its standing passes to the whole request.
    std::optional<HTTPRequest> head_;
    HTTPRequest current_;        // the request being (or last) answered, without its body
    bool carriedRequest_ = false;
    bool inGrace_ = true;        // within headGrace of the accept or the last reply
    WorkItem graceEnds_;
    WorkItem headDeadline_;      // valid while a head, or a request not authenticated, is awaited
    WorkItem bodyDeadline_;      // valid while an authenticated request's body is awaited
    WorkItem sendDeadline_;      // valid while a send other than stream text is incomplete
    size_t pendingSends_ = 0;
    size_t unsentStream_ = 0;
    std::function<void()> onStreamDrained_;
};

// The one-shot reply handle of one request.
class HTTPResponder {
public:
    explicit HTTPResponder(std::shared_ptr<HTTPConnection> connection) : connection_(std::move(connection)) {}

    void send(int status, const HTTPHeaders& headers, std::string_view body);
    // Compact JSON with the JSON reply headers; "{}" when the value cannot be written.
    void json(int status, const Json& value);
    // {"error": error, "message": message} as json() sends it.
    void error(int status, std::string_view error, std::string_view message);
    // Closes the connection without a reply.
    void abort();
    // Hands the connection to an event stream; its head goes out at once.
    std::shared_ptr<EventStream> stream();

    bool used() const { return used_; }
    const std::shared_ptr<HTTPConnection>& connection() const { return connection_; }

    static const HTTPHeaders& jsonHeaders();

private:
    std::shared_ptr<HTTPConnection> connection_;
    bool used_ = false;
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

private:
    friend class HTTPConnection;
    void finishAll();
    void makeRoom();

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
};

}  // namespace scrivlet
