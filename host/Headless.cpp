/*
 * Turns each submitted page into one child process and its output into hub calls, with a limit on
 * how many run at once. A submission waits in a queue until a slot is free, is started with its
 * arguments and prompt, and stays in the running map until its exit is handled. Output, errors and
 * the exit travel from the process's thread to the host queue in order, where the stream reader
 * makes progress notes and drafts of them. The end-of-run step then replies, fails or starts the
 * run again with other session options. Every way out of a run must either start its successor or
 * pump the queue, or waiting questions would stay there.
 */
#include "host/Headless.h"

#include "host/Folders.h"
#include "host/Rules.h"
#include "platform/Files.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace scrivlet {

namespace {

constexpr size_t kErrorTailCharacters = 2000;
// Raw standard error kept while a run goes on: far more than 2000 characters
// need, so the tail is decoded once, at the end, without split sequences.
constexpr size_t kErrorBytesKept = 64 * 1024;
// The log line and the sentence shown to the owner are cut separately from the same failure
// detail.
constexpr size_t kLogDetailCharacters = 300;
constexpr size_t kErrorLineCharacters = 240;
constexpr std::string_view kLineTooLong =
    "Claude Code wrote a line of output longer than 64 MB, so the host stopped it.";

// Returns a pointer into the object, null when the key is missing. It holds only while the object
// is neither changed nor moved from.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member or one that is not a string compares as false, so lookups can be chained
// without a check of their own.
bool stringIs(const Json* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// A lone "/" stays as it is; "/a//" becomes "/a".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The regular-file test matters because a directory usually passes the X_OK check too. stat
// follows symbolic links, so a linked program counts.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Failure of a --resume run whose session claude does not have; endOfRun answers it by creating
// the session.
const text::Regex& noConversation() {
    static const text::Regex regex("no conversation found", true);
    return regex;
}
// The opposite failure: --session-id named a session that is already there, so endOfRun resumes
// it.
const text::Regex& sessionInUse() {
    static const text::Regex regex("already (in use|exists)", true);
    return regex;
}
// The option name must stand on the same line as "unknown option", so that a complaint about
// another option followed by a usage text listing --restricted does not match.
const text::Regex& restrictedRejected() {
    static const text::Regex regex("unknown option[^\\n]*--restricted", true);
    return regex;
}
// 401 only as a number of its own: a session id or line number holding the
// digits does not mean the owner is signed out.
const text::Regex& signedOut() {
    static const text::Regex regex("authenticat|oauth|\\b401\\b|log ?in|api key", true);
    return regex;
}

}  // namespace

// MARK: - Stream reader

ClaudeStream::ClaudeStream(HubCallbacks& hub, std::string requestID, std::string snapshotDir)
    : hub_(hub), requestID_(std::move(requestID)), snapshotDir_(std::move(snapshotDir)) {}

// The scheduled flush captures this object by its bare pointer, so it must not outlive it.
ClaudeStream::~ClaudeStream() { flushTimer_.cancel(); }

// Takes chunks cut anywhere, even inside a character or a line. Between calls the buffer holds one
// unfinished line without a line feed, which is why the search may begin at the new bytes. With
// "ab" buffered and "c\nd" arriving, the search starts at 2, finds the feed at 3, handles "abc"
// and keeps "d".
void ClaudeStream::consume(std::string_view bytes) {
    if (lineTooLong_) return;
    size_t scanFrom = lineBuffer_.size();
    lineBuffer_.append(bytes);
    size_t start = 0;
    for (size_t feed = lineBuffer_.find('\n', scanFrom); feed != std::string::npos;
         feed = lineBuffer_.find('\n', start)) {
        // Leaves the loop with the oversized line still at the front of the buffer, where the
        // check after the erase finds it again.
        if (feed - start > kMaxLineBytes) break;
        handleLine(std::string_view(lineBuffer_).substr(start, feed - start));
        start = feed + 1;
    }
    // One erase for the whole chunk; erasing after each line would move the remaining bytes once
    // per line.
    if (start > 0) lineBuffer_.erase(0, start);
    // Covers both an unfinished line that has grown past the limit and a finished one that stopped
    // the loop. A line of exactly kMaxLineBytes is still accepted.
    size_t feed = lineBuffer_.find('\n');
    if ((feed == std::string::npos ? lineBuffer_.size() : feed) > kMaxLineBytes) {
        lineTooLong_ = true;
        // Swapping with an empty string gives the memory back, which clear() need not do.
        std::string().swap(lineBuffer_);
    }
}

void ClaudeStream::cancelFlush() {
    flushTimer_.cancel();
    // The next text piece tests isValid() to decide whether to schedule a flush, so the cancelled
    // item is replaced by an empty one.
    flushTimer_ = WorkItem();
}

// Sorts one line by its type. Empty lines, such as the one endOfRun may produce with its closing
// line feed, and lines that are not a JSON object are skipped without failing the run.
void ClaudeStream::handleLine(std::string_view line) {
    if (line.empty()) return;
    std::optional<Json> parsed = json::parse(line);
    // The reader refuses ill-formed UTF-8; such a line is read repaired. Only a
    // line that fails pays for the check.
    if (!parsed && !text::isValidUTF8(line)) parsed = json::parse(text::repairUTF8(line));
    if (!parsed || !parsed->is_object()) return;
    const Json& object = *parsed;
    // Offered every object before the types are told apart, and before a result line is moved away
    // below.
    usage_.take(object);

    const Json* type = member(object, "type");
    if (stringIs(type, "system") && stringIs(member(object, "subtype"), "init")) {
        // The init line shows that claude is up and has begun the session, so the request counts
        // as acknowledged from here on.
        hub_.acknowledge(requestID_);
        hub_.progress(requestID_, "Claude has your page");
    } else if (stringIs(type, "result")) {
        // A later result replaces an earlier one. The move empties what object and type refer to,
        // so neither may be read after it.
        resultLine_ = std::move(*parsed);
    } else if (!stringIs(type, "stream_event")) {
        // Takes every other type, also a line with no type at all; describe decides whether it
        // yields any notes.
        for (const auto& note : ProgressNote::describe(object, snapshotDir_)) hub_.progress(requestID_, note);
    } else {
        handleStreamEvent(object);
    }
}

// Gathers the text of the current message: message_start empties it, each text_delta adds to it
// and message_stop sends it without delay. Deltas that are not text are left out of the draft.
void ClaudeStream::handleStreamEvent(const Json& object) {
    // Events of a sub-task carry the tool use they belong to.
    if (const Json* parent = member(object, "parent_tool_use_id"); parent && !parent->is_null()) return;
    const Json* event = member(object, "event");
    if (!event || !event->is_object()) return;
    const Json* type = member(*event, "type");
    if (stringIs(type, "message_start")) {
        draftText_.clear();
    } else if (stringIs(type, "content_block_delta")) {
        const Json* delta = member(*event, "delta");
        if (!delta || !delta->is_object() || !stringIs(member(*delta, "type"), "text_delta")) return;
        const Json* piece = member(*delta, "text");
        if (!piece || !piece->is_string()) return;
        draftText_ += piece->get_ref<const std::string&>();
        // A pending flush is not postponed by further pieces, so steady output cannot hold drafts
        // back. Pieces at 0, 50 and 150 ms go out together at 200 ms, and the next piece after
        // that starts a new delay.
        if (!flushTimer_.isValid()) {
            flushTimer_ = hub_.scheduler().after(kDraftDelay, [this] {
                // Cleared before sending, so that the next piece can schedule a flush again.
                flushTimer_ = WorkItem();
                sendDraft();
            });
        }
    } else if (stringIs(type, "message_stop")) {
        cancelFlush();
        sendDraft();
    }
}

void ClaudeStream::sendDraft() {
    // Each draft carries the whole message so far, so an unchanged text has nothing to add.
    if (draftText_ == sentDraft_) return;
    sentDraft_ = draftText_;
    hub_.draft(requestID_, draftText_);
}

// MARK: - Run

ClaudeRun::ClaudeRun(HubCallbacks& hub, HostSubmission submission_, HostNotebook notebook_, bool resume_,
                     bool retried_)
    : submission(std::move(submission_)),
      notebook(std::move(notebook_)),
      resume(resume_),
      retried(retried_),
      stream(hub, submission.requestID, hub.store().snapshotDir()) {}

// Both timers go first: the kill timer holds a bare pointer to the process that is reset next.
ClaudeRun::~ClaudeRun() {
    timeout.cancel();
    killTimer.cancel();
    // The group is ended (or being ended after claude's exit) once the process goes.
    process.reset();
    // The note is removed after the process is gone, so a crash of the host before that point
    // still leaves the group on record.
    if (!notePath.empty()) ::unlink(notePath.c_str());
}

// Lets the buffer reach twice the limit before cutting it, so bytes are moved about once per 64 KB
// rather than on every append. At 131,073 bytes the first 65,537 go and the last 65,536 stay.
void ClaudeRun::appendError(std::string_view bytes) {
    errorBytes.append(bytes);
    if (errorBytes.size() > 2 * kErrorBytesKept) errorBytes.erase(0, errorBytes.size() - kErrorBytesKept);
}

std::string ClaudeRun::errorTail() const {
    // Start at a sequence boundary so the cut does not leave a stray byte.
    size_t start = 0;
    if (errorBytes.size() > kErrorBytesKept)
        while (start < errorBytes.size() && (uint8_t(errorBytes[start]) & 0xC0) == 0x80) ++start;
    // Repaired before it is cut, so the limit counts whole characters and not broken bytes.
    return text::characterSuffix(text::repairUTF8(std::string_view(errorBytes).substr(start)), kErrorTailCharacters);
}

// MARK: - Engine

std::shared_ptr<HeadlessEngine> HeadlessEngine::make(HubCallbacks& hub, HostSettings config) {
    return std::shared_ptr<HeadlessEngine>(new HeadlessEngine(hub, std::move(config)));
}

HeadlessEngine::HeadlessEngine(HubCallbacks& hub, HostSettings config) : hub_(hub), config_(std::move(config)) {}

HeadlessEngine::~HeadlessEngine() = default;

// Queues a submission once: an id that is already waiting, or running and not cancelled, is
// ignored.
void HeadlessEngine::deliver(const HostSubmission& submission, const HostNotebook& notebook) {
    const std::string& id = submission.requestID;
    if (std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& entry) { return entry.first.requestID == id; }))
        return;
    // A cancelled run keeps its id until its process exits. Delivering the same id in that time
    // queues it anew; pump passes it over until endOfRun clears both the run and its cancelled
    // mark, then starts it.
    if (running_.count(id) && !cancelled_.count(id)) return;
    waiting_.emplace_back(submission, notebook);
    pump();
}

