/*
 * Turns a map of environment variables into the host's settings. Defaults are filled in first and
 * then overwritten one by one, so a variable that is missing or does not pass its check changes
 * nothing. Small helpers decide what counts as a usable value: non-empty text, a positive integer
 * or an exact flag.
 */
#include "host/HostSettings.h"

#include "platform/Files.h"
#include "platform/Text.h"

#include <optional>
#include <unistd.h>

namespace scrivlet {

namespace {

// A variable that is set but empty counts as absent, so SCRIVLET_DATA_DIR= keeps the default
// folder.
std::optional<std::string> nonEmpty(const std::map<std::string, std::string>& env, const std::string& name) {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// A tilde-expanded path; a relative one is taken from the current folder.
std::string location(const std::string& value) {
    std::string path = files::expandTilde(value);
    if (!path.empty() && path.front() == '/') return path;
    std::string cwd;
    // With a null buffer getcwd allocates the result itself, so it has to be freed once copied.
    if (char* here = ::getcwd(nullptr, 0)) {
        cwd = here;
        ::free(here);
    }
    // Without a current folder the path stays relative.
    return cwd.empty() ? path : files::join(cwd, path);
}

// Present, a whole decimal 64-bit integer, and above 0.
std::optional<int64_t> positive(const std::map<std::string, std::string>& env, const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    auto value = text::parseInt64(it->second);
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

bool isExactly(const std::map<std::string, std::string>& env, const std::string& name, const char* value) {
    auto it = env.find(name);
    return it != env.end() && it->second == value;
}

}  // namespace

HostSettings::HostSettings(std::string dataDir, std::string codingRoot, uint16_t port)
    : dataDir(std::move(dataDir)), codingRoot(std::move(codingRoot)), port(port) {}

HostSettings HostSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
    std::string home = files::homeFolder();
    HostSettings s(files::join(home, ".scrivlet"), files::join(home, "Coding"), 8788);

    if (auto value = nonEmpty(env, "SCRIVLET_DATA_DIR")) s.dataDir = location(*value);
    if (auto value = nonEmpty(env, "SCRIVLET_CODING_ROOT"))
        s.codingRoot = location(*value);
    else if (auto fallback = nonEmpty(env, "CODING_ROOT"))
        s.codingRoot = location(*fallback);

    // 70000 passes positive() but not the range check; the cast alone would wrap it to port 4464.
    if (auto value = positive(env, "SCRIVLET_PORT"); value && *value < 65536) s.port = static_cast<uint16_t>(*value);
    if (auto value = positive(env, "SCRIVLET_MAX_PNG_BYTES")) s.maxPNGBytes = *value;
    if (auto value = positive(env, "SCRIVLET_STALL_TIMEOUT_MS")) s.stallTimeout = static_cast<double>(*value) / 1000.0;
    // Not passed through location(): a bare name such as "claude" must not become a path in the
    // current folder.
    if (auto value = nonEmpty(env, "SCRIVLET_CLAUDE_BIN")) s.claudeBin = *value;
    if (auto value = positive(env, "SCRIVLET_MAX_CONCURRENT")) s.maxConcurrent = *value;
    if (auto value = positive(env, "SCRIVLET_RUN_TIMEOUT_MS")) s.runTimeout = static_cast<double>(*value) / 1000.0;
    // The switches compare the exact text. MCP needs "1" to go on, while the three below go off
    // for "0" alone, so "false" leaves them on.
    s.allowMCP = isExactly(env, "SCRIVLET_ALLOW_MCP", "1");
    s.artifacts = !isExactly(env, "SCRIVLET_ARTIFACTS", "0");
    s.streamAnswers = !isExactly(env, "SCRIVLET_STREAM", "0");
    s.marks = !isExactly(env, "SCRIVLET_MARKS", "0");
    if (auto value = positive(env, "SCRIVLET_SNAPSHOT_DAYS")) s.snapshotDays = *value;
    if (auto value = positive(env, "SCRIVLET_EVENT_DAYS")) s.eventDays = *value;
    return s;
}

}  // namespace scrivlet
