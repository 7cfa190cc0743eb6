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

Then the budgets: the programs where profiling used to cost most, each
against the ratio it must stay within, run with the report written as users
run it; what the hooks on Python's allocator cost on their own; and the
peak the report gives next to the true one, for a set of programs that once
fooled the sampler.

Usage: bench/run_bench.py [--runs N] [--our-runs N] [--build DIR] [--only TOOL,...] [--budgets-only]
"""

import argparse
import ast
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
WORKLOADS = REPO / "bench" / "workloads"
PYTHON = "/usr/bin/python3.11"
MiB = 1 << 20

PROGRAMS = {
    "call-heavy Python": "call_heavy.py",
    "object-heavy": "object_heavy.py",
    "numpy/pandas pipeline": "data_pipeline.py",
    "allocation-heavy": "alloc_heavy.py",
    "process pool (4)": "process_pool.py",
    "50 threads": "threads_50.py",
    "asyncio job": "asyncio_job.py",
    "pandas .apply": "pandas_apply.py",
    "generator pipeline": "generator_pipeline.py",
    "class-heavy model": "class_model.py",
    "tuple/float/list loop": "tuple_float_loop.py",
    "200 idle threads + 1 busy": "idle_threads_200.py",
}

# Programs whose report writing is measured on its own.
REPORT_COST = {"numpy/pandas pipeline": "data_pipeline.py", "deep-stack program": "deep_stacks.py",
               "1-second job": "one_second_job.py"}

# Program: (wall, peak RSS) ratios it must stay within; None for no limit.
BUDGETS = {
    "same 1.6 MB temporary": ("same_temporary.py", 1.10, 1.10),
    "allocation-heavy": ("alloc_heavy.py", 1.10, 1.15),
    "4 MiB streaming reads": ("streaming_reads.py", 1.05, 1.10),
    "anonymous mmap/munmap": ("mmap_pairs.py", 1.5, None),
    "frame-chunk crossing": ("frame_chunks.py", 1.25, None),
    "numpy/pandas pipeline": ("data_pipeline.py", 1.05, 1.10),
}

# Programs a sampler with a fixed period, or one that ignores Python's own
# allocator, reallocation or remapping, got wrong: the report's peak is
# compared with tracemalloc's (the mapping with what the program maps).
ACCURACY = {
    "keep 600 B, drop 1000 B": "keep = []\nfor _ in range(900_000):\n    keep.append(bytes(600)); dropped = bytes(1000)\n",
    "drop 1000 B, keep 600 B": "keep = []\nfor _ in range(900_000):\n    dropped = bytes(1000); keep.append(bytes(600))\n",
    "200 threads of 900 KB": ("import threading\nkept = []\ndef work(): kept.append(bytearray(900_000))\n"
                              "for _ in range(200):\n    t = threading.Thread(target=work); t.start(); t.join()\n"),
    "numpy temporaries, kept copies": ("import numpy as np\nkeep = []\nfor _ in range(19_000):\n"
                                       "    keep.append(np.empty(200_000)[:1024].copy())\n"),
    "400,000 tuples, churned strings": ("def churn():\n    for i in range(2_000_000): s = 'x%d' % i\n"
                                        "kept = [(i, i + 1, i + 2) for i in range(400_000)]\nchurn()\n"),
    "bytearray grown by +=": "buffer = bytearray()\nfor _ in range(200_000):\n    buffer += b'x' * 1024\n",
    "list grown by appends": "items = []\nfor _ in range(25_000_000):\n    items.append(None)\n",
}

TRACEMALLOC = ("import runpy, sys, tracemalloc; tracemalloc.start(); "
               "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')")


def commands(tool, script, build, report=None):
    script = str(script)
    report = report or os.path.join(tempfile.gettempdir(), f"corvelant-bench-report-{os.getpid()}")
    return {
        "none": [PYTHON, script],
        # As users run it: the installed command, the report written. The
        # interpreter is named, as `python3` names it on Debian (here the
        # shell's python3 may be another one's shim).
        "corvelant": [PYTHON, str(REPO / "python" / "bin" / "corvelant"), "run", "--python", PYTHON,
                      "--output", report, script],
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
    for i, part in enumerate(command):
        if part == "--output":
            shutil.rmtree(command[i + 1], ignore_errors=True)
    """(wall seconds, peak RSS bytes, CPU seconds: user and system time of
    the process and the children it waited for) of one run, or None when it
    failed or hung (the whole process group is killed then: some tools hang
    in pool workers)."""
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
    return wall, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime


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
            row[tool] = tuple(median([s[i] / b[i] for s, b in pairs if b[i]]) if pairs else None for i in (0, 2, 1))
        results[name] = (base_wall, base_rss, row)
        print(f"  measured {name}", file=sys.stderr)
    return results


def print_overhead(results, tools):
    header = f"{'program':26} {'baseline':>18} " + " ".join(f"{t:>26}" for t in tools[1:])
    print(header)
    print(f"{'':26} {'wall':>8} {'peak RSS':>9} " + " ".join(f"{'wall':>8} {'CPU':>7} {'peak RSS':>9}" for _ in tools[1:]))
    for name, (base, base_rss, row) in results.items():
        cells = []
        for tool in tools[1:]:
            wall, cpu, rss = row[tool]
            cells.append(f"{wall:7.2f}x {cpu:6.2f}x {rss:8.2f}x" if wall and cpu and rss
                         else f"{'n/a':>8} {'n/a':>7} {'n/a':>9}")
        print(f"{name:26} {base:7.2f}s {base_rss / MiB:5.0f} MiB " + " ".join(cells))


def empty_script_cost(runs, env, workdir):
    """Seconds a profiled run of an empty script takes over a bare one,
    report written; the median of interleaved pairs."""
    script = pathlib.Path(workdir) / "empty.py"
    script.write_text("")
    differences = []
    for _ in range(runs):
        bare = measure(commands("none", script, None), env, workdir)
        profiled = measure(commands("corvelant", script, None), env, workdir)
        if bare and profiled:
            differences.append(profiled[0] - bare[0])
    return median(differences)


def sampler_share(runs, env, workdir):
    """The sampler's CPU time as a share of one core over the run of one
    busy thread beside 200 idle ones, as the workload itself reads it from
    each thread's kernel counts at its end; median over `runs`."""
    shares = []
    report = pathlib.Path(workdir) / "sampler-report"
    for _ in range(runs):
        shutil.rmtree(report, ignore_errors=True)
        start = time.perf_counter()
        result = subprocess.run([PYTHON, "-m", "corvelant", "run", "--quiet", "--output", str(report),
                                 str(WORKLOADS / "idle_threads_200.py")], env=env, cwd=workdir,
                                capture_output=True, text=True, timeout=300)
        wall = time.perf_counter() - start
        line = next((l for l in result.stderr.splitlines() if l.startswith("THREAD-CPU ")), None)
        if result.returncode == 0 and line:
            seconds = ast.literal_eval(line[len("THREAD-CPU "):])
            shares.append(seconds.get("PerformanceTrac", 0.0) / wall)
    return median(shares)


