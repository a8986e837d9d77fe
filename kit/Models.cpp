/*
 * Implements the notebook records: writing them to JSON and reading them back, searching, querying
 * and editing a notebook, and hashing. Saving goes from Notebook::encode through the toJSON of
 * each nested record, and loading from decode through the matching fromJSON, where a bad member
 * throws JSONError and certain missing ones take a default. Search brings the query and the texts
 * into the same lower-cased, composed form before comparing. The editing methods change the
 * notebook in place and stamp updatedAt when they go through; those that can refuse return false
 * and leave it as it was.
 */
#include "kit/Models.h"

#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Text.h"
#include "platform/Time.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utext.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace scrivlet {

// ---------------------------------------------------------------------------
// Request states and ask modes

namespace {

// The raw word is what JSON stores and requireState looks up, so changing one makes documents that
// hold the old word unreadable. The status text is only for showing.
struct StateInfo {
    RequestState state;
    std::string_view raw;
    std::string_view status;
};

// Rows must stand in the numeric order of the enum, because info() uses the enum value as the row
// number. A row out of place would give one state the words of another.
constexpr std::array<StateInfo, 7> stateTable = {{
    {RequestState::saved, "saved", "Saved on this iPad"},
    {RequestState::queued, "queued", "Waiting on the Mac"},
    {RequestState::deliveredToTransport, "delivered_to_transport", "Handed to Claude Code"},
    {RequestState::acknowledged, "acknowledged", "Claude is reading"},
    {RequestState::answered, "answered", "Answered"},
    {RequestState::failed, "failed", "Did not go through"},
    {RequestState::unknown, "unknown", "No word from the Mac"},
}};

// As with StateInfo, the raw word is the stored form; it also serves as the mode's id. Title and
// hint can change without touching saved documents.
struct ModeInfo {
    AskMode mode;
    std::string_view raw;
    std::string_view title;
    std::string_view hint;
};

// Bound to the order of AskMode in the same way as stateTable is to RequestState.
constexpr std::array<ModeInfo, 4> modeTable = {{
    {AskMode::discuss, "discuss", "Discuss", "Think it through with me"},
    {AskMode::challenge, "challenge", "Challenge", "Push back on this"},
    {AskMode::explore, "explore", "Explore", "Go wide before narrowing"},
    {AskMode::review, "review", "Review", "Check this for mistakes"},
}};

const StateInfo& info(RequestState state) {
    // at() throws for a value outside the table, where a plain index would read past its end.
    return stateTable.at(static_cast<size_t>(state));
}

const ModeInfo& info(AskMode mode) {
    return modeTable.at(static_cast<size_t>(mode));
}

}  // namespace

// Compares exactly, so "Saved" with a capital is not a state. The caller decides what an unknown
// word means; requireState throws.
std::optional<RequestState> requestStateFromRawValue(std::string_view rawValue) {
    for (const auto& row : stateTable) {
        if (row.raw == rawValue) return row.state;
    }
    return std::nullopt;
}

std::string_view rawValue(RequestState state) { return info(state).raw; }

// True while an answer can still be on its way after the request left the tablet. Saved, answered,
// failed and unknown are all outside. setState, canRemovePage and blocksAsking rely on this set.
bool isInFlight(RequestState state) {
    return state == RequestState::queued || state == RequestState::deliveredToTransport ||
           state == RequestState::acknowledged;
}

std::string_view statusLine(RequestState state) { return info(state).status; }

std::optional<AskMode> askModeFromRawValue(std::string_view rawValue) {
    for (const auto& row : modeTable) {
        if (row.raw == rawValue) return row.mode;
    }
    return std::nullopt;
}

std::string_view rawValue(AskMode mode) { return info(mode).raw; }
// The same word as rawValue, so ids stay equal across runs and match what is stored.
std::string_view id(AskMode mode) { return info(mode).raw; }
std::string_view title(AskMode mode) { return info(mode).title; }
std::string_view hint(AskMode mode) { return info(mode).hint; }

// ---------------------------------------------------------------------------
// JSON helpers shared by the records