// A waiting entry just disappears. A running one is marked and asked to end, and keeps its slot
// until the exit arrives. Both can exist under one id after a repeated delivery.
void HeadlessEngine::cancel(const std::string& requestID) {
    std::erase_if(waiting_, [&](const auto& entry) { return entry.first.requestID == requestID; });
    auto it = running_.find(requestID);
    if (it == running_.end()) return;
    cancelled_.insert(requestID);
    terminate(*it->second);
}

void HeadlessEngine::stop() {
    // Emptied first, so the pump at the end of each terminated run finds nothing new to start.
    waiting_.clear();
    for (auto& [id, run] : running_) {
        cancelled_.insert(id);
        terminate(*run);
    }
}

// May be called repeatedly, by a cancel, the time-out or stop(). The request to end is sent each
// time, but the kill is scheduled once, so repeated calls do not put it off.
void HeadlessEngine::terminate(ClaudeRun& run) {
    if (!run.process) return;
    run.process->terminate();
    if (run.terminating) return;
    run.terminating = true;
    // A process that ignores the polite request would hold its slot for ever.
    Process* process = run.process.get();
    // The bare pointer is valid when this fires, because endOfRun and the run's destructor both
    // cancel the timer before the process is released.
    run.killTimer = hub_.scheduler().after(kKillAfter, [process] { process->kill(); });
}

