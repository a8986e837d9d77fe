#pragma once
// The host's persistence: one SQLite database plus the snapshot and artifact
// folders under the data directory. Not thread-safe: used only on the host
// queue (and once, at construction, before anything else can reach it).

#include "host/StoreError.h"
#include "host/WalIndexHeader.h"
#include "kit/Models.h"
#include "platform/JSON.h"
#include "platform/Time.h"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace scrivlet {

// A database value: 64-bit integer, text, bytes or null. There is no
// floating-point case: a REAL cell reads as null.
class SQLValue {
public:
    enum class Kind { integer, text, blob, null };

    SQLValue() = default;  // null
    // Integers and texts convert implicitly so arguments read naturally:
    // db.run(sql, {id, revision, "queued"}). Bytes need SQLValue::blob.
    template <std::integral T>
    SQLValue(T value) : kind_(Kind::integer), int_(static_cast<int64_t>(value)) {}  // NOLINT
    SQLValue(const std::string& text) : kind_(Kind::text), bytes_(text) {}       // NOLINT
    SQLValue(std::string_view text) : kind_(Kind::text), bytes_(text) {}         // NOLINT
    SQLValue(const char* text) : kind_(Kind::text), bytes_(text) {}              // NOLINT

    static SQLValue integer(int64_t value) { return SQLValue(value); }
    static SQLValue text(std::string value);
    static SQLValue blob(std::string bytes);
    static SQLValue null() { return SQLValue(); }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::null; }
    // The payload when the value is of that kind, else nothing.
    std::optional<int64_t> asInt() const;
    std::optional<std::string> asText() const;
    std::optional<std::string> asBlob() const;

    // The payload regardless of kind check; meaningful for text and blob only.
    const std::string& bytes() const { return bytes_; }
    std::string takeBytes() { return std::move(bytes_); }
    int64_t intValue() const { return int_; }

    bool operator==(const SQLValue&) const = default;

private:
    Kind kind_ = Kind::null;
    int64_t int_ = 0;
    std::string bytes_;
};

// One result row: column name (or AS alias) to value.
using SQLRow = std::map<std::string, SQLValue>;

