#pragma once
// A scripted answer engine for driving the host without Claude Code: every
// request it is handed walks the whole event life cycle with fixed timings and
// fixed texts. Only a host built with its stand-in flag has one.

#include "host/Hub.h"
#include "host/RequestTimers.h"
#include "platform/SerialQueue.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

class StandInEngine final : public Engine, public std::enable_shared_from_this<StandInEngine> {
public:
    enum class Mode { ok, fail, slow };
    static std::optional<Mode> modeFromText(std::string_view text);
    static std::string_view text(Mode mode);

    static constexpr std::string_view signedOutSentence =
        "Claude Code on the host is signed out. Run claude on that Mac, sign in, then retry.";

    // Delayed steps hold the engine weakly, so it always lives in a shared_ptr.
    // port: the host's current HTTP port (0 once the host is gone).
    static std::shared_ptr<StandInEngine> make(HubCallbacks& hub, std::function<uint16_t()> port);
    ~StandInEngine() override;
    StandInEngine(const StandInEngine&) = delete;
    StandInEngine& operator=(const StandInEngine&) = delete;

    // Engine.
    bool available() const override { return true; }
    void deliver(const HostSubmission& submission, const HostNotebook& notebook) override;
    void cancel(const std::string& requestID) override;

    // Applies to requests delivered afterwards.
    Mode mode() const { return mode_; }
    void setMode(Mode mode) { mode_ = mode; }

    // The final answer block; SCRIVLET_DEV_ARTIFACT_URL is read on every call.
    static std::string closingBlock(uint16_t port);
    // The drafts sent while the closing block is being written, in order.
    static std::array<std::string, 5> closingDrafts(const std::string& closing);
    // The texts of one delivery, built before anything is scheduled.
    static std::string firstBlock(const HostSubmission& submission);
    static std::string slowText(const HostSubmission& submission);
    static Json usagePayload();

    // Requests with scheduled steps (kept after they have run, until cancelled).
    size_t timerCount(const std::string& requestID) const { return timers_.count(requestID); }

private:
    StandInEngine(HubCallbacks& hub, std::function<uint16_t()> port);

    void later(const std::string& requestID, std::chrono::milliseconds delay,
               std::function<void(StandInEngine&)> step);

    HubCallbacks& hub_;
    std::function<uint16_t()> port_;
    Mode mode_ = Mode::ok;
    RequestTimers timers_;
};

}  // namespace scrivlet
