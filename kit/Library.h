#pragma once
// The tablet's own library on disk, and the choice of the part of a page
// that a question's snapshot shows.
//
// Library layout under the root folder:
//   hosts.json                                 the paired Macs
//   notebooks/<notebook id>/notebook.json      the notebook document
//   notebooks/<notebook id>/page-<N>.drawing   the ink of page N (written by the app)
//   notebooks/<notebook id>/<request id>.png   the snapshot sent with a question
//   notebooks/.deleting-<notebook id>-<hex>    a notebook being deleted, never loaded
// JSON is written compact with sorted keys, and every file atomically: a
// write returns only once the file and its folder are on the disk, so a
// power cut keeps the new content or the old, and a resume point saved
// after the notebook it covers never survives without it.
//
// Ids become path components, so each must be 1 to 64 ASCII letters,
// digits, "_" or "-": a write with any other id throws, and a read, path
// lookup or removal with one does nothing.

#include "kit/Models.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

class LibraryStore {
public:
    // Creates <root>/notebooks and any missing parents; throws files::FileError.
    // Then removes what writes and deletes that died part-way left: the
    // temporary files of this store's own writes and the notebooks being
    // deleted. A write in progress on the same root in another store would
    // lose its temporary file and throw, so open the store before writing.
    explicit LibraryStore(std::string root);

    const std::string& root() const { return root_; }

    // The paired Macs; empty when hosts.json is missing or is not an array
    // of readable records.
    std::vector<HostConfig> loadHosts() const;
    // Throws JSONError or files::FileError; the old file then stays as it was.
    void saveHosts(const std::vector<HostConfig>& hosts) const;

    // Every readable notebook, the one changed last first; ties keep the
    // folder listing's order.
    std::vector<Notebook> loadNotebooks() const;
    // Throws std::invalid_argument for a bad id, JSONError for a document
    // that cannot be written (a NaN or infinite number) and files::FileError;
    // the old file then stays as it was.
    void save(const Notebook& notebook) const;
    // Removes the notebook's folder and everything in it, whole: it is out of
    // the listing, on the disk, before anything in it is removed. Failures are
    // ignored.
    void deleteNotebook(std::string_view id) const;

    // Paths only: nothing is created. Nothing for a bad id.
    std::optional<std::string> drawingURL(std::string_view notebookID, int64_t page) const;
    std::optional<std::string> snapshotURL(std::string_view notebookID, std::string_view requestID) const;

    // Throws std::invalid_argument for a bad id and files::FileError.
    void writeSnapshot(std::string_view png, std::string_view notebookID, std::string_view requestID) const;
    std::optional<std::string> readSnapshot(std::string_view notebookID, std::string_view requestID) const;
    // Failures are ignored.
    void removeSnapshot(std::string_view notebookID, std::string_view requestID) const;

private:
    void removeLeftovers() const;
    std::string notebooksFolder() const;
    std::optional<std::string> notebookFolder(std::string_view id) const;

    std::string root_;
};

// The part of the page a question's snapshot shows, with its selection word:
// "region" for a full-width band around new ink, "page" for the visible page.
struct SnapshotRegion {
    PageRect region;
    std::string selection;

    bool operator==(const SnapshotRegion&) const = default;
};

// newInk is the bounding box of the ink added since the last question; an
// answer block the new ink overlaps is sent whole with it.
SnapshotRegion snapshotRegion(const std::optional<PageRect>& newInk, const std::vector<PageRect>& replies,
                              const PageRect& visible, double pageWidth, double padding);

// The rectangle clipped to the page, or nothing when its width or height
// ends up below minimum.
std::optional<PageRect> clampSelection(const PageRect& rect, double pageWidth, double pageHeight, double minimum);

}  // namespace scrivlet
