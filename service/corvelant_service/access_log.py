"""One JSON line per request on standard error: who, what, how it ended and
how long it took. Never a secret: no Authorization header, no query string,
and download keys in paths are masked."""

import json
import re
import sys
import time

_DOWNLOAD_PATH = re.compile(r"^(/v1/downloads/)[^/]+")


def log_event(event, **fields):
    record = {"time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + "Z", "event": event}
    record.update(fields)
    try:
        sys.stderr.write(json.dumps(record, default=str) + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass  # a closed log costs the log, never the request


def loggable_path(path):
    return _DOWNLOAD_PATH.sub(r"\1***", path)[:300]


def log_request(request, status, started, bytes_in, bytes_out):
    log_event("request", remote=request.get("client_address"), method=request.method,
              path=loggable_path(request.path), status=status, ms=round((time.monotonic() - started) * 1000, 1),
              bytes_in=bytes_in, bytes_out=bytes_out, user=request.get("user_name"),
              access_key=request.get("access_key"))
