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
    ticks, seconds = os.sysconf("SC_CLK_TCK"), {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        seconds[name] = seconds.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / ticks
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
