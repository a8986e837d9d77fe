/*
 * Runs a whole host inside the test process and talks to it over real loopback sockets, while its
 * delayed steps follow a scheduler the test moves by hand. Requests go from owner() through call()
 * to exchangeOne(), which writes raw HTTP on a fresh StreamClient and reads until
 * completeReplyLength() sees a whole reply. Event streams use StreamClient directly, and
 * parseFrames() splits what body() returns. Store and scheduler are reached through the host's
 * sync(), and log lines are shared between threads under mutex_. The PNG and form builders stand
 * apart and produce plain byte strings.
 */
#include "support/HostHarness.h"

#include "platform/Files.h"
#include "platform/JSON.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace scrivlet::testing {

// ---------------------------------------------------------------- harness

HostHarness::HostHarness(HostHarnessOptions options)
    : dataDir_(dir_.file("data")),
      codingRoot_(dir_.file("coding")),
      scheduler_(std::make_shared<ManualScheduler>()) {
    files::mkdirs(codingRoot_);
    HostSettings settings(dataDir_, codingRoot_, 0);
    // Runs after the defaults are in place and before the host is made, so a test can override the
    // folders and port given above.
    if (options.configure) options.configure(settings);
    HostHooks hooks;
    hooks.scheduler = scheduler_;
    hooks.clock = options.clock;
    hooks.storeBusyTimeout = options.storeBusyTimeout;
    hooks.eventPage = options.eventPage;
    // The log callback holds a bare this, so the host must be finished with before the harness's
    // log members go away.
    host_ = ScrivletHost::make(settings, options.standIn, options.demo,
                               [this](const std::string& line) { record(line); }, hooks);
    if (options.start) host_->start();
}

// Must run before the members are destroyed: mutex_, changed_ and logs_ are declared after host_
// and so die first, while a host still running could call record().
HostHarness::~HostHarness() { destroy(); }

// May be called again, since a null host_ returns at once. Afterwards port(), host(), advance()
// and requests must not be used, because they dereference host_. The reset drops only this
// harness's reference; a copy taken from shared() keeps the stopped host alive.
void HostHarness::destroy() {
    if (!host_) return;
    host_->stop();
    host_.reset();
}

std::string HostHarness::makeFolder(const std::string& relative) {
    std::string path = codingRoot_ + "/" + relative;
    files::mkdirs(path);
    return path;
}

void HostHarness::advance(std::chrono::milliseconds span) {
    // Time moves inside sync() so that it does not run alongside other work on the host's queue.
    host_->sync([&] { scheduler_->advance(span); });
}

void HostHarness::record(const std::string& line) {
    std::lock_guard lock(mutex_);
    logs_.push_back(line);
    changed_.notify_all();
}

std::vector<std::string> HostHarness::logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
}

bool HostHarness::waitForLog(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Scans from the first line on every wake-up, so a line logged before the call counts too.
    // Waiting twice for the same prefix therefore succeeds at once the second time; it does not
    // prove that a new line came.
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& line : logs_)
            if (line.starts_with(prefix)) return true;
        return false;
    });
}

const std::string& HostHarness::ownerToken() {
    // An empty string means no token has been issued yet; later calls reuse the first one without
    // going to the store.
    if (ownerToken_.empty()) {
        ownerToken_ = host_->sync([this] { return host_->store().issueToken("Test iPad"); });
    }
    return ownerToken_;
}

// Unlike ownerToken(), nothing is cached: each call asks the store to issue another token.
std::string HostHarness::connectorToken() {
    return host_->sync([this] { return host_->store().issueToken("connector:claude-code"); });
}

RawReply HostHarness::call(std::string_view method, std::string_view target, std::string_view body,
                           std::map<std::string, std::string> headers, std::optional<std::string> token) {
    // A given token replaces any authorization entry in headers. With no token or an empty one,
    // such an entry is sent as the caller wrote it.
    if (token && !token->empty()) headers["authorization"] = "Bearer " + *token;
    return exchangeOne(port(), method, target, body, headers);
}

RawReply HostHarness::owner(std::string_view method, std::string_view target, std::string_view body,
                            std::map<std::string, std::string> headers) {
    return call(method, target, body, std::move(headers), ownerToken());
}

void HostHarness::registerNotebook(const std::string& id, const std::string& folder) {
    if (!folder.empty()) makeFolder(folder);
    RawReply reply = owner("PUT", "/api/notebooks/" + id, Json{{"folder", folder}}.dump());
    if (reply.status != 200 && reply.status != 201) {
        throw std::runtime_error("could not register " + id + ": " + reply.raw);
    }
}

