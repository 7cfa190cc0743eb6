"""Memory numbers that can be trusted: each figure the report gives for a
line is checked against an independent measure of the same program
(tracemalloc, or what the fixture knows it holds).

Sampling puts one point on every MiB a thread requests on average, so a
line holding B bytes is estimated with a relative error of about
sqrt(1 MiB / B); the fixtures hold a few hundred MiB, where that error is a
few per cent, and the checks allow 20 %."""

import json
import subprocess
import textwrap

import pytest

from conftest import PYTHON, MiB, bytes_at, clean_env, line_of, peak_total, profile, timelines

TRACE = textwrap.dedent("""
    import json, runpy, sys, tracemalloc
    tracemalloc.start()
    script = sys.argv[1]
    sys.argv = sys.argv[1:]
    kept = runpy.run_path(script, run_name="__main__")   # what the script holds at its end
    by_line = {}
    for stat in tracemalloc.take_snapshot().statistics("lineno"):
        frame = stat.traceback[0]
        if frame.filename == script:
            by_line[frame.lineno] = by_line.get(frame.lineno, 0) + stat.size
    print(json.dumps(by_line), file=sys.stderr)
""")


def traced_by_line(script, tmp_path):
    """{line: bytes} that tracemalloc sees the script hold when it ends. A
    fixture that reads SCALE runs that many times smaller under tracemalloc
    (which is slow with millions of objects), and the figures are scaled up."""
    tracer = tmp_path / "trace.py"
    tracer.write_text(TRACE)
    scale = 10 if "SCALE" in script.read_text() else 1
    result = subprocess.run([PYTHON, str(tracer), str(script)], env=clean_env(SCALE=scale), capture_output=True,
                            text=True, timeout=300, check=True)
    return {int(k): v * scale for k, v in json.loads(result.stderr.strip().splitlines()[-1]).items()}


def program_output(stderr):
    """The lines the program itself wrote to stderr, without our summary."""
    return [line for line in stderr.strip().splitlines() if not line.startswith("=Corvelant=")]


def close_to(reported, truth, tolerance=0.2):
    return abs(reported - truth) <= tolerance * truth


