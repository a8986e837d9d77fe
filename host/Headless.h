#pragma once
// The engine that answers a page by running Claude Code headless: one
// `claude` process per question in the notebook's folder, fed the question on
// standard input and read as line-delimited stream JSON. Everything here runs
// on the host queue; process threads only hand bytes and exits to it.

#include "host/HostSettings.h"
#include "host/Hub.h"
#include "host/Progress.h"
#include "platform/JSON.h"
#include "platform/Process.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

// Reads one run's standard output: each complete line of stream JSON becomes
// the acknowledgement, progress notes and live drafts for the hub; the usage
// figures and the last result line are kept for the end of the run. Lives and
// is called on the host queue, like the draft flush it schedules.
class ClaudeStream {
public:
    static constexpr std::chrono::milliseconds kDraftDelay{200};
    // Longer than any answer: a line past this ends the run.
    static constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

    ClaudeStream(HubCallbacks& hub, std::string requestID, std::string snapshotDir);
    ~ClaudeStream();  // a pending draft flush never runs
    ClaudeStream(const ClaudeStream&) = delete;
    ClaudeStream& operator=(const ClaudeStream&) = delete;

    // Appends bytes and handles every line they complete; scans only the new bytes.
    void consume(std::string_view bytes);
    // Drops a pending draft flush without sending it.
    void cancelFlush();

    const std::optional<Json>& resultLine() const { return resultLine_; }
    const RunUsage& usage() const { return usage_; }
    size_t bufferedBytes() const { return lineBuffer_.size(); }
    // A line grew past kMaxLineBytes: its bytes were dropped, and so is everything after.
    bool lineTooLong() const { return lineTooLong_; }

private:
    void handleLine(std::string_view line);
    void handleStreamEvent(const Json& object);
    void sendDraft();

    HubCallbacks& hub_;
    std::string requestID_;
    std::string snapshotDir_;
    std::string lineBuffer_;  // bytes after the last line feed
    std::optional<Json> resultLine_;
    RunUsage usage_;
    std::string draftText_;  // the current assistant message so far
    std::string sentDraft_;
    WorkItem flushTimer_;
    bool lineTooLong_ = false;
};

// One started `claude` process and what its readers, time-out, draft flush
// and end-of-run step share.
struct ClaudeRun {
    ClaudeRun(HubCallbacks& hub, HostSubmission submission, HostNotebook notebook, bool resume, bool retried);
    ~ClaudeRun();

    HostSubmission submission;
    HostNotebook notebook;
    bool resume = false;   // continue the notebook's session rather than create it
    bool retried = false;  // already the session retry of an earlier run
    ClaudeStream stream;
    std::string errorBytes;  // the tail of standard error, as read
    bool timedOut = false;
    bool terminating = false;
    bool outputTooLong = false;  // killed for a line past the limit
    WorkItem timeout;
    WorkItem killTimer;
    std::string notePath;  // names the process group for a later host; removed with the run
    std::unique_ptr<Process> process;  // last, so it goes first

    void appendError(std::string_view bytes);
    // The last 2000 characters of standard error, ill-formed bytes repaired.
    std::string errorTail() const;
};

class HeadlessEngine final : public Engine, public std::enable_shared_from_this<HeadlessEngine> {
public:
    static constexpr std::string_view readOnlyTools = "Read,Grep,Glob";
    // A `claude` that ignores SIGTERM is killed this long after it.
    static constexpr std::chrono::milliseconds kKillAfter{10'000};
    // Output still arriving this long after the exit (a grandchild) is not waited for.
    static constexpr std::chrono::milliseconds kDrainGrace{500};
    // What a run leaves in its process group is killed this long after SIGTERM.
    static constexpr std::chrono::milliseconds kLeftoverGrace{2'000};
    // Standard output read but not yet handled on the host queue; past it the
    // child waits, and the host queue stays free for everything else.
    static constexpr size_t kOutputWindow = 128 * 1024;

    // Process callbacks hold the engine weakly, so it always lives in a shared_ptr.
    static std::shared_ptr<HeadlessEngine> make(HubCallbacks& hub, HostSettings config);
    ~HeadlessEngine() override;
    HeadlessEngine(const HeadlessEngine&) = delete;
    HeadlessEngine& operator=(const HeadlessEngine&) = delete;

    // Engine.
    bool available() const override { return true; }
    void deliver(const HostSubmission& submission, const HostNotebook& notebook) override;
    void cancel(const std::string& requestID) override;
    // Empties the queue and terminates every running process.
    void stop();
    // At start, before open requests are marked unknown: ends the process
    // groups that runs of an earlier host left running (it was killed or
    // crashed). Returns how many were ended. Blocks for at most kLeftoverGrace.
    size_t endRunsLeftBehind();

    // On the host queue: the program the desktop found after start-up, for the runs from now on.
    void useClaude(std::string path) { config_.claudeBin = std::move(path); }

    // How a run is started.
    std::optional<std::string> claudeURL() const;
    std::vector<std::string> arguments(const HostNotebook& notebook, bool resume);
    // The permission rule that lets Claude write inside folder (an absolute path).
    static std::string editRule(std::string_view folder);
    std::string prompt(const HostSubmission& submission);
    // The failure sentence of a run that ended without an answer.
    std::string explain(bool timedOut, int code, const std::string& detail) const;

    bool restrictedUnsupported() const { return restrictedUnsupported_; }
    size_t runningCount() const { return running_.size(); }
    size_t waitingCount() const { return waiting_.size(); }

private:
    HeadlessEngine(HubCallbacks& hub, HostSettings config);

    void pump();
    void run(const HostSubmission& submission, const HostNotebook& notebook, bool resume, bool retried);
    void terminate(ClaudeRun& run);
    void endOfRun(const std::shared_ptr<ClaudeRun>& run, ProcessExit exit);
    std::optional<std::string> artifactFolder(const std::string& notebookID);
    std::string notesFolder();
    void noteRun(ClaudeRun& run);

    HubCallbacks& hub_;
    HostSettings config_;
    std::deque<std::pair<HostSubmission, HostNotebook>> waiting_;
    std::map<std::string, std::shared_ptr<ClaudeRun>> running_;
    std::set<std::string> cancelled_;
    bool restrictedUnsupported_ = false;
};

}  // namespace scrivlet
