#pragma once
// Pieces for the update tests: application folders made and sealed with the
// tests' release key, ZIP archives of them, and a main loop the updater's
// work hops onto.

#include "app/AppUpdater.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace scrivlet::testing {

// The tests' release key pair (made by the build, private half in the build folder).
std::string testPrivateKey();
std::string testPublicKey();

struct BundleShape {
    int64_t build = 100;
    std::string version = "1.0";
    std::optional<std::string> identifier = "app.scrivlet.mac";
    std::string name = "Scrivlet.app";
    bool withExecutable = true;
    bool sealed = true;
    // The program at Contents/MacOS/Scrivlet: this file's bytes, or a small script.
    std::string program;
};

// Makes <folder>/<name> with Contents/Info.plist, Contents/MacOS/Scrivlet and
// the test seal checker, sealed with the test key. Returns the folder's path.
std::string makeBundle(const std::string& folder, const BundleShape& shape);
// Seals again after a change.
void reseal(const std::string& app);
// A ZIP of the named entries of folder, made by bsdtar.
std::string zipOf(const std::string& folder, const std::vector<std::string>& entries);

// A tmpfs of a given size mounted at a folder while it lives (root only), so
// that an update can run out of room.
class SmallDisk {
public:
    // Nothing, with the reason, when the machine does not allow it.
    static std::unique_ptr<SmallDisk> mount(const std::string& folder, const std::string& size, std::string* whyNot);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Bytes an ordinary write can still use.
    uint64_t freeBytes() const;
    // Writes a file that leaves about this many bytes free.
    void fillUntil(uint64_t bytesLeft) const;

private:
    explicit SmallDisk(std::string folder) : folder_(std::move(folder)) {}
    std::string folder_;
};

// Work posted to the main thread runs when the test pumps.
class MainLoop {
public:
    std::function<void(std::function<void()>)> poster();
    // Runs posted work until done holds or the limit passes (real time).
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
    void runPending();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> work;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// An updater platform for a bundle's program, the test key and no stored default.
UpdaterPlatform testPlatform(MainLoop& loop, std::shared_ptr<Scheduler> scheduler, const std::string& app,
                             std::map<std::string, std::string> environment = {});

}  // namespace scrivlet::testing
