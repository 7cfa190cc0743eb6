"""Timelines true to time: every job has samples however short it is, and
the axis, the timelines and the charts share one time base."""

import json
import re
import textwrap

import pytest

from conftest import profile, timelines


def spans_of(data, pid, tid):
    process = next(p for p in data["processes"] if p["pid"] == pid)
    return next(t for t in process["threads"] if t["tid"] == tid)["spans"]


def functions_of(data, span):
    return [data["functions"][data["frames"][frame][0]]["name"] for frame in data["stacks"][span[3]]]


def phases_of(data, spans, functions):
    """The thread's phases in time order: which of `functions` each span is
    in (spans in none left out, a run of one function one phase), each with
    the states it was seen in."""
    phases = []
    for span in spans:
        names = functions_of(data, span)
        phase = next((f for f in functions if f in names), None)
        if phase and (not phases or phases[-1][0] != phase):
            phases.append((phase, set()))
        if phase:
            phases[-1][1].add(data["states"][span[2]])
    return phases



@pytest.mark.parametrize("body", ["pass\n", "import time\nend = time.time() + 0.3\nwhile time.time() < end: pass\n"],
                         ids=["10ms", "0.3s"])
def test_a_short_job_still_has_its_process_and_main_thread_timeline(tmp_path, write_script, body):
    report = tmp_path / "report"
    result = profile(write_script("import os\nprint(os.getpid())\n" + body), report)
    pid = int(result.stdout)
    data = timelines(report)
    assert [p["pid"] for p in data["processes"]] == [pid]
    process = data["processes"][0]
    assert re.fullmatch(rf"Process {pid}: python3 \S*script\.py'?", process["title"]), process["title"]
    main = process["threads"][0]
    assert main["title"] == f"Thread {pid}: MainThread (main thread)" and main["main"]
    # A one-thread pure-Python job has no native thread pool.
    assert process["pools"] == []
    # Its samples cover the job from start to end.
    assert main["spans"][0][0] == 0 and main["spans"][-1][1] == data["duration_ms"]
    assert all(a[1] == b[0] for a, b in zip(main["spans"], main["spans"][1:]))


def test_the_axis_and_the_timelines_follow_the_real_clock_over_a_minute(tmp_path, write_script):
    script = write_script(
        "import time\n"
        "start = time.monotonic()\n"
        "def until(t):\n"
        "    return time.monotonic() - start < t\n"
        "def first_phase():\n"
        "    while until(20): pass\n"
        "def second_phase():\n"
        "    while until(40): time.sleep(0.01)\n"
        "def third_phase():\n"
        "    while until(60): pass\n"
        "first_phase(); second_phase(); third_phase()\n")
    report = tmp_path / "report"
    profile(script, report, timeout=600)

    data = timelines(report)
    total = data["duration_ms"]
    # The job runs the script's minute plus the interpreter's start and exit.
    assert 60_000 <= total <= 60_600, total
    pid = data["processes"][0]["pid"]
    spans = spans_of(data, pid, pid)
    assert spans[-1][1] == total

    # Each phase begins where the clock says it did (the job starts shortly
    # before the script).
    def start_of(function):
        return min(s[0] for s in spans if function in functions_of(data, s))

    for function, second in [("first_phase", 0), ("second_phase", 20), ("third_phase", 40)]:
        assert abs(start_of(function) - second * 1000) <= 0.01 * total, (function, start_of(function))
    assert 80 <= data["point_ms"] <= 120  # 47 ms doubled once past 1000 samples, as the clock runs


def test_native_thread_charts_share_the_time_base(tmp_path, write_script):
    script = write_script(
        "import numpy as np, time\n"
        "m = np.random.default_rng(0).normal(size=(600, 600))\n"
        "time.sleep(0.5)\n"
        "end = time.time() + 1.0\n"
        "while time.time() < end:\n"
        "    m @ m\n")
    report = tmp_path / "report"
    profile(script, report)
    data = timelines(report)
    pools = [pool for process in data["processes"] for pool in process["pools"]]
    blas = [pool for pool in pools if "openblas" in pool["library"]]
    assert blas and blas[0]["cpu_seconds"] > 0
    times = data["pool_times_ms"]
    assert times == sorted(times) and times[0] >= 0 and times[-1] == pytest.approx(data["duration_ms"], abs=1)
    assert all(len(series) == len(times) for series in blas[0]["counts"])
    assert "UNKNOWN" not in [pool["library"] for pool in pools]


