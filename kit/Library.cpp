/*
 * Keeps hosts, notebooks and snapshots as files under one root folder, and works out which
 * rectangle of a page a snapshot or selection covers. Opening a store creates the notebooks folder
 * and clears interrupted work before any load or save. The only state in memory is the root path,
 * so each call goes back to the disk. Ids are checked before they become path parts: writes throw
 * on a bad one, while lookups, reads and removals give up quietly. The two geometry functions at
 * the end touch no files and work on their arguments alone.
 */
#include "kit/Library.h"

#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/JSON.h"

#include <algorithm>
#include <stdexcept>

namespace scrivlet {
namespace {

// A byte loop: a regular expression's "$" would also accept a final line break.
bool isValidID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        // Spelled-out ASCII ranges don't depend on the locale. Dots and slashes fall outside them,
        // so an id such as "../x" can't lead out of its folder.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

// A notebook folder on its way out is renamed to this prefix + its id + "-" +
// random hexadecimal: the dot keeps the name apart from every valid id.
constexpr std::string_view kBeingDeletedPrefix = ".deleting-";

bool isBeingDeleted(std::string_view name) { return name.starts_with(kBeingDeletedPrefix); }

// The temporary files of our own atomic writes, by the file they were for.
bool isHostsTemporary(std::string_view name) { return files::atomicWriteTarget(name) == "hosts.json"; }

bool isNotebookTemporary(std::string_view name) {
    std::optional<std::string_view> target = files::atomicWriteTarget(name);
    if (!target) return false;
    if (*target == "notebook.json") return true;
    // The 4 is the length of ".png": "q1.png" leaves "q1", while a bare ".png" leaves an empty id
    // and is refused.
    return target->ends_with(".png") && isValidID(target->substr(0, target->size() - 4));
}

// The throwing form of the check, for writes, where returning quietly would hide that nothing was
// stored.
void requireValidID(std::string_view id, std::string_view what) {
    if (!isValidID(id)) {
        throw std::invalid_argument(std::string(what) +
                                    " must be 1 to 64 characters, each an ASCII letter, a digit, \"_\" or \"-\".");
    }
}

}  // namespace

LibraryStore::LibraryStore(std::string root) : root_(std::move(root)) {
    files::mkdirs(notebooksFolder());
    removeLeftovers();
}

void LibraryStore::removeLeftovers() const {
    files::removeFilesNamed(root_, isHostsTemporary);
    const std::string notebooks = notebooksFolder();
    // Entries that are neither marked for deletion nor named by a valid id are left untouched.
    for (const std::string& entry : files::listFolder(notebooks)) {
        // A delete cut short: already out of the loader's sight, finished here.
        if (isBeingDeleted(entry)) {
            files::removeAll(files::join(notebooks, entry));
        } else if (isValidID(entry)) {
            files::removeFilesNamed(files::join(notebooks, entry), isNotebookTemporary);
        }
    }
}

std::string LibraryStore::notebooksFolder() const { return files::join(root_, "notebooks"); }

std::optional<std::string> LibraryStore::notebookFolder(std::string_view id) const {
    if (!isValidID(id)) return std::nullopt;
    return files::join(notebooksFolder(), id);
}

// All or nothing: if the second of three records can't be read, the result is empty, not the first
// record alone.
std::vector<HostConfig> LibraryStore::loadHosts() const {
    std::optional<std::string> bytes;
    try {
        bytes = files::readAllIfPresent(files::join(root_, "hosts.json"));
    } catch (const std::exception&) {
        return {};
    }
    if (!bytes) return {};
    std::optional<Json> value = json::parse(*bytes);
    if (!value || !value->is_array()) return {};
    std::vector<HostConfig> hosts;
    try {
        for (const Json& element : *value) hosts.push_back(HostConfig::fromJSON(element));
    } catch (const std::exception&) {
        return {};
    }
    return hosts;
}

void LibraryStore::saveHosts(const std::vector<HostConfig>& hosts) const {
    Json array = Json::array();
    for (const HostConfig& host : hosts) array.push_back(host.toJSON());
    // Encoding comes before the file is touched, so a failure here leaves the stored list alone.
    std::string bytes = json::dump(array);
    files::writeAtomic(files::join(root_, "hosts.json"), bytes);
}

std::vector<Notebook> LibraryStore::loadNotebooks() const {
    std::vector<Notebook> notebooks;
    for (const std::string& entry : files::listFolder(notebooksFolder())) {
        // A folder marked for deletion can still hold a readable notebook.json, so without this
        // skip a deleted notebook could reappear.
        if (isBeingDeleted(entry)) continue;
        std::optional<std::string> bytes;
        try {
            bytes = files::readAllIfPresent(files::join(files::join(notebooksFolder(), entry), "notebook.json"));
        } catch (const std::exception&) {
            // One unreadable notebook costs only itself; the rest still load.
            continue;
        }
        if (!bytes) continue;
        if (std::optional<Notebook> notebook = Notebook::decode(*bytes)) notebooks.push_back(std::move(*notebook));
    }
    std::stable_sort(notebooks.begin(), notebooks.end(),
                     [](const Notebook& a, const Notebook& b) { return a.updatedAt > b.updatedAt; });
    return notebooks;
}

void LibraryStore::save(const Notebook& notebook) const {
    requireValidID(notebook.id, "notebook id");
    // Encode first, so a document that cannot be written touches nothing.
    std::string bytes = json::dump(notebook.toJSON());
    std::string folder = files::join(notebooksFolder(), notebook.id);
    files::mkdirs(folder);
    files::writeAtomic(files::join(folder, "notebook.json"), bytes);
}

void LibraryStore::deleteNotebook(std::string_view id) const {
    std::optional<std::string> folder = notebookFolder(id);
    if (!folder) return;
    // One rename takes the whole notebook out of sight, and it is on the disk
    // before anything in it goes: a removal cut short is finished at the next
    // open, and never loads as a notebook with part of its pages.
    std::string doomed;
    try {
        // Six random bytes give 12 hexadecimal digits, so "n1" becomes ".deleting-n1-" plus those
        // digits and won't clash with what an earlier delete of the same id left. The name is set
        // before the rename so that the handler can check whether the folder moved.
        doomed = files::join(notebooksFolder(), std::string(kBeingDeletedPrefix) + std::string(id) + "-" +
                                                    crypto::hexLower(crypto::randomBytes(6)));
        files::renameDurably(*folder, doomed);
    } catch (const std::exception&) {
        // Nothing there to delete, or the rename failed; a failed flush after it still removes.
        if (doomed.empty() || !files::exists(doomed)) return;
    }
    files::removeAll(doomed);
}

std::optional<std::string> LibraryStore::drawingURL(std::string_view notebookID, int64_t page) const {
    std::optional<std::string> folder = notebookFolder(notebookID);
    if (!folder) return std::nullopt;
    return files::join(*folder, "page-" + std::to_string(page) + ".drawing");
}

std::optional<std::string> LibraryStore::snapshotURL(std::string_view notebookID, std::string_view requestID) const {
    std::optional<std::string> folder = notebookFolder(notebookID);
    if (!folder || !isValidID(requestID)) return std::nullopt;
    return files::join(*folder, std::string(requestID) + ".png");
}

void LibraryStore::writeSnapshot(std::string_view png, std::string_view notebookID,
                                 std::string_view requestID) const {
    requireValidID(notebookID, "notebook id");
    requireValidID(requestID, "request id");
    std::string folder = files::join(notebooksFolder(), notebookID);
    // Lets a snapshot be stored before its notebook is first saved; loadNotebooks passes over the
    // folder until it has a notebook.json.
    files::mkdirs(folder);
    files::writeAtomic(files::join(folder, std::string(requestID) + ".png"), png);
}

std::optional<std::string> LibraryStore::readSnapshot(std::string_view notebookID,
                                                      std::string_view requestID) const {
    std::optional<std::string> path = snapshotURL(notebookID, requestID);
    if (!path) return std::nullopt;
    try {
        return files::readAllIfPresent(*path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void LibraryStore::removeSnapshot(std::string_view notebookID, std::string_view requestID) const {
    std::optional<std::string> path = snapshotURL(notebookID, requestID);
    // removeAll takes a folder with its contents, so a folder that happens to bear the snapshot's
    // name is kept.
    if (!path || files::isFolder(*path)) return;
    files::removeAll(*path);
}

SnapshotRegion snapshotRegion(const std::optional<PageRect>& newInk, const std::vector<PageRect>& replies,
                              const PageRect& visible, double pageWidth, double padding) {
    // Both sides must be empty to count as no ink: a perfectly level stroke has height 0 but still
    // has width. The fallback height is at least 1, so the region is never flat.
    if (!newInk || (newInk->width <= 0 && newInk->height <= 0)) {
        return {PageRect{0, std::max(visible.y, 0.0), pageWidth, std::max(visible.height, 1.0)}, "page"};
    }
    const PageRect& ink = *newInk;
    double top = ink.y;
    double bottom = ink.maxY();
    for (const PageRect& r : replies) {
        bool onPage = r.x < pageWidth && r.maxX() > 0;
        // Each reply is tested against the ink, not the growing band, so the order of replies
        // doesn't matter and one reply can't pull in the next. With ink from 100 to 150 and an
        // overlapping reply from 140 to 300, the band runs from 100 to 300.
        if (onPage && r.intersects(ink)) {
            top = std::min(top, r.y);
            bottom = std::max(bottom, r.maxY());
        }
    }
    // The height is measured from the clamped top, so the lower edge stays put: ink from 10 to 40
    // with padding 24 gives top 0 and height 64. The lower edge isn't limited, as no page height
    // is passed in.
    double regionTop = std::max(top - padding, 0.0);
    return {PageRect{0, regionTop, pageWidth, bottom + padding - regionTop}, "region"};
}

std::optional<PageRect> clampSelection(const PageRect& rect, double pageWidth, double pageHeight, double minimum) {
    double x0 = std::max(rect.x, 0.0);
    double y0 = std::max(rect.y, 0.0);
    // Measured from the clipped left edge: x from -10 to 40 leaves a width of 40, not 50. A
    // rectangle wholly off the page comes out negative, and so is refused for any minimum of zero
    // or more.
    double width = std::min(rect.maxX(), pageWidth) - x0;
    if (width < minimum) return std::nullopt;
    double height = std::min(rect.maxY(), pageHeight) - y0;
    if (height < minimum) return std::nullopt;
    return PageRect{x0, y0, width, height};
}

}  // namespace scrivlet
