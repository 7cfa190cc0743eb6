"""The stacks in the report are the interpreter's own: for each shape of
code, what the program itself sees (traceback, sys._current_frames) at a
known moment is what the report shows for that moment."""

import collections
import json

import pytest

from conftest import MiB, REPO, run_profiled, timelines

FIXTURES = REPO / "tests" / "integration" / "fixtures"


def launcher_free(view, first_files):
    """The view from the program's first frame on (the launcher's are cut
    from reports)."""
    start = next(i for i, (file, _, name) in enumerate(view) if file in first_files or name == "_bootstrap")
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