namespace {

// A string_view cannot be joined to a literal with +, so the error messages below need a string
// first.
std::string keyText(std::string_view key) { return std::string(key); }

// The writer refuses what the reader would refuse: nlohmann would write NaN
// and infinity as null, which no double member accepts.
Json finite(double value, std::string_view key) {
    if (!std::isfinite(value)) {
        throw JSONError(keyText(key) + " is not a finite number");
    }
    return Json(value);
}

// Numbers too large for a double parse as infinity; the document's numbers
// are all finite.
double checkedFinite(double value, std::string_view key) {
    if (!std::isfinite(value)) throw JSONError(keyText(key) + " is out of range");
    return value;
}

double requireNumber(const Json& object, std::string_view key) {
    // Two ways to fail: requireDouble refuses a member that is missing or no number, checkedFinite
    // one that overflowed.
    return checkedFinite(json::requireDouble(object, key), key);
}

std::optional<double> optionalNumber(const Json& object, std::string_view key) {
    auto value = json::optionalDouble(object, key);
    // No value passes through as nothing, but a value out of range throws rather than being
    // treated as if it were missing.
    if (value) checkedFinite(*value, key);
    return value;
}

// Present and not null: must be an array.
const Json* optionalArray(const Json& object, std::string_view key) {
    const Json* member = json::optionalMember(object, key);
    if (member && !member->is_array()) throw JSONError(keyText(key) + " is not an array");
    return member;
}

RequestState requireState(const Json& object, std::string_view key) {
    std::string text = json::requireString(object, key);
    auto state = requestStateFromRawValue(text);
    // An unknown word fails the whole record instead of falling back to some state, so a request
    // is never shown with a state it did not have.
    if (!state) throw JSONError(keyText(key) + " names no request state: " + text);
    return *state;
}

UUID requireUUID(const Json& object, std::string_view key) {
    std::string text = json::requireString(object, key);
    auto uuid = UUID::fromString(text);
    if (!uuid) throw JSONError(keyText(key) + " is not a UUID");
    return *uuid;
}

// No array gives an empty list. One element that T::fromJSON refuses throws and fails the whole
// list; elements are not skipped. T needs a static fromJSON.
template <typename T>
std::vector<T> readList(const Json& object, std::string_view key) {
    std::vector<T> out;
    if (const Json* array = optionalArray(object, key)) {
        out.reserve(array->size());
        for (const Json& element : *array) out.push_back(T::fromJSON(element));
    }
    return out;
}

template <typename T>
Json writeList(const std::vector<T>& items) {
    // Starts as an array so that an empty list is written as [] and not as null.
    Json array = Json::array();
    for (const T& item : items) array.push_back(item.toJSON());
    return array;
}

}  // namespace

// ---------------------------------------------------------------------------
// PageRect

bool PageRect::intersects(const PageRect& other) const {
    // Strict comparisons, so rectangles that only touch do not intersect: one from 0 to 10 and one
    // from 10 to 20 across give false.
    return x < other.maxX() && other.x < maxX() && y < other.maxY() && other.y < maxY();
}

// The smallest rectangle around both, with any gap between them included: x 0 width 10 and x 30
// width 5 give x 0 width 35. A rectangle of no size still counts with its position.
PageRect PageRect::unionWith(const PageRect& other) const {
    double left = std::min(x, other.x);
    double top = std::min(y, other.y);
    double right = std::max(maxX(), other.maxX());
    double bottom = std::max(maxY(), other.maxY());
    return PageRect{left, top, right - left, bottom - top};
}

Json PageRect::toJSON() const {
    Json o = Json::object();
    o["x"] = finite(x, "x");
    o["y"] = finite(y, "y");
    o["width"] = finite(width, "width");
    o["height"] = finite(height, "height");
    return o;
}

// The four members are required and must be finite. The sign of width and height is not checked.
PageRect PageRect::fromJSON(const Json& value) {
    const Json& o = json::requireObject(value, "rectangle");
    return PageRect{requireNumber(o, "x"), requireNumber(o, "y"), requireNumber(o, "width"),
                    requireNumber(o, "height")};
}

// ---------------------------------------------------------------------------
// UUID

namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<UUID> UUID::fromString(std::string_view text) {
    // The fixed length is what lets the loop read text[i + 1] without a check. The groups between
    // the hyphens have 8, 4, 4, 4 and 12 digits, all even, so a pair never crosses a hyphen or the
    // end, and 32 digits fill the 16 bytes exactly.
    if (text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    size_t out = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "7F" gives 7 * 16 + 15 = 127.
        bytes[out++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return UUID(bytes);
}

UUID UUID::random() {
    // Goes through the same parser as stored ids. Text of the wrong form throws instead of
    // yielding an all-zero id.
    auto uuid = fromString(crypto::uuidV4());
    if (!uuid) throw crypto::CryptoError("random UUID has the wrong form");
    return *uuid;
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 fall on text positions 8, 13, 18 and 23, the ones
        // fromString demands. Digits are written in upper case whatever case was read.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0xF]);
    }
    return out;
}

namespace {

// A fresh UUID's digits in lower case, without hyphens, after the prefix: "req_" and 32 digits
// make an id of 36 characters.
std::string newPrefixedID(std::string_view prefix) {
    std::string uuid = crypto::uuidV4();
    std::string out(prefix);
    for (char c : uuid) {
        if (c == '-') continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// AskRequest

std::string AskRequest::newID() { return newPrefixedID("req_"); }

Json AskRequest::toJSON() const {
    Json o = Json::object();
    o["id"] = id;
    o["revision"] = revision;
    o["page"] = page;
    o["mode"] = std::string(rawValue(mode));
    o["state"] = std::string(rawValue(state));
    // Optional members are left out when they hold nothing, and fromJSON reads their absence back
    // as nothing.
    if (detail) o["detail"] = *detail;
    o["createdAt"] = finite(createdAt, "createdAt");
    o["region"] = region.toJSON();
    o["selection"] = selection;
    o["dismissed"] = dismissed;
    o["context"] = context;
    if (ghostY) o["ghostY"] = finite(*ghostY, "ghostY");
    return o;
}

// A request cannot be read without its id, revision, state, createdAt and region. The other
// members fall back to a default when missing, but a mode that is present must be a known one.
AskRequest AskRequest::fromJSON(const Json& value) {
    const Json& o = json::requireObject(value, "request");
    AskRequest r;
    r.id = json::requireString(o, "id");
    r.revision = json::requireInt64(o, "revision");
    r.page = json::optionalInt64(o, "page").value_or(0);
    // Without a mode the value AskRequest starts with stays in place.
    if (auto text = json::optionalString(o, "mode")) {
        auto mode = askModeFromRawValue(*text);
        if (!mode) throw JSONError("mode names no ask mode: " + *text);
        r.mode = *mode;
    }
    r.state = requireState(o, "state");
    r.detail = json::optionalString(o, "detail");
    r.createdAt = requireNumber(o, "createdAt");
    r.region = PageRect::fromJSON(json::requireMember(o, "region"));
    r.selection = json::optionalString(o, "selection").value_or("page");
    r.dismissed = json::optionalBool(o, "dismissed").value_or(false);
    r.context = json::optionalString(o, "context").value_or("");
    r.ghostY = optionalNumber(o, "ghostY");
    return r;
}

// ---------------------------------------------------------------------------
// ReplyBlock

std::string ReplyBlock::id() const { return requestID + "#" + std::to_string(seq); }

Json ReplyBlock::toJSON() const {
    Json o = Json::object();
    o["requestID"] = requestID;
    o["seq"] = seq;
    o["markdown"] = markdown;
    o["final"] = final;
    o["page"] = page;
    o["y"] = finite(y, "y");
    o["height"] = finite(height, "height");
    o["offsetX"] = finite(offsetX, "offsetX");
    o["collapsed"] = collapsed;
    return o;
}

ReplyBlock ReplyBlock::fromJSON(const Json& value) {
    const Json& o = json::requireObject(value, "reply block");
    ReplyBlock b;
    b.requestID = json::requireString(o, "requestID");
    b.seq = json::requireInt64(o, "seq");
    b.markdown = json::requireString(o, "markdown");
    // A block that does not say whether it is final is taken as final.
    b.final = json::optionalBool(o, "final").value_or(true);
    b.page = json::optionalInt64(o, "page").value_or(0);
    b.y = requireNumber(o, "y");
    b.height = requireNumber(o, "height");
    b.offsetX = optionalNumber(o, "offsetX").value_or(0);
    b.collapsed = json::optionalBool(o, "collapsed").value_or(false);
    return b;
}

// ---------------------------------------------------------------------------
// NotebookUsage

std::string NotebookUsage::Limit::title() const {
    // Known names get fixed wording. Others are made readable below, so a limit with a new name
    // still has a title.
    if (name == "five_hour") return "These 5 hours";
    if (name == "seven_day") return "This week";
    if (name == "seven_day_opus") return "This week, Opus";
    if (name == "seven_day_sonnet") return "This week, Sonnet";

    std::u32string chars = text::decodeUTF8(name);
    std::string out;
    out.reserve(name.size());
    bool startOfWord = true;
    for (char32_t c : chars) {
        // The underscore becomes a blank first, so the next test sees it as the end of a word:
        // "daily_GPU" comes out as "Daily Gpu".
        if (c == U'_') c = U' ';
        if (text::isWhiteSpaceOrLineBreak(c)) {
            startOfWord = true;
            text::appendUTF8(out, c);
            continue;
        }
        // Maps one code point to one code point, so a letter whose capital form needs two, such as
        // the German sharp s, stays as it is.
        UChar32 mapped = startOfWord ? u_toupper(static_cast<UChar32>(c))
                                     : u_tolower(static_cast<UChar32>(c));
        text::appendUTF8(out, static_cast<char32_t>(mapped));
        startOfWord = false;
    }
    return out;
}

Json NotebookUsage::Limit::toJSON() const {
    Json o = Json::object();
    o["name"] = name;
    o["used"] = finite(used, "used");
    if (resetsAt) o["resetsAt"] = finite(*resetsAt, "resetsAt");
    return o;
}

NotebookUsage::Limit NotebookUsage::Limit::fromJSON(const Json& value) {
    const Json& o = json::requireObject(value, "limit");
    Limit l;
    l.name = json::requireString(o, "name");
    l.used = requireNumber(o, "used");
    l.resetsAt = optionalNumber(o, "resetsAt");
    return l;
}

std::optional<double> NotebookUsage::contextFraction() const {
    // Without a window there is no fraction to give; this also keeps zero out of the division
    // below.
    if (contextWindow < 1) return std::nullopt;
    // The casts come before the division, as whole numbers would give 0 for 50000 of 200000
    // instead of 0.25. More tokens than the window holds still show as 1.
    return std::min(1.0, static_cast<double>(contextTokens) / static_cast<double>(contextWindow));
}

Json NotebookUsage::toJSON() const {
    Json o = Json::object();
    o["contextTokens"] = contextTokens;
    o["contextWindow"] = contextWindow;
    o["outputTokens"] = outputTokens;
    o["durationMs"] = durationMs;
    o["steps"] = steps;
    o["model"] = model;
    o["limits"] = writeList(limits);
    o["at"] = finite(at, "at");
    return o;
}

NotebookUsage NotebookUsage::fromJSON(const Json& value) {
    const Json& o = json::requireObject(value, "usage");
    NotebookUsage u;
    u.contextTokens = json::requireInt64(o, "contextTokens");
    u.contextWindow = json::requireInt64(o, "contextWindow");
    u.outputTokens = json::requireInt64(o, "outputTokens");
    u.durationMs = json::requireInt64(o, "durationMs");
    u.steps = json::requireInt64(o, "steps");
    u.model = json::requireString(o, "model");
    // readList takes a missing list as empty, so this call is what makes the member required.
    json::requireArray(o, "limits");
    u.limits = readList<Limit>(o, "limits");
    u.at = requireNumber(o, "at");
    return u;
}

// ---------------------------------------------------------------------------
// HostConfig

Json HostConfig::toJSON() const {
    Json o = Json::object();
    o["id"] = id.uuidString();
    o["name"] = name;
    o["baseURL"] = baseURL;
    o["lastEventID"] = lastEventID;
    return o;
}

HostConfig HostConfig::fromJSON(const Json& value) {
    const Json& o = json::requireObject(value, "host");
    HostConfig h;
    h.id = requireUUID(o, "id");
    h.name = json::requireString(o, "name");
    h.baseURL = json::requireString(o, "baseURL");
    // An empty address is refused like a missing one.
    if (h.baseURL.empty()) throw JSONError("baseURL is empty");
    h.lastEventID = json::requireInt64(o, "lastEventID");
    return h;
}

// ---------------------------------------------------------------------------
// Notebook: construction and JSON

Notebook::Notebook(std::string id_, std::string title_, UUID hostID_, std::string folder_,
                   double createdAt_)
    : id(std::move(id_)),
      title(std::move(title_)),
      hostID(hostID_),
      folder(std::move(folder_)),
      createdAt(createdAt_),
      updatedAt(createdAt_) {}

std::string Notebook::newID() { return newPrefixedID("nb_"); }

Json Notebook::toJSON() const {
    Json o = Json::object();
    o["id"] = id;
    o["title"] = title;
    o["hostID"] = hostID.uuidString();
    o["folder"] = folder;
    o["createdAt"] = finite(createdAt, "createdAt");
    o["updatedAt"] = finite(updatedAt, "updatedAt");
    o["revision"] = revision;
    o["registered"] = registered;
    if (sessionID) o["sessionID"] = *sessionID;
    o["requests"] = writeList(requests);
    o["replies"] = writeList(replies);
    if (lastAskAt) o["lastAskAt"] = finite(*lastAskAt, "lastAskAt");
    o["pageCount"] = pageCount;
    Json map = Json::object();
    // JSON keys are strings, so page numbers are written in decimal, page 3 as "3", and fromJSON
    // parses them back.
    for (const auto& [page, transcript] : transcripts) map[std::to_string(page)] = transcript;
    o["transcripts"] = std::move(map);
    o["backedUp"] = backedUp;
    if (usage) o["usage"] = usage->toJSON();
    Json marks = Json::array();
    for (const auto& mark : removedMarks) marks.push_back(mark);
    o["removedMarks"] = std::move(marks);
    o["marksMissed"] = marksMissed;
    return o;
}

// Reads the whole notebook or throws. Id, title, hostID, folder and createdAt are required; the
// rest may be missing.
Notebook Notebook::fromJSON(const Json& value) {
    const Json& o = json::requireObject(value, "notebook");
    Notebook n;
    n.id = json::requireString(o, "id");
    n.title = json::requireString(o, "title");
    n.hostID = requireUUID(o, "hostID");
    n.folder = json::requireString(o, "folder");
    n.createdAt = requireNumber(o, "createdAt");
    // createdAt must be read before this line, since it stands in for a missing updatedAt.
    n.updatedAt = optionalNumber(o, "updatedAt").value_or(n.createdAt);
    n.revision = json::optionalInt64(o, "revision").value_or(0);
    n.registered = json::optionalBool(o, "registered").value_or(false);
    n.sessionID = json::optionalString(o, "sessionID");
    n.requests = readList<AskRequest>(o, "requests");
    n.replies = readList<ReplyBlock>(o, "replies");
    n.lastAskAt = optionalNumber(o, "lastAskAt");
    int64_t pages = json::optionalInt64(o, "pageCount").value_or(1);
    // A notebook has at least one page, so a missing, zero or negative count becomes 1.
    // canRemovePage keeps the same rule later on.
    n.pageCount = pages >= 2 ? pages : 1;

    if (const Json* map = json::optionalMember(o, "transcripts")) {
        if (!map->is_object()) throw JSONError("transcripts is not an object");
        for (const auto& [key, text] : map->items()) {
            // The number is not compared with pageCount: a transcript beyond the last page is
            // kept, and firstPage passes over it.
            auto page = text::parseInt64(key);
            if (!page) throw JSONError("transcripts key is not an integer: " + key);
            auto transcript = json::asString(text);
            if (!transcript) throw JSONError("transcript of page " + key + " is not a string");
            n.transcripts[*page] = std::move(*transcript);
        }
    }

    // Missing means already backed up, unlike registered above, which is false when missing.
    n.backedUp = json::optionalBool(o, "backedUp").value_or(true);

    // The one member whose failure leaves the rest of the document readable.
    if (const Json* member = json::optionalMember(o, "usage")) {
        try {
            n.usage = NotebookUsage::fromJSON(*member);
        } catch (const JSONError&) {
            n.usage.reset();
        } catch (const nlohmann::json::exception&) {
            n.usage.reset();
        }
    }

    if (const Json* marks = optionalArray(o, "removedMarks")) {
        for (const Json& mark : *marks) {
            auto text = json::asString(mark);
            if (!text) throw JSONError("removedMarks holds a value that is not a string");
            // Kept as a set, so a repeated string is stored once.
            n.removedMarks.insert(std::move(*text));
        }
    }
    n.marksMissed = json::optionalInt64(o, "marksMissed").value_or(0);
    return n;
}

// Throws JSONError when any number to be written is not finite, so nothing is returned for a
// notebook that could not be read back.
std::string Notebook::encode() const { return json::dump(toJSON()); }

Notebook Notebook::decodeOrThrow(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) throw JSONError("not JSON");
    // Errors of the JSON library are passed on as JSONError, so a caller has one type to catch for
    // a bad document.
    try {
        return fromJSON(*value);
    } catch (const nlohmann::json::exception& e) {
        throw JSONError(e.what());
    }
}

// Everything is caught because the function is noexcept and an exception leaving it would end the
// program. Callers that need the reason use decodeOrThrow.
std::optional<Notebook> Notebook::decode(std::string_view bytes) noexcept {
    try {
        return decodeOrThrow(bytes);
    } catch (...) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Search

namespace {

constexpr std::string_view capitalIWithDot = "\xC4\xB0";          // U+0130
constexpr std::string_view smallIWithDot = "i\xCC\x87";           // U+0069 U+0307

// Composes the text, so that e followed by a combining acute equals the single letter. Text
// already composed is returned as it came, and so is the input when ICU fails, which leaves search
// working on plain text.
std::string nfc(std::string text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return text;
    // Must be cleared, because ICU calls do nothing when handed a status that already holds an
    // error.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
    return U_SUCCESS(status) ? out : text;
}

// Lower-cased and composed, so canonically equivalent texts compare equal.
std::string searchForm(std::string_view text) { return nfc(lowercasedForSearch(text)); }

// A searched text: a word matches only where it starts and ends on character
// boundaries, so "x" does not match inside "x" + combining circumflex.
// Boundaries are asked of the break iterator only at candidate matches, and
// only where the bytes around them are not plain ASCII.
class SearchText {
public:
    // Uses the same form as searchWords. If one side were folded differently, equal words would no
    // longer meet.
    explicit SearchText(std::string_view raw) : text_(searchForm(raw)) {}
    ~SearchText() {
        // The handle stays null when no match ever needed the break iterator.
        if (text_handle_) utext_close(text_handle_);
    }
    // The break iterator points into text_, so the object stays where it is.
    SearchText(const SearchText&) = delete;
    SearchText& operator=(const SearchText&) = delete;

    bool contains(std::string_view word) {
        // After a refused match the search goes on one byte further, so a later or overlapping one
        // is still found. Words come from searchWords, which gives no empty ones.
        for (size_t at = text_.find(word); at != std::string::npos; at = text_.find(word, at + 1)) {
            if (isBoundary(at) && isBoundary(at + word.size())) return true;
        }
        return false;
    }

private:
    bool isBoundary(size_t offset) {
        // Both ends of the text are boundaries. Leaving here also keeps the two reads below inside
        // the text.
        if (offset == 0 || offset == text_.size()) return true;
        char before = text_[offset - 1];
        char after = text_[offset];
        // Between two ASCII characters only CR LF holds together; a following
        // non-ASCII byte may be a combining mark, so it goes to ICU.
        if (bytes::isASCII(before) && bytes::isASCII(after)) return !(before == '\r' && after == '\n');
        // Opened at the first match that needs it and used again for later words, so a text of
        // plain ASCII never pays for it.
        if (!breaks_) {
            UErrorCode status = U_ZERO_ERROR;
            breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            text_handle_ = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
            if (U_FAILURE(status) || !breaks_) return false;
            breaks_->setText(text_handle_, status);
            if (U_FAILURE(status)) return false;
        }
        // The text was opened as UTF-8, so ICU counts in bytes here and the offset from find() can
        // be passed on unchanged.
        return breaks_->isBoundary(static_cast<int32_t>(offset));
    }

    std::string text_;
    std::unique_ptr<icu::BreakIterator> breaks_;
    UText* text_handle_ = nullptr;
};

// Split at every character that is exactly a blank or a line feed; CR LF is
// one character and does not split, nor does a tab.
std::vector<std::string> searchWords(std::string_view query) {
    // The whole query is folded before it is split, so the words come out in the form SearchText
    // holds.
    std::string lowered = searchForm(query);
    std::vector<size_t> bounds = text::characterBoundaries(lowered);
    std::vector<std::string> words;
    std::string current;
    // Each character lies between two neighbouring offsets, so the loop stops one before the last.
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::string_view character(lowered.data() + bounds[i], bounds[i + 1] - bounds[i]);
        if (character == " " || character == "\n") {
            // The test keeps a run of blanks from making empty words: "Foo  bar" gives "foo" and
            // "bar".
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has no promised content, so it is emptied before the next word.
            current.clear();
        } else {
            current.append(character);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Puts a line feed before every piece but the first, so the end of one piece and the start of the
// next do not run together into one word.
void appendLine(std::string& joined, bool& first, std::string_view piece) {
    if (!first) joined.push_back('\n');
    joined.append(piece);
    first = false;
}

}  // namespace

std::string lowercasedForSearch(std::string_view text) {
    // Per code point with the full mapping: only U+0130 lowers to two code
    // points; everything else follows the simple mapping. Runs of ASCII are
    // lowered here; runs of other code points go to ICU.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        // Every byte of a non-ASCII character in UTF-8 is 0x80 or above, so cutting runs at this
        // value never splits a character.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i) {
                char c = text[i];
                out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            }
            continue;
        }
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) ++i;
        std::string_view run = text.substr(start, i - start);
        size_t from = 0;
        // The pieces between the dotted capitals are lowered by ICU, and each capital is replaced
        // by hand with i and a combining dot.
        for (size_t at = run.find(capitalIWithDot); at != std::string_view::npos;
             at = run.find(capitalIWithDot, from)) {
            out += text::lowercaseCodePoints(run.substr(from, at - from));
            out += smallIWithDot;
            from = at + capitalIWithDot.size();
        }
        // The rest after the last dotted capital, or the whole run when it has none.
        out += text::lowercaseCodePoints(run.substr(from));
    }
    return out;
}

// Each word has to occur somewhere, but not all in the same place: one may be in the title and
// another in a reply. Order does not matter.
bool Notebook::matches(std::string_view query) const {
    std::vector<std::string> words = searchWords(query);
    // A query of nothing but blanks filters nothing out.
    if (words.empty()) return true;
    std::string joined;
    bool first = true;
    appendLine(joined, first, title);
    appendLine(joined, first, folder);
    for (const auto& [page, transcript] : transcripts) appendLine(joined, first, transcript);
    for (const auto& block : replies) appendLine(joined, first, block.markdown);
    SearchText haystack(joined);
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& word) { return haystack.contains(word); });
}

