#pragma once
// The desktop controller on a test desk: a temporary home, data folder and
// program folder, a serial queue standing for the main thread, virtual time
// for the pairing watcher and the host's timers, fake claude and tailscale
// scripts, an autostart entry in the temporary home, and a real host.

#include "app/HostController.h"
#include "host/Host.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scrivlet::testing {

// A copy of tests/fixtures/desktop/fake-tool under a name, answering from files beside it.
class FakeTool {
public:
    FakeTool(const std::string& folder, const std::string& name);
    const std::string& path() const { return path_; }
    // <key>.out, <key>.status, <key>.sleep, ... (see the script).
    void answer(const std::string& key, const std::string& output, int status = 0);
    void write(const std::string& file, const std::string& text);
    // Each call's argument array, in order.
    std::vector<std::vector<std::string>> calls() const;
    void remove();

private:
    std::string folder_;
    std::string path_;
};

struct DesktopOptions {
    bool sample = false;
    bool fakeClaude = true;     // SCRIVLET_CLAUDE_BIN names the fake
    bool fakeTailscale = true;  // the only Tailscale candidate is the fake
    bool inBundle = false;      // runs from Scrivlet.app/Contents/MacOS/Scrivlet
    std::optional<uint16_t> port{};  // SCRIVLET_PORT kept as given; absent: any free port
    std::map<std::string, std::string> environment{};  // added to the controller's environment
    ToolRunner runTool{};
    // Leaves outside programs to the controller's own threads (settle() then cannot see them).
    bool builtInRunner = false;
    // Replaces the one fake as the places Tailscale is looked for.
    std::optional<std::vector<std::string>> tailscaleCandidates{};
};

class DesktopFixture {
public:
    explicit DesktopFixture(DesktopOptions options = {});
    ~DesktopFixture();

    // Creates the controller on the main queue.
    void make();
    HostController& controller() { return *controller_; }
    std::shared_ptr<HostController> shared() { return controller_; }

    // Runs work on the main queue and returns its value.
    template <typename Work>
    auto onMain(Work&& work) {
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            main_->sync([&] { work(); });
        } else {
            std::optional<Result> result;
            main_->sync([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }
    // Waits (real time, outside programs run) until condition holds on the main queue.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Starts an asynchronous action on the main queue and waits for its end.
    bool await(const std::function<void(std::function<void()>)>& action,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until both checks of the latest refresh have written.
    bool settle();
    // Moves virtual time on the main queue (the pairing watcher) and the wall clock with it.
    void advance(std::chrono::milliseconds span);

    ScrivletHost& host() { return *controller_->host(); }
    uint16_t port() { return controller_->hostState().port; }
    FakeTool& claude() { return *claude_; }
    FakeTool& tailscale() { return *tailscale_; }
    const std::string& home() const { return home_; }
    const std::string& root() const { return dir_.path(); }
    const std::string& executable() const { return executable_; }
    std::string autostartFile() const;
    std::vector<std::string> logs() const;
    // Every property named by an observer call, in order.
    std::vector<HostProperty> announced() const;
    int64_t now() const { return clock_->load(); }
    // Runs the step the controller registered for the application's termination.
    void terminate();

private:
    DesktopOptions options_;
    TempDir dir_;
    std::string home_;
    std::string executable_;
    std::unique_ptr<SerialQueue> main_;
    std::shared_ptr<ManualScheduler> scheduler_;
    std::shared_ptr<ManualScheduler> hostScheduler_;
    std::shared_ptr<std::atomic<int64_t>> clock_;
    std::unique_ptr<FakeTool> claude_;
    std::unique_ptr<FakeTool> tailscale_;
    std::shared_ptr<HostController> controller_;
    std::function<void()> terminate_;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace scrivlet::testing
