#include "host/HTTPServer.h"

#include "platform/ErrorText.h"
#include "platform/Text.h"

#include <cassert>
#include <cstring>
#include <algorithm>
#include <future>
#include <sys/resource.h>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scrivlet {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view headTerminator = "\r\n\r\n";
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

}  // namespace

namespace {

// The first/last-byte filter is fast on real bodies, but a body made to match
// the needle's ends everywhere would have every candidate compared in full.
// The comparing it may do is bounded by the bytes it has passed; beyond that
// the rest of the search goes to a scan that is linear whatever the bytes.
constexpr size_t kCompareSlack = 4096;

enum class Scan { more, found, linear };

struct Candidates {
    std::string_view needle;
    size_t start;
    size_t compared = 0;

    // Whether the needle stands at position p; Scan::linear once over budget.
    Scan check(const char* h, size_t p, size_t middle) {
        if (std::memcmp(h + p + 1, needle.data() + 1, middle) == 0) return Scan::found;
        compared += middle;
        return compared > p - start + kCompareSlack ? Scan::linear : Scan::more;
    }
};

// Knuth-Morris-Pratt from i, with Knuth's refinement of the fallbacks (a
// fallback that would compare the same byte again is skipped) and memchr
// while nothing is matched: linear whatever the bytes.
size_t findLinear(std::string_view haystack, size_t i, std::string_view needle) {
    const auto m = static_cast<ptrdiff_t>(needle.size());
    // fallback[k]: where to go on in the needle when its byte k does not match; -1: past this byte.
    std::vector<ptrdiff_t> fallback(needle.size() + 1);
    fallback[0] = -1;
    for (ptrdiff_t k = 0, b = -1; k < m;) {
        while (b >= 0 && needle[k] != needle[b]) b = fallback[b];
        ++k;
        ++b;
        fallback[k] = k < m && needle[k] == needle[b] ? fallback[b] : b;
    }
    const char* h = haystack.data();
    const size_t n = haystack.size();
    ptrdiff_t matched = 0;
    while (i < n) {
        if (matched == 0) {
            const void* hit = std::memchr(h + i, needle.front(), n - i);
            if (hit == nullptr) return std::string_view::npos;
            i = static_cast<size_t>(static_cast<const char*>(hit) - h);
        }
        while (matched >= 0 && h[i] != needle[matched]) matched = fallback[matched];
        ++matched;
        ++i;
        if (matched == m) return i - needle.size();
    }
    return std::string_view::npos;
}

#if defined(__x86_64__)
// Candidate positions are those whose first and last bytes match the needle's;
// the rest of the needle is compared only there. Leaves i at the match, or at
// the first position not examined.
__attribute__((target("avx2"))) Scan findBlocksAVX2(const char* h, size_t n, size_t& i, Candidates& candidates) {
    const std::string_view needle = candidates.needle;
    const size_t m = needle.size();
    const __m256i first = _mm256_set1_epi8(needle.front());
    const __m256i last = _mm256_set1_epi8(needle.back());
    while (i + m - 1 + 32 <= n) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
        auto mask = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
        while (mask != 0) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            Scan scan = candidates.check(h, i + bit, m - 2);
            if (scan != Scan::more) {
                i += scan == Scan::found ? bit : bit + 1;
                return scan;
            }
            mask &= mask - 1;
        }
        i += 32;
    }
    return Scan::more;
}

bool hasAVX2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

#if defined(__SSE2__)
Scan findBlocksSSE2(const char* h, size_t n, size_t& i, Candidates& candidates) {
    const std::string_view needle = candidates.needle;
    const size_t m = needle.size();
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    while (i + m - 1 + 16 <= n) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            Scan scan = candidates.check(h, i + bit, m - 2);
            if (scan != Scan::more) {
                i += scan == Scan::found ? bit : bit + 1;
                return scan;
            }
            mask &= mask - 1;
        }
        i += 16;
    }
    return Scan::more;
}
#endif

}  // namespace

