/*
 * Listens on a loopback port, records the requests it reads and answers with the steps that a
 * test's handler returns. One thread runs acceptLoop() and starts another for each connection,
 * where serve() alternates between readRequest(), the handler and its steps. The recorded
 * requests, the counters and the stop and release flags are shared under mutex_, and changed_
 * wakes the test's waiting calls. One wake pipe, written by release() and the destructor, gets
 * threads out of poll(), after which they read the flags to learn which of the two it was.
 */
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace scrivlet::testing {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter because tolower() is undefined for a negative char.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const char* reasonFor(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Keeps the status line in three parts for a code not listed, as in "HTTP/1.1 418 Status".
        default: return "Status";
    }
}

// send() may take only part of the bytes, so the rest is tried again. MSG_NOSIGNAL turns a
// vanished client into a false result instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

}  // namespace

// The first match wins; headerCount() tells whether a name was sent more than once.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
    size_t count = 0;
    for (const auto& header : headers)
        if (equalsIgnoringCase(header.first, name)) ++count;
    return count;
}

std::string ScriptedServer::response(int status, std::string_view body,
                                     const std::vector<std::pair<std::string, std::string>>& headers, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // HTTP allows no Content-Length on 1xx and 204 replies.
    if (status != 204 && (status < 100 || status >= 200)) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // This only announces the close; serve() decides whether the connection really ends.
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out.append(body);
    return out;
}

// No length is given, so the client reads the body until the connection closes. Later send steps
// supply that body.
std::string ScriptedServer::streamHead(int status, std::string_view contentType) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\nContent-Type: " +
           std::string(contentType) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

ScriptedServer::ScriptedServer(Handler handler, Connections connections)
    : handler_(std::move(handler)), connectionMode_(connections) {
    int pipeFds[2];
    // Nothing empties this pipe, so its write end must not block: once it is full, a further
    // wake-up fails harmlessly because the pipe is readable already.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("bind or listen failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the pipe at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        // Set before the byte is written, so a thread woken by the pipe finds the flag already
        // true.
        stopping_ = true;
    }
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeWrite_, &byte, 1);
    changed_.notify_all();
    // The acceptor goes first because it alone adds to connections_; after this join the list is
    // final.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are taken out under the lock but joined without it, since they need mutex_
        // themselves to finish.
        connections.swap(connections_);
    }
    // The descriptors below may be closed only after these joins, as the threads still poll them.
    for (std::thread& connection : connections) connection.join();
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::string ScriptedServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ScriptedServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Requests that have already arrived count, so this returns at once when there are enough, and
    // false when the time runs out.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t ScriptedServer::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

// Counts clients that closed during a hold step; a close noticed while reading or sending is not
// added.
size_t ScriptedServer::closedByClient() const {
    std::lock_guard lock(mutex_);
    return closedByClient_;
}

bool ScriptedServer::waitForClosedByClient(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closedByClient_ >= count; });
}

void ScriptedServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Stays set, so a hold step reached later ends immediately.
        released_ = true;
    }
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeWrite_, &byte, 1);
    changed_.notify_all();
}

ScriptedServer::Wait ScriptedServer::waitReadable(int fd, std::chrono::milliseconds timeout) const {
    // A time-out of -1 waits without limit. When both descriptors are ready the answer is woken,
    // so callers must then look at the socket themselves.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Wait::timedOut;
        // The wake pipe is never drained: once stopping or released, every
        // waiter sees it.
        if (fds[1].revents) return Wait::woken;
        return Wait::readable;
    }
}

