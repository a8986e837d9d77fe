#include "host/Store.h"

#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/ErrorText.h"
#include "platform/Files.h"
#include "platform/Text.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace scrivlet {

// ---------------------------------------------------------------- SQLValue

SQLValue SQLValue::text(std::string value) {
    SQLValue v;
    v.kind_ = Kind::text;
    v.bytes_ = std::move(value);
    return v;
}

SQLValue SQLValue::blob(std::string bytes) {
    SQLValue v;
    v.kind_ = Kind::blob;
    v.bytes_ = std::move(bytes);
    return v;
}

std::optional<int64_t> SQLValue::asInt() const {
    if (kind_ != Kind::integer) return std::nullopt;
    return int_;
}

std::optional<std::string> SQLValue::asText() const {
    if (kind_ != Kind::text) return std::nullopt;
    return bytes_;
}

std::optional<std::string> SQLValue::asBlob() const {
    if (kind_ != Kind::blob) return std::nullopt;
    return bytes_;
}

// ---------------------------------------------------------------- Database

// A statement for one call: a kept one goes back to the cache (reset and
// unbound), any other is finalized.
struct Database::Statement {
    sqlite3_stmt* stmt = nullptr;
    Database* owner = nullptr;  // set when the statement is a kept one
    bool bound = false;         // arguments were bound this time
    explicit Statement(sqlite3_stmt* s, Database* keptBy = nullptr) : stmt(s), owner(keptBy) {}
    Statement(Statement&& other) noexcept
        : stmt(std::exchange(other.stmt, nullptr)), owner(other.owner), bound(other.bound) {}
    Statement& operator=(Statement&& other) noexcept {
        if (this != &other) {
            release();
            stmt = std::exchange(other.stmt, nullptr);
            owner = other.owner;
            bound = other.bound;
        }
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { release(); }
    void release() {
        if (!stmt) return;
        if (owner) owner->giveBack(stmt, bound);
        else sqlite3_finalize(stmt);
        stmt = nullptr;
    }
};

Database::Database(const std::string& path, std::chrono::milliseconds busyTimeout) : busyTimeout_(busyTimeout) {
    // SQLite's memory statistics take a global mutex on every allocation;
    // nothing here reads them. Only possible before SQLite starts up.
    static const bool quietAllocator = [] {
        if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return false;
        return sqlite3_initialize() == SQLITE_OK;
    }();
    (void)quietAllocator;
    sqlite3* handle = nullptr;
    // No mutex of SQLite's own: every call here already holds mutex_.
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands back a handle even when opening fails; it must be closed.
        sqlite3_close_v2(handle);
        throw StoreError("could not open the database at " + path);
    }
    sqlite3_busy_handler(handle, &Database::onBusy, this);
    handle_ = handle;
}

int Database::onBusy(void* database, int count) {
    auto& db = *static_cast<Database*>(database);
    const auto now = std::chrono::steady_clock::now();
    if (count <= 0) {
        // Another program holds the lock: what waits behind the statement
        // that waited in vain must not wait as long once more, each in turn.
        if (db.lockedElsewhere_ && now < db.waitAgainAt_) return 0;
        db.busySince_ = now;
    }
    const auto waited = now - db.busySince_;
    if (waited >= db.busyTimeout_) {
        db.lockedElsewhere_ = true;
        db.waitAgainAt_ = now + db.busyTimeout_;
        return 0;
    }
    // SQLite's own steps for its busy time-out: short at first, then 100 ms.
    static constexpr int steps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
    std::chrono::milliseconds step(count < int(std::size(steps)) ? steps[count] : 100);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(db.busyTimeout_ - waited);
    std::this_thread::sleep_for(std::min(step, left));
    return 1;
}

void Database::noteSuccess(sqlite3_stmt* statement) {
    if (!lockedElsewhere_) return;
    // Only a write shows the lock is free again: reads go on beside it.
    bool wrote = statement ? !sqlite3_stmt_readonly(statement)
                           : sqlite3_txn_state(handle_, nullptr) == SQLITE_TXN_WRITE;
    if (wrote) lockedElsewhere_ = false;
}

bool Database::lockedElsewhere() const {
    std::lock_guard lock(mutex_);
    return lockedElsewhere_;
}

Database::~Database() { close(); }

void Database::close() {
    std::lock_guard lock(mutex_);
    if (!handle_) return;
    for (auto& [sql, kept] : kept_) sqlite3_finalize(kept);
    kept_.clear();
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
}

std::optional<WalIndexHeader::Mark> Database::commitMark() {
    std::lock_guard lock(mutex_);
    // Inside a transaction of this connection, what it wrote is not committed yet.
    if (!handle_ || !sqlite3_get_autocommit(handle_)) return std::nullopt;
    if (!walIndexTried_) {
        walIndexTried_ = true;
        try {
            Statement statement = prepare("PRAGMA journal_mode", {});
            if (sqlite3_step(statement.stmt) == SQLITE_ROW) {
                auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(statement.stmt, 0));
                walMode_ = mode && std::string_view(mode) == "wal";
            }
        } catch (const StoreError&) {
            walMode_ = false;
        }
    }
    if (!walMode_) return std::nullopt;
    return WalIndexHeader::mark(handle_);
}

void Database::fail() const {
    if (!handle_) throw StoreError("database is closed");
    throw StoreError(sqlite3_errmsg(handle_));
}

