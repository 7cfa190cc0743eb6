"""A job on a Dask cluster is profiled as one job: a scheduler and workers
started as processes of their own (none a child of the job), on loopback,
and a LocalCluster, whose workers are the job's children."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import PYTHON, MiB, clean_env, line_of, profile, timelines

pytest.importorskip("distributed")

HOLD = 60 << 20


def _kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout=30)


@pytest.fixture
def cluster(tmp_path):
    """A scheduler and two workers w1, w2 whose nannies preload the
    profiler; yields the scheduler's address."""
    scheduler_file = tmp_path / "scheduler.json"
    env = clean_env()
    started = []
    logs = []

    def start(*args, name):
        log = open(tmp_path / f"{name}.log", "w")
        logs.append(log)
        started.append(subprocess.Popen([PYTHON, "-m", *args], env=env, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True))

    start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
          "--scheduler-file", str(scheduler_file), name="scheduler")
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        address = json.loads(scheduler_file.read_text())["address"]
        for name in ("w1", "w2"):
            start("distributed.cli.dask_worker", address, "--nthreads", "1", "--name", name, "--no-dashboard",
                  "--preload-nanny", "corvelant.dask", name=name)
        wait = (f"from distributed import Client\n"
                f"with Client({address!r}, timeout=60) as c: c.wait_for_workers(2, timeout=90)\n")
        subprocess.run([PYTHON, "-c", wait], env=env, check=True, timeout=120, capture_output=True)
        yield address
    finally:
        for process in reversed(started):
            _kill_group(process)
        for log in logs:
            log.close()


JOB = """\
import os, sys, time
from distributed import Client
def hold(n):
    held = bytearray({hold})                 # held by the task
    total = 0
    for i in range(3_000_000):
        total += i                            # busy in the task
    time.sleep(0.3)
    return len(held)
def pid():
    return os.getpid()
if __name__ == "__main__":
    with Client(sys.argv[1]) as client:
        workers = {{info["name"]: address for address, info in client.scheduler_info()["workers"].items()}}
        if sys.argv[2] == "kill":
            os.kill(client.run(pid, workers=[workers["w2"]])[workers["w2"]], 9)
            time.sleep(1)
        futures = [client.submit(hold, n, workers=[workers[name]], pure=False)
                   for n, name in enumerate(["w1", "w2"] if sys.argv[2] == "both" else ["w1"])]
        print(sum(client.gather(futures)), flush=True)
        if sys.argv[2] == "abandon":
            os._exit(0)   # the client never closes: the workers' jobs stay open
        if sys.argv[2] == "terminate":
            import signal
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(60)
            print("not reached")
        if len(sys.argv) > 3:   # another program's job runs meanwhile
            open(sys.argv[3], "w").close()
            while not os.path.exists(sys.argv[4]):
                time.sleep(0.05)
"""


def _job_command(tmp_path, cluster, mode, report, *args):
    script = tmp_path / "job.py"
    script.write_text(JOB.format(hold=HOLD))
    return script, [PYTHON, "-m", "corvelant", "run", "--output", str(report), str(script), cluster, mode, *args]


def _run_job(tmp_path, cluster, mode, report, status=0):
    """Runs JOB in `mode` with the launcher against `cluster`; returns the
    script and the completed process, which must have ended with `status`."""
    script, command = _job_command(tmp_path, cluster, mode, report)
    result = subprocess.run(command, env=clean_env(), capture_output=True, text=True, timeout=240)
    assert result.returncode == status, result.stderr
    return script, result


def _summary(report):
    return json.loads((report / "summary.json").read_text())


def _folded(report, name):
    for line in (report / name).read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        yield stack.split(";"), int(count)


