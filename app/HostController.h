#pragma once
// The desktop application's state object: it embeds the host service, holds
// everything the menu shows (the host, Claude Code, Tailscale, the pairing
// panel, the paired iPads, the notebooks, the connector, the skill file, the
// login item, the actions in progress and the latest notice) and carries out
// the owner's actions. No toolkit: the platform's pieces are injected.
//
// Everything here belongs to the main thread: published state is read and
// changed only there, observers are told there after a value is stored, and
// outside programs run on background threads whose results hop back onto the
// main thread.

#include "app/ControllerState.h"
#include "app/MacSetup.h"
#include "app/Observers.h"
#include "host/HostSettings.h"
#include "host/LogFunction.h"
#include "platform/Desktop.h"
#include "platform/Scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scrivlet {

class ScrivletHost;

// One outside program to run for the controller.
struct ToolCall {
    std::string path;
    std::vector<std::string> arguments;
    double timeoutSeconds = 10;
};
// Runs a call off the main thread and calls done (on any thread) with the
// result, exactly once.
using ToolRunner = std::function<void(ToolCall call, std::function<void(std::optional<MacSetup::RunResult>)> done)>;

// What the platform gives the controller. live() fills every seam for the
// real application except the two that belong to the toolkit.
struct AppPlatform {
    // Runs work on the main thread, later (never inline).
    std::function<void(std::function<void()>)> mainThread;
    // Timers (the pairing watcher); their work must run on the main thread.
    std::shared_ptr<Scheduler> scheduler;
    // Wall clock, milliseconds since 1970.
    std::function<int64_t()> clock;
    // The process environment the settings and the program lookup read.
    std::map<std::string, std::string> environment;
    // The home folder (the skill file lives under it).
    std::string home;
    // The running program's path; canStartAtLogin asks whether it sits in an application folder.
    std::string executablePath;
    // Starting at login.
    std::shared_ptr<desktop::LoginItemService> loginItems;
    // Creates and starts nothing: builds the host for these settings (throws when it cannot).
    std::function<std::shared_ptr<ScrivletHost>(const HostSettings&, LogFunction)> makeHost;
    // The system log, one line per call.
    LogFunction log;
    // The machine's display name for the pairing link ("" when unknown).
    std::function<std::string()> displayName;
    // Runs outside programs; empty: background threads owned by the controller.
    ToolRunner runTool;
    // Where Tailscale is looked for; absent: MacSetup::tailscaleCandidates().
    std::optional<std::vector<std::string>> tailscaleCandidates;
    // Called once at creation with the controller's termination step (stops
    // the host and lets it go, so host() is empty after it); the toolkit calls
    // that step once, when the application ends.
    std::function<void(std::function<void()>)> whenTerminating;

    // The real desktop: process environment, home folder, wall clock, this
    // program, the XDG autostart entry, the real host, syslog, the display name.
    static AppPlatform live(std::function<void(std::function<void()>)> mainThread,
                            std::shared_ptr<Scheduler> scheduler);
};

class HostController final : public std::enable_shared_from_this<HostController> {
public:
    static constexpr int64_t kPairingSeconds = 600;
    static constexpr std::chrono::milliseconds kWatcherInterval{1500};

    // On the main thread. Live: reads the settings, finds claude, creates and
    // starts the host, registers the termination step and refreshes. Sample:
    // the fixed sample values; nothing is started and no check runs.
    static std::shared_ptr<HostController> make(bool sample, AppPlatform platform);
    // Stops nothing (the host stops at termination); waits for outside programs still running.
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // MARK: Published state (main thread)
    const HostState& hostState() const { return hostState_; }
    const ClaudeState& claude() const { return claude_; }
    const std::optional<MacSetup::Tailscale>& tailscale() const { return tailscale_; }
    const std::optional<Pairing>& pairing() const { return pairing_; }
    const std::vector<std::string>& devices() const { return devices_; }
    int64_t notebooks() const { return notebooks_; }
    bool connectorAdded() const { return connectorAdded_; }
    bool skillInstalled() const { return skillInstalled_; }
    bool startsAtLogin() const { return startsAtLogin_; }
    const std::set<std::string>& busy() const { return busy_; }
    const std::optional<std::string>& notice() const { return notice_; }
    const std::optional<std::string>& serveEnableLink() const { return serveEnableLink_; }

