// Request parsing on arbitrary bytes. The input is fed twice: all at once, and
// in chunks whose sizes come from the input itself. Both must find the same
// requests; the chunked run may only stop earlier at the unterminated-head
// limit, which depends on how the bytes arrive.

#include "host/HTTPParsing.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace scrivlet;

namespace {

constexpr int64_t kMaxBody = 4096;

std::string describe(const HTTPRequest& request) {
    std::string out = request.method + ' ' + request.path + ' ' + request.rawTarget + '\n';
    for (const auto& [key, value] : request.query) out += key + '=' + value + '&';
    for (const auto& [name, value] : request.headers) out += name + ':' + value + '\n';
    out += request.bearer() + '\n' + request.body;
    return out;
}

struct Run {
    std::vector<std::string> requests;
    HTTPParseStatus last = HTTPParseStatus::incomplete;
};

Run parseInChunks(std::string_view input, std::string_view chunkSizes) {
    Run run;
    HTTPRequestParser parser(kMaxBody);
    std::string buffer;
    size_t fed = 0;
    size_t chunk = 0;
    while (fed < input.size()) {
        size_t take = chunkSizes.empty() ? input.size()
                                         : 1 + static_cast<unsigned char>(chunkSizes[chunk++ % chunkSizes.size()]);
        take = std::min(take, input.size() - fed);
        buffer.append(input.substr(fed, take));
        fed += take;
        for (;;) {
            HTTPParseResult result = parser.parse(buffer);
            run.last = result.status;
            if (result.status == HTTPParseStatus::complete) {
                if (result.consumed == 0 || result.consumed > buffer.size()) std::abort();
                run.requests.push_back(describe(result.request));
                buffer.erase(0, result.consumed);
                continue;
            }
            if (result.status != HTTPParseStatus::incomplete && result.status != HTTPParseStatus::awaitingBody) {
                return run;  // a refusal ends the connection
            }
            break;
        }
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    // The first eight bytes pick the chunk sizes.
    std::string_view sizes = all.substr(0, std::min<size_t>(8, all.size()));
    std::string_view input = all.substr(sizes.size());

    Run whole = parseInChunks(input, {});
    Run chunked = parseInChunks(input, sizes);
    if (chunked.last == HTTPParseStatus::headersTooLarge) {
        if (chunked.requests.size() > whole.requests.size()) std::abort();
        for (size_t i = 0; i < chunked.requests.size(); ++i) {
            if (chunked.requests[i] != whole.requests[i]) std::abort();
        }
    } else if (chunked.requests != whole.requests || chunked.last != whole.last) {
        std::abort();
    }

    percentDecode(input);
    parseQuery(input);
    return 0;
}
