// multipart/form-data parsing on arbitrary bytes, checked against a plain
// reference walk that uses std::string_view::find for every search; and the
// byte search itself on the body repeated until it is long enough for the
// search to go over to its linear scan.

#include "host/HTTPParsing.h"
#include "platform/Bytes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace scrivlet;

namespace {

// The part walk again, with the obvious searches. Heads are only compared
// through the parser's results, so this returns the data ranges alone.
std::optional<std::vector<std::string>> referenceData(std::string_view body, std::string_view boundary) {
    if (boundary.size() > 70) return std::nullopt;
    const std::string delimiter = "--" + std::string(boundary);
    const std::string partEnd = "\r\n" + delimiter;
    size_t position = body.find(delimiter);
    if (position == std::string_view::npos) return std::nullopt;
    position += delimiter.size();
    std::vector<std::string> parts;
    for (;;) {
        std::string_view rest = body.substr(position);
        if (rest.empty() || rest.substr(0, 2) == "--") return parts;
        if (rest.substr(0, 2) != "\r\n") return std::nullopt;
        size_t headEnd = body.find("\r\n\r\n", position + 2);
        if (headEnd == std::string_view::npos) return std::nullopt;
        size_t dataEnd = body.find(partEnd, headEnd + 4);
        if (dataEnd == std::string_view::npos) return std::nullopt;
        parts.emplace_back(body.substr(headEnd + 4, dataEnd - headEnd - 4));
        position = dataEnd + partEnd.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    // The first line is the content type's boundary, the rest the body.
    size_t newline = all.find('\n');
    std::string_view boundary = newline == std::string_view::npos ? std::string_view("B") : all.substr(0, newline);
    std::string_view body = newline == std::string_view::npos ? all : all.substr(newline + 1);
    if (boundary.find_first_of("; \"") != std::string_view::npos || boundary.empty()) boundary = "B";

    auto parts = parseMultipart(body, "multipart/form-data; boundary=\"" + std::string(boundary) + "\"");
    auto expected = referenceData(body, boundary);
    if (parts.has_value() != expected.has_value()) std::abort();
    if (parts) {
        if (parts->size() != expected->size()) std::abort();
        for (size_t i = 0; i < parts->size(); ++i) {
            if ((*parts)[i].data != (*expected)[i]) std::abort();
            (void)(*parts)[i].text();
        }
    }
    if (!body.empty()) {
        std::string longer;
        while (longer.size() < 64 * 1024) longer += body;
        const std::string delimiter = "--" + std::string(boundary);
        for (std::string_view needle : {std::string_view(delimiter), boundary, body.substr(body.size() / 2, 90)}) {
            if (bytes::find(longer, 0, needle) != std::string_view(longer).find(needle)) std::abort();
            if (bytes::find(longer, 7, needle) != std::string_view(longer).find(needle, 7)) std::abort();
        }
    }
    // Any content type at all must be handled without harm.
    parseMultipart(body, all.substr(0, std::min<size_t>(64, all.size())));
    return 0;
}