# Runs the workload named after it, then says on stderr that it is done and
# how much it holds, so that what follows (the report being written) can be
# told apart.
MARKED = """import os, runpy, sys
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
rss = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
print("WORKLOAD-DONE", rss, file=sys.stderr, flush=True)
"""


def after_the_workload(command, env, cwd):
    """(seconds from the workload's end to the process's, largest resident
    size over that time minus the size at the workload's end), the resident
    size read every millisecond."""
    process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    done = []

    def watch_stderr():
        for line in process.stderr:
            if line.startswith("WORKLOAD-DONE"):
                done.append((time.perf_counter(), int(line.split()[1])))

    reader = threading.Thread(target=watch_stderr, daemon=True)
    reader.start()
    peak_after = 0
    page = os.sysconf("SC_PAGE_SIZE")
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/statm") as f:
                rss = int(f.read().split()[1]) * page
        except (OSError, IndexError, ValueError):
            rss = 0
        if done:
            peak_after = max(peak_after, rss)
        time.sleep(0.001)
    ended = time.perf_counter()
    reader.join()
    if process.returncode != 0 or not done:
        return None
    return ended - done[0][0], max(0, peak_after - done[0][1])


def report_cost(runs, env, workdir, program):
    """Writing the report of `program`: (seconds, added resident bytes,
    report directory bytes). The time is what the profiled process spends
    after the workload less what the bare interpreter spends there (its own
    teardown)."""
    script = str(WORKLOADS / program)
    marked = pathlib.Path(workdir) / "marked.py"
    marked.write_text(MARKED)
    out = pathlib.Path(workdir) / "report-cost"
    profiled, bare = [], []
    for _ in range(runs):
        shutil.rmtree(out, ignore_errors=True)
        command = [PYTHON, "-m", "corvelant", "run", "--output", str(out), str(marked), script]
        profiled.append(after_the_workload(command, env, workdir))
        bare.append(after_the_workload([PYTHON, str(marked), script], env, workdir))
    size = sum(p.stat().st_size for p in out.rglob("*") if p.is_file())
    seconds = median([p[0] for p in profiled if p]) - median([b[0] for b in bare if b])
    return seconds, median([p[1] for p in profiled if p]), size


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


