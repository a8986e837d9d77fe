#include "app/AppUpdater.h"

#include "platform/ErrorText.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Time.h"

#include <curl/curl.h>
#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace scrivlet {

namespace {

std::string parentFolder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// ".../<Name>.app/Contents/MacOS/<program>" gives ".../<Name>.app"; a
// program outside such a folder gives its own folder, which never ends in ".app".
std::string bundleOf(const std::string& executable) {
    if (executable.empty()) return {};
    std::string macos = parentFolder(executable);
    std::string contents = parentFolder(macos);
    if (macos.ends_with("/MacOS") && contents.ends_with("/Contents")) return parentFolder(contents);
    return macos;
}

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// The information file as a dictionary; nothing when missing or not one.
Plist readInfo(const std::string& bundle) {
    auto bytes = files::readAllIfPresent(files::join(bundle, "Contents/Info.plist"));
    if (!bytes || bytes->empty() || bytes->size() > 16 * 1048576) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    Plist info(root);
    if (!info || plist_get_node_type(info.get()) != PLIST_DICT) return nullptr;
    return info;
}

// A text value of the dictionary; nothing when absent or not text.
std::optional<std::string> infoText(const Plist& info, const char* key) {
    if (!info) return std::nullopt;
    plist_t node = plist_dict_get_item(info.get(), key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

// An unpacked copy's information is read only from real folders and a real
// file: a link there could lead anywhere.
bool infoWithoutLinks(const std::string& app) {
    struct stat info {};
    for (const char* folder : {"", "/Contents"})
        if (::lstat((app + folder).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return ::lstat((app + "/Contents/Info.plist").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string defaultsFile(const std::map<std::string, std::string>& env) {
    auto config = env.find("XDG_CONFIG_HOME");
    std::string base = config != env.end() && config->second.starts_with("/") ? config->second
                                                                              : files::homeFolder() + "/.config";
    return base + "/scrivlet/defaults.json";
}

std::once_flag curlOnce;

std::optional<uint64_t> statFreeSpace(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

}  // namespace

UpdaterPlatform UpdaterPlatform::live(std::function<void(std::function<void()>)> mainThread,
                                      std::shared_ptr<Scheduler> scheduler, std::function<void()> terminate) {
    UpdaterPlatform p;
    p.mainThread = std::move(mainThread);
    p.scheduler = std::move(scheduler);
    p.clock = nowMillis;
    p.defaultFeed = UpdateRules::manifestURL();
    p.environment = Process::currentEnvironment();
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    p.executablePath = n > 0 ? std::string(path, size_t(n)) : std::string();
    p.publicKey = std::string(UpdateRules::releaseKey);
    p.system = UpdateRules::runningSystem();
    const std::string file = defaultsFile(p.environment);
    p.readAutomatic = [file]() -> std::optional<bool> {
        auto bytes = files::readAllIfPresent(file);
        if (!bytes) return std::nullopt;
        auto document = json::parse(*bytes);
        if (!document || !document->is_object()) return std::nullopt;
        auto it = document->find("updateAutomatically");
        if (it == document->end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    p.writeAutomatic = [file](bool on) {
        Json document = Json::object();
        if (auto bytes = files::readAllIfPresent(file))
            if (auto old = json::parse(*bytes); old && old->is_object()) document = *old;
        document["updateAutomatically"] = on;
        try {
            files::mkdirs(parentFolder(file));
            files::writeAtomic(file, json::dump(document) + "\n");
        } catch (const std::exception&) {
            // A default that cannot be stored lasts until the process ends.
        }
    };
    p.terminate = std::move(terminate);
    p.relaunch = AppUpdater::startRelaunch;
    return p;
}

struct AppUpdater::Fetched {
    bool transportFailed = false;
    long status = 0;
    std::string body;
};

// The shell waits until the old process has gone (its end of our standard
// input closes when it exits, bounded by the time-out), then starts the new
// copy in its own session with the handed-on variables. The old copy is
// deleted only once the new one has left its mark (its host holds the data
// folder) within 30 seconds. Otherwise the new copy is ended, the old copy
// put back at the application's place and started, and the build that could
// not start is named in the refused file so that it is not taken again.
const char* const AppUpdater::kRelaunchScript =
    "old=\"$1\"; app=\"$2\"; mark=\"$3\"; refused=\"$4\"; build=\"$5\"; shift 5; exec >/dev/null 2>&1; "
    "/usr/bin/timeout 30 /bin/cat >/dev/null; /bin/rm -f \"$mark\"; "
    "/usr/bin/setsid /usr/bin/env \"$@\" SCRIVLET_UPDATE_STARTED=\"$mark\" \"$app/Contents/MacOS/Scrivlet\" "
    "</dev/null & pid=$!; "
    "i=0; while [ ! -e \"$mark\" ] && [ $i -lt 150 ] && kill -0 $pid; do /bin/sleep 0.2; i=$((i+1)); done; "
    "if [ -e \"$mark\" ]; then /bin/rm -rf \"$old\" \"$mark\"; exit 0; fi; "
    "kill -TERM $pid; i=0; while kill -0 $pid && [ $i -lt 50 ]; do /bin/sleep 0.2; i=$((i+1)); done; "
    "kill -KILL $pid; "
    "failed=\"${old%/*}/.Scrivlet-$build.failed.app\"; /bin/rm -rf \"$failed\"; "
    "/bin/mv -T \"$app\" \"$failed\" && /bin/mv -T \"$old\" \"$app\" || exit 1; "
    "printf '%s\\n' \"$build\" >\"$refused.new\" && /bin/mv -f \"$refused.new\" \"$refused\"; "
    "/usr/bin/setsid -f /usr/bin/env \"$@\" \"$app/Contents/MacOS/Scrivlet\" </dev/null; "
    "/bin/rm -rf \"$failed\" \"$mark\"";

std::shared_ptr<AppUpdater> AppUpdater::make(bool sample, UpdaterPlatform platform) {
    std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return std::shared_ptr<AppUpdater>(new AppUpdater(sample, std::move(platform)));
}

AppUpdater::AppUpdater(bool sample, UpdaterPlatform platform) : platform_(std::move(platform)), isSample_(sample) {
    if (sample) {
        version_ = "0.1.0";
        build_ = 202611291605;
        state_ = State::upToDate();
    } else {
        bundle_ = bundleOf(platform_.executablePath);
        if (!bundle_.empty()) {
            Plist info = readInfo(bundle_);
            version_ = infoText(info, "CFBundleShortVersionString").value_or("dev");
            build_ = text::parseInt64(infoText(info, "CFBundleVersion").value_or("")).value_or(0);
            auto identifier = infoText(info, "CFBundleIdentifier");
            hasIdentifier_ = identifier.has_value();
            identifier_ = identifier.value_or("");
            // Put back by the relaunch shell: that build could not start here.
            if (auto named = files::readAllIfPresent(refusedFile()))
                if (auto refused = text::parseInt64(text::trimWhiteSpace(*named)); refused && *refused > build_) {
                    refusedBuild_ = *refused;
                    state_ = State::failed(kCouldNotStart);
                }
        }
    }
    if (platform_.readAutomatic)
        if (auto stored = platform_.readAutomatic()) automatic_ = *stored;
    feed_ = platform_.defaultFeed;
    if (auto it = platform_.environment.find("SCRIVLET_UPDATE_FEED"); it != platform_.environment.end())
        if (splitURL(it->second)) feed_ = it->second;
}

AppUpdater::~AppUpdater() {
    firstCheck_.cancel();
    timer_.cancel();
}

void AppUpdater::setAutomatic(bool on) {
    automatic_ = on;
    if (platform_.writeAutomatic) platform_.writeAutomatic(on);
    announce(UpdaterProperty::automatic);
}

AppUpdater::ObserverID AppUpdater::observe(std::function<void(UpdaterProperty)> observer) {
    return observers_.add(std::move(observer));
}

void AppUpdater::removeObserver(ObserverID id) { observers_.remove(id); }

void AppUpdater::announce(UpdaterProperty property) { observers_.tell(property); }

void AppUpdater::setState(State state) {
    state_ = std::move(state);
    announce(UpdaterProperty::state);
}

bool AppUpdater::canUpdate() const {
    if (isSample_ || build_ <= 0 || platform_.publicKey.empty() || !holdsDataFolder_()) return false;
    if (!bundle_.ends_with(".app") || bundle_.find("/AppTranslocation/") != std::string::npos) return false;
    return ::access(parentFolder(bundle_).c_str(), W_OK) == 0;
}

std::string AppUpdater::summary() const {
    switch (state_.kind) {
    case State::Kind::idle: return canUpdate() ? "Checks for updates by itself" : "Updates are off for this copy";
    case State::Kind::checking: return "Checking for an update";
    case State::Kind::upToDate: return "Up to date";
    case State::Kind::installing: return "Installing the update";
    case State::Kind::failed: return state_.text;
    case State::Kind::ready:
        return automatic_ ? "Version " + state_.text + " is ready. It installs when Claude is not busy."
                          : "Version " + state_.text + " is ready";
    }
    return {};
}

void AppUpdater::start() {
    if (started_) return;
    markStarted();
    if (!canUpdate()) return;
    started_ = true;
    // A refused build below ours is past: a newer copy runs.
    if (refusedBuild_ == 0) ::unlink(refusedFile().c_str());
    const bool override = platform_.environment.contains("SCRIVLET_UPDATE_FEED");
    std::weak_ptr<AppUpdater> weak = weak_from_this();
    // Timers may fire on another thread: they hold only the updater's weak
    // reference and the main-thread poster.
    auto mainThread = platform_.mainThread;
    firstCheck_ = platform_.scheduler->after(override ? kFirstCheckWithFeed : kFirstCheck, [weak, mainThread] {
        mainThread([weak] {
            if (auto self = weak.lock()) self->check();
        });
    });
    timer_ = platform_.scheduler->every(kTick, [weak, mainThread] {
        mainThread([weak] {
            if (auto self = weak.lock()) self->tick();
        });
    });
}

void AppUpdater::markStarted() {
    auto mark = platform_.environment.find("SCRIVLET_UPDATE_STARTED");
    if (isSample_ || mark == platform_.environment.end() || !mark->second.starts_with("/") || !holdsDataFolder_())
        return;
    int fd = ::open(mark->second.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

void AppUpdater::tick() {
    ++ticks_;
    if (!staged_) {
        if (ticks_ % kTicksPerCheck == 0) check();
    } else if (automatic_) {
        installIfQuiet();
    }
}

bool AppUpdater::loopback(const URLParts& url) const {
    return platform_.environment.contains("SCRIVLET_UPDATE_FEED") && url.scheme == "http" &&
           url.host == "127.0.0.1";
}

void AppUpdater::check(std::function<void()> done) {
    if (!canUpdate() || state_.kind == State::Kind::checking || state_.kind == State::Kind::installing || staged_) {
        if (done) platform_.mainThread(std::move(done));
        return;
    }
    setState(State::checking());
    removeWorkFolders();
    std::weak_ptr<AppUpdater> weak = weak_from_this();
    fetch(feed_, true, platform_.feedTimeout, UpdateRules::largestManifest,
          [weak, done = std::move(done)](Fetched fetched) mutable {
              if (auto self = weak.lock()) self->feedArrived(std::move(fetched), std::move(done));
          });
}

void AppUpdater::feedArrived(Fetched fetched, std::function<void()> done) {
    if (fetched.transportFailed) {
        setState(State::idle());
        return finishCheck(std::move(done));
    }
    std::optional<UpdateManifest> manifest;
    if (fetched.status == 200) manifest = UpdateManifest::fromJSON(fetched.body);
    const bool acceptable =
        manifest && manifest->build > build_ &&
        (UpdateRules::isUpdate(*manifest, build_, platform_.system) ||
         (loopback(manifest->url) && manifest->size <= UpdateRules::largestArchive));
    if (!acceptable) {
        setState(State::upToDate());
        return finishCheck(std::move(done));
    }
    if (manifest->build == refusedBuild_) {
        setState(State::failed(kCouldNotStart));
        return finishCheck(std::move(done));
    }
    // The archive and its unpacked copy go beside the bundle; the host needs
    // the rest of that disk, so an update that would crowd it is not fetched.
    const std::string folder = parentFolder(bundle_);
    const auto free = platform_.freeSpace ? platform_.freeSpace(folder) : statFreeSpace(folder);
    if (free && *free < 3 * uint64_t(std::max<int64_t>(manifest->size, 0)) + kSpaceMargin) {
        setState(State::failed(kNoRoom));
        return finishCheck(std::move(done));
    }
    // One byte past the promised size is enough to know it is not the signed archive.
    const size_t cap = manifest->size > 0 ? size_t(manifest->size) + 1 : 1;
    std::weak_ptr<AppUpdater> weak = weak_from_this();
    UpdateManifest offered = *manifest;
    fetch(manifest->url.text, false, platform_.archiveTimeout, cap,
          [weak, offered, done = std::move(done)](Fetched archive) mutable {
              if (auto self = weak.lock()) self->archiveArrived(std::move(archive), offered, std::move(done));
          });
}

void AppUpdater::archiveArrived(Fetched fetched, UpdateManifest manifest, std::function<void()> done) {
    if (fetched.transportFailed) {
        setState(State::idle());
        return finishCheck(std::move(done));
    }
    try {
        if (fetched.status != 200) throw Problem(kNotDownloaded);
        if (!UpdateRules::verify(fetched.body, manifest, platform_.publicKey)) throw Problem(kNotSigned);
        std::string app = unpack(fetched.body, manifest);
        staged_ = app;
        stagedBuild_ = manifest.build;
        setState(State::ready(manifest.version));
        if (automatic_) installIfQuiet();
    } catch (const Problem& problem) {
        setState(State::failed(problem.text()));
    } catch (const std::exception&) {
        setState(State::idle());
    }
    finishCheck(std::move(done));
}

void AppUpdater::finishCheck(std::function<void()> done) {
    lastChecked_ = platform_.clock ? platform_.clock() : nowMillis();
    announce(UpdaterProperty::lastChecked);
    if (done) done();
}

namespace {

struct Download {
    std::string body;
    size_t cap = 0;
    bool capped = false;
};

size_t gather(char* data, size_t size, size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    size_t bytes = size * count;
    size_t room = download->cap - download->body.size();
    if (bytes > room) {
        download->body.append(data, room);
        download->capped = true;
        return 0;  // stops the transfer
    }
    download->body.append(data, bytes);
    return bytes;
}

}  // namespace

void AppUpdater::fetch(std::string url, bool withUserAgent, std::chrono::milliseconds timeout, size_t cap,
                       std::function<void(Fetched)> arrived) {
    std::string userAgent = withUserAgent ? "Scrivlet/" + version_ + " (" + std::to_string(build_) + ")" : "";
    auto mainThread = platform_.mainThread;
    // Detached: the thread owns everything it touches, and a result for an
    // updater that is gone is dropped on the main thread.
    std::thread([url = std::move(url), userAgent = std::move(userAgent), timeout, cap, mainThread,
                 arrived = std::move(arrived)]() mutable {
        Fetched fetched;
        Download download;
        download.cap = cap;
        CURL* curl = curl_easy_init();
        if (!curl) {
            fetched.transportFailed = true;
        } else {
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeout.count()));
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, gather);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
            // Nothing cached: ask every cache on the way for a fresh copy.
            curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            if (!userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
            CURLcode code = curl_easy_perform(curl);
            if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && download.capped)) {
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
                fetched.body = std::move(download.body);
            } else {
                fetched.transportFailed = true;
            }
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        }
        mainThread([arrived = std::move(arrived), fetched = std::move(fetched)]() mutable {
            arrived(std::move(fetched));
        });
    }).detach();
}

std::string AppUpdater::workFolder(int64_t offeredBuild) const {
    return files::join(parentFolder(bundle_), ".scrivlet-update-" + std::to_string(offeredBuild));
}

void AppUpdater::removeWorkFolders() {
    const std::string folder = parentFolder(bundle_);
    const std::string prefix = ".scrivlet-update-";
    std::vector<std::string> names;
    try {
        names = files::listFolder(folder);
    } catch (const std::exception&) {
        return;
    }
    for (const auto& name : names) {
        if (!name.starts_with(prefix) || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        auto offered = text::parseInt64(name.substr(prefix.size()));
        const std::string path = files::join(folder, name);
        if (!offered || (*offered > build_ && staged_ && parentFolder(*staged_) == path)) continue;
        // Only what we make there: our own real folder goes with what it
        // holds, and a link is removed without following it.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode))
            ::unlink(path.c_str());
        else if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
            files::removeAll(path);
    }
}

std::string AppUpdater::oldCopy() const {
    return files::join(parentFolder(bundle_), ".Scrivlet-" + std::to_string(build_) + ".old.app");
}

std::string AppUpdater::sealTool() const { return files::join(bundle_, "Contents/MacOS/scrivlet-seal"); }

std::string AppUpdater::unpack(std::string_view archive, const UpdateManifest& manifest) {
    const std::string work = workFolder(manifest.build);
    files::removeAll(work);
    // Beside the bundle, not in a shared temporary folder: nobody else can
    // have put a link or a folder there first, and the install's moves stay
    // on one file system.
    if (::mkdir(work.c_str(), 0700) != 0)
        throw std::runtime_error("could not create " + work + ": " + errorText(errno));
    struct stat info {};
    if (::lstat(work.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw std::runtime_error(work + " is not our own folder");
    ::chmod(work.c_str(), 0700);
    try {
        return unpackInto(work, archive, manifest);
    } catch (...) {
        // Thrown away at once: a half-unpacked copy must not keep the disk the host needs.
        files::removeAll(work);
        throw;
    }
}

std::string AppUpdater::unpackInto(const std::string& work, std::string_view archive, const UpdateManifest& manifest) {
    const std::string zip = files::join(work, "update.zip");
    files::writeAtomic(zip, archive, 0600);
    // The seal records each entry's mode: they must be the archive's, not
    // narrowed by the owner's umask. Owners are never the archive's, not
    // even for root.
    if (run("/usr/bin/bsdtar", {"-x", "-p", "--no-same-owner", "-f", zip, "-C", work}) != 0)
        throw Problem(kNotUnpacked);
    ::unlink(zip.c_str());

    const std::string app = files::join(work, "Scrivlet.app");
    if (!infoWithoutLinks(app)) throw Problem(kNotTheApp);
    Plist info2 = readInfo(app);
    if (!info2) throw Problem(kNotTheApp);
    auto identifier = infoText(info2, "CFBundleIdentifier");
    if (identifier.has_value() != hasIdentifier_ || identifier.value_or("") != identifier_) throw Problem(kNotTheApp);
    if (infoText(info2, "CFBundleVersion") != std::to_string(manifest.build)) throw Problem(kNotTheApp);
    struct stat program {};
    const std::string executable = files::join(app, "Contents/MacOS/Scrivlet");
    if (::lstat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0)
        throw Problem(kNotTheApp);
    if (run(sealTool(), {"--verify", app}) != 0) throw Problem(kSealBroken);
    return app;
}

int AppUpdater::run(const std::string& executable, const std::vector<std::string>& arguments) {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<ProcessExit> exit;
    std::unique_ptr<Process> process;
    try {
        ProcessOptions options;
        options.executable = executable;
        options.arguments = arguments;
        options.drainGrace = std::chrono::milliseconds(100);
        Process::Handlers handlers;
        handlers.standardOutput = [](std::string_view) {};
        handlers.standardError = [](std::string_view) {};
        handlers.exited = [&](ProcessExit result) {
            std::lock_guard lock(mutex);
            exit = result;
            ended.notify_all();
        };
        process = Process::launch(std::move(options), std::move(handlers));
    } catch (const std::exception&) {
        return -1;
    }
    process->writeInputAndClose("");
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return exit.has_value(); });
    return exit->signaled ? 128 + exit->code : exit->code;
}

std::vector<std::string> AppUpdater::relaunchArguments(int64_t newBuild) const {
    std::vector<std::string> arguments = {"-c",        kRelaunchScript,       "sh", oldCopy(), bundle_,
                                          startedMark(newBuild), refusedFile(), std::to_string(newBuild)};
    // The mark this copy was started with is its own; the shell names the new copy's.
    for (const auto& [name, value] : platform_.environment)
        if (name.starts_with("SCRIVLET_") && name != "SCRIVLET_UPDATE_STARTED") arguments.push_back(name + "=" + value);
    return arguments;
}

std::string AppUpdater::startedMark(int64_t newBuild) const {
    return files::join(parentFolder(bundle_), ".scrivlet-started-" + std::to_string(newBuild));
}

std::string AppUpdater::refusedFile() const { return files::join(parentFolder(bundle_), ".scrivlet-refused-build"); }

int AppUpdater::exchangeFolders(const std::string& a, const std::string& b) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    int result = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#else
    int result = int(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
#endif
    return result == 0 ? 0 : errno;
}

void AppUpdater::startRelaunch(const std::vector<std::string>& arguments) {
    try {
        ProcessOptions options;
        options.executable = "/bin/sh";
        options.arguments = arguments;
        // The shell must outlive us (a Process that is destroyed kills its
        // child), and its standard input must stay open until we exit: that
        // is how it learns we have gone. So the handle is never released.
        static_cast<void>(Process::launch(std::move(options), {}).release());
    } catch (const std::exception&) {
        // The new copy is in place all the same; it opens at the next start.
    }
}

void AppUpdater::installIfQuiet() {
    if (staged_ && isQuiet_()) install();
}

void AppUpdater::install() {
    if (!staged_ || !canUpdate()) return;
    setState(State::installing());
    const std::string old = oldCopy();
    auto fail = [&](const std::string& description) { setState(State::failed(kNotInstalled + description)); };

    // An earlier attempt may have left the running copy only at the old
    // copy's place; put it back rather than delete the one copy there is.
    if (!files::exists(bundle_) && files::exists(old)) {
        if (::rename(old.c_str(), bundle_.c_str()) != 0) return fail(errorText(errno));
    }
    files::removeAll(old);
    // The staged copy may have waited for hours: check its seal again.
    if (run(sealTool(), {"--verify", *staged_}) != 0) {
        files::removeAll(parentFolder(*staged_));
        staged_.reset();
        return setState(State::failed(kSealBroken));
    }
    // In one step where the file system can, so that the application's
    // place is never empty; then the running copy, now in the work folder,
    // goes to the old copy's place for the shell.
    if (int error = exchangeFolders(*staged_, bundle_); error == 0) {
        if (::rename(staged_->c_str(), old.c_str()) != 0) {
            std::string description = errorText(errno);
            exchangeFolders(*staged_, bundle_);
            return fail(description);
        }
    } else if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EXDEV) {
        if (::rename(bundle_.c_str(), old.c_str()) != 0) return fail(errorText(errno));
        if (::rename(staged_->c_str(), bundle_.c_str()) != 0) {
            std::string description = errorText(errno);
            ::rename(old.c_str(), bundle_.c_str());
            return fail(description);
        }
    } else {
        return fail(errorText(error));
    }
    files::removeAll(parentFolder(*staged_));  // the work folder, with whatever else the archive held
    staged_.reset();

    if (platform_.relaunch) platform_.relaunch(relaunchArguments(stagedBuild_));
    if (platform_.terminate) platform_.terminate();
}

MenuUpdater::Phase LiveMenuUpdater::phase() const {
    switch (updater_->state().kind) {
    case AppUpdater::State::Kind::ready: return Phase::ready;
    case AppUpdater::State::Kind::failed: return Phase::failed;
    case AppUpdater::State::Kind::idle: return Phase::idle;
    case AppUpdater::State::Kind::checking: return Phase::checking;
    case AppUpdater::State::Kind::upToDate: return Phase::upToDate;
    case AppUpdater::State::Kind::installing: return Phase::installing;
    }
    return Phase::idle;
}

}  // namespace scrivlet
