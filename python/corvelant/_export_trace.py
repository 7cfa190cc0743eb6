"""The Chrome trace event format (JSON object form) of the per-thread
timelines: each thread's stacks as nested complete events ("X"), its state
as the innermost one, the job's memory as counters; for Perfetto's UI and
chrome://tracing."""

import json
import os

from corvelant._export import ExportError, exporter_name


def _us(ms):
    return int(round(ms * 1000))


def _load_timelines(report):
    path = os.path.join(report, "performance", "timelines.json")
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except FileNotFoundError:
        raise ExportError(f"{report} has no timelines (performance/timelines.json); "
                          "it was written by an older version") from None
    except (OSError, ValueError) as error:
        raise ExportError(f"{path} cannot be read: {error}") from None
    if not isinstance(document, dict):
        raise ExportError(f"{path} is not a timelines document")
    return document


def _thread_events(thread, pid, document):
    """Complete events for one thread's spans, nested as its stacks are."""
    frames, functions, stacks = document["frames"], document["functions"], document["stacks"]
    states = document.get("states") or []
    events, open_frames = [], []  # open_frames: (key, start_ms, event)
    tid = thread["tid"]

    def close(down_to, at_ms):
        while len(open_frames) > down_to:
            _, start, event = open_frames.pop()
            event["dur"] = max(0, _us(at_ms) - event["ts"])
            events.append(event)

    def opened(key, start):
        if key[0] == "state":
            name = states[key[1]] if 0 <= key[1] < len(states) else "?"
            return {"name": name, "cat": "state", "ph": "X", "ts": _us(start), "pid": pid, "tid": tid}
        function_index, line, source = frames[key[1]]
        function = functions[function_index]
        args = {"file": function.get("path") or function.get("file"), "line": line}
        if source:
            args["source"] = source
        return {"name": function.get("name", "?"), "cat": function.get("kind", "python"), "ph": "X",
                "ts": _us(start), "pid": pid, "tid": tid, "args": args}

    last_end = None
    for start, end, state, stack in thread.get("spans") or []:
        keys = [("frame", f) for f in stacks[stack]] + [("state", state)]
        if last_end is not None and _us(start) != _us(last_end):
            close(0, last_end)
        common = 0
        while common < len(open_frames) and common < len(keys) and open_frames[common][0] == keys[common]:
            common += 1
        close(common, start)
        for key in keys[common:]:
            open_frames.append((key, start, opened(key, start)))
        last_end = end
    if last_end is not None:
        close(0, last_end)
    return events


def chrome_trace(report):
    document = _load_timelines(report)
    events = []
    try:
        processes = document["processes"]
        for process in processes:
            pid = process["pid"]
            events.append({"name": "process_name", "ph": "M", "pid": pid, "tid": 0,
                           "args": {"name": process.get("title") or f"Process {pid}"}})
            for order, thread in enumerate(process.get("threads") or []):
                events.append({"name": "thread_name", "ph": "M", "pid": pid, "tid": thread["tid"],
                               "args": {"name": thread.get("title") or f"Thread {thread['tid']}"}})
                events.append({"name": "thread_sort_index", "ph": "M", "pid": pid, "tid": thread["tid"],
                               "args": {"sort_index": order}})
                events += _thread_events(thread, pid, document)
        memory = document.get("memory")
        if isinstance(memory, dict) and processes:
            pid = processes[0]["pid"]
            for at, tracked, resident in zip(memory.get("times_ms") or [], memory.get("tracked_bytes") or [],
                                             memory.get("resident_bytes") or []):
                events.append({"name": "Memory (MiB)", "ph": "C", "ts": _us(at), "pid": pid, "tid": 0,
                               "args": {"tracked": round(tracked / (1 << 20), 2),
                                        "resident": round(resident / (1 << 20), 2)}})
    except (KeyError, IndexError, TypeError, ValueError) as error:
        raise ExportError(f"the report's timelines are damaged ({error!r})") from None
    return {"traceEvents": events, "displayTimeUnit": "ms",
            "otherData": {"exporter": exporter_name()}}


def write_chrome_trace(report, output):
    with open(output, "w", encoding="utf-8") as f:
        json.dump(chrome_trace(report), f, separators=(",", ":"))
