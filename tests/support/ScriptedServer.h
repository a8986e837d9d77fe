#pragma once
// A small scripted HTTP server on 127.0.0.1 for what the real host never
// does: odd statuses, silence, a clean close or a reset in the middle of an
// answer. It records every request exactly as it arrived, so tests can check
// the wire shape of what a client sends.
//
// By default each connection carries one request: the server reads the head
// and the body, records them, asks the handler for a script and plays it,
// then closes the connection. Kept alive, a connection carries requests until
// a script is empty (the server closes without an answer), resets, holds, or
// the client closes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace scrivlet::testing {

struct RecordedRequest {
    std::string raw;   // head and body exactly as received
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    bool chunked = false;
    size_t connection = 0;    // which connection it came on, from 1 in order of acceptance
    size_t onConnection = 0;  // its place on that connection, from 1

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    size_t headerCount(std::string_view name) const;
};

class ScriptedServer {
public:
    struct Step {
        enum class Kind { send, pause, hold, reset };
        Kind kind = Kind::send;
        std::string bytes;                 // send
        std::chrono::milliseconds delay{0}; // pause
    };
    using Script = std::vector<Step>;
    using Handler = std::function<Script(const RecordedRequest&)>;

    static Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes), {}}; }
    static Step pause(std::chrono::milliseconds delay) { return {Step::Kind::pause, {}, delay}; }
    // Silence until the client closes, release() or the server ends.
    static Step hold() { return {Step::Kind::hold, {}, {}}; }
    // Close with a TCP reset instead of a clean close.
    static Step reset() { return {Step::Kind::reset, {}, {}}; }

    // A whole HTTP/1.1 response with Content-Length and "Connection: close"
    // (without it when close is false).
    static std::string response(int status, std::string_view body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                bool close = true);
    // A response head for a body without a length, ended by closing.
    static std::string streamHead(int status = 200, std::string_view contentType = "text/event-stream; charset=utf-8");
    static Script reply(int status, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return {send(response(status, body, headers))};
    }
    static Script json(int status, std::string_view body) {
        return reply(status, body, {{"Content-Type", "application/json; charset=utf-8"}});
    }
    // A JSON answer that leaves the connection open for the next request.
    static Script keptJSON(int status, std::string_view body) {
        return {send(response(status, body, {{"Content-Type", "application/json; charset=utf-8"}}, false))};
    }

    enum class Connections { oneRequest, keptAlive };
    explicit ScriptedServer(Handler handler, Connections connections = Connections::oneRequest);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return port_; }
    std::string baseURL() const;  // http://127.0.0.1:<port>

    std::vector<RecordedRequest> requests() const;
    // Waits (bounded) until that many requests have arrived.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    size_t connectionsAccepted() const;
    // Connections whose client closed while the server held them silent.
    size_t closedByClient() const;
    bool waitForClosedByClient(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Ends every hold step.
    void release();
    // Asked on each request's head: true resets the connection there, before
    // any of the body is read (the request is recorded without it).
    void resetOnHead(std::function<bool(const RecordedRequest& head)> check);

private:
    void acceptLoop();
    void serve(int fd, size_t connection);
    // False when the server is stopping or the peer went away. Bytes read
    // past the request stay in pending for the next one.
    bool readRequest(int fd, RecordedRequest& request, std::string& pending, bool& cutAtHead);
    // Waits for the socket to be readable or the wake pipe to fire.
    enum class Wait { readable, woken, timedOut };
    Wait waitReadable(int fd, std::chrono::milliseconds timeout) const;

    Handler handler_;
    Connections connectionMode_;
    std::function<bool(const RecordedRequest&)> resetOnHead_;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    size_t closedByClient_ = 0;
    size_t accepted_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace scrivlet::testing