void HeadlessEngine::pump() {
    // A setting of zero or less still gives one slot; otherwise nothing would ever run.
    size_t slots = size_t(std::max<int64_t>(config_.maxConcurrent, 1));
    while (running_.size() < slots) {
        // Takes the oldest entry whose id is not running, so one held back behind its cancelled
        // predecessor does not block those after it.
        auto next = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&](const auto& entry) { return !running_.count(entry.first.requestID); });
        if (next == waiting_.end()) return;
        // Moved out before the erase, because run() takes references and may call pump() again,
        // which changes the queue.
        auto [submission, queued] = std::move(*next);
        waiting_.erase(next);
        // Read afresh, since an earlier run may have marked the notebook started while this one
        // waited. That flag chooses between resuming and creating the session.
        HostNotebook notebook = hub_.store().notebook(queued.id).value_or(queued);
        run(submission, notebook, notebook.started, false);
    }
}

// Starts one process, or fails the request when the folder, the program or the launch is missing.
// Also called from endOfRun for a second attempt, which takes the slot just freed without going
// through the queue.
void HeadlessEngine::run(const HostSubmission& submission, const HostNotebook& notebook, bool resume,
                         bool retried) {
    const std::string& id = submission.requestID;
    auto folder = resolveFolder(config_.codingRoot, notebook.folder);
    if (!folder) {
        hub_.fail(id, "The folder \"" + (notebook.folder.empty() ? std::string("(coding folder)") : notebook.folder) +
                          "\" no longer exists on this Mac.");
        // A failed start occupies no slot, and after a second attempt no other call would move the
        // queue on.
        pump();
        return;
    }
    auto executable = claudeURL();
    if (!executable) {
        hub_.fail(id, "Claude Code was not found on the host (looked for \"" + config_.claudeBin + "\").");
        pump();
        return;
    }

    ProcessOptions options;
    options.executable = *executable;
    options.arguments = arguments(notebook, resume);
    options.workingDirectory = *folder;
    auto environment = Process::currentEnvironment();
    // A configured variable replaces an inherited one of the same name.
    for (const auto& [key, value] : config_.claudeEnvironment) environment[key] = value;
    options.environment = std::move(environment);
    options.drainGrace = kDrainGrace;
    // Signals reach what claude started too (tools, servers).
    options.ownProcessGroup = true;
    options.endGroupAfterExit = kLeftoverGrace;
    options.outputWindow = kOutputWindow;
    options.errorTail = kErrorBytesKept;

    auto run = std::make_shared<ClaudeRun>(hub_, submission, notebook, resume, retried);
    // The run owns the process, so callbacks holding the run strongly would keep each other alive.
    // With weak pointers, work that arrives after the run is gone does nothing.
    std::weak_ptr<ClaudeRun> weakRun = run;
    std::weak_ptr<HeadlessEngine> weakEngine = weak_from_this();
    SerialQueue& queue = hub_.queue();

    // The process thread only hands its bytes and its exit to the host queue,
    // in the order it read them, so every byte is read before the end of the run.
    Process::Handlers handlers;
    HubCallbacks& hub = hub_;
    handlers.standardOutput = [&queue, &hub, weakRun](std::string_view bytes) {
        queue.async([&hub, weakRun, chunk = std::string(bytes)] {
            auto run = weakRun.lock();
            if (!run) return;
            // One chunk often holds hundreds of lines: their notes go to the store in one commit.
            hub.batch([&] { run->stream.consume(chunk); });
            if (!run->process) return;
            if (run->stream.lineTooLong() && !run->outputTooLong) {
                run->outputTooLong = true;
                // Killed outright rather than asked. The run still ends through the exit callback,
                // where outputTooLong selects the message.
                run->process->kill();
            }
            // Reported even for bytes the reader dropped: otherwise the output window would stay
            // full and the child would block on its writes.
            run->process->outputConsumed(chunk.size());
        });
    };
    // Standard error waits in the process's bounded tail, not on the queue:
    // a queue held up (a locked database) never makes it grow.
    handlers.standardError = [&queue, weakRun](std::string_view) {
        // The bytes passed in are ignored; takeError collects whatever has gathered by the time
        // this step runs.
        queue.async([weakRun] {
            if (auto run = weakRun.lock(); run && run->process) run->appendError(run->process->takeError());
        });
    };
    handlers.exited = [&queue, weakRun, weakEngine](ProcessExit exit) {
        queue.async([weakRun, weakEngine, exit] {
            auto engine = weakEngine.lock();
            auto run = weakRun.lock();
            if (engine && run) engine->endOfRun(run, exit);
        });
    };

    try {
        // Callbacks may fire before launch returns, but their work is queued behind this function
        // on the host queue. By then the process is set and the run is in the map.
        run->process = Process::launch(std::move(options), std::move(handlers));
    } catch (const ProcessError& error) {
        hub_.fail(id, "Could not start Claude Code on the host: " + error.reason());
        pump();
        return;
    }

    run->timeout = hub_.scheduler().after(clampedMilliseconds(config_.runTimeout), [weakEngine, weakRun] {
        auto engine = weakEngine.lock();
        auto run = weakRun.lock();
        if (!engine || !run) return;
        // Set before the process is asked to end, so endOfRun can name the cause. A run that had
        // already written its answer still delivers it, because the answer is looked at first.
        run->timedOut = true;
        engine->terminate(*run);
    });
    noteRun(*run);
    running_[id] = run;
    hub_.markDelivered(id);
    // The end of the input tells claude that the question is complete.
    run->process->writeInputAndClose(prompt(submission));
}

