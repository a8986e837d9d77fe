#include "support/DesktopFixture.h"

#include "platform/Files.h"
#include "platform/Process.h"
#include "support/Eventually.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace scrivlet::testing {

// ---------------------------------------------------------------- fake tool

FakeTool::FakeTool(const std::string& folder, const std::string& name) : folder_(folder), path_(folder + "/" + name) {
    files::mkdirs(folder_);
    // Overwriting lets a second FakeTool with the same folder and name replace the first script.
    // The mode is set afterwards, so the copy can be run whatever mode the source has.
    std::filesystem::copy_file(sourceDir() + "/tests/fixtures/desktop/fake-tool", path_,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path_.c_str(), 0755);
}

void FakeTool::write(const std::string& file, const std::string& text) {
    files::writeAtomic(folder_ + "/" + file, text, 0644);
}

// Writes two files in turn, so set an answer before the call that is to read it. answer("status",
// "{}", 1) leaves {} in status.out and 1 in status.status.
void FakeTool::answer(const std::string& key, const std::string& output, int status) {
    write(key + ".out", output);
    write(key + ".status", std::to_string(status));
}

// Reads the script's record, where a newline ends a call and the byte \037 ends an argument. The
// line a\037\037b\037 gives {"a", "", "b"}: an empty argument in the middle is kept, and the
// closing separator adds none. An empty line is a call without arguments, and an absent record
// means no calls.
std::vector<std::vector<std::string>> FakeTool::calls() const {
    std::vector<std::vector<std::string>> calls;
    auto text = files::readAllIfPresent(folder_ + "/calls").value_or("");
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        std::vector<std::string> arguments;
        while (!line.empty()) {
            size_t end = line.find('\037');
            arguments.emplace_back(line.substr(0, end));
            line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
        }
        calls.push_back(std::move(arguments));
    }
    return calls;
}

// Takes away the script alone; the answers and the record stay, so calls() still tells of earlier
// runs.
void FakeTool::remove() { ::unlink(path_.c_str()); }

// ---------------------------------------------------------------- fixture

struct DesktopFixture::Shared {
    // Guards the fields below. The callbacks hold Shared by shared_ptr, so one that ends after the
    // fixture is gone still has it to write to.
    std::mutex mutex;
    std::condition_variable changed;
    // Tool runs that have started and whose done callback has not yet returned.
    int inFlight = 0;
    std::vector<std::string> logs;
    std::vector<HostProperty> announced;
};

// home_ takes its path from dir_, so dir_ must stay declared before it. The clock starts at a
// fixed value and moves only in advance(), so times repeat from run to run.
DesktopFixture::DesktopFixture(DesktopOptions options)
    : options_(std::move(options)),
      home_(dir_.file("home")),
      main_(std::make_unique<SerialQueue>("main")),
      scheduler_(std::make_shared<ManualScheduler>()),
      hostScheduler_(std::make_shared<ManualScheduler>()),
      clock_(std::make_shared<std::atomic<int64_t>>(1'750'000'000'000)),
      shared_(std::make_shared<Shared>()) {
    files::mkdirs(home_);
    // Each tool gets its own folder because the record of calls and the answers have fixed names
    // beside the script; in one folder the two would mix.
    claude_ = std::make_unique<FakeTool>(dir_.file("bin"), "claude");
    tailscale_ = std::make_unique<FakeTool>(dir_.file("tailscale-bin"), "tailscale");
    if (options_.inBundle) {
        std::string contents = dir_.file("Applications/Scrivlet.app/Contents");
        files::mkdirs(contents + "/MacOS");
        files::writeAtomic(contents + "/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>app.scrivlet.mac</string></dict></plist>\n");
        // Just a path in either case: nothing is written there, so a test that needs the program
        // itself must create it.
        executable_ = contents + "/MacOS/Scrivlet";
    } else {
        executable_ = dir_.file("bin/scrivlet");
    }
}

DesktopFixture::~DesktopFixture() {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->inFlight == 0; });
    // Work on the main queue takes this mutex to log or announce, so holding it through the sync
    // below could deadlock.
    lock.unlock();
    if (controller_) {
        // The host is stopped and the controller let go on the queue they work on, and only then
        // does the queue itself go.
        main_->sync([&] {
            if (controller_->host()) controller_->host()->stop();
            controller_.reset();
        });
    }
    main_.reset();
}

std::string DesktopFixture::autostartFile() const { return home_ + "/.config/autostart/scrivlet.desktop"; }

