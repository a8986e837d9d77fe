#include "kit/HostAPI.h"

#include "kit/EventStream.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Scheduler.h"
#include "platform/Text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace scrivlet {

// ---------------------------------------------------------------------------
// Errors

APIError::APIError(int status, std::string code, std::string message)
    : status(status), code(std::move(code)), message(std::move(message)) {}

namespace {

const char* sentenceFor(TransportError::Code code) {
    using Code = TransportError::Code;
    switch (code) {
        case Code::badURL: return "The request could not be formed for this Mac's address.";
        case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
        case Code::cannotConnectToHost: return "Could not connect to the server.";
        case Code::timedOut: return "The request timed out.";
        case Code::networkConnectionLost: return "The network connection was lost.";
        case Code::secureConnectionFailed:
            return "A secure connection to the server cannot be made.";
        case Code::badServerResponse: return "The server returned an answer that could not be read.";
        case Code::cancelled: return "The request was cancelled.";
        case Code::unknown: break;
    }
    return "The request failed.";
}

}  // namespace

TransportError::TransportError(Code code, std::string detail, std::string message)
    : std::runtime_error(message.empty() ? std::string(sentenceFor(code)) : message),
      code(code),
      detail(std::move(detail)) {}

// ---------------------------------------------------------------------------
// Helpers shared with the event stream

namespace hostclient {

bool isValidID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string convertFromSnakeCase(std::string_view key) {
    size_t first = key.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(key);
    size_t last = key.find_last_not_of('_');
    std::string_view core = key.substr(first, last - first + 1);
    if (core.find('_') == std::string_view::npos) return std::string(key);

    auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    auto upper = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    std::string out(key.substr(0, first));
    bool firstComponent = true;
    size_t at = 0;
    while (at <= core.size()) {
        size_t end = core.find('_', at);
        if (end == std::string_view::npos) end = core.size();
        std::string_view component = core.substr(at, end - at);
        if (!component.empty()) {
            for (size_t i = 0; i < component.size(); ++i)
                out += (i == 0 && !firstComponent) ? upper(component[i]) : lower(component[i]);
            firstComponent = false;
        }
        at = end + 1;
    }
    out += key.substr(last + 1);
    return out;
}

Json convertKeysFromSnakeCase(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key = convertFromSnakeCase(it.key());
            if (!out.contains(key)) out[key] = convertKeysFromSnakeCase(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) out.push_back(convertKeysFromSnakeCase(element));
        return out;
    }
    return value;
}

Json convertKeysFromSnakeCase(Json&& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key = convertFromSnakeCase(it.key());
            if (!out.contains(key)) out[key] = convertKeysFromSnakeCase(std::move(it.value()));
        }
        return out;
    }
    if (value.is_array()) {
        for (Json& element : value) element = convertKeysFromSnakeCase(std::move(element));
        return std::move(value);
    }
    return std::move(value);
}

std::string utf8Prefix(std::string_view text, size_t maxBytes) {
    std::string valid = text::isValidUTF8(text) ? std::string(text) : text::repairUTF8(text);
    if (valid.size() <= maxBytes) return valid;
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
    valid.resize(cut);
    return valid;
}

// ---------------------------------------------------------------------------
// Transfer

