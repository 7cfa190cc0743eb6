"""The summary printed at the end of a run, and `corvelant summary DIR`."""

import json
import subprocess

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
    assert "Top functions by CPU time (sampled, all threads):" in text and "Top lines by memory at the peak:" in text
    functions = text.split("Top functions by CPU time (sampled, all threads):")[1].split("Top lines")[0]
    assert f"spin ({script})" in functions
    memory = text.split("Top lines by memory at the peak:")[1].splitlines()[1]
    assert f"{script}:10 (hold)" in memory
    assert float(memory.split()[1]) >= 119.0  # MiB
    assert lines[-2] == f"=Corvelant= Report: {report / 'index.html'}"
    assert lines[-1].startswith("=Corvelant= Peak tracked memory: ")
    assert len(lines) <= 18


def test_summary_of_a_report_directory_matches_the_run(run):
    script, report, stderr = run
    printed = summary_of(report)
    assert printed.returncode == 0, printed.stderr
    at_exit = [line.removeprefix("=Corvelant= ") for line in stderr.splitlines() if line.startswith("=Corvelant= ")]
    assert printed.stdout.splitlines()[:-1] == at_exit[:len(printed.stdout.splitlines()) - 1]

    data = json.loads(summary_of(report, "--json", "--top", "1").stdout)
    assert len(data["top_functions"]) == 1 and len(data["top_lines"]) == 1
    assert data["top_lines"][0]["line"] == f"{script}:10 (hold)"
    assert data["peak_bytes"] >= 120 * MiB
    assert 0.4 <= data["cpu_seconds"] and data["wall_seconds"] >= 0.5
    assert 0 < data["top_lines"][0]["percent"] <= 100


def test_quiet_runs_print_only_where_the_report_is(tmp_path):
    script = tmp_path / "job.py"
    script.write_text("x = bytearray(10 << 20)\n")
    result = profile(script, tmp_path / "report", "--quiet")
    lines = [line for line in result.stderr.splitlines() if line.startswith("=Corvelant= ")]
    assert [line.split(":")[0] for line in lines] == ["=Corvelant= Report", "=Corvelant= Peak tracked memory"]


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
