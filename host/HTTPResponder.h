#pragma once
// What a route holds to answer one request: the one-shot reply handle, and the
// event stream a connection turns into when a route keeps it open.

#include "host/HTTPParsing.h"
#include "platform/JSON.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace scrivlet {

class HTTPConnection;

// An open server-sent-event connection.
class EventStream {
public:
    // Sends text exactly as given; dropped once the connection has ended.
    // Text that would take the unsent text past the server's bound ends the
    // connection instead: a reader that has stopped cannot grow the host.
    void write(std::string text);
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

}  // namespace scrivlet