KEEP_AND_DROP = {
    "keep first": ("keep = []\n"
                   "for _ in range(900_000):\n"
                   "    keep.append(bytes(600))   # kept\n"
                   "    dropped = bytes(1000)     # dropped\n"),
    "drop first": ("keep = []\n"
                   "for _ in range(900_000):\n"
                   "    dropped = bytes(1000)     # dropped\n"
                   "    keep.append(bytes(600))   # kept\n"),
    "small objects": ("import os\n"
                      "SCALE = int(os.environ.get('SCALE', 1))\n"
                      "def churn():\n"
                      "    for i in range(2_000_000 // SCALE):\n"
                      "        s = 'x%d' % i      # dropped\n"
                      "def keep_tuples():\n"
                      "    return [(i, i + 1, i + 2) for i in range(3_000_000 // SCALE)]   # kept\n"
                      "kept = keep_tuples()\n"
                      "churn()\n"),
    "large temporaries": ("import numpy as np\n"
                          "keep = []\n"
                          "for _ in range(50_000):\n"
                          "    tmp = np.empty(200_000)          # dropped\n"
                          "    keep.append(tmp[:1024].copy())   # kept\n"),
    "grown by realloc": ("import io\n"
                         "buffer = bytearray()\n"
                         "for _ in range(200_000):\n"
                         "    buffer += b'x' * 1024           # kept\n"
                         "items = []\n"
                         "for i in range(25_000_000):\n"
                         "    items.append(None)              # kept\n"
                         "text = io.StringIO()\n"
                         "for _ in range(100_000):\n"
                         "    text.write('y' * 1000)          # kept\n"),
    "read and shrunk": ("import os\n"
                        "data = os.urandom(200 << 20)\n"
                        "with open(__file__ + '.bin', 'wb') as f: f.write(data)\n"
                        "del data\n"
                        "chunks = []\n"
                        "r, w = os.pipe()\n"
                        "for _ in range(50):\n"
                        "    os.write(w, b'z' * 100)\n"
                        "    chunks.append(os.read(r, 32 << 20))   # dropped\n"
                        "with open(__file__ + '.bin', 'rb') as f:\n"
                        "    whole = f.read()                      # kept\n"),
    # Objects that go back onto the interpreter's free lists and come off
    # them on another line belong to the line that takes them.
    "reused from free lists": ("import os\n"
                               "SCALE = int(os.environ.get('SCALE', 1))\n"
                               "keep = []\n"
                               "for r in range(6400 // SCALE):\n"
                               "    tmp = [(r, r) for _ in range(1000)]   # dropped\n"
                               "    del tmp\n"
                               "    for _ in range(1000):\n"
                               "        keep.append((r, -1))              # kept\n"),
    "lists and dicts reused": ("import os\n"
                               "SCALE = int(os.environ.get('SCALE', 1))\n"
                               "keep = []\n"
                               "for r in range(6_500_000 // SCALE):\n"
                               "    tmp = {}; del tmp       # dropped\n"
                               "    keep.append({})         # kept\n"
                               "    tmp = [r]; del tmp      # dropped\n"
                               "    keep.append([r])        # kept\n"),
    # A temporary list is freed just before a kept tuple of the same size
    # is made: the tuple is charged once, not as the list's reuse too.
    "temporary list, kept tuple": ("import os\n"
                                   "SCALE = int(os.environ.get('SCALE', 1))\n"
                                   "keep = []\n"
                                   "for i in range(6_000_000 // SCALE):\n"
                                   "    parts = str(i).split('0')\n"
                                   "    keep.append((i, i))     # kept\n"),
    "temporary dict, kept 3-tuple": ("import os\n"
                                     "SCALE = int(os.environ.get('SCALE', 1))\n"
                                     "keep = []\n"
                                     "for i in range(5_000_000 // SCALE):\n"
                                     "    tmp = {}; del tmp       # dropped\n"
                                     "    keep.append((i, i, i))  # kept\n"),
    # list() and dict() never take from a free list, whatever lies on it.
    "list() and dict() beside reused literals": ("import os\n"
                                                 "SCALE = int(os.environ.get('SCALE', 1))\n"
                                                 "keep = []\n"
                                                 "for r in range(4_000_000 // SCALE):\n"
                                                 "    tmp = [r]; del tmp          # dropped\n"
                                                 "    keep.append(list((r,)))     # kept\n"
                                                 "    tmp = {}; del tmp           # dropped\n"
                                                 "    keep.append(dict(a=r))      # kept\n"),
}


@pytest.mark.parametrize("name", list(KEEP_AND_DROP))
def test_every_line_is_charged_what_it_holds(tmp_path, name):
    script = tmp_path / "fixture.py"
    script.write_text(KEEP_AND_DROP[name])
    truth = traced_by_line(script, tmp_path)
    report = tmp_path / "report"
    profile(script, report, timeout=300)
    peak = peak_total(report)
    for number, text in enumerate(script.read_text().splitlines(), start=1):
        reported = bytes_at(report, script, number)
        if "# kept" in text:
            assert close_to(reported, truth[number]), (number, reported / MiB, truth[number] / MiB)
        elif "# dropped" in text:
            assert reported < 0.1 * peak, (number, reported / MiB, peak / MiB)


def test_objects_freed_after_the_peak_are_still_charged_there(tmp_path):
    # Freed into the arenas pymalloc keeps, they leave the process's total
    # where it was at the peak: the peak is still theirs, not the allocators'.
    built = ("import os\n"
             "nested = ()\n"
             "for i in range(1_200_000 // int(os.environ.get('SCALE', 1))):\n"
             "    nested = (nested, [i], {'d': i})   # built\n")
    whole = tmp_path / "built.py"
    whole.write_text(built)
    truth = traced_by_line(whole, tmp_path)[4]
    script = tmp_path / "fixture.py"
    script.write_text(built + "del nested\nafter = [0] * 1000\n")
    report = tmp_path / "report"
    profile(script, report, timeout=300)
    assert close_to(bytes_at(report, script, 4), truth), (bytes_at(report, script, 4) / MiB, truth / MiB)


