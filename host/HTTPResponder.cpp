/*
 * Passes a route's reply to its connection, either whole or piece by piece through an event
 * stream. json() and error() end in send(), where used_ lets only the first reply through; abort()
 * and stream() set the same flag, so a later send() does nothing. The responder shares ownership
 * of its connection, while an event stream holds a weak reference and cannot keep it alive.
 */
#include "host/HTTPResponder.h"

#include "host/HTTPConnection.h"

#include <string>

namespace scrivlet {

// ---- Event stream ----

void EventStream::write(std::string text) {
    auto connection = connection_.lock();
    // lock() fails once the connection is destroyed; closed() covers one that has ended but is
    // still referenced elsewhere.
    if (!connection || connection->closed()) return;
    connection->writeStream(std::move(text));
}

size_t EventStream::unsentBytes() const {
    auto connection = connection_.lock();
    return connection ? connection->unsentStreamBytes() : 0;
}

void EventStream::whenDrained(std::function<void()> work) {
    auto connection = connection_.lock();
    if (connection && !connection->closed()) connection->whenStreamDrained(std::move(work));
}

void EventStream::close() {
    auto connection = connection_.lock();
    if (connection && !connection->closed()) connection->finish();
}

// ---- Responder ----

const HTTPHeaders& HTTPResponder::jsonHeaders() {
    static const HTTPHeaders headers{
        {"content-type", "application/json; charset=utf-8"},
        {"cache-control", "no-store"},
        {"x-content-type-options", "nosniff"},
    };
    return headers;
}

void HTTPResponder::send(int status, const HTTPHeaders& headers, std::string_view body) {
    if (used_) return;
    used_ = true;
    connection_->write(status, headers, body);
}

void HTTPResponder::json(int status, const Json& value) {
    std::string body = json::dumpOrEmptyObject(value);
    send(status, jsonHeaders(), body);
}

void HTTPResponder::error(int status, std::string_view error, std::string_view message) {
    json(status, Json{{"error", std::string(error)}, {"message", std::string(message)}});
}

void HTTPResponder::abort() {
    used_ = true;
    if (!connection_->closed()) connection_->finish();
}

std::shared_ptr<EventStream> HTTPResponder::stream() {
    used_ = true;
    return connection_->beginStream();
}

}  // namespace scrivlet
