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

// ---- Routes ----

namespace scrivlet {

namespace {

constexpr std::string_view pngSignature{"\x89PNG\r\n\x1a\n", 8};

void noRoute(HTTPResponder& responder) { responder.error(404, "not_found", "No such route."); }

void sendStored(HTTPResponder& responder, std::string_view contentType, std::string_view bytes) {
    responder.send(200, {{"content-type", std::string(contentType)}, {"cache-control", "no-store"}}, bytes);
}

// A whole signed decimal within 0...499.
std::optional<int64_t> pageIndex(std::string_view segment) {
    auto value = text::parseInt64(segment);
    if (!value || *value < 0 || *value >= NotebookArchive::maxPages) return std::nullopt;
    return value;
}

void putNotebook(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
                 const std::string& id) {
    try {
        Notebook saved = archive.saveNotebook(id, request.body);
        responder.json(200, Json{{"notebook", notebookSummary(archive, saved)}});
    } catch (const StoreError&) {
        responder.error(400, "bad_notebook", "That is not a notebook file for this notebook id.");
    } catch (const std::exception&) {
        responder.error(500, "internal", "The Mac could not save that notebook.");
    }
}

void putClipping(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
                 const std::string& id, const std::string& clippingID) {
    const std::string& body = request.body;
    if (body.size() > NotebookArchive::maxClippingBytes || body.size() < 3 || body.compare(0, 3, "\xFF\xD8\xFF") != 0) {
        responder.error(400, "bad_clipping", "A clipping must be a JPEG of at most 8 MB.");
        return;
    }
    try {
        archive.saveClipping(id, clippingID, body);
        responder.json(200, Json{{"saved", true}});
    } catch (const StoreError&) {
        responder.error(404, "not_found", "This Mac has no copy of that notebook yet.");
    } catch (const std::exception&) {
        responder.error(500, "internal", "The Mac could not save that clipping.");
    }
}

void putPage(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
             const std::string& id, int64_t page) {
    auto type = request.headers.find("content-type");
    auto parts = parseMultipart(request.body, type == request.headers.end() ? std::string_view() : type->second);
    if (!parts) {
        responder.error(400, "bad_form", "Could not read the multipart body.");
        return;
    }
    std::optional<std::string> ink, image, transcript;
    for (const FormPart& part : *parts) {
        if (part.name == "ink" && !ink) ink = part.data;
        else if (part.name == "image" && !image) image = part.data;
        else if (part.name == "transcript" && !transcript) transcript = part.text();
    }
    if (image && (image->size() < pngSignature.size() || image->compare(0, pngSignature.size(), pngSignature) != 0)) {
        responder.error(400, "not_png", "The page picture must be a PNG.");
        return;
    }
    try {
        archive.savePage(id, page, ink, image, transcript);
    } catch (const std::exception&) {
        responder.error(500, "internal", "The Mac could not save that page.");
        return;
    }
    responder.json(200, Json{{"saved", true}, {"page", page}});
}

}  // namespace

void syncRoute(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
               const std::vector<std::string>& segments) {
    const std::string& method = request.method;
    if (segments.empty() || segments[0] != "notebooks") return noRoute(responder);
    if (segments.size() == 1) {
        if (method != "GET") return noRoute(responder);
        Json list = Json::array();
        for (const Notebook& notebook : archive.allNotebooks()) list.push_back(notebookSummary(archive, notebook));
        return responder.json(200, Json{{"notebooks", std::move(list)}});
    }

    const std::string& id = segments[1];
    if (!Store::isValidID(id)) {
        return responder.error(400, "bad_notebook_id",
                               R"(notebook_id must be 1 to 64 letters, digits, "_" or "-".)");
    }
    if (segments.size() == 2) {
        if (method == "PUT") return putNotebook(archive, request, responder, id);
        if (method == "GET") {
            auto bytes = archive.notebookDocument(id);
            if (!bytes) return responder.error(404, "not_found", "This Mac has no copy of that notebook.");
            return sendStored(responder, "application/json", *bytes);
        }
        if (method == "DELETE") {
            // Success only when the copy is really gone.
            if (!archive.remove(id)) {
                return responder.error(500, "internal", "The Mac could not remove that notebook.");
            }
            return responder.json(200, Json{{"removed", true}});
        }
        return noRoute(responder);
    }
    if (segments.size() == 4 && segments[2] == "clippings") {
        const std::string& clippingID = segments[3];
        if (!Store::isValidID(clippingID)) {
            return responder.error(400, "bad_clipping_id",
                                   R"(A clipping id is 1 to 64 letters, digits, "_" or "-".)");
        }
        if (method == "PUT") return putClipping(archive, request, responder, id, clippingID);
        if (method == "GET") {
            auto bytes = archive.clipping(id, clippingID);
            if (!bytes) return responder.error(404, "not_found", "This Mac does not have that clipping.");
            return sendStored(responder, "image/jpeg", *bytes);
        }
        return noRoute(responder);
    }
    if (segments.size() == 3 || segments[2] != "pages") return noRoute(responder);
    auto page = pageIndex(segments[3]);
    if (!page) return noRoute(responder);
    if (segments.size() == 4) {
        if (method == "PUT") return putPage(archive, request, responder, id, *page);
        return noRoute(responder);
    }
    if (segments.size() == 5 && segments[4] == "ink" && method == "GET") {
        auto bytes = archive.ink(id, *page);
        if (!bytes) return responder.error(404, "not_found", "This Mac has no ink for that page.");
        return sendStored(responder, "application/octet-stream", *bytes);
    }
    noRoute(responder);
}

}  // namespace scrivlet
