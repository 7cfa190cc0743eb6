"""``corvelant fetch DOWNLOAD_KEY``: downloads an uploaded report from the
report service with the user's credentials, then decrypts and unpacks it
here. The decryption key never leaves this machine."""

import base64
import ipaddress
import os
import re
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from corvelant._unpack import open_archive, read_key

DEFAULT_SERVER_URL = "https://api.corvelant.dev"
_DOWNLOAD_KEY = re.compile(r"[A-Za-z0-9_-]{16,64}")
# A report is tens of MiB; a large cluster's a few hundred.
_LARGEST_ARCHIVE = 2 << 30


class FetchError(Exception):
    pass


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _opener(url):
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    if scheme == "http" and _is_loopback(parts.hostname or ""):
        # A local service is reached directly, never through a proxy.
        return urllib.request.build_opener(urllib.request.ProxyHandler({}))
    if scheme != "https":
        raise FetchError(f"Refusing to send the access secret in clear text to {_shown(url)}: use an https:// "
                         "service URL (plain http:// is accepted only for a loopback address)")
    return urllib.request.build_opener()


def _shown(url):
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.replace(":" + parts.password + "@", ":***@")))


def _credentials():
    key, secret = os.environ.get("CORVELANT_ACCESS_KEY"), os.environ.get("CORVELANT_ACCESS_SECRET")
    if not key or not secret:
        missing = "CORVELANT_ACCESS_KEY" if not key else "CORVELANT_ACCESS_SECRET"
        raise FetchError(f"You didn't set the {missing} environment variable (the credentials the job ran with).")
    return base64.b64encode(f"{key.strip().lower()}:{secret.strip()}".encode()).decode()


def download(server, download_key, into):
    """Writes the archive under the download key into the open file."""
    url = f"{server.rstrip('/')}/v1/downloads/{download_key}"
    request = urllib.request.Request(url, headers={"Authorization": "Basic " + _credentials()})
    try:
        with _opener(server).open(request, timeout=60) as answer:
            received = 0
            while chunk := answer.read(1 << 20):
                received += len(chunk)
                if received > _LARGEST_ARCHIVE:
                    raise FetchError("the service sent more than 2 GiB; that is not a report")
                into.write(chunk)
    except urllib.error.HTTPError as error:
        if error.code == 401:
            raise FetchError("the service refused the credentials: make sure CORVELANT_ACCESS_KEY and "
                             "CORVELANT_ACCESS_SECRET are the ones the job ran with") from None
        if error.code == 404:
            raise FetchError(f"the service has no report under the download key {download_key} for this "
                             "access key's user") from None
        if error.code == 429:
            raise FetchError("the service turned this address away after too many failed logins; "
                             "try again in a minute") from None
        raise FetchError(f"the service answered HTTP {error.code} {error.reason}") from None
    except (urllib.error.URLError, OSError) as error:
        reason = getattr(error, "reason", error)
        raise FetchError(f"could not reach {_shown(server)}: {reason}") from None


def fetch_command(options):
    download_key = options.download_key.strip()
    if not _DOWNLOAD_KEY.fullmatch(download_key):
        print(f"=Corvelant= {download_key!r} is not a download key (the one printed when the job ended).",
              file=sys.stderr)
        return 2
    server = os.environ.get("CORVELANT_SERVER") or DEFAULT_SERVER_URL
    output = options.output or os.path.join("corvelant-reports", "fetched-" + download_key[:12])
    with tempfile.TemporaryFile() as archive:
        try:
            download(server, download_key, archive)
        except FetchError as error:
            print(f"=Corvelant= Could not fetch the report: {error}", file=sys.stderr)
            return 1
        key = read_key(options).strip()
        if not key:
            print("=Corvelant= No decryption key given (--key, CORVELANT_DECRYPTION_KEY or standard input).",
                  file=sys.stderr)
            return 2
        archive.flush()
        # The unpacking tool reads a path; the unnamed file has one in /proc.
        return open_archive(f"/proc/{os.getpid()}/fd/{archive.fileno()}", output, key)
