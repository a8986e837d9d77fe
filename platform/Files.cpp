/*
 * Reads, writes, lists and removes files through POSIX calls, with care for what survives a power
 * cut. A durable write goes through a fixed order: temporary file, data flush, rename, folder
 * flush, and after each step an optional process-wide watcher is told. Operations that must
 * succeed throw FileError with the path and the system's sentence, while lookups and clean-up
 * answer with an empty result, false or a count. The rest builds path text: joining, finding the
 * home folder, expanding a tilde and splitting a search path.
 */
#include "platform/Files.h"

#include "platform/Crypto.h"
#include "platform/ErrorText.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace scrivlet::files {

namespace {

// The error number is passed in because calls made on the way here, such as close or unlink, can
// change errno.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw FileError(what + " " + path + ": " + errorText(error));
}

// Owns one descriptor and closes it at scope end, also when an exception passes. Copying is barred
// because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result; the destructor then does nothing.
    int close() {
        int fd = fd_;
        // Given up before the call, so that even a failed close is not repeated by the destructor
        // on a number that may by then belong to another file.
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

// Unlike a plain cut at the slash, the result can always be opened as a folder path: "x" gives
// ".", "/x" gives "/" and "a/b" gives "a".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A temporary file of writeAtomic: "." + the target's base name + this marker
// + this many random bytes in lowercase hexadecimal.
constexpr std::string_view kTemporaryMarker = ".tmp-";
// Six bytes make twelve hexadecimal digits; atomicWriteTarget relies on the same constant to
// recognise the names.
constexpr size_t kTemporaryRandomBytes = 6;

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A password database entry's home folder; "" when there is none.
template <typename Lookup>
std::string passwdHome(Lookup lookup) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    for (;;) {
        std::unique_ptr<char[]> buffer(new char[size]);
        struct passwd entry {};
        struct passwd* result = nullptr;
        int error = lookup(&entry, buffer.get(), size, &result);
        // ERANGE means the buffer was too small, so it doubles, for example from 1024 to 2048.
        // Once the size has reached 1 MiB the lookup gives up and returns "".
        if (error == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (error != 0 || !result || !result->pw_dir) return {};
        // pw_dir points into the buffer; the conversion to a string copies it before the buffer is
        // freed.
        return result->pw_dir;
    }
}

std::mutex watcherMutex;
std::function<void(DurableStep, const std::string&)> watcher;
// Lets tell return without taking the mutex while no watcher is set, which keeps the reporting
// cheap.
std::atomic<bool> watching{false};

void tell(DurableStep step, const std::string& path) {
    if (!watching.load(std::memory_order_acquire)) return;
    std::lock_guard lock(watcherMutex);
    // Runs with the mutex held, on the thread doing the file work. A watcher must therefore not
    // set another watcher or call a function here that reports steps, because the mutex is not
    // recursive. An exception from it travels out through the file operation.
    if (watcher) watcher(step, path);
}

}  // namespace

void watchDurableSteps(std::function<void(DurableStep, const std::string& path)> newWatcher) {
    std::lock_guard lock(watcherMutex);
    // An empty function turns the reports off. Because of the lock, this waits for a running
    // watcher call to finish before replacing it.
    watcher = std::move(newWatcher);
    watching.store(static_cast<bool>(watcher), std::memory_order_release);
}

void flushData(int fd, const std::string& path) {
    // A signal can interrupt the flush, which is then simply started again; other errors end in
    // FileError.
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) fail("cannot flush", path, errno);
    }
    tell(DurableStep::flushedData, path);
}

// Flushing a file does not make its name durable: a new or renamed entry lives in the folder,
// which has to be flushed itself.
void flushFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open folder", folder, errno);
    while (::fsync(fd.get()) != 0) {
        // A file system that cannot flush folders (EINVAL) has nothing more to give.
        if (errno == EINVAL) break;
        if (errno != EINTR) fail("cannot flush folder", folder, errno);
    }
    tell(DurableStep::flushedFolder, folder);
}

// Moves a file whose contents the caller has already flushed; no data is flushed here. If the
// folder flush throws, the rename has already taken place.
void renameDurably(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot replace", to, errno);
    tell(DurableStep::renamed, to);
    flushFolder(parentOf(to));
}