def budget_table(runs, env, workdir):
    """(name, wall ratio, RSS ratio, wall budget, RSS budget) per program:
    medians of runs paired with the bare run of the same round."""
    rows = []
    for name, (program, wall_budget, rss_budget) in BUDGETS.items():
        pairs = []
        for round_ in range(runs):
            order = ["none", "corvelant"] if round_ % 2 == 0 else ["corvelant", "none"]
            timed = {tool: measure(commands(tool, WORKLOADS / program, None), env, workdir) for tool in order}
            if timed["none"] and timed["corvelant"]:
                pairs.append((timed["corvelant"], timed["none"]))
        rows.append((name, median([p[0] / b[0] for p, b in pairs]), median([p[1] / b[1] for p, b in pairs]),
                     wall_budget, rss_budget))
        print(f"  measured {name}", file=sys.stderr)
    return rows


def print_budgets(rows):
    print(f"{'program':26} {'wall':>7} {'budget':>7} {'peak RSS':>9} {'budget':>7}")
    for name, wall, rss, wall_budget, rss_budget in rows:
        def cell(value, budget):
            mark = "" if budget is None or value is None or value <= budget else " over"
            return f"{value:6.2f}x" if value is not None else "    n/a", \
                (f"{budget:6.2f}x" if budget else "      -") + mark
        w, wb = cell(wall, wall_budget)
        r, rb = cell(rss, rss_budget)
        print(f"{name:26} {w:>7} {wb:>7} {r:>9} {rb:>7}")


def cost_against_a_switch(runs, env, workdir, switch="__CORVELANT_NO_PYTHON_ALLOCATOR_HOOKS",
                        programs=(("call-heavy", "call_heavy.py"), ("object-heavy", "object_heavy.py")),
                        both=()):
    """Wall ratio of profiled runs to profiled runs with `switch` set (the
    hooks on Python's allocator off, or the free lists left alone), both
    with the switches in `both` set, and of the first to the bare program."""
    env = dict(env, **{name: "1" for name in both})
    without = dict(env, **{switch: "1"})
    out = {}
    for name, program in programs:
        ratios = []
        for _ in range(runs):
            with_hooks = measure(commands("corvelant", WORKLOADS / program, None), env, workdir)
            no_hooks = measure(commands("corvelant", WORKLOADS / program, None), without, workdir)
            bare = measure(commands("none", WORKLOADS / program, None), env, workdir)
            if with_hooks and no_hooks and bare:
                ratios.append((with_hooks[0] / no_hooks[0], with_hooks[0] / bare[0]))
        out[name] = (median([r[0] for r in ratios]), median([r[1] for r in ratios]))
    return out