// Empty means either that more bytes are needed or that the head has no content-length, so the
// caller must then read until close or timeout. A 40-byte head, blank line included, with
// content-length 5 gives 45 once 45 bytes are in; bytes beyond that are not counted.
std::optional<size_t> completeReplyLength(std::string_view bytes) {
    size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::nullopt;
    auto reply = parseReply(bytes.substr(0, headEnd + 4));
    if (!reply) return std::nullopt;
    auto length = reply->headers.find("content-length");
    if (length == reply->headers.end()) return std::nullopt;  // read to the end
    size_t total = headEnd + 4 + std::stoull(length->second);
    if (bytes.size() < total) return std::nullopt;
    return total;
}

RawReply exchangeOne(uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                     const std::map<std::string, std::string>& headers, std::chrono::milliseconds limit) {
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
    // Sent even for an empty body, as 0. Host and content-length are written here, so headers
    // should not carry them as well.
    bytes += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    bytes += body;
    StreamClient client(port, bytes);
    // The server keeps the connection alive: the reply ends at its content-length.
    client.readUntil([](const std::string& received) { return completeReplyLength(received).has_value(); }, limit);
    std::string_view received = client.received();
    // Cuts off bytes that arrived behind the first reply; without a known length everything
    // received is parsed.
    if (auto total = completeReplyLength(received)) received = received.substr(0, *total);
    auto reply = parseReply(received);
    if (!reply) {
        RawReply none;  // status 0: closed (or timed out) without a reply
        none.raw = client.received();
        return none;
    }
    return *reply;
}

// ---------------------------------------------------------------- pictures and forms

namespace {

// The CRC-32 that PNG chunks carry, worked a byte at a time through a table built on first use.
// The register starts as all ones and is inverted at the end; a decoder rejects the chunk if
// either step is left out.
uint32_t crc32(std::string_view bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG and the zlib checksum need: 258 becomes 00 00 01 02.
void put32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts data alone, while the CRC covers type and data. An empty chunk is thus 12
// bytes: four of length, four of type, four of CRC.
std::string chunk(std::string_view type, std::string_view data) {
    std::string out;
    put32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    out += body;
    put32(out, crc32(body));
    return out;
}

std::string ihdr(uint32_t width, uint32_t height) {
    std::string data;
    put32(data, width);
    put32(data, height);
    data += '\x08';  // bit depth
    data += '\x02';  // RGB
    // Compression, filter and interlace methods, all zero, which brings the data to the 13 bytes
    // IHDR must have.
    data += std::string(3, '\0');
    return chunk("IHDR", data);
}

// zlib data in stored (uncompressed) blocks.
std::string zlibStored(std::string_view raw) {
    std::string out = "\x78\x01";
    size_t offset = 0;
    // Runs at least once, so empty input still gets the final block that a zlib stream must end
    // with. A stored block's length has 16 bits, hence the 65535 limit: 70000 bytes become blocks
    // of 65535 and 4465.
    do {
        const size_t length = std::min<size_t>(raw.size() - offset, 65535);
        const bool last = offset + length == raw.size();
        // Block header: the final flag, then the length and its complement, low byte first. Seven
        // bytes in a last block give 01 07 00 F8 FF.
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(length & 0xFF);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(~length & 0xFF);
        out += static_cast<char>((~length >> 8) & 0xFF);
        out.append(raw.substr(offset, length));
        offset += length;
    } while (offset < raw.size());
    // Adler-32 over the uncompressed bytes, which closes the stream; unlike the block lengths it
    // is written high byte first.
    uint32_t a = 1, b = 0;
    for (char c : raw) {
        a = (a + static_cast<unsigned char>(c)) % 65521;
        b = (b + a) % 65521;
    }
    put32(out, (b << 16) | a);
    return out;
}

}  // namespace

// With exceptions turned off, a body that is not JSON yields a discarded value, which stringAt()
// then turns away through is_object().
Json parsed(const RawReply& reply) { return Json::parse(reply.body, nullptr, false); }

namespace {

std::string stringAt(const RawReply& reply, const char* key) {
    Json body = parsed(reply);
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

}  // namespace

std::string errorWord(const RawReply& reply) { return stringAt(reply, "error"); }
std::string message(const RawReply& reply) { return stringAt(reply, "message"); }

std::string pngHead(uint32_t width, uint32_t height, size_t size) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    // Keeps the chunk's length, type, width and height, 16 bytes, which with the signature makes
    // 24. A smaller size does not shorten this.
    out += ihdr(width, height).substr(0, 16);
    if (out.size() < size) out.resize(size, '\0');
    return out;
}

std::string realPNG(uint32_t width, uint32_t height) {
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        // Each row opens with filter byte 0. A 2 x 2 picture is therefore 2 * (1 + 6) = 14 raw
        // bytes.
        raw += '\0';
        raw.append(static_cast<size_t>(width) * 3, '\xff');
    }
    return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(width, height) + chunk("IDAT", zlibStored(raw)) +
           chunk("IEND", "");
}

