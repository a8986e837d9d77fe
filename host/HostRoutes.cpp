// The API's routes: pairing, diagnostics, notebooks, requests and submissions.

#include "host/Folders.h"
#include "host/Host.h"
#include "host/HostRouteTexts.h"
#include "host/Rules.h"
#include "platform/Files.h"
#include "platform/JSON.h"
#include "platform/Text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace scrivlet {

using namespace routes;

namespace {

// The body limits count bytes, while the label and context limits count characters as
// text::characterPrefix cuts them, so a label of 80 characters may take more than 80 bytes.
// kMaxSide is in pixels and holds for width and height alike.
constexpr size_t kNotebookBodyLimit = 4'096;
constexpr size_t kReportLimit = 32'768;
// Two thresholds keep the trimming rare: a file above 1,000,000 bytes drops to its last 500,000,
// and then about half a million bytes of reports fit before the next cut.
constexpr size_t kDiagnosticsKeepAbove = 1'000'000;
constexpr size_t kDiagnosticsTail = 500'000;
constexpr size_t kLabelCharacters = 80;
constexpr size_t kContextCharacters = 400;
constexpr uint32_t kMaxSide = 8'192;

// The eight bytes that open every PNG. They are unsigned because 0x89 does not fit a signed char.
constexpr std::array<unsigned char, 8> kPNGMagic = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A missing member and one of another type look the same to the caller, so its value_or default
// covers both: a label sent as the number 5 pairs as "iPad".
std::optional<std::string> stringMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A JSON object of at most limit bytes, or nothing.
std::optional<Json> smallJSONObject(std::string_view body, size_t limit) {
    // Size is tested before parsing, so an oversized body costs no parse. A body of exactly limit
    // bytes passes. Too large, malformed and not an object all come back empty, and both callers
    // answer them with the same bad_json.
    if (body.size() > limit) return std::nullopt;
    auto value = json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// Six characters, each a number of any script (its first code point has a numeric type).
bool isSixNumericCharacters(std::string_view code) {
    // The boundaries include the start and the end, so six characters give seven: "123456" yields
    // 0 to 6. Each neighbouring pair then encloses one character, however many bytes it takes.
    std::vector<size_t> bounds = text::characterBoundaries(code);
    if (bounds.size() != 7) return false;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::u32string scalars = text::decodeUTF8(code.substr(bounds[i], bounds[i + 1] - bounds[i]));
        // front() below needs at least one code point.
        if (scalars.empty()) return false;
        if (u_getIntPropertyValue(static_cast<UChar32>(scalars.front()), UCHAR_NUMERIC_TYPE) == U_NT_NONE) {
            return false;
        }
    }
    return true;
}

// Strips slashes at both ends and keeps those inside: "/work/app/" becomes "work/app", and "/" or
// "///" becomes "". Once begin is found, a last non-slash exists too, so end needs no check.
std::string trimSlashes(std::string folder) {
    size_t begin = folder.find_first_not_of('/');
    if (begin == std::string::npos) return "";
    size_t end = folder.find_last_not_of('/');
    return folder.substr(begin, end - begin + 1);
}

// The caller must make sure that four bytes exist from offset on. The cast to unsigned char keeps
// a byte of 0x80 or more from being sign-extended over the higher bits. Bytes 00 00 04 00 give
// 1024.
uint32_t bigEndian32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

Json replyEntry(const HostReply& reply) {
    return Json{{"request_id", reply.requestID},
                {"seq", reply.seq},
                {"markdown", reply.markdown},
                {"final", reply.final},
                {"created_at", reply.createdAt}};
}

}  // namespace

// ---------------------------------------------------------------- small routes

void ScrivletHost::pairRoute(const HTTPRequest& request, HTTPResponder& responder) {
    // admitsBody has compared the announced length with this same limit; here the bytes that
    // really arrived are measured, which also covers a request without a content-length.
    auto body = smallJSONObject(request.body, kPairBodyLimit);
    if (!body) return responder.error(400, "bad_json", kBadJSON);
    // A missing code turns into an empty string, which the six-character check refuses as
    // bad_code.
    const std::string code = text::trimSpacesAndTabs(stringMember(*body, "code").value_or(""));
    const std::string label = text::characterPrefix(stringMember(*body, "label").value_or("iPad"), kLabelCharacters);
    if (!isSixNumericCharacters(code)) {
        return responder.error(400, "bad_code", "Pairing code must be six digits.");
    }
    // Only a code of the right form reaches the store. An empty result gets one answer, whether
    // the code was wrong or had expired.
    auto token = store_->redeemPairingCode(code, label);
    if (!token) {
        return responder.error(401, "pairing_failed",
                               "That pairing code is wrong or has expired. Ask the Mac for a new one.");
    }
    responder.json(200, Json{{"token", *token}});
}

