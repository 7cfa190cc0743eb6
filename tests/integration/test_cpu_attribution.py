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
    # Before: about four fifths of duty_work's CPU was on the sleep's line.
    assert booked["duty_work"] >= 0.6 * truth["duty"], (booked, truth)
    assert booked["duty_loop"] <= 0.3 * truth["duty"], (booked, truth)
    assert abs(booked["busy_loop"] - truth["busy"]) <= 0.1 * truth["busy"], (booked, truth)