// Creates each missing level in turn: "/a/b" tries "/a", then "/a/b", and the empty text before
// the first slash is skipped. Folders that already exist keep their mode.
void mkdirs(const std::string& path) {
    if (path.empty()) throw FileError("cannot create a folder with an empty path");
    size_t pos = 0;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        if (!prefix.empty() && prefix != "." && prefix != "..") {
            if (::mkdir(prefix.c_str(), 0700) == 0) {
                // mkdir's mode is narrowed by the umask; ours must be exactly 0700.
                if (::chmod(prefix.c_str(), 0700) != 0) fail("cannot set the mode of", prefix, errno);
                // Each new level is flushed into its parent at once, since a lost upper folder
                // would take the lower ones with it.
                flushFolder(parentOf(prefix));
            } else {
                int error = errno;
                struct stat info {};
                if (error != EEXIST) fail("cannot create folder", prefix, error);
                // stat follows links, so a link to a folder is accepted as an existing level.
                if (::stat(prefix.c_str(), &info) != 0) fail("cannot inspect", prefix, errno);
                if (!S_ISDIR(info.st_mode)) throw FileError("not a folder: " + prefix);
            }
        }
        if (pos >= path.size()) break;
    }
}

// Readers of path see either the old contents or the whole new ones, because the name changes
// hands in a single rename. Until that rename the old file stays untouched, and the failures
// handled here remove the temporary file. The umask narrows the given mode.
void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode, FolderFlush folderFlush) {
    if (path.empty() || path.back() == '/') throw FileError("not a file path: " + path);
    const std::string random = crypto::hexLower(crypto::randomBytes(kTemporaryRandomBytes));
    // Placed in the target's own folder, as rename cannot cross file systems. For "/d/a.json" the
    // name has the form "/d/.a.json.tmp-0123456789ab".
    const std::string temp = join(parentOf(path), "." + baseName(path) + std::string(kTemporaryMarker) + random);
    // O_EXCL refuses a name that already exists, so another writer's temporary file is not
    // overwritten.
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) fail("cannot create", temp, errno);
    const auto discard = [&](const std::string& what, int error) {
        ::unlink(temp.c_str());
        fail(what, path, error);
    };
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            fd.close();
            discard("cannot write", error);
        }
        // write may take fewer bytes than offered; the loop goes on from where it stopped.
        written += static_cast<size_t>(n);
    }
    tell(DurableStep::written, path);
    // Without the flush a power cut can leave the renamed file empty.
    try {
        flushData(fd.get(), path);
    } catch (const FileError&) {
        fd.close();
        ::unlink(temp.c_str());
        throw;
    }
    // Closing can report a write error that had not shown before, so it is checked while the old
    // file is still in place.
    if (fd.close() != 0) discard("cannot finish writing", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) discard("cannot replace", errno);
    tell(DurableStep::renamed, path);
    // Without this flush the rename may be undone by a power cut, so a caller that passes another
    // value has to flush the folder itself when it needs that guarantee. A failure here leaves the
    // new file in place.
    if (folderFlush == FolderFlush::now) flushFolder(parentOf(path));
}

