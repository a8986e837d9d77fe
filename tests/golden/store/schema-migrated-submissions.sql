CREATE TABLE submissions (request_id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL REFERENCES notebooks(notebook_id), revision INTEGER NOT NULL, snapshot_id TEXT NOT NULL UNIQUE, selection TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, snapshot_pruned INTEGER NOT NULL DEFAULT 0, mode TEXT NOT NULL DEFAULT 'discuss', context TEXT NOT NULL DEFAULT '');
CREATE INDEX submissions_open ON submissions (state, notebook_id, created_at);
CREATE INDEX submissions_by_notebook ON submissions (notebook_id, created_at);
CREATE INDEX submissions_unpruned ON submissions (snapshot_pruned, state, updated_at);