namespace {

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportError::Code codeFor(CURLcode result) {
    using Code = TransportError::Code;
    switch (result) {
        case CURLE_URL_MALFORMAT:
            return Code::badURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Code::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return Code::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return Code::timedOut;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return Code::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return Code::secureConnectionFailed;
        // The scheme was checked before the start, so this is an answer
        // without an HTTP status line (HTTP/0.9).
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return Code::badServerResponse;
        default:
            return Code::unknown;
    }
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
    for (const std::string& header : headers) {
        if (header.size() <= name.size() || header[name.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(header[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return true;
    }
    return false;
}

}  // namespace

struct Transfer::Impl {
    Request request;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    Receiver* receiver = nullptr;
    bool stoppedByReceiver = false;
    bool headEnded = false;  // the final head's blank line has arrived
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;

    void touch() { lastActivity = std::chrono::steady_clock::now(); }

    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        size_t length = size * count;
        self->touch();
        if (self->stoppedByReceiver) return 0;
        if (!self->receiver->data(std::string_view(data, length))) {
            self->stoppedByReceiver = true;
            return 0;  // makes libcurl end the transfer
        }
        return length;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        size_t length = size * count;
        self->touch();
        std::string_view line(data, length);
        if (line != "\r\n" && line != "\n") return length;
        // The end of one header block: skip interim (1xx) answers.
        long status = 0;
        curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return length;
        self->headEnded = true;
        if (self->stoppedByReceiver) return 0;
        if (!self->receiver->response(static_cast<int>(status))) {
            self->stoppedByReceiver = true;
            return 0;
        }
        return length;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* self = static_cast<Impl*>(user);
        if (downloaded != self->lastDown || uploaded != self->lastUp) {
            self->lastDown = downloaded;
            self->lastUp = uploaded;
            self->touch();
        }
        return 0;
    }
};

Transfer::Transfer(Request request) : impl_(std::make_unique<Impl>()) {
    initialiseCurl();
    Impl& d = *impl_;
    d.request = std::move(request);

    // Refuse what libcurl would quietly repair or guess at.
    CURLU* url = curl_url();
    if (!url) throw TransportError(TransportError::Code::unknown, "out of memory");
    CURLUcode parsed = curl_url_set(url, CURLUPART_URL, d.request.url.c_str(), 0);
    std::string scheme;
    if (char* part = nullptr; parsed == CURLUE_OK && curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        scheme = part;
        curl_free(part);
    }
    curl_url_cleanup(url);
    if (parsed != CURLUE_OK) throw TransportError(TransportError::Code::badURL, curl_url_strerror(parsed));
    if (scheme != "http" && scheme != "https")
        throw TransportError(TransportError::Code::badURL, "only http and https addresses are used");

    d.easy = curl_easy_init();
    d.multi = curl_multi_init();
    if (!d.easy || !d.multi) {
        if (d.easy) curl_easy_cleanup(d.easy);
        if (d.multi) curl_multi_cleanup(d.multi);
        throw TransportError(TransportError::Code::unknown, "libcurl could not be initialised");
    }
    CURL* e = d.easy;
    curl_easy_setopt(e, CURLOPT_URL, d.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d.errorBuffer);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, d.request.idleTimeout.count())));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &d);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    std::vector<std::string> headers = d.request.headers;
    // No "Expect: 100-continue" round trip, and no Content-Type guessed for a
    // body the caller did not type.
    headers.push_back("Expect:");
    const std::string& method = d.request.method;
    if (method == "GET" && !d.request.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // A body (empty for a bodiless POST) always goes with a Content-Length.
        const std::string& body = d.request.body ? *d.request.body : std::string();
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, d.request.body ? d.request.body->data() : "");
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!hasHeader(headers, "Content-Type")) headers.push_back("Content-Type:");
    }
    for (const std::string& header : headers) {
        curl_slist* next = curl_slist_append(d.headers, header.c_str());
        if (!next) {
            curl_slist_free_all(d.headers);
            curl_easy_cleanup(d.easy);
            curl_multi_cleanup(d.multi);
            throw TransportError(TransportError::Code::unknown, "out of memory");
        }
        d.headers = next;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, d.headers);
}

Transfer::~Transfer() {
    if (!impl_) return;
    curl_multi_remove_handle(impl_->multi, impl_->easy);
    curl_easy_cleanup(impl_->easy);
    curl_multi_cleanup(impl_->multi);
    curl_slist_free_all(impl_->headers);
}

void Transfer::wake() noexcept { curl_multi_wakeup(impl_->multi); }