// The page to open for a query. Title and folder are not looked at here, so a notebook can match
// and still give no page.
std::optional<int64_t> Notebook::firstPage(std::string_view matching) const {
    std::vector<std::string> words = searchWords(matching);
    if (words.empty()) return std::nullopt;
    // Only pages with a transcript or a block can hold a word, so pages are
    // visited by their content rather than by counting up to pageCount.
    std::map<int64_t, std::string> texts;
    for (const auto& [page, transcript] : transcripts) {
        // Transcripts and blocks that name a page outside 0 to pageCount - 1 are passed over, so
        // the result is a page that exists.
        if (page >= 0 && page < pageCount) texts[page] = transcript;
    }
    for (const auto& block : replies) {
        if (block.page < 0 || block.page >= pageCount) continue;
        // Creates an empty entry when the page has no transcript, so pages with replies only are
        // searched too.
        std::string& text = texts[block.page];
        text.push_back('\n');  // after the transcript, which may be empty
        text.append(block.markdown);
    }
    std::vector<std::pair<int64_t, std::unique_ptr<SearchText>>> pages;
    // SearchText can be neither copied nor moved, hence the pointers. The map runs in rising
    // order, which makes the first hit in the loops below the lowest page.
    for (const auto& [page, text] : texts) pages.emplace_back(page, std::make_unique<SearchText>(text));

    // Plain loops: clang before 16 refuses structured bindings captured by lambdas.
    for (auto& entry : pages) {
        SearchText& text = *entry.second;
        // A page with all words wins over an earlier one with only some. For "red boat", with
        // "red" on page 0 and both words on page 2, the result is 2.
        if (std::all_of(words.begin(), words.end(), [&](const std::string& word) { return text.contains(word); })) {
            return entry.first;
        }
    }
    // Reached only when no page holds all the words; then the first page with any one of them is
    // enough.
    for (auto& entry : pages) {
        SearchText& text = *entry.second;
        if (std::any_of(words.begin(), words.end(), [&](const std::string& word) { return text.contains(word); })) {
            return entry.first;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Notebook: queries

std::optional<AskRequest> Notebook::currentRequest() const {
    // From the back, so the request added last comes first. Failed and unknown ones still count as
    // current until dismissed. The caller gets a copy, and changing it does not change the
    // notebook.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (it->dismissed || it->state == RequestState::answered) continue;
        return *it;
    }
    return std::nullopt;
}

// A saved request blocks as well, although isInFlight leaves it out; a failed or unknown one does
// not. Only the request that currentRequest picks is considered.
bool Notebook::blocksAsking() const {
    auto current = currentRequest();
    return current && (current->state == RequestState::saved || isInFlight(current->state));
}

// Copies, in the order the replies were added, not by their height on the page.
std::vector<ReplyBlock> Notebook::repliesOn(int64_t page) const {
    std::vector<ReplyBlock> out;
    for (const auto& block : replies) {
        if (block.page == page) out.push_back(block);
    }
    return out;
}

double Notebook::repliesBottom(int64_t page) const {
    // Empty until the first block is seen, so a page whose blocks all end above 0 reports its real
    // bottom. A page without blocks gives 0.
    std::optional<double> bottom;
    for (const auto& block : replies) {
        if (block.page != page) continue;
        double maxY = block.maxY();
        if (!bottom || maxY > *bottom) bottom = maxY;
    }
    return bottom.value_or(0);
}

int64_t Notebook::page(std::string_view forRequest) const {
    for (const auto& request : requests) {
        if (request.id == forRequest) return request.page;
    }
    // An unknown id gives 0, which a caller cannot tell from a request on the first page.
    return 0;
}

// The last remaining page stays, and so does a page with a request in flight, whose answer would
// lose its place. A request that is only saved does not hold the page; removePage deletes it along
// with it.
bool Notebook::canRemovePage(int64_t i) const {
    if (pageCount < 2 || i < 0 || i >= pageCount) return false;
    return std::none_of(requests.begin(), requests.end(), [&](const AskRequest& request) {
        return request.page == i && isInFlight(request.state);
    });
}

bool Notebook::hasReply(std::string_view requestID, int64_t seq) const {
    return std::any_of(replies.begin(), replies.end(), [&](const ReplyBlock& block) {
        return block.requestID == requestID && block.seq == seq;
    });
}

// ---------------------------------------------------------------------------
// Notebook: changes

int64_t Notebook::addPage() {
    // Pages count from 0, so the old count is the new page's number: with three pages this returns
    // 3 and the count becomes 4.
    int64_t added = pageCount;
    pageCount += 1;
    updatedAt = nowSince2001();
    return added;
}

// Moves what starts at or under a height on one page, down for a positive amount and up for a
// negative one. Only starting positions change; an item that begins above the line stays, even if
// it reaches past it.
void Notebook::insertSpace(int64_t page, double below, double by) {
    if (by == 0) return;
    // Half a point of slack, so an item meant to start exactly at the line still moves after
    // rounding: with below 100, one at 99.7 goes along.
    const double threshold = below - 0.5;
    // NaN compares false, so a NaN position stays and a NaN sum becomes 0.
    auto moved = [&](double value) {
        if (!(value >= threshold)) return value;
        double sum = value + by;
        // Moving up stops at the top of the page: 30 moved by -50 becomes 0.
        return sum >= 0 ? sum : 0.0;
    };
    for (auto& block : replies) {
        if (block.page == page) block.y = moved(block.y);
    }
    for (auto& request : requests) {
        if (request.page != page) continue;
        request.region.y = moved(request.region.y);
        // The region and the ghost position are tested separately, so one can move while the other
        // stays.
        if (request.ghostY) request.ghostY = moved(*request.ghostY);
    }
    updatedAt = nowSince2001();
}

bool Notebook::removePage(int64_t i) {
    // Tested before anything changes, so a refusal leaves the notebook whole.
    if (!canRemovePage(i)) return false;
    // Deleting has to come before renumbering. The other way round, the content of page i + 1
    // would take the number i and be deleted too.
    std::erase_if(replies, [&](const ReplyBlock& block) { return block.page == i; });
    std::erase_if(requests, [&](const AskRequest& request) { return request.page == i; });
    for (auto& block : replies) {
        // Closes the gap: when page 1 goes, page 2 becomes 1 and page 3 becomes 2.
        if (block.page > i) block.page -= 1;
    }
    for (auto& request : requests) {
        if (request.page > i) request.page -= 1;
    }
    // Keys of a map cannot be changed in place, so a new one is built. The transcript of page i
    // matches neither branch and is left behind.
    std::map<int64_t, std::string> rebuilt;
    for (auto& [page, transcript] : transcripts) {
        if (page < i) rebuilt[page] = std::move(transcript);
        else if (page > i) rebuilt[page - 1] = std::move(transcript);
    }
    transcripts = std::move(rebuilt);
    pageCount -= 1;
    updatedAt = nowSince2001();
    return true;
}

// Returns true only when something changed, so a caller can tell whether there is anything to
// save.
bool Notebook::setState(std::string_view requestID, RequestState state,
                        std::optional<std::string> detail) {
    auto it = std::find_if(requests.begin(), requests.end(),
                           [&](const AskRequest& request) { return request.id == requestID; });
    if (it == requests.end()) return false;
    // Answered is final: a late report of an earlier stage cannot undo it. Its detail may still
    // change.
    if (it->state == RequestState::answered && state != RequestState::answered) return false;
    // The same report twice changes nothing and leaves updatedAt alone.
    if (it->state == state && it->detail == detail) return false;
    it->state = state;
    it->detail = std::move(detail);
    // A request on its way again is brought back even if it had been dismissed, so that
    // currentRequest sees it.
    if (isInFlight(state)) it->dismissed = false;
    updatedAt = nowSince2001();
    return true;
}

bool Notebook::addReply(const ReplyBlock& block) {
    // A block that arrives twice is kept once. The first one stays, even if the second has other
    // text.
    if (hasReply(block.requestID, block.seq)) return false;
    replies.push_back(block);
    updatedAt = nowSince2001();
    return true;
}

}  // namespace scrivlet

// ---------------------------------------------------------------------------
// Hashing

namespace {

// Mixes in one value at a time. The result depends on the order, so swapping two unequal fields
// normally gives another hash.
void combine(size_t& seed, size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

size_t hashDouble(double value) { return std::hash<double>{}(value == 0 ? 0.0 : value); }

template <typename T>
size_t hashOf(const T& value) {
    return std::hash<T>{}(value);
}

template <typename T>
size_t hashOptional(const std::optional<T>& value) {
    // The added 1 keeps an empty optional apart from a value whose own hash is 0.
    return value ? hashOf(*value) + 1 : 0;
}

// Separate from hashOptional so that the value passes through hashDouble and both zeros hash
// alike.
size_t hashOptionalDouble(const std::optional<double>& value) {
    return value ? hashDouble(*value) + 1 : 0;
}

template <typename T>
size_t hashList(const std::vector<T>& items) {
    // Starts from the length, so lists of different size begin differently.
    size_t seed = items.size();
    for (const T& item : items) combine(seed, hashOf(item));
    return seed;
}

}  // namespace

// Here and below, equal values must hash alike: a field that equality ignores must not be mixed
// in, while leaving one out would only cause more collisions.
size_t std::hash<scrivlet::PageRect>::operator()(const scrivlet::PageRect& r) const noexcept {
    size_t seed = 0;
    combine(seed, hashDouble(r.x));
    combine(seed, hashDouble(r.y));
    combine(seed, hashDouble(r.width));
    combine(seed, hashDouble(r.height));
    return seed;
}

size_t std::hash<scrivlet::UUID>::operator()(const scrivlet::UUID& u) const noexcept {
    size_t seed = 0;
    for (uint8_t byte : u.bytes()) combine(seed, byte);
    return seed;
}

size_t std::hash<scrivlet::AskRequest>::operator()(const scrivlet::AskRequest& r) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(r.id));
    combine(seed, hashOf(r.revision));
    combine(seed, hashOf(r.page));
    combine(seed, hashOf(r.mode));
    combine(seed, hashOf(r.state));
    combine(seed, hashOptional(r.detail));
    combine(seed, hashDouble(r.createdAt));
    combine(seed, hashOf(r.region));
    combine(seed, hashOf(r.selection));
    combine(seed, hashOf(r.dismissed));
    combine(seed, hashOf(r.context));
    combine(seed, hashOptionalDouble(r.ghostY));
    return seed;
}

