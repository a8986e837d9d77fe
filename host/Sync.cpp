/*
 * Keeps copies of notebooks as files, one folder per notebook id under dataDir/notebooks, and
 * answers the HTTP requests that store, list, read and remove them. An id is checked before it
 * becomes part of a path, and each save ends by writing synced-at and flushing the folder, so both
 * come after the save's other files. Listing runs in three stages: scanSummaries takes the folder
 * names, step reads or reuses summaries in the cache guarded by cacheMutex_, and take prunes that
 * cache and sorts the result. The routes turn a missing file into a 404, and the put routes turn
 * exceptions into error answers.
 */
#include "host/Sync.h"

#include "host/Store.h"
#include "host/StoreError.h"
#include "platform/Bytes.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Time.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace scrivlet {

namespace {

// Casting to unsigned lets one comparison refuse both ends: page -1 becomes 2^64 - 1, far above
// the bound.
bool pageInRange(int64_t page) {
    return static_cast<uint64_t>(page) < static_cast<uint64_t>(NotebookArchive::maxPages);
}

// The non-ASCII code points whose NFC and full case folding yield an ASCII
// character (the Kelvin sign, the long s, the "fi" ligature ...), sorted.
// Built once from ICU's own data, so it follows whatever the search folds.
const std::vector<char32_t>& foldingIntoASCII() {
    // Built on the first call, which walks over a million code points; later calls only read it.
    // If building throws, the next call tries again.
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> out;
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status) || !nfc) throw std::runtime_error("ICU NFC normalizer unavailable");
        for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
            // Surrogates are halves of UTF-16 pairs, not characters, and have no valid UTF-8 form.
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            const auto u = static_cast<UChar32>(c);
            // Characters that neither normalise nor fold stay themselves.
            if (nfc->isInert(u) && !u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_CASEFOLDED)) continue;
            std::string utf8;
            text::appendUTF8(utf8, c);
            const std::string folded = text::foldCase(utf8);
            // In UTF-8 a byte below 0x80 is an ASCII character by itself and never part of a
            // longer sequence, so testing bytes is enough. Code points are visited in ascending
            // order, which leaves the table sorted for the binary search in foldsIntoASCII.
            if (std::any_of(folded.begin(), folded.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
                out.push_back(c);
        }
        return out;
    }();
    return table;
}

bool foldsIntoASCII(char32_t c) {
    const auto& table = foldingIntoASCII();
    return std::binary_search(table.begin(), table.end(), c);
}

// The code unit of a backslash-u escape at bytes[i] (the backslash), or -1.
int32_t escapedUnit(std::string_view bytes, size_t i) {
    // The length test comes first, so the bytes read below exist even when i is at or near the end
    // of the text.
    if (i + 6 > bytes.size() || bytes[i + 1] != 'u') return -1;
    int32_t unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int v = bytes::hexValue(bytes[k]);
        if (v < 0) return -1;
        // For the digits 00e9 the unit goes 0, 0, 14, then 14 * 16 + 9 = 233. Four digits reach at
        // most 0xFFFF, so -1 stays free to mean failure.
        unit = unit * 16 + v;
    }
    return unit;
}

// See NotebookSummary::literalASCII. Errs on the side of false.
bool literalASCII(std::string_view bytes) {
    // Walks the raw JSON text once without parsing it, and stops with false at the first
    // backslash-u escape that is ASCII or malformed, or at a character that folds into ASCII.
    // Plain ASCII and malformed UTF-8 are stepped over.
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\\') {
            if (i + 1 < bytes.size() && bytes[i + 1] != 'u') {
                // Both characters are skipped together, so an escaped backslash followed by the
                // letters u0041 is not mistaken for an escape of the letter A.
                i += 2;
                continue;
            }
            int32_t unit = escapedUnit(bytes, i);
            if (unit < 0x80) return false;  // an escaped ASCII character, or not an escape at all
            char32_t c = static_cast<char32_t>(unit);
            i += 6;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                int32_t low = escapedUnit(bytes, i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600. A high surrogate without its partner keeps its own value, which is
                    // never in the folding table, and whatever follows it is then examined by
                    // itself.
                    c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                    i += 6;
                }
            }
            if (foldsIntoASCII(c)) return false;
            continue;
        }
        if (b < 0x80) {
            ++i;
            continue;
        }
        // A well-formed multi-byte sequence; anything else reads as U+FFFD.
        size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (length == 1 || i + length > bytes.size()) {
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. The long s, C5 BF, starts as 5 and becomes (5 << 6) | 0x3F = 0x17F, which
        // folds to s and so makes the answer false.
        char32_t c = b & (0x3F >> (length - 1));
        bool ok = true;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!ok) {
            // Moves on by one byte, not by the length the lead byte claimed, so a good character
            // right after a broken one is still looked at.
            ++i;
            continue;
        }
        if (foldsIntoASCII(c)) return false;
        i += length;
    }
    return true;
}

