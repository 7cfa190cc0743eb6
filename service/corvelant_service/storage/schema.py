"""The database schema, as numbered steps. A database records the last
step applied; the service applies the missing ones at start, one process at
a time, so a newer service upgrades an older database in place.

The SQL is common to SQLite and PostgreSQL: times are whole milliseconds
since the epoch, ids are UUID texts."""

MIGRATIONS = [
    # 1: accounts, their keys and their jobs.
    [
        """CREATE TABLE users (
               id TEXT PRIMARY KEY,
               name TEXT NOT NULL UNIQUE,
               created_ms BIGINT NOT NULL)""",
        """CREATE TABLE access_keys (
               access_key TEXT PRIMARY KEY,
               user_id TEXT NOT NULL REFERENCES users(id),
               secret_hash TEXT NOT NULL,
               created_ms BIGINT NOT NULL,
               revoked_ms BIGINT)""",
        """CREATE TABLE jobs (
               id TEXT PRIMARY KEY,
               user_id TEXT NOT NULL REFERENCES users(id),
               access_key TEXT NOT NULL,
               download_key TEXT NOT NULL UNIQUE,
               state TEXT NOT NULL,
               created_ms BIGINT NOT NULL,
               uploaded_ms BIGINT,
               size_bytes BIGINT NOT NULL DEFAULT 0,
               failure TEXT)""",
        "CREATE INDEX jobs_by_user ON jobs (user_id, created_ms)",
        "CREATE INDEX jobs_by_state ON jobs (state, created_ms)",
    ],
]
