// Request parsing without sockets: fields, limits and refusals, query text,
// bearer tokens, and feeding a request a few bytes at a time.

#include "host/HTTPServer.h"

#include <gtest/gtest.h>

using namespace scrivlet;

namespace {

// Small enough for short inputs to reach both sides of the limit: a Content-Length of 1000 still
// waits for its body, 1001 is refused.
constexpr int64_t kMaxBody = 1000;

HTTPParseResult parseOnce(std::string_view bytes, int64_t maxBody = kMaxBody) {
    HTTPRequestParser parser(maxBody);
    return parser.parse(bytes);
}

// EXPECT_EQ, because ASSERT_EQ needs a function that returns void. After a status other than
// complete the caller still gets the request and may report further failures from it.
HTTPRequest parseComplete(std::string_view bytes) {
    HTTPParseResult result = parseOnce(bytes);
    EXPECT_EQ(result.status, HTTPParseStatus::complete) << bytes;
    return result.request;
}

}  // namespace

TEST(HTTPRequestParser, DerivesTheRequestFields) {
    // The line with a space before its colon is stored under a name that keeps the space and
    // doesn't set the body size. The length is therefore 3, not 5, and NEXT stays outside the
    // body.
    HTTPRequest request = parseComplete(
        "post /api/notebooks/a%2Fb?after=12&x=%41 HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "X-Tag:   first \t\r\n"
        "x-tag: second\r\n"
        "Content-Length : 5\r\n"
        "Content-Length: 3\r\n"
        "line without colon\r\n"
        "Empty:\r\n"
        "\r\n"
        "abcNEXT");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/notebooks/a%2Fb");
    EXPECT_EQ(request.rawTarget, "/api/notebooks/a%2Fb?after=12&x=%41");
    EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"after", "12"}, {"x", "A"}}));
    EXPECT_EQ(request.body, "abc");
    // The whole map is compared, so an entry made from the line without a colon would fail here. A
    // repeated name keeps its last value.
    EXPECT_EQ(request.headers, (HTTPHeaders{{"host", "127.0.0.1"},
                                            {"x-tag", "second"},
                                            {"content-length ", "5"},
                                            {"content-length", "3"},
                                            {"empty", ""}}));
}

TEST(HTTPRequestParser, RequestLineNeedsMethodAndTarget) {
    struct Case {
        std::string bytes;
        HTTPParseStatus status;
    };
    // The request line is cut at runs of spaces. The first two pieces are required; a missing
    // version or extra pieces are accepted.
    const Case cases[] = {
        {"GET /only-two-pieces\r\n\r\n", HTTPParseStatus::complete},
        {"GET   /spaced    HTTP/1.1   extra\r\n\r\n", HTTPParseStatus::complete},
        {"\r\nGET / HTTP/1.1\r\n\r\n", HTTPParseStatus::malformed},  // blank line first
        {"GET\r\nHost: x\r\n\r\n", HTTPParseStatus::malformed},
        {"\r\n\r\n", HTTPParseStatus::malformed},
    };
    for (const Case& c : cases) EXPECT_EQ(parseOnce(c.bytes).status, c.status) << c.bytes;
    EXPECT_EQ(parseComplete("GET   /spaced    HTTP/1.1   extra\r\n\r\n").path, "/spaced");
}

TEST(HTTPRequestParser, ContentLengthRules) {
    struct Case {
        std::string value;
        HTTPParseStatus status;
        std::string body;  // for complete
    };
    // Written twice this gives 12345678901234567890, which is past the int64_t maximum but below
    // 2^64, so it covers values that overflow only when signed.
    const std::string tenDigits = "1234567890";
    // A value counts only if all of it is a decimal number with an optional sign. Were 5x read as
    // 5, the request would wait, since just four body bytes follow. 18446744073709551620 is 2^64 +
    // 4, so wrapping arithmetic would turn it into 4 and accept BODY.
    const Case cases[] = {
        {"", HTTPParseStatus::complete, ""},
        {"abc", HTTPParseStatus::complete, ""},  // unparsable counts as 0
        {"5x", HTTPParseStatus::complete, ""},
        {"0x10", HTTPParseStatus::complete, ""},
        {"4", HTTPParseStatus::complete, "BODY"},
        {"+4", HTTPParseStatus::complete, "BODY"},
        {"-1", HTTPParseStatus::tooLarge, ""},
        {"1001", HTTPParseStatus::tooLarge, ""},
        {"1000", HTTPParseStatus::awaitingBody, ""},  // the limit itself is accepted
        {"9223372036854775807", HTTPParseStatus::tooLarge, ""},
        // Digits past 64 bits are far too large, never 0.
        {"99999999999999999999", HTTPParseStatus::tooLarge, ""},
        {"18446744073709551620", HTTPParseStatus::tooLarge, ""},
        {"+" + tenDigits + tenDigits, HTTPParseStatus::tooLarge, ""},
        {"-" + tenDigits + tenDigits, HTTPParseStatus::tooLarge, ""},
    };
    for (const Case& c : cases) {
        std::string bytes = "POST /u HTTP/1.1\r\nContent-Length: " + c.value + "\r\n\r\nBODY";
        HTTPParseResult result = parseOnce(bytes);
        EXPECT_EQ(result.status, c.status) << c.value;
        if (result.status == HTTPParseStatus::complete) {
            EXPECT_EQ(result.request.body, c.body) << c.value;
            // Taking off the four bytes of BODY leaves the head with its blank line. When the
            // length counts as 0, consumed stops there and BODY is left for the next request.
            EXPECT_EQ(result.consumed, bytes.size() - 4 + c.body.size()) << c.value;
        }
    }
}

