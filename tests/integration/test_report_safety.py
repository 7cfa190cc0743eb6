"""A report is never lost: termination by a signal, a failing or slow report
service, Ctrl-C while it uploads, and runs that would share a folder."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import PYTHON, REPO, MiB, bytes_at, clean_env, line_of, peak_total, processes_in

sys.path.insert(0, str(REPO / "tests" / "support"))
from report_service import ReportService  # noqa: E402

KEY = "0f8fad5b-d9cb-469f-a165-70867728950e"
SECRET = "c3VwZXItc2VjcmV0LXZhbHVl"


def start(args, env, cwd=None):
    """The launcher in a session of its own, so a test can signal it and
    clean up whatever it leaves."""
    return subprocess.Popen([PYTHON, "-m", "corvelant", "run", *map(str, args)], env=env, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


def wait_for_line(process, text, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if text in line:
            return
        if not line and process.poll() is not None:
            break
    raise AssertionError(f"{text!r} never came")


def finish(process, timeout=60):
    """(status, stdout, stderr) once the launched process has ended; what it
    leaves running (orphaned pool workers hold its pipes) is killed."""
    try:
        process.wait(timeout=timeout)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    out, err = process.communicate(timeout=timeout)
    return process.returncode, out, err


def service_env(service_url, **extra):
    return clean_env(CORVELANT_SERVER=service_url, CORVELANT_ACCESS_KEY=KEY, CORVELANT_ACCESS_SECRET=SECRET,
                     **extra)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_termination_writes_the_report_and_ends_as_the_signal_would(tmp_path, write_script, signum):
    script = write_script(
        "import time\n"
        "held = bytearray(64 << 20)   # held when terminated\n"
        "print('ready', flush=True)\n"
        "time.sleep(600)\n")
    report = tmp_path / "report"
    process = start(["--output", report, script], clean_env())
    wait_for_line(process, "ready")
    process.send_signal(signum)
    status, _, err = finish(process)
    assert status == -signum  # 143 / 129 to a shell
    assert f"=Corvelant= {signal.Signals(signum).name} received: writing the report" in err
    assert abs(bytes_at(report, script, line_of(script, "held when terminated")) - 64 * MiB) <= MiB


def test_a_programs_own_termination_handler_works_as_it_would_bare(tmp_path, write_script):
    script = write_script(
        "import signal, sys, time\n"
        "def leave(signum, frame):\n"
        "    print('handled', flush=True)\n"
        "    sys.exit(7)\n"
        "signal.signal(signal.SIGTERM, leave)\n"
        "print('ready', flush=True)\n"
        "time.sleep(600)\n")
    report = tmp_path / "report"
    process = start(["--output", report, script], clean_env())
    wait_for_line(process, "ready")
    process.send_signal(signal.SIGTERM)
    status, out, err = finish(process)
    assert status == 7 and out.strip() == "handled"
    assert "received: writing the report" not in err
    assert (report / "index.html").exists()


def test_termination_of_a_pool_keeps_the_workers_samples_and_memory(tmp_path):
    script = tmp_path / "pool.py"
    script.write_text(
        "import multiprocessing as mp, time\n"
        "def work(n):\n"
        "    held = bytearray(64 << 20)   # in a worker\n"
        "    time.sleep(600)\n"
        "if __name__ == '__main__':\n"
        "    ctx = mp.get_context('spawn')\n"
        "    with ctx.Pool(2) as pool:\n"
        "        pool.map_async(work, range(2))\n"
        "        time.sleep(3)   # the workers hold their memory\n"
        "        print('ready', flush=True)\n"
        "        time.sleep(600)\n")
    report = tmp_path / "report"
    process = start(["--output", report, script], clean_env())
    wait_for_line(process, "ready", timeout=120)
    process.send_signal(signal.SIGTERM)
    status, _, _ = finish(process, timeout=120)
    assert status == -signal.SIGTERM
    assert bytes_at(report, script, line_of(script, "in a worker")) >= 128 * MiB - MiB
    assert processes_in(report) >= 3


def run_with_service(tmp_path, script, service_url, *options, extra_env=None, timeout=120):
    env = service_env(service_url, **(extra_env or {}))
    result = subprocess.run([PYTHON, "-m", "corvelant", "run", *map(str, options), str(script)], env=env,
                            cwd=tmp_path, capture_output=True, text=True, timeout=timeout)
    return result


@pytest.mark.parametrize("failure", ["down", "rejected", "500 five times", "registration fails"])
def test_an_upload_failure_keeps_the_local_copy_and_says_so(tmp_path, write_script, failure):
    script = write_script("x = bytearray(8 << 20)\n")
    report = tmp_path / "report"
    if failure == "down":
        result = run_with_service(tmp_path, script, "http://127.0.0.1:9", "--output", report,
                                  extra_env={"__CORVELANT_UPLOAD_LIMIT_MS": 5000})
    else:
        with ReportService(KEY, "wrong" if failure == "rejected" else SECRET) as service:
            if failure == "500 five times":
                service.script("report", [500] * 5)
            elif failure == "registration fails":
                service.script("create", [403])
            result = run_with_service(tmp_path, script, service.url, "--output", report)
    assert result.returncode == 0, result.stderr
    assert "=Corvelant= The report was not uploaded: " in result.stderr
    assert f"It is kept in {report}" in result.stderr
    assert (report / "index.html").exists()
    assert f"=Corvelant= Report: {report / 'index.html'}" in result.stderr


def test_a_slow_service_is_waited_for_within_the_limit_and_the_report_stays(tmp_path, write_script):
    script = write_script("x = 1\n")
    with ReportService(KEY, SECRET) as service:
        service.delay("report", 20)
        start_time = time.monotonic()
        result = run_with_service(tmp_path, script, service.url, "--output", tmp_path / "report",
                                  extra_env={"__CORVELANT_UPLOAD_LIMIT_MS": 4000})
        elapsed = time.monotonic() - start_time
    assert result.returncode == 0
    assert elapsed < 15
    assert "=Corvelant= Uploading the report (" in result.stderr  # the wait was explained
    assert "Upload timed out" in result.stderr
    assert (tmp_path / "report" / "index.html").exists()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
def test_a_signal_during_the_upload_skips_it_keeps_the_report_and_leaves_no_temporary_file(
        tmp_path, write_script, signum):
    script = write_script("import sys\nsys.exit(5)\n")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    with ReportService(KEY, SECRET) as service:
        service.delay("report", 60)
        process = start([script], service_env(service.url, TMPDIR=tmpdir), cwd=tmp_path)
        # The line that says what the wait is.
        deadline = time.monotonic() + 60
        seen = ""
        while "; Ctrl-C to skip" not in seen and time.monotonic() < deadline:
            seen += process.stderr.readline()
        assert "=Corvelant= Uploading the report (" in seen, seen
        process.send_signal(signum)
        start_time = time.monotonic()
        status, _, err = finish(process, timeout=60)
        assert time.monotonic() - start_time < 15
    # The run ends as the signal ends a bare program, once the report is kept.
    assert status == -signum
    reports = list((tmp_path / "corvelant-reports").glob("*/index.html"))
    assert len(reports) == 1, reports
    assert list(tmpdir.iterdir()) == []
    if signum == signal.SIGINT:
        assert "The upload was skipped" in err
        assert f"It is kept in {reports[0].parent}" in err


def test_a_password_in_the_service_url_is_never_printed(tmp_path, write_script):
    script = write_script("x = 1\n")
    result = run_with_service(tmp_path, script, "http://someone:S3cretPass@127.0.0.1:9", "--output",
                              tmp_path / "report", extra_env={"__CORVELANT_UPLOAD_LIMIT_MS": 5000})
    assert result.returncode == 0
    assert "127.0.0.1:9" in result.stderr  # the failures were reported, with the URL
    assert "S3cretPass" not in result.stderr + result.stdout


def test_a_service_that_keeps_no_copy_leaves_the_report_in_the_default_folder(tmp_path, write_script):
    script = write_script("x = 1\n")
    with ReportService(KEY, SECRET, download_key=None) as service:
        result = run_with_service(tmp_path, script, service.url)
    assert result.returncode == 0
    assert "service credentials" not in result.stderr
    assert "the service gave no download key" in result.stderr
    reports = list((tmp_path / "corvelant-reports").glob("*/index.html"))
    assert len(reports) == 1
    assert f"=Corvelant= Report: {reports[0]}" in result.stderr


def test_runs_started_together_never_share_a_default_folder(tmp_path, write_script):
    script = write_script("x = bytearray(4 << 20)\n")
    runs = [start([script], clean_env(), cwd=tmp_path) for _ in range(3)]
    for process in runs:
        assert finish(process)[0] == 0
    folders = list((tmp_path / "corvelant-reports").iterdir())
    assert len(folders) == 3
    assert all((folder / "index.html").exists() for folder in folders)


@pytest.mark.parametrize("url, refused", [("http://reports.example.com", True), ("http://127.0.0.1:9", False),
                                          ("http://[::1]:8", False), ("http://localhost:7/api", False),
                                          ("http://127.0.0.1.example.com", True), ("HTTP://reports.example.com", True),
                                          ("Http://reports.example.com", True), ("reports.example.com:443", True),
                                          ("http:/reports.example.com", True), ("ftp://reports.example.com", True),
                                          ("HTTP://127.0.0.1:9", False)])
def test_plain_http_is_refused_unless_loopback(tmp_path, write_script, url, refused):
    script = write_script("print('ran')\n")
    result = run_with_service(tmp_path, script, url, "--output", tmp_path / "report",
                              extra_env={"__CORVELANT_UPLOAD_LIMIT_MS": 1000})
    if refused:
        assert result.returncode == 1 and "ran" not in result.stdout
        assert "Refusing to send the access secret in clear text" in result.stderr
    else:
        assert result.stdout.strip() == "ran"
        assert (tmp_path / "report" / "index.html").exists()


@pytest.mark.parametrize("how", ["closes it", "points it at its data"])
def test_our_lines_never_land_in_a_file_that_took_standard_errors_place(tmp_path, write_script, how):
    """The program closes descriptor 2 and its next file gets the number, or
    dup2s its log over it: the report's path and the summary still reach
    the user and never the program's file."""
    data = tmp_path / "data.txt"
    script = write_script(f"""
        import os, sys
        sys.stderr.flush()
        data = open({str(data)!r}, "w")
        if {how == "closes it"!r}:
            os.close(2)
            data.close()
            data = open({str(data)!r}, "w")
            assert data.fileno() == 2
        else:
            os.dup2(data.fileno(), 2)
        data.write("the program's own data\\n")
        held = [bytearray(1 << 20) for _ in range(20)]
        data.flush()
    """)
    result = subprocess.run([PYTHON, "-m", "corvelant", "run", "--output", str(tmp_path / "report"), str(script)],
                            env=clean_env(), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert data.read_text() == "the program's own data\n"
    assert f"=Corvelant= Report: {tmp_path / 'report' / 'index.html'}\n" in result.stderr
