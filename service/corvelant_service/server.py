"""Running the service: the web application, TLS, cutting off slow clients,
the janitor, and a stop that finishes the uploads in flight."""

import asyncio
import contextlib
import ipaddress
import signal
import ssl
import time

from aiohttp import web

from corvelant_service import owner_routes, upload_routes
from corvelant_service.access_log import log_event, log_request
from corvelant_service.archive_store import ArchiveStore
from corvelant_service.authentication import Answer, client_address, json_error
from corvelant_service.credentials import FailedLogins, SecretChecker
from corvelant_service.janitor import keep_tidy
from corvelant_service.storage.database import Database


class Service:
    """What every request shares."""

    def __init__(self, settings):
        self.settings = settings
        self.database = Database(settings.database_url)
        self.archives = ArchiveStore(settings.archives, settings.keep_free_bytes)
        self.secret_checker = SecretChecker()
        self.failed_logins = FailedLogins(settings.login_failure_limit, settings.login_failure_window_s)
        self.in_flight = 0
        self.idle = asyncio.Event()
        self.idle.set()


def make_app(service):
    @web.middleware
    async def around_every_request(request, handler):
        started = time.monotonic()
        request["client_address"] = client_address(request, service.settings)
        service.in_flight += 1
        service.idle.clear()
        status = 500
        try:
            try:
                response = await handler(request)
            except Answer as answer:
                response = answer.response
            except web.HTTPException as exception:
                response = json_error(exception.status, exception.reason)
            except (asyncio.CancelledError, ConnectionResetError):
                status = 499  # the client went away
                raise
            except Exception as error:
                log_event("internal error", path=request.path, error=f"{error.__class__.__name__}: {error}")
                response = json_error(500, "internal error")
            status = response.status
            return response
        finally:
            service.in_flight -= 1
            if service.in_flight == 0:
                service.idle.set()
            log_request(request, status, started, request.get("bytes_in", request.content_length or 0),
                        request.get("bytes_out", 0))

    app = web.Application(middlewares=[around_every_request], client_max_size=1 << 20)
    app["service"] = service
    app.add_routes(upload_routes.routes)
    app.add_routes(owner_routes.routes)
    return app


async def _cut_off_slow_clients(runner, limit_s):
    """Closes connections that have not sent a whole request's headers
    within the limit (the body has its own pace, checked by the upload)."""
    waiting = {}  # id(connection) -> (requests it had, since when)
    while True:
        await asyncio.sleep(max(0.2, limit_s / 4))
        now = time.monotonic()
        connections = list(runner.server.connections) if runner.server else []
        present = set()
        for connection in connections:
            present.add(id(connection))
            if getattr(connection, "_current_request", None) is not None:
                waiting.pop(id(connection), None)
                continue
            count = getattr(connection, "_request_count", 0)
            seen = waiting.get(id(connection))
            if seen is None or seen[0] != count:
                waiting[id(connection)] = (count, now)
            elif now - seen[1] > limit_s:
                connection.force_close()
                waiting.pop(id(connection), None)
        for gone in set(waiting) - present:
            del waiting[gone]


def _is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def _tls_context(settings):
    if not settings.tls_cert:
        return None
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(settings.tls_cert, settings.tls_key)
    return context


async def serve(settings):
    service = Service(settings)
    await asyncio.get_running_loop().run_in_executor(None, service.database.upgrade_schema)
    runner = web.AppRunner(make_app(service), handle_signals=False, access_log=None,
                           keepalive_timeout=settings.slow_client_s)
    await runner.setup()
    loop = asyncio.get_running_loop()
    tls = _tls_context(settings)
    listener = await loop.create_server(runner.server, settings.host, settings.port, ssl=tls,
                                        reuse_address=True, backlog=512)
    port = listener.sockets[0].getsockname()[1]
    scheme = "https" if tls else "http"
    log_event("listening", url=f"{scheme}://{settings.host}:{port}", database=service.database.describe(),
              archives=settings.archives)
    if not tls and not settings.trusted_proxies and not _is_loopback(settings.host):
        # Secrets would cross the network in clear; the profiler refuses to.
        log_event("warning", message="plain HTTP on a non-loopback address: give --tls-cert and --tls-key, or "
                  "serve behind a TLS proxy named with --trust-proxy")
    stop = asyncio.Event()
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signal_number, stop.set)
    helpers = [asyncio.ensure_future(_cut_off_slow_clients(runner, settings.slow_client_s)),
               asyncio.ensure_future(keep_tidy(service))]
    await stop.wait()
    # No new connections; what is in flight may finish.
    listener.close()
    log_event("stopping", in_flight=service.in_flight)
    with contextlib.suppress(asyncio.TimeoutError):
        await asyncio.wait_for(service.idle.wait(), timeout=settings.shutdown_timeout_s)
    for helper in helpers:
        helper.cancel()
    await runner.shutdown()
    await runner.server.shutdown(1.0)
    await runner.cleanup()
    service.database.close()
    log_event("stopped", unfinished=service.in_flight)
