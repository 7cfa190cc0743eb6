"""The pytest plugin, run as users run it: a real pytest over a test file
with marked tests, plain, under the profiler and with xdist workers."""

import re
import subprocess
import textwrap

import pytest

from conftest import PYTHON, clean_env

TESTS = """
import pytest

def build(n):
    return [bytearray(1 << 20) for _ in range(n)]

@pytest.fixture
def count():
    return 3

@pytest.mark.corvelant(max_peak="100 MiB")
def test_over_its_limit():
    data = build(150)  # the 150 MiB
    assert len(data) == 150

@pytest.mark.corvelant(max_peak="100 MiB", max_cpu="30 s")
def test_under_its_limit(count):
    assert len(build(count)) == 3

@pytest.mark.corvelant(max_peak="100 MiB")
def test_that_fails_by_itself():
    assert 1 == 2

@pytest.mark.corvelant
@pytest.mark.skip(reason="not today")
def test_skipped():
    pass

def test_unmarked():
    pass
"""

EXPECTED = {
    "test_over_its_limit": "FAILED",
    "test_under_its_limit": "PASSED",
    "test_that_fails_by_itself": "FAILED",
    "test_skipped": "SKIPPED",
    "test_unmarked": "PASSED",
}


def outcomes(output):
    found = {}
    for line in output.splitlines():
        match = re.match(r"(PASSED|FAILED) \S+::(test_\w+)", line)
        if match:
            found[match.group(2)] = match.group(1)
        elif line.startswith("SKIPPED"):
            found["test_skipped"] = "SKIPPED"
    return found


@pytest.mark.parametrize("how", ["plain", "profiled pytest", "xdist workers"])
def test_a_marked_test_fails_over_its_limit_and_names_the_line(tmp_path, how):
    (tmp_path / "test_memory.py").write_text(textwrap.dedent(TESTS))
    reports = tmp_path / "reports"
    pytest_args = ["-m", "pytest", "-p", "corvelant.pytest", "-p", "no:cacheprovider", "-rA",
                   "--corvelant-report", str(reports), "test_memory.py"]
    if how == "profiled pytest":
        args = [PYTHON, "-m", "corvelant", "run", "--multiple-jobs", *pytest_args]
    elif how == "xdist workers":
        args = [PYTHON, *pytest_args, "-n", "2"]
    else:
        args = [PYTHON, *pytest_args]
    result = subprocess.run(args, cwd=tmp_path, env=clean_env(), capture_output=True, text=True, timeout=300)

    assert outcomes(result.stdout) == EXPECTED, result.stdout + result.stderr
    failure = result.stdout.split("_ test_over_its_limit _")[1]
    assert "peak memory 15" in failure and "over the limit of 100.0 MiB" in failure
    # The line at the peak: its bytes are read at the latest moment within
    # 2 % of the highest total, so a block or two may still be on the way;
    # and one of its small objects may be sampled, standing for 1 MiB.
    held = re.search(r"test_memory\.py:5 \(build\) (\d+\.\d) MiB", failure)
    assert held and 146 <= float(held.group(1)) <= 151.1, failure
    assert "assert 1 == 2" in result.stdout.split("_ test_that_fails_by_itself _")[1]
    # Each marked test that ran has its own report; the unmarked one none.
    kept = sorted(p.name for p in reports.iterdir())
    assert kept == ["test_memory.py_test_over_its_limit", "test_memory.py_test_that_fails_by_itself",
                    "test_memory.py_test_under_its_limit"]
    assert (reports / "test_memory.py_test_under_its_limit" / "index.html").is_file()
