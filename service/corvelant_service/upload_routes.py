"""What the profiler speaks: a job registers when it starts and uploads its
encrypted report when it ends."""

import asyncio
import secrets
import time
import uuid

import aiohttp
from aiohttp import web

from corvelant_service.access_log import log_event
from corvelant_service.archive_store import ARCHIVE_MAGIC, StoreFull
from corvelant_service.authentication import authenticate, json_error
from corvelant_service.storage import records

routes = web.RouteTableDef()


def now_ms():
    return int(time.time() * 1000)


def job_id_of(request):
    """The path's job id in canonical form; anything that is not a UUID is
    refused before it reaches storage."""
    text = request.match_info["job_id"]
    try:
        return str(uuid.UUID(text)) if len(text) == 36 else None
    except ValueError:
        return None


@routes.post("/v1/jobs/create")
async def create_job(request):
    key = await authenticate(request)
    service = request.app["service"]
    # Hex: never read as an option on a command line, whatever it starts with.
    download_key = secrets.token_hex(20)
    job_id = await service.database.run(
        lambda t: records.create_job(t, key.user_id, key.access_key, download_key, now_ms()), write=True)
    request["job_id"] = job_id
    return web.json_response({"id": job_id, "download_key": download_key})


class _Refused(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


@routes.post("/v1/jobs/{job_id}/report")
async def upload_report(request):
    key = await authenticate(request)
    job_id = job_id_of(request)
    if job_id is None:
        return json_error(400, "not a job id")
    service = request.app["service"]
    settings = service.settings
    try:
        await service.database.run(lambda t: records.owned_job(t, key.user_id, job_id=job_id))
    except records.NotFound:
        return json_error(404, "no such job")
    request["job_id"] = job_id
    declared = request.content_length
    try:
        if declared is not None and declared > settings.max_upload_bytes:
            raise _Refused(413, f"the report is larger than this service's limit of "
                                f"{settings.max_upload_bytes >> 20} MiB")
        if settings.quota_bytes is not None:
            stored = await service.database.run(lambda t: records.stored_bytes_of(t, key.user_id))
            if stored + (declared or 0) > settings.quota_bytes:
                raise _Refused(413, f"the account's reports would exceed its quota of "
                                    f"{settings.quota_bytes >> 20} MiB; old reports must go first")
        if not service.archives.has_room_for(declared or 0):
            raise _Refused(507, "the service's disk is full")
        size = await _receive(request, service, job_id)
    except _Refused as refusal:
        reason = str(refusal)
        await service.database.run(lambda t: records.mark_upload_failed(t, job_id, reason), write=True)
        log_event("upload refused", job_id=job_id, status=refusal.status, reason=reason)
        # What is left of the body is read and dropped for a few seconds at
        # most, so the client hears the answer.
        return json_error(refusal.status, reason)
    request["bytes_in"] = size
    return web.json_response(None)


async def _receive(request, service, job_id):
    """Streams the body into the store and records the upload; returns its
    size. The answer is sent only once the archive is on disk and recorded."""
    settings = service.settings
    incoming = service.archives.open_incoming()
    placed = False
    started = time.monotonic()
    try:
        head = b""
        while True:
            # A client that stalls, or trickles slower than the rate an
            # upload needs, is cut off instead of holding a connection.
            allowed = started + settings.slow_client_s + incoming.size / settings.min_upload_rate
            remaining = max(0.0, allowed - time.monotonic())
            try:
                chunk = await asyncio.wait_for(request.content.readany(), timeout=remaining)
            except asyncio.TimeoutError:
                raise _Refused(408, "the upload was too slow")
            if not chunk:
                break
            if len(head) < len(ARCHIVE_MAGIC):
                head += chunk[:len(ARCHIVE_MAGIC) - len(head)]
                if not ARCHIVE_MAGIC.startswith(head):
                    raise _Refused(400, "the upload is not a report archive")
            if incoming.size + len(chunk) > settings.max_upload_bytes:
                raise _Refused(413, f"the report is larger than this service's limit of "
                                    f"{settings.max_upload_bytes >> 20} MiB")
            incoming.write(chunk)
        if head != ARCHIVE_MAGIC:
            raise _Refused(400, "the upload is not a report archive")
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, service.archives.place, incoming, job_id)
        placed = True
        await service.database.run(lambda t: records.mark_uploaded(t, job_id, incoming.size, now_ms()),
                                   write=True)
        return incoming.size
    except StoreFull:
        raise _Refused(507, "the service's disk is full")
    except (OSError, aiohttp.ClientError) as error:
        raise _Refused(400, f"the upload was cut off ({error.__class__.__name__})")
    except asyncio.CancelledError:
        # The client went away mid-upload; its job says so.
        asyncio.ensure_future(service.database.run(
            lambda t: records.mark_upload_failed(t, job_id, "the client disconnected"), write=True))
        raise
    finally:
        if not placed:
            service.archives.discard(incoming)
