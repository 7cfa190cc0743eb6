"""Fork handling: children forked without exec join the job, children that
exec are left alone, and forking never hangs the program."""

import subprocess

import pytest

from conftest import PYTHON, MiB, bytes_at, clean_env, line_of, processes_in, profile, run_profiled


def fork_warning_in(report):
    return "<code>fork()</code>-based subprocess" in (report / "index.html").read_text()


def test_forked_children_join_the_job_and_the_report_warns(tmp_path):
    script = tmp_path / "forks.py"
    script.write_text(
        "import os, time\n"
        "def in_child(n):\n"
        "    data = bytearray((100 + n) << 20)   # in a forked child\n"
        "    time.sleep(0.3)\n"
        "    os._exit(0)\n"
        "for n in range(2):\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        in_child(n)\n"
        "    os.waitpid(pid, 0)\n")
    report = tmp_path / "report"
    result = profile(script, report)
    assert "Error reinitializing" not in result.stderr
    # The children run one after the other, and a child's memory ends with it:
    # the peak is the second child's.
    assert abs(bytes_at(report, script, line_of(script, "in a forked child")) - 101 * MiB) <= 2 * MiB
    assert processes_in(report) == 3
    assert fork_warning_in(report)


def test_a_process_that_never_forks_gets_no_warning(tmp_path, write_script):
    report = tmp_path / "report"
    profile(write_script("x = bytearray(1 << 20)\n"), report)
    assert not fork_warning_in(report)


def test_fork_and_exec_children_are_left_alone_but_noted(tmp_path, write_script):
    script = write_script(
        "import subprocess\n"
        "# preexec_fn makes the child a real fork (not vfork) followed by exec\n"
        "out = subprocess.run(['sh', '-c', 'echo $__CORVELANT_IPC_DIRECTORY'], preexec_fn=lambda: None,\n"
        "                     capture_output=True, text=True, check=True).stdout\n"
        "print('child saw the job' if out.strip() else 'child saw nothing')\n")
    report = tmp_path / "report"
    result = profile(script, report)
    assert result.stdout.strip() == "child saw the job"
    assert processes_in(report) == 1  # no connection from the child
    assert fork_warning_in(report)


def test_fork_pools_complete_and_appear_in_the_report(tmp_path):
    script = tmp_path / "pools.py"
    script.write_text(
        "import concurrent.futures, multiprocessing as mp\n"
        "import numpy as np\n"
        "def numeric(n):\n"
        "    m = np.random.default_rng(n).normal(size=(400, 400))\n"
        "    block = np.ones(48 << 17)   # in a pool worker\n"
        "    return float((m @ m).trace()) + block.sum()\n"
        "if __name__ == '__main__':\n"
        "    with mp.get_context('fork').Pool(4) as pool:\n"
        "        print(len(pool.map(numeric, range(8))))\n"
        "    with concurrent.futures.ProcessPoolExecutor(2, mp_context=mp.get_context('fork')) as ex:\n"
        "        print(len(list(ex.map(numeric, range(4)))))\n")
    report = tmp_path / "report"
    result = profile(script, report, timeout=300)
    assert result.stdout.split() == ["8", "4"]
    assert bytes_at(report, script, line_of(script, "in a pool worker")) >= 48 * MiB
    assert processes_in(report) >= 3


@pytest.mark.parametrize("how", ["os._exit(0)", "sys.exit(0)"])
def test_a_fork_storm_with_busy_threads_never_hangs(tmp_path, write_script, how):
    # Children that leave through sys.exit run the interpreter's and the C
    # library's whole exit, with the profiler's objects inherited from a
    # parent whose threads they do not have.
    script = write_script(
        "import os, sys, threading\n"
        "stop = False\n"
        "def busy(n):\n"
        "    x = []\n"
        "    while not stop:\n"
        "        x.append(bytearray(4096 * (n + 1)))\n"
        "        if len(x) > 200: x = []\n"
        "threads = [threading.Thread(target=busy, args=(n,)) for n in range(8)]\n"
        "for t in threads: t.start()\n"
        "for _ in range(200):\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        f"        {how}\n"
        "    assert os.waitpid(pid, 0)[1] == 0\n"
        "stop = True\n"
        "for t in threads: t.join()\n"
        "print('done')\n")
    result = run_profiled(["--no-report", script], timeout=240, check=True)
    assert result.stdout.strip() == "done"


