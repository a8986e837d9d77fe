#pragma once
// The Mac's byte-for-byte backup of the tablet's notebooks, and the
// /api/sync routes that fill and serve it.

#include "host/HTTPServer.h"
#include "kit/Models.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace scrivlet {

struct ArchivedPage {
    int64_t index = 0;
    bool hasInk = false;
    bool hasImage = false;
    std::string transcript;

    bool operator==(const ArchivedPage&) const = default;
};

// What a listing needs of one archived notebook, without its pages and
// answers.
struct NotebookSummary {
    std::string id;  // the document's own id
    std::string title;
    std::string folder;
    int64_t pageCount = 1;
    double updatedAt = 0;
    std::string directory;  // the archive folder the document lives in
    // Every ASCII character of the document's texts is written as itself or
    // as a two-character escape (never as a backslash-u escape), and no other
    // character folds into ASCII: a case-insensitive search of the bytes for
    // an ASCII text without quote, backslash, slash or control characters
    // then finds every text that contains it.
    bool literalASCII = false;

    bool operator==(const NotebookSummary&) const = default;
};

// One folder per notebook under <dataDir>/notebooks. Refusals of the
// tablet's data throw StoreError; failures of the Mac's own file system
// throw files::FileError, so callers can tell the two apart.
class NotebookArchive {
public:
    // Far past any real notebook (a page a day for 270 years), yet a bound:
    // a document claiming billions of pages makes no more entries than this.
    static constexpr int64_t maxPages = 100'000;
    static constexpr size_t maxClippingBytes = 8'388'608;

    // Creates <dataDir>/notebooks (0700) when missing. A file of a notebook
    // that holds more than maxFileBytes (a clipping: maxClippingBytes), which
    // no upload can have written, reads as missing.
    explicit NotebookArchive(const std::string& dataDir, size_t maxFileBytes = SIZE_MAX);

    const std::string& root() const { return root_; }
    // Removes, in every notebook's folder, the temporary files of saves that
    // never finished (the host died part-way). Only for the host holding the
    // data directory: another's may be saving. Returns how many were removed.
    size_t removeStaleTemporaryFiles();

    // Every readable notebook, newest updatedAt first (stable).
    std::vector<Notebook> allNotebooks() const;
    // The same notebooks in the same order, as summaries. A document is
    // decoded only when its file's identity (device, inode, size, mtime in
    // nanoseconds) differs from the last listing's; documents are replaced
    // by rename, so any change gives a new identity.
    std::vector<NotebookSummary> summaries() const;
    // The same listing taken a few folders at a time, so that long work can
    // let the queue run between slices. It shares the summaries' memory.
    class SummaryScan {
    public:
        // Reads at most count more folders; true once every folder is read.
        bool step(size_t count);
        // The listing as summaries() gives it; once step() has said true.
        std::vector<NotebookSummary> take();

    private:
        friend class NotebookArchive;
        SummaryScan(const NotebookArchive& archive, std::vector<std::string> names)
            : archive_(&archive), names_(std::move(names)) {}
        const NotebookArchive* archive_;
        std::vector<std::string> names_;  // the folders named by valid ids
        size_t next_ = 0;
        std::vector<NotebookSummary> list_;
    };
    // Lists the folders; the scan reads them. The archive outlives it.
    SummaryScan scanSummaries() const;
    // The document in the folder named id, when that folder holds a plain
    // file that decodes as the notebook with this very id.
    std::optional<Notebook> notebookNamed(const std::string& id) const;
    // The document in an archive folder as a summary lists it.
    std::optional<Notebook> notebookIn(const NotebookSummary& summary) const;

    // Checks that the bytes decode as the notebook with this id, stores them
    // unchanged and stamps the folder. Returns the decoded document.
    Notebook saveNotebook(const std::string& id, std::string_view document);
    std::optional<std::string> notebookDocument(const std::string& id) const;
    std::optional<Notebook> notebook(const std::string& id) const;
    // Milliseconds of the last save; 0 when unknown.
    int64_t syncedAt(const std::string& id) const;

    void savePage(const std::string& id, int64_t page, const std::optional<std::string>& ink,
                  const std::optional<std::string>& image, const std::optional<std::string>& transcript);
    std::optional<std::string> ink(const std::string& id, int64_t page) const;
    std::optional<std::string> image(const std::string& id, int64_t page) const;
    std::string transcript(const std::string& id, int64_t page) const;
    // One entry per counted page, never more than maxPages.
    std::vector<ArchivedPage> pages(const Notebook& notebook) const;

    void saveClipping(const std::string& id, const std::string& clipping, std::string_view jpeg);
    std::optional<std::string> clipping(const std::string& id, const std::string& clipping) const;

    // True when no copy is left (also when there never was one); false when
    // the folder could not be removed. A bad id removes nothing and is true.
    bool remove(const std::string& id);

private:
    std::optional<std::string> folder(const std::string& id) const;
    // Reads never fail: anything but a regular file where a file belongs (a
    // folder, a FIFO or socket an owner's tool left, a link to a device) and a
    // file larger than any upload read as missing, so one odd entry can
    // neither break a listing nor hold up the caller.
    std::optional<std::string> readFile(const std::string& path) const;
    std::optional<std::string> pageFile(const std::string& id, int64_t page, std::string_view extension) const;
    std::optional<std::string> readPageFile(const std::string& id, int64_t page, std::string_view extension) const;
    // Writes one file, its data flushed but not yet its folder.
    void write(std::string_view bytes, const std::string& path);
    // Writes synced-at and flushes the folder: the last step of every save,
    // after which everything the save wrote survives a power cut.
    void stamp(const std::string& folder);

    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t mtimeSeconds = 0;
        int64_t mtimeNanoseconds = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    struct CachedSummary {
        FileIdentity identity;
        std::optional<NotebookSummary> summary;  // nothing: the bytes do not decode
    };

    std::string root_;
    size_t maxFileBytes_;
    // Folder name -> the summary of its last decoded document. Memory only,
    // so nothing can go stale across restarts.
    mutable std::mutex cacheMutex_;
    mutable std::unordered_map<std::string, CachedSummary> cache_;
};

// The /api/sync routes' handlers, which the host's route table chooses by
// method and path (ids already checked). Each replies exactly once.
namespace backup {
// A page index segment: a whole signed decimal within the archive's pages.
std::optional<int64_t> pageIndex(std::string_view segment);
void listNotebooks(NotebookArchive& archive, HTTPResponder& responder);
void putNotebook(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
                 const std::string& id);
void getNotebook(NotebookArchive& archive, HTTPResponder& responder, const std::string& id);
void removeNotebook(NotebookArchive& archive, HTTPResponder& responder, const std::string& id);
void putClipping(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
                 const std::string& id, const std::string& clippingID);
void getClipping(NotebookArchive& archive, HTTPResponder& responder, const std::string& id,
                 const std::string& clippingID);
void putPage(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
             const std::string& id, int64_t page);
void getInk(NotebookArchive& archive, HTTPResponder& responder, const std::string& id, int64_t page);
}  // namespace backup

// The listing's summary of one notebook.
Json notebookSummary(const NotebookArchive& archive, const Notebook& notebook);
Json notebookSummary(const NotebookArchive& archive, const NotebookSummary& notebook);

// A document's updatedAt (seconds since 2001) as milliseconds since 1970,
// clamped to the 64-bit range (NaN gives 0).
int64_t millisSince1970(double secondsSince2001);

}  // namespace scrivlet
