// multipart/form-data bodies: the boundary, the walk over parts, binary data,
// and failing as a whole.

#include "host/HTTPServer.h"

#include <gtest/gtest.h>

using namespace scrivlet;

namespace {

// With this type the delimiter is "--B". field() and the literal bodies below spell it out, so
// changing the boundary here means changing them too.
const std::string kType = "multipart/form-data; boundary=B";

// The CR LF after the value belongs to the delimiter that follows, not to the value. A caller
// therefore has to append something beginning with "--B": another field, a closing "--B--" or a
// bare "--B".
std::string field(std::string_view name, std::string_view value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
           "\r\n";
}

// Bytes like a PNG's: line breaks, dashes and the boundary text itself, but
// never CR LF "--B" together.
std::string binaryData() {
    std::string data = "\x89PNG\r\n\x1a\n";
    // The explicit length is needed because the literal starts with a NUL, at which the plain char
    // pointer constructor would stop and add nothing. Near misses inside: CR LF "--" followed by
    // CR, CR LF "-B", and LF "--B" with no CR before it.
    data += std::string("\0\r\n--\r\r\n-B--B\n--B\r\n-", 20);
    // A blank line inside the data: only the first one after the part's headers ends the head.
    data += "\r\n\r\n";
    // Adds every byte value once. Ascending order puts 13 before 14, so no new CR LF arises here.
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    return data;
}

}  // namespace

