#pragma once
// The notebook document model shared by the tablet and the host: request
// states, ask modes, page rectangles, the notebook document with its
// questions, answer blocks and usage figures, the paired-Mac record, and
// their JSON form.
//
// Reading JSON is strict: a required member that is absent or null, a member
// of the wrong type, an unknown state or mode, a malformed UUID or a
// transcript key that is not an integer fails the whole read with JSONError.
// Writing refuses numbers that are NaN or infinite (JSONError), so the writer
// never produces a document its own reader would refuse.

#include "platform/JSON.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet {

// ---------------------------------------------------------------------------
// Request states

enum class RequestState {
    saved,
    queued,
    deliveredToTransport,
    acknowledged,
    answered,
    failed,
    unknown,
};

inline constexpr std::array<RequestState, 7> allRequestStates = {
    RequestState::saved,    RequestState::queued, RequestState::deliveredToTransport,
    RequestState::acknowledged, RequestState::answered, RequestState::failed,
    RequestState::unknown,
};

// Exact, case-sensitive match of one of the seven wire texts.
std::optional<RequestState> requestStateFromRawValue(std::string_view rawValue);
std::string_view rawValue(RequestState state);
// queued, deliveredToTransport and acknowledged.
bool isInFlight(RequestState state);
// The short status text the tablet shows for a request.
std::string_view statusLine(RequestState state);

// ---------------------------------------------------------------------------
// Ask modes

enum class AskMode {
    discuss,
    challenge,
    explore,
    review,
};

inline constexpr std::array<AskMode, 4> allAskModes = {
    AskMode::discuss, AskMode::challenge, AskMode::explore, AskMode::review,
};

std::optional<AskMode> askModeFromRawValue(std::string_view rawValue);
std::string_view rawValue(AskMode mode);
std::string_view id(AskMode mode);  // same as rawValue
std::string_view title(AskMode mode);
std::string_view hint(AskMode mode);

// ---------------------------------------------------------------------------
// Page rectangles, in page points, x to the right and y down from the top.
// Width and height may be zero or negative and are never normalised.

struct PageRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    // Strict on all four sides: touching edges do not intersect; NaN never does.
    bool intersects(const PageRect& other) const;
    // Bounding box of both, with no special case for empty rectangles.
    // (`union` is a C++ keyword.)
    PageRect unionWith(const PageRect& other) const;

    bool operator==(const PageRect&) const = default;

    Json toJSON() const;                         // throws JSONError for non-finite fields
    static PageRect fromJSON(const Json& value); // throws JSONError
};

// ---------------------------------------------------------------------------
// UUIDs: the 36-character hyphenated form, written in upper case and read in
// either case. Equality is over the 16 bytes.

class UUID {
public:
    UUID() = default;  // the all-zero UUID
    explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Nothing unless the text is 8-4-4-4-12 hexadecimal digits (either case).
    static std::optional<UUID> fromString(std::string_view text);
    // A new random (version 4) UUID; throws when the random source fails.
    static UUID random();

    std::string uuidString() const;  // upper case
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const UUID&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

// ---------------------------------------------------------------------------
// The notebook document's records. Times are seconds since 2001-01-01 UTC.

// One question asked on a page.
struct AskRequest {
    std::string id;           // "req_" + 32 lowercase hex digits when made here
    int64_t revision = 0;     // notebook revision the question was asked at
    int64_t page = 0;
    AskMode mode = AskMode::discuss;
    RequestState state = RequestState::saved;
    std::optional<std::string> detail;
    double createdAt = 0;
    PageRect region;
    std::string selection = "page";  // "page" or "region"
    bool dismissed = false;
    std::string context;
    std::optional<double> ghostY;    // top of the space kept for the answer

    // "req_" followed by 32 lowercase hexadecimal digits.
    static std::string newID();

    bool operator==(const AskRequest&) const = default;

    Json toJSON() const;
    static AskRequest fromJSON(const Json& value);
};

// One block of an answer laid on a page.
struct ReplyBlock {
    static constexpr double collapsedHeight = 58;

    std::string requestID;
    int64_t seq = 0;          // from 1 within the request's answer
    std::string markdown;
    bool final = true;
    int64_t page = 0;
    double y = 0;
    double height = 0;        // when shown in full
    double offsetX = 0;
    bool collapsed = false;

    // requestID + "#" + seq.
    std::string id() const;
    double shownHeight() const { return collapsed ? collapsedHeight : height; }
    double maxY() const { return y + shownHeight(); }

    bool operator==(const ReplyBlock&) const = default;

    Json toJSON() const;
    static ReplyBlock fromJSON(const Json& value);
};

// The usage figures of one run.
struct NotebookUsage {
    // One rate-limit window.
    struct Limit {
        std::string name;
        double used = 0;
        std::optional<double> resetsAt;

        // Display name: fixed titles for the known windows, else the name with
        // "_" as blanks, capitalised word by word.
        std::string title() const;

        bool operator==(const Limit&) const = default;

        Json toJSON() const;
        static Limit fromJSON(const Json& value);
    };

