"""Who is asking: HTTP Basic with an access key and its secret, and the
client's address for counting failed logins."""

import asyncio

from aiohttp import web

from corvelant_service import credentials
from corvelant_service.access_log import log_event
from corvelant_service.storage import records


def client_address(request, settings):
    """The peer's address, or the one a trusted proxy says it forwards."""
    peer = request.remote or "unknown"
    forwarded = request.headers.get("X-Forwarded-For")
    if forwarded and settings.is_trusted_proxy(peer):
        # The proxy appends the address it saw; anything left of it the
        # client may have written itself.
        return forwarded.split(",")[-1].strip() or peer
    return peer


def json_error(status, message, headers=None):
    return web.json_response({"error": message}, status=status, headers=headers)


class Answer(Exception):
    """Ends a request early with this response."""

    def __init__(self, response):
        super().__init__(response.status)
        self.response = response


def unauthorised(message="unauthorised"):
    return json_error(401, message, headers={"WWW-Authenticate": 'Basic realm="Corvelant", charset="UTF-8"'})


async def authenticate(request):
    """The request's key (records.Key); raises an HTTP answer otherwise."""
    service = request.app["service"]
    address = request["client_address"]
    wait = service.failed_logins.blocked_for(address)
    if wait:
        raise Answer(json_error(429, "too many failed logins; try again later", headers={"Retry-After": str(wait)}))
    given = credentials.parse_basic(request.headers.get("Authorization"))
    if given is None:
        if "Authorization" in request.headers:
            _failed(service, address, None, "malformed credentials")
        raise Answer(unauthorised())
    access_key, secret = given
    key = await service.database.run(lambda t: records.find_key(t, access_key))
    stored_hash = key.secret_hash if key is not None and key.revoked_ms is None else None
    # A password hash costs tens of milliseconds: off the event loop.
    valid = await asyncio.get_running_loop().run_in_executor(
        None, service.secret_checker.check, secret, stored_hash, access_key)
    if not valid:
        _failed(service, address, access_key, "revoked key" if key is not None and stored_hash is None
                else "wrong credentials")
        raise Answer(unauthorised())
    request["user_name"] = key.user_name
    request["access_key"] = access_key
    return key


def _failed(service, address, access_key, reason):
    service.failed_logins.record(address)
    log_event("login failed", remote=address, access_key=access_key, reason=reason,
              failures_total=service.failed_logins.total)
