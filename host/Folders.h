#pragma once
// A notebook's folder inside the coding folder, and the folders a tablet may
// choose from. Both only read the file system.

#include "platform/JSON.h"

#include <optional>
#include <string>
#include <vector>

namespace scrivlet {

// The existing directory that `folder` (relative, "/" between components, ""
// for the coding folder itself) names inside codingRoot, with every link
// resolved; absent when it is missing, not a directory, or lies outside.
std::optional<std::string> resolveFolder(const std::string& codingRoot, const std::string& folder);

struct FolderEntry {
    std::string path;  // relative to the coding folder; "" for the coding folder
    std::string name;  // last path component
    bool repo = false; // holds an entry named ".git"

    Json json() const;
    bool operator==(const FolderEntry&) const = default;
};

// The coding folder, then its subfolders two levels deep (none inside a
// repository): at most `limit` entries, the coding folder's own always.
std::vector<FolderEntry> listFolders(const std::string& codingRoot, size_t limit);

// The listable subfolders of one folder, sorted case-insensitively.
std::vector<std::string> folderChildren(const std::string& folder);

}  // namespace scrivlet
