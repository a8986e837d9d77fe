#include "kit/Library.h"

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
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

void requireValidID(std::string_view id, std::string_view what) {
    if (!isValidID(id)) {
        throw std::invalid_argument(std::string(what) +
                                    " must be 1 to 64 characters, each an ASCII letter, a digit, \"_\" or \"-\".");
    }
}

}  // namespace

LibraryStore::LibraryStore(std::string root) : root_(std::move(root)) { files::mkdirs(notebooksFolder()); }

std::string LibraryStore::notebooksFolder() const { return files::join(root_, "notebooks"); }

std::optional<std::string> LibraryStore::notebookFolder(std::string_view id) const {
    if (!isValidID(id)) return std::nullopt;
    return files::join(notebooksFolder(), id);
}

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
    std::string bytes = json::dump(array);
    files::writeAtomic(files::join(root_, "hosts.json"), bytes);
}

std::vector<Notebook> LibraryStore::loadNotebooks() const {
    std::vector<Notebook> notebooks;
    for (const std::string& entry : files::listFolder(notebooksFolder())) {
        std::optional<std::string> bytes;
        try {
            bytes = files::readAllIfPresent(files::join(files::join(notebooksFolder(), entry), "notebook.json"));
        } catch (const std::exception&) {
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
    if (std::optional<std::string> folder = notebookFolder(id)) files::removeAll(*folder);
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
    if (!path || files::isFolder(*path)) return;
    files::removeAll(*path);
}

SnapshotRegion snapshotRegion(const std::optional<PageRect>& newInk, const std::vector<PageRect>& replies,
                              const PageRect& visible, double pageWidth, double padding) {
    if (!newInk || (newInk->width <= 0 && newInk->height <= 0)) {
        return {PageRect{0, std::max(visible.y, 0.0), pageWidth, std::max(visible.height, 1.0)}, "page"};
    }
    const PageRect& ink = *newInk;
    double top = ink.y;
    double bottom = ink.maxY();
    for (const PageRect& r : replies) {
        bool onPage = r.x < pageWidth && r.maxX() > 0;
        if (onPage && r.intersects(ink)) {
            top = std::min(top, r.y);
            bottom = std::max(bottom, r.maxY());
        }
    }
    double regionTop = std::max(top - padding, 0.0);
    return {PageRect{0, regionTop, pageWidth, bottom + padding - regionTop}, "region"};
}

std::optional<PageRect> clampSelection(const PageRect& rect, double pageWidth, double pageHeight, double minimum) {
    double x0 = std::max(rect.x, 0.0);
    double y0 = std::max(rect.y, 0.0);
    double width = std::min(rect.maxX(), pageWidth) - x0;
    if (width < minimum) return std::nullopt;
    double height = std::min(rect.maxY(), pageHeight) - y0;
    if (height < minimum) return std::nullopt;
    return PageRect{x0, y0, width, height};
}

}  // namespace scrivlet