void DesktopFixture::make() {
    std::map<std::string, std::string> env = {
        {"HOME", home_},
        {"PATH", "/usr/bin:/bin"},
        {"SCRIVLET_DATA_DIR", dir_.file("data")},
        {"SCRIVLET_CODING_ROOT", home_},
    };
    if (options_.fakeClaude) env["SCRIVLET_CLAUDE_BIN"] = claude_->path();
    if (options_.port) env["SCRIVLET_PORT"] = std::to_string(*options_.port);
    // Laid on last, so a test can replace any entry above, PATH and HOME included.
    for (const auto& [key, value] : options_.environment) env[key] = value;

    AppPlatform platform;
    // A bare pointer, so the queue must outlive the controller. The destructor keeps that order,
    // but a copy taken from shared() must be dropped before the fixture ends.
    SerialQueue* main = main_.get();
    platform.mainThread = [main](std::function<void()> work) { main->async(std::move(work)); };
    platform.scheduler = scheduler_;
    auto clock = clock_;
    platform.clock = [clock] { return clock->load(); };
    platform.environment = env;
    platform.home = home_;
    platform.executablePath = executable_;
    platform.loginItems = std::make_shared<desktop::AutostartLoginItem>(autostartFile(), executable_);
    auto shared = shared_;
    auto hostScheduler = hostScheduler_;
    bool keepPort = options_.port.has_value();
    platform.makeHost = [hostScheduler, keepPort](const HostSettings& settings, LogFunction log) {
        HostSettings adjusted = settings;
        // Port 0 has the system choose a free port, so fixtures running side by side do not clash.
        if (!keepPort) adjusted.port = 0;
        HostHooks hooks;
        // The host's timers get a scheduler of their own, which advance() does not move.
        hooks.scheduler = hostScheduler;
        return ScrivletHost::make(adjusted, false, false, std::move(log), hooks);
    };
    platform.log = [shared](const std::string& line) {
        std::lock_guard lock(shared->mutex);
        shared->logs.push_back(line);
    };
    platform.displayName = [] { return std::string("Test Mac"); };
    // Keeps the latest step only, and nothing but terminate() runs it; the destructor does not.
    platform.whenTerminating = [this](std::function<void()> step) { terminate_ = std::move(step); };
    // A given list wins over the fake. With neither, the list is set to an empty one, so no place
    // is named at all.
    if (options_.tailscaleCandidates)
        platform.tailscaleCandidates = options_.tailscaleCandidates;
    else if (options_.fakeTailscale)
        platform.tailscaleCandidates = std::vector<std::string>{tailscale_->path()};
    else
        platform.tailscaleCandidates = std::vector<std::string>{};

    ToolRunner inner = options_.runTool;
    if (!inner) {
        inner = [](ToolCall call, std::function<void(std::optional<MacSetup::RunResult>)> done) {
            // MacSetup::run returns only with its result, so it gets a thread of its own. The
            // thread is detached; the count below is what lets the fixture wait for it.
            std::thread([call = std::move(call), done = std::move(done)] {
                done(MacSetup::run(call.path, call.arguments, call.timeoutSeconds));
            }).detach();
        };
    }
    if (!options_.builtInRunner) platform.runTool = [shared, inner](ToolCall call, std::function<void(std::optional<MacSetup::RunResult>)> done) {
        {
            // Counted before the run starts, so settle() cannot miss one that is just beginning.
            std::lock_guard lock(shared->mutex);
            ++shared->inFlight;
        }
        inner(std::move(call), [shared, done = std::move(done)](std::optional<MacSetup::RunResult> result) {
            // Handing on the result comes before counting down: otherwise settle() could see zero
            // while the result had not reached the controller. It runs without the mutex, which
            // logging needs. A runTool given by a test must call back exactly once, or the count
            // never returns to zero.
            done(std::move(result));
            std::lock_guard lock(shared->mutex);
            --shared->inFlight;
            shared->changed.notify_all();
        });
    };

    // Creating and observing in one piece of queue work means nothing queued meanwhile can run,
    // and announce, before the observer is there.
    main_->sync([&] {
        controller_ = HostController::make(options_.sample, std::move(platform));
        controller_->observe([shared](HostProperty property) {
            std::lock_guard lock(shared->mutex);
            shared->announced.push_back(property);
        });
    });
}

bool DesktopFixture::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return eventuallyOn(*main_, condition, limit);
}

bool DesktopFixture::await(const std::function<void(std::function<void()>)>& action, std::chrono::milliseconds limit) {
    // Shared with the callback, so an action that ends after the limit still has a flag to set.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    main_->sync([&] { action([finished] { finished->store(true); }); });
    return eventually([&] { return finished->load(); }, limit);
}

bool DesktopFixture::settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock lock(shared_->mutex);
            shared_->changed.wait_until(lock, deadline, [&] { return shared_->inFlight == 0; });
        }
        // Lets the work that results have queued run first. That work may start another tool, so
        // the count is read again: zero, then one after this line, means another round.
        main_->sync([] {});
        std::lock_guard lock(shared_->mutex);
        if (shared_->inFlight == 0) return true;
    }
    return false;
}

void DesktopFixture::advance(std::chrono::milliseconds span) {
    main_->sync([&] {
        // Tick by tick, so the clock reads the tick's own time.
        auto step = HostController::kWatcherInterval;
        while (span.count() > 0) {
            // Never more than one watcher interval at a time: were it 2 s, a span of 5 s would go
            // as 2, 2 and 1. A span of zero or less does nothing.
            auto now = std::min(span, step);
            clock_->fetch_add(now.count());
            scheduler_->advance(now);
            span -= now;
        }
    });
}

// Does nothing when no step was registered. The step is kept, so a second call runs it again.
void DesktopFixture::terminate() {
    main_->sync([&] {
        if (terminate_) terminate_();
    });
}

std::vector<std::string> DesktopFixture::logs() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->logs;
}

std::vector<HostProperty> DesktopFixture::announced() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->announced;
}

}  // namespace scrivlet::testing
