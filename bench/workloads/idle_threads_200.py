"""One thread at work beside 200 idle ones (a pool waiting for tasks that
never come): the idle ones should cost nothing. At the end it says on
stderr how much CPU each kind of thread of the process used."""

import os
import sys
import threading


def compute(n):
    total = 0
    for i in range(n):
        total += (i * i) % 13
    return total


def cpu_by_thread_name():
    # The scheduler's nanoseconds: stat's clock ticks (10 ms) would make the
    # sampler's 20 ms or so of a run read as 1, 2 or 3 ticks.
    seconds = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm, open(f"/proc/self/task/{tid}/schedstat") as totals:
                name, on_cpu_ns = comm.read().rstrip("\n"), int(totals.read().split()[0])
        except OSError:
            continue
        seconds[name] = seconds.get(name, 0.0) + on_cpu_ns / 1e9
    return seconds


def main():
    stop = threading.Event()
    idle = [threading.Thread(target=stop.wait) for _ in range(200)]
    for thread in idle:
        thread.start()
    print(compute(25_000_000))
    print("THREAD-CPU", repr(cpu_by_thread_name()), file=sys.stderr)
    stop.set()
    for thread in idle:
        thread.join()


if __name__ == "__main__":
    main()
