#pragma once
// The host's configuration, read once at start from SCRIVLET_ variables.

#include <cstdint>
#include <map>
#include <string>

namespace scrivlet {

struct HostSettings {
    std::string dataDir;        // default: home folder + "/.scrivlet"
    std::string codingRoot;     // default: home folder + "/Coding"
    uint16_t port = 8788;
    int64_t maxPNGBytes = 12 * 1048576;
    double stallTimeout = 90;   // seconds
    std::string claudeBin = "claude";
    int64_t maxConcurrent = 2;
    double runTimeout = 900;    // seconds
    bool allowMCP = false;
    bool artifacts = true;
    bool streamAnswers = true;
    bool marks = true;
    int64_t snapshotDays = 30;
    int64_t eventDays = 180;
    // Laid over the host's own environment for every Claude Code run.
    std::map<std::string, std::string> claudeEnvironment;

    // Every other field at its default.
    HostSettings(std::string dataDir, std::string codingRoot, uint16_t port);

    // Never fails: a value that breaks its rule leaves the default.
    static HostSettings fromEnvironment(const std::map<std::string, std::string>& env);
};

}  // namespace scrivlet
