"""Exports of a real report, each checked by its format's own definition:
speedscope's JSON schema (from its npm package), pprof decoded by protoc
from the format's .proto, and the trace event format's documented fields."""

import gzip
import json
import os
import pathlib
import subprocess
import textwrap

import pytest

from conftest import PYTHON, REPO, clean_env, profile

SPEEDSCOPE_SCHEMA = pathlib.Path(os.environ.get("CORVELANT_TEST_ASSETS", "/var/cache/corvelant")) \
    / "speedscope-1.25.0-file-format-schema.json"
PPROF_PROTO = REPO / "python" / "proto" / "_pprof.proto"

JOB = """
import threading, time

def spin(n):
    total = 0
    for i in range(n):
        total += i * i
    return total

def keep_spinning(seconds):
    # Long enough for the sampler to see it many times, however busy the machine.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        spin(100_000)

def hold():
    return [bytearray(1 << 20) for _ in range(30)]

worker = threading.Thread(target=keep_spinning, args=(1.0,), name="spinner")
worker.start()
held = hold()
spin(1_000_000)
worker.join()
"""


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    root = tmp_path_factory.mktemp("export")
    script = root / "job.py"
    script.write_text(textwrap.dedent(JOB))
    profile(script, root / "report", "--quiet")
    return root / "report"


def export(report, fmt, output):
    result = subprocess.run([PYTHON, "-m", "corvelant", "export", "--format", fmt, str(report), "-o", str(output)],
                            env=clean_env(), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return output


def folded_total(report, name, keep=lambda frames: True):
    total = 0
    for line in (report / name).read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        if keep(stack.split(";")):
            total += int(count)
    return total


def on_cpu(frames):
    return frames[-1] == "\u27a4 CPU \u27a4"


def test_speedscope_follows_the_schema_and_keeps_the_totals(report, tmp_path):
    import jsonschema

    assert SPEEDSCOPE_SCHEMA.is_file(), "scripts/install-deps.sh fetches the speedscope schema"
    document = json.loads(export(report, "speedscope", tmp_path / "p.json").read_text())
    jsonschema.validate(document, json.loads(SPEEDSCOPE_SCHEMA.read_text()))

    cpu, memory = document["profiles"]
    assert (cpu["unit"], memory["unit"]) == ("microseconds", "bytes")
    assert sum(cpu["weights"]) == folded_total(report, "performance.prof", on_cpu)
    assert sum(memory["weights"]) == folded_total(report, "peak-memory.prof")
    names = {document["shared"]["frames"][i]["name"] for sample in cpu["samples"] for i in sample}
    assert "spin" in names
    # Stacks run from the outermost frame in: the module before what it calls.
    frame = document["shared"]["frames"]
    hold_stack = next(s for s in memory["samples"] if any(frame[i]["name"] == "hold" for i in s))
    assert frame[hold_stack[0]]["name"] == "<module>"


def test_pprof_decodes_with_the_format_definition(report, tmp_path):
    data = gzip.decompress(export(report, "pprof", tmp_path / "p.pb.gz").read_bytes())
    decoded = subprocess.run(["protoc", f"-I{PPROF_PROTO.parent}", "--decode", "perftools.profiles.Profile",
                              str(PPROF_PROTO)], input=data, capture_output=True, timeout=60)
    assert decoded.returncode == 0, decoded.stderr
    assert b"string_table: \"spin\"" in decoded.stdout

    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    described = subprocess.run(["protoc", f"-I{PPROF_PROTO.parent}", "--descriptor_set_out=/dev/stdout",
                                str(PPROF_PROTO)], capture_output=True, timeout=60, check=True)
    pool = descriptor_pool.DescriptorPool()
    for file in descriptor_pb2.FileDescriptorSet.FromString(described.stdout).file:
        pool.Add(file)
    profile_type = message_factory.MessageFactory(pool).GetPrototype(
        pool.FindMessageTypeByName("perftools.profiles.Profile"))
    profile = profile_type.FromString(data)
    strings = profile.string_table
    assert strings[0] == ""
    assert [(strings[t.type], strings[t.unit]) for t in profile.sample_type] == \
        [("cpu", "microseconds"), ("wall", "microseconds"), ("inuse_space", "bytes")]
    assert sum(s.value[0] for s in profile.sample) == folded_total(report, "performance.prof", on_cpu)
    assert sum(s.value[2] for s in profile.sample) == folded_total(report, "peak-memory.prof")
    # Every sample's locations exist, innermost first.
    locations = {loc.id: loc for loc in profile.location}
    functions = {f.id: strings[f.name] for f in profile.function}
    memory_sample = max(profile.sample, key=lambda s: s.value[2])
    names = [functions[locations[i].line[0].function_id] for i in memory_sample.location_id]
    assert names[-1] == "<module>" and "hold" in names


def test_chrome_trace_events_nest_per_thread(report, tmp_path):
    trace = json.loads(export(report, "chrome-trace", tmp_path / "t.json").read_text())
    events = trace["traceEvents"]
    assert events and all({"name", "ph", "pid", "tid"} <= set(e) for e in events)
    threads = {(e["pid"], e["tid"]): e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    assert any("spinner" in name for name in threads.values())

    slices = {}
    for e in events:
        if e["ph"] == "X":
            assert isinstance(e["ts"], int) and isinstance(e["dur"], int) and e["ts"] >= 0 and e["dur"] >= 0
            slices.setdefault((e["pid"], e["tid"]), []).append(e)
    assert set(slices) <= set(threads)
    for thread, spans in slices.items():
        # Complete events on one thread must nest: each begins and ends
        # within any that is open when it begins.
        open_ends = []
        for e in sorted(spans, key=lambda e: (e["ts"], -e["dur"])):
            while open_ends and open_ends[-1] <= e["ts"]:
                open_ends.pop()
            if open_ends:
                assert e["ts"] + e["dur"] <= open_ends[-1], (threads[thread], e)
            open_ends.append(e["ts"] + e["dur"])
    spinner = next(t for t, name in threads.items() if "spinner" in name)
    assert any(e["name"] == "spin" for e in slices[spinner])
    assert any(e["ph"] == "C" and e["args"]["tracked"] >= 30 for e in events)


def test_a_folder_without_a_report_is_refused(tmp_path):
    result = subprocess.run([PYTHON, "-m", "corvelant", "export", "--format", "pprof", str(tmp_path)],
                            env=clean_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and "holds no report" in result.stderr
