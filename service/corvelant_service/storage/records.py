"""The service's records, as operations on one transaction."""

import collections
import uuid

REGISTERED, UPLOADED, UPLOAD_FAILED, ABANDONED = "registered", "uploaded", "upload failed", "abandoned"

Key = collections.namedtuple("Key", "access_key user_id user_name secret_hash revoked_ms")
Job = collections.namedtuple("Job", "id user_id access_key download_key state created_ms uploaded_ms size_bytes "
                                    "failure")
_JOB_COLUMNS = "id, user_id, access_key, download_key, state, created_ms, uploaded_ms, size_bytes, failure"


class NotFound(Exception):
    pass


def add_user(transaction, name, now_ms):
    if transaction.one("SELECT id FROM users WHERE name = ?", name):
        raise ValueError(f"a user named {name!r} exists already")
    user_id = str(uuid.uuid4())
    transaction.run("INSERT INTO users (id, name, created_ms) VALUES (?, ?, ?)", user_id, name, now_ms)
    return user_id


def user_id_named(transaction, name):
    row = transaction.one("SELECT id FROM users WHERE name = ?", name)
    if row is None:
        raise NotFound(f"no user named {name!r}")
    return row[0]


def add_key(transaction, user_id, access_key, secret_hash, now_ms):
    transaction.run("INSERT INTO access_keys (access_key, user_id, secret_hash, created_ms) VALUES (?, ?, ?, ?)",
                    access_key, user_id, secret_hash, now_ms)


def find_key(transaction, access_key):
    row = transaction.one(
        "SELECT k.access_key, k.user_id, u.name, k.secret_hash, k.revoked_ms FROM access_keys k "
        "JOIN users u ON u.id = k.user_id WHERE k.access_key = ?", access_key)
    return Key(*row) if row else None


def revoke_key(transaction, access_key, now_ms):
    if not transaction.run("UPDATE access_keys SET revoked_ms = ? WHERE access_key = ? AND revoked_ms IS NULL",
                           now_ms, access_key):
        raise NotFound(f"no active key {access_key}")


def all_keys(transaction):
    return [Key(*row) for row in transaction.all(
        "SELECT k.access_key, k.user_id, u.name, k.secret_hash, k.revoked_ms FROM access_keys k "
        "JOIN users u ON u.id = k.user_id ORDER BY u.name, k.created_ms")]


def create_job(transaction, user_id, access_key, download_key, now_ms):
    job_id = str(uuid.uuid4())
    transaction.run("INSERT INTO jobs (id, user_id, access_key, download_key, state, created_ms) "
                    "VALUES (?, ?, ?, ?, ?, ?)", job_id, user_id, access_key, download_key, REGISTERED, now_ms)
    return job_id


def owned_job(transaction, user_id, job_id=None, download_key=None):
    """The user's job by id or download key; another user's is not found."""
    column, value = ("id", job_id) if job_id is not None else ("download_key", download_key)
    row = transaction.one(f"SELECT {_JOB_COLUMNS} FROM jobs WHERE {column} = ? AND user_id = ?", value, user_id)
    if row is None:
        raise NotFound("no such job")
    return Job(*row)


def mark_uploaded(transaction, job_id, size_bytes, now_ms):
    transaction.run("UPDATE jobs SET state = ?, size_bytes = ?, uploaded_ms = ?, failure = NULL WHERE id = ?",
                    UPLOADED, size_bytes, now_ms, job_id)


def mark_upload_failed(transaction, job_id, failure):
    # An earlier upload that was acknowledged stays what the job holds.
    transaction.run("UPDATE jobs SET state = ?, failure = ? WHERE id = ? AND state <> ?",
                    UPLOAD_FAILED, failure, job_id, UPLOADED)


def jobs_of(transaction, user_id, limit):
    return [Job(*row) for row in transaction.all(
        f"SELECT {_JOB_COLUMNS} FROM jobs WHERE user_id = ? ORDER BY created_ms DESC, id LIMIT ?", user_id, limit)]


def stored_bytes_of(transaction, user_id):
    row = transaction.one("SELECT COALESCE(SUM(size_bytes), 0) FROM jobs WHERE user_id = ? AND state = ?",
                          user_id, UPLOADED)
    return int(row[0])


def mark_abandoned(transaction, registered_before_ms):
    return transaction.run("UPDATE jobs SET state = ? WHERE state = ? AND created_ms < ?",
                           ABANDONED, REGISTERED, registered_before_ms)


def expired_job_ids(transaction, created_before_ms, keep_per_user):
    """Jobs past their age, and each user's uploaded jobs beyond the newest
    keep_per_user."""
    expired = set()
    if created_before_ms is not None:
        expired.update(row[0] for row in transaction.all("SELECT id FROM jobs WHERE created_ms < ?",
                                                          created_before_ms))
    if keep_per_user is not None:
        for (user_id,) in transaction.all("SELECT user_id FROM jobs WHERE state = ? GROUP BY user_id HAVING "
                                          "COUNT(*) > ?", UPLOADED, keep_per_user):
            newest_first = transaction.all("SELECT id FROM jobs WHERE user_id = ? AND state = ? "
                                           "ORDER BY created_ms DESC, id", user_id, UPLOADED)
            expired.update(row[0] for row in newest_first[keep_per_user:])
    return sorted(expired)


def delete_jobs(transaction, job_ids):
    for job_id in job_ids:
        transaction.run("DELETE FROM jobs WHERE id = ?", job_id)


def uploaded_job_ids(transaction):
    return {row[0] for row in transaction.all("SELECT id FROM jobs WHERE state = ?", UPLOADED)}