std::optional<NotebookSummary> summarize(std::string_view bytes, const std::string& directory) {
    std::optional<Notebook> notebook = Notebook::decode(bytes);
    if (!notebook) return std::nullopt;
    // The folder name is kept beside the id because the id comes from the document and may differ
    // from the folder it was found in.
    return NotebookSummary{std::move(notebook->id), std::move(notebook->title), std::move(notebook->folder),
                           notebook->pageCount,     notebook->updatedAt,        directory,
                           literalASCII(bytes)};
}

// NaN dates compare as neither newer nor older, which would break the sort's
// ordering; they sort as if they were the oldest.
double sortKey(double updatedAt) {
    return std::isnan(updatedAt) ? -std::numeric_limits<double>::infinity() : updatedAt;
}

// A name the archive gives a file in a notebook's folder.
bool isArchiveFileName(std::string_view name) {
    if (name == "notebook.json" || name == "synced-at") return true;
    if (name.starts_with("clip-") && name.ends_with(".jpg")) {
        // Takes off the 5 characters of the prefix and the 4 of the suffix: clip-abc.jpg has 12,
        // leaving the 3 of abc. Prefix and suffix cannot overlap, so the subtraction never wraps.
        return Store::isValidID(name.substr(5, name.size() - 5 - 4));
    }
    if (!name.starts_with("page-")) return false;
    name.remove_prefix(5);
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    // Runs from the first dot to the end, so page-3.png.old has the extension .png.old and is
    // refused.
    const std::string_view extension = name.substr(dot);
    if (extension != ".drawing" && extension != ".png" && extension != ".txt") return false;
    auto page = text::parseIndex(name.substr(0, dot));
    return page && *page < NotebookArchive::maxPages;
}

}  // namespace

// maxFileBytes limits each read made through readFile; clippings have a limit of their own.
NotebookArchive::NotebookArchive(const std::string& dataDir, size_t maxFileBytes)
    : root_(files::join(dataDir, "notebooks")), maxFileBytes_(maxFileBytes) {
    files::mkdirs(root_);
}

// Removes a file only when it lies in a folder with a valid id and its name leads back to a file
// the archive itself would write; other files stay. A save in progress may have such a temporary
// file too, so this must not run beside one.
size_t NotebookArchive::removeStaleTemporaryFiles() {
    size_t removed = 0;
    for (const std::string& name : files::listFolder(root_)) {
        if (!Store::isValidID(name)) continue;
        removed += files::removeFilesNamed(files::join(root_, name), [](std::string_view file) {
            auto target = files::atomicWriteTarget(file);
            return target && isArchiveFileName(*target);
        });
    }
    return removed;
}

// The gate between a caller's id and the disk: a valid id has no dot or slash, so the path cannot
// leave root_. It says nothing about whether the folder exists.
std::optional<std::string> NotebookArchive::folder(const std::string& id) const {
    if (!Store::isValidID(id)) return std::nullopt;
    return files::join(root_, id);
}