size_t std::hash<scrivlet::ReplyBlock>::operator()(const scrivlet::ReplyBlock& b) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(b.requestID));
    combine(seed, hashOf(b.seq));
    combine(seed, hashOf(b.markdown));
    combine(seed, hashOf(b.final));
    combine(seed, hashOf(b.page));
    combine(seed, hashDouble(b.y));
    combine(seed, hashDouble(b.height));
    combine(seed, hashDouble(b.offsetX));
    combine(seed, hashOf(b.collapsed));
    return seed;
}

size_t std::hash<scrivlet::NotebookUsage::Limit>::operator()(
    const scrivlet::NotebookUsage::Limit& l) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(l.name));
    combine(seed, hashDouble(l.used));
    combine(seed, hashOptionalDouble(l.resetsAt));
    return seed;
}

size_t std::hash<scrivlet::NotebookUsage>::operator()(const scrivlet::NotebookUsage& u) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(u.contextTokens));
    combine(seed, hashOf(u.contextWindow));
    combine(seed, hashOf(u.outputTokens));
    combine(seed, hashOf(u.durationMs));
    combine(seed, hashOf(u.steps));
    combine(seed, hashOf(u.model));
    combine(seed, hashList(u.limits));
    combine(seed, hashDouble(u.at));
    return seed;
}

