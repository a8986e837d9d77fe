/*
 * Builds an ext4 image in a temporary folder, mounts it through a loop device and can shut it down
 * at a chosen moment to imitate a loss of power. make() sets this up in stages and returns a
 * LoopFileSystem that owns the folder, the image and the mount. cutPowerAndRemount() works on that
 * same image, so what survived the cut is seen under the same path, and the destructor unmounts
 * before it deletes. Outside tools go through runTool(), and their exit status decides what
 * happens next.
 */
#include "support/PowerCut.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif

namespace scrivlet::testing {

namespace {

constexpr unsigned kLogFlush = 1;    // EXT4_GOING_FLAGS_LOGFLUSH
constexpr unsigned kNoLogFlush = 2;  // EXT4_GOING_FLAGS_NOLOGFLUSH

// Runs a system tool from a fixed path with no shell; its output is dropped.
int runTool(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // execv() wants a null-terminated array of mutable pointers; these point into args, which
        // must stay unchanged until the call.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit() skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Death by a signal gives -1, like a failed fork, and a failed execv gives 127, so only 0
    // means success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string firstExisting(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (::access(p, X_OK) == 0) return p;
    return {};
}

std::string mountTool() { return firstExisting({"/usr/bin/mount", "/bin/mount"}); }
std::string umountTool() { return firstExisting({"/usr/bin/umount", "/bin/umount"}); }

}  // namespace

std::optional<LoopFileSystem> LoopFileSystem::make(std::string* whyNot, int sizeMiB) {
    auto no = [&](std::string why) -> std::optional<LoopFileSystem> {
        if (whyNot) *whyNot = std::move(why);
        return std::nullopt;
    };
    if (geteuid() != 0) return no("a power cut needs root to mount a loop device");
    if (::access("/dev/loop-control", F_OK) != 0) return no("this machine has no loop devices (/dev/loop-control)");
    const std::string mkfs = firstExisting({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
    if (mkfs.empty() || mountTool().empty() || umountTool().empty()) return no("mkfs.ext4, mount or umount is missing");

    char pattern[] = "/tmp/scrivlet-powercut-XXXXXX";
    if (!::mkdtemp(pattern)) return no(std::string("cannot make a folder: ") + std::strerror(errno));
    const std::string work = pattern;
    const std::string image = work + "/fs.img";
    const std::string mountPoint = work + "/mnt";
    int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // The cast comes before the shift so that large sizes do not overflow int; 64 becomes 67108864
    // bytes.
    bool sized = fd >= 0 && ::ftruncate(fd, off_t(sizeMiB) << 20) == 0;
    if (fd >= 0) ::close(fd);
    // The -F is needed because the target is a plain file and not a block device.
    if (!sized || ::mkdir(mountPoint.c_str(), 0755) != 0 || runTool({mkfs, "-q", "-F", image}) != 0) {
        files::removeAll(work);
        return no("cannot make an ext4 image");
    }
    if (runTool({mountTool(), "-o", "loop", image, mountPoint}) != 0) {
        files::removeAll(work);
        return no("cannot mount a loop device here (mount -o loop failed)");
    }
    return LoopFileSystem(work, image, mountPoint);
}

LoopFileSystem::LoopFileSystem(std::string work, std::string image, std::string mountPoint)
    : work_(std::move(work)), image_(std::move(image)), mountPoint_(std::move(mountPoint)) {}

LoopFileSystem::LoopFileSystem(LoopFileSystem&& other) noexcept
    : work_(std::move(other.work_)), image_(std::move(other.image_)), mountPoint_(std::move(other.mountPoint_)) {
    // An empty work_ marks an object that owns nothing, so the moved-from destructor leaves the
    // mount alone.
    other.work_.clear();
}

LoopFileSystem::~LoopFileSystem() {
    if (work_.empty()) return;
    runTool({umountTool(), mountPoint_});
    files::removeAll(work_);
}

void LoopFileSystem::cutPowerAndRemount(bool flushJournal) {
    int fd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the mount point");
    __u32 flags = flushJournal ? kLogFlush : kNoLogFlush;
    int result = ::ioctl(fd, FS_IOC_SHUTDOWN, &flags);
    // errno is saved because close() may change it. The descriptor must be closed before the
    // unmount, since an open one keeps the file system busy.
    int error = errno;
    ::close(fd);
    if (result != 0) throw std::runtime_error(std::string("shutdown ioctl failed: ") + std::strerror(error));
    if (runTool({umountTool(), mountPoint_}) != 0) throw std::runtime_error("cannot unmount after the cut");
    // Mounting lets ext4 replay whatever its journal holds, as after a real restart.
    if (runTool({mountTool(), "-o", "loop", image_, mountPoint_}) != 0)
        throw std::runtime_error("cannot mount again after the cut");
}

}  // namespace scrivlet::testing
