// The connector's notebook search: case-insensitive matching, snippets, and
// search_notes run a step per turn of the host queue.

#include "host/Connector.h"
#include "host/ConnectorShared.h"
#include "host/Sync.h"
#include "platform/Bytes.h"
#include "platform/Text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace scrivlet {

using connector::joinLines;
using connector::kCouldNotRead;
using connector::member;
using connector::pageNumber;
using connector::paramsOf;
using connector::replaceLineFeeds;
using connector::replyID;
using connector::stringOrEmpty;
using connector::valid;

namespace {

// ASCII letters compared without regard to case, for the byte search.
struct ASCIIFoldedHash {
    size_t operator()(char c) const { return static_cast<size_t>(static_cast<unsigned char>(lowerASCII(c))); }
    static char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
};
struct ASCIIFoldedEqual {
    bool operator()(char a, char b) const { return ASCIIFoldedHash::lowerASCII(a) == ASCIIFoldedHash::lowerASCII(b); }
};

// Full case folding of ASCII is lower-casing A-Z; NFC changes nothing.
std::string asciiFolded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error("ICU NFC normalizer unavailable");
    return *instance;
}

// NFC then full case folding (the same as text::foldCase) of valid UTF-8,
// recording in edits how the result's bytes map back to the input's.
std::string foldedWithEdits(std::string_view text, icu::Edits& edits) {
    UErrorCode status = U_ZERO_ERROR;
    icu::StringPiece source(text.data(), static_cast<int32_t>(text.size()));
    std::string normalized;
    icu::Edits normalizing;
    {
        icu::StringByteSink<std::string> sink(&normalized);
        nfc().normalizeUTF8(0, source, sink, &normalizing, status);
    }
    std::string folded;
    icu::Edits folding;
    {
        icu::StringByteSink<std::string> sink(&folded);
        icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(normalized.data(), static_cast<int32_t>(normalized.size())),
                               sink, &folding, status);
    }
    edits.mergeAndAppend(normalizing, folding, status);
    if (U_FAILURE(status)) throw std::runtime_error("case folding failed");
    return folded;
}

// The same folding without the index map, for the plain containment test.
std::string folded(std::string_view text) {
    if (bytes::isASCII(text)) return asciiFolded(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::StringPiece source(text.data(), static_cast<int32_t>(text.size()));
    std::string normalized;
    std::string_view input = text;
    if (!nfc().isNormalizedUTF8(source, status)) {
        status = U_ZERO_ERROR;
        icu::StringByteSink<std::string> sink(&normalized);
        nfc().normalizeUTF8(0, source, sink, nullptr, status);
        input = normalized;
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(input.data(), static_cast<int32_t>(input.size())),
                           sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error("case folding failed");
    return out;
}

}  // namespace

// ---------------------------------------------------------------- matching and snippets

std::string Connector::snippet(std::string_view text, size_t begin, size_t end) {
    const std::vector<size_t> bounds = text::characterBoundaries(text);
    auto indexOf = [&](size_t offset) {
        return static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), offset) - bounds.begin());
    };
    const size_t last = bounds.size() - 1;
    const size_t first = indexOf(begin);
    const size_t from = bounds[first >= 40 ? first - 40 : 0];
    const size_t to = bounds[std::min(last, indexOf(end) + 60)];
    return replaceLineFeeds(valid(text.substr(from, to - from)));
}

std::optional<std::pair<size_t, size_t>> Connector::findIgnoringCase(std::string_view text,
                                                                     std::string_view foldedQuery) {
    if (bytes::isASCII(text)) {
        const std::string haystack = asciiFolded(text);
        size_t at = haystack.find(foldedQuery);
        if (at == std::string::npos) return std::nullopt;
        size_t end = at + foldedQuery.size();
        // CR LF is one character: never start or end between its two bytes.
        if (at > 0 && text[at] == '\n' && text[at - 1] == '\r') --at;
        if (end < text.size() && text[end] == '\n' && text[end - 1] == '\r') ++end;
        return std::make_pair(at, end);
    }

    if (!text::isValidUTF8(text)) return std::nullopt;  // callers pass repaired text
    // Most texts do not match: settle that without building the index map.
    if (folded(text).find(foldedQuery) == std::string::npos) return std::nullopt;
    icu::Edits edits;
    const std::string haystack = foldedWithEdits(text, edits);
    const size_t at = haystack.find(foldedQuery);
    if (at == std::string::npos) return std::nullopt;

    // Map the folded range back; a position inside a changed span widens to the whole span.
    UErrorCode status = U_ZERO_ERROR;
    auto sourceOf = [&](size_t destination, bool isEnd) -> size_t {
        icu::Edits::Iterator it = edits.getFineIterator();
        const int32_t probe = static_cast<int32_t>(isEnd ? destination - 1 : destination);
        if (!it.findDestinationIndex(probe, status) || U_FAILURE(status)) return isEnd ? text.size() : 0;
        const size_t source = static_cast<size_t>(it.sourceIndex());
        if (it.hasChange()) return isEnd ? source + static_cast<size_t>(it.oldLength()) : source;
        return source + (destination - static_cast<size_t>(it.destinationIndex()));
    };
    size_t begin = sourceOf(at, false);
    size_t end = foldedQuery.empty() ? begin : sourceOf(at + foldedQuery.size(), true);

    // Widen to whole user-perceived characters.
    const std::vector<size_t> bounds = text::characterBoundaries(text);
    auto down = std::upper_bound(bounds.begin(), bounds.end(), begin);
    begin = *(down - 1);
    end = *std::lower_bound(bounds.begin(), bounds.end(), end);
    return std::make_pair(begin, std::max(begin, end));
}

