/*
 * Turns parsed stream-json lines into two things: figures that RunUsage gathers over a run, and
 * phrases that describe() makes from a single line. take() is called line by line and keeps state.
 * Assistant lines set the context size and the model, rate-limit lines update windows by name, and
 * the result line sets the run totals, using the model learnt earlier to pick its context window.
 * So lines must be folded in the order they arrived, and payload() is complete only after the
 * result line. describe() keeps nothing between calls.
 */
#include "host/Progress.h"

#include "platform/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>

namespace scrivlet {

namespace {

constexpr size_t kGrepPatternCharacters = 40;

// The pointer leads into the object passed in, so it is good only while that object lives and is
// not changed. A member holding JSON null gives a pointer to that null, not nullptr.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* objectMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_object() ? value : nullptr;
}

// A missing member, one of another type and an empty string all come back as the empty string, so
// callers test only for empty.
std::string stringMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Holds something besides white space and line breaks; stops at the first
// such character instead of copying a trimmed text.
bool hasVisibleText(const Json* value) {
    if (!value || !value->is_string()) return false;
    const std::string& text = value->get_ref<const std::string&>();
    // U8_NEXT works with int32_t positions, so longer texts are examined only up to INT32_MAX
    // bytes.
    int32_t at = 0, length = int32_t(std::min<size_t>(text.size(), INT32_MAX));
    while (at < length) {
        UChar32 c;
        U8_NEXT(text.data(), at, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return true;  // ill-formed bytes become a visible U+FFFD
    }
    return false;
}

bool isNumber(const Json* value) { return value && (value->is_number() || value->is_boolean()); }

// A figure as given, without truncation.
std::optional<double> usageFigure(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number()) return value->get<double>();
    return std::nullopt;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    // A sum can overflow only when both numbers have the same sign, so the sign of b alone tells
    // which limit was passed.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
    return sum;
}

// Whole figures go out as integers, the others as they came.
Json figureJson(double value) {
    // Below 9.0e15 a double holds each whole number exactly, so the cast loses nothing: 42.0 goes
    // out as 42, while 0.5 stays 0.5. NaN fails the first test and infinity the second, so neither
    // reaches the cast, which would be undefined for them.
    if (std::trunc(value) == value && std::fabs(value) < 9.0e15) return Json(int64_t(value));
    return Json(value);
}

// The last path component, trailing slashes ignored.
std::string fileName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A lone slash would otherwise leave an empty name after the cut below. "/a/b/" has become
    // "/a/b" by now and gives "b".
    if (path == "/") return path;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string toolPhrase(const std::string& name, const Json& input, std::string_view snapshotDir) {
    std::string filePath = stringMember(input, "file_path");
    if (name == "Read") {
        // Every string starts with an empty prefix, so without the first test an empty snapshotDir
        // would make each file read look like the page.
        if (!snapshotDir.empty() && filePath.starts_with(snapshotDir)) return "Looking at your page";
        std::string file = fileName(filePath);
        return file.empty() ? "Reading a file" : "Reading " + file;
    }
    if (name == "Grep") {
        std::string pattern = stringMember(input, "pattern");
        if (pattern.empty()) return "Searching the code";
        return "Searching the code for \u201C" + text::characterPrefix(pattern, kGrepPatternCharacters) + "\u201D";
    }
    if (name == "Glob") return "Looking for files";
    if (name == "Write" || name == "Edit") {
        std::string file = fileName(filePath);
        return file.empty() ? "Writing a file" : "Writing " + file;
    }
    if (name == "Artifact") return "Publishing the artifact";
    if (!name.empty()) return "Using " + name;
    return "Working";
}

}  // namespace

