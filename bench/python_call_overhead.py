#!/usr/bin/env python3
"""What profiling costs call-heavy Python code, where any per-call work
would show.

Each workload runs in fresh interpreters in two ways, interleaved, and the
median of the timed section is compared with the plain interpreter measured
in the same run:

  plain        python3.11 as is
  corvelant    the library preloaded and initialised, no job running (the
               whole run, report included, is bench/run_bench.py's)

Usage: bench/python_call_overhead.py [--runs N] [--build DIR]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import textwrap

REPO = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3.11"

WORKLOADS = {
    "recursive fib(30)": """
        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)
        fib(30)
    """,
    "method-call loop": """
        class Point:
            def __init__(self, x): self.x = x
            def moved(self, d): return Point(self.x + d)
            def norm(self): return abs(self.x)
        p = Point(0)
        for i in range(600_000):
            p = p.moved(1)
            p.norm()
    """,
    "comprehension-heavy": """
        def square(v): return v * v
        total = 0
        for _ in range(40):
            total += sum([square(x) for x in range(20_000) if x % 3])
            total += len({k: square(k) for k in range(5_000)})
    """,
}

HARNESS = """
import sys, time
{setup}
start = time.perf_counter()
exec(compile({workload!r}, "workload", "exec"), {{}})
print(time.perf_counter() - start)
"""


def setup_for(mode, build):
    if mode == "corvelant":
        package = build / "python"
        code = (f"sys.path.insert(0, {str(package)!r}); from corvelant.api import _load_module; "
                "s = _load_module('_corvelant_setup'); "
                "s.corvelant_initialize(s.InitializationMode.ParentProcessMultipleJobs)")
        return code, {"LD_PRELOAD": str(package / "corvelant" / "libcorvelant.so")}
    return "", {}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build")
    args = parser.parse_args()
    modes = ["plain", "corvelant"]
    print(f"{'workload':22} {'plain s':>8} {'corvelant':>10}")
    for name, workload in WORKLOADS.items():
        times = {mode: [] for mode in modes}
        for _ in range(args.runs):
            for mode in modes:
                setup, extra_env = setup_for(mode, args.build)
                env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVELANT", "__CORVELANT"))}
                env.pop("LD_PRELOAD", None)
                env.update(extra_env)
                code = HARNESS.format(setup=setup, workload=textwrap.dedent(workload))
                out = subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True, check=True)
                times[mode].append(float(out.stdout.strip().splitlines()[-1]))
        median = {mode: statistics.median(values) for mode, values in times.items()}
        plain = median["plain"]
        print(f"{name:22} {plain:8.3f} {median['corvelant'] / plain:9.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