std::vector<Notebook> NotebookArchive::allNotebooks() const {
    std::vector<Notebook> notebooks;
    for (const std::string& name : files::listFolder(root_)) {
        if (!Store::isValidID(name)) continue;
        auto bytes = readFile(files::join(files::join(root_, name), "notebook.json"));
        // One unreadable or undecodable notebook is left out and does not spoil the rest of the
        // list.
        if (!bytes) continue;
        if (auto notebook = Notebook::decode(*bytes)) notebooks.push_back(std::move(*notebook));
    }
    // Newest first; notebooks with equal dates keep the order in which the folders were listed.
    std::stable_sort(notebooks.begin(), notebooks.end(),
                     [](const Notebook& a, const Notebook& b) { return sortKey(a.updatedAt) > sortKey(b.updatedAt); });
    return notebooks;
}

std::vector<NotebookSummary> NotebookArchive::summaries() const {
    // The whole scan in a single step, which holds the cache lock from the first folder to the
    // last. Callers that must let others in between use scanSummaries with small steps.
    SummaryScan scan = scanSummaries();
    scan.step(std::numeric_limits<size_t>::max());
    return scan.take();
}

NotebookArchive::SummaryScan NotebookArchive::scanSummaries() const {
    std::vector<std::string> names = files::listFolder(root_);
    std::erase_if(names, [](const std::string& name) { return !Store::isValidID(name); });
    // The names are fixed here: a notebook folder created later appears only in the next scan. The
    // scan works through this archive and its cache, so the archive must outlive it.
    return SummaryScan(*this, std::move(names));
}

// Handles at most count names, carrying on where the last call stopped, and returns true once none
// are left. With 250 names and a count of 100 it returns false, false, true. The lock is released
// between calls. Names that yield no summary use up the count as well.
bool NotebookArchive::SummaryScan::step(size_t count) {
    std::lock_guard lock(archive_->cacheMutex_);
    auto& cache = archive_->cache_;
    for (; next_ < names_.size() && count > 0; ++next_, --count) {
        const std::string& name = names_[next_];
        const std::string path = files::join(files::join(archive_->root_, name), "notebook.json");
        struct stat info {};
        // Only a plain file can be read; a folder or a device is passed over.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            cache.erase(name);
            continue;
        }
        // A difference in device, inode, size or modification time, down to the nanosecond, makes
        // the file be read and decoded again.
        const FileIdentity identity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                                    static_cast<int64_t>(info.st_size), static_cast<int64_t>(info.st_mtim.tv_sec),
                                    static_cast<int64_t>(info.st_mtim.tv_nsec)};
        auto known = cache.find(name);
        if (known != cache.end() && known->second.identity == identity) {
            // An entry without a summary remembers a file that did not decode; it is passed over
            // without another read until its identity changes.
            if (known->second.summary) list_.push_back(*known->second.summary);
            continue;
        }
        // Read after the identity was taken: a file replaced in between is
        // cached under the older identity and read again next time.
        auto bytes = archive_->readFile(path);
        if (!bytes) {  // unreadable now, perhaps not later: not cached
            cache.erase(name);
            continue;
        }
        CachedSummary entry{identity, summarize(*bytes, name)};
        if (entry.summary) list_.push_back(*entry.summary);
        cache.insert_or_assign(name, std::move(entry));
    }
    return next_ == names_.size();
}

// Call it once, after step has returned true: earlier it would give only the part gathered so far,
// and it moves the list out of the scan.
std::vector<NotebookSummary> NotebookArchive::SummaryScan::take() {
    {
        // Removed folders drop out of memory.
        std::lock_guard lock(archive_->cacheMutex_);
        // The set holds views into names_, which must not change while it is in use. An entry
        // another scan cached for a folder newer than this list is dropped too, which costs only
        // one more read later.
        std::unordered_set<std::string_view> listed(names_.begin(), names_.end());
        std::erase_if(archive_->cache_, [&](const auto& entry) { return !listed.contains(entry.first); });
    }
    std::stable_sort(list_.begin(), list_.end(), [](const NotebookSummary& a, const NotebookSummary& b) {
        return sortKey(a.updatedAt) > sortKey(b.updatedAt);
    });
    return std::move(list_);
}

