#pragma once
// An answer engine that needs neither Claude Code nor a network: every page
// gets a built-in sample answer for someone trying the tablet's tour, walked
// through the same hub callbacks (delivered, acknowledged, progress notes,
// drafts, one final block) on the host's scheduler.

#include "host/Hub.h"
#include "host/RequestTimers.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scrivlet {

class DemoEngine final : public Engine, public std::enable_shared_from_this<DemoEngine> {
public:
    struct Answer {
        std::vector<std::string> working;  // progress notes, in order
        std::string markdown;
        bool operator==(const Answer&) const = default;
    };
    using PictureSize = std::pair<uint32_t, uint32_t>;  // width, height in pixels

    static constexpr std::string_view label =
        "*Sample answer from the built-in demo. Pair a Mac and Claude Code answers about your own code.*";
    // The product's web site, named by the last tour answer.
    static constexpr std::string_view webSite = "scrivlet.app";

    // The engine holds the hub weakly: the host owns both.
    static std::shared_ptr<DemoEngine> make(std::weak_ptr<HubCallbacks> hub);
    DemoEngine(const DemoEngine&) = delete;
    DemoEngine& operator=(const DemoEngine&) = delete;

    // Engine.
    bool available() const override { return true; }
    void deliver(const HostSubmission& submission, const HostNotebook& notebook) override;
    void cancel(const std::string& requestID) override;

    // Width and height from the request's snapshot header; nothing when unreadable.
    std::optional<PictureSize> pictureSize(const HostSubmission& submission) const;
    // The answer, from the request and its picture size alone.
    static Answer answer(const HostSubmission& submission, const std::optional<PictureSize>& picture);
    // The non-empty texts, separated by one blank line.
    static std::string join(const std::vector<std::string>& parts);
    // The texts, whole.
    static const std::string& firstLook();
    static std::string samplePage();
    static std::string drawingAnswer(const std::string& context);
    static const std::string& workingPreview();
    static const std::string& waysToAsk();
    static const std::string& lastTourAnswer();
    static std::string_view modeLine(std::string_view mode);
    // The markdown up to its first fenced block (all of it without one).
    static std::string draftSource(const std::string& markdown);

    // Requests with scheduled steps (kept after they have run, until the last one or a cancel).
    size_t timerCount(const std::string& requestID) const { return timers_.count(requestID); }

private:
    explicit DemoEngine(std::weak_ptr<HubCallbacks> hub);
    void later(const std::string& requestID, double seconds, std::function<void(HubCallbacks&)> step);

    std::weak_ptr<HubCallbacks> hub_;
    RequestTimers timers_;
    double pace_ = 1.0;
};

}  // namespace scrivlet