// Bodies reach several megabytes and part data is binary, so the scan checks
// the needle's first and last bytes at many positions at a time.
size_t findBytes(std::string_view haystack, size_t from, std::string_view needle) {
    const size_t n = haystack.size();
    const size_t m = needle.size();
    if (m == 0) return from <= n ? from : std::string_view::npos;
    if (from > n || n - from < m) return std::string_view::npos;
    const char* h = haystack.data();
    size_t i = from;
    Candidates candidates{needle, from};
    if (m >= 2) {
        Scan scan = Scan::more;
#if defined(__x86_64__)
        if (hasAVX2()) scan = findBlocksAVX2(h, n, i, candidates);
#endif
#if defined(__SSE2__)
        if (scan == Scan::more) scan = findBlocksSSE2(h, n, i, candidates);
#endif
        if (scan == Scan::found) return i;
        if (scan == Scan::linear) return findLinear(haystack, i, needle);
    }
    const char firstByte = needle.front();
    while (i + m <= n) {
        const void* hit = std::memchr(h + i, firstByte, n - m + 1 - i);
        if (hit == nullptr) return std::string_view::npos;
        i = static_cast<size_t>(static_cast<const char*>(hit) - h);
        Scan scan = candidates.check(h, i, m - 1);
        if (scan == Scan::found) return i;
        if (scan == Scan::linear) return findLinear(haystack, i + 1, needle);
        ++i;
    }
    return std::string_view::npos;
}

namespace {

bool isASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string lowercased(std::string_view text) {
    if (!isASCII(text)) return text::lowercaseCodePoints(text);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string uppercasedASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool startsWithASCIICaseless(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

// Spaces, tabs and the other Unicode space separators; never line breaks.
std::string trimmedSpaces(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    text = text.substr(begin, end - begin);
    // Other separators are all outside ASCII; only then is the full rule needed.
    if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                          static_cast<unsigned char>(text.back()) >= 0x80)) {
        return text::trimSpacesAndTabs(text);
    }
    return std::string(text);
}

std::string_view trimmedOf(std::string_view text, std::string_view characters) {
    size_t begin = text.find_first_not_of(characters);
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(characters);
    return text.substr(begin, end - begin + 1);
}

// Splits at every occurrence of separator, keeping empty pieces.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) at = text.size();
        if (at > start) pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return pieces;
}

// An optional sign and one or more ASCII digits, nothing else.
bool isSignedDigits(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

const HTTPHeaders& refusalHeaders() {
    static const HTTPHeaders headers{{"content-type", "application/json"}, {"connection", "close"}};
    return headers;
}

}  // namespace

// ---- Request record, form parts, query text ----

std::string HTTPRequest::bearer() const {
    auto found = headers.find("authorization");
    if (found == headers.end()) return {};
    constexpr std::string_view prefix = "Bearer ";
    std::string_view value = found->second;
    if (value.substr(0, prefix.size()) != prefix) return {};
    return trimmedSpaces(value.substr(prefix.size()));
}

std::string FormPart::text() const {
    return text::repairUTF8(data);
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> result;
    for (std::string_view piece : splitDroppingEmpty(query, '&')) {
        size_t equals = piece.find('=');
        std::string_view rawKey = piece.substr(0, equals);
        std::string_view rawValue = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        std::string key = percentDecode(rawKey).value_or(std::string(rawKey));
        std::string spaced(rawValue);
        for (char& c : spaced) {
            if (c == '+') c = ' ';
        }
        std::string value = percentDecode(spaced).value_or(std::string(rawValue));
        result[std::move(key)] = std::move(value);
    }
    return result;
}

// ---- Parser ----

void HTTPRequestParser::reset() {
    searchedUpTo_ = 0;
    head_.reset();
}

HTTPRequest HTTPRequestParser::headOnly() const {
    HTTPRequest request;
    if (!head_) return request;
    request.method = uppercasedASCII(head_->method);
    size_t question = head_->target.find('?');
    request.path = head_->target.substr(0, question);
    if (question != std::string::npos) {
        request.query = parseQuery(std::string_view(head_->target).substr(question + 1));
    }
    request.headers = head_->headers;
    request.rawTarget = head_->target;
    return request;
}