    // Plain fields.
    const std::shared_ptr<ScrivletHost>& host() const { return host_; }
    const HostSettings& settings() const { return settings_; }
    const std::optional<std::string>& tailscalePath() const { return tailscalePath_; }
    bool isSample() const { return isSample_; }

    // Observers, told on the main thread after a value is stored.
    using ObserverID = Observers<HostProperty>::ID;
    ObserverID observe(std::function<void(HostProperty)> observer);
    void removeObserver(ObserverID id);

    // MARK: Derived values (main thread)
    // Host running, Claude Code found, Tailscale running with Serve on.
    bool ready() const;
    // No host, or no page request of any notebook in flight.
    bool isQuiet() const;
    // isQuiet as a test the updater can hold: true once the controller is
    // gone; with it, whether the host holds the data folder (false once gone).
    QuietTest quietTest() const;
    // Sample state, or the program runs from an application folder with a bundle identifier.
    bool canStartAtLogin() const;

    // MARK: Actions (main thread)
    // Re-reads the paired iPads, the notebooks, the skill file and the login
    // item, and starts the Claude Code and Tailscale checks.
    void refresh();
    void showPairingCode();
    void hidePairingCode();
    void signOutAllDevices();
    // Asynchronous: done (optional) runs on the main thread once the notice is set.
    void turnOnServe(std::function<void()> done = {});
    void connectClaudeCode(std::function<void()> done = {});
    void installSkill();
    void setStartsAtLogin(bool on);
    // The menu dismisses the notice.
    void clearNotice();

    // The pairing link's QR code at error correction level M; nothing when it cannot be made.
    static std::optional<QRMatrix> qrCode(const std::string& text);

    // The sample values the render modes show.
    static constexpr uint16_t kSamplePort = 8788;
    static constexpr const char* kSampleClaudePath = "/Users/you/.local/bin/claude";
    static constexpr const char* kSampleClaudeVersion = "2.1.332";
    static constexpr const char* kSampleServeAddress = "https://home-mac.tail1f2e3d.ts.net";
    static constexpr const char* kSampleCode = "428913";
    static constexpr const char* kSampleMacName = "Home Mac";

private:
    struct Private;
    explicit HostController(bool sample, AppPlatform platform);
    void start();
    void loadSample();
    // Looks a bare Claude Code name up; a path found replaces it, for the host's engine too.
    void findClaude();
    void checkClaude();
    void checkTailscale(std::function<void()> done = {});
    void tryTailscale(uint64_t generation, size_t index, std::function<void()> done);
    void watcherTick(size_t known);
    void stopHost();
    void runTool(ToolCall call, std::function<void(std::optional<MacSetup::RunResult>)> done);
    void announce(HostProperty property);

    template <typename T>
    void publish(T& field, T value, HostProperty property);
    // Marks an action under way (or no longer), as the menu shows it.
    void setBusy(const std::string& action, bool on);

    AppPlatform platform_;
    std::shared_ptr<Private> private_;

    HostState hostState_;
    ClaudeState claude_;
    std::optional<MacSetup::Tailscale> tailscale_;
    std::optional<Pairing> pairing_;
    std::vector<std::string> devices_;
    int64_t notebooks_ = 0;
    bool connectorAdded_ = false;
    bool skillInstalled_ = false;
    bool startsAtLogin_ = false;
    std::set<std::string> busy_;
    std::optional<std::string> notice_;
    std::optional<std::string> serveEnableLink_;

    std::shared_ptr<ScrivletHost> host_;
    HostSettings settings_;
    std::optional<std::string> tailscalePath_;
    WorkItem watcher_;
    bool isSample_ = false;

    Observers<HostProperty> observers_;
    // Each kind of check counts its runs; only the newest run writes its result.
    uint64_t claudeGeneration_ = 0;
    uint64_t tailscaleGeneration_ = 0;
    uint64_t claudeWritten_ = 0;
    uint64_t connectorWritten_ = 0;
    uint64_t tailscaleWritten_ = 0;
};

}  // namespace scrivlet
