"""Real service processes on loopback, their databases (SQLite in a folder,
or a PostgreSQL server started from Debian's binaries), and the clients that
talk to them."""

import base64
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from postgres_server import Postgres  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CORVELANT_BUILD_DIR", REPO / "build"))
PYTHON = "/usr/bin/python3.11"
PROBE = BUILD / "tests" / "client_probe"
UNPACK = BUILD / "python" / "corvelant" / "corvelant-unpack"


def service_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVELANT_", "__CORVELANT_"))
           and k != "LD_PRELOAD"}
    env["PYTHONPATH"] = str(REPO / "service")
    env["PYTHONNOUSERSITE"] = "1"
    env.update({k: str(v) for k, v in extra.items()})
    return env


def manage(*args, storage, timeout=60):
    """Runs `corvelant-service ARGS` to its end; (status, stdout, stderr)."""
    result = subprocess.run([PYTHON, "-m", "corvelant_service", *map(str, args), *storage], capture_output=True,
                            text=True, timeout=timeout, env=service_env())
    return result.returncode, result.stdout, result.stderr


def add_user(name, storage):
    status, out, err = manage("add-user", name, storage=storage)
    assert status == 0, err
    values = dict(line.split(" ", 1)[1].split("=", 1) for line in out.splitlines() if line.startswith("export "))
    return values["CORVELANT_ACCESS_KEY"], values["CORVELANT_ACCESS_SECRET"]


class ServiceProcess:
    """`corvelant-service serve` in the background; its log lines as JSON."""

    def __init__(self, storage, *args, port=0, env=None):
        self.args = [PYTHON, "-m", "corvelant_service", "serve", *storage, "--port", str(port), *map(str, args)]
        self.env = env or service_env()
        self.log = []
        self.url = None
        self.process = None

    def start(self, timeout=30):
        self.process = subprocess.Popen(self.args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        env=self.env, text=True)
        listening = threading.Event()

        def read():
            for line in self.process.stderr:
                try:
                    record = json.loads(line)
                except ValueError:
                    record = {"event": "text", "text": line.rstrip()}
                self.log.append(record)
                if record.get("event") == "listening":
                    self.url = record["url"]
                    listening.set()
        threading.Thread(target=read, daemon=True).start()
        if not listening.wait(timeout):
            self.stop()
            raise AssertionError(f"the service did not start: {self.log}")
        return self

    @property
    def port(self):
        return int(self.url.rsplit(":", 1)[1])

    def events(self, name):
        return [record for record in self.log if record.get("event") == name]

    def stop(self, signal_number=signal.SIGTERM, timeout=60):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal_number)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("the service did not stop")
        return self.process.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def request(url, method="GET", key=None, secret=None, data=None, headers=None, timeout=30):
    """(status, headers, body bytes) of one HTTP request; never raises on a
    status."""
    headers = dict(headers or {})
    if key is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(f"{key}:{secret}".encode()).decode()
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(urllib.request.Request(url, data=data, method=method, headers=headers),
                         timeout=timeout) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def probe(url, key, secret, *args, timeout=120):
    """The profiler's own service client, run once; its outcome as JSON."""
    result = subprocess.run([str(PROBE), "--server", url, "--key", key, "--secret", secret, *map(str, args)],
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def open_archive(archive_bytes, combo_key, folder):
    """Decrypts and unpacks an archive with the tool the launcher uses."""
    path = pathlib.Path(folder).with_suffix(".zem")
    path.write_bytes(archive_bytes)
    result = subprocess.run([str(UNPACK), str(path), str(folder)], input=combo_key + "\n", capture_output=True,
                            text=True, timeout=60)
    return result.returncode == 0


@pytest.fixture
def sqlite_storage(tmp_path):
    return ["--data", str(tmp_path / "data")]


@pytest.fixture(scope="session")
def postgres_server():
    server = Postgres().start()
    yield server
    server.stop()


@pytest.fixture
def postgres_storage(postgres_server, tmp_path):
    """A fresh database on the shared server, and a folder for archives."""
    name = "t" + os.urandom(6).hex()
    postgres_server.run(postgres_server.bin / "createdb", "-h", postgres_server.folder, "-U", "corvelant", name)
    url = f"postgresql://corvelant@/{name}?host={postgres_server.folder}"
    return ["--database", url, "--archives", str(tmp_path / "archives")]


@pytest.fixture(params=["sqlite", "postgres"])
def storage(request):
    return request.getfixturevalue(f"{request.param}_storage")