HTTPParseResult HTTPRequestParser::parse(std::string_view buffer) {
    HTTPParseResult result;
    if (!head_) {
        size_t end = findBytes(buffer, searchedUpTo_, headTerminator);
        if (end == std::string_view::npos) {
            // The terminator may straddle this read and the next.
            searchedUpTo_ = buffer.size() > 3 ? buffer.size() - 3 : 0;
            result.status = buffer.size() > maxUnterminatedHeadBytes ? HTTPParseStatus::headersTooLarge
                                                                     : HTTPParseStatus::incomplete;
            return result;
        }
        std::string headText = text::repairUTF8(buffer.substr(0, end));
        std::vector<std::string_view> lines = splitAll(headText, crlf);
        std::vector<std::string_view> requestLine = splitDroppingEmpty(lines.front(), ' ');
        if (requestLine.size() < 2) {
            result.status = HTTPParseStatus::malformed;
            return result;
        }
        Head head;
        head.method = std::string(requestLine[0]);
        head.target = std::string(requestLine[1]);
        head.bodyStart = end + headTerminator.size();
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string_view line = lines[i];
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            head.headers[lowercased(line.substr(0, colon))] = trimmedSpaces(line.substr(colon + 1));
        }
        result.headRequest = uppercasedASCII(head.method) == "HEAD";

        auto lengthHeader = head.headers.find("content-length");
        if (lengthHeader != head.headers.end() && !lengthHeader->second.empty()) {
            if (auto length = text::parseInt64(lengthHeader->second)) {
                head.contentLength = *length;
            } else if (isSignedDigits(lengthHeader->second)) {
                // Digits beyond 64 bits: reading them as 0 would parse the
                // body as further requests.
                result.status = HTTPParseStatus::tooLarge;
                return result;
            }
        }
        if (head.contentLength < 0 || head.contentLength > maxBodyBytes_) {
            result.status = HTTPParseStatus::tooLarge;
            return result;
        }
        auto encoding = head.headers.find("transfer-encoding");
        if (encoding != head.headers.end() && lowercased(encoding->second).find("chunked") != std::string::npos) {
            result.status = HTTPParseStatus::lengthRequired;
            return result;
        }
        auto expect = head.headers.find("expect");
        head.expectsContinue = expect != head.headers.end() && lowercased(expect->second) == "100-continue";
        head_ = std::move(head);
    }

    Head& head = *head_;
    result.headRequest = uppercasedASCII(head.method) == "HEAD";
    const size_t length = static_cast<size_t>(head.contentLength);
    if (buffer.size() - head.bodyStart < length) {
        result.status = HTTPParseStatus::awaitingBody;
        result.expectsContinue = head.expectsContinue;
        return result;
    }

    HTTPRequest& request = result.request;
    request.method = uppercasedASCII(head.method);
    size_t question = head.target.find('?');
    request.path = head.target.substr(0, question);
    if (question != std::string::npos) {
        request.query = parseQuery(std::string_view(head.target).substr(question + 1));
    }
    request.headers = std::move(head.headers);
    request.body = std::string(buffer.substr(head.bodyStart, length));
    request.rawTarget = std::move(head.target);
    result.status = HTTPParseStatus::complete;
    result.consumed = head.bodyStart + length;
    reset();
    return result;
}

// ---- Multipart ----

