/*
 * Turns a folder path relative to the coding root into a real directory at or below it, and lists
 * the folders on offer there. resolveFolder compares paths only after links and dots are resolved.
 * listFolders goes at most two levels down through folderChildren, which filters and sorts one
 * directory, and gives its paths in the relative form resolveFolder takes.
 */
#include "host/Folders.h"

#include "platform/Text.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace scrivlet {

namespace {

constexpr size_t kMaxFolderCharacters = 400;

// Links resolved as far as the path exists, no "." or ".." left, no trailing "/".
std::optional<std::string> resolved(const std::string& path) {
    std::error_code error;
    // weakly_canonical accepts a tail that does not exist, so a missing folder gets through here
    // and is turned away by isDirectory in resolveFolder.
    std::string result = std::filesystem::weakly_canonical(path, error).string();
    if (error || result.empty()) return std::nullopt;
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool hasGit(const std::string& folder) {
    struct stat info {};
    // Any kind of entry counts, which matters because .git is a plain file in Git worktrees and
    // submodules.
    return ::lstat((folder + "/.git").c_str(), &info) == 0;
}

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

bool skipped(const std::string& name) {
    static const char* const kSkip[] = {"node_modules", "Pods", "build", "dist", "DerivedData"};
    if (name.empty() || name.front() == '.') return true;
    return std::any_of(std::begin(kSkip), std::end(kSkip), [&](const char* s) { return name == s; });
}

}  // namespace

std::optional<std::string> resolveFolder(const std::string& codingRoot, const std::string& folder) {
    // A zero byte would end the path early in c_str(), and stat would then look at a different
    // folder from the one compared.
    if (folder.find('\0') != std::string::npos) return std::nullopt;
    if (text::characterCount(folder) > kMaxFolderCharacters) return std::nullopt;
    auto root = resolved(codingRoot);
    if (!root) return std::nullopt;
    auto candidate = folder.empty() ? root : resolved(*root + "/" + folder);
    if (!candidate) return std::nullopt;
    if (*candidate != *root) {
        // A root of "/" already ends in the separator.
        std::string prefix = root->back() == '/' ? *root : *root + "/";
        // The slash at the end of the prefix matters: with the root /code, /code-old starts with
        // /code but not with /code/. A ".." or a link that leads outside is already resolved and
        // fails here too.
        if (candidate->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    }
    if (!isDirectory(*candidate)) return std::nullopt;
    return candidate;
}

Json FolderEntry::json() const { return Json{{"path", path}, {"name", name}, {"repo", repo}}; }

std::vector<std::string> folderChildren(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error), end;
    // A folder that cannot be opened gives an empty list; a failure midway ends the loop and keeps
    // the names found so far.
    for (; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (skipped(name)) continue;
        // The entry itself, not a link's target.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        names.push_back(std::move(name));
    }

    // The POSIX locale's collation puts every capital first; the root one does not.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY);  // case does not count
        std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            UErrorCode s = U_ZERO_ERROR;
            auto order = collator->compareUTF8(a, b, s);
            // Names that differ only in case compare as equal, so their bytes decide and the order
            // stays fixed: API before api.
            if (U_FAILURE(s) || order == UCOL_EQUAL) return a < b;
            return order == UCOL_LESS;
        });
    } else {
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            std::string fa = text::foldCase(a), fb = text::foldCase(b);
            return fa != fb ? fa < fb : a < b;
        });
    }
    return names;
}

std::vector<FolderEntry> listFolders(const std::string& codingRoot, size_t limit) {
    std::vector<FolderEntry> list;
    // The empty path stands for the root, as in resolveFolder. This entry is added before any
    // limit test, so even a limit of 0 gives one.
    list.push_back({"", lastComponent(codingRoot), hasGit(codingRoot)});
    for (const auto& name : folderChildren(codingRoot)) {
        if (list.size() >= limit) break;
        std::string folder = codingRoot + "/" + name;
        bool repo = hasGit(folder);
        list.push_back({name, name, repo});
        if (repo) continue;
        for (const auto& sub : folderChildren(folder)) {
            // This break leaves only the inner loop; the same test in the outer loop then ends the
            // listing.
            if (list.size() >= limit) break;
            list.push_back({name + "/" + sub, sub, hasGit(folder + "/" + sub)});
        }
    }
    return list;
}

}  // namespace scrivlet
