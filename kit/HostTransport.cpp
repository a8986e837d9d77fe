/*
 * Carries one HTTP request over libcurl and turns its end into a status and body or a thrown
 * error, next to helpers for ids, JSON keys and text length. perform moves a Request into a
 * Transfer and runs it into a Collector. The constructor checks the URL before it takes a channel
 * for that origin, run drives the channel on the calling thread, and the destructor hands the
 * channel back to the pool after a clean end. libcurl's callbacks share one Impl with run: they
 * pass the answer to the receiver and move the clock that silence is measured from.
 */
#include "kit/HostTransport.h"

#include "kit/HostConnections.h"
#include "platform/Text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace scrivlet {
namespace hostclient {

// ---------------------------------------------------------------------------
// Wire helpers

bool isValidID(std::string_view id) {
    // 64 bytes pass and 65 do not; an empty id is refused as well.
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        // Spelled-out ASCII ranges keep the locale out of the test. "/", ".", "%" and bytes above
        // 0x7F all fail, so an id that passes can stand in a URL path without escaping.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Joins the parts between inner underscores and keeps the outer ones: "notebook_id" gives
// "notebookId" and "_page_count_" gives "_pageCount_". A key without an inner underscore comes
// back untouched, capitals included, while "notebook_ID" is recased to "notebookId".
std::string convertFromSnakeCase(std::string_view key) {
    size_t first = key.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(key);
    size_t last = key.find_last_not_of('_');
    std::string_view core = key.substr(first, last - first + 1);
    if (core.find('_') == std::string_view::npos) return std::string(key);

    // Shifts ASCII letters alone, so the bytes of a multi-byte UTF-8 character pass through
    // unchanged.
    auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    auto upper = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    std::string out(key.substr(0, first));
    bool firstComponent = true;
    size_t at = 0;
    while (at <= core.size()) {
        size_t end = core.find('_', at);
        if (end == std::string_view::npos) end = core.size();
        std::string_view component = core.substr(at, end - at);
        // A doubled underscore yields an empty component that adds nothing: "a__b" becomes "aB".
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
            // Two keys may convert to one name, as "a_b" and "aB" do; the one met first in
            // iteration stays and the later one is dropped.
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

// Same result as the copying overload, but values are moved, so large strings are not duplicated.
// The argument is left gutted and must not be read afterwards.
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

// Repair comes before measuring, so maxBytes limits the repaired text, whose length may differ
// from the input's, and the cut below can rely on well-formed characters.
std::string utf8Prefix(std::string_view text, size_t maxBytes) {
    std::string valid = text::isValidUTF8(text) ? std::string(text) : text::repairUTF8(text);
    if (valid.size() <= maxBytes) return valid;
    // valid[cut] is the first byte to be dropped. If it is a continuation byte the cut would split
    // a character, so it moves back to that character's lead byte. With "aé" (61 C3 A9) and a
    // limit of 2, valid[2] is A9, cut becomes 1 and "a" remains.
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
    valid.resize(cut);
    return valid;
}

// ---------------------------------------------------------------------------
// Transfer

namespace {

// Must run before the first handle is made. Threads that arrive together wait here until the one
// initialisation has finished.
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
        // This group also decides which failures run may send a second time, so a code added here
        // widens the resend as well as changing the error's kind.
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
        // CURLE_OK lands here too, which lets run pass any result through codeFor without testing
        // for success first.
        default:
            return Code::unknown;
    }
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
    for (const std::string& header : headers) {
        // The length test comes first so that the index of the colon is within the header. A match
        // needs the colon right after the name, in any letter case.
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

// Kept on the heap so that the addresses libcurl holds, such as the error buffer and the
// callbacks' user pointer, stay put for the whole exchange.
struct Transfer::Impl {
    Request request;
    std::unique_ptr<Channel> channel;
    // Both handles are borrowed from channel, which owns and frees them.
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    bool keepChannel = false;  // the exchange ended cleanly
    int attempts = 0;          // times the request was about to go out
    bool refusedRepeat = false;

    Receiver* receiver = nullptr;
    // Once set, the callbacks no longer call the receiver, and run reports the stop instead of
    // libcurl's error.
    bool stoppedByReceiver = false;
    bool replyStarted = false;  // some byte of the answer has arrived
    bool headEnded = false;     // the final head's blank line has arrived
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;

    void touch() { lastActivity = std::chrono::steady_clock::now(); }

    // Any return other than the full length makes libcurl fail the transfer; that is how a
    // receiver's false ends the exchange early.
    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        size_t length = size * count;
        self->touch();
        self->replyStarted = true;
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
        self->replyStarted = true;
        std::string_view line(data, length);
        if (line != "\r\n" && line != "\n") return length;
        // The end of one header block: skip interim (1xx) answers.
        long status = 0;
        curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
        // A 100 followed by a 200 brings two blank lines; the first leaves headEnded false, and
        // the receiver hears of the 200 alone.
        if (status >= 100 && status < 200) return length;
        self->headEnded = true;
        if (self->stoppedByReceiver) return 0;
        if (!self->receiver->response(static_cast<int>(status))) {
            self->stoppedByReceiver = true;
            return 0;
        }
        return length;
    }

    // Called each time the request is about to go out. libcurl sends it again
    // by itself, on a fresh connection, when a kept one closed before any
    // byte of the answer arrived; only a request safe to repeat may go.
    static int onPrerequest(void* user, char*, char*, int, int) {
        auto* self = static_cast<Impl*>(user);
        // The first sending counts 1 and goes out. A second counts 2 and goes out only if the
        // request is repeatable; otherwise refusedRepeat lets run tell this abort apart from
        // others.
        if (++self->attempts > 1 && !self->request.repeatable) {
            self->refusedRepeat = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Covers traffic the other callbacks do not see, above all an upload in progress. libcurl also
    // calls this when nothing has moved, so only a changed counter counts as activity.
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
    // Without flags the parser demands a scheme, so a bare "mac.local" fails here as badURL.
    CURLUcode parsed = curl_url_set(url, CURLUPART_URL, d.request.url.c_str(), 0);
    auto part = [&](CURLUPart which, unsigned int flags = 0) {
        std::string text;
        if (char* got = nullptr; parsed == CURLUE_OK && curl_url_get(url, which, &got, flags) == CURLUE_OK) {
            text = got;
            curl_free(got);
        }
        return text;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    const std::string origin =
        scheme + "://" + part(CURLUPART_HOST) + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    curl_url_cleanup(url);
    if (parsed != CURLUE_OK) throw TransportError(TransportError::Code::badURL, curl_url_strerror(parsed));
    if (scheme != "http" && scheme != "https")
        throw TransportError(TransportError::Code::badURL, "only http and https addresses are used");

    // Without a pool the channel serves this one exchange, and its connection closes with it.
    d.channel = d.request.connections ? d.request.connections->take(origin) : std::make_unique<Channel>();
    d.easy = d.channel->easy;
    d.multi = d.channel->multi;
    CURL* e = d.easy;
    curl_easy_setopt(e, CURLOPT_URL, d.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx status reaches the receiver like any other answer, and
    // perform throws it as an APIError.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d.errorBuffer);
    // At least 1 ms, because libcurl reads 0 as its own default connect time-out.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, d.request.idleTimeout.count())));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &d);
    // libcurl calls onProgress only while this is 0.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::onPrerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &d);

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
        // POST sets up the sending of a body for whatever method is used; CURLOPT_CUSTOMREQUEST
        // below then changes only the word in the request line.
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl keeps this pointer without copying. `body` above is a temporary that ends with
        // this block, so the pointer has to come from d.request, which lives as long as the
        // transfer. The explicit size lets the body hold zero bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, d.request.body ? d.request.body->data() : "");
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!hasHeader(headers, "Content-Type")) headers.push_back("Content-Type:");
    }
    for (const std::string& header : headers) {
        curl_slist* next = curl_slist_append(d.headers, header.c_str());
        // A failed append leaves the old list intact. It is freed here because the destructor does
        // not run when the constructor throws.
        if (!next) {
            curl_slist_free_all(d.headers);
            throw TransportError(TransportError::Code::unknown, "out of memory");
        }
        d.headers = next;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, d.headers);
}

Transfer::~Transfer() {
    if (!impl_) return;
    Impl& d = *impl_;
    // The order matters: detach the handle, reset its options, free the header list they pointed
    // to, and only then give the channel to the pool, where another thread may take it at once.
    // The reset leaves the open connection in place.
    curl_multi_remove_handle(d.multi, d.easy);
    // No option may point into this exchange once it is over.
    curl_easy_reset(d.easy);
    curl_slist_free_all(d.headers);
    if (d.keepChannel && d.request.connections) d.request.connections->keep(std::move(d.channel));
}

// May be called from another thread while run is polling. A wake-up that comes just before the
// poll is not lost; the next poll returns at once.
void Transfer::wake() noexcept { curl_multi_wakeup(impl_->multi); }

Transfer::End Transfer::run(Receiver& receiver, std::stop_token stop) {
    using namespace std::chrono;
    using Code = TransportError::Code;
    Impl& d = *impl_;
    d.receiver = &receiver;
    d.stoppedByReceiver = false;
    d.replyStarted = false;
    d.headEnded = false;
    d.keepChannel = false;
    d.attempts = 0;
    d.refusedRepeat = false;

    const auto started = steady_clock::now();
    d.touch();
    const auto idle = std::max(d.request.idleTimeout, milliseconds(0));
    const auto resource = std::max(d.request.resourceTimeout, milliseconds(0));

    // Registered before the check below, so a stop is either seen there or wakes the poll; none
    // can fall in between.
    std::stop_callback wakeOnStop(stop, [this] { wake(); });
    if (stop.stop_requested()) throw TransportError(Code::cancelled);

    // Takes the easy handle off the multi handle on every way out, thrown errors included.
    struct Detach {
        Impl& d;
        ~Detach() { curl_multi_remove_handle(d.multi, d.easy); }
    } detach{d};
    // Drives the exchange to its end; its result, or CURLE_OK when the receiver stopped it.
    auto exchange = [&]() -> CURLcode {
        CURLMcode added = curl_multi_add_handle(d.multi, d.easy);
        if (added != CURLM_OK) throw TransportError(Code::unknown, curl_multi_strerror(added));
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
            auto wait =
                std::min(duration_cast<milliseconds>(idle - quiet), duration_cast<milliseconds>(resource - age));
            // The cast drops fractions, so 0.6 ms left would become 0 and spin; the added
            // millisecond makes it 1. With 20,000 ms left the wait is capped at 1000, and the
            // limits are looked at again each second.
            wait = std::clamp(wait + milliseconds(1), milliseconds(1), milliseconds(1000));
            CURLMcode polled = curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
            if (polled != CURLM_OK) throw TransportError(Code::unknown, curl_multi_strerror(polled));
            if (stop.stop_requested()) throw TransportError(Code::cancelled);
        }
        CURLcode result = CURLE_OK;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(d.multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == d.easy) result = message->data.result;
        }
        return d.stoppedByReceiver ? CURLE_OK : result;
    };

    CURLcode result = exchange();
    // libcurl sends again by itself only for some of the ways a kept
    // connection ends under a request: not while the request is still going
    // out, nor for an HTTP/2 stream cut by the connection's close. Any other
    // end of a kept connection before a byte of an answer came back gets the
    // same once, on a fresh connection. The moment reads differently by
    // protocol and libcurl version (7.88 says CURLE_PARTIAL_FILE for the
    // HTTP/2 stream, later ones CURLE_HTTP2_STREAM), so every code of a lost
    // connection counts.
    long connects = -1;
    curl_easy_getinfo(d.easy, CURLINFO_NUM_CONNECTS, &connects);
    // connects == 0 means a kept connection was reused. A new connection that fails is not tried
    // again, nor is an exchange of which any answer byte has arrived.
    if (codeFor(result) == Code::networkConnectionLost && connects == 0 && !d.replyStarted &&
        d.request.repeatable) {
        // A finished handle has to be removed before it can be added again. `started` is not
        // reset, so both tries share one resourceTimeout.
        curl_multi_remove_handle(d.multi, d.easy);
        curl_easy_setopt(d.easy, CURLOPT_FRESH_CONNECT, 1L);
        d.errorBuffer[0] = 0;
        result = exchange();
    }
    if (d.stoppedByReceiver) return End::stoppedByReceiver;

    if (result == CURLE_ABORTED_BY_CALLBACK && d.refusedRepeat)
        throw TransportError(Code::networkConnectionLost,
                             "the kept connection closed before an answer; the request may have been acted on, "
                             "so it was not sent again");
    if (result != CURLE_OK) {
        std::string detail = d.errorBuffer[0] ? std::string(d.errorBuffer) : std::string(curl_easy_strerror(result));
        throw TransportError(codeFor(result), std::move(detail));
    }
    // libcurl ends a connection closed inside the head without an error; the
    // status line alone is no answer.
    if (!d.headEnded)
        throw TransportError(Code::networkConnectionLost, "the connection closed before the reply's head ended");
    // Reached only by a complete exchange. A time-out, cancellation, error or receiver's stop
    // leaves this false, and the channel is closed rather than reused half-read.
    d.keepChannel = true;
    return End::completed;
}

// ---------------------------------------------------------------------------
// perform

bool Collector::response(int code) {
    status = code;
    return true;
}

bool Collector::data(std::string_view bytes) {
    body.append(bytes);
    return true;
}

namespace {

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
            // The first text may already be set when the second one throws, so both are cleared.
            code.reset();
            message.reset();
        }
    }
    std::string number = std::to_string(status);
    // Each text falls back on its own. A 503 whose body is not a JSON object gives "http_503" and
    // "The Mac answered with an error (503)."
    return APIError(status, code ? *code : "http_" + number,
                    message ? *message : "The Mac answered with an error (" + number + ").");
}

}  // namespace

std::string perform(Request request, std::stop_token stop) {
    Collector collector;
    Transfer transfer(std::move(request));
    transfer.run(collector, stop);
    // Errors thrown by run pass straight through. A refusal is still a completed exchange, so its
    // connection is kept for the next call.
    if (collector.status >= 200 && collector.status <= 299) return std::move(collector.body);
    throw refusal(collector.status, collector.body);
}

}  // namespace hostclient
}  // namespace scrivlet