std::optional<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view contentType) {
    constexpr std::string_view key = "boundary=";
    size_t at = contentType.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view boundary = contentType.substr(at + key.size());
    boundary = boundary.substr(0, boundary.find(';'));
    boundary = trimmedOf(boundary, "\" ");
    // RFC 2046 allows 70 characters; every search below is over the boundary.
    constexpr size_t longestBoundary = 70;
    if (boundary.empty() || boundary.size() > longestBoundary) return std::nullopt;

    const std::string delimiter = "--" + std::string(boundary);
    const std::string partEnd = "\r\n" + delimiter;

    size_t position = findBytes(body, 0, delimiter);
    if (position == std::string_view::npos) return std::nullopt;
    position += delimiter.size();

    std::vector<FormPart> parts;
    while (true) {
        std::string_view rest = body.substr(position);
        if (rest.empty() || rest.substr(0, 2) == "--") return parts;
        if (rest.substr(0, 2) != crlf) return std::nullopt;
        size_t headStart = position + 2;
        size_t headEnd = findBytes(body, headStart, headTerminator);
        if (headEnd == std::string_view::npos) return std::nullopt;
        size_t dataStart = headEnd + headTerminator.size();
        size_t dataEnd = findBytes(body, dataStart, partEnd);
        if (dataEnd == std::string_view::npos) return std::nullopt;

        FormPart part;
        std::string head = text::repairUTF8(body.substr(headStart, headEnd - headStart));
        for (std::string_view line : splitAll(head, crlf)) {
            if (!startsWithASCIICaseless(line, "content-disposition:")) continue;
            for (std::string_view piece : splitDroppingEmpty(line, ';')) {
                std::string trimmed = trimmedSpaces(piece);
                std::string_view item = trimmed;
                if (item.substr(0, 5) == "name=") {
                    part.name = std::string(trimmedOf(item.substr(5), "\""));
                } else if (item.substr(0, 9) == "filename=") {
                    part.filename = std::string(trimmedOf(item.substr(9), "\""));
                }
            }
        }
        part.data = std::string(body.substr(dataStart, dataEnd - dataStart));
        parts.push_back(std::move(part));
        position = dataEnd + partEnd.size();
    }
}

// ---- Event stream ----

void EventStream::write(std::string_view text) {
    auto connection = connection_.lock();
    if (!connection || connection->closed()) return;
    connection->writeStream(std::string(text));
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

// ---- Connection ----

HTTPConnection::HTTPConnection(std::shared_ptr<ByteStream> connection, const std::shared_ptr<HTTPServer>& server,
                               int64_t id)
    : connection_(std::move(connection)),
      server_(server),
      queue_(server->queue()),
      parser_(server->maxBodyBytes()),
      id_(id) {}

HTTPConnection::~HTTPConnection() {
    graceEnds_.cancel();
    headDeadline_.cancel();
    bodyDeadline_.cancel();
    sendDeadline_.cancel();
    if (!closed_ && connection_) connection_->cancel();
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
    awaitRequest();
    receive();
}

void HTTPConnection::startGrace() {
    auto server = server_.lock();
    if (!server) return;
    inGrace_ = true;
    graceEnds_.cancel();
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    graceEnds_ = server->options_.scheduler->after(server->options_.headGrace, [weak] {
        if (auto self = weak.lock()) self->inGrace_ = false;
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
        } else if (busy_) {
            authenticated_ = server->options_.authenticated(current_);
        } else if (parser_.hasHead()) {
            authenticated_ = server->options_.authenticated(parser_.headOnly());
        } else {
            // Idle in keep-alive: the standing of the last request it carried.
            authenticated_ = carriedRequest_ && server->options_.authenticated(current_);
        }
    }
    return *authenticated_;
}

int HTTPConnection::evictionRank() {
    if (closed_ || stream_) return -1;
    if (closing_) return 0;
    if (busy_ || parser_.hasHead()) return isAuthenticated() ? -1 : 1;
    // A new connection may not have been read yet (the accept loop takes a
    // batch before any read), and a client takes a moment to send its head.
    if (inGrace_ || isAuthenticated()) return -1;
    return 2;
}

// Every send but stream text: while one is incomplete and none of it goes
// out for the send time-out, the peer is not reading and the connection ends.
void HTTPConnection::sendStarted() {
    ++pendingSends_;
    if (pendingSends_ == 1) sendProgressed();
}

void HTTPConnection::sendProgressed() {
    if (pendingSends_ == 0 || stream_ || closed_) return;
    auto server = server_.lock();
    if (!server) return;
    sendDeadline_.cancel();
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    sendDeadline_ = server->options_.scheduler->after(server->options_.sendTimeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->sendDeadline_ = WorkItem();
        if (self->pendingSends_ > 0 && !self->stream_) self->finish();
    });
}

