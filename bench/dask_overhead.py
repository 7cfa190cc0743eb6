#!/usr/bin/env python3
"""What profiling costs a Dask cluster, measured in one run.

  idle workers      task throughput of workers started with the profiler
                    ready (--preload-nanny corvelant.dask) and no job open,
                    against workers started bare, from a bare client
  in a job          the same tasks from a client run with `corvelant run`:
                    every worker profiles them
  parts             for 2, 4 and 8 workers, the time the job's end takes on
                    the cluster (ending each worker's job, its report, the
                    part's trip back) and the size of the parts

Usage: bench/dask_overhead.py [--rounds N] [--tasks N] [--build DIR]
"""

import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3.11"

CLIENT = """
import sys, time
from distributed import Client
def task(n):
    return sum(range(20_000)) + n
with Client(sys.argv[1]) as client:
    client.wait_for_workers(int(sys.argv[3]))
    client.gather(client.map(task, range(50), pure=False))   # warm
    start = time.perf_counter()
    client.gather(client.map(task, range(int(sys.argv[2])), pure=False))
    print(time.perf_counter() - start)
    ended = time.perf_counter()
print("end", time.perf_counter() - ended)
"""


def environment(build):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVELANT", "__CORVELANT"))}
    env.pop("LD_PRELOAD", None)
    env["PYTHONPATH"] = str(build / "python")
    return env


class Cluster:
    def __init__(self, build, workers, profiled):
        self.folder = tempfile.mkdtemp()
        self.env = environment(build)
        scheduler_file = os.path.join(self.folder, "scheduler.json")
        self.processes = [self._start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                      "--no-dashboard", "--scheduler-file", scheduler_file)]
        while not os.path.exists(scheduler_file):
            time.sleep(0.1)
        time.sleep(0.2)
        self.address = json.load(open(scheduler_file))["address"]
        for i in range(workers):
            extra = ["--preload-nanny", "corvelant.dask"] if profiled else []
            self.processes.append(self._start("distributed.cli.dask_worker", self.address, "--nthreads", "1",
                                              "--name", f"w{i}", "--no-dashboard", *extra))

    def _start(self, *args):
        return subprocess.Popen([PYTHON, "-m", *args], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    def close(self):
        for process in reversed(self.processes):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()


def run_client(cluster, tasks, workers, in_job):
    script = os.path.join(cluster.folder, "client.py")
    with open(script, "w") as f:
        f.write(CLIENT)
    report = tempfile.mkdtemp()
    command = [PYTHON, "-m", "corvelant", "run", "-q", "--output", os.path.join(report, "r"), script] if in_job \
        else [PYTHON, script]
    out = subprocess.run(command + [cluster.address, str(tasks), str(workers)], env=cluster.env,
                         capture_output=True, text=True, check=True, timeout=600)
    seconds = float(out.stdout.split()[0])
    ended = float(out.stdout.split()[2])
    size = sum(p.stat().st_size for p in pathlib.Path(report).rglob("*") if p.is_file() and "workers" in p.parts)
    return tasks / seconds, ended, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=2000)
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build")
    args = parser.parse_args()
    bare, ready = Cluster(args.build, 2, False), Cluster(args.build, 2, True)
    try:
        rates = {"bare workers": [], "idle workers": [], "in a job": []}
        for _ in range(args.rounds):
            rates["bare workers"].append(run_client(bare, args.tasks, 2, False)[0])
            rates["idle workers"].append(run_client(ready, args.tasks, 2, False)[0])
            rates["in a job"].append(run_client(ready, args.tasks, 2, True)[0])
    finally:
        bare.close()
        ready.close()
    base = statistics.median(rates["bare workers"])
    print(f"{'case':16} {'tasks/s':>9} {'ratio':>7}")
    for name, values in rates.items():
        rate = statistics.median(values)
        print(f"{name:16} {rate:9.0f} {base / rate:6.3f}x")
    print(f"{'workers':8} {'job end':>9} {'parts':>10}")
    for workers in (2, 4, 8):
        cluster = Cluster(args.build, workers, True)
        try:
            _, ended, size = run_client(cluster, 200, workers, True)
        finally:
            cluster.close()
        print(f"{workers:8} {ended:8.2f}s {size / 1048576:8.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
