#pragma once
// Texts and limits that more than one group of the host's routes uses.

#include <cstddef>
#include <string_view>

namespace scrivlet::routes {

inline constexpr std::string_view kIDRuleRequest = R"(request_id must be 1 to 64 letters, digits, "_" or "-".)";
inline constexpr std::string_view kIDRuleNotebook = R"(notebook_id must be 1 to 64 letters, digits, "_" or "-".)";
inline constexpr std::string_view kNoSuchRoute = "No such route.";
inline constexpr std::string_view kNoSuchRequest = "No such request.";
inline constexpr std::string_view kBadJSON = "Body must be JSON.";

inline constexpr size_t kPairBodyLimit = 4'096;

}  // namespace scrivlet::routes
