/*
 * Turns a connection's bytes into requests, and form bodies into parts. parse() searches for the
 * blank line, builds and checks the head, then keeps it in head_ and returns early until the
 * buffer holds the whole body. Offsets in head_ count from the start of the buffer, so no bytes
 * may be dropped from its front before a request completes. Multipart parsing keeps no state
 * between calls and works on a body already received.
 */
#include "host/HTTPParsing.h"

#include "platform/Bytes.h"
#include "platform/Text.h"

#include <utility>

namespace scrivlet {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view headTerminator = "\r\n\r\n";

std::string lowercased(std::string_view text) {
    if (!bytes::isASCII(text)) return text::lowercaseCodePoints(text);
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

// The result is a view into text, so text must outlive it.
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
            // The tail is pushed even when empty, so the result has at least one piece and parse()
            // may call lines.front() on an empty head.
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        // separator must not be empty, or start would never advance.
        start = at + separator.size();
    }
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
        // Two characters must follow the percent sign: for "a%4", i is 1 and 1 + 2 reaches the
        // size 3, so it is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = bytes::hexValue(text[i + 1]);
        int low = bytes::hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the whole result because one character may span several escapes: %C3%A9 gives the
    // bytes 195 and 169, valid only together.
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> result;
    for (std::string_view piece : bytes::splitDroppingEmpty(query, '&')) {
        size_t equals = piece.find('=');
        // Without "=", equals is npos and substr takes the whole piece, so "flag" becomes a key
        // with an empty value.
        std::string_view rawKey = piece.substr(0, equals);
        std::string_view rawValue = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        std::string key = percentDecode(rawKey).value_or(std::string(rawKey));
        std::string spaced(rawValue);
        // Plus signs turn into spaces before decoding, so an escaped plus survives: "a+b%2Bc"
        // becomes "a b+c".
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
    // Both go together: searchedUpTo_ is an offset into a buffer whose front the caller drops
    // after a complete request.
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
    // Copied, not moved: parse() still needs head_ when the body arrives.
    request.headers = head_->headers;
    request.rawTarget = head_->target;
    return request;
}

HTTPParseResult HTTPRequestParser::parse(std::string_view buffer) {
    HTTPParseResult result;
    if (!head_) {
        size_t end = bytes::find(buffer, searchedUpTo_, headTerminator);
        // With 100 bytes and no match, the next search starts at 97, since a terminator starting
        // at 96 or before would already have been found.
        if (end == std::string_view::npos) {
            // The terminator may straddle this read and the next.
            searchedUpTo_ = buffer.size() > 3 ? buffer.size() - 3 : 0;
            result.status = buffer.size() > maxUnterminatedHeadBytes ? HTTPParseStatus::headersTooLarge
                                                                     : HTTPParseStatus::incomplete;
            return result;
        }
        std::string headText = text::repairUTF8(buffer.substr(0, end));
        std::vector<std::string_view> lines = splitAll(headText, crlf);
        // Empty pieces are dropped, so repeated spaces between the fields make no difference;
        // anything after the method and target, such as the version, is ignored.
        std::vector<std::string_view> requestLine = bytes::splitDroppingEmpty(lines.front(), ' ');
        if (requestLine.size() < 2) {
            result.status = HTTPParseStatus::malformed;
            return result;
        }
        Head head;
        head.method = std::string(requestLine[0]);
        head.target = std::string(requestLine[1]);
        // Counted in the buffer, not in headText, whose length can differ once bytes have been
        // repaired.
        head.bodyStart = end + headTerminator.size();
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string_view line = lines[i];
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            head.headers[lowercased(line.substr(0, colon))] = trimmedSpaces(line.substr(colon + 1));
        }
        // Set before the checks below so that a refusal of the length or encoding carries it too.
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
        // A negative length has to stop here, because the later cast to size_t would turn -1 into
        // the largest value. A length equal to maxBodyBytes_ passes.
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
        // Stored only after the checks above, so a refused head leaves head_ empty. While the body
        // is still arriving, later calls skip this whole block.
        head_ = std::move(head);
    }

    Head& head = *head_;
    result.headRequest = uppercasedASCII(head.method) == "HEAD";
    const size_t length = static_cast<size_t>(head.contentLength);
    // With bodyStart 80 and length 10, a buffer of 85 bytes has 5 of the body and waits; at 90 the
    // request completes. The unsigned subtraction relies on the buffer still holding the whole
    // head.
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
    // This move must come after the path and query, which are both read from target.
    request.rawTarget = std::move(head.target);
    result.status = HTTPParseStatus::complete;
    result.consumed = head.bodyStart + length;
    // Comes last because head refers into head_, which this call empties.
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
    // The line break before a delimiter belongs to the delimiter, so it does not end up in the
    // part's data.
    const std::string partEnd = "\r\n" + delimiter;

    size_t position = bytes::find(body, 0, delimiter);
    if (position == std::string_view::npos) return std::nullopt;
    position += delimiter.size();

    std::vector<FormPart> parts;
    while (true) {
        std::string_view rest = body.substr(position);
        // position stands just after a delimiter here. "--" or the end of the body finishes the
        // list, so a body of only the closing delimiter gives no parts.
        if (rest.empty() || rest.substr(0, 2) == "--") return parts;
        if (rest.substr(0, 2) != crlf) return std::nullopt;
        size_t headStart = position + 2;
        size_t headEnd = bytes::find(body, headStart, headTerminator);
        if (headEnd == std::string_view::npos) return std::nullopt;
        size_t dataStart = headEnd + headTerminator.size();
        size_t dataEnd = bytes::find(body, dataStart, partEnd);
        if (dataEnd == std::string_view::npos) return std::nullopt;

        FormPart part;
        std::string head = text::repairUTF8(body.substr(headStart, headEnd - headStart));
        for (std::string_view line : splitAll(head, crlf)) {
            if (!bytes::startsWithASCIICaseless(line, "content-disposition:")) continue;
            for (std::string_view piece : bytes::splitDroppingEmpty(line, ';')) {
                std::string trimmed = trimmedSpaces(piece);
                std::string_view item = trimmed;
                if (item.substr(0, 5) == "name=") {
                    part.name = std::string(trimmedOf(item.substr(5), "\""));
                } else if (item.substr(0, 9) == "filename=") {
                    // filename="" stores an empty string, which stays distinct from a part with no
                    // filename at all.
                    part.filename = std::string(trimmedOf(item.substr(9), "\""));
                }
            }
        }
        // Copied without repair, so binary uploads come through unchanged; text() repairs on
        // request.
        part.data = std::string(body.substr(dataStart, dataEnd - dataStart));
        parts.push_back(std::move(part));
        // Leaves position just after a delimiter again, as the loop expects. With boundary "b" and
        // the body "--b\r\nH\r\n\r\nhi\r\n--b--", position starts at 3, the data runs from 10 to
        // 12, and 12 + 5 gives 17, where the closing "--" ends the loop.
        position = dataEnd + partEnd.size();
    }
}

}  // namespace scrivlet