void Database::giveBack(sqlite3_stmt* kept, bool bound) {
    // Resetting ends the statement's read of the database; unbinding drops
    // its pointers to the caller's arguments (tokens' digests among them).
    sqlite3_reset(kept);
    if (bound) sqlite3_clear_bindings(kept);
}

Database::Statement Database::prepare(std::string_view sql, Arguments args) {
    if (!handle_) fail();
    Statement statement(nullptr);
    if (auto it = kept_.find(sql); it != kept_.end()) {
        statement = Statement(it->second, this);
    } else {
        sqlite3_stmt* raw = nullptr;
        if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
            throw StoreError("statement is too long");
        int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
        statement = Statement(raw);
        if (rc != SQLITE_OK) fail();
        if (!raw) throw StoreError("statement is empty");
        if (kept_.size() < maxKeptStatements) {
            kept_.emplace(std::string(sql), raw);
            statement.owner = this;
        }
    }
    sqlite3_stmt* raw = statement.stmt;
    statement.bound = !args.empty();
    for (size_t i = 0; i < args.size(); ++i) {
        const SQLValue& arg = args[i];
        int index = static_cast<int>(i + 1);
        // Bind results are ignored on purpose: an argument beyond the
        // statement's parameters is simply dropped. Bytes are bound in place
        // (SQLITE_STATIC): every caller steps and gives back the statement
        // while the arguments still live.
        switch (arg.kind()) {
        case SQLValue::Kind::integer:
            sqlite3_bind_int64(raw, index, arg.intValue());
            break;
        case SQLValue::Kind::text:
            sqlite3_bind_text64(raw, index, arg.bytes().data(), arg.bytes().size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        case SQLValue::Kind::blob:
            // A zero-length blob must stay a blob: a null pointer would bind NULL.
            if (arg.bytes().empty())
                sqlite3_bind_zeroblob(raw, index, 0);
            else
                sqlite3_bind_blob64(raw, index, arg.bytes().data(), arg.bytes().size(), SQLITE_STATIC);
            break;
        case SQLValue::Kind::null:
            sqlite3_bind_null(raw, index);
            break;
        }
    }
    return statement;
}

void Database::exec(const std::string& script) {
    std::lock_guard lock(mutex_);
    execHeld(script);
}

void Database::execHeld(const std::string& script) {
    if (!handle_) fail();
    char* message = nullptr;
    int rc = sqlite3_exec(handle_, script.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(handle_);
        sqlite3_free(message);
        throw StoreError(text);
    }
    sqlite3_free(message);
    noteSuccess(nullptr);
}

int64_t Database::run(std::string_view sql, Arguments args) {
    std::lock_guard lock(mutex_);
    return runHeld(sql, args);
}

int64_t Database::runHeld(std::string_view sql, Arguments args) {
    Statement statement = prepare(sql, args);
    int rc = sqlite3_step(statement.stmt);
    if (rc != SQLITE_DONE) fail();
    noteSuccess(statement.stmt);
    return sqlite3_changes64(handle_);
}

bool Database::exists(std::string_view sql, Arguments args) {
    std::lock_guard lock(mutex_);
    Statement statement = prepare(sql, args);
    int rc = sqlite3_step(statement.stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail();
    noteSuccess(statement.stmt);
    return rc == SQLITE_ROW;
}

namespace {

SQLValue columnValue(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
    case SQLITE_INTEGER:
        return SQLValue::integer(sqlite3_column_int64(stmt, c));
    case SQLITE_TEXT: {
        auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        int length = sqlite3_column_bytes(stmt, c);
        return SQLValue::text(bytes && length > 0 ? text::repairUTF8(std::string_view(bytes, length)) : std::string());
    }
    case SQLITE_BLOB: {
        const void* bytes = sqlite3_column_blob(stmt, c);
        int length = sqlite3_column_bytes(stmt, c);
        return SQLValue::blob(bytes && length > 0 ? std::string(static_cast<const char*>(bytes), length)
                                                   : std::string());
    }
    default:  // NULL, and REAL, which the host never stores
        return SQLValue();
    }
}

}  // namespace

std::vector<SQLRow> Database::query(std::string_view sql, Arguments args) {
    std::lock_guard lock(mutex_);
    Statement statement = prepare(sql, args);
    std::vector<SQLRow> rows;
    int rc;
    while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW) {
        SQLRow row;
        int columns = sqlite3_column_count(statement.stmt);
        for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(statement.stmt, c);
            row.insert_or_assign(name ? name : "", columnValue(statement.stmt, c));
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail();
    noteSuccess(statement.stmt);
    return rows;
}

void Database::forEachRow(std::string_view sql, Arguments args, const std::function<void(std::span<SQLValue>)>& row) {
    std::lock_guard lock(mutex_);
    Statement statement = prepare(sql, args);
    std::vector<SQLValue> values(static_cast<size_t>(sqlite3_column_count(statement.stmt)));
    int rc;
    while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW) {
        for (size_t c = 0; c < values.size(); ++c) values[c] = columnValue(statement.stmt, static_cast<int>(c));
        row(values);
    }
    if (rc != SQLITE_DONE) fail();
    noteSuccess(statement.stmt);
}

int64_t Database::lastInsertRowID() const {
    std::lock_guard lock(mutex_);
    if (!handle_) fail();
    return sqlite3_last_insert_rowid(handle_);
}

void Database::transaction(const std::function<void()>& body) {
    exec("BEGIN IMMEDIATE");
    try {
        body();
        exec("COMMIT");
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (handle_ && !sqlite3_get_autocommit(handle_)) {
            try {
                execHeld("ROLLBACK");
            } catch (const StoreError&) {
                // The original failure is the one worth reporting.
            }
        }
        throw;
    }
}

