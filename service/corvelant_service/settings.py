"""What a service process is told at start."""

import dataclasses
import ipaddress
import os


@dataclasses.dataclass
class Settings:
    database_url: str
    archives: str
    host: str = "127.0.0.1"
    port: int = 8750
    tls_cert: str | None = None
    tls_key: str | None = None
    # Proxies whose X-Forwarded-For / X-Forwarded-Proto are believed.
    trusted_proxies: tuple = ()
    max_upload_bytes: int = 512 << 20
    quota_bytes: int | None = None
    keep_days: float | None = None
    keep_per_user: int | None = None
    abandon_after_s: float = 24 * 3600
    login_failure_limit: int = 10
    login_failure_window_s: float = 60
    # A client must send a request's headers within this, and then its body
    # at min_upload_rate on average: slower ones are cut off.
    slow_client_s: float = 30
    min_upload_rate: int = 16 << 10
    shutdown_timeout_s: float = 60
    keep_free_bytes: int = 64 << 20
    janitor_interval_s: float = 60

    def is_trusted_proxy(self, address):
        try:
            ip = ipaddress.ip_address(address)
        except ValueError:
            return False
        return any(ip in ipaddress.ip_network(network, strict=False) for network in self.trusted_proxies)


def database_url_for(data_folder, given):
    """--database, else CORVELANT_SERVICE_DATABASE (keeps a password off the
    process list), else SQLite in the data folder."""
    url = given or os.environ.get("CORVELANT_SERVICE_DATABASE")
    if url:
        return url
    if not data_folder:
        raise ValueError("give --data DIR (or a database with --database / CORVELANT_SERVICE_DATABASE)")
    return "sqlite:" + os.path.join(os.path.abspath(data_folder), "service.sqlite3")
