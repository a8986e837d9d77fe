/*
 * Runs the embedded host on the menu's behalf and keeps the published values in step with it, with
 * Claude Code and with Tailscale. make() builds the controller, then start() brings up the host
 * and calls refresh(). Outside programs go through runTool, which hands their results back through
 * platform_.mainThread; the fields have no lock, so the methods belong on that thread. Published
 * values change through publish, which tells the observers. Checks may overlap, so they carry
 * generation numbers and takeTurn drops an answer that comes too late.
 */
#include "app/HostController.h"

#include "host/Host.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Time.h"

#include <qrencode.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

namespace scrivlet {

namespace {

// Time limits in seconds, handed to each tool run. Runs that follow one another add up: a Claude
// check may take 10 + 10 seconds before the connector is known, and adding the connector 10 + 20.
constexpr double kVersionTimeout = 10;
constexpr double kMCPGetTimeout = 10;
constexpr double kTailscaleTimeout = 10;
constexpr double kServeTimeout = 8;
constexpr double kMCPRemoveTimeout = 10;
constexpr double kMCPAddTimeout = 20;

std::string loopbackAddress(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The first piece between spaces, nothing else trimmed (a lone word keeps its line end).
std::string firstWord(std::string_view output) {
    // Leading spaces are skipped, so "  1.2.3 (tool)" gives "1.2.3". Output that is empty or only
    // spaces gives an empty string.
    size_t start = output.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    size_t end = output.find(' ', start);
    return std::string(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Only a result newer than the one shown may replace it.
bool takeTurn(uint64_t& written, uint64_t generation) {
    // Say checks 3 and 4 overlap and 4 answers first: written becomes 4, and when 3 arrives, 3 <=
    // 4 refuses it. Each published value needs its own written mark, since one check can deliver
    // several values at different times.
    if (generation <= written) return false;
    written = generation;
    return true;
}

}  // namespace

// Outside programs on background threads; the destructor waits for them.
struct HostController::Private {
    // The flag is shared between the list entry and the thread's own closure, so start() can ask
    // whether a thread is done without waiting for it.
    struct Run {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex;
    std::list<Run> runs;

    void start(ToolCall call, std::function<void(std::optional<MacSetup::RunResult>)> done) {
        std::lock_guard lock(mutex);
        // Ended threads are collected whenever a new one starts, which keeps the list short. The
        // join has to come before the erase: destroying a std::thread that is still joinable ends
        // the process.
        for (auto it = runs.begin(); it != runs.end();) {
            if (it->finished->load()) {
                it->thread.join();
                it = runs.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([call = std::move(call), done = std::move(done), finished] {
            auto result = MacSetup::run(call.path, call.arguments, call.timeoutSeconds);
            done(std::move(result));
            // Set last, after done has returned, so the join in the loop above waits at most for
            // the closure to wind up and not for a program.
            finished->store(true);
        });
        runs.push_back(Run{std::move(thread), finished});
    }

    ~Private() {
        // The threads never take this mutex, so holding it while joining cannot block them. A
        // program still running holds up the destruction until its run returns.
        std::lock_guard lock(mutex);
        for (auto& run : runs)
            if (run.thread.joinable()) run.thread.join();
    }
};

// Gathers what the controller needs from the system in one value. runTool and tailscaleCandidates
// are not set here; while they are empty the controller uses its own threads and the list from
// MacSetup.
AppPlatform AppPlatform::live(std::function<void(std::function<void()>)> mainThread,
                              std::shared_ptr<Scheduler> scheduler) {
    AppPlatform platform;
    platform.mainThread = std::move(mainThread);
    platform.scheduler = std::move(scheduler);
    platform.clock = [] { return nowMillis(); };
    platform.environment = Process::currentEnvironment();
    platform.home = files::homeFolder();
    platform.executablePath = desktop::executablePath();
    // Built from the environment, home folder and executable path, so those three must be filled
    // in before this line.
    platform.loginItems = std::make_shared<desktop::AutostartLoginItem>(
        desktop::autostartPath(platform.environment, platform.home, "scrivlet"), platform.executablePath);
    platform.makeHost = [](const HostSettings& settings, LogFunction log) {
        return ScrivletHost::make(settings, false, false, std::move(log));
    };
    platform.log = [](const std::string& line) { desktop::systemLog(line); };
    platform.displayName = [] { return desktop::displayName(); };
    return platform;
}

std::shared_ptr<HostController> HostController::make(bool sample, AppPlatform platform) {
    // start() uses weak_from_this(), which yields nothing until a shared_ptr owns the object. That
    // is why the work happens here and not in the constructor.
    std::shared_ptr<HostController> controller(new HostController(sample, std::move(platform)));
    if (sample)
        controller->loadSample();
    else
        controller->start();
    return controller;
}

// settings_ reads platform_, so platform_ must be declared first in the class: members are
// initialised in order of declaration, whatever the order of this list.
HostController::HostController(bool sample, AppPlatform platform)
    : platform_(std::move(platform)), private_(std::make_shared<Private>()),
      settings_(HostSettings::fromEnvironment(platform_.environment)), isSample_(sample) {
    if (platform_.home.empty()) platform_.home = files::homeFolder();
    if (!platform_.clock) platform_.clock = [] { return nowMillis(); };
}

HostController::~HostController() {
    // The watcher's callback holds only a weak pointer and would do nothing from now on;
    // cancelling also ends its repeats. Tool threads are waited for when private_ goes.
    watcher_.cancel();
}

// Turns a bare program name into the path found for it and stores that in the settings. A value
// with a slash is the owner's own choice or an earlier find and is left alone. While nothing is
// found the bare name stays, so the next checkClaude searches again.
void HostController::findClaude() {
    std::string& bin = settings_.claudeBin;
    if (bin.empty() || bin.find('/') != std::string::npos) return;
    // The name the setting gives, so the menu and the engine agree on the program.
    auto found = MacSetup::find(bin, {}, platform_.environment, platform_.home);
    if (!found) return;
    bin = *found;
    // A host that started with the bare name runs the program found now.
    if (host_) host_->useClaude(*found);
}

// Settles the Claude path first, because the host is made from settings_. A host that fails to
// start does not stop the rest: the failure is published, and the checks that need no host still
// run.
void HostController::start() {
    std::string& bin = settings_.claudeBin;
    if (bin.find('/') == std::string::npos) {
        findClaude();
    } else {
        // As the engine reads it: "~" expanded, a relative path taken from the current folder.
        bin = files::expandTilde(bin);
        if (!bin.empty() && bin.front() != '/') {
            std::error_code error;
            auto absolute = std::filesystem::absolute(bin, error);
            // If the current folder cannot be resolved the relative path is kept as written.
            if (!error) bin = absolute.string();
        }
    }

    LogFunction log = platform_.log ? platform_.log : LogFunction([](const std::string&) {});
    try {
        // Thrown inside the try so that a platform without a factory ends in the same failed state
        // as a host that cannot start.
        if (!platform_.makeHost) throw StoreError("no host factory");
        auto host = platform_.makeHost(settings_, log);
        uint16_t port = host->start();
        publish(hostState_, HostState::running(port), HostProperty::hostState);
        // Reached only after start() returned. On an exception the local host is destroyed and
        // host_ stays null, which is what the other methods test before they call the host.
        host_ = std::move(host);
    } catch (const std::exception& e) {
        publish(hostState_,
                HostState::failed("The host could not start on port " + std::to_string(settings_.port) +
                                  ". Another copy may already be running. (" + e.what() + ")"),
                HostProperty::hostState);
    }

    if (platform_.whenTerminating) {
        // The handler may outlive the controller, so it holds a weak pointer and neither keeps the
        // controller alive nor touches it after its end.
        std::weak_ptr<HostController> weak = weak_from_this();
        platform_.whenTerminating([weak] {
            if (auto self = weak.lock()) self->stopHost();
        });
    }
    refresh();
}

void HostController::stopHost() {
    // Let go of it too: its runs end and their notes go now, also when the
    // process ends inside exit() and never reaches the controller's end.
    auto host = std::move(host_);
    host_ = nullptr;
    if (host) host->stop();
}

// Fills the published values with fixed content and starts no host. host_ stays null, so pairing,
// signing out and connecting return early, and refresh() leaves the sample as it is.
void HostController::loadSample() {
    publish(hostState_, HostState::running(kSamplePort), HostProperty::hostState);
    publish(claude_, ClaudeState::found(kSampleClaudePath, kSampleClaudeVersion), HostProperty::claude);
    publish(tailscale_, std::optional(MacSetup::Tailscale::running(kSampleServeAddress, true)),
            HostProperty::tailscale);
    publish(devices_, std::vector<std::string>{"iPad Pro"}, HostProperty::devices);
    publish(notebooks_, int64_t(4), HostProperty::notebooks);
    publish(connectorAdded_, true, HostProperty::connectorAdded);
    publish(skillInstalled_, true, HostProperty::skillInstalled);
    publish(startsAtLogin_, true, HostProperty::startsAtLogin);
    // The clock counts milliseconds and kPairingSeconds seconds, hence the factor 1000. No watcher
    // is started, so the sample panel stays open after this time has passed.
    Pairing sample{kSampleCode, kSampleServeAddress,
                   MacSetup::pairingLink(kSampleServeAddress, kSampleCode, kSampleMacName),
                   platform_.clock() + kPairingSeconds * 1000, true};
    publish(pairing_, std::optional(sample), HostProperty::pairing);
}

void HostController::setBusy(const std::string& action, bool on) {
    // Works on a copy because publish compares the new value with the field. Changed in place,
    // busy_ would equal itself and no observer would hear of it.
    auto busy = busy_;
    if (on) busy.insert(action);
    else busy.erase(action);
    publish(busy_, busy, HostProperty::busy);
}

// MARK: - Observers

HostController::ObserverID HostController::observe(std::function<void(HostProperty)> observer) {
    return observers_.add(std::move(observer));
}

void HostController::removeObserver(ObserverID id) { observers_.remove(id); }

void HostController::announce(HostProperty property) { observers_.tell(property); }

// Both arguments must have exactly the same type T, which is why callers wrap values in
// std::optional or int64_t.
template <typename T>
void HostController::publish(T& field, T value, HostProperty property) {
    // An unchanged value is not announced, so checks can repeat without redrawing. The field is
    // assigned before the observers run, so they read the new value from the controller.
    if (field == value) return;
    field = std::move(value);
    announce(property);
}

// MARK: - Derived values

bool HostController::ready() const {
    // An empty tailscale_, with no check answered yet, counts as not ready.
    return hostState_.isRunning() && claude_.isFound() && tailscale_ && tailscale_->isRunning() &&
           tailscale_->serving();
}

bool HostController::isQuiet() const {
    // Without a host there is nothing to interrupt, so the answer is quiet.
    if (!host_) return true;
    return host_->isQuiet();
}

// Both functions hold the controller weakly, so the updater may keep the test longer than the
// controller lives. After its end the data folder counts as not held and the test as quiet; a
// caller that must know whether it may update has to ask holdsDataFolder as well.
QuietTest HostController::quietTest() const {
    std::weak_ptr<const HostController> weak = weak_from_this();
    QuietTest test;
    // A host is kept only once it started, and it started only with the data folder locked.
    test.holdsDataFolder = [weak] {
        auto self = weak.lock();
        return self && self->host_ != nullptr;
    };
    test.quiet = [weak] {
        auto self = weak.lock();
        return !self || self->isQuiet();
    };
    return test;
}

bool HostController::canStartAtLogin() const {
    if (isSample_) return true;
    // Outside the sample, starting at login is offered only when the executable lies in an app
    // bundle.
    return desktop::appBundle(platform_.executablePath).has_value();
}

// MARK: - Refresh and checks

void HostController::refresh() {
    if (isSample_) return;
    if (host_) {
        publish(devices_, host_->pairedDevices(), HostProperty::devices);
        publish(notebooks_, host_->notebookCount(), HostProperty::notebooks);
    }
    publish(skillInstalled_, MacSetup::skillIsCurrent(MacSetup::skillFile(platform_.home)),
            HostProperty::skillInstalled);
    // Stays false when the app cannot start at login, even if a login item exists.
    bool enabled = false;
    if (canStartAtLogin() && platform_.loginItems) enabled = platform_.loginItems->isEnabled();
    publish(startsAtLogin_, enabled, HostProperty::startsAtLogin);
    checkClaude();
    checkTailscale();
}

// Runs a program away from the main thread and calls done on it, with an empty result when the run
// gave none. done is dropped if the controller has ended by then, so the callbacks passed in can
// capture a plain this, and cleanup outside the controller must not depend on done.
void HostController::runTool(ToolCall call, std::function<void(std::optional<MacSetup::RunResult>)> done) {
    std::weak_ptr<HostController> weak = weak_from_this();
    // Copied, because the closure runs on another thread and must not reach into a controller that
    // may be gone.
    auto main = platform_.mainThread;
    auto back = [weak, main, done = std::move(done)](std::optional<MacSetup::RunResult> result) mutable {
        main([weak, done = std::move(done), result = std::move(result)]() mutable {
            if (weak.lock()) done(std::move(result));
        });
    };
    if (platform_.runTool)
        platform_.runTool(std::move(call), std::move(back));
    else
        private_->start(std::move(call), std::move(back));
}

// Looks for the program, asks its version, then asks whether the connector is registered. One
// generation number covers both answers, but each has its own written mark, so a newer check can
// overtake between the two.
void HostController::checkClaude() {
    uint64_t generation = ++claudeGeneration_;
    findClaude();
    std::string path = settings_.claudeBin;
    // A bare name left after findClaude means the search failed. connectorAdded_ is not touched on
    // this path and keeps its last value.
    if (path.find('/') == std::string::npos || !MacSetup::isExecutableFile(path)) {
        if (takeTurn(claudeWritten_, generation)) publish(claude_, ClaudeState::missing(), HostProperty::claude);
        return;
    }
    runTool({path, {"--version"}, kVersionTimeout}, [this, path, generation](std::optional<MacSetup::RunResult> result) {
        // The file exists and can be executed, so no answer still counts as found, with an empty
        // version.
        std::string version = result ? firstWord(result->output) : std::string();
        if (takeTurn(claudeWritten_, generation))
            publish(claude_, ClaudeState::found(path, version), HostProperty::claude);
        runTool({path, {"mcp", "get", "scrivlet"}, kMCPGetTimeout},
                [this, generation](std::optional<MacSetup::RunResult> result) {
                    // The exit status alone decides; a run without a result counts as not added.
                    bool added = result && result->status == 0;
                    if (takeTurn(connectorWritten_, generation))
                        publish(connectorAdded_, added, HostProperty::connectorAdded);
                });
    });
}

// Needs the host's port to judge the Serve setting, so without a running host it publishes
// nothing. done is called on this path too, which lets callers such as turnOnServe finish their
// work in it.
void HostController::checkTailscale(std::function<void()> done) {
    if (!hostState_.isRunning()) {
        if (done) done();
        return;
    }
    tryTailscale(++tailscaleGeneration_, 0, std::move(done));
}

// Walks the candidates until one gives a usable answer. With three of them, the first not
// executable and the second silent, it asks index 1, calls itself with 2, and publishes
// notInstalled if that fails as well. The generation stays the same throughout, so the whole walk
// counts as one check.
void HostController::tryTailscale(uint64_t generation, size_t index, std::function<void()> done) {
    const auto& candidates =
        platform_.tailscaleCandidates ? *platform_.tailscaleCandidates : MacSetup::tailscaleCandidates();
    while (index < candidates.size() && !MacSetup::isExecutableFile(candidates[index])) ++index;
    if (index >= candidates.size()) {
        if (takeTurn(tailscaleWritten_, generation))
            publish(tailscale_, std::optional(MacSetup::Tailscale::notInstalled()), HostProperty::tailscale);
        if (done) done();
        return;
    }
    std::string path = candidates[index];
    runTool({path, {"status", "--json"}, kTailscaleTimeout},
            [this, generation, index, path, done = std::move(done)](std::optional<MacSetup::RunResult> status) mutable {
                if (!status) return tryTailscale(generation, index + 1, std::move(done));
                runTool({path, {"serve", "status", "--json"}, kTailscaleTimeout},
                        [this, generation, index, path, statusOutput = status->output,
                         done = std::move(done)](std::optional<MacSetup::RunResult> serve) mutable {
                            uint16_t port = hostState_.port;
                            // A silent serve query becomes empty text and does not discard the
                            // status already read.
                            auto state = MacSetup::tailscale(statusOutput, serve ? serve->output : "", port);
                            if (state.kind() == MacSetup::Tailscale::Kind::notInstalled)
                                return tryTailscale(generation, index + 1, std::move(done));
                            // The path is stored together with the state it produced, so
                            // turnOnServe runs the same program the menu reports on. done follows
                            // even if a newer check has already published.
                            if (takeTurn(tailscaleWritten_, generation)) {
                                tailscalePath_ = path;
                                publish(tailscale_, std::optional(state), HostProperty::tailscale);
                            }
                            if (done) done();
                        });
            });
}

// MARK: - Pairing

void HostController::showPairingCode() {
    if (!host_ || !hostState_.isRunning()) return;
    uint16_t port = hostState_.port;
    std::string code;
    size_t known = 0;
    try {
        // The paired iPads are read afresh after the code is made, so one that
        // paired since the last refresh is not taken for the new pairing.
        code = host_->newPairingCode(kPairingSeconds);
        known = host_->pairedDevices().size();
    } catch (const std::exception& e) {
        publish(notice_, std::optional<std::string>(std::string("No pairing code could be made: ") + e.what()),
                HostProperty::notice);
        return;
    }

    // The loopback address works only on this computer. It is used when Serve is not known to be
    // on, and reachable then stays false so the panel can tell the two apart.
    std::string address = loopbackAddress(port);
    bool reachable = false;
    if (tailscale_ && tailscale_->isRunning() && tailscale_->serving()) {
        address = tailscale_->address();
        reachable = true;
    }
    std::string name = platform_.displayName ? platform_.displayName() : std::string();
    if (name.empty()) name = "This Mac";
    Pairing pairing{code, address, MacSetup::pairingLink(address, code, name),
                    platform_.clock() + kPairingSeconds * 1000, reachable};
    publish(pairing_, std::optional(pairing), HostProperty::pairing);

    // An earlier watcher compares with the device count taken for the earlier code, so it must end
    // before the new one begins.
    watcher_.cancel();
    std::weak_ptr<HostController> weak = weak_from_this();
    watcher_ = platform_.scheduler->every(kWatcherInterval, [weak, known] {
        if (auto self = weak.lock()) self->watcherTick(known);
    });
}

// Tells three endings apart, and their order matters. A redeemed code may also be dead, so a new
// device is looked for first; otherwise a successful pairing would show as a code that stopped
// working. Expiry closes the panel, and only a code that died early leaves it open.
void HostController::watcherTick(size_t known) {
    // The host may have been stopped or the panel closed since the watcher was set up.
    if (!host_ || !pairing_) return;
    // Liveness first: an iPad that redeems the code in between is among the devices read next.
    bool live = host_->pairingCodeIsLive(pairing_->code);
    auto devices = host_->pairedDevices();
    // With two iPads known when the code was made, a list of three means a pairing. The last entry
    // is taken as the new one, so this relies on the host listing devices in order of pairing.
    if (devices.size() > known) {
        // Copied before the list is moved into publish on the next line.
        std::string newest = devices.back();
        publish(devices_, std::move(devices), HostProperty::devices);
        publish(notice_, std::optional("Paired with " + newest + "."), HostProperty::notice);
        hidePairingCode();
    } else if (pairing_->expires < platform_.clock()) {
        hidePairingCode();
    } else if (!live) {
        // Nothing can bring the code back; the panel stays until the owner acts.
        watcher_.cancel();
        watcher_ = WorkItem();
        Pairing gone = *pairing_;
        gone.gone = true;
        publish(pairing_, std::optional(gone), HostProperty::pairing);
    }
}

// Works with no panel open as well: publish then finds nothing changed and stays silent.
void HostController::hidePairingCode() {
    watcher_.cancel();
    watcher_ = WorkItem();
    publish(pairing_, std::optional<Pairing>(), HostProperty::pairing);
}

// MARK: - Owner actions

void HostController::signOutAllDevices() {
    if (!host_) return;
    std::string sentence;
    try {
        int64_t count = host_->signOutDevices();
        // A count of 1 gives "Signed out 1 iPad.", 3 gives "Signed out 3 iPads."; zero has its own
        // sentence.
        if (count == 0)
            sentence = "No iPads were paired.";
        else
            sentence = "Signed out " + std::to_string(count) + (count == 1 ? " iPad" : " iPads") +
                       ". Pair again to reconnect.";
    } catch (const std::exception& e) {
        sentence = std::string("The iPads could not be signed out: ") + e.what();
    }
    publish(notice_, std::optional(sentence), HostProperty::notice);
    // Reads the device list again from the host, also after a failure, so the menu shows what is
    // really paired.
    refresh();
}

// Needs the Tailscale path that an earlier check stored. Success is judged by a fresh status check
// and not by the command's own result, so a command that timed out after doing its work still
// counts.
void HostController::turnOnServe(std::function<void()> done) {
    if (!hostState_.isRunning() || !tailscalePath_) {
        if (done) done();
        return;
    }
    setBusy("serve", true);
    uint16_t port = hostState_.port;
    runTool({*tailscalePath_, {"serve", "--bg", loopbackAddress(port)}, kServeTimeout},
            [this, done = std::move(done)](std::optional<MacSetup::RunResult> result) mutable {
                checkTailscale([this, result = std::move(result), done = std::move(done)] {
                    std::string sentence;
                    if (tailscale_ && tailscale_->isRunning() && tailscale_->serving()) {
                        publish(serveEnableLink_, std::optional<std::string>(), HostProperty::serveEnableLink);
                        sentence = "Serve is on. The iPad can reach this Mac.";
                    } else if (auto link = MacSetup::serveEnableLink(result ? result->output : "")) {
                        publish(serveEnableLink_, link, HostProperty::serveEnableLink);
                        sentence = "Serve is switched off for your Tailscale account. Enable it on Tailscale's "
                                   "page, then choose Turn on Serve again.";
                    } else {
                        sentence = "Tailscale would not turn Serve on. " +
                                   (result ? MacSetup::firstLine(result->output) : std::string("It did not answer."));
                    }
                    publish(notice_, std::optional(sentence), HostProperty::notice);
                    // Cleared after the check, so the action stays busy until the new state is
                    // published.
                    setBusy("serve", false);
                    if (done) done();
                });
            });
}

// Makes a token, saves it, removes the old registration and adds the new one. Token and file come
// first, so a failure there leaves Claude Code's registration in place.
void HostController::connectClaudeCode(std::function<void()> done) {
    if (!host_ || !hostState_.isRunning() || !claude_.isFound()) {
        if (done) done();
        return;
    }
    setBusy("connector", true);
    // Once busy is set, each way out goes through finish, which also clears it. done is copied
    // into it, not moved, because finish itself is copied into the callbacks below.
    auto finish = [this, done](std::string sentence) {
        publish(notice_, std::optional(sentence), HostProperty::notice);
        setBusy("connector", false);
        if (done) done();
    };

    std::string token;
    try {
        token = host_->newConnectorToken();
    } catch (const std::exception& e) {
        // A token that was not stored would be refused; Claude Code is left as it is.
        finish(std::string("Claude Code would not add the connector. The host could not make its token: ") +
               e.what());
        return;
    }
    // Claude Code reads the token from a file only the owner can read, through
    // a helper command: an argument list is open to every local user in /proc.
    std::vector<std::string> registration;
    try {
        std::string headerFile = MacSetup::connectorHeaderFile(settings_.dataDir);
        MacSetup::saveConnectorHeader(headerFile, token);
        registration = MacSetup::connectorRegistration(hostState_.port, MacSetup::headersHelper(headerFile));
    } catch (const std::exception& e) {
        finish(std::string("Claude Code would not add the connector. The token could not be saved: ") + e.what());
        return;
    }
    // Copied, so that remove and add use the same program even if a check changes claude_ in
    // between.
    std::string path = claude_.path;
    // Removing first also replaces a registration that carried its token on the command line.
    runTool({path, {"mcp", "remove", "--scope", "user", "scrivlet"}, kMCPRemoveTimeout},
            [this, path, registration, finish](std::optional<MacSetup::RunResult>) {
                runTool({path, registration, kMCPAddTimeout},
                        [this, finish](std::optional<MacSetup::RunResult> result) {
                            // If check 5 is still asking, the add takes number 6, and answer 5,
                            // perhaps read before the add, is refused. Because checkClaude counts
                            // with the same counter, the next check gets 7 and may replace this
                            // value again.
                            bool success = result && result->status == 0;
                            // Newer than any check that started before the registration ended.
                            if (takeTurn(connectorWritten_, ++claudeGeneration_))
                                publish(connectorAdded_, success, HostProperty::connectorAdded);
                            finish(success ? std::string("Claude Code on this Mac can now read your notebooks.")
                                           : "Claude Code would not add the connector. " +
                                                 MacSetup::firstLine(result ? result->output : ""));
                        });
            });
}

void HostController::installSkill() {
    std::string path = MacSetup::skillFile(platform_.home);
    std::string sentence;
    try {
        MacSetup::installSkill(path);
        sentence = "The notebook skill is installed for Claude Code.";
    } catch (const std::exception& e) {
        sentence = std::string("The skill could not be written: ") + e.what();
    }
    publish(notice_, std::optional(sentence), HostProperty::notice);
    // Read back from the file and not assumed from the outcome, so a failed write over a current
    // skill still shows it as installed.
    publish(skillInstalled_, MacSetup::skillIsCurrent(path), HostProperty::skillInstalled);
}

void HostController::setStartsAtLogin(bool on) {
    if (!canStartAtLogin() || !platform_.loginItems) return;
    try {
        if (on)
            platform_.loginItems->registerApp();
        else
            platform_.loginItems->unregisterApp();
    } catch (const std::exception& e) {
        publish(notice_, std::optional(std::string("macOS would not change the login item: ") + e.what()),
                HostProperty::notice);
    }
    // Asks the system again after success and failure alike, so the switch shows the actual state
    // and not the one requested.
    publish(startsAtLogin_, platform_.loginItems->isEnabled(), HostProperty::startsAtLogin);
}

void HostController::clearNotice() { publish(notice_, std::optional<std::string>(), HostProperty::notice); }

// MARK: - QR code

std::optional<QRMatrix> HostController::qrCode(const std::string& text) {
    // Version 0 lets the library pick the smallest code that holds the text, at error correction
    // level M. It returns null when the text is empty or too long, which becomes nullopt here.
    QRcode* code = QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                     QR_ECLEVEL_M);
    if (!code) return std::nullopt;
    QRMatrix matrix;
    matrix.size = code->width;
    matrix.modules.resize(size_t(code->width) * size_t(code->width));
    // Each library byte describes one module, and only its lowest bit says dark; the others
    // describe the module's role. The order is row by row, as QRMatrix expects: in a code 21 wide,
    // x = 3, y = 2 is index 2 * 21 + 3 = 45.
    for (size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = (code->data[i] & 1) != 0;
    // The library allocated the code, so it must be freed with its own function, after the modules
    // are copied out.
    QRcode_free(code);
    return matrix;
}

}  // namespace scrivlet
