/*
 * Makes application folders sealed with the tests' key, zips them, mounts a disk small enough to
 * run full, and fakes the platform the updater runs on. makeBundle writes the folder's files first
 * and seals them last, so a test that alters a bundle afterwards has to call reseal. testPlatform
 * points an updater at such a bundle and sends its main-thread work to a MainLoop, where it waits
 * in a queue until the test calls runUntil or runPending. Helpers that cannot do their job throw,
 * except SmallDisk::mount, which gives a reason and no disk.
 */
#include "support/UpdateFixture.h"

#include "app/tools/Seal.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "support/ChildProgram.h"
#include "support/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace scrivlet::testing {

namespace {

std::string keyFile(const char* name) {
    return text::trimWhiteSpace(files::readAll(std::string(SCRIVLET_TEST_RELEASE_DIR) + "/" + name));
}

// The chmod is not subject to the umask, so the file ends with exactly this mode: 0755 stays 0755
// even under a umask of 077.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    files::writeAtomic(path, bytes, mode);
    ::chmod(path.c_str(), mode);
}

}  // namespace

std::string testPrivateKey() { return keyFile("private.key"); }
std::string testPublicKey() { return keyFile("public.key"); }

std::string makeBundle(const std::string& folder, const BundleShape& shape) {
    const std::string app = folder + "/" + shape.name;
    // The three folders get their mode by chmod for the same reason, whatever umask the tests run
    // under.
    files::mkdirs(app + "/Contents/MacOS");
    ::chmod((app).c_str(), 0755);
    ::chmod((app + "/Contents").c_str(), 0755);
    ::chmod((app + "/Contents/MacOS").c_str(), 0755);
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    // With no identifier the key is left out altogether, which differs from a key with an empty
    // value.
    if (shape.identifier) plist += "  <key>CFBundleIdentifier</key><string>" + *shape.identifier + "</string>\n";
    plist += "  <key>CFBundleShortVersionString</key><string>" + shape.version + "</string>\n";
    plist += "  <key>CFBundleVersion</key><string>" + std::to_string(shape.build) + "</string>\n";
    plist += "</dict>\n</plist>\n";
    writeFile(app + "/Contents/Info.plist", plist, 0644);
    if (shape.withExecutable) {
        std::string program = shape.program.empty() ? "#!/bin/sh\nexit 0\n" : files::readAll(shape.program);
        writeFile(app + "/Contents/MacOS/Scrivlet", program, 0755);
    }
    // The checker has to be in place before the seal is written, as it is part of the application
    // folder.
    writeFile(app + "/Contents/MacOS/scrivlet-seal",
              files::readAll(std::string(SCRIVLET_TEST_RELEASE_DIR) + "/bin/scrivlet-seal"), 0755);
    if (shape.sealed) reseal(app);
    return app;
}

// seal::write hands back an error text on failure; throwing it stops the test at the cause.
void reseal(const std::string& app) {
    if (auto error = seal::write(app, testPrivateKey())) throw std::runtime_error(*error);
}

std::string zipOf(const std::string& folder, const std::vector<std::string>& entries) {
    // -C makes the entry names relative to folder, and "-cf -" sends the archive to standard
    // output, so result.out holds its bytes.
    std::vector<std::string> argv = {"/usr/bin/bsdtar", "--format", "zip", "-cf", "-", "-C", folder};
    argv.insert(argv.end(), entries.begin(), entries.end());
    auto result = runProgram(argv);
    if (result.exitCode != 0) throw std::runtime_error("bsdtar could not write the archive: " + result.err);
    return result.out;
}

std::unique_ptr<SmallDisk> SmallDisk::mount(const std::string& folder, const std::string& size, std::string* whyNot) {
    if (::geteuid() != 0) {
        if (whyNot) *whyNot = "only root can mount a small file system";
        return nullptr;
    }
    files::mkdirs(folder);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        if (whyNot) *whyNot = std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
        return nullptr;
    }
    // The object exists only once the mount has succeeded, so the destructor never unmounts a
    // folder this class did not mount.
    return std::unique_ptr<SmallDisk>(new SmallDisk(folder));
}

// MNT_DETACH takes the mount out of the tree at once, even while a file on it is still open.
SmallDisk::~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }

uint64_t SmallDisk::freeBytes() const {
    struct statvfs info {};
    // A failed query reads as a full disk, which makes fillUntil return without writing.
    if (::statvfs(folder_.c_str(), &info) != 0) return 0;
    return uint64_t(info.f_bavail) * info.f_frsize;
}

void SmallDisk::fillUntil(uint64_t bytesLeft) const {
    const uint64_t now = freeBytes();
    if (now <= bytesLeft) return;
    const std::string filler = folder_ + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("could not make " + filler);
    const std::string block(1 << 16, 'f');
    // With 1048576 bytes free and 100000 to leave, left is 948576: fourteen blocks of 65536 and a
    // last write of 31072.
    uint64_t left = now - bytesLeft;
    while (left > 0) {
        size_t n = size_t(std::min<uint64_t>(left, block.size()));
        ssize_t written = ::write(fd, block.data(), n);
        if (written <= 0) break;
        left -= uint64_t(written);
    }
    ::close(fd);
}

// The returned function holds the queue only weakly, so work posted after the MainLoop is gone is
// dropped instead of touching freed memory.
std::function<void(std::function<void()>)> MainLoop::poster() {
    std::weak_ptr<Shared> weak = shared_;
    return [weak](std::function<void()> work) {
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->work.push_back(std::move(work));
            shared->changed.notify_all();
        }
    };
}

bool MainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        runPending();
        if (done()) return true;
        std::unique_lock lock(shared_->mutex);
        // The wait tests the queue before sleeping, so work posted since runPending is not missed.
        // At the deadline done gets one last look.
        if (!shared_->changed.wait_until(lock, deadline, [&] { return !shared_->work.empty(); })) return done();
    }
}

void MainLoop::runPending() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->work.empty()) return;
            // The work is moved out and the lock released before it runs, because it may post more
            // work itself; that too runs before this call returns.
            work = std::move(shared_->work.front());
            shared_->work.pop_front();
        }
        work();
    }
}

UpdaterPlatform testPlatform(MainLoop& loop, std::shared_ptr<Scheduler> scheduler, const std::string& app,
                             std::map<std::string, std::string> environment) {
    UpdaterPlatform p;
    p.mainThread = loop.poster();
    p.scheduler = std::move(scheduler);
    p.clock = [] { return int64_t(1'700'000'000'000); };
    // Nothing listens on port 1: a check of the default feed fails at once, offline.
    p.defaultFeed = "http://127.0.0.1:1/default.json";
    p.environment = std::move(environment);
    p.executablePath = app + "/Contents/MacOS/Scrivlet";
    p.publicKey = testPublicKey();
    p.system = {2, 36, 0};
    // An empty optional stands for a setting that was never stored, and the writer below discards
    // what it is given.
    p.readAutomatic = [] { return std::optional<bool>(); };
    p.writeAutomatic = [](bool) {};
    p.terminate = [] {};
    p.relaunch = [](const std::vector<std::string>&) {};
    return p;
}

}  // namespace scrivlet::testing