std::optional<Notebook> NotebookArchive::notebookNamed(const std::string& id) const {
    auto dir = folder(id);
    if (!dir) return std::nullopt;
    auto bytes = readFile(files::join(*dir, "notebook.json"));
    std::optional<Notebook> notebook = bytes ? Notebook::decode(*bytes) : std::nullopt;
    // A document whose own id differs from its folder's name counts as not found here, while
    // notebook() and notebookIn() return it.
    if (!notebook || notebook->id != id) return std::nullopt;
    return notebook;
}

std::optional<Notebook> NotebookArchive::notebookIn(const NotebookSummary& summary) const {
    // Looks the document up by the folder it was found in, since the id inside it may name another
    // folder.
    auto bytes = notebookDocument(summary.directory);
    if (!bytes) return std::nullopt;
    return Notebook::decode(*bytes);
}

Notebook NotebookArchive::saveNotebook(const std::string& id, std::string_view document) {
    auto dir = folder(id);
    std::optional<Notebook> decoded = dir ? Notebook::decode(document) : std::nullopt;
    // A bad id, an undecodable document and a document for another notebook all end here, before
    // anything is written, so the existing copy stays as it was.
    if (!decoded || decoded->id != id) throw StoreError("not a notebook file for " + id);
    // Writes the bytes as they were received, not a new encoding of the decoded notebook, so
    // getNotebook returns the same document.
    write(document, files::join(*dir, "notebook.json"));
    stamp(*dir);
    return std::move(*decoded);
}

std::optional<std::string> NotebookArchive::notebookDocument(const std::string& id) const {
    auto dir = folder(id);
    if (!dir) return std::nullopt;
    return readFile(files::join(*dir, "notebook.json"));
}

std::optional<Notebook> NotebookArchive::notebook(const std::string& id) const {
    auto bytes = notebookDocument(id);
    if (!bytes) return std::nullopt;
    return Notebook::decode(*bytes);
}

// Gives 0 for a bad id and for a stamp that is absent, unreadable or not a number, so 0 means no
// known time.
int64_t NotebookArchive::syncedAt(const std::string& id) const {
    auto dir = folder(id);
    if (!dir) return 0;
    auto text = readFile(files::join(*dir, "synced-at"));
    if (!text) return 0;
    return text::parseInt64(*text).value_or(0);
}

std::optional<std::string> NotebookArchive::readFile(const std::string& path) const {
    return files::readRegularFile(path, maxFileBytes_);
}

// Only builds the path and does not look for the file. The extension brings its own dot: page 3
// with .png gives page-3.png in the notebook's folder.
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
    return readFile(*path);
}

// Parts that are absent leave their files untouched. The files are written one after another, so a
// throw part-way keeps those already replaced and leaves the old stamp. The folder is created when
// needed, so a page may arrive before its notebook document.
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
    if (!bytes) return std::string();
    // Bytes that are not valid UTF-8 are repaired on reading and the file is left alone, so
    // callers can treat the result as text.
    return text::isValidUTF8(*bytes) ? std::move(*bytes) : text::repairUTF8(*bytes);
}

std::vector<ArchivedPage> NotebookArchive::pages(const Notebook& notebook) const {
    // Pages past the archive's range can never hold a file, so a document
    // claiming millions of pages must not make millions of entries.
    int64_t count = std::clamp<int64_t>(notebook.pageCount, 1, maxPages);
    std::vector<ArchivedPage> result;
    result.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        // Ink and picture are read in full just to learn whether they are there, so a file that
        // cannot be read or exceeds the size limit counts as absent.
        result.push_back({i, ink(notebook.id, i).has_value(), image(notebook.id, i).has_value(),
                          transcript(notebook.id, i)});
    }
    return result;
}

void NotebookArchive::saveClipping(const std::string& id, const std::string& clippingID, std::string_view jpeg) {
    auto dir = folder(id);
    // The folder must already exist, because write would otherwise create it and a clipping alone
    // would bring a notebook into being.
    if (!dir || !Store::isValidID(clippingID) || !files::isFolder(*dir)) throw StoreError("no such notebook");
    write(jpeg, files::join(*dir, "clip-" + clippingID + ".jpg"));
    stamp(*dir);
}

