"""Nothing lost, nothing changed: a signal at any moment, a program that
owns its descriptors and signals, forks from threads, ends by _exit or exec,
hostile clients on the job's socket, and every target python3 launches."""

import concurrent.futures
import json
import os
import random
import select
import signal
import subprocess
import textwrap
import time

import pytest

from conftest import MiB, PYTHON, clean_env, run_profiled

RUNS_PER_SIGNAL = 100

PROGRAM = """
import time
x = bytearray(30 << 20)
print("start", flush=True)
def work():
    end = time.time() + 0.6
    while time.time() < end:
        sum(range(1000))
work()
time.sleep(0.2)
print("end", flush=True)
"""


def one_signalled_run(tmp_path, i, signum):
    """Sends `signum` at a random moment from the program's first line to a
    little after its last; returns what was wrong, or None."""
    out = tmp_path / f"report-{i}"
    process = subprocess.Popen([PYTHON, "-m", "corvelant", "run", "-q", "-o", str(out), str(tmp_path / "prog.py")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(), text=True)
    process.stdout.readline()
    time.sleep(random.uniform(0, 1.1))
    # Once the report's path is out the process may be gone before the
    # signal lands: then it ended as a bare one would have, unsignalled.
    # Looked for in what the process wrote up to this moment, read here (a
    # reading thread may lag behind a loaded machine).
    written = b""
    while select.select([process.stderr], [], [], 0)[0]:
        chunk = os.read(process.stderr.fileno(), 65536)
        if not chunk:
            break
        written += chunk
    late = b"=Corvelant= Report:" in written
    process.send_signal(signum)
    try:
        _, rest = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return f"run {i} ({signal.Signals(signum).name}) hung"
    text = written.decode(errors="replace") + rest
    problems = []
    if process.returncode != -signum and not (late and process.returncode == 0):
        problems.append(f"exit status {process.returncode}")
    if not (out / "index.html").exists():
        problems.append("no report")
    if f"=Corvelant= Report: {out}/index.html" not in text:
        problems.append("no report line")
    if "Fatal Python error" in text or "Exception ignored" in text:
        problems.append("an interpreter error")
    return f"run {i} ({signal.Signals(signum).name}): {', '.join(problems)}\n{text}" if problems else None


def test_a_signal_at_any_moment_ends_the_run_as_bare_with_the_report(tmp_path):
    (tmp_path / "prog.py").write_text(PROGRAM)
    signals = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP] * RUNS_PER_SIGNAL
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        problems = [p for p in pool.map(lambda a: one_signalled_run(tmp_path, *a), enumerate(signals)) if p]
    assert problems == [], f"{len(problems)} of {len(signals)} runs went wrong; the first:\n{problems[0]}"


