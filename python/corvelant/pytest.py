"""The pytest plugin: ``pytest -p corvelant.pytest``.

A test marked ``@pytest.mark.corvelant(max_peak="200 MiB", max_cpu="2 s")``
is profiled as a job of its own (its body, not its fixtures) and fails,
naming the lines and functions that used most, when it goes over a limit.
``--corvelant-report DIR`` keeps each marked test's report in DIR; without
it only the report of a test that broke its limits is kept (the failure
says where).

When pytest itself runs under the profiler in multiple-jobs mode
(``corvelant run --multiple-jobs -m pytest ...``) the tests are profiled
in place; otherwise each marked test runs alone in a profiled pytest of its
own, whose outcome becomes the test's."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from corvelant._limits import exceeded_limits, parse_limits, top_entries_text

_MARKER = "corvelant"
# Set in the profiled pytest that runs one marked test for another.
_RESULT_VARIABLE = "__CORVELANT_PYTEST_RESULT"
_REPORT_VARIABLE = "__CORVELANT_PYTEST_REPORT"
_KEEP_VARIABLE = "__CORVELANT_PYTEST_KEEP_REPORT"
_PROFILES_IN_PLACE = pytest.StashKey[bool]()


def pytest_addoption(parser):
    group = parser.getgroup("corvelant", "profiling tests with Corvelant")
    group.addoption("--corvelant-report", metavar="DIR", default=None,
                    help="keep the report of each test marked corvelant in DIR/TEST")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "corvelant(max_peak=None, max_cpu=None, max_wall=None): profile the test with Corvelant and fail it "
        "when its peak memory (such as '200 MiB'), CPU time or wall time (such as '2 s') is over the limit")
    config.stash[_PROFILES_IN_PLACE] = _profiles_in_place()


def _profiles_in_place():
    """True in a pytest run under the profiler in multiple-jobs mode with no
    job open: each marked test can then be a job of this process."""
    from corvelant._library import is_preloaded

    if not is_preloaded():
        return False
    try:
        from corvelant import api
        return api.job_status().get("in_job") is False
    except Exception:
        return False


def _limits(marker):
    """The marker's limits, in bytes and seconds."""
    unknown = set(marker.kwargs) - {"max_peak", "max_cpu", "max_wall"}
    if marker.args or unknown:
        raise pytest.UsageError(f"@pytest.mark.corvelant takes max_peak, max_cpu and max_wall by name; "
                                f"got {list(marker.args) + sorted(unknown)}")
    try:
        return parse_limits(marker.kwargs.get("max_peak"), marker.kwargs.get("max_cpu"), marker.kwargs.get("max_wall"))
    except ValueError as error:
        raise pytest.UsageError(f"@pytest.mark.corvelant: {error}") from None


def _safe_name(nodeid):
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")[:150] or "test"


def _report_folder(config, nodeid):
    """Where the test's report goes, and whether it is kept."""
    base = config.getoption("corvelant_report")
    if os.environ.get(_REPORT_VARIABLE):
        return os.environ[_REPORT_VARIABLE], os.environ.get(_KEEP_VARIABLE) == "1"
    if base:
        return os.path.join(os.path.abspath(base), _safe_name(nodeid)), True
    return tempfile.mkdtemp(prefix="corvelant-test-"), False


def _verdict(folder, limits):
    """The failure text when the report breaks a limit, else None."""
    from corvelant._summary import load, summarize

    summary = summarize(load(folder), top=3)
    broken = exceeded_limits(summary, limits)
    if not broken:
        return None
    text = "Corvelant: " + "; ".join(broken)
    why = top_entries_text(summary)
    if why:
        text += "\n  " + why.replace("; ", "\n  ")
    text += f"\n  report: {os.path.join(folder, 'index.html')}"
    return text


# ---- in place: the marked test's body is a job of this process ----

_LIMIT_FAILURE = pytest.StashKey[str]()


