"""Multi-process jobs: children started with the launcher, and
multiprocessing's spawn children, join the parent's job."""

import json
import signal
import subprocess
import sys
import time

import pytest

from conftest import (MiB, PYTHON, bytes_at, clean_env, line_of, peak_total, processes_in, profile, run_preloaded,
                      run_profiled, timelines)

CHILD = """
import time
def child_work():
    data = bytearray(150 * (1 << 20))   # the child's peak
    time.sleep(0.6)
    return len(data)
child_work()
"""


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
    data = timelines(report)
    main_threads = [t for p in data["processes"] for t in p["threads"] if t["main"]]
    assert len(main_threads) >= 3  # each process has its own thread timelines
    # Each process is named by what it is.
    parent = data["processes"][0]["pid"]
    titles = sorted(p["title"].split(": ", 1)[1] for p in data["processes"][1:])
    helpers = {"spawn": [f"multiprocessing's resource tracker of {parent}"],
               # The fork server starts the tracker.
               "forkserver": [f"multiprocessing's fork server of {parent}", "multiprocessing's resource tracker of "]}
    expected = [f"Pool worker 1 ({start_method}) of {parent}", f"Pool worker 2 ({start_method}) of {parent}",
                *helpers[start_method]]
    assert len(titles) == len(expected) and all(t.startswith(e) for t, e in zip(titles, expected)), titles
    # Memory over time follows every process, and the workers' 64 MiB each.
    series = data["memory"]
    assert len(series["processes"]) >= 3
    assert max(series["tracked_bytes"]) <= series["peak"]["bytes"]
    assert series["peak"]["bytes"] >= 2 * 64 * MiB


@pytest.mark.parametrize("start", ["fork Pool", "spawn Pool", "fork ProcessPoolExecutor"])
def test_a_workers_stacks_start_at_the_programs_function(tmp_path, start):
    method, kind = start.split()
    script = tmp_path / "pool.py"
    script.write_text(
        "import concurrent.futures, multiprocessing as mp, time\n"
        "def work(n):\n"
        "    data = bytearray(16 << 20)\n"
        "    end = time.thread_time() + 0.3\n"
        "    while time.thread_time() < end:\n"
        "        pass\n"
        "    return len(data)\n"
        "if __name__ == '__main__':\n"
        f"    context = mp.get_context({method!r})\n"
        f"    if {kind!r} == 'Pool':\n"
        "        with context.Pool(2) as pool:\n"
        "            print(sum(pool.map(work, range(2))))\n"
        "    else:\n"
        "        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:\n"
        "            print(sum(pool.map(work, range(2))))\n")
    report = tmp_path / "report"
    profile(script, report)
    for name in ("performance.prof", "peak-memory.prof"):
        stacks = [line.rsplit(" ", 1)[0].split(";") for line in (report / name).read_text().splitlines()
                  if "(work)" in line]
        assert stacks, name
        # Nothing of multiprocessing's between the worker's start and the
        # program's function.
        assert all(frames[0] == f"{script}:{frames[0].split(':')[1].split()[0]} (work)" for frames in stacks), \
            [frames[:3] for frames in stacks]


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


POOL = (
    "import multiprocessing as mp, os\n"
    "def work(n):\n"
    "    data = bytearray(32 << 20)   # in a worker\n"
    "    return len(data)\n"
    "if __name__ == '__main__':\n"
    "    os.chdir('/')\n"
    "    ctx = mp.get_context('spawn')\n"
    "    with ctx.Pool(2) as pool:\n"
    "        print(sum(pool.map(work, range(4))))\n")


def test_a_spawn_pool_works_after_chdir(tmp_path):
    script = tmp_path / "pool.py"
    script.write_text(POOL)
    report = tmp_path / "report"
    result = profile(script, report, timeout=120)
    assert result.stdout.strip() == str(4 * 32 * MiB)
    assert bytes_at(report, script, line_of(script, "in a worker")) >= 32 * MiB
    assert processes_in(report) >= 3