// Settles a run in a fixed order: cancelled, line too long, answered, worth another attempt,
// failed. The order matters, since a cancelled run must stay silent even with an answer in hand,
// and an overlong line fails the run even if a result came before it.
void HeadlessEngine::endOfRun(const std::shared_ptr<ClaudeRun>& run, ProcessExit exit) {
    const std::string id = run->submission.requestID;
    run->timeout.cancel();
    run->killTimer.cancel();
    run->stream.consume("\n");  // a last line without a line feed
    // After the last line, which may itself have scheduled a flush; a draft must not follow the
    // final reply.
    run->stream.cancelFlush();
    if (run->process) run->appendError(run->process->takeError());
    std::string errorTail = run->errorTail();

    // Frees the slot before anything below starts another run. The comparison makes sure that the
    // entry removed is this run and not another under the same id.
    if (auto it = running_.find(id); it != running_.end() && it->second == run) running_.erase(it);
    bool wasCancelled = cancelled_.erase(id) > 0;

    bool isError = false;
    std::string resultText;
    if (const auto& result = run->stream.resultLine()) {
        if (const Json* flag = member(*result, "is_error"); flag && flag->is_boolean()) isError = flag->get<bool>();
        if (const Json* text = member(*result, "result"); text && text->is_string()) resultText = text->get<std::string>();
    }
    // An error result is no answer; its text goes into the detail instead, ahead of standard
    // error, so explain() quotes it first.
    std::string answer = isError ? std::string() : text::trimWhiteSpace(resultText);
    std::string detail = text::trimWhiteSpace(resultText + "\n" + errorTail);

    if (wasCancelled) {
        pump();
        return;
    }
    if (run->outputTooLong) {
        hub_.fail(id, std::string(kLineTooLong));
        hub_.log("headless run failed " + id + " code=" + std::to_string(exit.status()) +
                 " a line of output passed " + std::to_string(ClaudeStream::kMaxLineBytes) + " bytes");
        pump();
        return;
    }
    if (!answer.empty()) {
        // When it cannot be marked, the next run creates the session again; the retry rules continue it.
        hub_.store().markNotebookStarted(run->notebook.id);
        if (auto payload = run->stream.usage().payload()) hub_.usage(id, *payload);
        hub_.reply(id, answer, true, std::nullopt, Json::object());
        pump();
        return;
    }

    // One change of session mode per question. A new notebook starts with --session-id; if claude
    // says the session is already in use, the second run resumes it with retried set, and a
    // further session failure is reported instead of swinging back.
    if (!run->retried) {
        if (run->resume && noConversation().search(detail)) {
            this->run(run->submission, run->notebook, false, true);
            return;
        }
        if (!run->resume && sessionInUse().search(detail)) {
            this->run(run->submission, run->notebook, true, true);
            return;
        }
    }
    if (!restrictedUnsupported_ && restrictedRejected().search(detail)) {
        // Set before the new attempt, which then leaves the option out, so this branch cannot
        // repeat. It holds for all later runs of this engine. The retried flag is passed on
        // unchanged, which leaves the session retry available.
        restrictedUnsupported_ = true;
        hub_.log("this Claude Code does not know --restricted; using --setting-sources instead");
        this->run(run->submission, run->notebook, run->resume, run->retried);
        return;
    }

    int status = exit.status();
    hub_.fail(id, explain(run->timedOut, status, detail));
    // The detail carries claude's standard error: outside text in a log line.
    hub_.log("headless run failed " + id + " code=" + std::to_string(status) + " " +
             text::escapeForLog(text::characterPrefix(detail, kLogDetailCharacters)));
    pump();
}

