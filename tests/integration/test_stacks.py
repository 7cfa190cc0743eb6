"""The stacks in the report are the interpreter's own: for each shape of
code, what the program itself sees (traceback, sys._current_frames) at a
known moment is what the report shows for that moment."""

import collections
import json

import pytest

from conftest import MiB, REPO, line_of, run_profiled, timelines

FIXTURES = REPO / "tests" / "integration" / "fixtures"


def launcher_free(view, first_files):
    """The view from the program's first frame on (the launcher's are cut
    from reports)."""
    start = next(i for i, (file, _, name) in enumerate(view) if file in first_files or name == "Thread._bootstrap")
    return view[start:]


def profile_noting_views(script, tmp_path):
    """Profiles a fixture that writes what the interpreter showed it into a
    file; returns those views and the report folder."""
    views_file, report = tmp_path / "views.json", tmp_path / "report"
    result = run_profiled(["--output", report, script, views_file], check=True)
    assert (report / "peak-memory.prof").exists(), result.stderr
    return json.loads(views_file.read_text()), report


def test_the_stack_of_each_allocation_is_the_interpreters_view(tmp_path):
    script = FIXTURES / "stacks_at_allocations.py"
    views, report = profile_noting_views(script, tmp_path)
    stacks = collections.defaultdict(list)
    for line in (report / "peak-memory.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        stacks[int(count)].append(stack.split(";"))
    for n, (tag, view) in enumerate(views.items(), start=1):
        found = stacks.get(2 * MiB + 4096 * n + 1)  # bytearray adds its terminating zero
        assert found and len(found) == 1, (tag, found)
        expected = [f"{file}:{line} ({name})" for file, line, name in launcher_free(view, {str(script)})]
        assert found[0][:-1] == expected, tag  # then mark()'s own frame


def test_the_stacks_the_sampler_reads_are_the_interpreters_view(tmp_path):
    script = FIXTURES / "stacks_while_waiting.py"
    views, report = profile_noting_views(script, tmp_path)
    data = timelines(report)
    threads = {t["tid"]: t for p in data["processes"] for t in p["threads"]}

    def frames_of(stack):
        return [[data["functions"][data["frames"][f][0]]["path"], data["frames"][f][1],
                 data["functions"][data["frames"][f][0]]["name"]] for f in data["stacks"][stack]]

    for tag, seen in views.items():
        time_by_stack = collections.Counter()
        for start, end, _, stack in threads[seen["tid"]]["spans"]:
            time_by_stack[stack] += end - start
        stack, ms = time_by_stack.most_common(1)[0]
        assert ms >= 1000, (tag, ms)  # it waited there for 1.6 s
        assert frames_of(stack) == seen["view"], tag


DEEP_RECURSION = """
import sys, time
sys.setrecursionlimit(20000)

def leaf():
    data = [bytearray(1 << 20) for _ in range(30)]
    end = time.thread_time() + 0.3
    while time.thread_time() < end:
        pass
    return len(data)

def recurse(n):
    return leaf() if n == 0 else recurse(n - 1)

recurse(5000)
"""


def test_a_deep_recursion_keeps_its_leaf_and_says_how_many_frames_were_left_out(tmp_path):
    script = tmp_path / "deep.py"
    script.write_text(DEEP_RECURSION)
    run_profiled(["--output", tmp_path / "report", script], check=True)
    for name in ("performance.prof", "peak-memory.prof"):
        stacks = [line.rsplit(" ", 1)[0].split(";") for line in (tmp_path / "report" / name).read_text().splitlines()
                  if "(leaf)" in line]
        assert stacks, name
        for frames in stacks:
            user = [f for f in frames if "deep.py" in f or "<recursion>" in f]
            assert user[0].endswith("(<module>)") and any(f.endswith("(leaf)") for f in user[-2:]), user[-3:]
            (left_out,) = [f for f in user if f.startswith("<recursion>:")]
            # 5,003 frames (5,004 inside the leaf's comprehension): the first
            # 500 and the last 1,499 are kept, and one frame stands for the rest.
            assert len(user) == 2000 and user.index(left_out) == 500, user[498:502]
            assert int(left_out.split(":")[1].split()[0]) + 1999 in (5003, 5004), left_out


# Two threads raise and catch in a tight loop: the thread being read moves
# on within microseconds, and a stack copied across two instants would
# show the except clause "calling" what raised, or `b1` called from the
# line that calls `thrower`.
RAISE_AND_CATCH = """
import threading, time

def thrower():
    raise ValueError("x")

def A():
    for _ in range(200):
        try:
            thrower()   # calls thrower
        except ValueError:
            pass
        b1()            # calls b1

def b1():
    return sum(range(50))

def run(stop):
    while not stop.is_set():
        A()

stop = threading.Event()
threads = [threading.Thread(target=run, args=(stop,)) for _ in range(2)]
for t in threads:
    t.start()
time.sleep(3)
stop.set()
for t in threads:
    t.join()
"""


def test_a_thread_that_raises_and_catches_is_never_read_across_two_instants(tmp_path, write_script):
    script = write_script(RAISE_AND_CATCH, "raising.py")
    calls = {"thrower": line_of(script, "# calls thrower"), "b1": line_of(script, "# calls b1")}
    run_profiled(["--output", tmp_path / "report", script], check=True)
    data = timelines(tmp_path / "report")
    seen, torn = 0, []
    for thread in (t for p in data["processes"] for t in p["threads"] if not t["main"]):
        for span in thread["spans"]:
            frames = [(data["functions"][data["frames"][f][0]]["name"], data["frames"][f][1])
                      for f in data["stacks"][span[3]]]
            for (caller, line), (callee, _) in zip(frames, frames[1:]):
                if caller == "A" and callee in calls:
                    seen += 1
                    if line != calls[callee]:
                        torn.append(frames)
    assert seen >= 20 and not torn, (seen, torn[:3])


# Threads compile and run a new module over and over: each module's code
# object is freed, and its memory reused, within microseconds. A frame
# copied just before is read as garbage; it must be read again, never named
# "UNKNOWN".
CODE_THAT_COMES_AND_GOES = """
import threading, time

SOURCE = "def f(n):\\n    s = 0\\n    for k in range(n):\\n        s += k\\n    return s\\nf(2000)\\n"

def run(tag):
    end = time.monotonic() + 3
    number = 0
    while time.monotonic() < end:
        exec(compile(SOURCE, f"generated_{tag}_{number}.py", "exec"), {})
        number += 1

threads = [threading.Thread(target=run, args=(tag,)) for tag in range(3)]
for t in threads:
    t.start()
run("main")
for t in threads:
    t.join()
"""


def test_frames_of_code_freed_while_being_read_are_read_again(tmp_path, write_script):
    script = write_script(CODE_THAT_COMES_AND_GOES, "generated.py")
    run_profiled(["--output", tmp_path / "report", script], check=True)
    stacks = (tmp_path / "report" / "performance.prof").read_text().splitlines()
    assert len([s for s in stacks if ";generated_" in s]) >= 20
    unknown = [s for s in stacks if "UNKNOWN" in s]
    assert not unknown, unknown[:3]