void HTTPConnection::sendEnded() {
    if (pendingSends_ > 0) --pendingSends_;
    if (pendingSends_ > 0) return sendProgressed();
    sendDeadline_.cancel();
    sendDeadline_ = WorkItem();
}

void HTTPConnection::receive() {
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    connection_->receive(receiveBytes, [weak](std::string_view bytes, bool endOfStream, std::error_code error) {
        if (auto self = weak.lock()) self->received(bytes, endOfStream, error);
    });
}

void HTTPConnection::received(std::string_view bytes, bool endOfStream, std::error_code error) {
    if (closed_) return;
    auto self = shared_from_this();
    // A streaming connection serves nothing else, and a closing one has
    // answered its last request: what they receive is dropped, not kept.
    if (!bytes.empty() && !stream_ && !closing_) {
        if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
            buffer_.erase(0, consumed_);
            consumed_ = 0;
        }
        buffer_.append(bytes);
        process();
    }
    if (endOfStream || error) {
        if (!closed_) finish();
        return;
    }
    if (closed_) return;
    // While a request is being answered nothing more is read: a client that
    // does not read its replies cannot pile up requests, or replies, here.
    // (A closing connection reads on and drops what it reads.)
    if (busy_ && !stream_ && !closing_) {
        readPaused_ = true;
    } else {
        receive();
    }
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
    if (busy_ || stream_ || closing_) return;
    auto self = shared_from_this();
    const bool hadHead = parser_.hasHead();
    HTTPParseResult result = parser_.parse(std::string_view(buffer_).substr(consumed_));
    headRequest_ = result.headRequest;
    // A new head: what was known of the last request's standing no longer holds.
    if (!hadHead && (result.status == HTTPParseStatus::awaitingBody || result.status == HTTPParseStatus::complete))
        authenticated_.reset();
    if (result.status == HTTPParseStatus::incomplete) return awaitRequest();
    if (result.status != HTTPParseStatus::awaitingBody) {
        headDeadline_.cancel();
        headDeadline_ = WorkItem();
        bodyDeadline_.cancel();
        bodyDeadline_ = WorkItem();
    }
    auto server = server_.lock();
    if (!server) return finish();
    switch (result.status) {
    case HTTPParseStatus::incomplete:
        return;
    case HTTPParseStatus::headersTooLarge:
        return reject(431, "Request headers are too large.");
    case HTTPParseStatus::malformed:
        return reject(400, "Malformed request.");
    case HTTPParseStatus::tooLarge:
        return refuseTooLarge();
    case HTTPParseStatus::lengthRequired:
        return reject(411, "Send a Content-Length.");
    case HTTPParseStatus::awaitingBody:
        if (!headChecked_) {
            headChecked_ = true;
            if (!checkHead(*server, parser_.headOnly())) return;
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
    busy_ = true;
    auto responder = std::make_shared<HTTPResponder>(self);
    server->handler_(current_, responder);
    // Kept for the cap's questions while the reply is pending, but not the body.
    std::string().swap(current_.body);
}

// The server's head check, before any of the body is read. A refused request
// ends the connection: its body is never read, only discarded while closing.
bool HTTPConnection::checkHead(HTTPServer& server, const HTTPRequest& head) {
    if (!server.options_.headCheck) return true;
    auto responder = std::make_shared<HTTPResponder>(shared_from_this());
    busy_ = true;
    bool proceed = server.options_.headCheck(head, responder);
    if (proceed) {
        busy_ = false;
        return true;
    }
    closing_ = true;
    buffer_ = std::string();
    consumed_ = 0;
    parser_.reset();
    if (closed_) return false;
    if (responder->used()) {
        closeAfterWrite();
    } else {
        finish();
    }
    return false;
}

void HTTPConnection::reject(int status, std::string_view message) {
    std::string body = json::dumpOrEmptyObject(Json{{"error", "bad_request"}, {"message", std::string(message)}});
    write(status, refusalHeaders(), body);
    if (!closed_) closeAfterWrite();
}

void HTTPConnection::refuseTooLarge() {
    write(413, refusalHeaders(), tooLargeBody);
    if (!closed_) closeAfterWrite();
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
    if (closing) closing_ = true;

    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    sendStarted();
    connection_->send(std::move(out), [weak, closing](std::error_code) {
        // A failed reply is treated as sent; the transport reports its end.
        if (auto self = weak.lock()) {
            self->sendEnded();
            self->replyCompleted(closing);
        }
    });
}

void HTTPConnection::replyCompleted(bool closing) {
    if (closing) {
        if (!closed_) finish();
        return;
    }
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->busy_ = false;
        if (!self->closed_ && !self->closing_ && !self->stream_) self->startGrace();
        self->process();
        if (self->readPaused_ && !self->closed_ && !(self->busy_ && !self->stream_)) {
            self->readPaused_ = false;
            self->receive();
        }
    });
}

