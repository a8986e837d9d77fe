#pragma once
// Two readers of Claude Code's stream-json lines (already parsed): the usage
// figures of one run, and short progress phrases for an assistant message.
// Neither fails: missing members and values of another type are skipped.

#include "platform/JSON.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

// One rate-limit window as Claude Code reported it.
struct UsageLimit {
    double used = 0;
    std::optional<double> resetsAt;
    bool operator==(const UsageLimit&) const = default;
};

struct RunUsage {
    int64_t contextTokens = 0;  // Claude's context after its latest message
    int64_t contextWindow = 0;
    int64_t outputTokens = 0;   // of the whole run
    int64_t durationMs = 0;
    int64_t steps = 0;
    std::string model;
    std::map<std::string, UsageLimit> limits;  // by window name, in code point order

    // Folds one output line into the figures.
    void take(const Json& line);
    // The "notebook.usage" payload; absent while contextTokens is 0 or less.
    std::optional<Json> payload() const;
};

// A count from a JSON value: numbers truncated toward zero and clamped to 64
// bits, true and false as 1 and 0, anything else 0.
int64_t usageCount(const Json* value);

namespace ProgressNote {

// One phrase per text or tool-use block of an assistant line, in order.
std::vector<std::string> describe(const Json& line, std::string_view snapshotDir);

}  // namespace ProgressNote
}  // namespace scrivlet