void ScriptedServer::acceptLoop() {
    for (;;) {
        if (waitReadable(listener_, std::chrono::milliseconds(-1)) == Wait::woken) {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Released but not stopping: keep accepting, with a short poll
            // since the pipe stays readable.
        }
        pollfd listening{listener_, POLLIN, 0};
        // Running out of time leads back to the top, where stopping_ is looked at again.
        if (::poll(&listening, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Checked again under the lock, so a connection that arrives during shutdown is closed
        // instead of getting a thread.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Connections are numbered from 1, and the number ends up in each request recorded on
        // them.
        size_t connection = ++accepted_;
        connections_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

// The check sees a request with its headers but no body yet. It runs with mutex_ held, so it must
// not call methods of this server that take that lock.
void ScriptedServer::resetOnHead(std::function<bool(const RecordedRequest& head)> check) {
    std::lock_guard lock(mutex_);
    resetOnHead_ = std::move(check);
}

// False means there is no request to answer: the client closed, the request line was malformed,
// the server is stopping, or the head check asked for a cut. Only the last sets cutAtHead.
bool ScriptedServer::readRequest(int fd, RecordedRequest& request, std::string& pending, bool& cutAtHead) {
    std::string& raw = request.raw;
    // Starts with the bytes left over from the previous request, so a request sent along with it
    // may need no further read.
    raw = std::move(pending);
    pending.clear();
    char buffer[65536];
    auto receive = [&]() -> bool {
        for (;;) {
            Wait wait = waitReadable(fd, std::chrono::milliseconds(-1));
            if (wait == Wait::woken) {
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
                // Released: poll the socket alone from here on.
                pollfd one{fd, POLLIN, 0};
                // After release() the pipe stays readable, so this wait sets the pace and the loop
                // returns to check stopping_.
                if (::poll(&one, 1, 50) <= 0) continue;
            }
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            raw.append(buffer, static_cast<size_t>(got));
            return true;
        }
    };

    // On a kept connection what follows the request is the next one's.
    auto keepRest = [&](size_t end) {
        // If raw holds 100 bytes and the request ends at 60, the other 40 move to pending. In the
        // other mode extra bytes stay in request.raw.
        if (connectionMode_ != Connections::keptAlive) return;
        pending = raw.substr(end);
        raw.resize(end);
    };

    size_t headEnd;
    while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos)
        if (!receive()) return false;
    // A view into raw, which receive() may reallocate, so all that is needed from the head is
    // copied out before the body is read.
    std::string_view head(raw.data(), headEnd);

    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t space1 = requestLine.find(' ');
    // Taking the first and the last space keeps a target with spaces whole: "GET /a b HTTP/1.1"
    // gives "/a b". With fewer than two spaces the request is refused.
    size_t space2 = requestLine.rfind(' ');
    if (space1 == std::string_view::npos || space2 == space1) return false;
    request.method = std::string(requestLine.substr(0, space1));
    request.target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
    request.version = std::string(requestLine.substr(space2 + 1));
    size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(at, end - at);
        size_t colon = line.find(':');
        // A line without a colon is recorded as a name with an empty value.
        std::string name(line.substr(0, colon));
        std::string value;
        if (colon != std::string_view::npos) {
            std::string_view rest = line.substr(colon + 1);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
            value = std::string(rest);
        }
        // Kept as a list, so order, spelling and repeated names remain visible to the test.
        request.headers.emplace_back(std::move(name), std::move(value));
        at = end + 2;
    }

    {
        std::lock_guard lock(mutex_);
        // Asked before the body is read, so the connection can be cut while the client is still
        // sending it.
        if (resetOnHead_ && resetOnHead_(request)) {
            cutAtHead = true;
            return false;
        }
    }

    size_t bodyStart = headEnd + 4;
    if (auto encoding = request.header("Transfer-Encoding"); encoding && equalsIgnoringCase(*encoding, "chunked")) {
        request.chunked = true;
        // Enough of chunked decoding to record the body and not hang.
        size_t cursor = bodyStart;
        for (;;) {
            size_t sizeEnd;
            while ((sizeEnd = raw.find("\r\n", cursor)) == std::string::npos)
                if (!receive()) return false;
            // For "5\r\nhello\r\n0\r\n\r\n" with cursor 0, sizeEnd is 1 and the size 5, so the
            // data starts at 3 and the next size at 10; the zero chunk then moves cursor to 15.
            // Parsing stops at the first character that is not hexadecimal, so a chunk extension
            // is ignored.
            size_t size = std::stoul(raw.substr(cursor, sizeEnd - cursor), nullptr, 16);
            while (raw.size() < sizeEnd + 2 + size + 2)
                if (!receive()) return false;
            request.body.append(raw, sizeEnd + 2, size);
            cursor = sizeEnd + 2 + size + 2;
            if (size == 0) break;
        }
        keepRest(cursor);
        return true;
    }
    // Without a Content-Length the body is empty and the request ends with its head.
    size_t length = 0;
    if (auto declared = request.header("Content-Length")) length = std::stoul(*declared);
    while (raw.size() < bodyStart + length)
        if (!receive()) return false;
    request.body = raw.substr(bodyStart, length);
    keepRest(bodyStart + length);
    return true;
}

void ScriptedServer::serve(int fd, size_t connection) {
    std::string pending;
    bool resetAtEnd = false;
    for (size_t onConnection = 1;; ++onConnection) {
        RecordedRequest request;
        request.connection = connection;
        request.onConnection = onConnection;
        bool cutAtHead = false;
        if (!readRequest(fd, request, pending, cutAtHead)) {
            if (cutAtHead) {
                resetAtEnd = true;
                {
                    std::lock_guard lock(mutex_);
                    // A request cut at its head is recorded too, though the handler is not called
                    // for it.
                    requests_.push_back(std::move(request));
                }
                changed_.notify_all();
            }
            break;
        }
        // Runs on the connection's thread without mutex_, so it may call requests(), but handlers
        // of several connections can run at once. The request is recorded only afterwards, so a
        // test that waited for it knows the handler has returned.
        Script script = handler_(request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        // Announced before the steps run, so a test can act while the reply is still paused or
        // held.
        changed_.notify_all();

        // An empty script closes the connection without a reply.
        bool ended = script.empty();
        for (const Step& step : script) {
            if (step.kind == Step::Kind::send) {
                if (!sendAll(fd, step.bytes)) {
                    ended = true;
                    break;
                }
            } else if (step.kind == Step::Kind::pause) {
                // The wake pipe does not cut this sleep short, so the destructor waits for it to
                // finish.
                std::this_thread::sleep_for(step.delay);
            } else if (step.kind == Step::Kind::reset) {
                resetAtEnd = ended = true;
                break;
            } else if (step.kind == Step::Kind::hold) {
                // The connection ends after a hold, even a kept one. When the test releases it,
                // the remaining steps still run: send, hold, send delivers its second part then.
                ended = true;
                // Silent until the client closes or the test lets go.
                bool clientClosed = false;
                for (;;) {
                    {
                        std::lock_guard lock(mutex_);
                        if (stopping_ || released_) break;
                    }
                    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
                    // The 200 ms limit bounds each wait before the flags are read again.
                    int ready = ::poll(fds, 2, 200);
                    if (ready > 0 && fds[0].revents) {
                        char byte;
                        // Peeking separates a close (0) or an error (negative) from more data
                        // without consuming anything.
                        ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK);
                        if (got <= 0) {
                            clientClosed = true;
                            break;
                        }
                        // The client sent more; swallow it and keep holding.
                        char sink[4096];
                        [[maybe_unused]] ssize_t dropped = ::recv(fd, sink, sizeof sink, 0);
                    }
                }
                if (clientClosed) {
                    {
                        std::lock_guard lock(mutex_);
                        ++closedByClient_;
                    }
                    changed_.notify_all();
                    break;
                }
            }
        }
        // Only a kept connection whose script ran to its end goes round for another request.
        if (ended || connectionMode_ == Connections::oneRequest) break;
    }
    if (resetAtEnd) {
        // Lingering for zero seconds makes close() send a reset and drop unsent data; the other
        // branch ends the stream in order after what was queued.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
}

}  // namespace scrivlet::testing