size_t std::hash<scrivlet::HostConfig>::operator()(const scrivlet::HostConfig& h) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(h.id));
    combine(seed, hashOf(h.name));
    combine(seed, hashOf(h.baseURL));
    combine(seed, hashOf(h.lastEventID));
    return seed;
}

// Goes through all transcripts, requests and replies, so the cost grows with the size of the
// notebook.
size_t std::hash<scrivlet::Notebook>::operator()(const scrivlet::Notebook& n) const noexcept {
    size_t seed = 0;
    combine(seed, hashOf(n.id));
    combine(seed, hashOf(n.title));
    combine(seed, hashOf(n.hostID));
    combine(seed, hashOf(n.folder));
    combine(seed, hashDouble(n.createdAt));
    combine(seed, hashDouble(n.updatedAt));
    combine(seed, hashOf(n.revision));
    combine(seed, hashOf(n.registered));
    combine(seed, hashOptional(n.sessionID));
    combine(seed, hashList(n.requests));
    combine(seed, hashList(n.replies));
    combine(seed, hashOptionalDouble(n.lastAskAt));
    combine(seed, hashOf(n.pageCount));
    // The map and the set are ordered containers, so equal values iterate alike.
    size_t map = n.transcripts.size();
    // The transcripts get a seed of their own, started from their number, which is then mixed in
    // as a single value; the removed marks below do the same.
    for (const auto& [page, transcript] : n.transcripts) {
        combine(map, hashOf(page));
        combine(map, hashOf(transcript));
    }
    combine(seed, map);
    combine(seed, hashOf(n.backedUp));
    combine(seed, hashOptional(n.usage));
    size_t marks = n.removedMarks.size();
    for (const auto& mark : n.removedMarks) combine(marks, hashOf(mark));
    combine(seed, marks);
    combine(seed, hashOf(n.marksMissed));
    return seed;
}
