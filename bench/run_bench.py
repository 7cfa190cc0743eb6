#!/usr/bin/env python3
"""The benchmark suite: overhead of the profiler and of the peers a user
would pick instead, on five kinds of Python program, measured in one run.

Every figure is a ratio to the same program without any profiler: the
median, over several rounds, of a run's figure over the bare program's in
the same round; wall time of the whole process, and its peak resident
memory. The bare program and ours run more often than the
peers: on a shared virtual machine single runs vary by 10%, and ours are
the figures we act on. Then the time and size of the report, and the
accuracy of the reported peak on a program whose peak is known.

Usage: bench/run_bench.py [--runs N] [--our-runs N] [--build DIR] [--only TOOL,...]
"""

import argparse
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
WORKLOADS = REPO / "bench" / "workloads"
PYTHON = "/usr/bin/python3.11"
MiB = 1 << 20

PROGRAMS = {
    "call-heavy Python": "call_heavy.py",
    "numpy/pandas pipeline": "data_pipeline.py",
    "allocation-heavy": "alloc_heavy.py",
    "process pool (4)": "process_pool.py",
    "50 threads": "threads_50.py",
}

TRACEMALLOC = ("import runpy, sys, tracemalloc; tracemalloc.start(); "
               "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')")


def commands(tool, script, build):
    script = str(script)
    return {
        "none": [PYTHON, script],
        "corvelant": [PYTHON, "-m", "corvelant", "run", "--no-report", script],
        "cProfile": [PYTHON, "-m", "cProfile", "-o", os.devnull, script],
        "tracemalloc": [PYTHON, "-c", TRACEMALLOC, script],
        "scalene": [PYTHON, "-m", "scalene", "--cli", "--outfile", os.devnull, "--no-browser", script],
    }[tool]


def environment(build):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVELANT", "__CORVELANT"))}
    env.pop("LD_PRELOAD", None)
    env["PYTHONPATH"] = str(build / "python")
    return env


def measure(command, env, cwd, timeout=300):
    """(wall seconds, peak RSS bytes) of one run, or None when it failed or
    hung (the whole process group is killed then: some tools hang in pool
    workers)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() > deadline:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return None
        time.sleep(0.005)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return wall, usage.ru_maxrss * 1024


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def overhead_table(tools, runs, our_runs, build, env, workdir):
    results = {}
    for name, program in PROGRAMS.items():
        samples = {tool: [] for tool in tools}
        timeout = 300
        for round_ in range(max(runs, our_runs)):
            # A run right after another one starts warm (the freed memory of
            # the last process is at hand): alternate which of the bare
            # program and ours goes first.
            order = tools if round_ % 2 == 0 or "corvelant" not in tools else \
                ["corvelant", "none"] + [t for t in tools if t not in ("none", "corvelant")]
            for tool in order:
                if round_ >= (our_runs if tool in ("none", "corvelant") else runs):
                    continue
                samples[tool].append(measure(commands(tool, WORKLOADS / program, build), env, workdir, timeout))
                if tool == "none" and samples[tool][-1]:
                    # a tool 30 times slower than the bare program counts as hung
                    timeout = max(60, 30 * samples[tool][-1][0])
        base_wall = median([s[0] for s in samples["none"] if s])
        base_rss = median([s[1] for s in samples["none"] if s])
        row = {}
        for tool in tools[1:]:
            # Each run against the bare run of the same round: the machine's
            # speed drifts over minutes, neighbouring runs share its state.
            pairs = [(s, b) for s, b in zip(samples[tool], samples["none"]) if s and b]
            row[tool] = (median([s[0] / b[0] for s, b in pairs]) if pairs else None,
                         median([s[1] / b[1] for s, b in pairs]) if pairs else None)
        results[name] = (base_wall, base_rss, row)
        print(f"  measured {name}", file=sys.stderr)
    return results


def print_overhead(results, tools):
    header = f"{'program':24} {'baseline':>18} " + " ".join(f"{t:>19}" for t in tools[1:])
    print(header)
    print(f"{'':24} {'wall':>8} {'peak RSS':>9} " + " ".join(f"{'wall':>9} {'peak RSS':>9}" for _ in tools[1:]))
    for name, (base, base_rss, row) in results.items():
        cells = []
        for tool in tools[1:]:
            wall, rss = row[tool]
            cells.append(f"{wall:8.2f}x {rss:8.2f}x" if wall else f"{'n/a':>9} {'n/a':>9}")
        print(f"{name:24} {base:7.2f}s {base_rss / MiB:5.0f} MiB " + " ".join(cells))


def report_cost(runs, build, env, workdir):
    program = WORKLOADS / "data_pipeline.py"
    with_report, without = [], []
    size = 0
    for i in range(runs):
        out = pathlib.Path(workdir) / f"report-{i}"
        shutil.rmtree(out, ignore_errors=True)
        timed = measure([PYTHON, "-m", "corvelant", "run", "--output", str(out), str(program)], env, workdir)
        with_report.append(timed[0] if timed else None)
        plain = measure(commands("corvelant", program, build), env, workdir)
        without.append(plain[0] if plain else None)
        size = sum(p.stat().st_size for p in out.rglob("*") if p.is_file())
    return median(with_report) - median(without), size


def reported_peak(report):
    return sum(int(line.rsplit(" ", 1)[1]) for line in (report / "peak-memory.prof").read_text().splitlines())


def peak_accuracy(build, env, workdir):
    """The reported peak against the known one; the interpreter's and
    numpy's own memory is measured with a run that makes no allocations."""
    known = WORKLOADS / "known_peak.py"
    baseline = pathlib.Path(workdir) / "baseline.py"
    baseline.write_text("import mmap\nimport numpy as np\nprint(np.ones(1).size)\n")
    peaks = []
    for script in (baseline, known):
        out = pathlib.Path(workdir) / f"peak-{script.stem}"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([PYTHON, "-m", "corvelant", "run", "--output", str(out), str(script)], env=env, cwd=workdir,
                       check=True, capture_output=True)
        peaks.append(reported_peak(out))
    true_peak = (128 + 320 + 192 + 160) * MiB
    return (peaks[1] - peaks[0]) / true_peak, peaks[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of each peer profiler")
    parser.add_argument("--our-runs", type=int, default=6, help="runs of the bare program and of ours")
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build")
    parser.add_argument("--only", help="comma-separated tools to compare (default: all)")
    args = parser.parse_args()
    tools = ["none", "corvelant", "cProfile", "tracemalloc", "scalene"]
    if args.only:
        tools = ["none"] + [t for t in args.only.split(",") if t != "none"]
    env = environment(args.build)
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="corvelant-bench-") as workdir:
        results = overhead_table(tools, args.runs, max(args.runs, args.our_runs), args.build, env, workdir)
        report_seconds, report_bytes = report_cost(args.runs, args.build, env, workdir)
        accuracy, baseline = peak_accuracy(args.build, env, workdir)
    print()
    print(f"Ratios to the bare program run in the same round, median of {max(args.runs, args.our_runs)} rounds "
          f"(corvelant) and of {args.runs} rounds (peers); baseline: the bare program's median:")
    print_overhead(results, tools)
    print()
    print(f"Writing the report of the numpy/pandas pipeline: {report_seconds:.2f} s, "
          f"report directory {report_bytes / MiB:.1f} MiB")
    print(f"Reported peak on a program with a known 800 MiB peak: {accuracy * 100:.2f}% of the true figure "
          f"(after subtracting the {baseline / MiB:.1f} MiB the interpreter and numpy hold themselves)")
    print(f"Suite took {(time.perf_counter() - started) / 60:.1f} minutes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
