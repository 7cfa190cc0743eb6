"""The summary printed at the end of a run, and `corvelant summary DIR`."""

import json
import os
import re
import subprocess
import textwrap

import pytest

from conftest import MiB, PYTHON, clean_env, profile

SCRIPT = """\
import time

def spin():
    # At least half a second of CPU, however fast the machine.
    start = time.process_time()
    while time.process_time() - start < 0.5:
        sum(range(1000))

def hold():
    return bytearray(120 << 20)   # the big line

kept = hold()
spin()
"""


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("summary")
    script = folder / "job.py"
    script.write_text(SCRIPT)
    report = folder / "report"
    result = profile(script, report)
    return script, report, result.stderr


def summary_of(report, *options):
    return subprocess.run([PYTHON, "-m", "corvelant", "summary", str(report), *options], env=clean_env(),
                          capture_output=True, text=True, timeout=60)


def test_the_run_ends_with_a_summary_of_time_and_memory(run):
    script, report, stderr = run
    lines = [line for line in stderr.splitlines() if line.startswith("=Corvelant= ")]
    text = "\n".join(lines)
    functions = text.split("Your functions by CPU time")[1].split("Your lines")[0]
    assert "spin (job.py:3)" in functions.splitlines()[1]
    memory = text.split("Your lines by memory at the peak")[1].splitlines()[1]
    assert "job.py:10 (hold)" in memory
    assert float(memory.split()[1]) >= 119.0  # MiB
    assert lines[-1] == f"=Corvelant= Report: {report / 'index.html'}"
    assert "Peak tracked memory:" not in text  # the first line has it
    assert len(lines) <= 18


def test_summary_of_a_report_directory_matches_the_run(run):
    script, report, stderr = run
    printed = summary_of(report)
    assert printed.returncode == 0, printed.stderr
    at_exit = [line.removeprefix("=Corvelant= ") for line in stderr.splitlines() if line.startswith("=Corvelant= ")]
    # The same figures; files are named as seen from where each was printed.
    assert printed.stdout.splitlines()[0] == at_exit[0]
    assert len(printed.stdout.splitlines()) == len(at_exit)

    data = json.loads(summary_of(report, "--json", "--top", "1").stdout)
    assert len(data["top_functions"]) == 1 and len(data["top_lines"]) == 1
    assert data["top_lines"][0]["line"].endswith("job.py:10 (hold)")
    assert data["peak_bytes"] >= 120 * MiB
    assert 0.4 <= data["cpu_seconds"] and data["wall_seconds"] >= 0.5
    assert 0 < data["top_lines"][0]["percent"] <= 100

    # The innermost view lists whatever code ran, the library's too.
    innermost = summary_of(report, "--innermost")
    assert innermost.returncode == 0 and "Top functions by CPU time" in innermost.stdout


def run_in(tmp_path, files, *options):
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    return profile(tmp_path / "job.py", tmp_path / "report", *options)


def test_the_summary_names_the_users_code_first(tmp_path):
    """A helper module does the work through numpy and pandas: the summary
    names the helper's functions and lines, not the libraries'; importing
    is one entry."""
    result = run_in(tmp_path, {
        "helpers.py": """
            import time
            import numpy as np
            import pandas as pd

            def make_frame(rows):
                return pd.DataFrame({"key": np.arange(rows) % 1000, "a": np.random.rand(rows)})

            def summarise(frame):
                start = time.thread_time()  # its own CPU, which OpenBLAS's threads do not run ahead
                while time.thread_time() - start < 1.0:
                    out = frame.groupby("key").agg(["mean", "std", "max"])
                return out

            def expand(frame):
                return pd.concat([frame] * 4, ignore_index=True)
            """,
        "job.py": """
            import helpers
            import numpy as np

            def phase():
                held = np.ones((1000, 1000))
                return held.sum()

            frame = helpers.make_frame(1_000_000)
            big = helpers.expand(frame)
            result = helpers.summarise(big)
            for _ in range(20):
                phase()
            """})
    text = result.stderr
    functions = text.split("Your functions by CPU time")[1].split("Your lines")[0].splitlines()[1:]
    assert "summarise (helpers.py:9)" in functions[0], text
    assert "pandas" in functions[0].split("\u2192")[1]
    assert sum("importing" in line for line in functions) == 1, text
    assert not any("_find_and_load" in line or "_call_with_frames_removed" in line for line in functions)
    lines = text.split("Your lines by memory at the peak")[1].splitlines()[1:4]
    assert any("helpers.py:16 (expand)" in line for line in lines), text
    assert not any("site-packages" in line or "dist-packages" in line for line in lines)