Transfer::End Transfer::run(Receiver& receiver, std::stop_token stop) {
    using namespace std::chrono;
    using Code = TransportError::Code;
    Impl& d = *impl_;
    d.receiver = &receiver;
    d.stoppedByReceiver = false;
    d.headEnded = false;

    const auto started = steady_clock::now();
    d.touch();
    const auto idle = std::max(d.request.idleTimeout, milliseconds(0));
    const auto resource = std::max(d.request.resourceTimeout, milliseconds(0));

    std::stop_callback wakeOnStop(stop, [this] { wake(); });
    if (stop.stop_requested()) throw TransportError(Code::cancelled);

    CURLMcode added = curl_multi_add_handle(d.multi, d.easy);
    if (added != CURLM_OK) throw TransportError(Code::unknown, curl_multi_strerror(added));
    struct Detach {
        Impl& d;
        ~Detach() { curl_multi_remove_handle(d.multi, d.easy); }
    } detach{d};

    for (;;) {
        int running = 0;
        CURLMcode performed = curl_multi_perform(d.multi, &running);
        if (performed != CURLM_OK) throw TransportError(Code::unknown, curl_multi_strerror(performed));
        if (running == 0 || d.stoppedByReceiver) break;
        if (stop.stop_requested()) throw TransportError(Code::cancelled);

        auto now = steady_clock::now();
        auto quiet = now - d.lastActivity;
        auto age = now - started;
        if (quiet >= idle || age >= resource) throw TransportError(Code::timedOut);
        auto wait = std::min(duration_cast<milliseconds>(idle - quiet), duration_cast<milliseconds>(resource - age));
        wait = std::clamp(wait + milliseconds(1), milliseconds(1), milliseconds(1000));
        CURLMcode polled = curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (polled != CURLM_OK) throw TransportError(Code::unknown, curl_multi_strerror(polled));
        if (stop.stop_requested()) throw TransportError(Code::cancelled);
    }
    if (d.stoppedByReceiver) return End::stoppedByReceiver;

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(d.multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == d.easy) result = message->data.result;
    }
    if (result != CURLE_OK) {
        std::string detail = d.errorBuffer[0] ? std::string(d.errorBuffer) : std::string(curl_easy_strerror(result));
        throw TransportError(codeFor(result), std::move(detail));
    }
    // libcurl ends a connection closed inside the head without an error; the
    // status line alone is no answer.
    if (!d.headEnded)
        throw TransportError(Code::networkConnectionLost, "the connection closed before the reply's head ended");
    return End::completed;
}

// ---------------------------------------------------------------------------
// perform

namespace {

struct Collector final : Receiver {
    int status = 0;
    std::string body;
    bool response(int code) override {
        status = code;
        return true;
    }
    bool data(std::string_view bytes) override {
        body.append(bytes);
        return true;
    }
};

// The error body is read whole or not at all: a member of the wrong type
// means neither text is taken.
APIError refusal(int status, std::string_view body) {
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
        try {
            code = json::optionalString(*parsed, "error");
            message = json::optionalString(*parsed, "message");
        } catch (const JSONError&) {
            code.reset();
            message.reset();
        }
    }
    std::string number = std::to_string(status);
    return APIError(status, code ? *code : "http_" + number,
                    message ? *message : "The Mac answered with an error (" + number + ").");
}

}  // namespace

std::string perform(Request request, std::stop_token stop) {
    Collector collector;
    Transfer transfer(std::move(request));
    transfer.run(collector, stop);
    if (collector.status >= 200 && collector.status <= 299) return std::move(collector.body);
    throw refusal(collector.status, collector.body);
}

}  // namespace hostclient

// ---------------------------------------------------------------------------
// Decoding of reply records

namespace {

using hostclient::convertKeysFromSnakeCase;

constexpr std::chrono::milliseconds kCallTimeout{60'000};

// Runs a decoder; JSON errors become DecodingError.
template <typename F>
auto decoding(F&& decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const JSONError& error) {
        throw DecodingError(std::string("The data couldn't be read: ") + error.what());
    }
}

// The reply body as a snake_case-converted JSON object.
Json replyObject(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) throw DecodingError("The data couldn't be read because it isn't valid JSON.");
    if (!parsed->is_object()) throw DecodingError("The data couldn't be read because it isn't a JSON object.");
    return convertKeysFromSnakeCase(std::move(*parsed));
}

const Json& requireObjectMember(const Json& object, std::string_view key) {
    const Json& member = json::requireMember(object, key);
    if (!member.is_object()) throw JSONError("member \"" + std::string(key) + "\" is not an object");
    return member;
}

RequestState requireState(const Json& object, std::string_view key) {
    std::string text = json::requireString(object, key);
    auto state = requestStateFromRawValue(text);
    if (!state) throw JSONError("member \"" + std::string(key) + "\" is not a request state: " + text);
    return *state;
}