Database::ReadTransaction::ReadTransaction(Database& db) : db_(db) {
    std::lock_guard lock(db_.mutex_);
    // Nested inside another transaction the reads already share one.
    if (!db_.handle_ || !sqlite3_get_autocommit(db_.handle_)) return;
    try {
        db_.runHeld("BEGIN");
        open_ = true;
    } catch (const StoreError&) {
    }
}

Database::ReadTransaction::~ReadTransaction() {
    std::lock_guard lock(db_.mutex_);
    if (!open_ || !db_.handle_ || sqlite3_get_autocommit(db_.handle_)) return;
    try {
        db_.runHeld("COMMIT");
    } catch (const StoreError&) {
        try {
            db_.runHeld("ROLLBACK");
        } catch (const StoreError&) {
        }
    }
}

// ---------------------------------------------------------------- records

namespace {

std::string textOr(const SQLRow& row, const char* column, std::string fallback) {
    auto it = row.find(column);
    if (it == row.end() || it->second.kind() != SQLValue::Kind::text) return fallback;
    return it->second.bytes();
}

int64_t intOr(const SQLRow& row, const char* column, int64_t fallback) {
    auto it = row.find(column);
    if (it == row.end() || it->second.kind() != SQLValue::Kind::integer) return fallback;
    return it->second.intValue();
}

bool isOne(const SQLRow& row, const char* column) { return intOr(row, column, 0) == 1; }

}  // namespace

HostNotebook HostNotebook::fromRow(const SQLRow& row) {
    HostNotebook n;
    n.id = textOr(row, "notebook_id", "");
    n.folder = textOr(row, "folder", "");
    n.engine = textOr(row, "engine", "headless");
    n.claudeSessionID = textOr(row, "claude_session_id", "");
    n.started = isOne(row, "started");
    n.createdAt = intOr(row, "created_at", 0);
    return n;
}

Json HostNotebook::json() const {
    return Json{{"notebook_id", id},
                {"folder", folder},
                {"engine", engine},
                {"claude_session_id", claudeSessionID},
                {"started", started},
                {"created_at", createdAt}};
}

HostSubmission HostSubmission::fromRow(const SQLRow& row) {
    HostSubmission s;
    s.requestID = textOr(row, "request_id", "");
    s.notebookID = textOr(row, "notebook_id", "");
    s.revision = intOr(row, "revision", 0);
    s.snapshotID = textOr(row, "snapshot_id", "");
    s.selection = textOr(row, "selection", "page");
    s.mode = textOr(row, "mode", "discuss");
    s.context = textOr(row, "context", "");
    auto it = row.find("state");
    s.state = RequestState::unknown;
    if (it != row.end() && it->second.kind() == SQLValue::Kind::text)
        s.state = requestStateFromRawValue(it->second.bytes()).value_or(RequestState::unknown);
    s.createdAt = intOr(row, "created_at", 0);
    s.updatedAt = intOr(row, "updated_at", 0);
    return s;
}

Json HostSubmission::json() const {
    return Json{{"request_id", requestID},
                {"notebook_id", notebookID},
                {"revision", revision},
                {"snapshot_id", snapshotID},
                {"selection", selection},
                {"mode", mode},
                {"state", std::string(rawValue(state))},
                {"created_at", createdAt},
                {"updated_at", updatedAt}};
}

HostReply HostReply::fromRow(const SQLRow& row, const std::string& requestID) {
    HostReply r;
    r.requestID = requestID;
    r.seq = intOr(row, "seq", 0);
    r.markdown = textOr(row, "markdown", "");
    r.final = isOne(row, "final");
    r.createdAt = intOr(row, "created_at", 0);
    return r;
}

HostEventRecord StoredEvent::record() const {
    HostEventRecord e;
    e.id = id;
    e.type = type;
    if (auto parsed = json::parse(payload); parsed && parsed->is_object()) e.payload = std::move(*parsed);
    e.createdAt = createdAt;
    return e;
}

// ---------------------------------------------------------------- Store

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "CREATE TABLE IF NOT EXISTS notebooks (notebook_id TEXT PRIMARY KEY, folder TEXT NOT NULL, "
    "engine TEXT NOT NULL, claude_session_id TEXT NOT NULL UNIQUE, started INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS submissions (request_id TEXT PRIMARY KEY, "
    "notebook_id TEXT NOT NULL REFERENCES notebooks(notebook_id), revision INTEGER NOT NULL, "
    "snapshot_id TEXT NOT NULL UNIQUE, selection TEXT NOT NULL, state TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, snapshot_pruned INTEGER NOT NULL DEFAULT 0, "
    "mode TEXT NOT NULL DEFAULT 'discuss', context TEXT NOT NULL DEFAULT '');\n"
    "CREATE TABLE IF NOT EXISTS replies (request_id TEXT NOT NULL REFERENCES submissions(request_id), "
    "seq INTEGER NOT NULL, markdown TEXT NOT NULL, final INTEGER NOT NULL, created_at INTEGER NOT NULL, "
    "PRIMARY KEY (request_id, seq));\n"
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, "
    "payload TEXT NOT NULL, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS tokens (token_hash BLOB PRIMARY KEY, label TEXT NOT NULL, "
    "created_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS pairing_codes (code_hash BLOB PRIMARY KEY, expires_at INTEGER NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    // Submission rows are kept for good: the open requests (every status and
    // busy check) and a notebook's newest must not read the whole history.
    // Made at every open, so a store from before them gains them too.
    "CREATE INDEX IF NOT EXISTS submissions_open ON submissions (state, notebook_id, created_at);\n"
    "CREATE INDEX IF NOT EXISTS submissions_by_notebook ON submissions (notebook_id, created_at);\n";

