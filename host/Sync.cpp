#include "host/Sync.h"

#include "host/Store.h"
#include "host/StoreError.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Time.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scrivlet {

namespace {

bool pageInRange(int64_t page) {
    return static_cast<uint64_t>(page) < static_cast<uint64_t>(NotebookArchive::maxPages);
}

}  // namespace

NotebookArchive::NotebookArchive(const std::string& dataDir) : root_(files::join(dataDir, "notebooks")) {
    files::mkdirs(root_);
}

std::optional<std::string> NotebookArchive::folder(const std::string& id) const {
    if (!Store::isValidID(id)) return std::nullopt;
    return files::join(root_, id);
}

std::vector<Notebook> NotebookArchive::allNotebooks() const {
    std::vector<Notebook> notebooks;
    for (const std::string& name : files::listFolder(root_)) {
        if (!Store::isValidID(name)) continue;
        auto bytes = files::readAllIfPresent(files::join(files::join(root_, name), "notebook.json"));
        if (!bytes) continue;
        if (auto notebook = Notebook::decode(*bytes)) notebooks.push_back(std::move(*notebook));
    }
    // NaN dates compare as neither newer nor older, which would break the
    // sort's ordering; they sort as if they were the oldest.
    auto key = [](const Notebook& n) {
        return std::isnan(n.updatedAt) ? -std::numeric_limits<double>::infinity() : n.updatedAt;
    };
    std::stable_sort(notebooks.begin(), notebooks.end(),
                     [&](const Notebook& a, const Notebook& b) { return key(a) > key(b); });
    return notebooks;
}

Notebook NotebookArchive::saveNotebook(const std::string& id, std::string_view document) {
    auto dir = folder(id);
    std::optional<Notebook> decoded = dir ? Notebook::decode(document) : std::nullopt;
    if (!decoded || decoded->id != id) throw StoreError("not a notebook file for " + id);
    write(document, files::join(*dir, "notebook.json"));
    stamp(*dir);
    return std::move(*decoded);
}

std::optional<std::string> NotebookArchive::notebookDocument(const std::string& id) const {
    auto dir = folder(id);
    if (!dir) return std::nullopt;
    return files::readAllIfPresent(files::join(*dir, "notebook.json"));
}

std::optional<Notebook> NotebookArchive::notebook(const std::string& id) const {
    auto bytes = notebookDocument(id);
    if (!bytes) return std::nullopt;
    return Notebook::decode(*bytes);
}

int64_t NotebookArchive::syncedAt(const std::string& id) const {
    auto dir = folder(id);
    if (!dir) return 0;
    auto text = files::readAllIfPresent(files::join(*dir, "synced-at"));
    if (!text) return 0;
    return text::parseInt64(*text).value_or(0);
}

std::optional<std::string> NotebookArchive::pageFile(const std::string& id, int64_t page,
                                                     std::string_view extension) const {
    auto dir = folder(id);
    if (!dir || !pageInRange(page)) return std::nullopt;
    return files::join(*dir, "page-" + std::to_string(page) + std::string(extension));
}

std::optional<std::string> NotebookArchive::readPageFile(const std::string& id, int64_t page,
                                                         std::string_view extension) const {
    auto path = pageFile(id, page, extension);
    if (!path) return std::nullopt;
    return files::readAllIfPresent(*path);
}

void NotebookArchive::savePage(const std::string& id, int64_t page, const std::optional<std::string>& ink,
                               const std::optional<std::string>& image,
                               const std::optional<std::string>& transcript) {
    auto dir = folder(id);
    if (!dir || !pageInRange(page)) throw StoreError("invalid page");
    if (ink) write(*ink, *pageFile(id, page, ".drawing"));
    if (image) write(*image, *pageFile(id, page, ".png"));
    if (transcript) write(*transcript, *pageFile(id, page, ".txt"));
    stamp(*dir);
}

std::optional<std::string> NotebookArchive::ink(const std::string& id, int64_t page) const {
    return readPageFile(id, page, ".drawing");
}

std::optional<std::string> NotebookArchive::image(const std::string& id, int64_t page) const {
    return readPageFile(id, page, ".png");
}

std::string NotebookArchive::transcript(const std::string& id, int64_t page) const {
    auto bytes = readPageFile(id, page, ".txt");
    return bytes ? text::repairUTF8(*bytes) : std::string();
}

std::vector<ArchivedPage> NotebookArchive::pages(const Notebook& notebook) const {
    // Pages past the archive's range can never hold a file, so a document
    // claiming millions of pages must not make millions of entries.
    int64_t count = std::clamp<int64_t>(notebook.pageCount, 1, maxPages);
    std::vector<ArchivedPage> result;
    result.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        result.push_back({i, ink(notebook.id, i).has_value(), image(notebook.id, i).has_value(),
                          transcript(notebook.id, i)});
    }
    return result;
}

void NotebookArchive::saveClipping(const std::string& id, const std::string& clippingID, std::string_view jpeg) {
    auto dir = folder(id);
    if (!dir || !Store::isValidID(clippingID) || !files::isFolder(*dir)) throw StoreError("no such notebook");
    write(jpeg, files::join(*dir, "clip-" + clippingID + ".jpg"));
    stamp(*dir);
}

std::optional<std::string> NotebookArchive::clipping(const std::string& id, const std::string& clippingID) const {
    auto dir = folder(id);
    if (!dir || !Store::isValidID(clippingID)) return std::nullopt;
    return files::readAllIfPresent(files::join(*dir, "clip-" + clippingID + ".jpg"));
}

bool NotebookArchive::remove(const std::string& id) {
    auto dir = folder(id);
    if (!dir) return true;
    return files::removeAll(*dir);
}

void NotebookArchive::write(std::string_view bytes, const std::string& path) {
    files::mkdirs(path.substr(0, path.rfind('/')));
    // The file system's default mode; the notebook's folder is 0700.
    files::writeAtomic(path, bytes, 0666);
}

void NotebookArchive::stamp(const std::string& dir) {
    write(std::to_string(nowMillis()), files::join(dir, "synced-at"));
}

int64_t millisSince1970(double secondsSince2001) {
    if (std::isnan(secondsSince2001)) return 0;
    double millis = (secondsSince2001 + kSecondsFrom1970To2001) * 1000.0;
    // 2^63 is exactly representable; anything at or beyond it is clamped
    // before the conversion, which would otherwise be undefined.
    constexpr double limit = 9223372036854775808.0;
    if (millis >= limit) return std::numeric_limits<int64_t>::max();
    if (millis <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(millis);
}

Json notebookSummary(const NotebookArchive& archive, const Notebook& notebook) {
    return Json{{"notebook_id", notebook.id},
                {"title", notebook.title},
                {"folder", notebook.folder},
                {"page_count", notebook.pageCount},
                {"updated_at", millisSince1970(notebook.updatedAt)},
                {"synced_at", archive.syncedAt(notebook.id)}};
}

}  // namespace scrivlet