template <typename T>
std::vector<T> requireList(const Json& object, std::string_view key, T (*decode)(const Json&)) {
    const Json& array = json::requireArray(object, key);
    std::vector<T> out;
    out.reserve(array.size());
    for (const Json& element : array) out.push_back(decode(element));
    return out;
}

HostStatus::Open decodeOpen(const Json& value) {
    json::requireObject(value, "open request");
    return {json::requireString(value, "requestId"), json::requireString(value, "notebookId"),
            requireState(value, "state")};
}

HostStatus decodeStatus(const Json& value) {
    const Json& engines = requireObjectMember(value, "engines");
    HostStatus status;
    status.engines = {json::requireBool(engines, "headless"), json::requireBool(engines, "channel")};
    status.open = requireList(value, "open", decodeOpen);
    return status;
}

HostAPI::FolderEntry decodeFolder(const Json& value) {
    json::requireObject(value, "folder entry");
    return {json::requireString(value, "path"), json::requireString(value, "name"), json::requireBool(value, "repo")};
}

RemoteNotebook decodeNotebook(const Json& value) {
    json::requireObject(value, "notebook");
    return {json::requireString(value, "notebookId"), json::requireString(value, "folder"),
            json::requireString(value, "engine"), json::requireString(value, "claudeSessionId"),
            json::requireBool(value, "started")};
}

RemoteRequest decodeRequest(const Json& value) {
    json::requireObject(value, "request");
    return {json::requireString(value, "requestId"), json::requireString(value, "notebookId"),
            json::requireInt64(value, "revision"), requireState(value, "state")};
}

RemoteReply decodeReply(const Json& value) {
    json::requireObject(value, "reply");
    return {json::requireString(value, "requestId"), json::requireInt64(value, "seq"),
            json::requireString(value, "markdown"), json::requireBool(value, "final")};
}

RequestSnapshot decodeSnapshot(const Json& value) {
    RequestSnapshot snapshot;
    snapshot.request = decodeRequest(requireObjectMember(value, "request"));
    if (json::optionalMember(value, "replies")) snapshot.replies = requireList(value, "replies", decodeReply);
    snapshot.status = json::optionalString(value, "status");
    return snapshot;
}

HostAPI::SyncedNotebook decodeSynced(const Json& value) {
    json::requireObject(value, "notebook summary");
    return {json::requireString(value, "notebookId"), json::requireString(value, "title"),
            json::requireString(value, "folder"),     json::requireInt64(value, "pageCount"),
            json::requireInt64(value, "updatedAt"),   json::requireInt64(value, "syncedAt")};
}

std::string jsonBody(const Json& value) {
    try {
        return json::dump(value);
    } catch (const JSONError& error) {
        throw EncodingError(error.what());
    }
}

void requireID(std::string_view id, const char* what) {
    if (!hostclient::isValidID(id)) {
        std::string sentence = std::string(what) + " must be 1 to 64 letters, digits, \"_\" or \"-\".";
        throw TransportError(TransportError::Code::badURL, sentence, sentence);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// HostAPI

HostAPI::HostAPI(std::string baseURL, std::optional<std::string> token, HostSession session)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), session_(session) {}

const HostSession& HostAPI::defaultSession() {
    static const HostSession session{};
    return session;
}

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
           c == ';' || c == '=';
}