// Made after the migration, which gives older stores the columns they name.
// The daily tidy runs at every start, ahead of the first request: it must
// read neither every answered request nor every event ever sent.
constexpr const char* kTidyIndexes =
    "CREATE INDEX IF NOT EXISTS submissions_unpruned ON submissions (snapshot_pruned, state, updated_at);\n"
    "CREATE INDEX IF NOT EXISTS events_by_time ON events (created_at);\n";

constexpr int64_t kDayMillis = 86'400'000;

// now - days * one day, saturating at the ends of the 64-bit range.
int64_t cutOff(int64_t now, int64_t days) {
    int64_t span = 0;
    if (__builtin_mul_overflow(days, kDayMillis, &span))
        return days > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    int64_t result = 0;
    if (__builtin_sub_overflow(now, span, &result))
        return span > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return result;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return result;
}

int64_t saturatingMul(int64_t a, int64_t b) {
    int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result))
        return (a > 0) == (b > 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return result;
}

// The test SQLite's LIKE 'connector:%' applies: ASCII letters in any case.
bool isConnectorLabel(std::string_view label) { return bytes::startsWithASCIICaseless(label, "connector:"); }

bool isSnapshotID(std::string_view id) {
    if (id.size() != 36) return false;
    for (char c : id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

std::string randomOrThrow(size_t count) {
    try {
        return crypto::randomBytes(count);
    } catch (const crypto::CryptoError&) {
        throw StoreError("the random source failed");
    }
}

uint64_t randomBelowOrThrow(uint64_t bound) {
    try {
        return crypto::randomBelow(bound);
    } catch (const crypto::CryptoError&) {
        throw StoreError("the random source failed");
    }
}

std::string uuidOrThrow() {
    try {
        return crypto::uuidV4();
    } catch (const crypto::CryptoError&) {
        throw StoreError("the random source failed");
    }
}

std::string systemError(const std::string& what, int error) { return what + ": " + errorText(error); }

// Writes bytes to a new file created 0600, so the picture is never readable
// by others, not even for a moment, and flushes them to the disk, so the file
// renamed into place cannot come back empty after a power cut. target only
// names the file in the flush. Removes the file again on any failure.
void writeNewPrivateFile(const std::string& path, std::string_view bytes, const std::string& target) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw StoreError(systemError("could not save the page snapshot", errno));
    auto failWith = [&](int error) {
        ::close(fd);
        ::unlink(path.c_str());
        throw StoreError(systemError("could not save the page snapshot", error));
    };
    // A restrictive umask could leave less than 0600; the owner must keep read and write.
    if (::fchmod(fd, 0600) != 0) failWith(errno);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith(errno);
        }
        written += static_cast<size_t>(n);
    }
    try {
        files::flushData(fd, target);
    } catch (const files::FileError& error) {
        ::close(fd);
        ::unlink(path.c_str());
        throw StoreError(std::string("could not save the page snapshot: ") + error.what());
    }
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        throw StoreError(systemError("could not save the page snapshot", error));
    }
}

}  // namespace

std::string Store::prepareDataDir(const std::string& dataDir, const std::string& snapshotDir) {
    try {
        files::mkdirs(snapshotDir);
    } catch (const files::FileError& error) {
        throw StoreError(error.what());
    }
    ::chmod(dataDir.c_str(), 0700);  // an existing folder may have been made looser; best effort
    return files::join(dataDir, "scrivlet.db");
}

Store::Store(const std::string& dataDir, Clock clock, std::chrono::milliseconds busyTimeout)
    : dataDir_(dataDir),
      snapshotDir_(files::join(dataDir, "snapshots")),
      clock_(clock ? std::move(clock) : Clock(nowMillis)),
      db_(prepareDataDir(dataDir_, snapshotDir_), busyTimeout) {
    db_.exec(kSchema);
    migrate();
    db_.exec(kTidyIndexes);
}

void Store::migrate() {
    std::vector<std::string> names;
    for (const SQLRow& row : db_.query("PRAGMA table_info(submissions)"))
        names.push_back(textOr(row, "name", ""));
    auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (!has("snapshot_pruned"))
        db_.exec("ALTER TABLE submissions ADD COLUMN snapshot_pruned INTEGER NOT NULL DEFAULT 0");
    if (!has("mode")) db_.exec("ALTER TABLE submissions ADD COLUMN mode TEXT NOT NULL DEFAULT 'discuss'");
    if (!has("context")) db_.exec("ALTER TABLE submissions ADD COLUMN context TEXT NOT NULL DEFAULT ''");
}