def test_spawned_children_start_profiled_from_a_noexec_temporary_directory(tmp_path):
    script = tmp_path / "pool.py"
    script.write_text(POOL)
    tmpdir, report = tmp_path / "noexec", tmp_path / "report"
    tmpdir.mkdir()
    # A private mount namespace: the mount goes with the command.
    command = (f"mount -t tmpfs -o noexec,size=16m tmpfs {tmpdir} && "
               f"TMPDIR={tmpdir} exec {PYTHON} -m corvelant run --output {report} {script}")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o noexec tmpfs {tmpdir}"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot mount a noexec file system here")
    result = subprocess.run(["unshare", "-m", "sh", "-c", command], env=clean_env(), capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(4 * 32 * MiB)
    assert processes_in(report) >= 3


def test_a_long_temporary_directory_still_gets_a_report_with_its_children(tmp_path):
    script = tmp_path / "pool.py"
    script.write_text(POOL)
    tmpdir = tmp_path / ("t" * 60) / ("m" * 60)
    tmpdir.mkdir(parents=True)
    report = tmp_path / "report"
    result = profile(script, report, env=clean_env(TMPDIR=tmpdir), timeout=120)
    assert "path too long" not in result.stderr
    assert processes_in(report) >= 3
    assert list(tmpdir.iterdir()) == []  # nothing left behind there either


@pytest.mark.parametrize("ending", ["pass", "os._exit(0)", "crash a child"])
def test_the_ipc_directory_goes_when_the_job_ends(tmp_path, ending):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    script = tmp_path / "job.py"
    script.write_text(
        "import os, signal, sys\n"
        "print(os.environ['__CORVELANT_IPC_DIRECTORY'], flush=True)\n"
        "if sys.argv[1] == 'crash a child':\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os.kill(os.getpid(), signal.SIGKILL)\n"
        "    os.waitpid(pid, 0)\n"
        "elif sys.argv[1] == 'os._exit(0)':\n"
        "    os._exit(0)\n")
    result = run_profiled(["--no-report", script, ending], env=clean_env(TMPDIR=tmpdir), timeout=60, check=True)
    assert result.stdout.strip().startswith(str(tmpdir))
    assert list(tmpdir.iterdir()) == []


def test_a_stray_client_cannot_corrupt_the_job(tmp_path):
    # A same-user process that speaks the protocol: it registers a call
    # stack, claims an absurd allocation and resets the job, then sends
    # garbage so the parent drops it (after handling what came before).
    script = tmp_path / "stray.py"
    script.write_text(
        "import os, socket, struct\n"
        "keep = bytearray(64 << 20)   # the program's own\n"
        "def frame(payload):\n"
        "    payload += b'\\x01'\n"
        "    return struct.pack('<II', len(payload), 0) + payload\n"
        "register = struct.pack('<IQQQB', 5, 1, 2, 0, 0)         # fingerprint (1, 2), no frames\n"
        "absurd = struct.pack('<IIQQQQq', 0, 1, 1, 2, 0x10000, 1 << 63, -1 << 63)   # no count of its own\n"
        "reset = struct.pack('<I', 6)\n"
        "client = socket.socket(socket.AF_UNIX)\n"
        "client.connect(os.path.join(os.environ['__CORVELANT_IPC_DIRECTORY'], 'memory.sock'))\n"
        "client.sendall(frame(register) + frame(absurd) + frame(reset) + frame(struct.pack('<I', 99)))\n"
        "client.shutdown(socket.SHUT_WR)\n"
        "while client.recv(4096): pass   # until the parent closes its end\n"
        "print('sent')\n")
    report = tmp_path / "report"
    result = profile(script, report)
    assert result.stdout.strip() == "sent"
    assert 64 * MiB <= peak_total(report) <= 80 * MiB
    assert result.stderr.count("Refused a message from child process") == 1


def test_a_child_that_outlives_the_job_goes_on_quietly(tmp_path):
    # As multiprocessing's forkserver does: the job's process exits first,
    # and what the child does afterwards has nowhere to go. It is no error.
    child = tmp_path / "child.py"
    child.write_text(
        "import os, sys, time\n"
        "parent = os.getppid()\n"
        "print('started', flush=True)\n"
        "deadline = time.monotonic() + 60\n"
        "while os.getppid() == parent and time.monotonic() < deadline:\n"
        "    time.sleep(0.01)\n"
        "end = time.monotonic() + 2\n"
        "while time.monotonic() < end:\n"
        "    block = bytearray(2 << 20)\n"
        "    time.sleep(0.005)\n"
        "open(sys.argv[1], 'w').write('done')\n")
    parent = tmp_path / "parent.py"
    log, done = tmp_path / "child.err", tmp_path / "child.done"
    parent.write_text(
        "import subprocess, sys\n"
        f"child = subprocess.Popen([sys.executable, '-m', 'corvelant', 'run', {str(child)!r}, {str(done)!r}],\n"
        f"                         stdout=subprocess.PIPE, stderr=open({str(log)!r}, 'w'), start_new_session=True)\n"
        "child.stdout.readline()\n")
    profile(parent, tmp_path / "report")
    deadline = time.monotonic() + 120
    while not done.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert done.exists(), log.read_text()
    assert "[error]" not in log.read_text(), log.read_text()


@pytest.mark.parametrize("signum", [signal.SIGALRM, signal.SIGVTALRM, signal.SIGABRT, signal.SIGSEGV])
def test_the_ipc_directory_goes_when_a_signal_ends_the_program_abruptly(tmp_path, signum):
    """Signals whose default action ends the process at once end it as bare
    (the same signal, a core where there would be one), without leftovers."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    script = tmp_path / "job.py"
    script.write_text(f"import os\nprint('ran', flush=True)\nos.kill(os.getpid(), {int(signum)})\nprint('after')\n")
    def no_core_file():
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    bare = subprocess.run([PYTHON, str(script)], env=clean_env(), capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, preexec_fn=no_core_file)
    profiled = run_profiled(["--no-report", script], env=clean_env(TMPDIR=tmpdir), timeout=60, cwd=tmp_path,
                            preexec_fn=no_core_file)
    assert bare.returncode == -signum
    assert (profiled.returncode, profiled.stdout) == (bare.returncode, bare.stdout), profiled.stderr
    assert list(tmpdir.iterdir()) == []