// ---------------------------------------------------------------- search_notes

// One search, a step at a time: first the listing, a slice of folders a
// step, then a notebook a step (a long one in runs of pages), so that the
// host queue answers other requests between them.
class Connector::Search {
public:
    static constexpr size_t kFoldersPerStep = 256;
    static constexpr int64_t kPagesPerStep = 256;

    Search(const NotebookArchive& archive, Json arguments) : archive_(archive), arguments_(std::move(arguments)) {}
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // One step of the work; true once the result is ready.
    bool step();
    // After a step that threw: the search ends with the archive's error.
    void fail() {
        result_ = text(kCouldNotRead, true);
        done_ = true;
    }
    const Json& result() const { return result_; }

private:
    bool begin();
    void beginNotebook(const NotebookSummary& n);
    void quote(std::string_view haystack, std::string_view kind, const NotebookSummary& n, int64_t page);
    void replyLines(const NotebookSummary& n, int64_t page);
    bool finish();

    using ByteSearcher = std::boyer_moore_horspool_searcher<std::string::const_iterator, ASCIIFoldedHash, ASCIIFoldedEqual>;

    const NotebookArchive& archive_;
    Json arguments_;
    bool started_ = false;
    bool done_ = false;
    Json result_;
    std::string q_;
    std::string wanted_;
    // An ASCII query that JSON never escapes can be sought in a document's
    // bytes first: most documents then need no decoding at all.
    bool byteSearch_ = false;
    std::optional<ByteSearcher> inBytes_;
    std::optional<NotebookArchive::SummaryScan> scan_;  // until the listing is read
    std::vector<NotebookSummary> notebooks_;
    size_t next_ = 0;  // the notebook being read
    std::vector<std::string> lines_;
    // Of the notebook being read: its document, its reply blocks by page
    // (only for pages the document has), and how far its pages are read.
    bool begun_ = false;
    std::optional<Notebook> document_;
    std::map<int64_t, std::vector<const ReplyBlock*>> replies_;
    int64_t readable_ = 0;
    int64_t page_ = 0;
};

bool Connector::Search::begin() {
    q_ = text::trimSpacesAndTabs(stringOrEmpty(arguments_, "query"));
    if (q_.empty()) {
        result_ = text("Give some words to look for.", true);
        done_ = true;
        return true;
    }
    wanted_ = text::foldCase(q_);
    byteSearch_ = std::all_of(wanted_.begin(), wanted_.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x80 && c != '"' && c != '\\' && c != '/';
    });
    inBytes_.emplace(wanted_.cbegin(), wanted_.cend(), ASCIIFoldedHash{}, ASCIIFoldedEqual{});
    scan_.emplace(archive_.scanSummaries());
    return false;
}

void Connector::Search::quote(std::string_view haystack, std::string_view kind, const NotebookSummary& n,
                              int64_t page) {
    auto match = findIgnoringCase(haystack, wanted_);
    if (!match) return;
    lines_.push_back("- " + n.title + ", page " + pageNumber(page) + ": " + std::string(kind) + " \"\u2026" +
                     snippet(haystack, match->first, match->second) + "\u2026\"");
}

void Connector::Search::replyLines(const NotebookSummary& n, int64_t page) {
    auto it = replies_.find(page);
    if (it == replies_.end()) return;
    for (const ReplyBlock* block : it->second) {
        if (lines_.size() >= maxSearchLines) return;
        quote(block->markdown, "a reply", n, page);
    }
}

