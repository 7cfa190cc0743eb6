"""CPU time booked to the stacks it was spent in: each fixture knows, from
each thread's own clock, where its CPU went."""

import collections
import json

from conftest import profile


def cpu_by_innermost_line(report, script_name):
    """Seconds on the CPU by the innermost frame of the script."""
    seconds = collections.Counter()
    for line in (report / "performance.prof").read_text().splitlines():
        stack, value = line.rsplit(" ", 1)
        frames = stack.split(";")
        if "CPU" not in frames[-1] or "Waiting for" in frames[-1]:
            continue
        mine = [f for f in frames[:-1] if script_name in f]
        if mine:
            seconds[mine[-1].split(" (")[1].rstrip(")")] += int(value) / 1e6
    return seconds


# A thread that computes 10 ms, then sleeps 40 ms, beside one that never
# sleeps: sampled every 47 ms, the first is mostly seen asleep.
DUTY_CYCLE = """
import json, threading, time

def duty_work():
    end = time.thread_time() + 0.010
    while time.thread_time() < end:
        pass

def duty_loop(stop, out):
    while not stop.is_set():
        duty_work()
        time.sleep(0.040)
    out["duty"] = time.thread_time()

def busy_loop(stop, out):
    while not stop.is_set():
        pass
    out["busy"] = time.thread_time()

stop, out = threading.Event(), {}
threads = [threading.Thread(target=duty_loop, args=(stop, out)), threading.Thread(target=busy_loop, args=(stop, out))]
for t in threads:
    t.start()
time.sleep(5)
stop.set()
for t in threads:
    t.join()
print(json.dumps(out))
"""


def test_cpu_before_a_sleep_is_booked_where_it_was_spent_not_where_the_thread_sleeps(tmp_path, write_script):
    run = profile(write_script(DUTY_CYCLE, "duty.py"), tmp_path / "report")
    truth = json.loads(run.stdout)
    booked = cpu_by_innermost_line(tmp_path / "report", "duty.py")
    # Before: about four fifths of duty_work's CPU was on the sleep's line,
    # and later still a tenth, booked where the thread was seen queued after
    # it woke.
    assert booked["duty_work"] >= 0.9 * truth["duty"], (booked, truth)
    assert abs(booked["duty_work"] + booked["duty_loop"] - truth["duty"]) <= 0.05 * truth["duty"], (booked, truth)
    assert booked["duty_loop"] <= 0.1 * truth["duty"], (booked, truth)
    assert abs(booked["busy_loop"] - truth["busy"]) <= 0.1 * truth["busy"], (booked, truth)


# A thread per task, each computing 15 ms: most end before any sample sees
# them.
THREAD_PER_TASK = """
import json, threading, time

def task_work(out, i):
    end = time.thread_time() + 0.015
    while time.thread_time() < end:
        pass
    out[i] = time.thread_time()

def run_all():
    out = {}
    for batch in range(40):
        threads = [threading.Thread(target=task_work, args=(out, batch * 3 + k)) for k in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(0.01)
    return out

print(json.dumps({"tasks": sum(run_all().values())}))
"""


def test_threads_that_end_between_samples_keep_their_cpu(tmp_path, write_script):
    run = profile(write_script(THREAD_PER_TASK, "tasks.py"), tmp_path / "report")
    truth = json.loads(run.stdout)["tasks"]
    booked = cpu_by_innermost_line(tmp_path / "report", "tasks.py")
    # Seen at work, or under the line that started them. Before: about a
    # third of their CPU was in the report.
    assert 0.85 * truth <= booked["task_work"] + booked["run_all"] <= 1.1 * truth + 0.1, (booked, truth)
    unseen = [line for line in (tmp_path / "report" / "performance.prof").read_text().splitlines()
              if "<short-lived thread>" in line]
    assert unseen and all("tasks.py:15 (run_all);" in line and "(Thread.start)" in line for line in unseen), unseen


# Ten threads that need no GIL, all on one core: each is runnable all the
# time, on the CPU a tenth of it. The kernel counts a wait for a CPU only as
# it ends, so a thread seen queued at a sample has the wait it is in
# counted at the next.
QUEUED = """
import hashlib, os, threading, time
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
data = b"x" * (1 << 16)
def hash_for(seconds):
    end = time.time() + seconds
    while time.time() < end:
        hashlib.sha256(data).digest()
threads = [threading.Thread(target=hash_for, args=(2,)) for _ in range(10)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


def test_time_waiting_for_a_cpu_is_never_shown_as_waiting(tmp_path, write_script):
    profile(write_script(QUEUED, "queued.py"), tmp_path / "report")
    by_state = collections.Counter()
    for line in (tmp_path / "report" / "performance.prof").read_text().splitlines():
        stack, value = line.rsplit(" ", 1)
        if "hash_for" in stack:
            by_state[stack.split(";")[-1]] += int(value)
    total = sum(by_state.values())
    queued, waiting = by_state["\u21C4 Waiting for a CPU \u21C4"], by_state["\u25F7 Waiting \u25F7"]
    # Before: 15 % of their time showed as plain waiting.
    assert waiting <= 0.06 * total and queued >= 0.8 * total, by_state
