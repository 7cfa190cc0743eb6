"""Fixtures for tests that run real interpreters with the library preloaded."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CORVELANT_BUILD_DIR", REPO / "build"))
PACKAGE_PARENT = BUILD / "python"
LIBRARY = PACKAGE_PARENT / "corvelant" / "libcorvelant.so"
PYTHON = "/usr/bin/python3.11"


def clean_env(**extra):
    """The test process's environment without anything of ours, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CORVELANT_", "__CORVELANT_", "SPDLOG_")) and k != "LD_PRELOAD"}
    env["PYTHONPATH"] = str(PACKAGE_PARENT)
    env["PYTHONNOUSERSITE"] = "1"  # nothing from ~/.local decides what a test imports
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_preloaded(code, env=None, timeout=120, check=False, library=LIBRARY, **kwargs):
    """Runs `code` in python3.11 with the library preloaded, not initialised."""
    env = dict(env if env is not None else clean_env())
    env["LD_PRELOAD"] = str(library)
    result = subprocess.run([PYTHON, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                            text=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


def _descendants(pid):
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        todo += children.get(found[-1], [])
    return found


def _text_of(path):
    with open(path) as file:
        return file.read().strip()


def _where_threads_wait(pids):
    """Each thread of `pids`: its state, kernel wait channel and system call
    (202 is futex, 61 wait4, 7 poll), for a run that hung."""
    lines = []
    for pid in pids:
        try:
            lines.append(f"process {pid}: {_text_of(f'/proc/{pid}/cmdline').replace(chr(0), ' ')[:200]}")
            for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
                task = f"/proc/{pid}/task/{tid}"
                comm, wchan, syscall = (_text_of(f"{task}/{name}") for name in ("comm", "wchan", "syscall"))
                state = _text_of(f"{task}/stat").rsplit(")", 1)[1].split()[0]
                lines.append(f"  {tid} {comm}: state {state}, waits in {wchan}, syscall {syscall[:60]}")
        except OSError:
            continue
    return "\n".join(lines)


def run_profiled(args, env=None, timeout=300, check=False, cwd=None, input=None, **kwargs):
    """Runs `python3 -m corvelant run ARGS`. One that outlives `timeout`
    fails with where its processes' threads wait."""
    env = env if env is not None else clean_env()
    command = [PYTHON, "-m", "corvelant", "run", *map(str, args)]
    with subprocess.Popen(command, env=env, cwd=cwd, text=True, stdin=subprocess.PIPE if input is not None else None,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs) as process:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            hung = _descendants(process.pid)
            where = _where_threads_wait(hung)
            for pid in hung:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            stdout, stderr = process.communicate()
            raise AssertionError(f"timed out after {timeout} s: {command}\n{where}\n"
                                 f"stdout:\n{stdout}\nstderr:\n{stderr}") from None
    result = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    if check and result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


@pytest.fixture
def write_script(tmp_path):
    def write(source, name="script.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(source))
        return path
    return write


INIT_SNIPPET = """
import sys
sys.path.insert(0, {package_parent!r})
from corvelant.api import _load_module
setup = _load_module("_corvelant_setup")
"""


def init_code(mode="ParentProcessMultipleJobs", body="", package_parent=PACKAGE_PARENT):
    """Python source that initialises the preloaded library in `mode` (not
    at all when None), then runs `body`."""
    init = f"setup.corvelant_initialize(setup.InitializationMode.{mode})\n" if mode else ""
    return INIT_SNIPPET.format(package_parent=str(package_parent)) + init + textwrap.dedent(body)


def drop_privileges():
    """preexec_fn that runs the child as nobody when the tests run as root."""
    if os.getuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


def package_for_other_users(base):
    """A copy of the launcher package and library under `base`, readable by
    every user: the build tree may sit in a private folder. Returns the
    folder to put on sys.path."""
    import shutil
    import stat
    parent = base / "python"
    shutil.copytree(PACKAGE_PARENT / "corvelant", parent / "corvelant",
                    ignore=shutil.ignore_patterns("__pycache__"))
    for path in [base, parent, *parent.rglob("*")]:
        extra = stat.S_IRGRP | stat.S_IROTH
        if path.is_dir() or os.access(path, os.X_OK):
            extra |= stat.S_IXGRP | stat.S_IXOTH
        path.chmod(path.stat().st_mode | extra)
    return parent


RENDER_FLAMEGRAPH = BUILD / "render" / "render_flamegraph"
SVG_NS = {"svg": "http://www.w3.org/2000/svg"}


def render_flamegraph(lines, *args):
    """Renders folded lines with the renderer's command-line tool."""
    result = subprocess.run([str(RENDER_FLAMEGRAPH), *map(str, args)], input="\n".join(lines),
                            capture_output=True, text=True, check=True)
    return result.stdout


def svg_frames(svg_text):
    """[(title, rect attributes, group attributes)] of every drawn frame."""
    import xml.etree.ElementTree as ET
    root = ET.fromstring(svg_text.encode())
    frames = root.find(".//svg:svg[@id='frames']", SVG_NS)
    out = []
    for group in frames.findall("svg:g", SVG_NS):
        title = group.find("svg:title", SVG_NS).text
        out.append((title, group.find("svg:rect", SVG_NS).attrib, group.attrib))
    return out


def _chromium(tmp_path_factory, *flags):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,900", f"--user-data-dir={tmp_path_factory.mktemp('chromium')}", *flags):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    return driver


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    """Headless Chromium driven through chromedriver, allowed to look into
    the graphs a file:// page embeds (for tests that inspect them)."""
    driver = _chromium(tmp_path_factory, "--allow-file-access-from-files")
    yield driver
    driver.quit()


@pytest.fixture(scope="session")
def users_browser(tmp_path_factory):
    """Headless Chromium as users run it: a file:// page cannot look into
    the documents it embeds."""
    driver = _chromium(tmp_path_factory)
    yield driver
    driver.quit()


def assert_not_blank(png_path, min_colors=8):
    """The screenshot shows a picture, not an empty page."""
    from PIL import Image
    image = Image.open(png_path).convert("RGB")
    colors = image.getcolors(maxcolors=1 << 20)
    assert colors is None or len(colors) >= min_colors, f"{png_path} looks blank ({len(colors)} colours)"


MiB = 1 << 20


def profile(script, report_dir, *options, env=None, timeout=300, check=True):
    """Profiles `script` with the launcher, writing the report into
    `report_dir`; returns the completed process."""
    return run_profiled([*options, "--output", report_dir, script], env=env, timeout=timeout, check=check)


def peak_by_line(report_dir):
    """{innermost 'file:line (function)' frame: bytes} of peak-memory.prof."""
    totals = {}
    for line in (report_dir / "peak-memory.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        innermost = stack.split(";")[-1]
        totals[innermost] = totals.get(innermost, 0) + int(count)
    return totals


def peak_total(report_dir):
    return sum(int(line.rsplit(" ", 1)[1]) for line in (report_dir / "peak-memory.prof").read_text().splitlines())


def bytes_at(report_dir, script, line):
    """Peak bytes of the call stacks that pass through `script`:`line`."""
    frame = f"{script}:{line} ("
    total = 0
    for text in (report_dir / "peak-memory.prof").read_text().splitlines():
        stack, count = text.rsplit(" ", 1)
        if any(f.startswith(frame) for f in stack.split(";")):
            total += int(count)
    return total


def line_of(script, marker):
    """The line number of the first line of `script` containing `marker`."""
    for number, text in enumerate(script.read_text().splitlines(), start=1):
        if marker in text:
            return number
    raise AssertionError(f"{marker!r} not in {script}")


def timelines(report_dir):
    """The report's timeline data: processes, their threads and memory over time."""
    import json
    return json.loads((report_dir / "performance" / "timelines.json").read_text())


def processes_in(report_dir):
    """How many processes the report has timelines for."""
    return len(timelines(report_dir)["processes"])
