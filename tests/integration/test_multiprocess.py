"""Multi-process jobs: children started with the launcher, and
multiprocessing's spawn children, join the parent's job."""

import subprocess
import sys
import time

from conftest import MiB, PYTHON, bytes_at, clean_env, line_of, profile, run_preloaded

CHILD = """
import time
def child_work():
    data = bytearray(150 * (1 << 20))   # the child's peak
    time.sleep(0.6)
    return len(data)
child_work()
"""


def processes_in(report):
    page = (report / "index.html").read_text()
    return page.count("<h4 class=\"timeline-headline\">Process ")


def test_a_child_started_with_the_launcher_joins_the_job(tmp_path):
    child = tmp_path / "child.py"
    child.write_text(CHILD)
    parent = tmp_path / "parent.py"
    parent.write_text(
        "import subprocess, sys\n"
        "keep = bytearray(60 << 20)\n"
        f"subprocess.run([sys.executable, '-m', 'corvelant', 'run', {str(child)!r}], check=True)\n")
    report = tmp_path / "report"
    profile(parent, report)
    assert abs(bytes_at(report, child, line_of(child, "the child's peak")) - 150 * MiB) <= MiB
    assert bytes_at(report, parent, 2) >= 60 * MiB
    assert processes_in(report) == 2


import pytest


@pytest.mark.parametrize("start_method", ["spawn", "forkserver"])
def test_multiprocessing_workers_join_the_job(tmp_path, start_method):
    script = tmp_path / "pool.py"
    script.write_text(
        "import multiprocessing as mp, time\n"
        "def work(n):\n"
        "    data = bytearray(64 << 20)   # in a worker\n"
        "    time.sleep(0.8)\n"
        "    return len(data)\n"
        "if __name__ == '__main__':\n"
        f"    mp.set_start_method({start_method!r})\n"
        "    with mp.Pool(2) as pool:\n"
        "        print(sum(pool.map(work, range(2))))\n")
    report = tmp_path / "report"
    result = profile(script, report)
    assert result.stdout.strip() == str(2 * 64 * MiB)
    assert abs(bytes_at(report, script, line_of(script, "in a worker")) - 128 * MiB) <= 2 * MiB
    assert processes_in(report) >= 3  # the workers, and the resource tracker it also starts
    page = (report / "index.html").read_text()
    assert page.count("timeline</h5>") >= 3  # each process has its own thread timelines


def test_the_last_allocations_of_an_exiting_child_still_reach_the_parent(tmp_path):
    child = tmp_path / "last.py"
    child.write_text("keep = [bytearray(32 << 20) for _ in range(4)]   # right before exit\n")
    parent = tmp_path / "parent.py"
    parent.write_text(
        "import subprocess, sys\n"
        f"subprocess.run([sys.executable, '-m', 'corvelant', 'run', {str(child)!r}], check=True)\n")
    report = tmp_path / "report"
    profile(parent, report)
    assert abs(bytes_at(report, child, 1) - 128 * MiB) <= MiB


def test_a_child_without_its_parent_says_so_once_and_exits_promptly(tmp_path, write_script):
    script = write_script("print('child ran')\n")
    env = clean_env(__CORVELANT_IPC_DIRECTORY=tmp_path)  # no parent listens there
    start = time.monotonic()
    result = subprocess.run([PYTHON, "-m", "corvelant", "run", str(script)], env=env, capture_output=True,
                            text=True, timeout=60)
    elapsed = time.monotonic() - start
    assert result.returncode == 0
    assert result.stdout == "child ran\n"
    lines = [l for l in result.stderr.splitlines() if l.startswith("=Corvelant=")]
    assert len(lines) == 1 and lines[0].startswith("=Corvelant= Error in subprocess IPC: "), result.stderr
    assert elapsed < 10