def test_generated_code_is_charged_to_the_users_line_that_calls_it(tmp_path):
    """namedtuple's and dataclasses' methods are code made at run time
    ("<string>"): their memory is the user's line's, in the tables as in the
    graph, and no "<string>" row appears."""
    result = run_in(tmp_path, {"job.py": """
        import dataclasses
        from collections import namedtuple
        Point = namedtuple("Point", "x y z")
        @dataclasses.dataclass
        class Pair:
            a: int
            b: int
        points = [Point(i, i + 1, i + 2) for i in range(600_000)]   # the points
        pairs = [Pair(i, i) for i in range(600_000)]                 # the pairs
        """})
    summary = json.loads((tmp_path / "report" / "summary.json").read_text())
    lines = {row["line"]: row for row in summary["tables"]["lines"]}
    assert not any(row["file"].startswith("<") for row in summary["tables"]["lines"]), lines
    # About 100 and 73 MiB (tracemalloc), each sampled about once per MiB:
    # half of it is four times the spread away, and a fault charges nothing.
    assert lines[9]["bytes"] >= 50 * MiB and lines[10]["bytes"] >= 36 * MiB, lines
    graph = sum(int(text.rsplit(" ", 1)[1]) for text in (tmp_path / "report" / "peak-memory.prof").read_text()
                .splitlines() if f"job.py:9 (" in text)
    assert abs(lines[9]["bytes"] - graph) <= 0.05 * graph, (lines[9], graph)
    assert "<string>:" not in result.stderr.split("Your lines by memory")[1]


def test_memory_adds_up_to_the_headline_in_one_unit(tmp_path):
    """Millions of small objects: the allocators hold more than was asked
    (a 35-byte object takes 48). The graph's frames add up to its title, the
    difference a frame of its own, and the summary's shares are of the
    headline's peak."""
    result = run_in(tmp_path, {"job.py": """
        small = [bytes((i % 200, i % 100)) for i in range(2_000_000)]
        """})
    report = tmp_path / "report"
    summary = json.loads((report / "summary.json").read_text())
    folded = dict(line.rsplit(" ", 1) for line in (report / "peak-memory.prof").read_text().splitlines())
    assert sum(map(int, folded.values())) == summary["peak_bytes"]
    surplus = int(folded["[Held by the allocators beyond what was asked]"])
    assert surplus == summary["allocator_surplus_bytes"] > 0
    shares = [float(line.split("%")[0].split()[-1])
              for line in result.stderr.split("Your lines by memory at the peak")[1].splitlines()[1:]
              if "MiB" in line]
    assert "held by the allocators beyond what was asked" in result.stderr
    assert sum(shares) == pytest.approx(100, abs=1), result.stderr


def test_no_line_holds_more_than_a_peak_smaller_than_one_sample(tmp_path):
    """A peak of a few bytes, where one sampled block stands for a whole
    sampling interval: the line once read "1.0 MiB 4369116.7%"."""
    result = run_in(tmp_path, {"job.py": """
        import time
        end = time.time() + 0.2
        while time.time() < end:
            x = [time.time()]
        """})
    summary = json.loads((tmp_path / "report" / "summary.json").read_text())
    assert summary["peak_bytes"] < 1 << 20
    rows = [line for line in result.stderr.split("Your lines by memory at the peak")[-1].splitlines()[1:]
            if "MiB" in line]
    assert all(float(row.split("%")[0].split()[-1]) <= 100 and row.split()[1] == "0.0" for row in rows), \
        result.stderr
    page = (tmp_path / "report" / "index.html").read_text()
    assert not re.search(r"[0-9]{4,}\.[0-9]%", page)