@pytest.mark.parametrize("allocator", ["malloc", "debug"])
def test_objects_are_counted_once_whatever_pythons_allocator(tmp_path, allocator):
    # PYTHONMALLOC=malloc sends objects through malloc, where they are
    # already seen; the debug allocator checks a header of its own in every
    # block it frees, so objects are seen through its arenas.
    script = tmp_path / "fixture.py"
    script.write_text("import os\n"
                      "kept = [(i, i + 1, i + 2) for i in range(2_400_000 // int(os.environ.get('SCALE', 1)))]   # kept\n")
    truth = traced_by_line(script, tmp_path)[2]
    report = tmp_path / "report"
    profile(script, report, env=clean_env(PYTHONMALLOC=allocator))
    reported = bytes_at(report, script, 2)
    if allocator == "malloc":
        assert close_to(reported, truth), (reported / MiB, truth / MiB)
    else:  # arenas are counted whole, and debug blocks are bigger
        assert truth * 0.8 <= reported <= truth * 2.5, (reported / MiB, truth / MiB)


def test_short_threads_are_sampled_like_long_ones(tmp_path, write_script):
    # Each thread requests less than the mean distance between sample points.
    script = write_script(
        "import threading\n"
        "kept = []\n"
        "def work():\n"
        "    kept.append(bytearray(900_000))   # in a thread\n"
        "for _ in range(600):\n"
        "    t = threading.Thread(target=work); t.start(); t.join()\n")
    report = tmp_path / "report"
    profile(script, report)
    assert close_to(bytes_at(report, script, line_of(script, "in a thread")), 600 * 900_000)


def test_anonymous_mappings_are_followed_through_mremap(tmp_path, write_script):
    script = write_script(
        "import mmap\n"
        "shrunk = mmap.mmap(-1, 200 << 20)   # made\n"
        "shrunk.resize(1 << 20)              # shrunk\n"
        "grown = mmap.mmap(-1, 10 << 20)\n"
        "grown.resize(300 << 20)             # grown\n"
        "peak = bytearray(64 << 20)          # the peak: all of the above is live\n")
    report = tmp_path / "report"
    profile(script, report)
    assert close_to(bytes_at(report, script, line_of(script, "# grown")), 300 * MiB, 0.01)
    assert bytes_at(report, script, line_of(script, "# made")) == 0
    assert close_to(bytes_at(report, script, line_of(script, "# shrunk")), MiB, 0.01)


@pytest.mark.parametrize("mapped, touched", [(322, 97), (64, 64)])
def test_a_mapping_counts_whole_and_its_line_says_what_was_never_touched(tmp_path, write_script, mapped, touched):
    script = write_script(
        "import mmap, time\n"
        f"buffer = mmap.mmap(-1, {mapped} << 20)   # mapped\n"
        f"for i in range(0, {touched} << 20, 4096):\n"
        "    buffer[i] = 1\n"
        "time.sleep(0.2)\n")
    report = tmp_path / "report"
    result = profile(script, report)
    row = next(r for r in json.loads((report / "summary.json").read_text())["tables"]["lines"]
               if r["line"] == line_of(script, "# mapped"))
    assert row["bytes"] == mapped * MiB
    untouched = (mapped - touched) * MiB
    assert row.get("untouched_bytes", 0) == untouched
    said = f"({untouched / MiB:.1f} MiB of it mapped but never touched)"
    assert (said in result.stderr) == (untouched > 0), result.stderr
    assert ((said in (report / "index.html").read_text())) == (untouched > 0)