int64_t usageCount(const Json* value) {
    if (!value) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // is_number_integer() is also true for unsigned values. They are kept out here because one
    // above the int64_t maximum would turn negative; the next branch clamps it instead.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
    if (value->is_number_unsigned()) {
        uint64_t u = value->get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    if (value->is_number_float()) {
        double d = std::trunc(value->get<double>());
        if (std::isnan(d)) return 0;
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        // The comparison is strict because -2^63 itself still fits. Infinities are caught by these
        // two tests and NaN by the one before, so the cast below gets a value in range.
        if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return int64_t(d);
    }
    return 0;
}

void RunUsage::take(const Json& line) {
    if (!line.is_object()) return;
    std::string type = stringMember(line, "type");
    if (type == "assistant") {
        const Json* message = objectMember(line, "message");
        const Json* usage = message ? objectMember(*message, "usage") : nullptr;
        if (!usage) return;
        int64_t total = 0;
        for (const char* key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                                "output_tokens"})
            total = saturatingAdd(total, usageCount(member(*usage, key)));
        // Replaced, not added to what earlier messages gave: each message reports its own full
        // context. Counts of 10, 200, 3000 and 40 make 3250. A message without a usage object
        // returns earlier and leaves the last figure standing.
        contextTokens = total;
        std::string name = stringMember(*message, "model");
        if (!name.empty()) model = std::move(name);
    } else if (type == "rate_limit_event") {
        const Json* info = objectMember(line, "rate_limit_info");
        const Json* windows = info ? objectMember(*info, "unifiedWindows") : nullptr;
        if (!windows) return;
        for (const auto& [name, window] : windows->items()) {
            auto used = usageFigure(member(window, "utilization"));
            if (!window.is_object() || !used) continue;
            // Windows merge by name over the run: a later report replaces the same window, and
            // windows it does not mention keep their last figures. An entry without a usable
            // utilization changes nothing.
            limits[name] = UsageLimit{*used, usageFigure(member(window, "resetsAt"))};
        }
    } else if (type == "result") {
        // The result line overwrites these totals, and a figure it lacks becomes 0.
        durationMs = usageCount(member(line, "duration_ms"));
        steps = usageCount(member(line, "num_turns"));
        const Json* usage = objectMember(line, "usage");
        outputTokens = usage ? usageCount(member(*usage, "output_tokens")) : 0;

        const Json* modelUsage = objectMember(line, "modelUsage");
        const Json* chosen = nullptr;
        if (modelUsage) {
            // The entry of the model that wrote the latest message wins. Without one, the largest
            // contextWindow is taken: of 200000 and 1000000, the second.
            if (const Json* own = objectMember(*modelUsage, model.c_str())) {
                chosen = own;
            } else {
                int64_t largest = 0;
                for (const auto& [name, entry] : modelUsage->items()) {
                    if (!entry.is_object()) continue;
                    int64_t window = usageCount(member(entry, "contextWindow"));
                    // The first object entry is taken even when its window is 0, and on a tie the
                    // earlier key stays.
                    if (!chosen || window > largest) {
                        chosen = &entry;
                        largest = window;
                    }
                }
            }
        }
        const Json* window = chosen ? member(*chosen, "contextWindow") : nullptr;
        contextWindow = isNumber(window) ? usageCount(window) : 0;
        // nlohmann keeps object members in byte order, which is code point order.
        if (model.empty() && modelUsage && !modelUsage->empty()) model = modelUsage->begin().key();
    }
}

std::optional<Json> RunUsage::payload() const {
    // Without an assistant line that carried usage there is nothing to report, even if the result
    // line brought durations and steps.
    if (contextTokens <= 0) return std::nullopt;
    Json list = Json::array();
    for (const auto& [name, limit] : limits) {
        Json entry = {{"name", name}, {"used", figureJson(limit.used)}};
        if (limit.resetsAt) entry["resets_at"] = figureJson(*limit.resetsAt);
        list.push_back(std::move(entry));
    }
    return Json{
        {"context_tokens", contextTokens}, {"context_window", contextWindow}, {"output_tokens", outputTokens},
        {"duration_ms", durationMs},       {"steps", steps},                  {"model", model},
        {"limits", std::move(list)},
    };
}

namespace ProgressNote {

std::vector<std::string> describe(const Json& line, std::string_view snapshotDir) {
    std::vector<std::string> phrases;
    if (!line.is_object() || stringMember(line, "type") != "assistant") return phrases;
    const Json* message = objectMember(line, "message");
    const Json* content = message ? member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return phrases;
    // Checked before any phrase is made, so a message with one malformed block yields no phrases
    // at all rather than a partial list.
    for (const auto& block : *content)
        if (!block.is_object()) return phrases;

    // A named object rather than a temporary, so that the choice between it and the real input
    // below binds by reference and copies no JSON.
    static const Json kEmpty = Json::object();
    for (const auto& block : *content) {
        const Json* type = member(block, "type");
        if (!type || !type->is_string()) continue;
        if (*type == "text") {
            if (hasVisibleText(member(block, "text"))) phrases.push_back("Writing the answer");
        } else if (*type == "tool_use") {
            const Json* input = objectMember(block, "input");
            phrases.push_back(toolPhrase(stringMember(block, "name"), input ? *input : kEmpty, snapshotDir));
        }
    }
    return phrases;
}

}  // namespace ProgressNote
}  // namespace scrivlet