def test_separate_workers_are_profiled_as_part_of_the_job(tmp_path, cluster):
    report = tmp_path / "report"
    script, result = _run_job(tmp_path, cluster, "both", report)
    assert result.stdout.strip() == str(2 * HOLD)
    workers = {w["name"]: w for w in _summary(report)["workers"]}
    assert set(workers) == {"w1", "w2"}, workers
    hold_line = f"{script}:{line_of(script, 'held by the task')} (hold)"
    for name, worker in workers.items():
        assert worker["status"] == "profiled"
        # Each worker's part against what it held: the task's buffer, at its own peak.
        assert HOLD <= worker["peak_bytes"] <= HOLD + 48 * MiB, worker
        assert worker["top_line"] == f"job.py:{line_of(script, 'held by the task')} (hold)", worker
        assert (report / worker["report"]).exists()
        frame = f"Dask worker {name} on "
        held = sum(n for frames, n in _folded(report, "peak-memory.prof")
                   if frames[0].startswith(frame) and hold_line in frames)
        assert HOLD <= held <= HOLD + 64, (name, held)  # a bytearray keeps a byte more
        in_task = sum(n for frames, n in _folded(report, "performance.prof")
                      if frames[0].startswith(frame) and any(f.startswith(f"{script}:") and f.endswith("(hold)")
                                                             for f in frames))
        assert in_task > 0, name
    # One time axis: each worker's threads and memory beside the program's,
    # and the cluster's peak holds both tasks' buffers at once.
    data = timelines(report)
    for name in ("w1", "w2"):
        assert any(p["title"].endswith(f"Dask worker {name} on " + workers[name]["host"]) for p in data["processes"])
        series = [v for k, v in data["memory"]["processes"].items() if k.startswith(f"{name}/")]
        assert len(series) == 1 and max(series[0]["tracked_bytes"]) >= HOLD, name
    assert data["memory"]["peak"]["bytes"] >= 2 * HOLD
    assert _summary(report)["peak_bytes"] == data["memory"]["peak"]["bytes"]
    assert "Dask workers (each at its own peak):" in result.stderr
    page = (report / "index.html").read_text()
    assert 'id="cluster-workers"' in page and "workers/" in page
    # The workers' frames that ran before their jobs began are named too.
    unnamed = [frames for frames, _ in _folded(report, "performance.prof")
               if frames[0].startswith("Dask worker") and "UNKNOWN:0 (UNKNOWN)" in frames]
    assert not unnamed, unnamed[:1]
    # The tasks' CPU is the program's: its function leads the table, with
    # the line it starts on, in the summary and on the page.
    (hold,) = [row for row in _summary(report)["tables"]["functions"] if row["function"] == "hold"]
    assert hold["file"] == str(script) and hold["line"] == line_of(script, "def hold(") and hold["seconds"] > 0.1
    functions = result.stderr.split("Your functions by CPU time")[1].split("Your lines")[0]
    assert f"hold (job.py:{hold['line']})" in functions, result.stderr
    assert f"hold (job.py:{hold['line']})" in page


def test_a_worker_killed_during_the_job_is_marked_and_nothing_hangs(tmp_path, cluster):
    report = tmp_path / "report"
    _run_job(tmp_path, cluster, "kill", report)
    workers = _summary(report)["workers"]
    statuses = {w["name"]: w["status"] for w in workers if w["status"] != "profiled"}
    assert statuses == {"w2": "gone before the job ended"}, workers
    assert any(w["name"] == "w1" and w["status"] == "profiled" for w in workers), workers


def test_a_job_its_program_abandoned_does_not_keep_the_next_from_the_workers(tmp_path, cluster):
    for mode in ("abandon", "both"):
        _run_job(tmp_path, cluster, mode, tmp_path / mode)
    workers = _summary(tmp_path / "both")["workers"]
    assert sorted((w["name"], w["status"]) for w in workers) == [("w1", "profiled"), ("w2", "profiled")], workers
    assert all(HOLD <= w["peak_bytes"] for w in workers), workers