// Reverses the naming in writeAtomic: ".a.json.tmp-0123456789ab" gives "a.json", and other names
// give nothing. The result is a view into the given name and is valid only as long as that text.
std::optional<std::string_view> atomicWriteTarget(std::string_view name) {
    constexpr size_t hexDigits = 2 * kTemporaryRandomBytes;
    // The shortest match has 19 characters: the dot, one character of base name, the five of the
    // marker and twelve digits. This also makes the cuts below stay within the name.
    if (name.size() < 1 + 1 + kTemporaryMarker.size() + hexDigits || name.front() != '.') return std::nullopt;
    for (char c : name.substr(name.size() - hexDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    name.remove_suffix(hexDigits);
    if (!name.ends_with(kTemporaryMarker)) return std::nullopt;
    name.remove_suffix(kTemporaryMarker.size());
    name.remove_prefix(1);
    return name;
}

// Works through one open folder descriptor, so a folder renamed meanwhile is still the one
// cleaned. A folder that cannot be opened, or is itself a link, gives 0.
size_t removeFilesNamed(const std::string& folder, const std::function<bool(std::string_view name)>& test) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    // After success the DIR owns fd and closes it; only when fdopendir fails is it still ours to
    // close.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    // Names first: removing entries while readdir walks the folder may skip some.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != ".." && test(name)) names.emplace_back(name);
    }
    size_t removed = 0;
    for (const std::string& name : names) {
        struct stat info {};
        // Links, folders and special files are passed over even when the test accepted their name.
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

std::string readAll(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot inspect", path, errno);
    if (S_ISDIR(info.st_mode)) throw FileError("is a folder, not a file: " + path);
    std::string out;
    // The size only saves reallocations; reading goes on to the real end, so a file that grows or
    // reports 0 is still read.
    if (S_ISREG(info.st_mode) && info.st_size > 0) out.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path, errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

std::optional<std::string> readAllIfPresent(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself, so a link whose target is missing counts as present and the
    // read then throws.
    if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    try {
        return readAll(path);
    } catch (const FileError&) {
        // Gone between the check and the read.
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
        throw;
    }
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
    // Opening a FIFO waits for a writer (or releases one that waits), and
    // opening a device acts on it: only what is a regular file is opened.
    struct stat info {};
    // Checking before and after the open are both needed: this one avoids opening a special file,
    // the later one catches a swap in between.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    // Whatever took the name since the stat: O_NONBLOCK kept the open from waiting.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > maxBytes) return std::nullopt;
    // One byte past the size, so that for a file that does not grow the first
    // read shows the end; one that grows, or says 0 and holds more (/proc),
    // is read on in pieces, never past one byte more than maxBytes.
    const size_t bound = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    std::string out;
    size_t used = 0;
    // With size 10 and maxBytes 100, bound is 101 and the first chunk 11. A read of 10 bytes is
    // short and reaches the size, so the loop ends without a second read.
    size_t chunk = std::min<size_t>(size > 0 ? static_cast<size_t>(size) + 1 : 65536, bound);
    for (;;) {
        out.resize(used + chunk);
        const ssize_t n = ::read(fd.get(), out.data() + used, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        used += static_cast<size_t>(n);
        if (used > maxBytes) return std::nullopt;
        if (n == 0 || (static_cast<size_t>(n) < chunk && used >= size)) break;
        // For a file that keeps growing under a limit of 100, 11 bytes read leave a chunk of at
        // most 90. Reaching 101 bytes shows that the limit is passed, and nothing is returned.
        chunk = std::min<size_t>(65536, bound - used);
    }
    out.resize(used);
    return out;
}

// A folder that cannot be opened gives the same empty list as an empty one. The names come in the
// folder's own order, unsorted.
std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return names;
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

bool removeAll(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);  // does not follow links
    // The answer comes from looking again, not from the error code, so a path that was missing
    // from the start counts as removed.
    return !exists(path);
}

// A link counts even when its target is missing, unlike in the two checks below, which follow
// links.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Puts exactly one slash at the seam: "/a/" and "/b" give "/a/b". The right side is always taken
// as relative, so "" and "/b" give "b", while a left side of "/" is kept as the root.
std::string join(std::string_view left, std::string_view right) {
    while (left.size() > 1 && left.back() == '/') left.remove_suffix(1);
    while (!right.empty() && right.front() == '/') right.remove_prefix(1);
    if (left.empty()) return std::string(right);
    if (right.empty()) return std::string(left);
    std::string out(left);
    if (out.back() != '/') out.push_back('/');
    out.append(right);
    return out;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    // A relative or empty HOME is ignored, since its meaning would change with the current folder.
    if (home && home[0] == '/') return home;
    std::string fromDatabase = passwdHome([](struct passwd* entry, char* buffer, size_t size, struct passwd** result) {
        return getpwuid_r(getuid(), entry, buffer, size, result);
    });
    if (fromDatabase.empty()) throw FileError("no home folder for the current user");
    return fromDatabase;
}

std::string expandTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    size_t slash = path.find('/');
    // In "~guest/x" the slash is at 6, so the user name is the 5 characters after the tilde and
    // rest is "/x". An empty name means the current user.
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = homeFolder();
    } else {
        std::string name(user);
        home = passwdHome([&name](struct passwd* entry, char* buffer, size_t size, struct passwd** result) {
            return getpwnam_r(name.c_str(), entry, buffer, size, result);
        });
        if (home.empty()) return std::string(path);  // unknown user: leave it as written
    }
    // join would drop the final slash of "~/", so it is added here: "/home/u" becomes "/home/u/",
    // while a home of "/" is not doubled.
    if (rest.empty() || rest == "/") return home + std::string(rest == "/" && home != "/" ? "/" : "");
    return join(home, rest);
}

std::vector<std::string> absoluteSearchFolders(std::string_view pathValue) {
    std::vector<std::string> folders;
    while (true) {
        size_t colon = pathValue.find(':');
        std::string_view entry = pathValue.substr(0, colon);
        // Empty and relative entries would refer to the current folder and are dropped:
        // "/usr/bin::bin:/bin" gives "/usr/bin" and "/bin". Order and duplicates are kept.
        if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        pathValue.remove_prefix(colon + 1);
    }
    return folders;
}

}  // namespace scrivlet::files