// A thin layer over one SQLite connection (5 s busy time-out). Each call holds
// the connection for its whole length, so threads may share it; SQLite's own
// per-call locking is off. Every failure is a StoreError carrying SQLite's
// message, or "database is closed" once close() has run.
//
// A lock held by another program is waited for at most one busy time-out in
// a row: once a statement has waited that long in vain, the statements after
// it fail at once while the lock stays, until a write gets through again. One
// of them may wait again once a further busy time-out has passed, so a single
// write now and then still waits its full time.
class Database {
public:
    static constexpr std::chrono::milliseconds kBusyTimeout{5'000};

    // Throws StoreError "could not open the database at <path>".
    explicit Database(const std::string& path, std::chrono::milliseconds busyTimeout = kBusyTimeout);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs every statement of a script, discarding rows.
    void exec(const std::string& script);
    // The arguments bind in order to the statement's parameters. A braced
    // list binds where it stands, without being copied into a vector first.
    using Arguments = std::span<const SQLValue>;

    // One statement that produces no rows; returns the rows it changed.
    int64_t run(std::string_view sql, std::initializer_list<SQLValue> args = {}) { return run(sql, Arguments(args)); }
    int64_t run(std::string_view sql, Arguments args);
    // All rows of one statement, in SQLite's order.
    std::vector<SQLRow> query(std::string_view sql, std::initializer_list<SQLValue> args = {}) {
        return query(sql, Arguments(args));
    }
    std::vector<SQLRow> query(std::string_view sql, Arguments args);
    // Whether one statement yields a row; nothing of the row is copied.
    bool exists(std::string_view sql, std::initializer_list<SQLValue> args = {}) {
        return exists(sql, Arguments(args));
    }
    bool exists(std::string_view sql, Arguments args);
    // Each row of one statement, as its values in the statement's column
    // order (converted as query() converts them, free to be moved from),
    // without a map per row: for long reads. Runs under the connection's
    // lock, so row must not use this database.
    void forEachRow(std::string_view sql, std::initializer_list<SQLValue> args,
                    const std::function<void(std::span<SQLValue>)>& row) {
        forEachRow(sql, Arguments(args), row);
    }
    void forEachRow(std::string_view sql, Arguments args, const std::function<void(std::span<SQLValue>)>& row);
    // Row id of the connection's most recent successful insert.
    int64_t lastInsertRowID() const;
    // Runs body inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows
    // when body or the commit throws.
    void transaction(const std::function<void()>& body);

    // Several reads inside one read transaction: they see one snapshot and
    // take the WAL read lock once instead of once each. Only for reads; a
    // failed BEGIN leaves the reads to run on their own, as without it.
    class ReadTransaction {
    public:
        explicit ReadTransaction(Database& db);
        ~ReadTransaction();
        ReadTransaction(const ReadTransaction&) = delete;
        ReadTransaction& operator=(const ReadTransaction&) = delete;

    private:
        Database& db_;
        bool open_ = false;
    };

    // Finalizes every kept statement, then closes the connection.
    void close();
    bool isOpen() const { return handle_ != nullptr; }
    // A statement waited out the busy time-out in vain and no write has got
    // through since: another program holds the database's write lock.
    bool lockedElsewhere() const;
    // Changes whenever anything is committed to the database, by this
    // connection or any other, of any program; read in SQLite's own mapping
    // of the shared index, without a lock, a statement or a descriptor of
    // ours (closing one would drop SQLite's locks). Nothing when it cannot
    // be told (not in WAL mode, a transaction open on this connection, a
    // commit under way): then a finding about the database must be made again.
    std::optional<WalIndexHeader::Mark> commitMark();

private:
    struct Statement;
    // Compiled statements kept for their SQL text; reset and unbound after
    // each use. A call holds mutex_ from prepare to give-back, so a kept
    // statement is never in use when it is looked up.
    static constexpr size_t maxKeptStatements = 128;

    // Looked up by the caller's text without copying it into a key.
    struct SQLHash {
        using is_transparent = void;
        size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
    };

    // These run with mutex_ held. A prepared statement refers to the
    // arguments' bytes: it must not outlive them.
    Statement prepare(std::string_view sql, Arguments args);
    void giveBack(sqlite3_stmt* kept, bool bound);
    int64_t runHeld(std::string_view sql, Arguments args = {});
    void execHeld(const std::string& script);
    [[noreturn]] void fail() const;
    // SQLite's busy handler: waits out the time-out, or gives up at once
    // while another program is known to hold the lock.
    static int onBusy(void* database, int count);
    // After a step or script that succeeded: a write got through.
    void noteSuccess(sqlite3_stmt* statement);

    sqlite3* handle_ = nullptr;
    std::chrono::milliseconds busyTimeout_;
    // Under mutex_, like everything SQLite does on this connection.
    bool lockedElsewhere_ = false;
    std::chrono::steady_clock::time_point busySince_;  // the current wait's start
    std::chrono::steady_clock::time_point waitAgainAt_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, sqlite3_stmt*, SQLHash, std::equal_to<>> kept_;
    bool walIndexTried_ = false;  // the journal mode was asked
    bool walMode_ = false;
};

// A row of `notebooks`.
struct HostNotebook {
    std::string id;
    std::string folder;
    std::string engine;
    std::string claudeSessionID;
    bool started = false;
    int64_t createdAt = 0;

    static HostNotebook fromRow(const SQLRow& row);
    // {notebook_id, folder, engine, claude_session_id, started, created_at}
    Json json() const;
    bool operator==(const HostNotebook&) const = default;
};

// A row of `submissions` (without snapshot_pruned).
struct HostSubmission {
    std::string requestID;
    std::string notebookID;
    int64_t revision = 0;
    std::string snapshotID;
    std::string selection;
    std::string mode;
    std::string context;
    RequestState state = RequestState::unknown;
    int64_t createdAt = 0;
    int64_t updatedAt = 0;

    static HostSubmission fromRow(const SQLRow& row);
    // The nine wire keys; context is not sent.
    Json json() const;
    bool operator==(const HostSubmission&) const = default;
};

// One answer block, a row of `replies`.
struct HostReply {
    std::string requestID;
    int64_t seq = 0;
    std::string markdown;
    bool final = false;
    int64_t createdAt = 0;

    static HostReply fromRow(const SQLRow& row, const std::string& requestID);
    bool operator==(const HostReply&) const = default;
};

// One event; id is -1 for an event that was not stored.
struct HostEventRecord {
    int64_t id = -1;
    std::string type;
    Json payload = Json::object();
    int64_t createdAt = 0;
};

// One stored event as its row holds it: payload is the JSON text written.
struct StoredEvent {
    int64_t id = 0;
    std::string type;
    std::string payload;
    int64_t createdAt = 0;

