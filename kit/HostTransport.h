#pragma once
// The transport under the host calls and the event stream: one HTTP exchange
// over libcurl, on a connection its session keeps or on one of its own, the
// receiver it feeds, the mapping of a refusal to APIError, and the wire
// helpers both share. The app uses kit/HostAPI.h instead.

#include "kit/HostAPI.h"
#include "kit/Models.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {
namespace hostclient {

// 1 to 64 ASCII letters, digits, "_" or "-".
bool isValidID(std::string_view id);

// Swift-style snake_case to lowerCamelCase: "request_id" -> "requestId".
std::string convertFromSnakeCase(std::string_view key);
// The value with every object key, at every depth, converted.
Json convertKeysFromSnakeCase(const Json& value);
Json convertKeysFromSnakeCase(Json&& value);  // moves the values instead of copying them

// The text cut to at most maxBytes bytes, backing off to a UTF-8 character
// boundary; ill-formed input is repaired first.
std::string utf8Prefix(std::string_view text, size_t maxBytes);

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent with a Content-Length; absent: none
    std::chrono::milliseconds idleTimeout{60'000};
    std::chrono::milliseconds resourceTimeout{std::chrono::hours(24 * 7)};
    // The session's kept connections; absent: a connection of the request's
    // own, closed when it ends.
    std::shared_ptr<ConnectionPool> connections;
    // Whether the request may go out a second time when a kept connection
    // turns out closed before any byte of the answer came back; otherwise that
    // ends the call as a lost connection, since the host may have acted on it.
    bool repeatable = false;
};

// Receives one response as it arrives. Returning false from either callback
// ends the transfer at once.
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual bool response(int status) = 0;  // the final (non-1xx) status
    virtual bool data(std::string_view bytes) = 0;
};

// One HTTP exchange on a channel (an easy handle on a multi handle of its own,
// so that a stop request wakes the wait at once), taken from the request's
// connections and given back when the exchange ended cleanly.
class Transfer {
public:
    // Throws TransportError(badURL) when the URL cannot be used.
    explicit Transfer(Request request);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    enum class End { completed, stoppedByReceiver };
    // Runs to the end on the calling thread. Throws TransportError, with
    // cancelled when stop is requested and networkConnectionLost when the
    // connection ends before the reply's head does.
    End run(Receiver& receiver, std::stop_token stop);
    // Interrupts the wait from any thread so that a stop request is seen.
    void wake() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Keeps the status and the whole body.
struct Collector final : Receiver {
    int status = 0;
    std::string body;
    bool response(int code) override;
    bool data(std::string_view bytes) override;
};

// Runs a request and returns the body of a 2xx answer; any other status
// fails with APIError built from the host's {"error", "message"} body.
std::string perform(Request request, std::stop_token stop);

}  // namespace hostclient
}  // namespace scrivlet