std::optional<std::string> NotebookArchive::clipping(const std::string& id, const std::string& clippingID) const {
    auto dir = folder(id);
    if (!dir || !Store::isValidID(clippingID)) return std::nullopt;
    // Uses the clipping limit that putClipping applies to uploads, not maxFileBytes_.
    return files::readRegularFile(files::join(*dir, "clip-" + clippingID + ".jpg"), maxClippingBytes);
}

bool NotebookArchive::remove(const std::string& id) {
    auto dir = folder(id);
    // No folder of the archive can have an invalid id, so there is nothing to remove and the
    // answer is success. A cached summary of a removed notebook goes at the next take.
    if (!dir) return true;
    return files::removeAll(*dir);
}

void NotebookArchive::write(std::string_view bytes, const std::string& path) {
    // Creates the folder part of the path first, so the first save for a notebook needs no
    // separate set-up.
    files::mkdirs(path.substr(0, path.rfind('/')));
    // The file system's default mode; the notebook's folder is 0700. Each
    // save ends with stamp, which flushes the folder once for all its files.
    files::writeAtomic(path, bytes, 0666, files::FolderFlush::byCaller);
}

// Must be the last step of a save: the one flush then covers the stamp and the files written
// before it, and a save that threw earlier does not look newly synced.
void NotebookArchive::stamp(const std::string& dir) {
    write(std::to_string(nowMillis()), files::join(dir, "synced-at"));
    files::flushFolder(dir);
}

int64_t millisSince1970(double secondsSince2001) {
    // NaN would fail both range tests below and reach the cast, where the conversion is undefined.
    if (std::isnan(secondsSince2001)) return 0;
    double millis = (secondsSince2001 + kSecondsFrom1970To2001) * 1000.0;
    // 2^63 is exactly representable; anything at or beyond it is clamped
    // before the conversion, which would otherwise be undefined.
    constexpr double limit = 9223372036854775808.0;
    if (millis >= limit) return std::numeric_limits<int64_t>::max();
    // Exactly -2^63 is itself the smallest value, so including it changes nothing. Infinities end
    // at the two bounds as well, and fractions of a millisecond are cut off towards zero.
    if (millis <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(millis);
}

namespace {

// A full document and a kept summary answer the listing with the same members.
template <typename Summary>
Json summaryJSON(const NotebookArchive& archive, const Summary& notebook) {
    // synced_at is read from its file on each call, as it is not part of the notebook document or
    // the cached summary.
    return Json{{"notebook_id", notebook.id},
                {"title", notebook.title},
                {"folder", notebook.folder},
                {"page_count", notebook.pageCount},
                {"updated_at", millisSince1970(notebook.updatedAt)},
                {"synced_at", archive.syncedAt(notebook.id)}};
}

}  // namespace

Json notebookSummary(const NotebookArchive& archive, const Notebook& notebook) {
    return summaryJSON(archive, notebook);
}

Json notebookSummary(const NotebookArchive& archive, const NotebookSummary& notebook) {
    return summaryJSON(archive, notebook);
}

}  // namespace scrivlet

// ---- Routes ----

