#pragma once
// The Mac's byte-for-byte backup of the tablet's notebooks, and the
// /api/sync routes that fill and serve it.

#include "host/HTTPServer.h"
#include "kit/Models.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

struct ArchivedPage {
    int64_t index = 0;
    bool hasInk = false;
    bool hasImage = false;
    std::string transcript;

    bool operator==(const ArchivedPage&) const = default;
};

// One folder per notebook under <dataDir>/notebooks. Refusals of the
// tablet's data throw StoreError; failures of the Mac's own file system
// throw files::FileError, so callers can tell the two apart.
class NotebookArchive {
public:
    static constexpr int64_t maxPages = 500;
    static constexpr size_t maxClippingBytes = 8'388'608;

    // Creates <dataDir>/notebooks (0700) when missing.
    explicit NotebookArchive(const std::string& dataDir);

    const std::string& root() const { return root_; }

    // Every readable notebook, newest updatedAt first (stable).
    std::vector<Notebook> allNotebooks() const;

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
    std::optional<std::string> pageFile(const std::string& id, int64_t page, std::string_view extension) const;
    std::optional<std::string> readPageFile(const std::string& id, int64_t page, std::string_view extension) const;
    void write(std::string_view bytes, const std::string& path);
    void stamp(const std::string& folder);

    std::string root_;
};

// The /api/sync routes: segments are the request path's non-empty segments
// after "sync". Replies exactly once through the responder.
void syncRoute(NotebookArchive& archive, const HTTPRequest& request, HTTPResponder& responder,
               const std::vector<std::string>& segments);

// The listing's summary of one notebook.
Json notebookSummary(const NotebookArchive& archive, const Notebook& notebook);

// A document's updatedAt (seconds since 2001) as milliseconds since 1970,
// clamped to the 64-bit range (NaN gives 0).
int64_t millisSince1970(double secondsSince2001);

}  // namespace scrivlet
