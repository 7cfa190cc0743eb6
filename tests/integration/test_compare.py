"""Comparing two runs: the changes named, the CI gate, and the limits of
`corvelant run`, on real profiled runs of a job edited between them."""

import itertools
import json
import subprocess
import textwrap

import pytest

from conftest import PYTHON, clean_env, line_of, profile, run_profiled

BASE_JOB = """
def load():
    return [bytearray(1 << 20) for _ in range(40)]

def crunch(n):
    total = 0
    for i in range(n):
        total += i * i
    return total

def main():
    data = load()
    crunch(300_000)
    return len(data)

main()
"""

# The same job one commit later: a 100 MiB line and a slow function.
NEW_JOB = BASE_JOB.replace("""    crunch(300_000)
""", """    crunch(300_000)
    cache = bytearray(100 << 20)  # the new 100 MiB
    slow_new_step(15_000_000)  # about half a second, several CPU samples
""").replace("def main():", """def slow_new_step(n):
    total = 0
    for i in range(n):
        total += i % 7
    return total

def main():""")


def compare(*args, cwd=None):
    return subprocess.run([PYTHON, "-m", "corvelant", "compare", *map(str, args)], env=clean_env(),
                          capture_output=True, text=True, timeout=120, cwd=cwd)


@pytest.fixture(scope="module")
def two_versions(tmp_path_factory):
    """Reports of the job before and after the change, from the same path."""
    root = tmp_path_factory.mktemp("versions")
    job = root / "job.py"
    reports = []
    for name, source in (("base", BASE_JOB), ("new", NEW_JOB)):
        job.write_text(textwrap.dedent(source))
        profile(job, root / name, "--quiet")
        reports.append(root / name)
    return job, reports[0], reports[1]


def test_the_changes_that_matter_lead_and_the_gate_names_them(two_versions, tmp_path):
    job, base, new = two_versions
    new_line = line_of(job, "the new 100 MiB")

    result = compare(base, new, "--json", "--max-peak-growth", "10%", "--max-cpu-growth", "15%")
    assert result.returncode == 1, result.stderr
    comparison = json.loads(result.stdout)
    top_line = comparison["lines"][0]
    assert (top_line["line"], top_line["status"]) == (new_line, "new")
    assert top_line["change"] == pytest.approx(100 * 2**20, rel=0.1)
    # The two that grew lead, in either order: main's own growth is the new
    # step's, give or take how fast the machine ran each run.
    grown = [f["function"] for f in comparison["functions"] if f["change"] > 0][:2]
    assert sorted(grown) == ["main", "slow_new_step"]
    # The unchanged line is matched, not listed as vanished and new.
    old_line = next(e for e in comparison["lines"] if e["line"] == line_of(job, "range(40)"))
    assert old_line["status"] == "changed" and abs(old_line["change"]) < 4 * 2**20
    assert comparison["gate"]["passed"] is False

    # The paragraph a CI log shows names what grew.
    assert f"job.py:{new_line} (main)" in result.stderr
    assert "slow_new_step" in result.stderr
    assert "peak memory grew" in result.stderr

    # The text form leads with the same entries; the page holds both graphs.
    page = tmp_path / "diff.html"
    text = compare(base, new, "--html", page)
    assert text.returncode == 0, text.stderr
    assert f"job.py:{new_line} (main)" in text.stdout.split("memory at the peak changed most:")[1].splitlines()[1]
    data = json.loads(page.read_text().split('id="diff-data">')[1].split("</script>")[0])
    main = data["cpu"]["c"][0]["c"][0]
    assert main["n"] == "main (job.py)"
    step = next(c for c in main["c"] if c["n"] == "slow_new_step (job.py)")
    assert step["b"] == 0 and step["w"] > 0
    assert data["memory"]["w"] - data["memory"]["b"] == pytest.approx(100 * 2**20, rel=0.1)


