#pragma once
// File helpers. Every folder created gets mode 0700 whatever the umask.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace scrivlet::files {

struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Creates path and any missing parents, each new folder set to 0700. Each
// folder it creates is flushed into its parent, so a file written into it
// later cannot be lost with the folder at a power cut.
// Throws FileError when a component exists as a non-folder or creation fails.
void mkdirs(const std::string& path);

// Whether writeAtomic flushes the target's folder after its rename. A writer
// that puts several files into one folder may flush the folder once itself
// (flushFolder) after the last of them, before it reports success.
enum class FolderFlush { now, byCaller };
// Writes bytes to a temporary file in the target's folder (O_EXCL, given mode),
// flushes its data to the disk, then renames it over path and flushes the
// folder: on return the new content survives a power cut, and at any moment
// before, the old content is what survives. The temporary file is removed on
// any failure.
void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                 FolderFlush folderFlush = FolderFlush::now);
// Flushes an open file's data (fdatasync); path only names it in the error.
void flushData(int fd, const std::string& path);
// Flushes a folder's entries, so a rename or a new name in it is on the disk.
void flushFolder(const std::string& folder);
// rename(2), then its folder flushed. Throws FileError; from is left as it was.
void renameDurably(const std::string& from, const std::string& to);

// The steps that make a write durable, as tests watch them happen.
enum class DurableStep { written, flushedData, renamed, flushedFolder };
// Tests only: every step of every thread is told to watcher (with the file or
// folder it concerns; for renamed, the target) until it is reset with nullptr.
void watchDurableSteps(std::function<void(DurableStep, const std::string& path)> watcher);
// The target's base name when name is one writeAtomic gives its temporary
// files: "." + base name + ".tmp-" + 12 lowercase hexadecimal digits.
std::optional<std::string_view> atomicWriteTarget(std::string_view name);
// Removes the plain files in folder whose names pass the test, as left by a
// writer that died between creating and renaming them. Links are never
// followed: a folder that is a link is not read, and an entry that is a link
// (or anything but a plain file) stays. Returns how many were removed.
size_t removeFilesNamed(const std::string& folder, const std::function<bool(std::string_view name)>& test);
// Whole file; throws FileError when missing, unreadable or a folder.
std::string readAll(const std::string& path);
// Nothing when path does not exist; otherwise as readAll.
std::optional<std::string> readAllIfPresent(const std::string& path);
// The bytes of the regular file at path (links followed), read without ever
// waiting on a writer: nothing when it is missing or unreadable, when it is
// anything but a regular file (a folder, FIFO, socket or device, which are
// never opened), or when it holds more than maxBytes.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes);
// Names in a folder (no "." or ".."), unsorted; empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& path);
// Removes a file or a whole tree; true when nothing is left at path.
bool removeAll(const std::string& path);

bool exists(const std::string& path);       // lstat succeeds
bool isFolder(const std::string& path);     // follows links
bool isRegularFile(const std::string& path);

// Joins two path texts with one "/" (right side must already be validated).
std::string join(std::string_view left, std::string_view right);

// $HOME when set and absolute, else the password database's entry.
std::string homeFolder();
// "~", "~/x", "~user/x"; anything else is returned unchanged.
std::string expandTilde(std::string_view path);
// The absolute entries of a PATH value, in order. A relative entry would
// resolve against whatever folder the program happened to start in.
std::vector<std::string> absoluteSearchFolders(std::string_view pathValue);

}  // namespace scrivlet::files
