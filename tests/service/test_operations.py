"""Running the service: keys rotated and revoked, retention and quotas,
TLS and proxies, a stop that finishes uploads, and restarts and crashes
that lose nothing acknowledged."""

import json
import os
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

from conftest import PROBE, ServiceProcess, add_user, manage, request
from private_ca import make_private_ca
from test_bad_input import ARCHIVE, _basic, job_state, register, upload


def test_keys_are_rotated_and_revoked_and_the_jobs_stay_the_users(sqlite_storage):
    old_key, old_secret = add_user("alice", sqlite_storage)
    status, out, _ = manage("add-key", "alice", storage=sqlite_storage)
    assert status == 0
    new_key = out.split("CORVELANT_ACCESS_KEY=")[1].split()[0]
    new_secret = out.split("CORVELANT_ACCESS_SECRET=")[1].split()[0]
    with ServiceProcess(sqlite_storage) as service:
        job = register(service.url, old_key, old_secret)
        assert upload(service.url, old_key, old_secret, job["id"], ARCHIVE)[0] == 200
        assert manage("revoke-key", old_key, storage=sqlite_storage)[0] == 0
        refused = request(service.url + "/v1/jobs", key=old_key, secret=old_secret)[0]
        listed = json.loads(request(service.url + "/v1/jobs", key=new_key, secret=new_secret)[2])
    assert refused == 401
    assert [j["id"] for j in listed] == [job["id"]]
    status, out, _ = manage("list-keys", storage=sqlite_storage)
    assert f"alice\t{old_key}\trevoked" in out and f"alice\t{new_key}\tactive" in out
    # The database holds hashes only.
    database = open(sqlite_storage[1] + "/service.sqlite3", "rb").read()
    assert old_secret.encode() not in database and new_secret.encode() not in database
    assert manage("add-user", "alice", storage=sqlite_storage)[0] == 2
    assert manage("revoke-key", "not-a-key", storage=sqlite_storage)[0] == 2


def test_a_database_from_a_newer_service_is_left_alone(sqlite_storage):
    add_user("alice", sqlite_storage)
    database = sqlite3.connect(sqlite_storage[1] + "/service.sqlite3")
    with database:
        database.execute("INSERT INTO schema_version (version) VALUES (99)")
    database.close()
    status, _, err = manage("list-keys", storage=sqlite_storage)
    assert status == 2 and "newer than this service knows" in err and "Traceback" not in err


def test_retention_quota_and_abandoned_jobs(sqlite_storage, tmp_path):
    key, secret = add_user("alice", sqlite_storage)
    with ServiceProcess(sqlite_storage, "--quota-mib", 0.05) as service:
        jobs = []
        for _ in range(5):
            jobs.append(register(service.url, key, secret))
            time.sleep(0.01)  # "newest" is by the millisecond
        registered = time.monotonic()
        statuses = [upload(service.url, key, secret, job["id"], ARCHIVE)[0] for job in jobs[:4]]
    assert statuses == [200, 200, 200, 413]  # 3 x 16 KiB fit in the 51 KiB quota
    # Restarted with limits: the oldest beyond two are deleted, the job that
    # never uploaded is abandoned (0.0001 hours: 0.36 s, which a fast machine
    # has not yet let pass).
    time.sleep(max(0.0, registered + 0.6 - time.monotonic()))
    with ServiceProcess(sqlite_storage, "--keep-per-user", 2, "--abandon-after-hours", 0.0001) as service:
        deadline = time.monotonic() + 30
        while not service.events("tidied") and time.monotonic() < deadline:
            time.sleep(0.05)  # the first round runs as the service starts
        listed = {j["id"]: j["state"] for j in json.loads(request(service.url + "/v1/jobs", key=key,
                                                                    secret=secret)[2])}
        downloads = [request(f"{service.url}/v1/downloads/{job['download_key']}", key=key, secret=secret)[0]
                     for job in jobs[:3]]
    assert listed == {jobs[1]["id"]: "uploaded", jobs[2]["id"]: "uploaded", jobs[3]["id"]: "upload failed",
                      jobs[4]["id"]: "abandoned"}
    assert downloads == [404, 200, 200]
    stored = [p.name for p in (tmp_path / "data" / "archives").rglob("*.zem")]
    assert sorted(stored) == sorted(f"{job['id']}.zem" for job in jobs[1:3])


def test_a_stop_finishes_the_upload_in_flight_and_takes_no_new_one(sqlite_storage):
    key, secret = add_user("alice", sqlite_storage)
    service = ServiceProcess(sqlite_storage).start()
    job = register(service.url, key, secret)
    connection = socket.create_connection(("127.0.0.1", service.port), timeout=30)
    connection.sendall(f"POST /v1/jobs/{job['id']}/report HTTP/1.1\r\nHost: x\r\nAuthorization: "
                       f"{_basic(key, secret)}\r\nContent-Length: {len(ARCHIVE)}\r\n\r\n".encode()
                       + ARCHIVE[:1000])
    time.sleep(0.3)
    service.process.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 10
    while not service.events("stopping") and time.monotonic() < deadline:
        time.sleep(0.05)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", service.port), timeout=5).close()
    connection.sendall(ARCHIVE[1000:])
    answer = connection.recv(4096)
    assert service.stop() == 0
    assert answer.startswith(b"HTTP/1.1 200"), answer
    with ServiceProcess(sqlite_storage) as again:
        assert job_state(again.url, key, secret, job["id"])["state"] == "uploaded"
        assert request(f"{again.url}/v1/downloads/{job['download_key']}", key=key, secret=secret)[2] == ARCHIVE


def test_https_and_a_trusted_proxy(sqlite_storage, tmp_path):
    directory = tmp_path / "ca"
    directory.mkdir()
    make_private_ca(directory)
    key, secret = add_user("alice", sqlite_storage)
    with ServiceProcess(sqlite_storage, "--tls-cert", directory / "server.pem", "--tls-key",
                        directory / "server.key") as service:
        url = service.url.replace("127.0.0.1", "localhost")
        env = {**os.environ, "SSL_CERT_FILE": str(directory / "ca.pem")}
        result = subprocess.run([str(PROBE), "--server", url, "--key", key, "--secret", secret], env=env,
                                capture_output=True, text=True, timeout=120)
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["download_key"], outcome

    # Behind a proxy, the address it forwards is the one counted; from
    # anyone else the header is the client's own and ignored.
    def failures_until_blocked(service, forwarded):
        statuses = [request(service.url + "/v1/jobs", key=key, secret="d3Jvbmc=",
                            headers={"X-Forwarded-For": forwarded(i)})[0] for i in range(4)]
        return statuses
    with ServiceProcess(sqlite_storage, "--login-failures", 2, "--trust-proxy", "127.0.0.1") as service:
        trusted = failures_until_blocked(service, lambda i: f"10.0.0.{i}")
        logged = {r["remote"] for r in service.events("login failed")}
    with ServiceProcess(sqlite_storage, "--login-failures", 2) as service:
        untrusted = failures_until_blocked(service, lambda i: f"10.0.0.{i}")
    assert trusted == [401] * 4 and logged == {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"}
    assert untrusted == [401, 401, 429, 429]