    // The record as the rest of the host reads it; an unreadable payload is {}.
    HostEventRecord record() const;
};

// A page request as it reaches the store: what the tablet sent, before the
// store gives it a snapshot id, a state and its times.
struct NewSubmission {
    std::string requestID;
    std::string notebookID;
    int64_t revision = 0;
    std::string selection = "page";
    std::string mode = "discuss";
    std::string context;
    // The page's picture (empty for a note sent through the connector); read
    // during the call, never kept.
    std::string_view png;
};

struct PruneResult {
    int64_t snapshots = 0;
    int64_t events = 0;
    bool operator==(const PruneResult&) const = default;
};

// One slice of a prune, and whether anything due is left for another.
struct PruneSlice {
    PruneResult removed;
    bool finished = true;
};

class Store {
public:
    using Clock = std::function<int64_t()>;

    // Prepares the data directory (0700, with "snapshots") and opens
    // "scrivlet.db", running the schema script and the migration. Throws
    // StoreError, carrying the file-system error's text for the folders.
    explicit Store(const std::string& dataDir, Clock clock = nowMillis,
                   std::chrono::milliseconds busyTimeout = Database::kBusyTimeout);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& dataDir() const { return dataDir_; }
    const std::string& snapshotDir() const { return snapshotDir_; }
    Database& db() { return db_; }
    // The store's clock (nowMillis unless a test injected one).
    int64_t now() const { return clock_(); }

    // dataDir/artifacts/<id>, created 0700. Throws StoreError
    // "invalid notebook id" before building any path from a bad id.
    std::string artifactDir(const std::string& notebookID);
    // Closes the connection; every later statement fails.
    void close();

    // The whole text matches ^[A-Za-z0-9_-]{1,64}$.
    static bool isValidID(std::string_view id);
    // The label begins "connector:", ASCII letters in any case.
    static bool isConnectorLabel(std::string_view label);

    // Notebooks
    std::optional<HostNotebook> notebook(const std::string& id);
    HostNotebook createNotebook(const std::string& id, const std::string& folder, const std::string& engine);
    HostNotebook moveNotebook(const std::string& id, const std::string& folder, const std::string& engine);
    void markNotebookStarted(const std::string& id);
    bool hasSubmissions(const std::string& notebookID);
    std::vector<HostNotebook> allNotebooks();

    // Settings
    std::optional<std::string> setting(const std::string& key);
    void setSetting(const std::string& key, const std::string& value);

    // Bearer tokens. A label beginning "connector:" (ASCII letters in any
    // case) marks a connector token; every other token is an owner token.
    // Throws StoreError when the random source fails or the row cannot be stored.
    std::string issueToken(const std::string& label);
    // With a label: exists under exactly that label; without: an owner token.
    bool verifyToken(const std::string& token, const std::optional<std::string>& label);
    // The label the token is stored under, or nothing (also when the table
    // cannot be read): one look-up that tells an owner's token from a connector's.
    // A token found is found again from memory (by its digest) until anything
    // is committed to the database, here or elsewhere, or a revoke is tried.
    std::optional<std::string> tokenLabel(const std::string& token);
    // Grows whenever tokens are revoked: a finding about a token made before
    // a change is made again.
    uint64_t tokenRevision() const { return tokenRevision_; }
    // With a prefix: every label LIKE prefix%; without: every owner token.
    // Throws StoreError when the delete fails.
    int64_t revokeTokens(const std::optional<std::string>& labelPrefix);
    // Owner token labels, oldest first.
    std::vector<std::string> pairedDevices();

    // Pairing codes. Replaces any earlier code. Throws StoreError when the
    // random source fails or the code cannot be stored.
    std::string createPairingCode(int64_t ttlSeconds);
    // A new owner token, or nothing for a wrong or expired code. A label that
    // would read as a connector label is stored as "iPad " + label. Fails
    // closed: a try that cannot be recorded, or whose token cannot be stored
    // (the code then stays live), also gives nothing. Every try counts, in
    // the table and in memory; five end the code.
    std::optional<std::string> redeemPairingCode(const std::string& code, const std::string& label);
    // Whether code would still redeem now: stored, not expired and not used
    // up by wrong tries. A table that cannot be read counts as live: the
    // owner is told only of a code seen gone.
    bool pairingCodeIsLive(const std::string& code);

