#pragma once
// The MCP connector at /mcp: JSON-RPC 2.0 over HTTP POST, checked against the
// connector's own bearer token, with the six notebook tools. It keeps nothing
// between requests: a call needs no earlier "initialize".

#include "host/HTTPServer.h"
#include "kit/Models.h"
#include "platform/JSON.h"
#include "platform/SerialQueue.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace scrivlet {

class Store;
class NotebookArchive;
class Hub;

// Bounds on one JSON-RPC batch, whatever the body limit lets in.
struct ConnectorLimits {
    // Messages in one batch; a longer batch is refused as a whole (-32600).
    size_t maxBatchMessages = 1000;
    // Once a batch's replies so far pass this many bytes, each further call
    // in it is answered with an error instead of being run.
    size_t maxBatchReplyBytes = 64u << 20;
};

class Connector {
public:
    static constexpr std::string_view connectorLabel = "connector:claude-code";
    static constexpr std::array<std::string_view, 3> protocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};
    static constexpr std::string_view fallbackProtocolVersion = "2025-03-26";
    static constexpr std::string_view serverName = "scrivlet";
    static constexpr std::string_view serverVersion = "0.2.0";
    static constexpr std::string_view inboxTitle = "Inbox";
    static constexpr std::string_view inboxSettingKey = "inbox_notebook_id";
    static constexpr std::string_view engineName = "headless";
    static constexpr size_t maxTitleCharacters = 200;
    static constexpr size_t maxMarkdownCharacters = 60'000;
    static constexpr size_t maxSearchLines = 40;

    // Store, archive, hub and queue outlive the connector; every call runs
    // on the host queue. codingRoot is where notebook folders live (the host
    // settings' coding folder).
    Connector(Store& store, NotebookArchive& archive, Hub& hub, SerialQueue& queue,
              std::function<void(const std::string&)> log, std::string codingRoot, ConnectorLimits limits = {});
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Every request whose path is exactly /mcp, whatever its method. Replies
    // exactly once: before it returns, except to a search and to a batch of
    // two or more messages, whose calls run one per turn of the host queue (a
    // search a notebook per turn) and whose reply goes out after the last.
    void handle(const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder);
    // The same, for a caller that has already found the connector's token in it.
    void serve(const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder);
    // The refusal of a request without a valid connector token.
    static void refuse(HTTPResponder& responder);
    // False after refusing a request without a valid connector token; also
    // run on a head alone, before its body is read.
    bool admits(const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder);
    // Whether the request carries a valid connector token.
    bool holdsToken(const HTTPRequest& request);
    // Deletes the older connector tokens and stores a new one. Throws
    // StoreError when the new token could not be stored, so no caller ever
    // hands out a token that would be refused.
    std::string newConnectorToken();
    // The registration command line for a token.
    static std::string connectorCommand(uint16_t port, std::string_view token);

    // ---- Protocol
    // The reply to one JSON-RPC message, or nothing (notifications, replies).
    std::optional<Json> answer(const Json& message);
    static Json rpcError(const Json& id, int64_t code, std::string_view message);
    static const std::string& instructions();

    // ---- Tools
    // The six descriptors, in their fixed order.
    static const Json& tools();
    // Runs one tool; every failure is a result with "isError" true.
    Json call(const std::string& name, const Json& arguments);
    static Json text(std::string_view text, bool isError);

    struct Found {
        std::optional<Notebook> notebook;
        std::string error;  // "" when found
    };
    // The lookup of a `notebook` argument (nullptr: absent).
    Found find(const Json* value);
    // The archive page (counted from 0) that a `page` argument names, or nothing.
    static std::optional<int64_t> pageArgument(const Json* value, int64_t pageCount);
    // About 40 characters before and 60 after the match [begin, end), line
    // feeds as spaces. Offsets are bytes on character boundaries.
    static std::string snippet(std::string_view text, size_t begin, size_t end);
    // The first place where foldedQuery (already foldCase'd, not empty)
    // occurs in text compared without regard to case, as a byte range of
    // text widened to whole characters.
    static std::optional<std::pair<size_t, size_t>> findIgnoringCase(std::string_view text,
                                                                     std::string_view foldedQuery);
    // "2026-03-05T09:41:07Z" for a document time (seconds since 2001).
    static std::string internetTime(double secondsSince2001);

    // This Mac's Inbox notebook, registered with the store when the coding
    // folder exists; nothing when it cannot be made.
    std::optional<std::string> inboxNotebookID();

private:
    struct Batch;
    class Search;
    struct SearchJob;
    // Runs the batch's next message, then queues the one after it or sends
    // the reply. A batch whose connection has ended runs nothing more.
    void runBatch(const std::shared_ptr<Batch>& batch);
    void endBatch(const std::shared_ptr<Batch>& batch);
    void failBatch(const std::shared_ptr<Batch>& batch, const std::exception& e);
    // Hands replied the reply to one message (or nothing): before it
    // returns, except for a search, which reads a notebook per turn of the
    // host queue and replies after the last.
    void answerInTurns(const Json& message, const std::shared_ptr<HTTPResponder>& responder,
                       std::function<void(std::optional<Json>)> replied);
    // One step of a search, then the next queued or the reply handed on. A
    // search whose connection has ended reads nothing more.
    void runSearch(std::shared_ptr<SearchJob> job);

    Json listNotebooks();
    Json getContext(const Json& arguments);
    Json readPage(const Json& arguments);
    Json searchNotes(const Json& arguments);
    Json appendResponse(const Json& arguments);
    Json sendPage(const Json& arguments);
    // Registers an archived notebook with the store when it is not known yet.
    bool makeKnown(const Notebook& notebook);

    Store& store_;
    NotebookArchive& archive_;
    Hub& hub_;
    SerialQueue& queue_;
    std::function<void(const std::string&)> log_;
    std::string codingRoot_;
    ConnectorLimits limits_;
    // Batches still running; the queued steps hold them weakly.
    std::set<std::shared_ptr<Batch>> batches_;
    // Searches still running, held the same way.
    std::set<std::shared_ptr<SearchJob>> searches_;
};

}  // namespace scrivlet