def test_comprehensions_and_lambdas_are_their_functions_in_the_tables(tmp_path):
    result = run_in(tmp_path, {"job.py": """
        import time

        def score(rows):
            squares = [r * r for r in rows]                  # a comprehension
            return sum(x for x in squares) + max(rows, key=lambda r: -r)

        def build():
            return [bytearray(1000) for _ in range(100_000)]  # the memory

        held = build()
        start = time.process_time()
        while time.process_time() - start < 1.0:
            score(range(100_000))
        """})
    text = result.stderr
    functions = text.split("Your functions by CPU time")[1].split("Your lines")[0].splitlines()[1:]
    assert "score (job.py:4)" in functions[0], text
    assert not any(name in text for name in ("<listcomp>", "<genexpr>", "<lambda>")), text
    lines = text.split("Your lines by memory at the peak")[1].splitlines()[1:]
    assert "job.py:9 (build)" in lines[0], text
    summary = json.loads((tmp_path / "report" / "summary.json").read_text())
    assert {row["function"] for row in summary["tables"]["innermost_functions"]} >= {"score"}
    assert not any(row["function"].startswith("<") and row["function"] != "<module>"
                   for table in ("functions", "innermost_functions", "lines", "innermost_lines")
                   for row in summary["tables"][table]), summary["tables"]


@pytest.mark.parametrize("own_loop, pointer", [(0, " \u2192 numpy"), (300_000, "")])
def test_a_function_points_to_the_library_call_only_where_most_of_its_time_went(tmp_path, own_loop, pointer):
    result = run_in(tmp_path, {"job.py": f"""
        import time
        import numpy as np

        def phase():
            total = sum(i * i for i in range({own_loop}))
            held = np.ones((1000, 1000))
            return held.sum() + total

        start = time.thread_time()  # its own: OpenBLAS's threads spin on a machine with many cores
        while time.thread_time() - start < 1.0:
            phase()
        """})
    rows = result.stderr.split("Your functions by CPU time")[1].split("Your lines")[0].splitlines()[1:]
    shown = next(row for row in rows if "phase (job.py:5)" in row).split("phase (job.py:5)")[1]
    assert shown.startswith(pointer) and (pointer or not shown.strip()), result.stderr


def test_cpu_seconds_are_the_kernels_when_threads_outnumber_cores(tmp_path):
    """Eight threads that release the GIL: each function's seconds are its
    threads' time on a CPU, which add up to the job's CPU time, and the time
    they waited for a CPU is counted apart."""
    result = run_in(tmp_path, {"job.py": """
        import hashlib, resource, threading, time
        data = b"x" * (1 << 20)
        def hash_for(seconds):
            end = time.time() + seconds
            while time.time() < end:
                hashlib.sha256(data).digest()
        threads = [threading.Thread(target=hash_for, args=(3,)) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        """})
    report = tmp_path / "report"
    summary = json.loads((report / "summary.json").read_text())
    sampled = summary["tables"]["sampled_cpu_seconds"]
    assert abs(sampled - summary["cpu_seconds"]) <= 0.1 * summary["cpu_seconds"], (sampled, summary["cpu_seconds"])
    rows = summary["tables"]["functions"]
    assert rows[0]["function"] == "hash_for" and rows[0]["seconds"] >= 0.8 * sampled
    # On N cores, 8 runnable threads wait for a CPU (8 - N) / 8 of the time.
    by_state = {}
    for line in (report / "performance.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        by_state[stack.split(";")[-1]] = by_state.get(stack.split(";")[-1], 0) + int(count)
    on_cpu, queued = by_state.get("\u27A4 CPU \u27A4", 0), by_state.get("\u21C4 Waiting for a CPU \u21C4", 0)
    cores = min(len(os.sched_getaffinity(0)), 8)
    assert abs(queued / (on_cpu + queued) - (8 - cores) / 8) <= 0.15, by_state


def test_quiet_runs_print_only_where_the_report_is(tmp_path):
    script = tmp_path / "job.py"
    script.write_text("x = bytearray(10 << 20)\n")
    result = profile(script, tmp_path / "report", "--quiet")
    lines = [line for line in result.stderr.splitlines() if line.startswith("=Corvelant= ")]
    assert [line.split(":")[0] for line in lines] == ["=Corvelant= Report"]


def test_summary_of_a_folder_without_a_report_says_so(tmp_path):
    result = summary_of(tmp_path)
    assert result.returncode == 2 and "holds no report" in result.stderr


def test_summary_into_a_closed_pipe_ends_quietly_as_unix_tools_do(run):
    """`corvelant summary DIR --json | head`: no traceback, just SIGPIPE."""
    import os
    import signal
    _, report, _ = run
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader has gone before anything is written
    try:
        result = subprocess.run([PYTHON, "-m", "corvelant", "summary", str(report), "--json"], env=clean_env(),
                                stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(write_end)
    assert result.stderr == ""
    assert result.returncode == -signal.SIGPIPE
