#pragma once
// The values the controller publishes and the menu draws: whether the host
// runs, the Claude Code check, the pairing panel and its QR code, the names
// of the published properties, and the updater's quiet test. Plain values,
// nothing of the host's insides.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scrivlet {

// Whether the embedded host runs.
struct HostState {
    enum class Kind { starting, running, failed };
    Kind kind = Kind::starting;
    uint16_t port = 0;    // running
    std::string message;  // failed: the sentence shown to the owner

    static HostState starting() { return {}; }
    static HostState running(uint16_t port) { return {Kind::running, port, {}}; }
    static HostState failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    bool isRunning() const { return kind == Kind::running; }
    bool operator==(const HostState&) const = default;
};

// The latest Claude Code check.
struct ClaudeState {
    enum class Kind { checking, found, missing };
    Kind kind = Kind::checking;
    std::string path;     // found
    std::string version;  // found; possibly empty

    static ClaudeState checking() { return {}; }
    static ClaudeState found(std::string path, std::string version) {
        return {Kind::found, std::move(path), std::move(version)};
    }
    static ClaudeState missing() { return {Kind::missing, {}, {}}; }
    bool isFound() const { return kind == Kind::found; }
    bool operator==(const ClaudeState&) const = default;
};

// The pairing panel's content while a code is shown.
struct Pairing {
    std::string code;     // six digits
    std::string address;  // the Serve address, or "http://127.0.0.1:<port>"
    std::string link;     // scrivlet://pair?... shown as a QR code
    int64_t expires = 0;  // milliseconds since 1970
    bool reachable = false;  // address is the Serve address
    // The code stopped working before its time (wrong tries, used, replaced):
    // the panel says so and offers a new one.
    bool gone = false;
    bool operator==(const Pairing&) const = default;
};

// A QR code as modules: size × size, row by row, true for a dark module.
// The drawing layer scales each module to 10 pixels.
struct QRMatrix {
    int size = 0;
    std::vector<bool> modules;
    bool dark(int x, int y) const { return modules[size_t(y) * size_t(size) + size_t(x)]; }
    bool operator==(const QRMatrix&) const = default;
};

// The published properties, named in observer calls.
enum class HostProperty {
    hostState,
    claude,
    tailscale,
    pairing,
    devices,
    notebooks,
    connectorAdded,
    skillInstalled,
    startsAtLogin,
    busy,
    notice,
    serveEnableLink,
};

// What the updater asks of the controller: whether this copy's host holds
// the data folder (only such a copy may touch updates), and whether it is
// quiet. Called alone, it is the quiet test.
struct QuietTest {
    std::function<bool()> holdsDataFolder;
    std::function<bool()> quiet;
    bool operator()() const { return quiet(); }
};

}  // namespace scrivlet