    int64_t contextTokens = 0;
    int64_t contextWindow = 0;
    int64_t outputTokens = 0;
    int64_t durationMs = 0;
    int64_t steps = 0;
    std::string model;
    std::vector<Limit> limits;
    double at = 0;

    // contextTokens / contextWindow capped at 1.0; absent when the window is below 1.
    std::optional<double> contextFraction() const;

    bool operator==(const NotebookUsage&) const = default;

    Json toJSON() const;
    static NotebookUsage fromJSON(const Json& value);
};

// The tablet's record of one paired Mac. Not part of the document.
struct HostConfig {
    UUID id;
    std::string name;
    std::string baseURL;      // absolute URL text
    int64_t lastEventID = 0;  // the event stream resumes after it

    bool operator==(const HostConfig&) const = default;

    Json toJSON() const;
    static HostConfig fromJSON(const Json& value);
};

// The notebook document.
struct Notebook {
    std::string id;           // "nb_" + 32 lowercase hex digits when made here
    std::string title;
    UUID hostID;
    std::string folder;
    double createdAt = 0;
    double updatedAt = 0;
    int64_t revision = 0;
    bool registered = false;
    std::optional<std::string> sessionID;
    std::vector<AskRequest> requests;
    std::vector<ReplyBlock> replies;
    std::optional<double> lastAskAt;
    int64_t pageCount = 1;
    std::map<int64_t, std::string> transcripts;  // page -> handwriting transcript
    bool backedUp = true;
    std::optional<NotebookUsage> usage;
    std::set<std::string> removedMarks;
    int64_t marksMissed = 0;

    Notebook() = default;
    // updatedAt = createdAt; every other field at its default.
    Notebook(std::string id, std::string title, UUID hostID, std::string folder, double createdAt);

    // "nb_" followed by 32 lowercase hexadecimal digits.
    static std::string newID();

    bool operator==(const Notebook&) const = default;

    // --- Queries
    // The latest request that is neither dismissed nor answered.
    std::optional<AskRequest> currentRequest() const;
    // The current request is saved or in flight.
    bool blocksAsking() const;
    std::vector<ReplyBlock> repliesOn(int64_t page) const;
    // Largest maxY of the page's blocks; 0 when it has none.
    double repliesBottom(int64_t page) const;
    // Page of the first request with that id; 0 when there is none.
    int64_t page(std::string_view forRequest) const;
    // Every word of the query occurs in the title, folder, transcripts or answers.
    bool matches(std::string_view query) const;
    // First page holding every word, else the first holding any; absent otherwise.
    std::optional<int64_t> firstPage(std::string_view matching) const;
    bool canRemovePage(int64_t i) const;
    bool hasReply(std::string_view requestID, int64_t seq) const;

    // --- Changes (stamp updatedAt with the current time as each one says)
    // Returns the new page's number.
    int64_t addPage();
    // Moves everything on the page at or below `below` by `by` (never above 0).
    void insertSpace(int64_t page, double below, double by);
    bool removePage(int64_t i);
    // True when something changed; an answered request never leaves answered.
    bool setState(std::string_view requestID, RequestState state, std::optional<std::string> detail);
    // False (and no change) when a block with the same requestID and seq exists.
    bool addReply(const ReplyBlock& block);

    // --- JSON
    Json toJSON() const;                          // throws JSONError for non-finite numbers
    static Notebook fromJSON(const Json& value);  // throws JSONError
    // Compact JSON text; throws JSONError for non-finite numbers or invalid UTF-8.
    std::string encode() const;
    // Throws JSONError when the bytes are not a readable notebook document.
    static Notebook decodeOrThrow(std::string_view bytes);
    // Nothing when the bytes are not a readable notebook document.
    static std::optional<Notebook> decode(std::string_view bytes) noexcept;
};

// The search's lower-casing: per code point, full mapping, no locale.
std::string lowercasedForSearch(std::string_view text);

}  // namespace scrivlet

// Hashing covers every field; 0 and -0 hash alike; the transcript map and the
// set of removed marks hash without regard to order.
template <> struct std::hash<scrivlet::PageRect> { size_t operator()(const scrivlet::PageRect&) const noexcept; };
template <> struct std::hash<scrivlet::UUID> { size_t operator()(const scrivlet::UUID&) const noexcept; };
template <> struct std::hash<scrivlet::AskRequest> { size_t operator()(const scrivlet::AskRequest&) const noexcept; };
template <> struct std::hash<scrivlet::ReplyBlock> { size_t operator()(const scrivlet::ReplyBlock&) const noexcept; };
template <> struct std::hash<scrivlet::NotebookUsage::Limit> { size_t operator()(const scrivlet::NotebookUsage::Limit&) const noexcept; };
template <> struct std::hash<scrivlet::NotebookUsage> { size_t operator()(const scrivlet::NotebookUsage&) const noexcept; };
template <> struct std::hash<scrivlet::HostConfig> { size_t operator()(const scrivlet::HostConfig&) const noexcept; };
template <> struct std::hash<scrivlet::Notebook> { size_t operator()(const scrivlet::Notebook&) const noexcept; };
