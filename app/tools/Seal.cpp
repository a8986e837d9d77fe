/*
 * Records a folder's contents as text, signs that text and later checks the folder against it.
 * describe walks the tree and makes one line for each folder, file and link; write adds a
 * signature line and stores the result inside the folder; verify checks the signature over the
 * stored text, then runs describe again and compares. Both sides rely on describe giving the same
 * bytes for the same tree, so a change to its format, order or escaping makes existing seals fail.
 */
#include "app/tools/Seal.h"

#include "app/Update.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace scrivlet::seal {

namespace {

constexpr std::string_view kHeader = "scrivlet-seal 1\n";
// Entry lines begin with "d ", "f " or "l " and hold no raw line break, so none can pass for the
// signature line.
constexpr std::string_view kSignature = "signature ";

// Bytes outside printable ASCII, and "%", as %XX: one entry is one line.
std::string escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // Spaces separate the fields, so a name must not contain one. Escaping "%" too keeps names
        // distinct: "a b" becomes "a%20b", while a file really named "a%20b" becomes "a%2520b".
        if (b <= 0x20 || b >= 0x7F || b == '%') {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Every path under root (relative, without following links), or false when a folder cannot be read.
bool walk(const std::string& root, const std::string& relative, std::vector<std::string>& paths) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    // Names are collected and the folder closed before descending, so a deep tree does not hold
    // one open handle per level.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        std::string path = relative.empty() ? name : relative + "/" + name;
        paths.push_back(path);
        struct stat info {};
        if (::lstat((root + "/" + path).c_str(), &info) != 0) return false;
        if (S_ISDIR(info.st_mode) && !walk(root, path, paths)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> describe(const std::string& app) {
    struct stat top {};
    if (::lstat(app.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return std::nullopt;
    std::vector<std::string> paths;
    if (!walk(app, "", paths)) return std::nullopt;
    // readdir gives no fixed order. Sorting by bytes makes the text independent of the file system
    // and the locale.
    std::sort(paths.begin(), paths.end());
    std::string text(kHeader);
    for (const auto& path : paths) {
        // The seal cannot contain its own hash, and skipping it lets describe give the same text
        // before and after write.
        if (path == kSealFile) continue;
        const std::string full = app + "/" + path;
        struct stat info {};
        if (::lstat(full.c_str(), &info) != 0) return std::nullopt;
        char mode[8];
        // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a later
        // chmod changes the text.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        std::string line;
        if (S_ISDIR(info.st_mode)) {
            line = "d " + std::string(mode) + " 0 - " + escaped(path);
        } else if (S_ISREG(info.st_mode)) {
            auto bytes = files::readAllIfPresent(full);
            if (!bytes) return std::nullopt;
            line = "f " + std::string(mode) + " " + std::to_string(bytes->size()) + " " + crypto::sha256Hex(*bytes) +
                   " " + escaped(path);
        } else if (S_ISLNK(info.st_mode)) {
            std::string target(4096, '\0');
            ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
            // readlink cuts a long target without an error, so a full buffer may be incomplete:
            // 4095 bytes pass, 4096 are refused.
            if (n < 0 || size_t(n) == target.size()) return std::nullopt;
            target.resize(size_t(n));
            line = "l " + std::string(mode) + " " + std::to_string(target.size()) + " - " + escaped(path) + " " +
                   escaped(target);
        } else {
            // A socket, pipe or device fails the whole description rather than being left out of
            // it unnoticed.
            return std::nullopt;
        }
        text += line + "\n";
    }
    return text;
}

// Returns the error's text; nothing means the seal was written.
std::optional<std::string> write(const std::string& app, std::string_view privateKey) {
    auto text = describe(app);
    if (!text) return "the folder " + app + " cannot be sealed (missing, unreadable, or holding special files)";
    auto decoded = crypto::base64Decode(text::trimWhiteSpace(privateKey));
    if (!decoded || decoded->size() != 32) return std::string("the private key is not the base64 text of 32 bytes");
    auto signature = crypto::ed25519Sign(*decoded, *text);
    if (!signature) return std::string("signing failed");
    try {
        files::writeAtomic(app + "/" + std::string(kSealFile), *text + std::string(kSignature) +
                                                                 crypto::base64(*signature) + "\n", 0644);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

bool verify(const std::string& app, std::string_view publicKey) {
    auto key = crypto::base64Decode(publicKey);
    if (!key || key->size() != 32) return false;
    const std::string sealPath = app + "/" + std::string(kSealFile);
    struct stat info {};
    // describe skips the seal's path, so its type is checked here; a link in its place is refused.
    if (::lstat(sealPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    auto seal = files::readAllIfPresent(sealPath);
    // The final line break is also what keeps the length computed below from going under zero.
    if (!seal || !seal->ends_with("\n")) return false;
    size_t at = seal->rfind("\n" + std::string(kSignature));
    if (at == std::string::npos) return false;
    // The line break at "at" ends the last entry and was signed, so it stays in body. In
    // "H\nsignature QQ\n" at is 1, body is "H\n" and the signature text is the 2 characters from
    // index 12.
    const std::string body = seal->substr(0, at + 1);
    const std::string signatureText = seal->substr(at + 1 + kSignature.size(),
                                                   seal->size() - (at + 1 + kSignature.size()) - 1);
    auto signature = crypto::base64Decode(signatureText);
    if (!signature || !crypto::ed25519Verify(*key, body, *signature)) return false;
    // The signature vouches for the stored text; this comparison ties it to the folder, so an
    // added, missing or altered entry fails.
    auto now = describe(app);
    return now && *now == body;
}

}  // namespace scrivlet::seal
