#pragma once
// HTTP/1.1 request parsing without a socket: the request record, query and
// percent decoding, the incremental request parser with its head and body
// limits, and the multipart/form-data parser. The connection feeds it bytes;
// the fuzz targets feed it anything.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

using HTTPHeaders = std::map<std::string, std::string>;

struct HTTPRequest {
    std::string method;                       // upper case
    std::string path;                         // before the first "?", not decoded
    std::map<std::string, std::string> query; // decoded; the last occurrence of a key wins
    HTTPHeaders headers;                      // lower-case names, trimmed values
    std::string body;                         // exactly Content-Length bytes
    std::string rawTarget;                    // as received

    // The token after "Bearer " in the authorization header, trimmed; "" when absent.
    std::string bearer() const;

    // What the server's owner found out about the sender from the head (whose
    // token it carries, say), kept with the request from the head check to
    // the handler so that each finding is made once. The server carries it
    // and never reads it.
    mutable std::optional<uint64_t> standing;
};

struct FormPart {
    std::string name;                    // "" when the part's head gives none
    std::optional<std::string> filename;
    std::string data;

    // data as UTF-8, ill-formed bytes replaced.
    std::string text() const;
};

// The parts of a multipart/form-data body in order, or nothing when the body
// cannot be read. An empty list is a valid result.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view contentType);

// Percent-decoding; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);
// The query text after "?": pieces split at "&", keys and values decoded.
std::map<std::string, std::string> parseQuery(std::string_view query);

enum class HTTPParseStatus {
    incomplete,       // no blank line yet: wait for more bytes
    awaitingBody,     // head complete, body still short
    complete,         // a whole request: `request`, `consumed` bytes
    headersTooLarge,  // 431
    malformed,        // 400
    tooLarge,         // 413
    lengthRequired,   // 411: chunked bodies are not read
};

struct HTTPParseResult {
    HTTPParseStatus status = HTTPParseStatus::incomplete;
    bool headRequest = false;      // known once the head is parsed
    bool expectsContinue = false;  // awaitingBody: the head asked for 100-continue
    size_t consumed = 0;           // complete: bytes of head and body
    HTTPRequest request;           // complete
};

// Finds one request at the start of a connection's unconsumed bytes. Between
// calls it remembers how far the head has been searched and, while a body
// arrives, the parsed head, so bytes trickling in cost linear time overall.
class HTTPRequestParser {
public:
    static constexpr size_t maxUnterminatedHeadBytes = 65536;

    explicit HTTPRequestParser(int64_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

    // buffer: every unconsumed byte, that is the previous call's bytes plus any
    // new ones. After `complete` the caller drops `consumed` bytes; the parser
    // has already forgotten that request.
    HTTPParseResult parse(std::string_view buffer);
    void reset();
    // A whole head has been parsed and its body is still short.
    bool hasHead() const { return head_.has_value(); }
    // After `awaitingBody`: the request as far as its head goes (no body).
    HTTPRequest headOnly() const;

private:
    struct Head {
        std::string method;
        std::string target;
        HTTPHeaders headers;
        int64_t contentLength = 0;
        size_t bodyStart = 0;
        bool expectsContinue = false;
    };

    int64_t maxBodyBytes_;
    size_t searchedUpTo_ = 0;
    std::optional<Head> head_;
};

}  // namespace scrivlet
