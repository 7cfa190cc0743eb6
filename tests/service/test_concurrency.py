"""Many clients, two service processes sharing PostgreSQL, and one of them
killed mid-way: every acknowledged report is there and opens."""

import concurrent.futures
import signal
import time

from conftest import ServiceProcess, add_user, open_archive, probe, request

CLIENTS, JOBS_EACH = 20, 10


def test_acknowledged_reports_survive_a_killed_service_process(postgres_storage, tmp_path):
    users = [add_user(f"user{i}", postgres_storage) for i in range(4)]
    first = ServiceProcess(postgres_storage).start()
    second = ServiceProcess(postgres_storage).start()
    urls = [first.url, second.url]
    outcomes = []

    def client(number):
        key, secret = users[number % len(users)]
        results = []
        for _ in range(JOBS_EACH):
            # Registration rides out the restart with its back-off.
            results.append((key, secret, probe(urls[number % 2], key, secret, "--budget-ms", 60_000,
                                               "--max-interval-ms", 500)))
        return results

    try:
        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            futures = [pool.submit(client, number) for number in range(CLIENTS)]
            # Killed with about a third of its work done.
            deadline = time.monotonic() + 300
            while len(first.events("request")) < 70 and time.monotonic() < deadline:
                time.sleep(0.02)
            first.stop(signal.SIGKILL)
            restarted = ServiceProcess(postgres_storage, port=first.port).start()
            for future in futures:
                outcomes += future.result(timeout=600)
        acknowledged = [(key, secret, o) for key, secret, o in outcomes if o.get("download_key")]
        opened = 0
        for index, (key, secret, outcome) in enumerate(acknowledged):
            status, _, archive = request(f"{second.url}/v1/downloads/{outcome['download_key']}", key=key,
                                         secret=secret)
            assert status == 200, outcome
            folder = tmp_path / f"r{index}"
            if open_archive(archive, outcome["combo_key"], folder):
                opened += (folder / "index.html").read_text() == "<html>report</html>"
    finally:
        for service in (first, second):
            service.stop()
        if "restarted" in locals():
            restarted.stop()
    assert len(outcomes) == CLIENTS * JOBS_EACH
    assert opened == len(acknowledged)
    # Only uploads caught by the kill may fail; the client keeps those locally.
    failed = [o for _, _, o in outcomes if not o.get("download_key")]
    assert len(failed) <= CLIENTS, [o.get("error", "")[:200] for o in failed]
    assert all("error" in o for o in failed)