def accuracy_table(env, workdir):
    """(program, reported peak, true peak) in bytes."""
    rows = []
    for name, source in ACCURACY.items():
        script = pathlib.Path(workdir) / "accuracy.py"
        script.write_text(source)
        out = pathlib.Path(workdir) / "accuracy-report"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([PYTHON, "-m", "corvelant", "run", "--output", str(out), str(script)], env=env, cwd=workdir,
                       check=True, capture_output=True)
        traced = subprocess.run([PYTHON, "-c", TRACEMALLOC + "; print(tracemalloc.get_traced_memory()[1])",
                                 str(script)], env=env, cwd=workdir, check=True, capture_output=True, text=True)
        rows.append((name, reported_peak(out), int(traced.stdout.split()[-1])))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of each peer profiler")
    parser.add_argument("--our-runs", type=int, default=6, help="runs of the bare program and of ours")
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build")
    parser.add_argument("--only", help="comma-separated tools to compare (default: all)")
    parser.add_argument("--budgets-only", action="store_true", help="only the budgets, hooks and accuracy")
    args = parser.parse_args()
    tools = ["none", "corvelant", "cProfile", "tracemalloc", "scalene"]
    if args.only:
        tools = ["none"] + [t for t in args.only.split(",") if t != "none"]
    env = environment(args.build)
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="corvelant-bench-") as workdir:
        if not args.budgets_only:
            results = overhead_table(tools, args.runs, max(args.runs, args.our_runs), args.build, env, workdir)
            accuracy, baseline = peak_accuracy(args.build, env, workdir)
            empty = empty_script_cost(max(args.runs, args.our_runs), env, workdir)
            sampler = sampler_share(args.runs, env, workdir)
        budgets = budget_table(args.our_runs, env, workdir)
        report_costs = {name: report_cost(args.runs, env, workdir, program) for name, program in REPORT_COST.items()}
        # Without the hooks no pop from a free list could be sampled, so the
        # lists would be kept empty: both runs leave them alone.
        hooks = cost_against_a_switch(args.runs, env, workdir, both=("__CORVELANT_KEEP_FREE_LISTS",))
        free_lists = cost_against_a_switch(args.runs, env, workdir, "__CORVELANT_KEEP_FREE_LISTS",
                                           (("tuple/float/list loop", "tuple_float_loop.py"),
                                            ("object-heavy", "object_heavy.py")))
        fixtures = accuracy_table(env, workdir)
    if not args.budgets_only:
        print()
        print(f"Ratios to the bare program run in the same round, median of {max(args.runs, args.our_runs)} rounds "
              f"(corvelant) and of {args.runs} rounds (peers); baseline: the bare program's median:")
        print_overhead(results, tools)
        print()
        print(f"An empty script, profiled with the report written, takes {empty * 1000:.0f} ms more than bare; "
              f"beside 200 idle threads the sampler uses {sampler * 100:.1f} % of one core")
        print()
        print(f"Reported peak on a program with a known 800 MiB peak: {accuracy * 100:.2f}% of the true figure "
              f"(after subtracting the {baseline / MiB:.1f} MiB the interpreter and numpy hold themselves)")
    print()
    print(f"Budgets: profiled (report written) against bare, median of {args.our_runs} rounds:")
    print_budgets(budgets)
    print()
    for name, (seconds, added, size) in report_costs.items():
        print(f"Writing the report of the {name}: {seconds * 1000:.0f} ms, resident memory +{added / MiB:.1f} MiB, "
              f"report directory {size / MiB:.1f} MiB")
    print()
    for name, (own, total) in hooks.items():
        print(f"Hooks on Python's allocator, {name}: {own:.3f}x the profiled run without them, free lists left "
              f"alone in both ({total:.2f}x the bare program so)")
    for name, (own, total) in free_lists.items():
        print(f"Free lists watched (floats' kept empty), {name}: {own:.3f}x the profiled run with them left alone "
              f"({total:.2f}x the bare program in all)")
    print()
    print(f"{'program':34} {'reported peak':>14} {'tracemalloc':>12} {'ratio':>7}")
    for name, reported, true in fixtures:
        print(f"{name:34} {reported / MiB:10.1f} MiB {true / MiB:8.1f} MiB {reported / true:6.2f}x")
    print(f"Suite took {(time.perf_counter() - started) / 60:.1f} minutes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