void HTTPConnection::writeRaw(std::string bytes) {
    if (closed_) return;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    sendStarted();
    connection_->send(std::move(bytes), [weak](std::error_code error) {
        auto self = weak.lock();
        if (!self) return;
        self->sendEnded();
        if (error && !self->closed_) self->finish();
    });
}

void HTTPConnection::writeStream(std::string bytes) {
    if (closed_) return;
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
        if (error) {
            if (!self->closed_) self->finish();
            return;
        }
        if (self->unsentStream_ == 0 && self->onStreamDrained_ && !self->closed_) {
            auto work = std::move(self->onStreamDrained_);
            self->onStreamDrained_ = nullptr;
            work();
        }
    });
}

void HTTPConnection::whenStreamDrained(std::function<void()> work) {
    if (closed_) return;
    if (unsentStream_ > 0) {
        onStreamDrained_ = std::move(work);
        return;
    }
    onStreamDrained_ = nullptr;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    queue_.async([weak, work = std::move(work)] {
        auto self = weak.lock();
        if (self && !self->closed_) work();
    });
}

void HTTPConnection::closeAfterWrite() {
    if (closed_) return;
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
    stream_ = stream;
    // Stream text has its own bound instead of the send time-out.
    sendDeadline_.cancel();
    sendDeadline_ = WorkItem();
    // Nothing more is parsed here: drop what is buffered.
    buffer_ = std::string();
    consumed_ = 0;
    parser_.reset();
    if (!closed_) {
        writeRaw(std::string(streamHead));
        if (readPaused_) {
            // Keep reading, and discarding, so the peer's leaving is noticed.
            readPaused_ = false;
            receive();
        }
    }
    return stream;
}

void HTTPConnection::finish() {
    close(false);
}

void HTTPConnection::pushOut() {
    close(true);
}

void HTTPConnection::close(bool atOnce) {
    if (closed_) return;
    auto self = weak_from_this().lock();
    closed_ = true;
    graceEnds_.cancel();
    headDeadline_.cancel();
    bodyDeadline_.cancel();
    sendDeadline_.cancel();
    onStreamDrained_ = nullptr;
    auto server = server_.lock();
    if (atOnce) {
        connection_->abort({});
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
}

// ---- Server ----

namespace {

size_t defaultMaxConnections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
    // The other half is for the store, the archive and Claude Code's pipes.
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 2), 16, 512);
}

constexpr std::string_view tooManyConnectionsBody =
    R"({"error":"unavailable","message":"The host has too many open connections."})";

}  // namespace

