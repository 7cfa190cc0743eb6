"""What an owner uses: their jobs listed, as JSON and as a page, and their
archives downloaded by job id or download key."""

import html
import string
import time

from aiohttp import web

from corvelant_service.authentication import authenticate, json_error
from corvelant_service.storage import records
from corvelant_service.upload_routes import job_id_of

routes = web.RouteTableDef()
_LISTED = 500


def _job_json(job):
    return {"id": job.id, "download_key": job.download_key, "state": job.state, "access_key": job.access_key,
            "registered": _iso(job.created_ms), "uploaded": _iso(job.uploaded_ms), "size_bytes": job.size_bytes,
            "failure": job.failure}


def _iso(ms):
    return None if ms is None else time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ms / 1000))


async def _own_jobs(request):
    key = await authenticate(request)
    return await request.app["service"].database.run(lambda t: records.jobs_of(t, key.user_id, _LISTED))


@routes.get("/v1/jobs")
async def list_jobs(request):
    return web.json_response([_job_json(job) for job in await _own_jobs(request)])


async def _archive_answer(request, find):
    key = await authenticate(request)
    service = request.app["service"]
    try:
        job = await service.database.run(lambda t: find(t, key.user_id))
    except records.NotFound:
        return json_error(404, "no such report")
    if job.state != records.UPLOADED:
        return json_error(404, f"no report: the job is {job.state}")
    request["job_id"] = job.id
    try:
        opened = open(service.archives.path_of(job.id), "rb")
    except FileNotFoundError:
        return json_error(404, "no such report")
    # Sent from the open file: retention may remove the name meanwhile.
    with opened:
        response = web.StreamResponse(headers={
            "Content-Type": "application/octet-stream",
            "Content-Disposition": f'attachment; filename="corvelant-{job.id}.zem"',
            "Content-Length": str(job.size_bytes)})
        await response.prepare(request)
        while chunk := opened.read(1 << 20):
            await response.write(chunk)
        await response.write_eof()
    request["bytes_out"] = job.size_bytes
    return response


@routes.get("/v1/downloads/{download_key}")
async def download_by_key(request):
    download_key = request.match_info["download_key"]
    if not 16 <= len(download_key) <= 64:
        return json_error(404, "no such report")
    return await _archive_answer(request, lambda t, user: records.owned_job(t, user, download_key=download_key))


@routes.get("/v1/jobs/{job_id}/report")
async def download_by_id(request):
    job_id = job_id_of(request)
    if job_id is None:
        return json_error(400, "not a job id")
    return await _archive_answer(request, lambda t, user: records.owned_job(t, user, job_id=job_id))


@routes.get("/")
async def job_page(request):
    jobs = await _own_jobs(request)
    server = html.escape(f"{request.scheme}://{request.host}")
    rows = []
    for job in jobs:
        size = f"{job.size_bytes / (1 << 20):.1f} MiB" if job.state == records.UPLOADED else ""
        command = (f"<code>corvelant fetch {html.escape(job.download_key)}</code>"
                   if job.state == records.UPLOADED else html.escape(job.failure or ""))
        rows.append(f"<tr><td>{_iso(job.created_ms)}</td><td><code>{html.escape(job.access_key)}</code></td>"
                    f"<td>{html.escape(job.state)}</td><td class=n>{size}</td><td>{command}</td></tr>")
    body = _PAGE.substitute(user=html.escape(request["user_name"]), server=server,
                            rows="\n".join(rows) or "<tr><td colspan=5>No jobs yet.</td></tr>")
    return web.Response(text=body, content_type="text/html", headers={
        "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'",
        "Cache-Control": "no-store"})


_PAGE = string.Template("""<!doctype html>
<html lang=en><head><meta charset=utf-8><title>Corvelant reports of $user</title>
<style>
body{font:14px system-ui,sans-serif;margin:2em;color:#222}
table{border-collapse:collapse}td,th{padding:.3em .8em;border-bottom:1px solid #ddd;text-align:left}
td.n{text-align:right}code{font-size:13px}
</style></head><body>
<h1>Reports of $user</h1>
<p>Open a report with <code>CORVELANT_SERVER=$server corvelant fetch DOWNLOAD_KEY -o DIR</code>,
with your access key and secret set as when the job ran; it asks for the job's decryption key,
which this service never sees.</p>
<table><thead><tr><th>Registered (UTC)</th><th>Access key</th><th>State</th><th>Size</th><th>Open with</th></tr></thead>
<tbody>
$rows
</tbody></table></body></html>
""")


@routes.get("/health")
async def health(request):
    service = request.app["service"]
    try:
        await service.database.run(lambda t: t.one("SELECT 1"))
    except Exception:
        return json_error(503, "the database does not answer")
    return web.json_response({"status": "ok", "other_requests_in_flight": service.in_flight - 1,
                              "failed_logins": service.failed_logins.total})
