"""What a hostile or broken client gets: refusals with clear statuses,
never another user's data, nothing half-stored, and no connection held."""

import http.client
import json
import shutil
import socket
import subprocess
import time

import pytest

from conftest import PYTHON, ServiceProcess, add_user, probe, request, service_env

ARCHIVE = b"ZEM1" + bytes(range(256)) * 64


def upload(url, key, secret, job_id, body, headers=None):
    return request(f"{url}/v1/jobs/{job_id}/report", "POST", key, secret, data=body, headers=headers)


def upload_chunked(url, key, secret, job_id, body):
    """An upload that does not say its length: the status."""
    connection = http.client.HTTPConnection(url.split("//")[1], timeout=30)
    chunks = iter([body[i:i + 65536] for i in range(0, len(body), 65536)])
    connection.request("POST", f"/v1/jobs/{job_id}/report", body=chunks, encode_chunked=True,
                       headers={"Authorization": _basic(key, secret)})
    status = connection.getresponse().status
    connection.close()
    return status


def register(url, key, secret):
    status, _, body = request(url + "/v1/jobs/create", "POST", key, secret, data=b"")
    assert status == 200, body
    return json.loads(body)


def job_state(url, key, secret, job_id):
    _, _, body = request(url + "/v1/jobs", key=key, secret=secret)
    return {job["id"]: job for job in json.loads(body)}[job_id]


def test_wrong_credentials_are_refused_counted_and_then_turned_away(sqlite_storage):
    key, secret = add_user("alice", sqlite_storage)
    with ServiceProcess(sqlite_storage, "--login-failures", 3) as service:
        wrong = [request(service.url + "/v1/jobs/create", "POST", key, "d3Jvbmc=", data=b"")[0] for _ in range(3)]
        # Turned away without a check, the right secret too, until the minute passes.
        status, headers, _ = request(service.url + "/v1/jobs/create", "POST", key, secret, data=b"")
        health = json.loads(request(service.url + "/health")[2])
        outcome = probe(service.url, key, "d3Jvbmc=", "--polls", 5, "--poll-ms", 20)
    assert wrong == [401] * 3
    assert status == 429 and int(headers["Retry-After"]) >= 1
    assert health["failed_logins"] == 3
    assert "Failed to authenticate" in outcome["error"] or "429" in outcome["error"]
    failures = service.events("login failed")
    assert len(failures) == 3 and all(record["reason"] == "wrong credentials" for record in failures)
    logged = json.dumps(service.log)
    assert secret not in logged and "d3Jvbmc=" not in logged and "Authorization" not in logged


def test_a_user_never_reaches_another_users_jobs(sqlite_storage):
    alice = add_user("alice", sqlite_storage)
    bob = add_user("bob", sqlite_storage)
    with ServiceProcess(sqlite_storage) as service:
        job = register(service.url, *alice)
        assert upload(service.url, *alice, job["id"], ARCHIVE)[0] == 200
        answers = {
            "download by key": request(f"{service.url}/v1/downloads/{job['download_key']}", key=bob[0],
                                       secret=bob[1]),
            "download by id": request(f"{service.url}/v1/jobs/{job['id']}/report", key=bob[0], secret=bob[1]),
            "upload over it": upload(service.url, *bob, job["id"], b"ZEM1 bob's"),
        }
        bobs_list = json.loads(request(service.url + "/v1/jobs", key=bob[0], secret=bob[1])[2])
        alices = request(f"{service.url}/v1/downloads/{job['download_key']}", key=alice[0], secret=alice[1])
    assert {name: answer[0] for name, answer in answers.items()} == dict.fromkeys(answers, 404)
    assert all(ARCHIVE not in answer[2] for answer in answers.values())
    assert bobs_list == []
    assert alices[0] == 200 and alices[2] == ARCHIVE


@pytest.mark.parametrize("path, expected", [
    ("/v1/jobs/not-a-uuid/report", 400),
    ("/v1/jobs/..%2F..%2Fservice.sqlite3/report", 400),
    ("/v1/jobs/{job}%00/report", 400),
    ("/v1/downloads/..%2F..%2Fservice.sqlite3", 404),
    ("/v1/downloads/{key}%2F..", 404),
    ("/v1/jobs/{job}/../../health", 404),
])
def test_ids_that_are_not_ids_reach_nothing(sqlite_storage, path, expected):
    key, secret = add_user("alice", sqlite_storage)
    with ServiceProcess(sqlite_storage) as service:
        job = register(service.url, key, secret)
        assert upload(service.url, key, secret, job["id"], ARCHIVE)[0] == 200
        target = service.url + path.format(job=job["id"], key=job["download_key"])
        method = "POST" if path.endswith("/report") else "GET"
        status, _, body = request(target, method, key, secret, data=ARCHIVE if method == "POST" else None)
    assert status == expected, body
    assert ARCHIVE not in body