HTTPServer::HTTPServer(SerialQueue& queue, int64_t maxBodyBytes, HTTPHandler handler, HTTPServerOptions options)
    : queue_(queue),
      scheduler_(std::make_shared<QueueScheduler>(queue)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      maxBodyBytes_(maxBodyBytes) {
    if (!options_.scheduler) options_.scheduler = scheduler_;
    if (options_.maxConnections == 0) options_.maxConnections = defaultMaxConnections();
}

HTTPServer::~HTTPServer() {
    if (listener_) listener_->cancel();
    for (auto& [id, connection] : connections_) {
        if (connection->connection_) connection->connection_->cancel();
    }
}

uint16_t HTTPServer::start(uint16_t port) {
    // Readiness is reported on the queue: waiting for it there could only time out.
    if (queue_.isCurrent()) throw StoreError("the host could not start listening");

    // The outcome crosses threads as plain values, not as an exception object.
    struct Outcome {
        uint16_t port = 0;
        std::error_code error;
        std::string message;
    };
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    queue_.async([weak, port, promise] {
        auto self = weak.lock();
        if (!self) return;
        Outcome outcome;
        try {
            auto listener = LoopbackListener::open(self->queue_, self->scheduler_, port);
            if (self->listener_) self->listener_->cancel();
            self->listener_ = listener;
            listener->start([weak](std::shared_ptr<LoopbackConnection> connection) {
                if (auto server = weak.lock()) server->accept(std::move(connection));
            });
            outcome.port = listener->port();
        } catch (const std::system_error& error) {
            outcome.error = error.code();
        } catch (const std::exception& error) {
            outcome.message = error.what();
        }
        promise->set_value(std::move(outcome));
    });
    if (future.wait_for(readinessTimeout) != std::future_status::ready) {
        throw StoreError("the host could not start listening");
    }
    Outcome outcome;
    try {
        outcome = future.get();
    } catch (const std::future_error&) {
        throw StoreError("the host could not start listening");
    }
    if (outcome.error)
        throw std::system_error(withUTF8Message(outcome.error),
                                "could not listen on 127.0.0.1:" + std::to_string(port));
    if (!outcome.message.empty()) throw StoreError(outcome.message);
    return outcome.port;
}

// Whatever gives way is closed at once: a socket left to close gracefully
// would hold its descriptor for the close grace, beyond the cap.
void HTTPServer::makeRoom() {
    if (!closingSockets_.empty()) {
        auto oldest = closingSockets_.begin();
        std::shared_ptr<ByteStream> stream = std::move(oldest->second);
        closingSockets_.erase(oldest);
        stream->abort({});
        return;
    }
    std::shared_ptr<HTTPConnection> chosen;
    int lowest = -1;
    for (auto& [id, connection] : connections_) {
        int rank = connection->evictionRank();
        if (rank < 0 || (chosen && rank >= lowest)) continue;
        chosen = connection;
        lowest = rank;
        if (rank == 0) break;
    }
    if (chosen) chosen->pushOut();
}

void HTTPServer::accept(std::shared_ptr<ByteStream> stream) {
    if (socketCount() >= options_.maxConnections) makeRoom();
    if (socketCount() >= options_.maxConnections) {
        std::string reply = "HTTP/1.1 503 Service Unavailable\r\ncontent-length: " +
                            std::to_string(tooManyConnectionsBody.size()) +
                            "\r\nconnection: close\r\ncontent-type: application/json\r\n\r\n" +
                            std::string(tooManyConnectionsBody);
        stream->start([](std::error_code) {});
        stream->abort(std::move(reply));
        // The connections just accepted have not been read yet; once they
        // are, a stranger among them may give way to the next newcomer.
        if (listener_) listener_->pauseBatch();
        return;
    }
    ++nextID_;
    auto connection = std::make_shared<HTTPConnection>(std::move(stream), shared_from_this(), nextID_);
    connections_[nextID_] = connection;
    connection->start();
}

void HTTPServer::finishAll() {
    std::vector<std::shared_ptr<HTTPConnection>> snapshot;
    snapshot.reserve(connections_.size());
    for (auto& [id, connection] : connections_) snapshot.push_back(connection);
    for (auto& connection : snapshot) connection->finish();
}

void HTTPServer::stop() {
    if (listener_) {
        listener_->cancel();
        listener_.reset();
    }
    finishAll();
}

void HTTPServer::dropAllConnections() {
    finishAll();
}

}  // namespace scrivlet