def test_ctrl_c_while_profiling_starts_is_the_programs(tmp_path):
    """Ctrl-C before the program's first line ends the run as python3's ends:
    by the interrupt, never swallowed by the profiler's own start."""
    (tmp_path / "prog.py").write_text("import time\ntime.sleep(1)\nprint('ran to the end')\n")

    def one_run(_):
        process = subprocess.Popen([PYTHON, "-m", "corvelant", "run", "-q", "--no-report", str(tmp_path / "prog.py")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(), text=True)
        time.sleep(random.uniform(0, 0.3))
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        # -2: ended by the signal; 1: interrupted while the interpreter started.
        return None if process.returncode in (-signal.SIGINT, 1) and not out else (process.returncode, out, err)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        wrong = [w for w in pool.map(one_run, range(80)) if w]
    assert wrong == [], f"{len(wrong)} of 80 runs went wrong; the first: {wrong[0]}"


def report_peak(folder):
    return json.loads((folder / "summary.json").read_text())["peak_bytes"]


# A client of the job's socket that is no child of the job: it registers a
# call stack and claims 1000 blocks of 128 TiB.
STRAY_CLIENT = r'''
import os, socket, struct
s = socket.socket(socket.AF_UNIX)
s.connect(os.path.join(os.environ["__CORVELANT_IPC_DIRECTORY"], "memory.sock"))
def frame(payload):
    payload += b"\x01"
    return struct.pack("<II", len(payload), 0) + payload
fingerprint = struct.pack("<QQ", 7, 9)
s.sendall(frame(struct.pack("<I", 5) + fingerprint + struct.pack("<Q", 0) + b"\x00"))
s.sendall(b"".join(frame(struct.pack("<II", 0, 1) + fingerprint + struct.pack("<QQ", 4096 * (i + 1), 1 << 47))
                   for i in range(1000)))
s.close()
'''

# name: (program, extra arguments for run, environment changes, check of (result, tmp_path))
CASES = {
    "fork from a thread, child returns": (
        """
        import os, threading
        def worker():
            pid = os.fork()
            if pid == 0:
                x = bytearray(4 << 20)
                return
            print("child status", os.waitpid(pid, 0)[1], flush=True)
        t = threading.Thread(target=worker); t.start(); t.join()
        """,
        lambda r, d: r.returncode == 0 and r.stdout == "child status 0\n"),
    "closerange, then a file of the program's own": (
        """
        import os, sys, multiprocessing as mp
        def child(q):
            q.put(len(bytearray(20 << 20)))
        if __name__ == "__main__":
            os.closerange(3, 65536)
            with open(sys.argv[1], "wb") as f:
                f.write(b"mine")
                x = bytearray(40 << 20)
            for method in ("fork", "spawn"):
                ctx = mp.get_context(method)
                q = ctx.Queue()
                p = ctx.Process(target=child, args=(q,)); p.start(); q.get(); p.join()
            print(open(sys.argv[1], "rb").read())
        """,
        lambda r, d: r.returncode == 0 and r.stdout == "b'mine'\n" and report_peak(d / "report") >= 40 * MiB),
    "closerange, then SIGTERM": (
        """
        import os, signal, time
        os.closerange(3, 65536)
        x = bytearray(30 << 20)
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(5)
        print("not reached")
        """,
        lambda r, d: r.returncode == -signal.SIGTERM and r.stdout == "" and (d / "report" / "index.html").exists()),
    "SIGTERM blocked around a critical section": (
        """
        import os, signal, time
        x = bytearray(10 << 20)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.5)
        print("critical section done", flush=True)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
        time.sleep(5)
        print("not reached")
        """,
        lambda r, d: r.returncode == -signal.SIGTERM and r.stdout == "critical section done\n"
        and (d / "report" / "index.html").exists()),
    "os._exit": (
        "import os\nx = bytearray(30 << 20)\nos._exit(3)\n",
        lambda r, d: r.returncode == 3 and report_peak(d / "report") >= 30 * MiB and os.listdir(d / "tmp") == []),
    "os.execv": (
        "import os\nx = bytearray(30 << 20)\nos.execv('/bin/echo', ['echo', 'replaced'])\n",
        lambda r, d: r.returncode == 0 and r.stdout == "replaced\n" and report_peak(d / "report") >= 30 * MiB
        and os.listdir(d / "tmp") == []),
    "a stray client claims 128 PiB": (
        f"import subprocess, sys, time\nx = bytearray(20 << 20)\n"
        f"subprocess.run([sys.executable, '-c', {STRAY_CLIENT!r}], check=True)\ntime.sleep(0.3)\n",
        lambda r, d: r.returncode == 0 and 20 * MiB <= report_peak(d / "report") < 64 * MiB),
    "200 children and 200 files within 256 descriptors": (
        """
        import os, tempfile, time
        read_end, write_end = os.pipe()
        children = []
        for _ in range(200):
            pid = os.fork()
            if pid == 0:
                os.close(write_end)
                os.read(read_end, 1)
                os._exit(0)
            children.append(pid)
        time.sleep(1)
        folder = tempfile.mkdtemp()
        files = [open(os.path.join(folder, str(i)), "w") for i in range(200)]
        print("opened", len(files), flush=True)
        os.close(write_end)
        for pid in children:
            os.waitpid(pid, 0)
        """,
        lambda r, d: r.returncode == 0 and r.stdout == "opened 200\n"),
    "every descriptor held at the end": (
        """
        import os
        x = bytearray(30 << 20)
        held = []
        try:
            while True:
                held.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            print("all held", flush=True)
        """,
        lambda r, d: r.returncode == 0 and r.stdout == "all held\n" and report_peak(d / "report") >= 30 * MiB),
    "every descriptor held within 64": (
        "import os\nx = bytearray(30 << 20)\nheld = []\ntry:\n    while True: held.append(os.open(os.devnull, 0))\n"
        "except OSError:\n    print('all held')\n",
        # The smallest reserve (4) is enough for the files written straight into their folder.
        lambda r, d: r.returncode == 0 and r.stdout == "all held\n" and report_peak(d / "report") >= 30 * MiB),
    "an unusable TMPDIR": (
        "x = bytearray(10 << 20)\n",
        lambda r, d: r.returncode == 0 and (d / "report" / "index.html").exists()),
    "a relative --output and os.chdir": (
        "import os\nos.makedirs('elsewhere'); os.chdir('elsewhere')\nx = bytearray(10 << 20)\n",
        lambda r, d: r.returncode == 0 and (d / "relative" / "index.html").exists()
        and not (d / "elsewhere" / "relative").exists()),
}


def limit_descriptors(count=256):
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


@pytest.mark.parametrize("case", CASES)
def test_the_program_owns_its_descriptors_signals_and_ending(tmp_path, case):
    program, check = CASES[case]
    script = tmp_path / "job.py"
    script.write_text(textwrap.dedent(program))
    (tmp_path / "tmp").mkdir()
    env = clean_env(TMPDIR=tmp_path / "tmp")
    output = ["--output", "relative" if "relative" in case else tmp_path / "report"]
    kwargs = {}
    if case == "an unusable TMPDIR":
        env["TMPDIR"] = str(script)  # a file
    if "200 children" in case or "every descriptor" in case:
        kwargs["preexec_fn"] = (lambda: limit_descriptors(64)) if "within 64" in case else limit_descriptors
    result = run_profiled(["-q", *output, script, tmp_path / "user-file"], env=env, cwd=tmp_path, timeout=120,
                          **kwargs)
    assert check(result, tmp_path), f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    assert "Traceback" not in result.stderr


def test_a_child_forked_from_a_thread_ends_as_promptly_as_bare(tmp_path):
    """The profiler's threads do not keep the child alive: a hang would
    fail at the timeout."""
    script = tmp_path / "job.py"
    script.write_text(textwrap.dedent("""
        import os, threading
        def worker():
            for _ in range(5):
                pid = os.fork()
                if pid == 0:
                    return
                os.waitpid(pid, 0)
        threads = [threading.Thread(target=worker) for _ in range(3)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("all returned")
        """))
    result = run_profiled(["-q", "--no-report", script], timeout=60)
    assert result.returncode == 0 and result.stdout == "all returned\n", result.stderr


@pytest.mark.parametrize("target", ["folder", "folder/", "zip application", "-"])
def test_targets_python3_runs_run_the_same(tmp_path, target):
    import zipfile
    app = tmp_path / "app"
    app.mkdir()
    main = ("import sys\nprint(sys.argv, sys.path[0], globals().get('__file__'), __spec__ and __spec__.name, "
            "repr(__package__))\n")
    (app / "__main__.py").write_text(main)
    with zipfile.ZipFile(tmp_path / "app.pyz", "w") as archive:
        archive.writestr("__main__.py", main)
    argument = {"folder": "app", "folder/": "app/", "zip application": "app.pyz", "-": "-"}[target]
    stdin = main if target == "-" else None
    bare = subprocess.run([PYTHON, argument, "x"], cwd=tmp_path, input=stdin, capture_output=True, text=True,
                          env=clean_env(), timeout=60)
    profiled = run_profiled(["-q", "--no-report", argument, "x"], cwd=tmp_path, input=stdin, timeout=60)
    assert bare.returncode == 0, bare.stderr
    assert (profiled.returncode, profiled.stdout) == (0, bare.stdout), profiled.stderr


def test_output_paths_and_job_ids_in_any_bytes(tmp_path):
    script = tmp_path / "job.py"
    script.write_text("x = bytearray(5 << 20)\n")
    out = os.fsencode(tmp_path) + b"/report-\xff"
    result = subprocess.run([PYTHON, "-m", "corvelant", "run", "-q", "-o", out, "--job-id", b"job-\xfe", script],
                            env=clean_env(), capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert os.path.exists(out + b"/index.html")
    page = open(out + b"/index.html", "rb").read().decode()
    assert "Job ID: <code>job-\ufffd</code>" in page
