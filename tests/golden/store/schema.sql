CREATE TABLE notebooks (notebook_id TEXT PRIMARY KEY, folder TEXT NOT NULL, engine TEXT NOT NULL, claude_session_id TEXT NOT NULL UNIQUE, started INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE submissions (request_id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL REFERENCES notebooks(notebook_id), revision INTEGER NOT NULL, snapshot_id TEXT NOT NULL UNIQUE, selection TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, snapshot_pruned INTEGER NOT NULL DEFAULT 0, mode TEXT NOT NULL DEFAULT 'discuss', context TEXT NOT NULL DEFAULT '');
CREATE TABLE replies (request_id TEXT NOT NULL REFERENCES submissions(request_id), seq INTEGER NOT NULL, markdown TEXT NOT NULL, final INTEGER NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (request_id, seq));
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, payload TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE sqlite_sequence(name,seq);
CREATE TABLE tokens (token_hash BLOB PRIMARY KEY, label TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE pairing_codes (code_hash BLOB PRIMARY KEY, expires_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