std::string ScrivletHost::internetTime(int64_t millis) {
    // Division rounds toward zero, so a time before 1970 with a fraction of a second must go one
    // second lower: -1 ms gives 0, then -1, which prints as 1969-12-31T23:59:59Z. -1000 ms has no
    // remainder and stays at -1.
    int64_t seconds = millis / 1000;
    if (millis % 1000 < 0) --seconds;
    const auto stamp = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char buffer[64];
    // gmtime_r fills the local parts instead of a shared static buffer. It returns null when the
    // year does not fit, and then the epoch stands in, so callers always get a well-formed time.
    if (gmtime_r(&stamp, &parts) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return "1970-01-01T00:00:00Z";
    }
    return buffer;
}

void ScrivletHost::diagnosticsRoute(const HTTPRequest& request, HTTPResponder& responder) {
    const std::string& report = request.body;
    // These checks come before the file is touched, so a refused report leaves it as it was.
    // Exactly 32,768 bytes is still accepted.
    if (report.size() > kReportLimit || report.empty() || !text::isValidUTF8(report)) {
        return responder.error(400, "bad_report", "A report is up to 32 KB of text.");
    }
    const std::string path = files::join(config_.dataDir, kDiagnosticsFileName);
    std::string content;
    try {
        // No file yet means empty content. A file that cannot be read counts as empty too, so the
        // write below puts this report alone in its place.
        content = files::readAllIfPresent(path).value_or("");
    } catch (const files::FileError&) {
        content.clear();
    }
    // The cut is made before the new report is added, so the newest one is always written whole.
    // It counts bytes, so the oldest kept entry may begin in the middle of a line.
    if (content.size() > kDiagnosticsKeepAbove) content.erase(0, content.size() - kDiagnosticsTail);
    content.append("=== ").append(internetTime(store_->now())).append("\n").append(report).append("\n");
    try {
        // The whole file is rewritten because trimming changes its start. Mode 0600 lets only the
        // file's owner read it.
        files::writeAtomic(path, content, 0600);
    } catch (const std::exception&) {
        // The tablet's report is best effort: it gets its answer either way.
    }
    responder.json(200, Json{{"ok", true}});
}

// ---------------------------------------------------------------- notebooks and requests

Json ScrivletHost::replyEntries(const std::string& requestID) {
    // Starting from an array makes a request without replies answer [] and not null.
    Json entries = Json::array();
    for (const HostReply& reply : store_->replies(requestID)) entries.push_back(replyEntry(reply));
    return entries;
}

void ScrivletHost::readNotebookRoute(HTTPResponder& responder, const std::string& id) {
    // The route table has already checked the id against the id rule, so only its existence is
    // open here.
    auto notebook = store_->notebook(id);
    if (!notebook) return responder.error(404, "not_found", "No such notebook on this host.");
    responder.json(200, Json{{"notebook", notebook->json()}});
}

void ScrivletHost::registerNotebookRoute(const HTTPRequest& request, HTTPResponder& responder, const std::string& id) {
    auto body = smallJSONObject(request.body, kNotebookBodyLimit);
    if (!body) return responder.error(400, "bad_json", kBadJSON);
    // Trimming comes before the comparison with the stored folder, so "/app/" and "app" count as
    // the same registration.
    const std::string folder = trimSlashes(stringMember(*body, "folder").value_or(""));
    const std::string engine = stringMember(*body, "engine").value_or("headless");
    if (engine != "headless") return responder.error(400, "bad_engine", R"(engine must be "headless".)");
    // This runs for a repeated registration as well, so a folder that no longer resolves is
    // refused even when nothing would change.
    if (!resolveFolder(config_.codingRoot, folder)) {
        return responder.error(400, "bad_folder", "That folder does not exist inside the coding folder on this Mac.");
    }

    auto existing = store_->notebook(id);
    // An unchanged registration succeeds without a write. It must come before the conversation
    // check, or a tablet repeating its PUT for a notebook in use would get a 409.
    if (existing && existing->folder == folder && existing->engine == engine) {
        return responder.json(200, Json{{"notebook", existing->json()}});
    }
    // Once a notebook has submissions, its folder and engine are fixed; without any, it may still
    // move.
    if (existing && store_->hasSubmissions(id)) {
        return responder.error(
            409, "notebook_in_use",
            "This notebook already has a conversation. Start a new notebook for a different folder.");
    }
    // Caught here so that a failed save gets its own message instead of the dispatcher's general
    // one. A move answers 200, a new notebook 201.
    try {
        if (existing) {
            HostNotebook moved = store_->moveNotebook(id, folder, engine);
            return responder.json(200, Json{{"notebook", moved.json()}});
        }
        HostNotebook created = store_->createNotebook(id, folder, engine);
        return responder.json(201, Json{{"notebook", created.json()}});
    } catch (const std::exception&) {
        return responder.error(500, "internal", "The host could not save the notebook.");
    }
}