@pytest.mark.parametrize("case", ["pool", "sequential", "killed"])
def test_a_childs_memory_ends_with_the_child(tmp_path, case):
    script = tmp_path / "children.py"
    script.write_text(
        "import multiprocessing as mp, os, signal, sys, time\n"
        "held = []\n"
        "def task(n):\n"
        "    held.append(bytearray(100 << 20))   # in a child\n"
        "    return n\n"
        "if __name__ == '__main__':\n"
        "    if sys.argv[1] == 'pool':\n"
        "        with mp.get_context('fork').Pool(2, maxtasksperchild=1) as pool:\n"
        "            pool.map(task, range(20), chunksize=1)\n"
        "    elif sys.argv[1] == 'sequential':\n"
        "        for n in range(30):\n"
        "            pid = os.fork()\n"
        "            if pid == 0:\n"
        "                task(n); held.clear(); os._exit(0)\n"
        "            os.waitpid(pid, 0)\n"
        "    else:\n"
        "        for n in range(5):\n"
        "            pid = os.fork()\n"
        "            if pid == 0:\n"
        "                task(n); os.kill(os.getpid(), signal.SIGKILL)\n"
        "            os.waitpid(pid, 0)\n"
        "    time.sleep(0.2)\n"
        "    last = bytearray(150 << 20)   # the parent's own\n")
    report = tmp_path / "report"
    result = subprocess.run([PYTHON, "-m", "corvelant", "run", "--output", str(report), str(script), case],
                            env=clean_env(), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    in_children = bytes_at(report, script, line_of(script, "in a child"))
    # At most two pool workers hold their 100 MiB at once; the sequential and
    # killed children one at a time, and none any more once the parent peaks.
    expected = {"pool": 200 * MiB, "sequential": 0, "killed": 0}[case]
    if expected:
        assert close_to(in_children, expected), in_children / MiB
    assert peak_total(report) <= (350 if case == "pool" else 260) * MiB, peak_total(report) / MiB


def test_the_launchers_own_work_is_never_charged(tmp_path, write_script):
    script = write_script(
        "import multiprocessing as mp\n"
        "def work(n):\n"
        "    return len(bytearray(8 << 20))\n"
        "if __name__ == '__main__':\n"
        "    with mp.get_context('spawn').Pool(2) as pool:\n"
        "        print(sum(pool.map(work, range(4))))\n")
    report = tmp_path / "report"
    profile(script, report)
    for line in (report / "peak-memory.prof").read_text().splitlines():
        frames = line.rsplit(" ", 1)[0].split(";")
        if frames == ["[Held by the allocators beyond what was asked]"]:
            continue  # not a stack: what the allocators hold beyond the stacks' bytes
        # Nothing of the launcher's, anywhere in a stack: the program's code,
        # a thread it started, or what a spawned child does before the
        # program's function (the imports its task's unpickling makes).
        assert not any("corvelant/_" in frame or "__magic" in frame for frame in frames), line


def test_code_run_with_exec_keeps_its_own_lines(tmp_path, write_script):
    # Both strings are "<module>" of "<string>" at line 1.
    script = write_script(
        "first = {}\n"
        "exec('a = 1\\nb = 2\\nkept = bytearray(96 << 20)\\n', first)\n"
        "second = {}\n"
        "exec('kept = bytearray(32 << 20)\\n', second)\n")
    report = tmp_path / "report"
    profile(script, report)
    totals = {}
    for line in (report / "peak-memory.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        innermost = stack.split(";")[-1]
        totals[innermost] = totals.get(innermost, 0) + int(count)
    assert close_to(totals.get("<string>:3 (<module>)", 0), 96 * MiB, 0.01), totals
    assert close_to(totals.get("<string>:1 (<module>)", 0), 32 * MiB, 0.01), totals


@pytest.mark.parametrize("handle", ["libc.so.6", None])
def test_memory_taken_through_ctypes_is_counted_whatever_the_handle(tmp_path, write_script, handle):
    # A lookup on the C library's own handle finds the C library's malloc,
    # not the global one: both must be counted, and freed.
    script = write_script(
        "import ctypes\n"
        f"libc = ctypes.CDLL({handle!r})\n"
        "libc.malloc.restype = ctypes.c_void_p\n"
        "libc.malloc.argtypes = [ctypes.c_size_t]\n"
        "libc.free.argtypes = [ctypes.c_void_p]\n"
        "gone = libc.malloc(60 << 20)    # freed\n"
        "libc.free(gone)\n"
        "kept = libc.malloc(100 << 20)   # kept\n"
        "ctypes.memset(kept, 1, 100 << 20)\n")
    report = tmp_path / "report"
    profile(script, report)
    assert close_to(bytes_at(report, script, line_of(script, "# kept")), 100 * MiB, 0.01)
    assert bytes_at(report, script, line_of(script, "# freed")) == 0


def test_dicts_made_from_freed_ones_belong_to_the_line_that_keeps_them(tmp_path, write_script):
    # The parsed records' dicts and key tables are freed and made again for
    # the slim ones. (tracemalloc charges the key tables to where they were
    # first made, so the truth here is what the fixture measures it keeps.)
    script = write_script(
        "import json, sys\n"
        "records = []\n"
        "for i in range(2_000_000):\n"
        "    record = json.loads('{\"id\": %d, \"name\": \"user%d\", \"tags\": [\"a\", \"b\"], \"score\": %d.5}' % (i, i, i))\n"
        "    records.append({'id': record['id'], 'score': record['score']})   # kept\n"
        "print(sum(sys.getsizeof(r) for r in records), file=sys.stderr)\n")
    report = tmp_path / "report"
    truth = int(program_output(profile(script, report).stderr)[-1])
    kept = bytes_at(report, script, line_of(script, "# kept"))
    # About 350 samples of a MiB: the estimate's spread is 5 %, so 30 % is
    # six of it; a fault charges half or more elsewhere.
    assert close_to(kept, truth, 0.3), (kept / MiB, truth / MiB)


def test_a_buffer_pool_reserved_but_untouched_is_named_not_charged(tmp_path, write_script):
    # OpenBLAS maps a pool of about 128 MiB on a thread's first product and
    # touches a few MiB of it.
    script = write_script(
        "import numpy as np\n"
        "X = np.ones((2000, 300))\n"
        "C = X.T @ X                        # the product\n"
        "held = np.ones(50 << 17)           # 50 MiB\n")
    report = tmp_path / "report"
    profile(script, report)
    product = bytes_at(report, script, line_of(script, "the product"))
    held = bytes_at(report, script, line_of(script, "50 MiB"))
    assert product < 4 * MiB, product / MiB  # its result is 0.7 MiB
    assert close_to(held, 50 * MiB, 0.05), held / MiB
    others = [bytes_at(report, script, n) for n in range(1, 4)]
    assert held > 2 * max(others), (held / MiB, [b / MiB for b in others])
    summary = json.loads((report / "summary.json").read_text())
    assert summary["reserved_bytes"] >= 16 * MiB, summary["reserved_bytes"]
    assert "OpenBLAS reserved" in (report / "index.html").read_text()


def test_the_resident_line_counts_pages_shared_with_forked_workers_once(tmp_path, write_script):
    # The workers share the parent's 200 MiB: their resident sets add up to
    # five times that, their proportional sets to once.
    script = write_script(
        "import json, multiprocessing as mp, os, sys, time\n"
        "data = b'x' * (200 << 20)\n"
        "def work(n):\n"
        "    time.sleep(3)\n"
        "    return n\n"
        "def pss(pid):\n"
        "    with open(f'/proc/{pid}/smaps_rollup') as f:\n"
        "        return next(int(l.split()[1]) * 1024 for l in f if l.startswith('Pss:'))\n"
        "def family(pid):\n"
        "    with open(f'/proc/{pid}/task/{pid}/children') as f:\n"
        "        children = [int(c) for c in f.read().split()]\n"
        "    return [pid] + [p for c in children for p in family(c)]\n"
        "if __name__ == '__main__':\n"
        "    with mp.get_context('fork').Pool(4) as pool:\n"
        "        waiting = pool.map_async(work, range(4), chunksize=1)\n"
        "        time.sleep(1.5)\n"
        "        print(json.dumps(sum(pss(p) for p in family(os.getpid()))), file=sys.stderr)\n"
        "        waiting.get()\n")
    report = tmp_path / "report"
    result = profile(script, report)
    truth = json.loads(program_output(result.stderr)[-1])
    memory = timelines(report)["memory"]
    # The moments all the workers were alive, sleeping on their share.
    alive = [sum(1 for p in memory["processes"].values()
                 if p["first_point"] <= i < p["first_point"] + len(p["resident_bytes"])) for i in range(len(memory["times_ms"]))]
    busiest = [memory["resident_bytes"][i] for i, n in enumerate(alive) if n == max(alive)]
    reported = sorted(busiest)[len(busiest) // 2]
    assert close_to(reported, truth, 0.1), (reported / MiB, truth / MiB)


def test_at_a_brief_peak_each_process_shows_what_it_held_then(tmp_path, write_script):
    # Three workers hold 30 MiB each for two seconds; meanwhile the parent
    # holds 100 MiB for a few milliseconds, between two samples.
    script = write_script(
        "import multiprocessing as mp, time\n"
        "def work(n):\n"
        "    held = bytearray(30 << 20)\n"
        "    time.sleep(2)\n"
        "    return n\n"
        "if __name__ == '__main__':\n"
        "    with mp.get_context('fork').Pool(3) as pool:\n"
        "        waiting = pool.map_async(work, range(3), chunksize=1)\n"
        "        time.sleep(1)\n"
        "        brief = bytearray(100 << 20)\n"
        "        del brief\n"
        "        waiting.get()\n")
    report = tmp_path / "report"
    profile(script, report)
    memory = timelines(report)["memory"]
    at = memory["times_ms"].index(memory["peak"]["at_ms"])
    shares = {pid: p["tracked_bytes"][at - p["first_point"]] for pid, p in memory["processes"].items()
              if p["first_point"] <= at < p["first_point"] + len(p["tracked_bytes"])}
    assert sum(shares.values()) == memory["tracked_bytes"][at] == memory["peak"]["bytes"], shares
    assert sorted(shares.values())[-1] >= 100 * MiB  # the parent's moment, not a neighbour's
    assert sum(1 for bytes_ in shares.values() if close_to(bytes_, 30 * MiB, 0.1)) == 3, shares
    # A live process's resident line never drops to nothing between readings.
    for pid, p in memory["processes"].items():
        read = [i for i, bytes_ in enumerate(p["resident_bytes"]) if bytes_]
        assert read and all(p["resident_bytes"][read[0]:read[-1] + 1]), (pid, p["resident_bytes"])


@pytest.mark.parametrize("turnovers", [15_000, 150_000])
def test_the_peak_of_a_steady_churn_does_not_grow_with_its_turnovers(tmp_path, write_script, turnovers):
    # A cache of 262 buffers of 400 KB, each replaced again and again: every
    # new buffer is a new sampling draw, so a peak taken where the sampled
    # total is highest grows with the turnovers. It holds 99.9 MiB, with the
    # interpreter about 101 MiB.
    script = write_script(
        "import os, random\n"
        "rng = random.Random(1)\n"
        "cache = [None] * 262\n"
        "for i in range(int(os.environ['TURNOVERS'])):\n"
        "    cache[i if i < 262 else rng.randrange(262)] = bytearray(400_000)   # replaced\n")
    report = tmp_path / "report"
    profile(script, report, env=clean_env(TURNOVERS=turnovers))
    summary = json.loads((report / "summary.json").read_text())
    assert close_to(summary["peak_bytes"], 100.9 * MiB, 0.1), summary["peak_bytes"] / MiB
    # The breakdown is what was sampled at that moment: about what the line holds.
    assert close_to(bytes_at(report, script, line_of(script, "# replaced")), 262 * 400_000, 0.3)
    # The chart's peak lies on its line.
    memory = timelines(report)["memory"]
    at = memory["times_ms"].index(memory["peak"]["at_ms"])
    assert memory["tracked_bytes"][at] == memory["peak"]["bytes"] == summary["peak_bytes"]
    assert max(memory["tracked_bytes"]) == summary["peak_bytes"]