// MARK: - Runs left by an earlier host

// One file per running process group, named by its leader's pid and start
// time and holding "<pid> <start time> <boot id>": the restarted host then
// ends exactly that group, never a later process that got the same pid.
std::string HeadlessEngine::notesFolder() { return files::join(hub_.store().dataDir(), "runs"); }

// Without a stamp there is nothing to identify the group by, so no note is written. A failed write
// is logged and the run goes on.
void HeadlessEngine::noteRun(ClaudeRun& run) {
    const auto& stamp = run.process->stamp();
    if (!stamp) return;
    const std::string name = std::to_string(stamp->pid) + "-" + std::to_string(stamp->startTime);
    try {
        files::mkdirs(notesFolder());
        const std::string path = files::join(notesFolder(), name);
        files::writeAtomic(path, std::to_string(stamp->pid) + " " + std::to_string(stamp->startTime) + " " +
                                     stamp->bootID + "\n");
        // Set once the file is written; an empty path tells the destructor that there is nothing
        // to remove.
        run.notePath = path;
    } catch (const std::exception& error) {
        hub_.log("could not note the run of process " + std::to_string(stamp->pid) +
                 "; a crash of the host would leave it running: " + error.what());
    }
}

// Reads and deletes every note, then ends the groups they name. A note goes even when it cannot be
// understood, so it is tried once and does not pile up. It must run before this host writes notes
// of its own, or it would end its own runs.
size_t HeadlessEngine::endRunsLeftBehind() {
    const std::string folder = notesFolder();
    std::vector<ProcessStamp> leaders;
    for (const std::string& name : files::listFolder(folder)) {
        const std::string path = files::join(folder, name);
        auto text = files::readAllIfPresent(path);
        ::unlink(path.c_str());
        if (!text) continue;
        std::vector<std::string> fields;
        // Splits at spaces and line feeds and drops empty pieces, so "4321 998877 abc\n" gives
        // three fields.
        for (size_t start = 0; start < text->size();) {
            size_t end = text->find_first_of(" \n", start);
            if (end == std::string::npos) end = text->size();
            if (end > start) fields.push_back(text->substr(start, end - start));
            start = end + 1;
        }
        if (fields.size() != 3) continue;
        auto pid = text::parseInt64(fields[0]);
        auto startTime = text::parseInt64(fields[1]);
        // To kill(), a negated 0 or 1 means the caller's own group or every process it may signal,
        // so such a pid must not get through. The upper bound keeps the cast to pid_t from
        // changing the number.
        if (!pid || !startTime || *pid < 2 || *pid > std::numeric_limits<pid_t>::max() || *startTime < 0) continue;
        leaders.push_back(ProcessStamp{pid_t(*pid), uint64_t(*startTime), fields[2]});
    }
    const size_t ended = leaders.empty() ? 0 : Process::endGroups(leaders, kLeftoverGrace);
    if (ended > 0) hub_.log("ended " + std::to_string(ended) + " claude run(s) left running by an earlier host");
    return ended;
}

