"""Keeping the store to its limits: jobs registered long ago that never
uploaded are marked abandoned, reports past their retention are deleted,
and files no job holds are swept."""

import asyncio
import time

from corvelant_service.access_log import log_event
from corvelant_service.storage import records

# Old enough that no upload still in flight can own a file.
_ORPHAN_AGE_S = 3600


def tidy_once(service):
    settings = service.settings
    now_ms = int(time.time() * 1000)
    abandoned = service.database.run_sync(
        lambda t: records.mark_abandoned(t, now_ms - int(settings.abandon_after_s * 1000)), write=True)
    before_ms = None if settings.keep_days is None else now_ms - int(settings.keep_days * 86400_000)

    def expire(transaction):
        expired = records.expired_job_ids(transaction, before_ms, settings.keep_per_user)
        records.delete_jobs(transaction, expired)
        return expired
    expired = service.database.run_sync(expire, write=True)
    # Records first: a file is never served once its record is gone.
    for job_id in expired:
        service.archives.delete(job_id)
    live = service.database.run_sync(records.uploaded_job_ids)
    swept = service.archives.sweep(live, _ORPHAN_AGE_S)
    if abandoned or expired or swept:
        log_event("tidied", abandoned=abandoned, deleted=len(expired), swept_files=swept)


async def keep_tidy(service):
    loop = asyncio.get_running_loop()
    while True:
        try:
            await loop.run_in_executor(None, tidy_once, service)
        except Exception as error:  # the next round tries again
            log_event("tidy failed", error=f"{error.__class__.__name__}: {error}")
        await asyncio.sleep(service.settings.janitor_interval_s)
