#!/usr/bin/env python3
"""What the report service takes: uploads per second and MiB/s, for reports
of 1 MiB and 20 MiB, with SQLite and with PostgreSQL (started here from
Debian's binaries), from concurrent clients on loopback. Each upload is a
registration and the archive's upload, as the profiler sends them, over a
connection per client that is kept open.

Usage: bench/service_throughput.py [--clients N] [--seconds S]
"""

import argparse
import base64
import concurrent.futures
import http.client
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
from postgres_server import Postgres  # noqa: E402

PYTHON = "/usr/bin/python3.11"


def service_command(*args):
    env = {**os.environ, "PYTHONPATH": str(REPO / "service")}
    return [PYTHON, "-m", "corvelant_service", *map(str, args)], env


def add_user(storage):
    command, env = service_command("add-user", "bench", *storage)
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout
    values = dict(line.split(" ", 1)[1].split("=", 1) for line in out.splitlines() if line.startswith("export "))
    return values["CORVELANT_ACCESS_KEY"], values["CORVELANT_ACCESS_SECRET"]


def start_service(storage):
    command, env = service_command("serve", *storage, "--port", 0, "--max-upload-mib", 64)
    process = subprocess.Popen(command, env=env, stderr=subprocess.PIPE, text=True)
    url = json.loads(process.stderr.readline())["url"]
    # The access log is read and dropped, so it never blocks the service.
    threading.Thread(target=lambda: [None for _ in process.stderr], daemon=True).start()
    return process, url


def client(url, authorization, archive, until):
    host = url.split("//")[1]
    connection = http.client.HTTPConnection(host, timeout=120)
    headers = {"Authorization": authorization}
    done = 0
    while time.monotonic() < until:
        connection.request("POST", "/v1/jobs/create", body=b"", headers=headers)
        job = json.loads(connection.getresponse().read())
        connection.request("POST", f"/v1/jobs/{job['id']}/report", body=archive, headers=headers)
        answer = connection.getresponse()
        answer.read()
        if answer.status != 200:
            raise RuntimeError(f"upload answered {answer.status}")
        done += 1
    connection.close()
    return done


def measure(url, key, secret, size_mib, clients, seconds):
    archive = b"ZEM1" + os.urandom((size_mib << 20) - 4)
    authorization = "Basic " + base64.b64encode(f"{key}:{secret}".encode()).decode()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        uploads = sum(pool.map(lambda _: client(url, authorization, archive, started + seconds), range(clients)))
    elapsed = time.monotonic() - started
    return uploads / elapsed, uploads * size_mib / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10)
    options = parser.parse_args()
    rows = []
    postgres = Postgres().start()
    try:
        with tempfile.TemporaryDirectory() as folder:
            for name, storage in (("SQLite", ["--data", f"{folder}/sqlite"]),
                                  ("PostgreSQL", ["--database", postgres.url, "--archives", f"{folder}/archives"])):
                key, secret = add_user(storage[:2])
                process, url = start_service(storage)
                try:
                    for size in (1, 20):
                        per_second, mib_per_second = measure(url, key, secret, size, options.clients,
                                                             options.seconds)
                        rows.append((name, size, per_second, mib_per_second))
                        print(f"{name:10} {size:3} MiB  {per_second:7.1f} uploads/s  {mib_per_second:7.1f} MiB/s",
                              flush=True)
                finally:
                    process.terminate()
                    process.wait(60)
    finally:
        postgres.stop()
    print("\n| database | report | uploads/s | MiB/s |\n|---|---|---|---|")
    for name, size, per_second, mib_per_second in rows:
        print(f"| {name} | {size} MiB | {per_second:.1f} | {mib_per_second:.0f} |")


if __name__ == "__main__":
    main()