// Fields are copied in as they are, without escaping, so the boundary must not occur in the data.
// A filename, even an empty one, makes the field a file part labelled image/png.
std::string multipartBody(const std::vector<FormField>& fields, std::string_view boundary) {
    std::string body;
    for (const FormField& field : fields) {
        body.append("--").append(boundary).append("\r\n");
        body.append("Content-Disposition: form-data; name=\"").append(field.name).append("\"");
        if (field.filename) body.append("; filename=\"").append(*field.filename).append("\"");
        body.append("\r\n");
        if (field.filename) body.append("Content-Type: image/png\r\n");
        body.append("\r\n").append(field.data).append("\r\n");
    }
    body.append("--").append(boundary).append("--\r\n");
    return body;
}

std::vector<FormField> submissionForm(const std::string& requestID, const std::string& notebookID,
                                      const std::string& png, int64_t revision) {
    return {
        {"request_id", requestID, std::nullopt},
        {"notebook_id", notebookID, std::nullopt},
        {"revision", std::to_string(revision), std::nullopt},
        {"snapshot", png, std::string("page.png")},
    };
}

// ---------------------------------------------------------------- stream client

StreamClient::StreamClient(uint16_t port, std::string_view bytes) {
    // Close-on-exec keeps programs started by a test from inheriting the socket and holding the
    // connection open.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed");
    }
    size_t sent = 0;
    // send() may take only part of the bytes. A failure ends the loop without throwing, so a reply
    // the server sent before closing can still be read; MSG_NOSIGNAL keeps a closed peer from
    // killing the test with SIGPIPE.
    while (sent < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

StreamClient::~StreamClient() { close(); }

std::unique_ptr<StreamClient> StreamClient::events(uint16_t port, const std::string& token, std::string_view query,
                                                   const std::map<std::string, std::string>& headers) {
    // The query is joined straight to the path and must bring its own question mark.
    std::string bytes = "GET /api/events" + std::string(query) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    if (!token.empty()) bytes += "authorization: Bearer " + token + "\r\n";
    for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
    bytes += "\r\n";
    return std::make_unique<StreamClient>(port, bytes);
}

// Can be repeated. Bytes already received stay readable, and peerClosed_ is left alone because
// this end did the closing.
void StreamClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Makes one wait and one read. False covers a timeout as well as a closed connection; only
// peerClosed_ tells them apart, and a receive error counts as closed.
bool StreamClient::readOnce(int timeoutMs) {
    if (fd_ < 0 || peerClosed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        peerClosed_ = true;
        return false;
    }
    received_.append(buffer, static_cast<size_t>(n));
    return true;
}

bool StreamClient::readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Tests what is already there before waiting, so earlier bytes can satisfy it at once. The
    // time left is worked out anew on each pass: with a 5000 ms limit and data after 1200 ms, the
    // next wait is at most 3800 ms.
    while (!done(received_)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || peerClosed_ || fd_ < 0) return done(received_);
        readOnce(static_cast<int>(left.count()));
    }
    return true;
}

bool StreamClient::waitFor(std::string_view text, std::chrono::milliseconds limit) {
    // Searches everything received so far, head included, so text split over two reads is found
    // and text from before the call counts.
    return readUntil([&](const std::string& received) { return received.find(text) != std::string::npos; }, limit);
}

bool StreamClient::waitClosed(std::chrono::milliseconds limit) {
    // Arriving bytes do not end the wait; they are kept in received_ while it looks for the close.
    readUntil([this](const std::string&) { return peerClosed_; }, limit);
    return peerClosed_;
}

void StreamClient::drain(std::chrono::milliseconds limit) {
    // A condition that is never met makes this last the full limit unless the connection closes
    // sooner, which suits checks that nothing more arrives.
    readUntil([](const std::string&) { return false; }, limit);
}

std::string StreamClient::body() const {
    size_t end = received_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received_.substr(end + 4);
}

std::vector<SSEFrame> parseFrames(std::string_view body) {
    std::vector<SSEFrame> frames;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find("\n\n", start);
        // A frame without its closing blank line is still arriving and is left out, so a stream
        // can be parsed again as it grows.
        if (end == std::string_view::npos) break;
        std::string_view block = body.substr(start, end - start);
        start = end + 2;
        SSEFrame frame;
        size_t line = 0;
        while (line <= block.size()) {
            size_t stop = block.find('\n', line);
            if (stop == std::string_view::npos) stop = block.size();
            std::string_view text = block.substr(line, stop - line);
            line = stop + 1;
            // Prefixes include the space after the colon, and lines matching none are skipped. A
            // repeated field replaces the earlier one. For example, "id: 7", "event: usage" and
            // "data: {}" fill one frame with id 7 and an empty comment.
            if (text.starts_with(": ")) frame.comment = std::string(text.substr(2));
            else if (text.starts_with("id: ")) frame.id = std::stoll(std::string(text.substr(4)));
            else if (text.starts_with("event: ")) frame.event = std::string(text.substr(7));
            else if (text.starts_with("data: ")) frame.data = std::string(text.substr(6));
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace scrivlet::testing