    // Snapshots: snapshotDir/<id>.png, only for ids of the UUID form
    // (36 characters of hexadecimal digits and hyphens); nothing otherwise.
    std::optional<std::string> snapshotURL(const std::string& snapshotID) const;
    std::optional<std::string> readSnapshot(const std::string& snapshotID) const;
    // Removes the temporary files of snapshots whose writing never finished
    // (the host died part-way). Only for the host holding the data directory:
    // another's may be writing one. Returns how many were removed.
    size_t removeStaleSnapshotFiles();

    // Submissions. insertSubmission writes the snapshot (0600) and inserts the
    // row in state "queued"; on any failure nothing is left behind.
    HostSubmission insertSubmission(const NewSubmission& page);
    std::optional<HostSubmission> submission(const std::string& requestID);
    // Whether the request's page picture is gone: the daily tidy marked its
    // row, or its file is no longer there. False for an unknown request or
    // when the row cannot be read.
    bool snapshotPruned(const std::string& requestID);
    // In-flight requests (all notebooks when absent), oldest first.
    std::vector<HostSubmission> openSubmissions(const std::optional<std::string>& notebookID);
    // A notebook's newest submissions, at most limit.
    std::vector<HostSubmission> submissions(const std::string& notebookID, int64_t limit);
    // False when the write failed; a request id without a row changes nothing.
    bool setState(const std::string& requestID, RequestState state);
    // Grows with every insert and change of state tried through the store,
    // so what a reader made of the submissions holds until it changes.
    uint64_t submissionsRevision() const { return submissionsRevision_; }

    // Replies
    HostReply addReply(const std::string& requestID, const std::string& markdown, bool final);
    std::vector<HostReply> replies(const std::string& requestID);

    // Events
    HostEventRecord appendEvent(const std::string& type, const Json& payload);
    std::vector<HostEventRecord> events(int64_t after, int64_t limit);
    // The same page as stored, or nothing when it could not be read (which
    // events() cannot tell from having caught up). Payloads are left as
    // text: a replay writes them out without reading them.
    std::optional<std::vector<StoredEvent>> eventPage(int64_t after, int64_t limit);
    // The largest stored id; 0 when none is stored, nothing when it cannot be read.
    std::optional<int64_t> newestEventID();

    // Deletes snapshots of answered/failed requests changed before
    // now - snapshotDays (rows kept, marked pruned) and events stored before
    // now - eventDays. Cut-offs saturate for huge day counts.
    PruneResult prune(int64_t snapshotDays, int64_t eventDays, int64_t now);
    // The same for at most `pictures` snapshots and `events` events, so that
    // a long prune can let other work in between. Rows are marked before
    // their pictures are deleted; pictures an earlier slice marked but did
    // not delete go first. Counts only what was really removed. Finished also
    // after a failed step: the next prune takes up what is left.
    PruneSlice pruneSlice(int64_t snapshotDays, int64_t eventDays, int64_t now, int64_t pictures, int64_t events);
    // A slice's bounds: each picture costs a file removal, an event only its row.
    static constexpr int64_t kPruneSlicePictures = 200;
    static constexpr int64_t kPruneSliceEvents = 2'000;

private:
    static std::string prepareDataDir(const std::string& dataDir, const std::string& snapshotDir);
    void migrate();
    static std::string sha(std::string_view text);
    // A stored, unexpired code row with this digest and at most maxAttempts
    // tries against it. Throws StoreError when the table cannot be read.
    bool storedCodeMatches(const std::string& digest, int64_t now, int64_t maxAttempts);

    static constexpr int64_t kPairingTries = 5;
    static constexpr size_t kTokenFindings = 64;

    std::string dataDir_;
    std::string snapshotDir_;
    Clock clock_;
    Database db_;
    int64_t pairingTries_ = 0;  // tries at the live code, whether or not the table took them
    uint64_t tokenRevision_ = 0;
    // Owner and connector tokens found lately, by digest (never the token
    // itself), with the commit mark and revision they were found under.
    struct TokenFindings {
        WalIndexHeader::Mark mark{};
        uint64_t revision = 0;
        std::unordered_map<std::string, std::string> labels;
    };
    std::mutex tokenFindingsMutex_;
    TokenFindings tokenFindings_;
    uint64_t submissionsRevision_ = 0;
};

}  // namespace scrivlet
