"""A profiled program's report, end to end: every file is present and
well-formed, memory is attributed to the lines that allocated it, and the
job's outcome reaches the launcher."""

import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from conftest import (MiB, PYTHON, REPO, bytes_at, clean_env, line_of, peak_by_line, peak_total, profile, timelines,
                      run_profiled)

sys.path.insert(0, str(REPO / "tests" / "support"))
from report_service import ReportService  # noqa: E402

EXPECTED_FILES = ["index.html", "peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof",
                  "performance.prof", "performance.svg", "performance-reversed.svg",
                  "performance/timelines.json", "performance/timelines.js", "report-view.js", "summary.json"]


@pytest.fixture(scope="module")
def pipeline_report(tmp_path_factory):
    report = tmp_path_factory.mktemp("pipeline") / "report"
    result = profile(REPO / "examples" / "pipeline.py", report, "--job-id", "nightly <etl> & co")
    return report, result


def test_the_example_pipeline_gets_a_complete_well_formed_report(pipeline_report):
    report, result = pipeline_report
    assert "stations" in result.stdout
    for name in EXPECTED_FILES:
        assert (report / name).is_file(), name
    for svg in report.rglob("*.svg"):
        ET.parse(svg)  # well-formed
    data = timelines(report)
    [process] = data["processes"]
    assert len(process["threads"]) >= 5  # main thread and the pool
    # The script the page loads is the JSON, word for word.
    script = (report / "performance" / "timelines.js").read_text()
    assert json.loads(script.removeprefix("window.corvelantTimelines = ").removesuffix(";\n").rstrip(";")) == data
    libraries = {pool["library"] for pool in process["pools"]}
    assert any("openblas" in name for name in libraries), libraries
    assert not any("corvelant" in name or "libstdc++" in name for name in libraries), libraries
    assert result.stderr.count("=Corvelant= Report: ") == 1
    assert f"Report: {report / 'index.html'}" in result.stderr


def test_the_peak_memory_graph_names_the_lines_that_allocated_the_peak(pipeline_report):
    report, _ = pipeline_report
    script = REPO / "examples" / "pipeline.py"
    prof = (report / "peak-memory.prof").read_text()
    # Stacks start at the program: the launcher's frames are cut, its entry too.
    for text in (prof, (report / "performance.prof").read_text()):
        for line in text.splitlines():
            first = line.split(";")[0]
            assert "corvelant/_" not in first and "__magic_corvelant_profile" not in first, line
    assert prof.splitlines()[0].split(";")[0].startswith(str(script))
    assert "(<module>)" in prof and "pipeline.py" in prof
    # The correlation and the frame copy hold most of the peak.
    biggest = max(peak_by_line(report).items(), key=lambda kv: kv[1])[0]
    assert str(script) in biggest or "pandas" in biggest or "numpy" in biggest, biggest
    assert "\u00a0" in (report / "peak-memory.svg").read_text()  # source lines, indentation kept


def test_source_lines_shown_whatever_the_files_encoding_or_line_ends(tmp_path):
    # A module with Windows line ends, and a script declared latin-1 that
    # never imports linecache itself.
    (tmp_path / "crlf_module.py").write_bytes(b"def build():\r\n    return bytearray(48 << 20)  # crlf\r\n")
    script = tmp_path / "latin1_script.py"
    script.write_bytes("# -*- coding: latin-1 -*-\nimport crlf_module\nkept = [crlf_module.build()]  # café\n"
                       .encode("latin-1"))
    report = tmp_path / "report"
    profile(script, report)
    svg = (report / "peak-memory.svg").read_text()
    assert "return\u00a0bytearray(48\u00a0<<\u00a020)\u00a0\u00a0#\u00a0crlf" in svg.replace("&lt;", "<")
    assert "kept\u00a0=\u00a0[crlf_module.build()]\u00a0\u00a0#\u00a0caf\u00e9" in svg


