"""A PostgreSQL server of its own, started from Debian's binaries in a
temporary folder, for the service's tests and benchmark.

    server = Postgres().start()
    server.url          # postgresql://... over a Unix socket in that folder
    server.stop()       # and the folder is gone
"""

import glob
import os
import pathlib
import shutil
import subprocess
import tempfile


class Postgres:
    """A PostgreSQL server of its own in a temporary folder, reached by a
    Unix socket in that folder only."""

    def __init__(self):
        binaries = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not binaries:
            raise RuntimeError("PostgreSQL's server binaries are missing: scripts/install-deps.sh installs them")
        self.bin = pathlib.Path(binaries[-1]).parent
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="corvelant-pg-"))
        # The server refuses to run as root: then it runs as postgres.
        self.as_user = [] if os.geteuid() != 0 else ["runuser", "-u", "postgres", "--"]
        if self.as_user:
            shutil.chown(self.folder, "postgres", "postgres")

    def run(self, *args, timeout=120):
        subprocess.run([*self.as_user, *map(str, args)], check=True, capture_output=True, timeout=timeout)

    def start(self):
        data = self.folder / "data"
        self.run(self.bin / "initdb", "-D", data, "-U", "corvelant", "--auth=trust", "-E", "UTF8")
        self.run(self.bin / "pg_ctl", "-D", data, "-w", "-l", self.folder / "server.log", "-o",
                 f"-c listen_addresses='' -c unix_socket_directories={self.folder} -c max_connections=200 "
                 "-c fsync=on", "start")
        self.run(self.bin / "createdb", "-h", self.folder, "-U", "corvelant", "corvelant")
        self.url = f"postgresql://corvelant@/corvelant?host={self.folder}"
        return self

    def stop(self):
        try:
            self.run(self.bin / "pg_ctl", "-D", self.folder / "data", "-m", "fast", "stop")
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
