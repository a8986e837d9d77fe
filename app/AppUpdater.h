#pragma once
// Keeps the application up to date: fetches the signed update feed, takes a
// newer build that the trust rules accept, downloads and verifies its
// archive, unpacks it beside the running bundle and checks its seal, keeps it
// staged, and installs it when the host is quiet (or at once when the owner
// asks), relaunching the new copy. No toolkit: the platform's pieces are
// injected.
//
// Everything here belongs to the main thread. Only the two downloads run on
// a background thread; their results hop back onto the main thread. The
// unpacking and seal tools hold the main thread until they end.

#include "app/MenuView.h"
#include "app/Observers.h"
#include "app/Update.h"
#include "platform/Scheduler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace scrivlet {

// What the platform gives the updater.
struct UpdaterPlatform {
    // Runs work on the main thread, later (never inline).
    std::function<void(std::function<void()>)> mainThread;
    // The first check and the one-minute timer; their work must run on the main thread.
    std::shared_ptr<Scheduler> scheduler;
    // Wall clock, milliseconds since 1970.
    std::function<int64_t()> clock;
    // The feed without an override; live: the update site's.
    std::string defaultFeed;
    // The process environment: the feed override and the variables handed to the new copy.
    std::map<std::string, std::string> environment;
    // The running program; its application folder is ".../<Name>.app/Contents/MacOS/<program>".
    std::string executablePath;
    // The release key every archive must be signed with.
    std::string publicKey;
    // The running system's version.
    SystemVersion system;
    // The user default "updateAutomatically": read (nothing when unset or not a Boolean) and write.
    std::function<std::optional<bool>()> readAutomatic;
    std::function<void(bool)> writeAutomatic;
    // Asks the application to terminate in the ordinary way (the host stops on the way out).
    std::function<void()> terminate;
    // Starts "/bin/sh" with these arguments and does not wait; live: through platform/Process.
    std::function<void(const std::vector<std::string>&)> relaunch;
    // Bytes free for an ordinary write in a folder; nothing when unknown. Empty: statvfs.
    std::function<std::optional<uint64_t>(const std::string& folder)> freeSpace;
    // Time-outs of the two requests.
    std::chrono::milliseconds feedTimeout{20'000};
    std::chrono::milliseconds archiveTimeout{300'000};

    // The real desktop: process environment, wall clock, this program, the
    // built-in release key, the C library's version and the defaults file
    // "<config>/scrivlet/defaults.json".
    static UpdaterPlatform live(std::function<void(std::function<void()>)> mainThread,
                                std::shared_ptr<Scheduler> scheduler, std::function<void()> terminate);
};

enum class UpdaterProperty { state, lastChecked, automatic };

class AppUpdater final : public std::enable_shared_from_this<AppUpdater> {
public:
    struct State {
        enum class Kind { idle, checking, upToDate, ready, failed, installing };
        Kind kind = Kind::idle;
        std::string text;  // ready: the version; failed: the sentence

        static State idle() { return {}; }
        static State checking() { return {Kind::checking, {}}; }
        static State upToDate() { return {Kind::upToDate, {}}; }
        static State ready(std::string version) { return {Kind::ready, std::move(version)}; }
        static State failed(std::string sentence) { return {Kind::failed, std::move(sentence)}; }
        static State installing() { return {Kind::installing, {}}; }
        bool operator==(const State&) const = default;
    };

    // The updater's own failure: a whole sentence for the owner.
    struct Problem : std::runtime_error {
        explicit Problem(const std::string& text) : std::runtime_error(text) {}
        std::string text() const { return what(); }
    };

    static constexpr const char* kNotDownloaded = "The update could not be downloaded.";
    static constexpr const char* kNotSigned =
        "An update was offered that the release key had not signed. It was thrown away.";
    static constexpr const char* kNotUnpacked = "The update could not be unpacked.";
    static constexpr const char* kNotTheApp = "The update was not the app it said it was. It was thrown away.";
    static constexpr const char* kSealBroken = "The update's seal was broken. It was thrown away.";
    static constexpr const char* kNotInstalled = "The update could not be installed: ";
    static constexpr const char* kNoRoom = "There is not enough free disk space for the update.";
    static constexpr const char* kCouldNotStart = "The update could not start on this computer.";
    // Room kept free beside an update's archive and its unpacked copy, for the host's own writes.
    static constexpr uint64_t kSpaceMargin = 32ull << 20;

    static constexpr std::chrono::milliseconds kFirstCheck{45'000};
    static constexpr std::chrono::milliseconds kFirstCheckWithFeed{4'000};
    static constexpr std::chrono::milliseconds kTick{60'000};
    static constexpr int64_t kTicksPerCheck = 360;
    static constexpr std::chrono::seconds kOldCopyExitWait{30};

    // On the main thread. Sample: version "0.1.0", build 202611291605, up to
    // date, and nothing ever runs.
    static std::shared_ptr<AppUpdater> make(bool sample, UpdaterPlatform platform);
    ~AppUpdater();
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    // MARK: Observable state (main thread)
    const State& state() const { return state_; }
    const std::optional<int64_t>& lastChecked() const { return lastChecked_; }
    bool automatic() const { return automatic_; }
    void setAutomatic(bool on);  // stored under "updateAutomatically"

    // Observers, told on the main thread after a value is stored.
    using ObserverID = Observers<UpdaterProperty>::ID;
    ObserverID observe(std::function<void(UpdaterProperty)> observer);
    void removeObserver(ObserverID id);

    // MARK: Fixed values
    const std::string& version() const { return version_; }
    int64_t build() const { return build_; }
    const std::string& feed() const { return feed_; }
    bool isSample() const { return isSample_; }
    // The running application folder; "" when the program does not run from one.
    const std::string& bundle() const { return bundle_; }
    const std::optional<std::string>& staged() const { return staged_; }

    // The host's quiet test; until set it answers true.
    void setIsQuiet(std::function<bool()> isQuiet) { isQuiet_ = std::move(isQuiet); }
    // The controller's tests: besides being quiet, only a copy whose host
    // holds the data folder checks, stages, sweeps and installs updates.
    void setIsQuiet(QuietTest test) {
        holdsDataFolder_ = std::move(test.holdsDataFolder);
        isQuiet_ = std::move(test.quiet);
    }

    // MARK: Derived values
    bool canUpdate() const;
    std::string summary() const;

    // MARK: Actions (main thread)
    // Schedules the first check and the one-minute timer; once.
    void start();
    // One whole check; done (optional) runs on the main thread when it has ended or returned at once.
    void check(std::function<void()> done = {});
    void installIfQuiet();
    // Installs the staged update now; on success hands over to the new copy and terminates.
    void install();

    // MARK: Pieces, visible to tests
    // Unpacks a verified archive beside the bundle and checks the copy;
    // throws Problem with a sentence, or another exception when a folder or
    // file cannot be written.
    std::string unpack(std::string_view archive, const UpdateManifest& manifest);
    // Runs a tool to completion with its output discarded: its exit status, or -1 when it cannot start.
    static int run(const std::string& executable, const std::vector<std::string>& arguments);
    // The work folder for an offered build, and the old copy's place.
    std::string workFolder(int64_t offeredBuild) const;
    std::string oldCopy() const;
    // The relaunch shell's arguments after "/bin/sh", for the build moving in.
    std::vector<std::string> relaunchArguments(int64_t newBuild) const;
    static const char* const kRelaunchScript;
    // The mark a relaunched copy leaves once its host holds the data folder,
    // and the file the shell names a build in that could not start.
    std::string startedMark(int64_t newBuild) const;
    std::string refusedFile() const;
    // Exchanges two folders in one step: 0, or the error (EINVAL when the file system cannot).
    static int exchangeFolders(const std::string& a, const std::string& b);
    // Starts the relaunch shell so that it outlives this process.
    static void startRelaunch(const std::vector<std::string>& arguments);
    // The test hook: a loopback http address while SCRIVLET_UPDATE_FEED is set.
    bool loopback(const URLParts& url) const;

private:
    struct Fetched;
    explicit AppUpdater(bool sample, UpdaterPlatform platform);
    void setState(State state);
    void announce(UpdaterProperty property);
    void tick();
    void finishCheck(std::function<void()> done);
    void feedArrived(Fetched fetched, std::function<void()> done);
    void archiveArrived(Fetched fetched, UpdateManifest manifest, std::function<void()> done);
    void fetch(std::string url, bool withUserAgent, std::chrono::milliseconds timeout, size_t cap,
               std::function<void(Fetched)> arrived);
    std::string sealTool() const;
    std::string unpackInto(const std::string& work, std::string_view archive, const UpdateManifest& manifest);
    // Removes the work folders of builds at or below the running one and of
    // any build other than the staged one.
    void removeWorkFolders();
    // Tells the relaunch shell that this copy runs, when it was started by one.
    void markStarted();

    UpdaterPlatform platform_;
    State state_;
    std::optional<int64_t> lastChecked_;
    bool automatic_ = true;
    std::string version_ = "dev";
    int64_t build_ = 0;
    std::string identifier_;  // the running bundle's identifier; "" when absent
    bool hasIdentifier_ = false;
    std::function<bool()> isQuiet_ = [] { return true; };
    std::function<bool()> holdsDataFolder_ = [] { return true; };
    std::optional<std::string> staged_;
    int64_t stagedBuild_ = 0;
    // A build that was installed and could not start here; 0 when none.
    int64_t refusedBuild_ = 0;
    WorkItem firstCheck_;
    WorkItem timer_;
    int64_t ticks_ = 0;
    bool started_ = false;
    std::string feed_;
    std::string bundle_;
    bool isSample_ = false;

    Observers<UpdaterProperty> observers_;
};

// The menu's view of a live updater.
class LiveMenuUpdater final : public MenuUpdater {
public:
    explicit LiveMenuUpdater(std::shared_ptr<AppUpdater> updater) : updater_(std::move(updater)) {}
    std::string version() const override { return updater_->version(); }
    std::string summary() const override { return updater_->summary(); }
    Phase phase() const override;
    bool canUpdate() const override { return updater_->canUpdate(); }
    void check() override { updater_->check(); }
    void install() override { updater_->install(); }
    void observe(std::function<void()> observer) override {
        updater_->observe([observer = std::move(observer)](UpdaterProperty) { observer(); });
    }

private:
    std::shared_ptr<AppUpdater> updater_;
};

}  // namespace scrivlet