// The first cause that fits wins: time-out, sign-in, the first non-blank line of the detail, then
// the bare exit code.
std::string HeadlessEngine::explain(bool timedOut, int code, const std::string& detail) const {
    if (timedOut) {
        // The setting is in seconds: 600 gives 10 minutes and 90 rounds to 2. Values that are not
        // finite or are negative become 0, and the cap keeps llround within its range.
        double minutes = config_.runTimeout / 60.0;
        if (!std::isfinite(minutes) || minutes < 0) minutes = 0;
        minutes = std::min(minutes, 1e15);
        return "Claude took longer than " + std::to_string(std::llround(minutes)) + " minutes and was stopped.";
    }
    if (signedOut().search(detail))
        return "Claude Code on the host is signed out. Run claude on that Mac, sign in, then retry.";
    std::string_view rest = detail;
    while (!rest.empty()) {
        size_t feed = rest.find('\n');
        std::string line = text::trimSpacesAndTabs(rest.substr(0, feed));
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        if (!line.empty())
            return "Claude Code stopped with an error: " + text::characterPrefix(line, kErrorLineCharacters);
    }
    return "Claude Code exited without an answer (code " + std::to_string(code) + ").";
}

// MARK: - Command line and prompt

std::optional<std::string> HeadlessEngine::claudeURL() const {
    const std::string& bin = config_.claudeBin;
    // A name with a slash is taken as a path and nowhere else is searched; a plain name is looked
    // up in the folders below.
    if (bin.find('/') != std::string::npos) {
        std::string path = files::expandTilde(bin);
        // Made absolute against the host's own working directory, because the child starts in the
        // notebook's folder, where a relative path would point elsewhere.
        if (!path.empty() && path.front() != '/') {
            std::error_code error;
            path = std::filesystem::absolute(path, error).string();
            if (error) return std::nullopt;
        }
        if (isExecutableFile(path)) return path;
        return std::nullopt;
    }
    if (bin.empty()) return std::nullopt;

    std::vector<std::string> folders;
    if (const char* searchPath = std::getenv("PATH")) folders = files::absoluteSearchFolders(searchPath);
    std::string home = files::homeFolder();
    // These come after PATH, so they matter when the host was started with a short one, as happens
    // outside a login shell. The first match wins.
    folders.push_back(home + "/.local/bin");
    folders.push_back(home + "/.claude/local");
    folders.push_back("/opt/homebrew/bin");
    folders.push_back("/usr/local/bin");
    for (const auto& folder : folders) {
        std::string candidate = folder + "/" + bin;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

// Empty when artifacts are off or the folder cannot be had. The arguments and the prompt both ask
// here, so the tools granted and the folder named to claude go together.
std::optional<std::string> HeadlessEngine::artifactFolder(const std::string& notebookID) {
    if (!config_.artifacts) return std::nullopt;
    try {
        return withoutTrailingSlash(hub_.store().artifactDir(notebookID));
    } catch (const std::exception&) {
        return std::nullopt;  // the run goes on without one
    }
}

std::vector<std::string> HeadlessEngine::arguments(const HostNotebook& notebook, bool resume) {
    auto artifacts = artifactFolder(notebook.id);
    std::string snapshots = withoutTrailingSlash(hub_.store().snapshotDir());

    std::string systemPrompt = NotebookRules::discussion();
    if (config_.marks) systemPrompt += NotebookRules::marks();
    if (artifacts) systemPrompt += NotebookRules::artifacts();

    std::vector<std::string> list = {"-p", "--output-format", "stream-json", "--verbose"};
    // The same session id is passed either way; the option decides whether it must exist already
    // or is created.
    list.push_back(resume ? "--resume" : "--session-id");
    list.push_back(notebook.claudeSessionID);
    list.push_back("--tools");
    // Write and Artifact are offered only with an artifact folder; otherwise the run can just read
    // and search.
    list.push_back(artifacts ? "Read,Grep,Glob,Write,Artifact" : std::string(readOnlyTools));
    list.push_back("--add-dir");
    list.push_back(snapshots);
    // Still a value of --add-dir, so it has to come before the next option.
    if (artifacts) list.push_back(*artifacts);
    list.push_back("--append-system-prompt");
    list.push_back(systemPrompt);
    if (artifacts) {
        list.push_back("--allowedTools");
        list.push_back("Edit(/" + *artifacts + "/**)");
        list.push_back("Artifact");
    }
    if (!config_.allowMCP) {
        // Strict mode uses only the servers given on the command line, and the list given here is
        // empty, so the user's own MCP servers are not loaded.
        list.push_back("--strict-mcp-config");
        list.push_back("--mcp-config");
        list.push_back(R"({"mcpServers":{}})");
    }
    // The stream_event lines that drafts are made from come only with this option; without it the
    // owner sees notes and the final reply.
    if (config_.streamAnswers) list.push_back("--include-partial-messages");
    list.push_back("--permission-mode");
    // Nobody is there to answer a permission question, so whatever is not already allowed is
    // refused instead of waiting.
    list.push_back("dontAsk");
    if (restrictedUnsupported_) {
        list.push_back("--setting-sources");
        list.push_back("");
    } else {
        list.push_back("--restricted");
    }
    return list;
}

// Builds the text for standard input, one statement per line and no line feed after the last. The
// context, mode and artifact lines appear only when they apply.
std::string HeadlessEngine::prompt(const HostSubmission& submission) {
    std::vector<std::string> lines;
    lines.push_back("The notebook owner tapped Ask Claude.");
    lines.push_back("Page snapshot (a PNG of their handwriting): " +
                    hub_.store().snapshotURL(submission.snapshotID).value_or(""));
    lines.push_back("Notebook " + submission.notebookID + ", revision " + std::to_string(submission.revision) + ", " +
                    (submission.selection == "region" ? "a selected region of the page" : "the whole page") + ".");
    if (!submission.context.empty()) {
        lines.push_back("About this picture: " + submission.context);
        // Takes back, for this question, the marks instructions that the system prompt carries
        // under the same setting.
        if (config_.marks) lines.push_back("This picture is not the page itself, so do not add marks.");
    }
    if (auto paragraph = NotebookRules::mode(submission.mode)) lines.push_back(*paragraph);
    lines.push_back("Read the snapshot first, then answer what they wrote or drew.");
    if (auto artifacts = artifactFolder(submission.notebookID))
        lines.push_back("Artifact folder for this notebook (the only place you may write): " + *artifacts);

    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace scrivlet