def test_a_script_read_from_a_terminal_is_not_read_again(tmp_path):
    # python3 /dev/stdin on a terminal: asking for its source lines at the
    # end would wait for more typing.
    import pty
    primary, secondary = pty.openpty()
    report = tmp_path / "report"
    process = subprocess.Popen([PYTHON, "-m", "corvelant", "run", "--output", str(report), "/dev/stdin"],
                               stdin=secondary, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
    os.close(secondary)
    os.write(primary, b"import linecache\nkept = bytearray(8 << 20)\n\x04")
    try:
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
        os.close(primary)
    assert process.returncode == 0, stderr
    assert "/dev/stdin:2 (<module>)" in (report / "peak-memory.prof").read_text()


def test_the_page_shows_the_job_escaped(pipeline_report):
    report, _ = pipeline_report
    page = (report / "index.html").read_text()
    assert "<code>nightly &lt;etl&gt; &amp; co</code>" in page
    assert "nightly <etl>" not in page
    # The peak-memory graph opens with the page; the others wait until asked for.
    assert re.findall(r'<details class="graph" data-graph="([a-z-]+)" open>', page) == ["peak-memory"]
    assert '<script src="performance/timelines.js"' in page and '<script src="report-view.js"' in page
    # The command the user ran, not the launcher's bootstrap.
    command = re.search(r"Command: <code>([^<]*)</code>", page).group(1)
    assert command.startswith("python3 -m corvelant run ") and command.endswith("pipeline.py"), command


def test_peak_is_accurate_and_attributed_to_each_line(tmp_path):
    script = tmp_path / "known_peak.py"
    script.write_text(
        "import mmap, numpy as np\n"
        f"MiB = {MiB}\n"
        "before = bytearray(256 * MiB)                 # freed before the peak\n"
        "del before\n"
        "ones = np.ones(128 * MiB // 8)                # malloc\n"
        "held = bytearray(320 * MiB)                   # held at the peak\n"
        "zeros = np.zeros(192 * MiB // 8)              # calloc\n"
        "mapped = mmap.mmap(-1, 160 * MiB)             # anonymous mapping\n"
        "with open(__file__, 'rb') as f:\n"
        "    filemap = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)  # file-backed: not counted\n"
        "del held\n"
        "after = bytearray(200 * MiB)                  # allocated after the peak\n"
    )
    report = tmp_path / "report"
    profile(script, report)
    expected = {"np.ones": 128, "bytearray(320": 320, "np.zeros": 192, "mmap.mmap(-1": 160}
    for marker, mib in expected.items():
        got = bytes_at(report, script, line_of(script, marker))
        assert abs(got - mib * MiB) <= 0.01 * mib * MiB, (marker, got / MiB)
    for gone in ("bytearray(256", "bytearray(200", "mmap.mmap(f.fileno()"):
        assert bytes_at(report, script, line_of(script, gone)) == 0, gone
    known = sum(expected.values()) * MiB
    total = peak_total(report)
    assert known <= total <= known * 1.10, total / MiB  # the interpreter and numpy themselves on top


def test_threads_native_libraries_and_realloc_in_the_memory_report(tmp_path):
    native = tmp_path / "native.c"
    native.write_text(
        "#include <pthread.h>\n#include <stdlib.h>\n#include <string.h>\n#include <unistd.h>\n"
        "static void* hold(void* arg) { char* p = malloc(96 << 20); memset(p, 1, 96 << 20);\n"
        "  while (!*(volatile int*)arg) usleep(1000); free(p); return 0; }\n"
        "static int stop; static pthread_t thread; static volatile int started;\n"
        "void start_native(void) { pthread_create(&thread, 0, hold, &stop); }\n"
        "void stop_native(void) { stop = 1; pthread_join(thread, 0); }\n")
    library = tmp_path / "libnativework.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-pthread", str(native), "-o", str(library)], check=True)
    script = tmp_path / "threads.py"
    script.write_text(
        "import ctypes, threading, time\n"
        f"native = ctypes.CDLL({str(library)!r})\n"
        "libc = ctypes.CDLL(None)\n"
        "libc.malloc.restype = libc.realloc.restype = ctypes.c_void_p\n"
        "libc.malloc.argtypes = [ctypes.c_size_t]; libc.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]\n"
        "libc.free.argtypes = [ctypes.c_void_p]\n"
        "held = []\n"
        "def worker():\n"
        "    held.append(bytearray(112 << 20))   # in the thread\n"
        "t = threading.Thread(target=worker); t.start(); t.join()\n"
        "native.start_native(); time.sleep(0.3)\n"
        "block = libc.malloc(100 << 20)          # sampled\n"
        "grown = libc.realloc(block, 300 << 20)  # grown\n"
        "shrunk = libc.realloc(grown, 50 << 20)  # shrunk\n"
        "peak = bytearray(400 << 20)             # the peak: everything above is live\n"
        "native.stop_native()\n"
    )
    report = tmp_path / "report"
    profile(script, report)
    assert abs(bytes_at(report, script, line_of(script, "in the thread")) - (112 << 20)) <= MiB
    native_bytes = sum(v for k, v in peak_by_line(report).items()
                       if k == f"{library}:0 (non-python-thread)")
    assert abs(native_bytes - (96 << 20)) <= MiB, peak_by_line(report)
    # A reallocated block belongs to the line that last reallocated it.
    assert bytes_at(report, script, line_of(script, "# sampled")) == 0
    assert bytes_at(report, script, line_of(script, "# grown")) == 0
    assert abs(bytes_at(report, script, line_of(script, "# shrunk")) - (50 << 20)) <= MiB