# Innermost, so that the job is the test function's call alone and what the
# job's end prints is captured with the call's output.
@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_call(item):
    marker = item.get_closest_marker(_MARKER)
    if marker is None or not item.config.stash.get(_PROFILES_IN_PLACE, False):
        yield
        return
    from corvelant import api

    limits = _limits(marker)
    folder, kept = _report_folder(item.config, item.nodeid)
    api.start_job(item.nodeid, folder)
    try:
        outcome = yield
    finally:
        api.finish_job()
    failure = None
    try:
        failure = _verdict(folder, limits) if outcome.excinfo is None else None
    finally:
        # A report that shows why a test failed is kept, whatever was asked.
        if not kept and not failure:
            shutil.rmtree(folder, ignore_errors=True)
    if failure:
        item.stash[_LIMIT_FAILURE] = failure


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A call that broke its limits is a failed test."""
    outcome = yield
    failure = item.stash.get(_LIMIT_FAILURE, None) if call.when == "call" else None
    if failure:
        report = outcome.get_result()
        report.outcome = "failed"
        report.longrepr = failure
        if hasattr(report, "wasxfail"):
            del report.wasxfail


def pytest_runtest_logreport(report):
    """In a profiled pytest run for another: what became of the test."""
    path = os.environ.get(_RESULT_VARIABLE)
    if not path:
        return
    entry = {"when": report.when, "outcome": report.outcome,
             "longrepr": str(report.longrepr) if report.longrepr is not None else "",
             "wasxfail": getattr(report, "wasxfail", None)}
    if report.skipped and isinstance(report.longrepr, tuple):
        entry["longrepr"] = report.longrepr[2]
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


# ---- elsewhere: the marked test runs alone in a profiled pytest ----

@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    marker = item.get_closest_marker(_MARKER)
    if marker is None or item.config.stash.get(_PROFILES_IN_PLACE, False) or os.environ.get(_RESULT_VARIABLE):
        return None
    limits = _limits(marker)
    ihook = item.ihook
    ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    outcome, longrepr, wasxfail, duration = _run_profiled(item, limits)
    keywords = {name: 1 for name in item.keywords}

    def report(when, result, text, seconds=0.0, xfail=None):
        made = pytest.TestReport(item.nodeid, item.location, keywords, result, text, when, duration=seconds)
        if xfail is not None:
            made.wasxfail = xfail
        ihook.pytest_runtest_logreport(report=made)

    skip = (str(item.path), item.location[1] + 1, longrepr)
    if outcome == "skipped" and wasxfail is None:
        report("setup", "skipped", skip)
    else:
        report("setup", "passed", None)
        report("call", outcome, skip if outcome == "skipped" else longrepr or None, duration, wasxfail)
    # The fixtures of the scopes around the test (module, class, session)
    # are torn down as pytest's own teardown step would; the test's own
    # were never set up here, so the other plugins' teardown hooks, which
    # expect them, are not called.
    teardown = pytest.CallInfo.from_call(lambda: item.session._setupstate.teardown_exact(nextitem),
                                         when="teardown")
    ihook.pytest_runtest_logreport(report=ihook.pytest_runtest_makereport(item=item, call=teardown))
    ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


def _run_profiled(item, limits):
    """(outcome, text, wasxfail, seconds) of the test run alone in a pytest
    under the profiler, then held to its limits."""
    config = item.config
    folder, kept = _report_folder(config, item.nodeid)
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.NamedTemporaryFile(prefix="corvelant-test-", suffix=".jsonl", delete=False) as result_file:
        result_path = result_file.name
    env = dict(os.environ)
    env[_RESULT_VARIABLE] = result_path
    env[_REPORT_VARIABLE] = folder
    env[_KEEP_VARIABLE] = "1" if kept else "0"
    env["CORVELANT_QUIET"] = "1"
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_parent, env.get("PYTHONPATH")) if p)
    args = [sys.executable, "-m", "corvelant", "run", "--multiple-jobs", "--python", sys.executable,
            "-m", "pytest", item.nodeid, "-p", "corvelant.pytest", "-p", "no:cacheprovider", "-q",
            "--rootdir", str(config.rootpath)]
    if config.inipath:
        args += ["-c", str(config.inipath)]
    if config.pluginmanager.hasplugin("xdist"):
        args += ["-n", "0"]
    started = time.monotonic()
    try:
        run = subprocess.run(args, cwd=str(config.rootpath), env=env, capture_output=True, text=True,
                             errors="replace")
        seconds = time.monotonic() - started
        with open(result_path, encoding="utf-8") as f:
            phases = [json.loads(line) for line in f if line.strip()]
        verdict = _outcome(phases, run, seconds)
    finally:
        os.unlink(result_path)
    if not kept and (verdict[0] != "failed" or not os.path.isfile(os.path.join(folder, "index.html"))):
        shutil.rmtree(folder, ignore_errors=True)
    return verdict


def _outcome(phases, run, seconds):
    if not phases:
        output = (run.stdout + run.stderr).strip().splitlines()
        return ("failed", "Corvelant could not run the test under the profiler (exit status "
                f"{run.returncode}):\n" + "\n".join(output[-30:]), None, seconds)
    for phase in phases:
        if phase["outcome"] == "failed":
            prefix = "" if phase["when"] == "call" else f"(in {phase['when']}) "
            return "failed", prefix + phase["longrepr"], None, seconds
    for phase in phases:
        if phase["outcome"] == "skipped":
            if phase.get("wasxfail") is not None:
                return "skipped", phase["longrepr"], phase["wasxfail"], seconds
            return "skipped", phase["longrepr"], None, seconds
    return "passed", "", None, seconds
