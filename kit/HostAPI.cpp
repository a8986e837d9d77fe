/*
 * Turns typed calls into HTTP requests to a host server and its JSON replies into typed values. A
 * member function checks the ids it puts in the path, has makeRequest apply the base URL, token
 * and session limits, adds a body if needed, and sends the result through hostclient::perform.
 * Replies that carry data are read inside decoding(), which runs the small decode functions over
 * an object with converted keys. Failures leave as exceptions, except that answers() returns false
 * and the clipping and ink restores return nothing on 404. The base URL is joined to paths as
 * plain text, so it has to be in the form normalise() returns.
 */
#include "kit/HostAPI.h"

#include "kit/EventStream.h"
#include "kit/HostTransport.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Scheduler.h"
#include "platform/Text.h"

#include <algorithm>

namespace scrivlet {

// ---------------------------------------------------------------------------
// Errors

APIError::APIError(int status, std::string code, std::string message)
    : status(status), code(std::move(code)), message(std::move(message)) {}

namespace {

// Gives the fallback wording used by the TransportError constructor when the caller supplies no
// message of its own.
const char* sentenceFor(TransportError::Code code) {
    using Code = TransportError::Code;
    // There is no default label, so a compiler can warn when a new code is added without a
    // sentence. The unknown code breaks out to the general sentence at the end.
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

// The base class is initialised first, from the parameters rather than the members of the same
// name, so detail is still intact until its own initialiser moves it. An empty message selects the
// sentence for the code.
TransportError::TransportError(Code code, std::string detail, std::string message)
    : std::runtime_error(message.empty() ? std::string(sentenceFor(code)) : message),
      code(code),
      detail(std::move(detail)) {}

// ---------------------------------------------------------------------------
// Decoding of reply records

namespace {

using hostclient::convertKeysFromSnakeCase;

// The default time limit of makeRequest. It acts as a ceiling, because a session with a shorter
// request time-out wins.
constexpr std::chrono::milliseconds kCallTimeout{60'000};

// Runs a decoder; JSON errors become DecodingError.
template <typename F>
auto decoding(F&& decode) -> decltype(decode()) {
    // The decode helpers below throw JSONError, so they have to run inside this wrapper for
    // callers to see a DecodingError. The lambda is run at once, which is why callers can capture
    // the local body by reference.
    try {
        return decode();
    } catch (const JSONError& error) {
        throw DecodingError(std::string("The data couldn't be read: ") + error.what());
    }
}

// The reply body as a snake_case-converted JSON object.
Json replyObject(std::string_view body) {
    // A parse failure comes back as an empty result and not as a JSONError, so both checks throw
    // DecodingError directly.
    auto parsed = json::parse(body);
    if (!parsed) throw DecodingError("The data couldn't be read because it isn't valid JSON.");
    if (!parsed->is_object()) throw DecodingError("The data couldn't be read because it isn't a JSON object.");
    // The decoders look up camelCase names, so a reply's "request_id" has to become "requestId"
    // before any of them runs.
    return convertKeysFromSnakeCase(std::move(*parsed));
}

// Returns a reference into object, so the object must outlive every use of the result.
const Json& requireObjectMember(const Json& object, std::string_view key) {
    const Json& member = json::requireMember(object, key);
    if (!member.is_object()) throw JSONError("member \"" + std::string(key) + "\" is not an object");
    return member;
}

// A state text this program does not know fails the whole reply instead of being mapped to some
// default state.
RequestState requireState(const Json& object, std::string_view key) {
    std::string text = json::requireString(object, key);
    auto state = requestStateFromRawValue(text);
    if (!state) throw JSONError("member \"" + std::string(key) + "\" is not a request state: " + text);
    return *state;
}

// Decodes the elements in array order and deduces T from the decoder passed in. One bad element
// throws and discards the whole list; an empty array gives an empty vector.
template <typename T>
std::vector<T> requireList(const Json& object, std::string_view key, T (*decode)(const Json&)) {
    const Json& array = json::requireArray(object, key);
    std::vector<T> out;
    out.reserve(array.size());
    for (const Json& element : array) out.push_back(decode(element));
    return out;
}

// The braces fill the struct by position. Both ids are strings, so swapping them, or reordering
// the fields of the struct, would still compile and silently mix them up. The same holds for the
// other decoders written this way.
HostStatus::Open decodeOpen(const Json& value) {
    json::requireObject(value, "open request");
    return {json::requireString(value, "requestId"), json::requireString(value, "notebookId"),
            requireState(value, "state")};
}

// Both engine flags are required, and as two booleans filled by position they must stay in the
// order headless, channel.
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

// Only "request" is required. A snapshot without "replies" keeps the list it was constructed with,
// while a "replies" member holding a malformed entry still fails the decode.
RequestSnapshot decodeSnapshot(const Json& value) {
    RequestSnapshot snapshot;
    snapshot.request = decodeRequest(requireObjectMember(value, "request"));
    if (json::optionalMember(value, "replies")) snapshot.replies = requireList(value, "replies", decodeReply);
    snapshot.status = json::optionalString(value, "status");
    return snapshot;
}

// The page count and the two times are all 64-bit integers filled by position, so the compiler
// would not notice if they changed places.
HostAPI::SyncedNotebook decodeSynced(const Json& value) {
    json::requireObject(value, "notebook summary");
    return {json::requireString(value, "notebookId"), json::requireString(value, "title"),
            json::requireString(value, "folder"),     json::requireInt64(value, "pageCount"),
            json::requireInt64(value, "updatedAt"),   json::requireInt64(value, "syncedAt")};
}

// Serialising can fail on the caller's own text, for example when it is not valid UTF-8. That is
// reported as EncodingError, which keeps it apart from a bad reply.
std::string jsonBody(const Json& value) {
    try {
        return json::dump(value);
    } catch (const JSONError& error) {
        throw EncodingError(error.what());
    }
}

// Ids are pasted into the URL path without escaping, so a "/" or "?" in one would address
// something else. Callers run this before building the request, so a bad id fails without any
// network traffic. The same sentence serves as both detail and message.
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

// The session is built on the first call, and C++ guarantees that this happens once even when
// several threads arrive together.
const HostSession& HostAPI::defaultSession() {
    // Never destroyed: a call still running on another thread at exit keeps its connections.
    static const HostSession* session = new HostSession{};
    return *session;
}

namespace {

// Together with isSubDelim this forms the character classes for hosts and paths. "%" is in
// neither, because allURIChars handles escapes itself.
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
            // Both hex digits must lie inside the text. In "a%2" the escape starts at index 1 and
            // would need index 3, which equals the size, so it is refused.
            if (i + 2 >= text.size() || !bytes::isHex(text[i + 1]) || !bytes::isHex(text[i + 2])) return false;
            // Steps over the two digits; the loop's own increment then passes the last of them. In
            // "a%2Fb" the index goes from 1 to 3 and the next round looks at "b".
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns the address as a base URL without a trailing slash, ready for paths that begin with one,
// or nothing when it is unusable. A bare "host:8080/" gains the https scheme and loses its slash.
// Apart from that and the trimmed white space the text is returned as typed, with escapes left
// undecoded.
std::optional<std::string> HostAPI::normalise(std::string_view address) {
    std::string text = text::trimWhiteSpace(address);
    if (text.empty()) return std::nullopt;
    // This has to come before the search for the first colon, otherwise the colon of "host:8080"
    // would be taken for the end of a scheme.
    if (text.find("://") == std::string::npos) text = "https://" + text;
    while (!text.empty() && text.back() == '/') text.pop_back();

    // Scheme exactly as written, then "//".
    size_t colon = text.find(':');
    // The colon is always found, since the text contained "://" and only slashes were removed from
    // its end. The comparison below is case-sensitive, so "HTTP" is refused.
    std::string_view scheme = std::string_view(text).substr(0, colon);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (text.compare(colon, 3, "://") != 0) return std::nullopt;

    // The views from here on point into text, which must not be modified until the checks are
    // done.
    std::string_view rest = std::string_view(text).substr(colon + 3);
    size_t pathStart = rest.find('/');
    std::string_view authority = rest.substr(0, pathStart);
    // The test for npos is needed because substr throws when its start lies beyond the end,
    // whereas a length of npos, as used for the authority, just means the rest.
    std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);

    // A query or fragment would swallow the paths appended to the base, and
    // user information has no place in a host's address.
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 literal has colons of its own, so the port separator is looked for only
    // after the closing bracket.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            // Only a port may follow the bracket, so "]x" is refused.
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        std::string_view literal = host.substr(1, host.size() - 2);
        if (literal.empty()) return std::nullopt;
        for (unsigned char c : literal)
            if (!(bytes::isHex(static_cast<char>(c)) || c == ':' || c == '.')) return std::nullopt;
    } else {
        // Splits at the last colon. With "a:b:80" the host becomes "a:b", which then fails because
        // a colon is not in the allowed host class.
        size_t portColon = authority.rfind(':');
        if (portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            port = authority.substr(portColon + 1);
        }
        if (!allURIChars(host, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty()) {
        // The limit of five digits comes before the conversion so that std::stoi cannot overflow.
        // "70000" passes this test and is refused by the range check that follows.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        if (std::stoi(std::string(port)) > 65535) return std::nullopt;
    }
    // Paths may also hold ":", "@" and the "/" between segments, which are not accepted in a host
    // name.
    if (!allURIChars(path, [](unsigned char c) {
            return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
        }))
        return std::nullopt;
    return text;
}

namespace {

// Common start of the requests in this class. Headers and body are added by the caller afterwards.
// It copies what it needs from the session, so a temporary session is fine.
hostclient::Request makeRequest(const std::string& baseURL, const std::optional<std::string>& token,
                                const HostSession& session, std::string method, std::string_view path,
                                std::chrono::milliseconds timeout = kCallTimeout) {
    hostclient::Request request;
    request.method = std::move(method);
    request.url = baseURL + std::string(path);
    // The shorter limit wins: a 2-second probe on a 30-second session waits 2 seconds, and a
    // default call on a 300-second session waits 60.
    request.idleTimeout = std::min(timeout, session.requestTimeout);
    request.resourceTimeout = session.resourceTimeout;
    request.connections = session.connections;
    // GET and PUT have the same effect when sent twice, so they are marked as repeatable. A POST
    // is not, unless its caller sets the flag afterwards as submit() does.
    request.repeatable = request.method == "GET" || request.method == "PUT";
    if (token) request.headers.push_back("Authorization: Bearer " + *token);
    return request;
}

}  // namespace

// Probes for a host without a token. Time-outs, refused connections and unreadable answers all
// count as no, so callers need not catch standard exceptions.
bool HostAPI::answers(std::string_view baseURL, double timeoutSeconds, const HostSession& session,
                      std::stop_token stop) {
    try {
        hostclient::Request request = makeRequest(std::string(baseURL), std::nullopt, session, "GET", "/api/health",
                                                  clampedMilliseconds(timeoutSeconds));
        // Runs the transfer directly instead of through perform, so that the status code can be
        // inspected here.
        hostclient::Collector collector;
        hostclient::Transfer transfer(std::move(request));
        transfer.run(collector, stop);
        if (collector.status != 200) return false;
        auto parsed = json::parse(collector.body);
        if (!parsed || !parsed->is_object()) return false;
        // The service name must match as well, since some other web server might also answer 200
        // with JSON on this path.
        auto service = parsed->find("service");
        return service != parsed->end() && service->is_string() && service->get<std::string>() == "scrivlet-host";
    } catch (const std::exception&) {
        return false;
    }
}

// Exchanges a pairing code for a token. The request carries no Authorization header because the
// caller has no token yet; the new one is returned, not stored.
std::string HostAPI::pair(std::string_view baseURL, std::string_view code, std::string_view label,
                          const HostSession& session, std::stop_token stop) {
    hostclient::Request request = makeRequest(std::string(baseURL), std::nullopt, session, "POST", "/api/pair");
    request.headers.push_back("Content-Type: application/json");
    // A tablet keyboard may type the code in its own script's digits; the
    // host reads ASCII ones. Text that is not UTF-8 goes as it is, and the
    // body writer refuses it.
    std::string sent = text::isValidUTF8(code) ? text::asciiDigits(code) : std::string(code);
    request.body = jsonBody(Json{{"code", std::move(sent)}, {"label", std::string(label)}});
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

// The id travels in the path and the folder in the body. The engine sent is always "headless",
// while the returned record holds whatever engine the host reports.
RemoteNotebook HostAPI::registerNotebook(std::string_view id, std::string_view folder, std::stop_token stop) const {
    requireID(id, "The notebook id");
    auto request = makeRequest(baseURL_, token_, session_, "PUT", "/api/notebooks/" + std::string(id));
    request.headers.push_back("Content-Type: application/json");
    request.body = jsonBody(Json{{"folder", std::string(folder)}, {"engine", "headless"}});
    std::string body = hostclient::perform(std::move(request), stop);
    // The temporary object from replyObject lives until the end of this expression, which keeps
    // the reference from requireObjectMember valid. Storing that reference in a local would leave
    // it dangling.
    return decoding([&] { return decodeNotebook(requireObjectMember(replyObject(body), "notebook")); });
}

// Sends the question and the page picture as one multipart form and returns the host's first
// snapshot of the request. Because the request is marked repeatable, the same id must stay with
// the same submission.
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
    // An empty context is left out entirely, so the host sees no such field instead of a blank
    // one.
    if (!context.empty()) fields.push_back({"context", std::string(context)});
    MultipartBody form = multipart(fields, {{"snapshot", "page.png", "image/png", std::string(png)}});

    auto request = makeRequest(baseURL_, token_, session_, "POST", "/api/submissions");
    // The host answers a repeat of the same request id as a duplicate.
    request.repeatable = true;
    // The header must come from the same multipart() call as the body, because each call makes a
    // new boundary.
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

// Unlike submit(), this POST keeps the flag makeRequest gave it and is not marked repeatable.
RequestSnapshot HostAPI::retry(std::string_view id, std::stop_token stop) const {
    requireID(id, "The request id");
    std::string body = hostclient::perform(
        makeRequest(baseURL_, token_, session_, "POST", "/api/requests/" + std::string(id) + "/retry"), stop);
    return decoding([&] { return decodeSnapshot(replyObject(body)); });
}

// Returns the state the host reports after the call, which callers should use instead of assuming
// the request ended as cancelled.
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
    // The reply body is ignored, but a failure still throws, as it does in the sync calls below.
    hostclient::perform(std::move(request), stop);
}

std::unique_ptr<HostEventStream> HostAPI::events(int64_t after, EventStreamTimeouts timeouts) const {
    // The stream has a session of its own: only its time-outs and the
    // request's own 60 seconds apply, and it keeps no connection (the
    // stream's closes with it).
    HostSession streamSession{timeouts.idle, timeouts.resource, nullptr};
    // makeRequest still applies its 60-second ceiling, so an idle limit of 90 seconds becomes 60
    // here, while a shorter one is kept.
    auto request = makeRequest(baseURL_, token_, streamSession, "GET", "/api/events");
    request.headers.push_back("Accept: text/event-stream");
    // Last-Event-ID is the standard way to resume an event stream after a known event. Zero or
    // less means there is no such event, so the header is omitted.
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

// The ink and the transcript are sent every time, even when empty. The picture is a separate part
// that is left out when there is none. The page number needs no check like the id's, since an
// integer cannot break the path.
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
        // Only a 404 means that nothing is stored. Other statuses are rethrown, so a caller does
        // not mistake a failing host for a missing backup.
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
    // Decodes the raw body without replyObject, so the notebook document keeps its keys exactly as
    // the host sent them. syncNotebook likewise uploads the notebook's own encoding unchanged.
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
    // The boundary is random for each call, because the contents are not searched for it and must
    // not contain it.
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
        // The empty line ends the part's headers; whatever follows is content.
        body += "Content-Disposition: form-data; name=\"" + field.name + "\"\r\n\r\n";
        body += field.value;
        // This line break belongs to the next delimiter, not to the value, so the receiver does
        // not see it as part of the field.
        body += "\r\n";
    }
    for (const FormFile& file : files) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + file.fieldName + "\"; filename=\"" + file.fileName + "\"\r\n";
        body += "Content-Type: " + file.contentType + "\r\n\r\n";
        // The bytes go in unencoded. The string carries its length, so zero bytes inside a picture
        // are kept.
        body += file.bytes;
        body += "\r\n";
    }
    // The two dashes after the boundary mark the end of the form. With no fields or files this
    // line is the whole body.
    body += "--" + boundary + "--\r\n";
    return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

}  // namespace scrivlet

namespace {

// Folds one more hash into the seed. The shifts make the result depend on order, and two equal
// values do not simply cancel out as they would with a bare exclusive or.
void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

// Equal entries must have equal hashes, so only fields that equality also compares may be mixed in
// here.
size_t std::hash<scrivlet::HostAPI::FolderEntry>::operator()(const scrivlet::HostAPI::FolderEntry& entry) const noexcept {
    size_t seed = std::hash<std::string>()(entry.path);
    combine(seed, std::hash<std::string>()(entry.name));
    combine(seed, std::hash<bool>()(entry.repo));
    return seed;
}

// The same rule applies to this hash. Both times are included, so a summary hashes differently
// once the notebook has been synced again at a later time.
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