void Connector::Search::beginNotebook(const NotebookSummary& n) {
    begun_ = true;
    page_ = 0;
    replies_.clear();
    document_.reset();
    if (folded(n.title).find(wanted_) != std::string::npos)
        lines_.push_back("- " + n.title + " (id " + n.id + "): the title matches");

    // The answer blocks, when some of them may match.
    if (byteSearch_ && n.literalASCII) {
        auto bytes = archive_.notebookDocument(n.directory);
        if (bytes && std::search(bytes->begin(), bytes->end(), *inBytes_) != bytes->end())
            document_ = Notebook::decode(*bytes);
    } else {
        document_ = archive_.notebookIn(n);
    }
    if (document_)
        for (const ReplyBlock& block : document_->replies)
            if (block.page >= 0 && block.page < n.pageCount) replies_[block.page].push_back(&block);
    // Transcripts exist only for the pages the archive can hold, however
    // many pages the document claims.
    readable_ = std::min<int64_t>(n.pageCount, NotebookArchive::maxPages);
}

bool Connector::Search::step() {
    if (done_) return true;
    if (!started_) {
        started_ = true;
        if (begin()) return true;
    }
    if (scan_) {
        if (!scan_->step(kFoldersPerStep)) return false;
        notebooks_ = scan_->take();
        scan_.reset();
        return notebooks_.empty() ? finish() : false;
    }
    if (next_ >= notebooks_.size() || lines_.size() >= maxSearchLines) return finish();

    const NotebookSummary& n = notebooks_[next_];
    if (!begun_) beginNotebook(n);
    for (int64_t run = 0; page_ < readable_ && lines_.size() < maxSearchLines && run < kPagesPerStep; ++page_, ++run) {
        quote(archive_.transcript(n.id, page_), "handwriting", n, page_);
        replyLines(n, page_);
    }
    if (page_ < readable_ && lines_.size() < maxSearchLines) return false;  // more of this notebook next step
    for (auto it = replies_.lower_bound(readable_); it != replies_.end() && lines_.size() < maxSearchLines; ++it)
        replyLines(n, it->first);

    // A notebook, once begun, is finished before the search stops.
    begun_ = false;
    ++next_;
    if (next_ >= notebooks_.size() || lines_.size() >= maxSearchLines) return finish();
    return false;
}

bool Connector::Search::finish() {
    done_ = true;
    if (lines_.empty()) {
        result_ = text("Nothing on this Mac's notebooks matches \"" + q_ + "\".", false);
        return true;
    }
    if (lines_.size() > maxSearchLines) lines_.resize(maxSearchLines);
    lines_.insert(lines_.begin(), "Matches for \"" + q_ + "\":");
    result_ = text(joinLines(lines_), false);
    return true;
}

Json Connector::searchNotes(const Json& arguments) {
    Search search(archive_, arguments);
    while (!search.step()) {
    }
    return search.result();
}

struct Connector::SearchJob {
    SearchJob(const NotebookArchive& archive, Json arguments, Json id, std::shared_ptr<HTTPResponder> responder,
              std::function<void(std::optional<Json>)> replied)
        : search(archive, std::move(arguments)),
          id(std::move(id)),
          responder(std::move(responder)),
          replied(std::move(replied)) {}
    Search search;
    Json id;
    std::shared_ptr<HTTPResponder> responder;
    std::function<void(std::optional<Json>)> replied;
};

void Connector::answerInTurns(const Json& message, const std::shared_ptr<HTTPResponder>& responder,
                              std::function<void(std::optional<Json>)> replied) {
    const Json* id = replyID(message);
    if (id && member(message, "method")->get<std::string>() == "tools/call") {
        const Json params = paramsOf(message);
        if (stringOrEmpty(params, "name") == "search_notes") {
            const Json* arguments = member(params, "arguments");
            auto job = std::make_shared<SearchJob>(archive_, arguments && arguments->is_object() ? *arguments : Json::object(),
                                                   *id, responder, std::move(replied));
            searches_.insert(job);
            return runSearch(job);
        }
    }
    replied(answer(message));
}

void Connector::runSearch(std::shared_ptr<SearchJob> job) {
    bool finished = true;
    // Nothing more is read for a client that has gone.
    if (!job->responder->connection()->closed()) {
        try {
            finished = job->search.step();
        } catch (const std::exception& e) {
            if (log_) log_(std::string("connector: search_notes failed: ") + e.what());
            job->search.fail();
        }
    }
    if (!finished) {
        std::weak_ptr<SearchJob> weak = job;
        queue_.async([this, weak] {
            if (auto running = weak.lock()) runSearch(std::move(running));
        });
        return;
    }
    searches_.erase(job);
    job->replied(Json{{"jsonrpc", "2.0"}, {"id", job->id}, {"result", job->search.result()}});
}

}  // namespace scrivlet