def test_memory_over_time_shows_each_phase_and_the_peak_where_the_flame_graph_has_it(tmp_path, write_script):
    # Three phases of a second each hold 100, 300, then 200 MiB.
    script = write_script(
        "import os, time\n"
        "print(os.getpid())\n"
        "def phase(mib):\n"
        "    held = bytearray(mib << 20)\n"
        "    time.sleep(1)\n"
        "    return held\n"
        "a = phase(100)\n"
        "del a\n"
        "b = phase(300)\n"
        "del b\n"
        "c = phase(200)\n")
    report = tmp_path / "report"
    pid = profile(script, report).stdout.strip()
    series = timelines(report)["memory"]
    MiB = 1 << 20

    peak = series["peak"]
    title = re.search(r"Peak tracked memory usage \(([0-9.]+) MiB\)", (report / "peak-memory.svg").read_text())
    assert f"{peak['bytes'] / MiB:.1f}" == title.group(1)
    assert 300 * MiB <= peak["bytes"] < 320 * MiB

    n = len(series["times_ms"])
    assert series["times_ms"] == sorted(series["times_ms"])
    assert len(series["tracked_bytes"]) == len(series["resident_bytes"]) == n
    assert series["processes"][pid]["first_point"] == 0
    assert series["processes"][pid]["tracked_bytes"] == series["tracked_bytes"]
    assert all(r > 0 for r in series["resident_bytes"])

    # The plateaus, in order: each point is in the phase whose size it shows.
    def phase_of(bytes_):
        for mib in (100, 300, 200):
            if mib * MiB <= bytes_ < (mib + 20) * MiB:
                return mib
        return None
    phases = [phase_of(b) for b in series["tracked_bytes"]]
    seen = [p for i, p in enumerate(phases) if p is not None and (i == 0 or phases[i - 1] != p)]
    assert seen == [100, 300, 200], phases
    # The peak is marked within the 300 MiB plateau (it may be reached up to
    # one sample before the first point that shows it).
    at = [t for t, p in zip(series["times_ms"], phases) if p == 300]
    step = max(b - a for a, b in zip(series["times_ms"], series["times_ms"][1:]))
    assert at[0] - step <= peak["at_ms"] <= at[-1], (peak, at)
    assert max(series["tracked_bytes"]) <= peak["bytes"]




# A thread that waits, wakes to compute, and waits elsewhere, among a hundred
# threads that wait throughout: a thread that has not run since its last
# sample keeps the stack it had, and one that ran is read anew.
# A program of one worker among a hundred threads that wait throughout:
# `worker` defines the worker's functions, `run` starts it as `worker` and
# lets it do its part; then the idle threads are let go and all are joined.
AMONG_IDLE_THREADS = """
import json, threading, time

def idle_wait(event):
    event.wait()

{worker}
done, out = threading.Event(), {{}}
idle = [threading.Thread(target=idle_wait, args=(done,)) for _ in range(100)]
for t in idle:
    t.start()
{run}
done.set()
for t in idle + [worker]:
    t.join()
print(json.dumps(out))
"""


def among_idle_threads(worker, run):
    return AMONG_IDLE_THREADS.format(worker=textwrap.dedent(worker), run=textwrap.dedent(run))


WAKES_AMONG_IDLE = among_idle_threads("""
    def first_wait(event):
        event.wait()

    def spin():
        end = time.thread_time() + 0.3
        while time.thread_time() < end:
            pass

    def second_wait(event):
        event.wait(0.5)

    def sleeper(go, out):
        first_wait(go)
        spin()
        second_wait(threading.Event())
        out["sleeper"] = threading.get_native_id()
    """, """
    go = threading.Event()
    worker = threading.Thread(target=sleeper, args=(go, out))
    worker.start()
    time.sleep(0.5)
    go.set()
    worker.join()
    """)


def test_a_thread_that_wakes_among_idle_ones_is_seen_in_each_phase(tmp_path, write_script):
    report = tmp_path / "report"
    run = profile(write_script(WAKES_AMONG_IDLE, "wakes.py"), report)
    data = timelines(report)
    pid = data["processes"][0]["pid"]
    spans = spans_of(data, pid, json.loads(run.stdout)["sleeper"])
    phases = phases_of(data, spans, ("first_wait", "spin", "second_wait"))
    assert [p for p, _ in phases] == ["first_wait", "spin", "second_wait"], phases
    assert phases[0][1] == {"Waiting"} and phases[2][1] == {"Waiting"}, phases
    assert phases[1][1] <= {"CPU", "Waiting for a CPU"}, phases
    # While it computes, the idle threads are seen waiting where they wait,
    # every one of them (they all reached their wait before it woke).
    spin = [s for s in spans if "spin" in functions_of(data, s)]
    begin, end = spin[0][0], spin[-1][1]
    idle = [t for t in data["processes"][0]["threads"] if not t["main"] and t["spans"] is not spans]
    waiting = [t for t in idle
               if all("idle_wait" in functions_of(data, s) for s in t["spans"] if s[1] > begin and s[0] < end)]
    assert len(waiting) >= 100, len(waiting)


# A thread that wakes for a millisecond of work now and then, and waits at
# another line each time, among a hundred that never wake: while none of
# the program's threads starts or ends, the idle ones are not looked at one
# by one, and the short wakes must still be seen as they happen.
BRIEF_WAKES_AMONG_IDLE = among_idle_threads("""
    def burst():
        end = time.thread_time() + 0.001
        while time.thread_time() < end:
            pass

    def wait_here(event):
        event.wait(0.2)

    def wait_there(event):
        event.wait(0.2)

    def waker(out):
        out["waker"] = threading.get_native_id()
        never = threading.Event()
        for _ in range(4):
            wait_here(never)
            burst()
            wait_there(never)
            burst()
    """, """
    worker = threading.Thread(target=waker, args=(out,))
    worker.start()
    worker.join()
    """)