void ScrivletHost::readRequestRoute(HTTPResponder& responder, const std::string& id) {
    auto submission = store_->submission(id);
    if (!submission) return responder.error(404, "not_found", kNoSuchRequest);
    responder.json(200, Json{{"request", submission->json()}, {"replies", replyEntries(id)}});
}

void ScrivletHost::retryRoute(HTTPResponder& responder, const std::string& id) {
    RetryResult result = hub_->retry(id);
    // Each case must either set status or return, since a null pointer must not reach the JSON
    // below. A new kind needs one or the other.
    const char* status = nullptr;
    switch (result.kind) {
        case RetryResult::Kind::resent: status = "resent"; break;
        case RetryResult::Kind::alreadyAnswered: status = "already_answered"; break;
        case RetryResult::Kind::inProgress: status = "in_progress"; break;
        case RetryResult::Kind::busy:
            return responder.error(409, "busy", "Claude is still working on another question from this notebook.");
        case RetryResult::Kind::notFound: return responder.error(404, "not_found", kNoSuchRequest);
        case RetryResult::Kind::engineUnavailable:
            return responder.error(503, "engine_unavailable",
                                   "Claude Code cannot be reached for this notebook right now.");
        case RetryResult::Kind::snapshotPruned:
            return responder.error(410, "snapshot_pruned",
                                   "This page's picture is no longer kept. Ask again from the iPad.");
    }
    // Without a submission the member is an empty object, so "request" is present in every 200
    // answer. The replies are read after the retry and show the store as it then stands.
    Json submission = result.submission ? result.submission->json() : Json::object();
    responder.json(200, Json{{"status", status}, {"request", std::move(submission)}, {"replies", replyEntries(id)}});
}

void ScrivletHost::cancelRoute(HTTPResponder& responder, const std::string& id) {
    auto cancelled = hub_->cancel(id);
    if (!cancelled) return responder.error(404, "not_found", kNoSuchRequest);
    responder.json(200, Json{{"request", cancelled->json()}});
}

// ---------------------------------------------------------------- submissions