def test_openblas_worker_threads_are_counted_but_never_tracked(tmp_path):
    script = tmp_path / "blas.py"
    script.write_text(
        "import numpy as np, time\n"
        "m = np.random.default_rng(0).normal(size=(1200, 1200))\n"
        "end = time.time() + 1.5\n"
        "while time.time() < end:\n"
        "    r = m @ m\n")
    report = tmp_path / "report"
    run = profile(script, report)
    assert (report / "performance" / "timelines.json").is_file(), run.stderr
    pools = [pool for process in timelines(report)["processes"] for pool in process["pools"]]
    blas = [pool for pool in pools if "openblas" in pool["library"]]
    assert blas, [pool["library"] for pool in pools]
    running = timelines(report)["states"].index("CPU")
    assert max(blas[0]["counts"][running]) > 0.5 and blas[0]["cpu_seconds"] > 0
    # Their allocations are never tracked: no memory under an OpenBLAS thread.
    frames = {f for line in (report / "peak-memory.prof").read_text().splitlines()
              for f in line.rsplit(" ", 1)[0].split(";")}
    assert not [f for f in frames if "openblas" in f and "(non-python-thread)" in f]


def test_upload_and_keys_reach_the_launcher_only_when_uploaded(tmp_path):
    script = tmp_path / "small.py"
    script.write_text("x = bytearray(8 << 20)\n")
    key, secret = "0f8fad5b-d9cb-469f-a165-70867728950e", "c2VjcmV0"
    with ReportService(key, secret) as service:
        env = clean_env(CORVELANT_SERVER=service.url, CORVELANT_ACCESS_KEY=key, CORVELANT_ACCESS_SECRET=secret)
        uploaded = profile(script, tmp_path / "uploaded", env=env)
        assert len(service.archives) == 1
        stored = tmp_path / "REPORT.zem"
        stored.write_bytes(next(iter(service.archives.values())))
    assert "Download key: dl-key-1" in uploaded.stderr
    decryption_key = re.search(r"Decryption key: (\S+)", uploaded.stderr).group(1)
    # The printed way of opening the download works as printed.
    command = re.search(r"=Corvelant=   (\w+)=<decryption key> python3 (-m corvelant unpack REPORT.zem --output DIR)",
                        uploaded.stderr)
    assert command, uploaded.stderr
    opened = subprocess.run([PYTHON, *command.group(2).split()], cwd=tmp_path, capture_output=True, text=True,
                            env=clean_env(**{command.group(1): decryption_key}), stdin=subprocess.DEVNULL)
    assert opened.returncode == 0, opened.stderr
    assert (tmp_path / "DIR" / "index.html").exists()
    local = profile(script, tmp_path / "local")
    assert "Download key" not in local.stderr and "Decryption key" not in local.stderr
    assert (tmp_path / "local" / "index.html").exists()


def test_report_failures_are_logged_and_the_exit_status_is_the_programs(tmp_path):
    script = tmp_path / "fails.py"
    script.write_text("import os, sys\nos.environ['TMPDIR'] = '/nonexistent/tmp'\nsys.exit(3)\n")
    result = profile(script, tmp_path / "report", check=False)
    assert result.returncode == 3
    # A temporary folder that cannot be used costs nothing: another serves.
    assert (tmp_path / "report" / "index.html").exists(), result.stderr

    blocked = tmp_path / "blocked.py"
    blocked.write_text(f"import sys\nopen({str(tmp_path / 'out')!r}, 'w').write('a file, not a directory')\n"
                       "sys.exit(3)\n")
    result = run_profiled(["--output", tmp_path / "out", blocked], cwd=tmp_path)
    assert result.returncode == 3
    assert "Failed to write report to disk:" in result.stderr
    # Kept where it goes without --output, and said so.
    kept = list((tmp_path / "corvelant-reports").glob("blocked-*/index.html"))
    assert len(kept) == 1 and f"=Corvelant= Report: {kept[0]}" in result.stderr
    assert "set --output" not in result.stderr  # it was set


def test_single_job_status_and_no_report_mode(tmp_path):
    script = tmp_path / "status.py"
    script.write_text(
        "from corvelant.api import job_status, set_job_id\n"
        "status = job_status()\n"
        "assert status['in_job'] is True and status['id'] == 'Not set', status\n"
        "assert list(status) == ['in_job', 'id', 'peak_memory_kb', 'download_key', 'decryption_key']\n"
        "assert status['download_key'] is None and status['decryption_key'] is None\n"
        "set_job_id('renamed')\n"
        "assert job_status()['id'] == 'renamed'\n"
        "print('ok')\n")
    result = profile(script, tmp_path / "report")
    assert result.stdout.strip() == "ok"
    assert "<code>renamed</code>" in (tmp_path / "report" / "index.html").read_text()

    no_report = run_profiled(["--no-report", "--output", tmp_path / "none", script], check=True)
    assert not (tmp_path / "none").exists()
    assert "=Corvelant=" not in no_report.stderr