def test_a_thread_that_wakes_briefly_among_idle_ones_is_seen_at_each_wait(tmp_path, write_script):
    report = tmp_path / "report"
    run = profile(write_script(BRIEF_WAKES_AMONG_IDLE, "brief_wakes.py"), report)
    data = timelines(report)
    spans = spans_of(data, data["processes"][0]["pid"], json.loads(run.stdout)["waker"])
    waits = [wait for wait, _ in phases_of(data, spans, ("wait_here", "wait_there"))]
    assert waits == ["wait_here", "wait_there"] * 4, waits


# A thread that waits a tenth of a second, then moves into another wait with
# hardly any CPU, among idle ones that never wake: a thread that has just
# run is still watched by its own clock, so its move is seen at once, not
# left to the process clock, which cannot tell tens of microseconds apart.
MOVES_INTO_ITS_WAIT = among_idle_threads("""
    start = time.monotonic()

    def first_wait():
        threading.Event().wait(0.1)

    def second_wait(event):
        event.wait()

    def mover(done, out):
        out["mover"] = threading.get_native_id()
        first_wait()
        out["moved_ms"] = (time.monotonic() - start) * 1000
        second_wait(done)
    """, """
    worker = threading.Thread(target=mover, args=(done, out))
    worker.start()
    time.sleep(1.5)
    """)


def test_a_thread_that_moves_into_its_wait_with_little_cpu_is_seen_there(tmp_path, write_script):
    report = tmp_path / "report"
    run = profile(write_script(MOVES_INTO_ITS_WAIT, "moves.py"), report)
    out = json.loads(run.stdout)
    data = timelines(report)
    spans = spans_of(data, data["processes"][0]["pid"], out["mover"])
    # From a fifth of a second after it moved until well before its wait ends
    # (the program's clock starts a little after the report's).
    later = [s for s in spans if s[1] > out["moved_ms"] + 200 and s[0] < out["moved_ms"] + 1200]
    assert later and all("second_wait" in functions_of(data, s) for s in later), \
        [(s[0], functions_of(data, s)[-3:]) for s in later]


# One thread holds the GIL in C code (sum over a range never lets it go)
# while another waits to run Python and a third sleeps in an Event.
GIL_HELD_IN_C = """
import json, threading, time

def hog_work():
    for _ in range(6):
        sum(range(60_000_000))

def python_loop(stop):
    n = 0
    while not stop.is_set():
        n += 1

def sleeper_wait(stop):
    stop.wait()

stop, out = threading.Event(), {}
hog = threading.Thread(target=hog_work, name="Hog")
loop = threading.Thread(target=python_loop, args=(stop,), name="Looper")
sleeper = threading.Thread(target=sleeper_wait, args=(stop,), name="Sleeper")
for t in (loop, sleeper, hog):
    t.start()
hog.join()
stop.set()
loop.join(); sleeper.join()
print(json.dumps({"hog": hog.native_id, "loop": loop.native_id, "sleeper": sleeper.native_id}))
"""


def test_a_thread_waiting_for_the_gil_says_so_and_names_its_holder(tmp_path, write_script):
    report = tmp_path / "report"
    ids = json.loads(profile(write_script(GIL_HELD_IN_C, "gil.py"), report).stdout)
    data = timelines(report)
    pid = data["processes"][0]["pid"]

    def innermost(tid):
        """(the two innermost functions, state, milliseconds) of each of the thread's spans."""
        return [(tuple(functions_of(data, s)[-2:]), data["states"][s[2]], s[1] - s[0])
                for s in spans_of(data, pid, ids[tid])]

    loop = innermost("loop")
    held = ("waiting for the GIL", f"held by Hog ({ids['hog']})")
    waits = [(state, ms) for names, state, ms in loop if names == held]
    # Held by the hog most of the time: the loop spends much of its time
    # saying so (not all: it wakes every 5 ms to ask for the GIL, and a
    # loaded machine keeps it runnable longer), always as a wait.
    assert sum(ms for _, ms in waits) >= 0.3 * sum(ms for *_, ms in loop), loop
    assert {state for state, _ in waits} == {"Waiting"}, loop
    # A thread asleep in a wait of its own is not waiting for the GIL.
    assert not any("waiting for the GIL" in names for names, *_ in innermost("sleeper"))
    # The CPU a waiter used before it waited is booked where it ran, never
    # under the wait.
    on_cpu_under_a_wait = [line for line in (report / "performance.prof").read_text().splitlines()
                           if "waiting for the GIL" in line and "\u27A4 CPU \u27A4" in line]
    assert not on_cpu_under_a_wait, on_cpu_under_a_wait[:3]
