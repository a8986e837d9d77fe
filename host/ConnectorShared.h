#pragma once
// Readers of JSON-RPC messages and small texts that both the connector's
// serving and its notebook search use.

#include "platform/JSON.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet::connector {

inline constexpr std::string_view kCouldNotRead = "The host could not read the notebooks on this Mac just now.";

inline std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// A member of an object, also when it is null; nullptr when absent.
inline const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The id of a message that gets a reply; nullptr for notifications and for
// replies a client sends back.
inline const Json* replyID(const Json& message) {
    const Json* method = member(message, "method");
    if (!method || !method->is_string()) return nullptr;
    return member(message, "id");
}

// A message's "params" when it is a map, else the empty map.
inline Json paramsOf(const Json& message) {
    const Json* params = member(message, "params");
    return params && params->is_object() ? *params : Json::object();
}

inline std::string stringOrEmpty(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// page + 1 for any stored page, also the largest.
inline std::string pageNumber(int64_t page) {
    if (page == std::numeric_limits<int64_t>::max()) return "9223372036854775808";
    return std::to_string(page + 1);
}

inline std::string replaceLineFeeds(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Texts handed to JSON must be valid UTF-8; archive texts already are, but
// nothing downstream should depend on that.
inline std::string valid(std::string_view text) { return text::repairUTF8(text); }

}  // namespace scrivlet::connector
