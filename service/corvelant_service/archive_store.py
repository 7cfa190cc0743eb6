"""The uploaded archives, one file per job, in a folder that every service
process sharing a database shares too. A file is written aside, flushed to
disk and renamed into place before its upload is acknowledged, so a reader
sees a whole archive or none, and a crash loses nothing acknowledged."""

import errno
import os
import secrets
import time
import uuid

# What every report archive starts with; anything else is not one.
ARCHIVE_MAGIC = b"ZEM1"
_INCOMING = "incoming"


class StoreFull(Exception):
    """The disk has no room for the upload."""


class ArchiveStore:
    def __init__(self, folder, keep_free_bytes=0):
        self.folder = os.path.abspath(folder)
        self.keep_free_bytes = keep_free_bytes
        os.makedirs(os.path.join(self.folder, _INCOMING), mode=0o700, exist_ok=True)

    def path_of(self, job_id):
        # Only ids the service made reach here; checked again so that no
        # text can ever name a path of its own.
        canonical = str(uuid.UUID(job_id))
        if canonical != job_id:
            raise ValueError("not a canonical job id")
        return os.path.join(self.folder, job_id[:2], job_id + ".zem")

    def has_room_for(self, size):
        status = os.statvfs(self.folder)
        return status.f_bavail * status.f_frsize >= size + self.keep_free_bytes

    def open_incoming(self):
        path = os.path.join(self.folder, _INCOMING, secrets.token_hex(16) + ".part")
        return Incoming(path, os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))

    def place(self, incoming, job_id):
        """Moves a finished upload to its job's place, durably; runs on a
        worker thread (it waits for the disk)."""
        target = self.path_of(job_id)
        try:
            os.fsync(incoming.descriptor)
        except OSError as error:
            raise _as_full(error)
        os.close(incoming.descriptor)
        incoming.descriptor = -1
        folder = os.path.dirname(target)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.rename(incoming.path, target)
        _sync_folder(folder)
        _sync_folder(os.path.dirname(incoming.path))

    def discard(self, incoming):
        if incoming.descriptor >= 0:
            os.close(incoming.descriptor)
            incoming.descriptor = -1
        try:
            os.unlink(incoming.path)
        except FileNotFoundError:
            pass

    def delete(self, job_id):
        try:
            os.unlink(self.path_of(job_id))
        except FileNotFoundError:
            pass

    def sweep(self, live_job_ids, older_than_s):
        """Removes uploads left half-written and archives no job holds (a
        process killed between the rename and its record), once they are
        old enough that no upload in flight can own them."""
        limit = time.time() - older_than_s
        removed = 0
        for root, _, names in os.walk(self.folder):
            for name in names:
                path = os.path.join(root, name)
                stem, suffix = os.path.splitext(name)
                orphan = suffix == ".part" or (suffix == ".zem" and stem not in live_job_ids)
                try:
                    if orphan and os.stat(path).st_mtime < limit:
                        os.unlink(path)
                        removed += 1
                except FileNotFoundError:
                    pass
        return removed


class Incoming:
    """An upload being written."""

    def __init__(self, path, descriptor):
        self.path = path
        self.descriptor = descriptor
        self.size = 0

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                written = os.write(self.descriptor, view)
            except OSError as error:
                raise _as_full(error)
            view = view[written:]
        self.size += len(data)


def _as_full(error):
    if error.errno in (errno.ENOSPC, errno.EDQUOT):
        return StoreFull(os.strerror(error.errno))
    return error


def _sync_folder(folder):
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