def test_runs_of_the_same_program_pass_a_ten_percent_gate(tmp_path):
    """Noise stays under the gate: every ordered pair of five runs (20
    comparisons) passes the gates a pipeline sets, on peak memory and CPU
    time (wall time is the machine's as much as the program's). A machine
    busy with other work varies the CPU time a program takes by itself, by
    half from one second to the next here, and no run before or after can
    tell how fast the machine was during this one. So each run tells it
    itself: the job prints the CPU time its process used, and each pair's CPU
    gate is 10 % over the change that count shows. What the gate must not see
    is noise the profiler's own figures add to the program's."""
    job = tmp_path / "job.py"
    job.write_text(textwrap.dedent(BASE_JOB).replace("crunch(300_000)", "crunch(25_000_000)")
                   + 'import time\nprint("cpu-seconds", time.process_time())\n')
    reports, cpu = [], []
    for i in range(5):
        result = profile(job, tmp_path / f"run{i}", "--quiet")
        reports.append(tmp_path / f"run{i}")
        cpu.append(float(result.stdout.split("cpu-seconds")[1].split()[0]))

    for (i, base), (j, new) in itertools.permutations(enumerate(reports), 2):
        machine = max(0.0, cpu[j] / cpu[i] - 1)
        result = compare(base, new, "--max-peak-growth", "10%", "--max-cpu-growth", f"{round(100 * machine) + 10}%")
        assert result.returncode == 0, f"{base.name} -> {new.name} (the program's own CPU grew {machine:.0%}):\n" \
                                       f"{result.stdout}\n{result.stderr}"


@pytest.mark.parametrize("args, status, says", [
    (["--max-peak", "1GiB"], 0, None),
    (["--max-peak", "10 MiB"], 1, "is over the limit of 10.0 MiB"),
    (["--max-cpu", "1ms"], 1, "CPU time"),
    (["--max-peak-growth", "ten percent"], 2, "growth 'ten percent'"),
])
def test_absolute_limits_and_bad_limits(two_versions, args, status, says):
    _, base, new = two_versions
    result = compare(base, new, *args)
    assert result.returncode == status, result.stderr
    if says:
        assert says in result.stderr


def test_a_folder_without_a_report_is_refused(tmp_path, two_versions):
    result = compare(tmp_path, two_versions[1])
    assert result.returncode == 2
    assert "holds no report" in result.stderr


@pytest.mark.parametrize("program_status, limit, expected", [
    (0, "10MiB", 3),   # over the limit: the run fails, after its report
    (0, "1GiB", 0),
    (5, "10MiB", 5),   # a program that failed by itself keeps its status
])
def test_run_fails_over_its_limit_after_writing_the_report(tmp_path, program_status, limit, expected):
    script = tmp_path / "job.py"
    script.write_text(textwrap.dedent(f"""
        import sys
        held = [bytearray(1 << 20) for _ in range(40)]
        print("done", flush=True)
        sys.exit({program_status})
    """))
    result = run_profiled(["--max-peak", limit, "--output", tmp_path / "report", script], timeout=120)
    assert result.returncode == expected, result.stderr
    assert result.stdout == "done\n"
    assert (tmp_path / "report" / "index.html").is_file()
    if limit == "10MiB":
        assert "Over the limit: peak memory" in result.stderr
        assert f"job.py:{line_of(script, 'held =')}" in result.stderr


def test_a_report_from_before_methods_had_their_class_still_matches(tmp_path, write_script):
    """Reports written before functions were shown with their classes name a
    method by itself: the method is the same function in a comparison, not
    one gone and one new."""
    job = write_script("""
        class Model:
            def fit(self, n):
                return sum(i * i for i in range(n))
        Model().fit(8_000_000)
    """, "model.py")
    profile(job, tmp_path / "new", "--quiet")
    summary = json.loads((tmp_path / "new" / "summary.json").read_text())
    assert any(row["function"] == "Model.fit" for row in summary["tables"]["functions"]), summary["tables"]
    old = tmp_path / "old"
    old.mkdir()
    (old / "summary.json").write_text(json.dumps(summary).replace('"Model.fit"', '"fit"'))
    result = compare(old, tmp_path / "new", "--json")
    fit = [e for e in json.loads(result.stdout)["functions"] if e["function"].endswith("fit")]
    assert [e["status"] for e in fit] == ["changed"], fit