TEST(ParseMultipart, Boundary) {
    struct Case {
        std::string contentType;
        // nullopt means that parsing fails as a whole, which differs from a count of zero.
        std::optional<size_t> parts;  // parts of a body with boundary xyz
    };
    const std::string body = "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--xyz--";
    const Case cases[] = {
        {"multipart/form-data; boundary=\"xyz\"; charset=utf-8", 1},
        {"multipart/form-data; boundary= \"xyz\" ", 1},
        {"multipart/form-data; boundary=xyz", 1},
        {"text/plain; boundary=xyz", 1},  // the media type is not examined
        {"multipart/form-data; Boundary=xyz", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"; x=y", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=other", std::nullopt},  // no first delimiter
    };
    for (const Case& c : cases) {
        auto parts = parseMultipart(body, c.contentType);
        // Has to be an ASSERT: it stops the test on a mismatch, so *c.parts below is never read
        // while empty.
        ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.contentType;
        if (parts) {
            EXPECT_EQ(parts->size(), *c.parts) << c.contentType;
        }
    }
}

TEST(ParseMultipart, BoundaryOfAtMostSeventyCharacters) {
    // RFC 2046's limit: a longer boundary is refused even where the body uses it.
    for (size_t length : {1, 69, 70, 71, 60000}) {
        const std::string boundary(length, 'b');
        const std::string body =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--" + boundary + "--";
        auto parts = parseMultipart(body, "multipart/form-data; boundary=" + boundary);
        // 70 is the last accepted length and 71 the first refused. The quoted form further down
        // follows the same limit, so 70 characters plus two quotes still pass.
        ASSERT_EQ(parts.has_value(), length <= 70) << length;
        if (parts) {
            EXPECT_EQ(parts->size(), 1u) << length;
        }
        // The quotes around a boundary are not part of it.
        EXPECT_EQ(parseMultipart(body, "multipart/form-data; boundary=\"" + boundary + "\"").has_value(), length <= 70)
            << length;
    }
}

TEST(ParseMultipart, Bodies) {
    struct Case {
        std::string name;
        std::string body;
        // An empty vector is a successful parse without parts, as for "--B--", while nullopt is a
        // failure, as for the empty body.
        std::optional<std::vector<std::string>> parts;  // "name|filename or -|data"
    };
    // Ends in a single CR LF. The cases add a second one to make the blank line that closes the
    // head; the case that leaves it out fails.
    const std::string disposition = "Content-Disposition: form-data; name=\"mode\"\r\n";
    // Several results follow from plain splitting and searching. filename="x;y.png" is cut at the
    // semicolon, leaving "x once the key is removed, and trimming the quote gives x. Where name=
    // occurs twice, the later value wins. In "--B", CR LF, CR LF, the first CR LF ends the
    // delimiter line, so the one left is not a blank line by itself and the head runs on to the
    // next CR LF pair.
    const Case cases[] = {
        {"closing delimiter only", "--B--", std::vector<std::string>{}},
        {"delimiter only", "--B", std::vector<std::string>{}},
        {"one field", "--B\r\n" + disposition + "\r\ndiscuss\r\n--B--", std::vector<std::string>{"mode|-|discuss"}},
        {"two fields, epilogue ignored", field("a", "1") + field("b", "") + "--B--\r\ntrailing junk",
         std::vector<std::string>{"a|-|1", "b|-|"}},
        {"body ends right after a delimiter", field("a", "1") + "--B", std::vector<std::string>{"a|-|1"}},
        {"preamble skipped", "This is a preamble.\r\n" + field("a", "1") + "--B--", std::vector<std::string>{"a|-|1"}},
        {"first delimiter need not start a line", "xx--B\r\n" + disposition + "\r\nv\r\n--B--",
         std::vector<std::string>{"mode|-|v"}},
        {"no disposition line", "--B\r\nContent-Type: text/plain\r\n\r\nv\r\n--B--", std::vector<std::string>{"|-|v"}},
        {"file part", "--B\r\nContent-Disposition: form-data; name=\"snapshot\"; filename=\"page.png\"\r\n"
                      "Content-Type: image/png\r\n\r\nPNG\r\n--B--",
         std::vector<std::string>{"snapshot|page.png|PNG"}},
        {"empty quoted filename", "--B\r\nContent-Disposition: form-data; name=f; filename=\"\"\r\n\r\nx\r\n--B--",
         std::vector<std::string>{"f||x"}},
        {"disposition name is case-insensitive, keys are not",
         "--B\r\nCONTENT-DISPOSITION: form-data; Name=\"n\"; name=real; name=\"later\"\r\n\r\nx\r\n--B--",
         std::vector<std::string>{"later|-|x"}},
        {"quotes trimmed, not unescaped; semicolons split",
         "--B\r\ncontent-disposition:form-data;;name=\"a\\\"b\";filename=\"x;y.png\"\r\n\r\nx\r\n--B--",
         std::vector<std::string>{"a\\\"b|x|x"}},
        {"empty head runs to a later blank line",
         "--B\r\n\r\nContent-Disposition: form-data; name=late\r\n\r\nv\r\n--B--",
         std::vector<std::string>{"late|-|v"}},
        {"empty head without a later blank line", "--B\r\n\r\nv\r\n--B--", std::nullopt},
        {"no final delimiter after the data", "--B\r\n" + disposition + "\r\ndiscuss", std::nullopt},
        {"last part has no blank line ending its head", field("a", "1") + "--B\r\n" + disposition, std::nullopt},
        {"spaces after a delimiter", "--B  \r\n" + disposition + "\r\nv\r\n--B--", std::nullopt},
        {"anything else after a delimiter", field("a", "1") + "--Bx\r\n", std::nullopt},
        {"bare LF line ends", "--B\n" + disposition + "\n\nv\n--B--", std::nullopt},
        {"no delimiter at all", "hello", std::nullopt},
        {"empty body", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parts = parseMultipart(c.body, kType);
        ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.name;
        if (!parts) continue;
        std::vector<std::string> got;
        for (const FormPart& part : *parts) {
            // The "-" stands for a missing filename, so that it differs from an empty one: "f|-|x"
            // against "f||x".
            got.push_back(part.name + "|" + part.filename.value_or("-") + "|" + part.data);
        }
        EXPECT_EQ(got, *c.parts) << c.name;
    }
}

TEST(ParseMultipart, BinaryDataKeepsLineBreaksAndBoundaryText) {
    const std::string png = binaryData();
    // The binary part sits between two ordinary fields, so the test also shows that the walk picks
    // up again correctly after it.
    std::string body = field("mode", "discuss") +
                       "--B\r\nContent-Disposition: form-data; name=\"snapshot\"; filename=\"page.png\"\r\n"
                       "Content-Type: image/png\r\n\r\n" +
                       png + "\r\n" + field("context", "") + "--B--\r\n";
    auto parts = parseMultipart(body, kType);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[1].name, "snapshot");
    // Comparing the optional directly also fails if the filename is missing.
    EXPECT_EQ((*parts)[1].filename, "page.png");
    EXPECT_EQ((*parts)[1].data, png);
    EXPECT_EQ((*parts)[2].name, "context");
    EXPECT_EQ((*parts)[2].data, "");

    // CR LF "--B" inside the data ends the part there; what follows is no
    // delimiter, so the whole body fails and no part is returned.
    std::string broken = field("mode", "discuss") + "--B\r\nContent-Disposition: form-data; name=s\r\n\r\n" +
                         "abc\r\n--Bxyz" + "\r\n--B--";
    EXPECT_FALSE(parseMultipart(broken, kType));
}

TEST(ParseMultipart, DelimiterFoundAtEveryOffset) {
    // The byte search works in blocks; put the part end at every alignment.
    for (size_t size = 0; size < 70; ++size) {
        std::string data(size, 'x');
        // Every third byte is a CR that starts no delimiter. At size 4 the data is CR x x CR, so
        // the body reads CR CR LF "--B", and the first CR must stay in the data.
        for (size_t i = 0; i < size; i += 3) data[i] = '\r';
        auto parts = parseMultipart(field("f", data) + "--B--", kType);
        ASSERT_TRUE(parts) << size;
        ASSERT_EQ(parts->size(), 1u);
        EXPECT_EQ((*parts)[0].data, data) << size;
    }
}

TEST(FormPart, TextReplacesInvalidBytes) {
    // The literal is split because "\xffA" would be read as one longer hex escape. 0xFF can't
    // occur in valid UTF-8, so it becomes U+FFFD, the bytes EF BF BD, and the A after it survives.
    FormPart part{"n", std::nullopt, "\xff" "A"};
    EXPECT_EQ(part.text(), "\xEF\xBF\xBD" "A");
}
