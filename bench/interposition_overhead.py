#!/usr/bin/env python3
"""Cost of the interposed allocation and thread functions.

Each case runs in fresh processes, with and without the library preloaded,
interleaved; the table shows the median time and the ratio to the run
without the profiler measured in the same run.

  C malloc/free loop        a C program, library preloaded (untracked thread)
  tracked malloc/free loop  the same loop called from an initialised
                            interpreter, so the calling thread is tracked and
                            every MiB requested is sampled
  thread create/join loop   a C program creating and joining threads
  Python allocation churn   lists, dicts, strings and bytearrays, initialised

Usage: bench/interposition_overhead.py [--runs N] [--build DIR]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3.11"

PY_CHURN = """
import time
start = time.perf_counter()
keep = []
for i in range(300_000):
    row = {"id": i, "name": "item-%d" % i, "values": [i, i + 1, i + 2]}
    blob = bytearray(i % 2048)
    if i % 10 == 0:
        keep.append((row, bytes(blob)))
    if len(keep) > 5000:
        keep = keep[2500:]
print(time.perf_counter() - start)
"""

TRACKED_LOOP = """
import ctypes, time
lib = ctypes.PyDLL({lib!r})
lib.run_alloc_loop.argtypes = [ctypes.c_long]
start = time.perf_counter()
lib.run_alloc_loop({n})
print(time.perf_counter() - start)
"""


def initialise(build):
    return (f"import sys; sys.path.insert(0, {str(build / 'python')!r}); "
            "from corvelant.api import _load_module; s = _load_module('_corvelant_setup'); "
            "s.corvelant_initialize(s.InitializationMode.ParentProcessMultipleJobs)\n")


def base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVELANT", "__CORVELANT"))}
    env.pop("LD_PRELOAD", None)
    return env


def timed(cmd, preload, build):
    env = base_env()
    if preload:
        env["LD_PRELOAD"] = str(build / "python" / "corvelant" / "libcorvelant.so")
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return float(out.stdout.split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build")
    args = parser.parse_args()
    build = args.build
    loops = build / "bench" / "alloc_loops_main"
    lib = build / "bench" / "liballoc_loops.so"
    cases = {
        "C malloc/free loop": lambda preload: timed([str(loops), "alloc", "20000000"], preload, build),
        "tracked malloc/free loop": lambda preload: timed(
            [PYTHON, "-c", (initialise(build) if preload else "") + TRACKED_LOOP.format(lib=str(lib), n=20_000_000)],
            preload, build),
        "thread create/join loop": lambda preload: timed([str(loops), "threads", "20000"], preload, build),
        "Python allocation churn": lambda preload: timed(
            [PYTHON, "-c", (initialise(build) if preload else "") + PY_CHURN], preload, build),
    }
    print(f"{'case':26} {'without s':>10} {'with s':>9} {'ratio':>7}")
    for name, run in cases.items():
        without, with_ = [], []
        for _ in range(args.runs):
            without.append(run(False))
            with_.append(run(True))
        a, b = statistics.median(without), statistics.median(with_)
        print(f"{name:26} {a:10.3f} {b:9.3f} {b / a:6.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