def test_programs_sharing_a_cluster_keep_their_jobs_apart(tmp_path, cluster):
    """A second program's job opens and ends on the workers while the first
    one's runs: each report lists both workers, the first with their
    profiles, the second saying whose report has them; nothing is lost."""
    first_in, second_done = tmp_path / "first-in", tmp_path / "second-done"
    _, command = _job_command(tmp_path, cluster, "both", tmp_path / "first", first_in, second_done)
    first = subprocess.Popen(command, env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not first_in.exists() and first.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert first_in.exists(), first.communicate(timeout=60)
        _run_job(tmp_path, cluster, "both", tmp_path / "second")
        second_done.touch()
        out, err = first.communicate(timeout=180)
    finally:
        if first.poll() is None:
            first.kill()
    assert first.returncode == 0, err
    first_workers = {w["name"]: w for w in _summary(tmp_path / "first")["workers"]}
    assert {n: w["status"] for n, w in first_workers.items()} == {"w1": "profiled", "w2": "profiled"}
    assert all(w["peak_bytes"] >= HOLD for w in first_workers.values()), first_workers
    second_workers = {w["name"]: w["status"] for w in _summary(tmp_path / "second")["workers"]}
    assert second_workers == dict.fromkeys(
        ("w1", "w2"), "shared with another profiled program, whose report has its profile"), second_workers


def test_a_terminated_program_still_gets_its_workers_parts(tmp_path, cluster):
    report = tmp_path / "report"
    _, result = _run_job(tmp_path, cluster, "terminate", report, status=-signal.SIGTERM)
    assert "not reached" not in result.stdout
    workers = {w["name"]: w for w in _summary(report)["workers"]}
    assert {n: w["status"] for n, w in workers.items()} == {"w1": "profiled", "w2": "profiled"}, workers
    assert workers["w1"]["peak_bytes"] >= HOLD, workers  # its task's buffer


def test_a_local_cluster_s_workers_are_named_processes_of_the_job(tmp_path, write_script):
    script = write_script(
        "from distributed import Client, LocalCluster\n"
        "def hold(n):\n"
        f"    held = bytearray({HOLD})   # held by the task\n"
        "    return len(held)\n"
        "if __name__ == '__main__':\n"
        "    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,"
        " Client(cluster) as client:\n"
        "        futures = [client.submit(hold, n, workers=[a], pure=False)\n"
        "                   for n, a in enumerate(client.scheduler_info()['workers'])]\n"
        "        print(sum(client.gather(futures)))\n")
    report = tmp_path / "report"
    result = profile(script, report, timeout=240)
    assert result.stdout.strip() == str(2 * HOLD)
    titles = [p["title"] for p in timelines(report)["processes"]]
    assert sum("Dask worker" in t for t in titles) == 2, titles
    workers = _summary(report)["workers"]
    assert [w["status"] for w in workers] == ["a process of this job"] * 2, workers
    hold_line = f"{script}:{line_of(script, 'held by the task')} (hold)"
    held = sum(n for frames, n in _folded(report, "peak-memory.prof") if hold_line in frames)
    assert 2 * HOLD <= held <= 2 * HOLD + 128, held


def test_a_malformed_workers_reply_costs_that_workers_part_alone(monkeypatch):
    """Replies come from any worker of the cluster: each is read on its own,
    and the ones after a bad one still arrive."""
    from conftest import PACKAGE_PARENT
    monkeypatch.syspath_prepend(str(PACKAGE_PARENT))
    from corvelant import dask as cd

    added = []

    class Jobs:
        def add_cluster_part(self, meta, files):
            added.append((json.loads(meta), files))

    class Client:
        id = "Client-1"

        def register_worker_plugin(self, plugin, name):
            pass

        def unregister_worker_plugin(self, name):
            pass

        def scheduler_info(self):
            return {"workers": {a: {"name": a[-1]} for a in ("tcp://a", "tcp://b", "tcp://c", "tcp://d", "tcp://e")}}

        def run(self, function, *args, **kwargs):
            return {}  # the clocks

        def sync(self, function, *args):
            import asyncio
            return asyncio.run(function(*args))

        async def _run(self, function, job_id, workers, on_error):
            return {workers[0]: replies[workers[0]]}

    monkeypatch.setattr(cd, "_jobs", lambda: Jobs())
    job = cd._ClusterJob(Client(), "job-1")
    public = job.key.public_key().public_bytes(*_raw())
    good = {"identity": {"name": "e", "address": "tcp://e"}, "profiled": True,
            "part": cd._seal(json.dumps({"started": 1.0, "files": {"summary.json": "{}"}}).encode(), public)}
    replies = {
        "tcp://a": "not a dict",
        "tcp://b": {"identity": 5},
        "tcp://c": {"identity": {"name": "c"}, "profiled": True, "part": b"\0" * 80},
        "tcp://d": {"identity": {"name": "d"}, "profiled": True, "status": "could not start its part: OSError()"},
        "tcp://e": good,
    }
    job.finish()
    by_address = {meta["address"]: (meta["status"], files) for meta, files in added}
    assert set(by_address) == {"tcp://a", "tcp://b", "tcp://c", "tcp://d", "tcp://e"}
    assert by_address["tcp://a"][0].startswith("failed:") and by_address["tcp://b"][0].startswith("failed:")
    assert by_address["tcp://c"][0].startswith("part unreadable")
    assert by_address["tcp://d"][0] == "could not start its part: OSError()"
    assert by_address["tcp://e"] == ("profiled", {"summary.json": "{}"})


def _raw():
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    return Encoding.Raw, PublicFormat.Raw