def test_a_child_terminated_as_soon_as_it_is_forked_ends_as_bare(tmp_path, write_script):
    # A pool that terminates a worker it has just forked: the signal can
    # reach the child before its own start has begun.
    script = write_script(
        "import os, signal, time\n"
        "r, w = os.pipe()\n"
        "endings = set()\n"
        "for _ in range(100):\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os.read(r, 1)   # only a signal ends it\n"
        "        os._exit(3)\n"
        "    os.kill(pid, signal.SIGTERM)\n"
        "    deadline = time.monotonic() + 2\n"
        "    while not os.waitpid(pid, os.WNOHANG)[0]:\n"
        "        if time.monotonic() > deadline:\n"
        "            os.kill(pid, signal.SIGKILL)\n"
        "            endings.add('lived on')\n"
        "            os.waitpid(pid, 0)\n"
        "            break\n"
        "        time.sleep(0.001)\n"
        "    else:\n"
        "        endings.add('ended')\n"
        "print(sorted(endings))\n")
    result = run_profiled(["--no-report", script], timeout=240, check=True)
    assert result.stdout.strip() == "['ended']"


@pytest.mark.parametrize("ending", ["", "sys.exit(3)", "raise SystemExit('bye')"])
def test_a_forked_child_exits_exactly_as_it_would_bare(tmp_path, write_script, ending):
    script = write_script(
        "import os, sys, time\n"
        "time.sleep(0.2)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    print('child', flush=True)\n"
        f"    {ending or 'pass'}\n"
        "else:\n"
        "    print('parent saw', os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)\n")
    bare = subprocess.run([PYTHON, str(script)], capture_output=True, text=True, timeout=60)
    profiled = profile(script, tmp_path / "report", timeout=60, check=False)
    assert profiled.returncode == bare.returncode
    assert sorted(profiled.stdout.splitlines()) == sorted(bare.stdout.splitlines())


def test_forked_children_hold_none_of_the_parents_connections(tmp_path, write_script):
    # 70 live children with 64 descriptors: every child's connection costs the
    # parent one, and none may cost a sibling one.
    script = write_script(
        "import os, resource, signal, time\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n"
        "children = []\n"
        "for _ in range(70):\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        held = [open(os.devnull) for _ in range(30)]   # a child's own files\n"
        "        signal.pause()\n"
        "    children.append(pid)\n"
        "time.sleep(1)\n"
        "files = [open(os.devnull) for _ in range(20)]   # the parent's own files\n"
        "for pid in children: os.kill(pid, signal.SIGTERM)\n"
        "for pid in children: os.waitpid(pid, 0)\n"
        "print('opened', len(files))\n")
    result = profile(script, tmp_path / "report", "--quiet", timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "opened 20"
    assert "Too many open files" not in result.stderr
    assert result.stderr.count("=Corvelant=") <= 3, result.stderr


def test_a_stopped_child_never_holds_up_the_job(tmp_path, write_script):
    # Long enough for the stopped child's socket to fill with requests.
    script = write_script(
        "import os, signal, time\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.kill(os.getpid(), signal.SIGSTOP)\n"
        "    os._exit(0)\n"
        "end = time.time() + 16\n"
        "while time.time() < end: time.sleep(0.05)\n"
        "os.kill(pid, signal.SIGKILL)\n"
        "os.waitpid(pid, 0)\n"
        "print('done')\n")
    report = tmp_path / "report"
    result = profile(script, report, timeout=120)
    assert result.stdout.strip() == "done"
    assert (report / "index.html").exists()


def test_a_child_whose_reinitialisation_fails_logs_once_and_runs_on(tmp_path, write_script):
    script = write_script(
        "import os\n"
        "os.environ.pop('__CORVELANT_IPC_DIRECTORY')   # the child will not know its parent\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    print('child runs', flush=True)\n"
        "    os._exit(0)\n"
        "os.waitpid(pid, 0)\n")
    result = profile(script, tmp_path / "report")
    assert "child runs" in result.stdout
    assert result.stderr.count("Error reinitializing Corvelant in subprocess: ") == 1