def test_uploads_over_the_limit_or_not_archives_are_refused_and_nothing_is_kept(tmp_path, sqlite_storage):
    key, secret = add_user("alice", sqlite_storage)
    big = b"ZEM1" + b"x" * (2 << 20)
    with ServiceProcess(sqlite_storage, "--max-upload-mib", 1) as service:
        cases = {}
        for name, body, chunked in (("declared too large", big, False), ("chunked too large", big, True),
                                    ("not an archive", b"<html>hello</html>", False), ("empty", b"", False)):
            job = register(service.url, key, secret)
            if chunked:
                status = upload_chunked(service.url, key, secret, job["id"], body)
            else:
                status = upload(service.url, key, secret, job["id"], body)[0]
            cases[name] = (status, job_state(service.url, key, secret, job["id"])["state"],
                           request(f"{service.url}/v1/downloads/{job['download_key']}", key=key, secret=secret)[0])
    assert cases == {"declared too large": (413, "upload failed", 404), "chunked too large": (413, "upload failed", 404),
                     "not an archive": (400, "upload failed", 404), "empty": (400, "upload failed", 404)}
    archives = tmp_path / "data" / "archives"
    assert [p for p in archives.rglob("*") if p.is_file()] == []


def _basic(key, secret):
    import base64
    return "Basic " + base64.b64encode(f"{key}:{secret}".encode()).decode()


def test_slow_clients_are_cut_off(sqlite_storage):
    key, secret = add_user("alice", sqlite_storage)
    with ServiceProcess(sqlite_storage, "--slow-client-seconds", 1) as service:
        job = register(service.url, key, secret)
        host, port = "127.0.0.1", service.port
        # Headers that never end.
        loris = socket.create_connection((host, port), timeout=30)
        loris.sendall(b"POST /v1/jobs/create HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()
        for _ in range(20):
            try:
                loris.sendall(b"X-a: b\r\n")
            except OSError:
                break
            time.sleep(0.25)
        headers_cut = time.monotonic() - started
        # A body that stalls after a few bytes.
        body = socket.create_connection((host, port), timeout=30)
        body.sendall(f"POST /v1/jobs/{job['id']}/report HTTP/1.1\r\nHost: x\r\nAuthorization: {_basic(key, secret)}"
                     f"\r\nContent-Length: 1000000\r\n\r\nZEM1".encode())
        answer = body.recv(4096)
        state = job_state(service.url, key, secret, job["id"])["state"]
        # Meanwhile others are served.
        healthy = request(service.url + "/health")[0]
    assert headers_cut < 4, "the connection sending endless headers was not closed"
    assert answer.startswith(b"HTTP/1.1 408"), answer
    assert state == "upload failed" and healthy == 200


def test_a_full_disk_fails_the_upload_clearly_and_stores_nothing(tmp_path, sqlite_storage):
    if not shutil.which("unshare") or subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode:
        pytest.skip("this machine allows no private mount namespace to make a small disk in")
    key, secret = add_user("alice", sqlite_storage)
    archives = tmp_path / "small-disk"
    archives.mkdir()
    serve = [PYTHON, "-m", "corvelant_service", "serve", *sqlite_storage, "--archives", str(archives), "--port", "0",
             "--keep-free-mib", "0"]
    # The service runs on a 1 MiB file system of its own.
    service = ServiceProcess(sqlite_storage, env=service_env())
    service.args = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=1m none "$0" && exec "$@"',
                    str(archives), *serve]
    with service:
        results = []
        for declared in (True, False):
            job = register(service.url, key, secret)
            body = b"ZEM1" + b"y" * (3 << 20)
            if declared:
                status = upload(service.url, key, secret, job["id"], body)[0]
            else:
                status = upload_chunked(service.url, key, secret, job["id"], body)
            state = job_state(service.url, key, secret, job["id"])
            download = request(f"{service.url}/v1/downloads/{job['download_key']}", key=key, secret=secret)[0]
            results.append((status, state["state"], state["failure"], download))
        # Room again for a small one: the service carries on.
        job = register(service.url, key, secret)
        small = upload(service.url, key, secret, job["id"], ARCHIVE)[0]
    full = "the service's disk is full"
    assert results == [(507, "upload failed", full, 404), (507, "upload failed", full, 404)]
    assert small == 200