namespace scrivlet::backup {

namespace {

constexpr std::string_view pngSignature{"\x89PNG\r\n\x1a\n", 8};

void sendStored(HTTPResponder& responder, std::string_view contentType, std::string_view bytes) {
    // no-store keeps clients from reusing an old answer after the stored file has been replaced or
    // removed.
    responder.send(200, {{"content-type", std::string(contentType)}, {"cache-control", "no-store"}}, bytes);
}

}  // namespace

// A whole signed decimal below the archive's page bound.
std::optional<int64_t> pageIndex(std::string_view segment) {
    auto value = text::parseInt64(segment);
    // Refuses negative numbers and the bound itself, so the largest page accepted is maxPages - 1,
    // in step with pageInRange.
    if (!value || *value < 0 || *value >= NotebookArchive::maxPages) return std::nullopt;
    return value;
}

void listNotebooks(NotebookArchive& archive, HTTPResponder& responder) {
    Json list = Json::array();
    // Goes through the summary cache, so notebook documents unchanged since the last listing are
    // not decoded again.
    for (const NotebookSummary& notebook : archive.summaries()) list.push_back(notebookSummary(archive, notebook));
    responder.json(200, Json{{"notebooks", std::move(list)}});
}

void putNotebook(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
                 const std::string& id) {
    try {
        Notebook saved = archive.saveNotebook(id, request.body);
        // Built after the save, so synced_at already shows the new stamp.
        responder.json(200, Json{{"notebook", notebookSummary(archive, saved)}});
    } catch (const StoreError&) {
        // StoreError must be caught before std::exception, its base class; in the other order a
        // bad document would be answered as a server error.
        responder.error(400, "bad_notebook", "That is not a notebook file for this notebook id.");
    } catch (const std::exception&) {
        responder.error(500, "internal", "The Mac could not save that notebook.");
    }
}

void getNotebook(NotebookArchive& archive, HTTPResponder& responder, const std::string& id) {
    auto bytes = archive.notebookDocument(id);
    if (!bytes) return responder.error(404, "not_found", "This Mac has no copy of that notebook.");
    sendStored(responder, "application/json", *bytes);
}

void removeNotebook(NotebookArchive& archive, HTTPResponder& responder, const std::string& id) {
    // Success only when the copy is really gone.
    if (!archive.remove(id)) return responder.error(500, "internal", "The Mac could not remove that notebook.");
    responder.json(200, Json{{"removed", true}});
}

void putClipping(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
                 const std::string& id, const std::string& clippingID) {
    const std::string& body = request.body;
    // Checked before the archive is touched. The three bytes are the start-of-image marker and the
    // first byte of the next marker, with which JPEG files begin; the rest of the picture is not
    // examined.
    if (body.size() > NotebookArchive::maxClippingBytes || body.size() < 3 || body.compare(0, 3, "\xFF\xD8\xFF") != 0) {
        responder.error(400, "bad_clipping", "A clipping must be a JPEG of at most 8 MB.");
        return;
    }
    try {
        archive.saveClipping(id, clippingID, body);
        responder.json(200, Json{{"saved", true}});
    } catch (const StoreError&) {
        // Here a StoreError means an invalid id or that the notebook has no folder yet; other
        // failures, such as a failed write, get the 500 below.
        responder.error(404, "not_found", "This Mac has no copy of that notebook yet.");
    } catch (const std::exception&) {
        responder.error(500, "internal", "The Mac could not save that clipping.");
    }
}

void getClipping(NotebookArchive& archive, HTTPResponder& responder, const std::string& id,
                 const std::string& clippingID) {
    auto bytes = archive.clipping(id, clippingID);
    if (!bytes) return responder.error(404, "not_found", "This Mac does not have that clipping.");
    sendStored(responder, "image/jpeg", *bytes);
}

void putPage(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
             const std::string& id, int64_t page) {
    auto type = request.headers.find("content-type");
    // Without a content-type header the parser gets an empty text in place of the header's value.
    auto parts = parseMultipart(request.body, type == request.headers.end() ? std::string_view() : type->second);
    if (!parts) {
        responder.error(400, "bad_form", "Could not read the multipart body.");
        return;
    }
    std::optional<std::string> ink, image, transcript;
    for (const FormPart& part : *parts) {
        // The first part of each name wins: later parts with the same name, and parts with other
        // names, are ignored.
        if (part.name == "ink" && !ink) ink = part.data;
        else if (part.name == "image" && !image) image = part.data;
        else if (part.name == "transcript" && !transcript) transcript = part.text();
    }
    // Tested before savePage, so a bad picture also keeps the ink and transcript of the same form
    // from being stored.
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
    // A form with none of the three parts also ends here: no page file changes, but the notebook's
    // stamp is renewed.
    responder.json(200, Json{{"saved", true}, {"page", page}});
}

void getInk(NotebookArchive& archive, HTTPResponder& responder, const std::string& id, int64_t page) {
    auto bytes = archive.ink(id, page);
    if (!bytes) return responder.error(404, "not_found", "This Mac has no ink for that page.");
    // Ink is stored without its contents being examined, so it goes out as plain bytes.
    sendStored(responder, "application/octet-stream", *bytes);
}

}  // namespace scrivlet::backup