// The coding is matched without regard to letter case and also within a list. When a request is
// both chunked and too long, 5000 against 1000, the size decides the status.
TEST(HTTPRequestParser, ChunkedIsRefusedAfterTheLengthCheck) {
    EXPECT_EQ(parseOnce("POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n").status,
              HTTPParseStatus::lengthRequired);
    EXPECT_EQ(parseOnce("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5000\r\n\r\n").status,
              HTTPParseStatus::tooLarge);
    EXPECT_EQ(parseOnce("POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n").status, HTTPParseStatus::complete);
}

TEST(HTTPRequestParser, UnterminatedHeadLimit) {
    EXPECT_EQ(parseOnce(std::string(65536, 'a')).status, HTTPParseStatus::incomplete);
    EXPECT_EQ(parseOnce(std::string(65537, 'a')).status, HTTPParseStatus::headersTooLarge);
    // With the terminator already buffered, a longer head is parsed.
    std::string longHead = "GET /big HTTP/1.1\r\nX-Long: " + std::string(100000, 'v') + "\r\n\r\n";
    HTTPRequest request = parseComplete(longHead);
    EXPECT_EQ(request.headers["x-long"].size(), 100000u);
}

TEST(HTTPRequestParser, ExpectAndHeadFlags) {
    HTTPParseResult waiting = parseOnce("PUT /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(waiting.status, HTTPParseStatus::awaitingBody);
    EXPECT_TRUE(waiting.expectsContinue);
    EXPECT_FALSE(parseOnce("PUT /x HTTP/1.1\r\nExpect: 100-continue, x\r\nContent-Length: 10\r\n\r\n").expectsContinue);
    EXPECT_TRUE(parseOnce("head / HTTP/1.1\r\n\r\n").headRequest);
    // The declared 5000 is over the limit, so the flag must be set on a refused request as well. A
    // response to HEAD carries no body.
    EXPECT_TRUE(parseOnce("HEAD / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n").headRequest);  // known for the 413
    EXPECT_FALSE(parseOnce("GET / HTTP/1.1\r\n\r\n").headRequest);
}

TEST(HTTPRequestParser, InvalidUTF8InTheHeadIsRepaired) {
    // \xff can't start a character and \xc3 lacks its second byte. Each becomes one U+FFFD, and
    // the CR after \xc3 still ends the header line.
    HTTPRequest request = parseComplete("GET /\xff HTTP/1.1\r\nX: a\xc3\r\n\r\n");
    EXPECT_EQ(request.path, "/\xEF\xBF\xBD");
    EXPECT_EQ(request.headers["x"], "a\xEF\xBF\xBD");
}

TEST(HTTPRequestParser, HeaderValuesAreTrimmedOfUnicodeSpacesOnly) {
    // U+00A0 and U+3000 are space separators; a lone LF is a line break and stays.
    HTTPRequest request = parseComplete("GET / HTTP/1.1\r\nA: \xC2\xA0 v \xE3\x80\x80\r\nB: w\n\r\n\r\n");
    EXPECT_EQ(request.headers["a"], "v");
    EXPECT_EQ(request.headers["b"], "w\n");
}

TEST(HTTPRequestParser, QueryDecoding) {
    using Query = std::map<std::string, std::string>;
    struct Case {
        std::string query;
        Query expected;
    };
    // Pieces are split at & and at the first = before decoding, so %3D and %26 can end up inside a
    // key or value. A plus becomes a space in values only. If percent decoding fails or gives
    // invalid UTF-8, the text is kept as it came, plus signs included.
    const Case cases[] = {
        {"a=1&a=2&&b", {{"a", "2"}, {"b", ""}}},
        {"q=a+b%20c", {{"q", "a b c"}}},
        {"x+y=1", {{"x+y", "1"}}},
        {"v=%zz+1", {{"v", "%zz+1"}}},
        {"v=%4", {{"v", "%4"}}},
        {"v=%FF+x", {{"v", "%FF+x"}}},  // not UTF-8 once decoded
        {"k%3D=%3D%26", {{"k=", "=&"}}},
        {"%zz=1", {{"%zz", "1"}}},
        {"e=%C3%A9", {{"e", "\xC3\xA9"}}},
        {"=v", {{"", "v"}}},
        {"&&", {}},
        {"a==b", {{"a", "=b"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseQuery(c.query), c.expected) << c.query;
    EXPECT_EQ(parseComplete("GET /p?q=a+b%20c HTTP/1.1\r\n\r\n").query, (Query{{"q", "a b c"}}));
    EXPECT_TRUE(parseComplete("GET /p? HTTP/1.1\r\n\r\n").query.empty());
    EXPECT_EQ(parseComplete("GET /p?a=1?b=2 HTTP/1.1\r\n\r\n").query, (Query{{"a", "1?b=2"}}));
}

TEST(HTTPRequest, Bearer) {
    struct Case {
        std::optional<std::string> authorization;
        std::string bearer;
    };
    const Case cases[] = {
        {"Bearer   tok-en_1  ", "tok-en_1"},
        {"bearer tok", ""},
        {"Bearer ", ""},
        {"Bearer", ""},
        {"Basic abc", ""},
        {std::nullopt, ""},
        {"Bearer a b", "a b"},
    };
    for (const Case& c : cases) {
        HTTPRequest request;
        // Lower case, as the parser stores header names. With nullopt the header is absent
        // altogether, not empty.
        if (c.authorization) request.headers["authorization"] = *c.authorization;
        EXPECT_EQ(request.bearer(), c.bearer) << c.authorization.value_or("(none)");
    }
}

// Feeding the bytes a few at a time must find exactly the requests that one
// read of everything finds, including a terminator split across reads.
TEST(HTTPRequestParser, IncrementalFeedingMatchesOneRead) {
    // The second body is 5 + 4 + 2 = 11 bytes and has a blank line in the middle; the last body is
    // nothing but CR LF pairs. Both must be taken by length, not by searching for a terminator.
    const std::string stream =
        "GET /one?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
        "POST /two HTTP/1.1\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\nhello\r\n\r\nyo"
        "PUT /three HTTP/1.1\r\ncontent-length: 0\r\n\r\n"
        "DELETE /four HTTP/1.1\r\nContent-Length: 4\r\n\r\n\r\n\r\n";

    // Keeps one parser for the entire stream, so whatever it remembers between calls has to be
    // right again after each finished request. The sizes are used in rotation, and the list must
    // not be empty.
    auto drain = [](std::string_view all, std::vector<size_t> chunkSizes) {
        HTTPRequestParser parser(kMaxBody);
        std::vector<std::string> found;
        std::string buffer;
        size_t fed = 0;
        size_t chunk = 0;
        while (fed < all.size()) {
            size_t take = std::min(chunkSizes[chunk++ % chunkSizes.size()], all.size() - fed);
            buffer.append(all.substr(fed, take));
            fed += take;
            // One chunk can complete several requests; the single read of everything completes all
            // four in this loop.
            while (true) {
                HTTPParseResult result = parser.parse(buffer);
                if (result.status != HTTPParseStatus::complete) break;
                found.push_back(result.request.method + " " + result.request.rawTarget + " [" + result.request.body +
                                "]");
                buffer.erase(0, result.consumed);
            }
        }
        EXPECT_TRUE(buffer.empty());
        return found;
    };
    std::vector<std::string> whole = drain(stream, {stream.size()});
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole[1], "POST /two [hello\r\n\r\nyo]");
    // 31 bytes end right after the first CR of the first head's terminator, and the last list
    // holds back only the final byte of the stream.
    for (std::vector<size_t> sizes :
         {std::vector<size_t>{1}, {2}, {3}, {5, 1, 7}, {31, 2}, {stream.size() - 1, 1}}) {
        EXPECT_EQ(drain(stream, sizes), whole) << "first chunk size " << sizes[0];
    }
}

TEST(HTTPRequestParser, TrickledHeadHitsTheLimitAtTheSameByte) {
    HTTPRequestParser parser(kMaxBody);
    std::string buffer;
    // Parsing after each added byte must put the limit at the same length as one large read does.
    // ASSERT stops at the first bad length.
    for (size_t i = 0; i < 65536; ++i) {
        buffer.push_back(i % 3 == 0 ? 'x' : (i % 3 == 1 ? '\r' : '\n'));  // CR LF pairs, never two in a row
        ASSERT_EQ(parser.parse(buffer).status, HTTPParseStatus::incomplete) << i;
    }
    buffer.push_back('x');
    EXPECT_EQ(parser.parse(buffer).status, HTTPParseStatus::headersTooLarge);
    // A terminator that straddles two reads is found.
    HTTPRequestParser split(kMaxBody);
    // Each call gets the whole buffer, not just the new bytes. The first ends three bytes into the
    // terminator, so a search resumed at the old end would miss it.
    EXPECT_EQ(split.parse("GET / HTTP/1.1\r\n\r").status, HTTPParseStatus::incomplete);
    EXPECT_EQ(split.parse("GET / HTTP/1.1\r\n\r\n").status, HTTPParseStatus::complete);
}
