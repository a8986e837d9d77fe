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

// Creates path and any missing parents, each new folder set to 0700.
// Throws FileError when a component exists as a non-folder or creation fails.
void mkdirs(const std::string& path);
// Writes bytes to a temporary file in the target's folder (O_EXCL, given mode),
// then renames it over path. The temporary file is removed on any failure.
void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);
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