std::string Store::sha(std::string_view text) {
    auto digest = crypto::sha256(text);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool Store::isValidID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string Store::artifactDir(const std::string& notebookID) {
    if (!isValidID(notebookID)) throw StoreError("invalid notebook id");
    std::string folder = files::join(files::join(dataDir_, "artifacts"), notebookID);
    try {
        files::mkdirs(folder);
    } catch (const files::FileError& error) {
        throw StoreError(error.what());
    }
    return folder;
}

void Store::close() { db_.close(); }

// ---------------------------------------------------------------- notebooks

std::optional<HostNotebook> Store::notebook(const std::string& id) {
    try {
        auto rows = db_.query("SELECT * FROM notebooks WHERE notebook_id = ?", {id});
        if (rows.empty()) return std::nullopt;
        return HostNotebook::fromRow(rows.front());
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

HostNotebook Store::createNotebook(const std::string& id, const std::string& folder, const std::string& engine) {
    std::string session = uuidOrThrow();
    int64_t now = clock_();
    db_.run("INSERT INTO notebooks (notebook_id, folder, engine, claude_session_id, started, created_at) "
            "VALUES (?, ?, ?, ?, 0, ?)",
            {id, folder, engine, session, now});
    if (auto stored = notebook(id)) return *stored;
    // The row is in; report it as written rather than as a failure.
    return HostNotebook{id, folder, engine, session, false, now};
}

HostNotebook Store::moveNotebook(const std::string& id, const std::string& folder, const std::string& engine) {
    db_.run("UPDATE notebooks SET folder = ?, engine = ? WHERE notebook_id = ?", {folder, engine, id});
    if (auto stored = notebook(id)) return *stored;
    throw StoreError("notebook not found");
}

void Store::markNotebookStarted(const std::string& id) {
    try {
        db_.run("UPDATE notebooks SET started = 1 WHERE notebook_id = ?", {id});
    } catch (const StoreError&) {
    }
}

bool Store::hasSubmissions(const std::string& notebookID) {
    try {
        return !db_.query("SELECT 1 AS ok FROM submissions WHERE notebook_id = ? LIMIT 1", {notebookID}).empty();
    } catch (const StoreError&) {
        return false;
    }
}

std::vector<HostNotebook> Store::allNotebooks() {
    std::vector<HostNotebook> result;
    try {
        for (const SQLRow& row : db_.query("SELECT * FROM notebooks ORDER BY created_at DESC, rowid DESC"))
            result.push_back(HostNotebook::fromRow(row));
    } catch (const StoreError&) {
        result.clear();
    }
    return result;
}

// ---------------------------------------------------------------- settings

std::optional<std::string> Store::setting(const std::string& key) {
    try {
        auto rows = db_.query("SELECT value FROM settings WHERE key = ?", {key});
        if (rows.empty()) return std::nullopt;
        return rows.front()["value"].asText();
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

void Store::setSetting(const std::string& key, const std::string& value) {
    try {
        db_.run("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                {key, value});
    } catch (const StoreError&) {
    }
}

// ---------------------------------------------------------------- tokens

std::string Store::issueToken(const std::string& label) {
    std::string token = crypto::base64url(randomOrThrow(32));
    db_.run("INSERT INTO tokens (token_hash, label, created_at) VALUES (?, ?, ?)",
            {SQLValue::blob(sha(token)), label, clock_()});
    return token;
}

std::optional<std::string> Store::tokenLabel(const std::string& token) {
    if (token.empty()) return std::nullopt;
    const std::string digest = sha(token);
    // A finding stands while nothing at all has been committed since it was
    // made, here or by another program, and no revoke has been tried.
    const auto mark = db_.commitMark();
    const uint64_t revision = tokenRevision_;
    if (mark) {
        std::lock_guard lock(tokenFindingsMutex_);
        if (tokenFindings_.mark == *mark && tokenFindings_.revision == revision) {
            if (auto found = tokenFindings_.labels.find(digest); found != tokenFindings_.labels.end()) return found->second;
        }
    }
    std::optional<std::string> label;
    try {
        auto rows = db_.query("SELECT label FROM tokens WHERE token_hash = ?", {SQLValue::blob(digest)});
        if (rows.empty()) return std::nullopt;
        label = rows.front().at("label").asText();
    } catch (const StoreError&) {
        return std::nullopt;
    }
    // Kept under the mark read before the look-up: a commit after it makes
    // the finding be made again. Tokens that are refused are never kept.
    if (label && mark) {
        std::lock_guard lock(tokenFindingsMutex_);
        if (tokenFindings_.mark != *mark || tokenFindings_.revision != revision ||
            tokenFindings_.labels.size() >= kTokenFindings) {
            tokenFindings_.labels.clear();
            tokenFindings_.mark = *mark;
            tokenFindings_.revision = revision;
        }
        tokenFindings_.labels.insert_or_assign(digest, *label);
    }
    return label;
}

bool Store::isConnectorLabel(std::string_view label) { return scrivlet::isConnectorLabel(label); }

bool Store::verifyToken(const std::string& token, const std::optional<std::string>& label) {
    if (token.empty()) return false;
    try {
        if (label)
            return db_.exists("SELECT 1 FROM tokens WHERE token_hash = ? AND label = ?",
                              {SQLValue::blob(sha(token)), *label});
        return db_.exists("SELECT 1 FROM tokens WHERE token_hash = ? AND label NOT LIKE 'connector:%'",
                          {SQLValue::blob(sha(token))});
    } catch (const StoreError&) {
        return false;
    }
}

int64_t Store::revokeTokens(const std::optional<std::string>& labelPrefix) {
    // Counted before the delete too: one that fails part-way may still have taken some.
    ++tokenRevision_;
    if (labelPrefix) return db_.run("DELETE FROM tokens WHERE label LIKE ?", {*labelPrefix + "%"});
    return db_.run("DELETE FROM tokens WHERE label NOT LIKE 'connector:%'");
}

std::vector<std::string> Store::pairedDevices() {
    std::vector<std::string> labels;
    try {
        for (const SQLRow& row :
             db_.query("SELECT label FROM tokens WHERE label NOT LIKE 'connector:%' ORDER BY created_at, rowid"))
            if (auto label = row.at("label").asText()) labels.push_back(*label);
    } catch (const StoreError&) {
        labels.clear();
    }
    return labels;
}

std::string Store::createPairingCode(int64_t ttlSeconds) {
    char code[8];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(randomBelowOrThrow(1'000'000)));
    int64_t expiresAt = saturatingAdd(clock_(), saturatingMul(ttlSeconds, 1000));
    // One transaction: either the new code replaces every earlier one, or nothing changes.
    db_.transaction([&] {
        db_.run("DELETE FROM pairing_codes");
        db_.run("INSERT INTO pairing_codes (code_hash, expires_at) VALUES (?, ?)",
                {SQLValue::blob(sha(code)), expiresAt});
    });
    pairingTries_ = 0;
    return code;
}

std::optional<std::string> Store::redeemPairingCode(const std::string& code, const std::string& label) {
    const int64_t now = clock_();
    try {
        db_.run("DELETE FROM pairing_codes WHERE expires_at < ?", {now});
    } catch (const StoreError&) {
    }
    // Tries are counted here as well as in the table, so the limit holds
    // while the table cannot be written.
    if (pairingTries_ >= kPairingTries) {
        try {
            db_.run("DELETE FROM pairing_codes");
        } catch (const StoreError&) {
        }
        return std::nullopt;
    }
    ++pairingTries_;
    // Fail closed: a try that cannot be recorded is refused before the code is
    // looked at, so right and wrong codes get the same answer.
    try {
        db_.run("UPDATE pairing_codes SET attempts = attempts + 1");
    } catch (const StoreError&) {
        return std::nullopt;
    }

    bool matched = false;
    try {
        // The count includes this try: a code with four wrong tries behind it still redeems.
        matched = storedCodeMatches(sha(code), now, kPairingTries);
    } catch (const StoreError&) {
        matched = false;
    }

    if (matched) {
        // Pairing makes owner tokens only; a name that reads as a connector
        // label would otherwise become a connector credential.
        std::string stored = isConnectorLabel(label) ? "iPad " + label : label;
        std::string token;
        try {
            db_.transaction([&] {
                token = issueToken(stored);
                db_.run("DELETE FROM pairing_codes");
            });
        } catch (const std::exception&) {
            return std::nullopt;  // the code stays live; the answer is a wrong code's
        }
        pairingTries_ = 0;
        return token;
    }

    try {
        db_.run("DELETE FROM pairing_codes WHERE attempts >= ?", {kPairingTries});
    } catch (const StoreError&) {
    }
    return std::nullopt;
}

bool Store::pairingCodeIsLive(const std::string& code) {
    if (pairingTries_ >= kPairingTries) return false;
    try {
        // The next try would be counted before the comparison.
        return storedCodeMatches(sha(code), clock_(), kPairingTries - 1);
    } catch (const StoreError&) {
        return true;
    }
}

bool Store::storedCodeMatches(const std::string& digest, int64_t now, int64_t maxAttempts) {
    bool matched = false;
    for (const SQLRow& row :
         db_.query("SELECT code_hash, attempts FROM pairing_codes WHERE expires_at >= ?", {now})) {
        auto stored = row.at("code_hash").asBlob();
        auto attempts = row.at("attempts").asInt();
        if (stored && crypto::secretsEqual(*stored, digest) && attempts && *attempts <= maxAttempts) matched = true;
    }
    return matched;
}

// ---------------------------------------------------------------- snapshots

std::optional<std::string> Store::snapshotURL(const std::string& snapshotID) const {
    if (!isSnapshotID(snapshotID)) return std::nullopt;
    return files::join(snapshotDir_, snapshotID + ".png");
}

std::optional<std::string> Store::readSnapshot(const std::string& snapshotID) const {
    auto path = snapshotURL(snapshotID);
    if (!path) return std::nullopt;
    try {
        return files::readAll(*path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// <snapshot id>.png.<random below 2^32>.tmp, as insertSubmission names them.
bool isSnapshotTemporary(std::string_view name) {
    constexpr std::string_view png = ".png.";
    constexpr std::string_view tmp = ".tmp";
    if (name.size() < 36 || !isSnapshotID(name.substr(0, 36))) return false;
    name.remove_prefix(36);
    if (!name.starts_with(png) || !name.ends_with(tmp)) return false;
    auto value = text::parseIndex(name.substr(png.size(), name.size() - png.size() - tmp.size()));
    return value && *value < (int64_t{1} << 32);
}

}  // namespace

size_t Store::removeStaleSnapshotFiles() { return files::removeFilesNamed(snapshotDir_, isSnapshotTemporary); }

// ---------------------------------------------------------------- submissions

HostSubmission Store::insertSubmission(const NewSubmission& page) {
    ++submissionsRevision_;
    std::string snapshotID = uuidOrThrow();
    std::string finalPath = *snapshotURL(snapshotID);
    std::string tempPath = finalPath + "." + std::to_string(randomBelowOrThrow(uint64_t{1} << 32)) + ".tmp";

    writeNewPrivateFile(tempPath, page.png, finalPath);
    // The folder is flushed too, so the row stored next never points at a
    // picture a power cut could take away.
    try {
        files::renameDurably(tempPath, finalPath);
    } catch (const files::FileError& error) {
        // Renamed but not flushed leaves a picture no row will point at.
        ::unlink(tempPath.c_str());
        ::unlink(finalPath.c_str());
        throw StoreError(std::string("could not save the page snapshot: ") + error.what());
    }

    int64_t now = clock_();
    try {
        db_.run("INSERT INTO submissions (request_id, notebook_id, revision, snapshot_id, selection, state, "
                "created_at, updated_at, mode, context) VALUES (?, ?, ?, ?, ?, 'queued', ?, ?, ?, ?)",
                {page.requestID, page.notebookID, page.revision, snapshotID, page.selection, now, now, page.mode,
                 page.context});
    } catch (const StoreError&) {
        // No row will ever point at the picture, so nothing would prune it.
        ::unlink(finalPath.c_str());
        throw;
    }
    if (auto stored = submission(page.requestID)) return *stored;
    return HostSubmission{page.requestID, page.notebookID, page.revision, snapshotID, page.selection, page.mode,
                          page.context, RequestState::queued, now, now};
}

std::optional<HostSubmission> Store::submission(const std::string& requestID) {
    try {
        auto rows = db_.query("SELECT * FROM submissions WHERE request_id = ?", {requestID});
        if (rows.empty()) return std::nullopt;
        return HostSubmission::fromRow(rows.front());
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

bool Store::snapshotPruned(const std::string& requestID) {
    std::optional<std::string> picture;
    try {
        auto rows = db_.query("SELECT snapshot_id, snapshot_pruned FROM submissions WHERE request_id = ?", {requestID});
        if (rows.empty()) return false;
        if (rows.front().at("snapshot_pruned").asInt().value_or(0) != 0) return true;
        if (auto id = rows.front().at("snapshot_id").asText()) picture = snapshotURL(*id);
    } catch (const StoreError&) {
        return false;
    }
    // Gone without the mark: deleted by something other than the tidy.
    if (!picture) return true;
    struct stat st {};
    return ::stat(picture->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::vector<HostSubmission> Store::openSubmissions(const std::optional<std::string>& notebookID) {
    // By state: the notebook's own index would spare the sort but read the
    // notebook's whole history, which the planner cannot know without statistics.
    static constexpr std::string_view inNotebook =
        "SELECT * FROM submissions INDEXED BY submissions_open "
        "WHERE state IN ('queued', 'delivered_to_transport', 'acknowledged') "
        "AND notebook_id = ? ORDER BY created_at, rowid";
    static constexpr std::string_view everywhere =
        "SELECT * FROM submissions WHERE state IN ('queued', 'delivered_to_transport', 'acknowledged') "
        "ORDER BY created_at, rowid";
    std::vector<HostSubmission> result;
    try {
        auto rows = notebookID ? db_.query(inNotebook, {*notebookID}) : db_.query(everywhere);
        for (const SQLRow& row : rows) result.push_back(HostSubmission::fromRow(row));
    } catch (const StoreError&) {
        result.clear();
    }
    return result;
}

std::vector<HostSubmission> Store::submissions(const std::string& notebookID, int64_t limit) {
    std::vector<HostSubmission> result;
    try {
        for (const SQLRow& row : db_.query(
                 "SELECT * FROM submissions WHERE notebook_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?",
                 {notebookID, limit}))
            result.push_back(HostSubmission::fromRow(row));
    } catch (const StoreError&) {
        result.clear();
    }
    return result;
}

bool Store::setState(const std::string& requestID, RequestState state) {
    ++submissionsRevision_;
    try {
        db_.run("UPDATE submissions SET state = ?, updated_at = ? WHERE request_id = ?",
                {rawValue(state), clock_(), requestID});
        return true;
    } catch (const StoreError&) {
        return false;
    }
}

// ---------------------------------------------------------------- replies

HostReply Store::addReply(const std::string& requestID, const std::string& markdown, bool final) {
    auto rows = db_.query("SELECT COALESCE(MAX(seq), 0) + 1 AS seq FROM replies WHERE request_id = ?", {requestID});
    int64_t seq = 1;
    if (!rows.empty()) seq = rows.front()["seq"].asInt().value_or(1);
    int64_t now = clock_();
    db_.run("INSERT INTO replies (request_id, seq, markdown, final, created_at) VALUES (?, ?, ?, ?, ?)",
            {requestID, seq, markdown, int64_t{final ? 1 : 0}, now});
    return HostReply{requestID, seq, markdown, final, now};
}

std::vector<HostReply> Store::replies(const std::string& requestID) {
    std::vector<HostReply> result;
    try {
        for (const SQLRow& row : db_.query("SELECT * FROM replies WHERE request_id = ? ORDER BY seq", {requestID}))
            result.push_back(HostReply::fromRow(row, requestID));
    } catch (const StoreError&) {
        result.clear();
    }
    return result;
}

// ---------------------------------------------------------------- events

HostEventRecord Store::appendEvent(const std::string& type, const Json& payload) {
    HostEventRecord record;
    record.createdAt = clock_();
    record.type = type;
    record.payload = payload;
    std::string text;
    try {
        text = json::dump(payload);
    } catch (const std::exception&) {
        text = "{}";
    }
    try {
        db_.run("INSERT INTO events (type, payload, created_at) VALUES (?, ?, ?)", {type, text, record.createdAt});
        record.id = db_.lastInsertRowID();
    } catch (const StoreError&) {
        record.id = -1;
    }
    return record;
}

std::vector<HostEventRecord> Store::events(int64_t after, int64_t limit) {
    std::vector<HostEventRecord> result;
    for (const StoredEvent& event : eventPage(after, limit).value_or(std::vector<StoredEvent>{}))
        result.push_back(event.record());
    return result;
}

std::optional<std::vector<StoredEvent>> Store::eventPage(int64_t after, int64_t limit) {
    std::vector<StoredEvent> result;
    try {
        db_.forEachRow("SELECT id, type, payload, created_at FROM events WHERE id > ? ORDER BY id LIMIT ?",
                       {after, limit}, [&](std::span<SQLValue> row) {
                           StoredEvent& event = result.emplace_back();
                           event.id = row[0].asInt().value_or(0);
                           if (row[1].kind() == SQLValue::Kind::text) event.type = row[1].takeBytes();
                           if (row[2].kind() == SQLValue::Kind::text) event.payload = row[2].takeBytes();
                           event.createdAt = row[3].asInt().value_or(0);
                       });
    } catch (const StoreError&) {
        return std::nullopt;
    }
    return result;
}

std::optional<int64_t> Store::newestEventID() {
    try {
        auto rows = db_.query("SELECT COALESCE(MAX(id), 0) AS newest FROM events");
        if (rows.empty()) return std::nullopt;
        return rows.front().at("newest").asInt();
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- pruning

PruneResult Store::prune(int64_t snapshotDays, int64_t eventDays, int64_t now) {
    PruneResult result;
    for (;;) {
        const PruneSlice slice = pruneSlice(snapshotDays, eventDays, now, kPruneSlicePictures, kPruneSliceEvents);
        result.snapshots += slice.removed.snapshots;
        result.events += slice.removed.events;
        if (slice.finished) return result;
    }
}

namespace {

// The rowids of rows as a JSON list, for "rowid IN (SELECT value FROM json_each(?))".
std::string rowidList(const std::vector<SQLRow>& rows) {
    Json ids = Json::array();
    for (const SQLRow& row : rows)
        if (auto rowid = row.at("rowid").asInt()) ids.push_back(*rowid);
    return ids.dump();
}

}  // namespace

// snapshot_pruned is 0 while the picture is kept, 2 once the row is marked
// and its picture may still be on disk, 1 once the picture was removed. Rows
// are marked and committed before their pictures go, so a failed write or a
// stop in between never leaves a row that says kept of a picture that is gone;
// what a crash leaves on disk is taken up by the next prune.
PruneSlice Store::pruneSlice(int64_t snapshotDays, int64_t eventDays, int64_t now, int64_t pictures,
                             int64_t events) {
    PruneSlice slice;
    bool failed = false;
    std::vector<SQLRow> left, due;
    try {
        left = db_.query("SELECT rowid, snapshot_id FROM submissions WHERE snapshot_pruned = 2 LIMIT ?", {pictures});
        due = db_.query("SELECT rowid, snapshot_id FROM submissions WHERE state IN ('answered', 'failed') "
                        "AND updated_at < ? AND snapshot_pruned = 0 LIMIT ?",
                        {cutOff(now, snapshotDays), pictures - static_cast<int64_t>(left.size())});
    } catch (const StoreError&) {
        failed = true;
    }
    const auto taken = static_cast<int64_t>(left.size() + due.size());
    bool marked = false;
    auto write = [&] {
        if (!due.empty()) {
            try {
                db_.run("UPDATE submissions SET snapshot_pruned = 2 WHERE rowid IN (SELECT value FROM json_each(?))",
                        {rowidList(due)});
                marked = true;
            } catch (const StoreError&) {
                failed = true;
            }
        }
        try {
            slice.removed.events =
                db_.run("DELETE FROM events WHERE id IN (SELECT id FROM events WHERE created_at < ? LIMIT ?)",
                        {cutOff(now, eventDays), events});
        } catch (const StoreError&) {
            failed = true;
        }
    };
    // One commit for both. When the transaction cannot begin, the statements
    // still run, each on its own; when the commit fails, nothing is marked.
    bool ran = false;
    try {
        db_.transaction([&] {
            ran = true;
            write();
        });
    } catch (const StoreError&) {
        if (!ran) {
            write();
        } else {
            failed = true;
            marked = false;
            slice.removed.events = 0;
        }
    }

    // Only now may the pictures go. A due row counts once its picture is not
    // on disk; one left by an earlier prune only when its file is removed
    // now, as that prune may have removed and counted it already.
    std::vector<SQLRow> removing = std::move(left);
    const size_t leftCount = removing.size();
    if (marked) removing.insert(removing.end(), due.begin(), due.end());
    for (size_t i = 0; i < removing.size(); ++i) {
        std::optional<std::string> path;
        // An id not of the snapshot form never names a file.
        if (auto id = removing[i].at("snapshot_id").asText()) path = snapshotURL(*id);
        bool gone = !path;
        bool removedNow = false;
        if (path) {
            removedNow = ::unlink(path->c_str()) == 0;
            gone = removedNow || errno == ENOENT;
        }
        if (i < leftCount ? removedNow : gone) ++slice.removed.snapshots;
    }
    if (!removing.empty()) {
        try {
            db_.run("UPDATE submissions SET snapshot_pruned = 1 WHERE rowid IN (SELECT value FROM json_each(?))",
                    {rowidList(removing)});
        } catch (const StoreError&) {
            failed = true;  // they stay at 2: the next prune tries their files again
        }
    }
    slice.finished = failed || (taken < pictures && slice.removed.events < events);
    return slice;
}

}  // namespace scrivlet