std::optional<std::tuple<int, std::string, std::string>> ScrivletHost::checkPNG(std::string_view bytes,
                                                                                int64_t maxPNGBytes) {
    // A negative limit counts as 0, which also keeps the cast to unsigned from turning it into a
    // huge one. Empty bytes pass this test and fail the next.
    if (static_cast<uint64_t>(bytes.size()) > static_cast<uint64_t>(std::max<int64_t>(maxPNGBytes, 0))) {
        return std::tuple<int, std::string, std::string>{
            413, "too_large", "Snapshot is larger than the " + std::to_string(maxPNGBytes) + " byte limit."};
    }
    const std::tuple<int, std::string, std::string> notPNG{400, "not_png", "Snapshot must be a PNG image."};
    // 24 bytes cover all that is read below: 8 of signature, 4 of chunk length, 4 of chunk type, 4
    // of width and 4 of height. Nothing past them is looked at, so the pixel data is not checked
    // here.
    if (bytes.size() < 24) return notPNG;
    if (!std::equal(kPNGMagic.begin(), kPNGMagic.end(), bytes.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
        return notPNG;
    }
    // A PNG must begin with its IHDR chunk, and only then do offsets 16 and 20 hold the
    // dimensions.
    if (text::repairUTF8(bytes.substr(12, 4)) != "IHDR") return notPNG;
    const uint32_t width = bigEndian32(bytes, 16);
    const uint32_t height = bigEndian32(bytes, 20);
    // Both ends are inclusive: a side of 1 or 8192 passes, 0 or 8193 does not.
    if (width == 0 || width > kMaxSide || height == 0 || height > kMaxSide) {
        return std::tuple<int, std::string, std::string>{
            400, "bad_dimensions",
            "Snapshot must be between 1 and " + std::to_string(kMaxSide) + " pixels on each side."};
    }
    return std::nullopt;
}

void ScrivletHost::submissionRoute(const HTTPRequest& request, HTTPResponder& responder) {
    auto header = request.headers.find("content-type");
    const std::string contentType = header == request.headers.end() ? "" : header->second;
    // Only the start is compared, because the boundary parameter follows it; parseMultipart gets
    // the whole value.
    if (!contentType.starts_with("multipart/form-data")) {
        return responder.error(415, "bad_content_type", "Submissions must be multipart/form-data.");
    }
    auto parts = parseMultipart(request.body, contentType);
    if (!parts) return responder.error(400, "bad_form", "Could not read the multipart body.");

    // The first part of that name without a filename wins. An absent field and an empty one both
    // give "", which the ids refuse and which selection and mode replace with a default.
    auto field = [&](std::string_view name) -> std::string {
        for (const FormPart& part : *parts) {
            if (part.name == name && !part.filename) return part.text();
        }
        return "";
    };

    const std::string requestID = field("request_id");
    const std::string notebookID = field("notebook_id");
    // These ids come from the form and not from the path, so the route table has not checked them.
    if (!Store::isValidID(requestID)) return responder.error(400, "bad_request_id", kIDRuleRequest);
    if (!Store::isValidID(notebookID)) return responder.error(400, "bad_notebook_id", kIDRuleNotebook);

    auto revision = text::parseInt64(field("revision"));
    if (!revision || *revision < 1) return responder.error(400, "bad_revision", "revision must be a positive integer.");

    std::string selection = field("selection");
    if (selection.empty()) selection = "page";
    if (selection != "page" && selection != "region") {
        return responder.error(400, "bad_selection", R"(selection must be "page" or "region".)");
    }

    std::string mode = field("mode");
    if (mode.empty()) mode = "discuss";
    // The accepted modes come from NotebookRules, but the refusal below spells them out, so a
    // change to the list needs a change to that text.
    const auto& modes = NotebookRules::modes();
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
        return responder.error(400, "bad_mode", "mode must be discuss, challenge, explore or review.");
    }

    std::string context = field("context");
    // Line breaks become spaces one for one, so the context is free of them and "a\r\nb" keeps its
    // length with two spaces.
    std::replace(context.begin(), context.end(), '\n', ' ');
    std::replace(context.begin(), context.end(), '\r', ' ');
    context = text::characterPrefix(context, kContextCharacters);

    // Points into parts, which must stay alive and unchanged until submit has taken the data. A
    // plain text field called "snapshot" has no filename and is passed over.
    const FormPart* snapshot = nullptr;
    for (const FormPart& part : *parts) {
        if (part.name == "snapshot" && part.filename) {
            snapshot = &part;
            break;
        }
    }
    if (!snapshot) return responder.error(400, "missing_snapshot", R"(A PNG file field named "snapshot" is required.)");
    // The picture is checked before the hub hears of the request, so a refused one leaves nothing
    // submitted.
    if (auto refusal = checkPNG(snapshot->data, config_.maxPNGBytes)) {
        const auto& [status, word, message] = *refusal;
        return responder.error(status, word, message);
    }

    // All fields have been checked or cut by now; what is left depends on the hub's state. The
    // accepted, duplicate and busy cases below rely on result.submission being set.
    SubmitResult result = hub_->submit({requestID, notebookID, *revision, selection, mode, context, snapshot->data});
    switch (result.kind) {
        case SubmitResult::Kind::accepted:
            // 202, because the answer itself comes later as replies.
            return responder.json(202, Json{{"status", "accepted"}, {"request", result.submission->json()}});
        case SubmitResult::Kind::duplicate:
            // A tablet that sends the same request again gets the replies so far, and so catches
            // up without a second question.
            return responder.json(200, Json{{"status", "duplicate"},
                                            {"request", result.submission->json()},
                                            {"replies", replyEntries(requestID)}});
        case SubmitResult::Kind::busy: {
            // This is the earlier, still open submission, not the one just sent; its id tells the
            // tablet which request to wait for or cancel.
            const HostSubmission& open = *result.submission;
            return responder.json(
                409, Json{{"error", "busy"},
                          {"message", "Claude is still working on an earlier question from this notebook."},
                          {"pending",
                           {{"request_id", open.requestID},
                            {"notebook_id", open.notebookID},
                            {"state", std::string(rawValue(open.state))}}}});
        }
        case SubmitResult::Kind::conflict: return responder.error(409, "conflict", result.message);
        case SubmitResult::Kind::unknownNotebook:
            return responder.error(404, "unknown_notebook",
                                   "Register the notebook with PUT /api/notebooks/:id before submitting.");
    }
}

}  // namespace scrivlet