// Every byte is a URI character of the given class or a %XX escape.
template <typename Allowed>
bool allURIChars(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !bytes::isHex(text[i + 1]) || !bytes::isHex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> HostAPI::normalise(std::string_view address) {
    std::string text = text::trimWhiteSpace(address);
    if (text.empty()) return std::nullopt;
    if (text.find("://") == std::string::npos) text = "https://" + text;
    while (!text.empty() && text.back() == '/') text.pop_back();

    // Scheme exactly as written, then "//".
    size_t colon = text.find(':');
    std::string_view scheme = std::string_view(text).substr(0, colon);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (text.compare(colon, 3, "://") != 0) return std::nullopt;

    std::string_view rest = std::string_view(text).substr(colon + 3);
    size_t pathStart = rest.find('/');
    std::string_view authority = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);

    // A query or fragment would swallow the paths appended to the base, and
    // user information has no place in a host's address.
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        std::string_view literal = host.substr(1, host.size() - 2);
        if (literal.empty()) return std::nullopt;
        for (unsigned char c : literal)
            if (!(bytes::isHex(static_cast<char>(c)) || c == ':' || c == '.')) return std::nullopt;
    } else {
        size_t portColon = authority.rfind(':');
        if (portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            port = authority.substr(portColon + 1);
        }
        if (!allURIChars(host, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        if (std::stoi(std::string(port)) > 65535) return std::nullopt;
    }
    if (!allURIChars(path, [](unsigned char c) {
            return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
        }))
        return std::nullopt;
    return text;
}

namespace {

hostclient::Request makeRequest(const std::string& baseURL, const std::optional<std::string>& token,
                                const HostSession& session, std::string method, std::string_view path,
                                std::chrono::milliseconds timeout = kCallTimeout) {
    hostclient::Request request;
    request.method = std::move(method);
    request.url = baseURL + std::string(path);
    request.idleTimeout = std::min(timeout, session.requestTimeout);
    request.resourceTimeout = session.resourceTimeout;
    if (token) request.headers.push_back("Authorization: Bearer " + *token);
    return request;
}

}  // namespace

bool HostAPI::answers(std::string_view baseURL, double timeoutSeconds, const HostSession& session,
                      std::stop_token stop) {
    try {
        hostclient::Request request = makeRequest(std::string(baseURL), std::nullopt, session, "GET", "/api/health",
                                                  clampedMilliseconds(timeoutSeconds));
        hostclient::Collector collector;
        hostclient::Transfer transfer(std::move(request));
        transfer.run(collector, stop);
        if (collector.status != 200) return false;
        auto parsed = json::parse(collector.body);
        if (!parsed || !parsed->is_object()) return false;
        auto service = parsed->find("service");
        return service != parsed->end() && service->is_string() && service->get<std::string>() == "scrivlet-host";
    } catch (const std::exception&) {
        return false;
    }
}

std::string HostAPI::pair(std::string_view baseURL, std::string_view code, std::string_view label,
                          const HostSession& session, std::stop_token stop) {
    hostclient::Request request = makeRequest(std::string(baseURL), std::nullopt, session, "POST", "/api/pair");
    request.headers.push_back("Content-Type: application/json");
    request.body = jsonBody(Json{{"code", std::string(code)}, {"label", std::string(label)}});
    std::string body = hostclient::perform(std::move(request), stop);
    return decoding([&] { return json::requireString(replyObject(body), "token"); });
}

HostStatus HostAPI::status(std::stop_token stop) const {
    std::string body = hostclient::perform(makeRequest(baseURL_, token_, session_, "GET", "/api/status"), stop);
    return decoding([&] { return decodeStatus(replyObject(body)); });
}

std::vector<HostAPI::FolderEntry> HostAPI::folders(std::stop_token stop) const {
    std::string body = hostclient::perform(makeRequest(baseURL_, token_, session_, "GET", "/api/folders"), stop);
    return decoding([&] { return requireList(replyObject(body), "folders", decodeFolder); });
}

RemoteNotebook HostAPI::registerNotebook(std::string_view id, std::string_view folder, std::stop_token stop) const {
    requireID(id, "The notebook id");
    auto request = makeRequest(baseURL_, token_, session_, "PUT", "/api/notebooks/" + std::string(id));
    request.headers.push_back("Content-Type: application/json");
    request.body = jsonBody(Json{{"folder", std::string(folder)}, {"engine", "headless"}});
    std::string body = hostclient::perform(std::move(request), stop);
    return decoding([&] { return decodeNotebook(requireObjectMember(replyObject(body), "notebook")); });
}

RequestSnapshot HostAPI::submit(std::string_view requestID, std::string_view notebookID, int64_t revision,
                                std::string_view selection, AskMode mode, std::string_view context,
                                std::string_view png, std::stop_token stop) const {
    std::vector<FormField> fields = {
        {"request_id", std::string(requestID)},
        {"notebook_id", std::string(notebookID)},
        {"revision", std::to_string(revision)},
        {"selection", std::string(selection)},
        {"mode", std::string(rawValue(mode))},
    };
    if (!context.empty()) fields.push_back({"context", std::string(context)});
    MultipartBody form = multipart(fields, {{"snapshot", "page.png", "image/png", std::string(png)}});

    auto request = makeRequest(baseURL_, token_, session_, "POST", "/api/submissions");
    request.headers.push_back("Content-Type: " + form.contentType);
    request.body = std::move(form.body);
    std::string body = hostclient::perform(std::move(request), stop);
    return decoding([&] { return decodeSnapshot(replyObject(body)); });
}

RequestSnapshot HostAPI::request(std::string_view id, std::stop_token stop) const {
    requireID(id, "The request id");
    std::string body =
        hostclient::perform(makeRequest(baseURL_, token_, session_, "GET", "/api/requests/" + std::string(id)), stop);
    return decoding([&] { return decodeSnapshot(replyObject(body)); });
}

RequestSnapshot HostAPI::retry(std::string_view id, std::stop_token stop) const {
    requireID(id, "The request id");
    std::string body = hostclient::perform(
        makeRequest(baseURL_, token_, session_, "POST", "/api/requests/" + std::string(id) + "/retry"), stop);
    return decoding([&] { return decodeSnapshot(replyObject(body)); });
}

RequestState HostAPI::cancel(std::string_view id, std::stop_token stop) const {
    requireID(id, "The request id");
    std::string body = hostclient::perform(
        makeRequest(baseURL_, token_, session_, "POST", "/api/requests/" + std::string(id) + "/cancel"), stop);
    return decoding([&] { return decodeRequest(requireObjectMember(replyObject(body), "request")).state; });
}

void HostAPI::sendDiagnostics(std::string_view text, std::stop_token stop) const {
    auto request = makeRequest(baseURL_, token_, session_, "POST", "/api/diagnostics");
    request.headers.push_back("Content-Type: text/plain; charset=utf-8");
    request.body = hostclient::utf8Prefix(text, 30'000);
    hostclient::perform(std::move(request), stop);
}

std::unique_ptr<HostEventStream> HostAPI::events(int64_t after, EventStreamTimeouts timeouts) const {
    // The stream has a session of its own: only its time-outs and the
    // request's own 60 seconds apply.
    HostSession streamSession{timeouts.idle, timeouts.resource};
    auto request = makeRequest(baseURL_, token_, streamSession, "GET", "/api/events");
    request.headers.push_back("Accept: text/event-stream");
    if (after > 0) request.headers.push_back("Last-Event-ID: " + std::to_string(after));
    return std::make_unique<HostEventStream>(std::move(request));
}

// --- Backup

void HostAPI::syncNotebook(const Notebook& notebook, std::stop_token stop) const {
    requireID(notebook.id, "The notebook id");
    std::string document;
    try {
        document = notebook.encode();
    } catch (const JSONError& error) {
        throw EncodingError(error.what());
    }
    auto request = makeRequest(baseURL_, token_, session_, "PUT", "/api/sync/notebooks/" + notebook.id);
    request.headers.push_back("Content-Type: application/json");
    request.body = std::move(document);
    hostclient::perform(std::move(request), stop);
}

void HostAPI::syncPage(std::string_view notebookID, int64_t page, std::string_view ink,
                       const std::optional<std::string>& image, std::string_view transcript,
                       std::stop_token stop) const {
    requireID(notebookID, "The notebook id");
    std::vector<FormFile> files = {{"ink", "page.drawing", "application/octet-stream", std::string(ink)}};
    if (image) files.push_back({"image", "page.png", "image/png", *image});
    MultipartBody form = multipart({{"transcript", std::string(transcript)}}, files);
    auto request = makeRequest(baseURL_, token_, session_, "PUT",
                               "/api/sync/notebooks/" + std::string(notebookID) + "/pages/" + std::to_string(page));
    request.headers.push_back("Content-Type: " + form.contentType);
    request.body = std::move(form.body);
    hostclient::perform(std::move(request), stop);
}

void HostAPI::syncClipping(std::string_view notebookID, std::string_view id, std::string_view jpeg,
                           std::stop_token stop) const {
    requireID(notebookID, "The notebook id");
    requireID(id, "The clipping id");
    auto request = makeRequest(baseURL_, token_, session_, "PUT",
                               "/api/sync/notebooks/" + std::string(notebookID) + "/clippings/" + std::string(id));
    request.headers.push_back("Content-Type: image/jpeg");
    request.body = std::string(jpeg);
    hostclient::perform(std::move(request), stop);
}

namespace {

// The body, or nothing when the host answers 404.
std::optional<std::string> bytesOrNothing(hostclient::Request request, std::stop_token stop) {
    try {
        return hostclient::perform(std::move(request), stop);
    } catch (const APIError& error) {
        if (error.status == 404) return std::nullopt;
        throw;
    }
}

}  // namespace

std::optional<std::string> HostAPI::restoreClipping(std::string_view notebookID, std::string_view id,
                                                    std::stop_token stop) const {
    requireID(notebookID, "The notebook id");
    requireID(id, "The clipping id");
    return bytesOrNothing(
        makeRequest(baseURL_, token_, session_, "GET",
                    "/api/sync/notebooks/" + std::string(notebookID) + "/clippings/" + std::string(id)),
        stop);
}

std::vector<HostAPI::SyncedNotebook> HostAPI::syncedNotebooks(std::stop_token stop) const {
    std::string body =
        hostclient::perform(makeRequest(baseURL_, token_, session_, "GET", "/api/sync/notebooks"), stop);
    return decoding([&] { return requireList(replyObject(body), "notebooks", decodeSynced); });
}

Notebook HostAPI::restoreNotebook(std::string_view id, std::stop_token stop) const {
    requireID(id, "The notebook id");
    std::string body = hostclient::perform(
        makeRequest(baseURL_, token_, session_, "GET", "/api/sync/notebooks/" + std::string(id)), stop);
    return decoding([&] { return Notebook::decodeOrThrow(body); });
}

std::optional<std::string> HostAPI::restoreInk(std::string_view notebookID, int64_t page,
                                               std::stop_token stop) const {
    requireID(notebookID, "The notebook id");
    return bytesOrNothing(makeRequest(baseURL_, token_, session_, "GET",
                                      "/api/sync/notebooks/" + std::string(notebookID) + "/pages/" +
                                          std::to_string(page) + "/ink"),
                          stop);
}

// --- multipart

MultipartBody HostAPI::multipart(const std::vector<FormField>& fields, const std::vector<FormFile>& files) {
    const std::string boundary = "scrivlet-" + crypto::uuidV4Upper();
    std::string body;
    size_t size = 0;
    for (const FormField& field : fields) size += field.name.size() + field.value.size() + boundary.size() + 64;
    for (const FormFile& file : files)
        size += file.fieldName.size() + file.fileName.size() + file.contentType.size() + file.bytes.size() +
                boundary.size() + 96;
    body.reserve(size + boundary.size() + 8);
    for (const FormField& field : fields) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + field.name + "\"\r\n\r\n";
        body += field.value;
        body += "\r\n";
    }
    for (const FormFile& file : files) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + file.fieldName + "\"; filename=\"" + file.fileName + "\"\r\n";
        body += "Content-Type: " + file.contentType + "\r\n\r\n";
        body += file.bytes;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

}  // namespace scrivlet

namespace {

void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

size_t std::hash<scrivlet::HostAPI::FolderEntry>::operator()(const scrivlet::HostAPI::FolderEntry& entry) const noexcept {
    size_t seed = std::hash<std::string>()(entry.path);
    combine(seed, std::hash<std::string>()(entry.name));
    combine(seed, std::hash<bool>()(entry.repo));
    return seed;
}

size_t std::hash<scrivlet::HostAPI::SyncedNotebook>::operator()(
    const scrivlet::HostAPI::SyncedNotebook& notebook) const noexcept {
    size_t seed = std::hash<std::string>()(notebook.notebookId);
    combine(seed, std::hash<std::string>()(notebook.title));
    combine(seed, std::hash<std::string>()(notebook.folder));
    combine(seed, std::hash<int64_t>()(notebook.pageCount));
    combine(seed, std::hash<int64_t>()(notebook.updatedAt));
    combine(seed, std::hash<int64_t>()(notebook.syncedAt));
    return seed;
}

