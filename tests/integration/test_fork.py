"""Fork handling: children forked without exec join the job, children that
exec are left alone, and forking never hangs the program."""

import subprocess

from conftest import MiB, bytes_at, clean_env, line_of, profile, run_profiled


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
    assert abs(bytes_at(report, script, line_of(script, "in a forked child")) - 201 * MiB) <= 2 * MiB
    page = (report / "index.html").read_text()
    assert page.count("<h4 class=\"timeline-headline\">Process ") == 3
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
    page = (report / "index.html").read_text()
    assert page.count("<h4 class=\"timeline-headline\">Process ") == 1  # no connection from the child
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
    assert (report / "index.html").read_text().count("<h4 class=\"timeline-headline\">Process ") >= 3


def test_a_fork_storm_with_busy_threads_never_hangs(tmp_path, write_script):
    script = write_script(
        "import os, threading\n"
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
        "        os._exit(0)\n"
        "    os.waitpid(pid, 0)\n"
        "stop = True\n"
        "for t in threads: t.join()\n"
        "print('done')\n")
    for round_ in range(3):
        result = run_profiled(["--no-report", script], timeout=240, check=True)
        assert result.stdout.strip() == "done", round_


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
