"""The terminal summary of a report: where the time went, what held the
memory at the peak, and the busiest native thread pools. Made from the
report's own files (the folded stacks, the native-thread data and
summary.json), so it reads the same at the end of a run and from a report
directory later."""

import os

# The summary is made at the end of every profiled run, in the program's
# own interpreter: it imports nothing that a program may not have (json and
# re cost a few milliseconds there). The library hands its JSON over parsed.
_CPU_FRAME = "\u27a4 CPU \u27a4"
_NATIVE_PREFIX, _NATIVE_SUFFIX = "performance/nativethreads-", ".json"
MiB = 1 << 20
_FRAME = None


def __getattr__(name):
    if name == "FRAME":
        return _frame_pattern()
    raise AttributeError(name)


def _frame_pattern():
    """A frame of the folded stacks: "file:line (function)"."""
    global _FRAME
    if _FRAME is None:
        import re

        _FRAME = re.compile(r"^(?P<file>.*):(?P<line>\d+) \((?P<function>.*)\)$")
    return _FRAME


def _is_native_chart(name):
    number = name[len(_NATIVE_PREFIX):-len(_NATIVE_SUFFIX)]
    return name.startswith(_NATIVE_PREFIX) and name.endswith(_NATIVE_SUFFIX) and number.isdigit()


def _parsed(value):
    """A JSON input: parsed already (from the library), or its text (from a
    report directory). Raises ValueError when the text is not JSON."""
    if not isinstance(value, str):
        return value
    import json

    return json.loads(value)


def load(report_dir):
    """The summary's input files of a report directory, by report path."""
    files = {}
    for name in ("summary.json", "performance.prof", "peak-memory.prof"):
        path = os.path.join(report_dir, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                files[name] = f.read()
    native_dir = os.path.join(report_dir, "performance")
    if os.path.isdir(native_dir):
        for name in sorted(os.listdir(native_dir)):
            if _is_native_chart("performance/" + name):
                with open(os.path.join(native_dir, name), encoding="utf-8", errors="replace") as f:
                    files["performance/" + name] = f.read()
    return files


def folded(text):
    """(frames, count) per line of a folded-stack file."""
    for line in text.splitlines():
        stack, _, count = line.rpartition(" ")
        if stack and count.isdigit():
            yield stack.split(";"), int(count)


def _top(totals, n):
    return sorted(totals.items(), key=lambda kv: (-kv[1], kv[0]))[:n]


def _job_figures(files):
    """summary.json's figures; {} when it is missing or damaged."""
    value = files.get("summary.json")
    try:
        info = _parsed(value) if value not in (None, "") else {}
    except ValueError:
        return {}
    return info if isinstance(info, dict) else {}


def damaged_inputs(files):
    """The names of the summary's input files that cannot be read."""
    return ["summary.json"] if "summary.json" in files and not _job_figures(files) else []


def shown_file(path):
    """A file as the summary shows it: relative to here when it is below,
    else its name alone (the report has the full path)."""
    if not path or path.startswith("<"):
        return path
    try:
        relative = os.path.relpath(path)
    except ValueError:
        relative = path
    return relative if not relative.startswith("..") else os.path.basename(path)


def _function_text(row):
    if not row.get("file"):
        return row["function"]
    return f"{row['function']} ({shown_file(row['file'])}:{row['line']})"


def _line_text(row):
    return f"{shown_file(row['file'])}:{row['line']} ({row['function']})"


def _from_tables(tables, top, innermost, peak_bytes, cpu_seconds):
    """The summary's rows from the tables the report wrote, as shares of the
    headline's figures: its peak, and its CPU time (or the stacks' when
    more)."""
    cpu = max(float(tables.get("sampled_cpu_seconds") or 0), cpu_seconds)
    functions = tables.get("innermost_functions" if innermost else "functions") or []
    lines = tables.get("innermost_lines" if innermost else "lines") or []
    memory = peak_bytes or sum(row["bytes"] for row in tables.get("innermost_lines") or [])

    def share(part, whole):
        return 100.0 * part / whole if whole else 0.0

    return ([{"function": _function_text(row), "seconds": row["seconds"], "percent": share(row["seconds"], cpu),
              "spends_most_in": row.get("spends_most_in", "")} for row in functions[:top]],
            # No line holds more than the whole: in a job whose peak is a few
            # KiB, one sampled block stands for a whole sampling interval.
            [{"line": _line_text(row), "bytes": min(row["bytes"], memory) if memory else row["bytes"],
              "percent": share(min(row["bytes"], memory) if memory else row["bytes"], memory),
              "library_line": row.get("library_line", ""), "untouched_bytes": int(row.get("untouched_bytes") or 0)}
             for row in lines[:top]])


def _from_folded_stacks(files, info, top):
    """The rows of a report written before the tables: innermost frames."""
    # Microseconds per line; reports written before that counted samples.
    sample_seconds = 1e-6 if info.get("prof_unit") == "us" else float(info.get("sample_seconds") or 0)
    cpu_samples, by_function = 0, {}
    for frames, count in folded(files.get("performance.prof", "")):
        if frames[-1] != _CPU_FRAME:
            continue
        cpu_samples += count
        match = _frame_pattern().match(frames[-2]) if len(frames) >= 2 else None
        name = f"{match['function']} ({match['file']})" if match else frames[-2] if len(frames) >= 2 else "?"
        by_function[name] = by_function.get(name, 0) + count
    memory_total, by_line = 0, {}
    for frames, count in folded(files.get("peak-memory.prof", "")):
        memory_total += count
        by_line[frames[-1]] = by_line.get(frames[-1], 0) + count

    def share(part, whole):
        return 100.0 * part / whole if whole else 0.0

    return ([{"function": f, "seconds": n * sample_seconds, "percent": share(n, cpu_samples), "spends_most_in": ""}
             for f, n in _top(by_function, top)],
            [{"line": line, "bytes": n, "percent": share(n, memory_total), "library_line": ""}
             for line, n in _top(by_line, top)],
            cpu_samples * sample_seconds)


def summarize(files, top=5, innermost=False):
    """A JSON-ready dict of the summary; missing inputs leave parts empty.
    By default the rows are the user's own code (functions with all they
    call, lines where the user's code asked for the memory); `innermost`
    lists whatever code was running or allocating instead."""
    info = _job_figures(files)
    tables = info.get("tables")
    sampled_cpu = None
    if isinstance(tables, dict):
        functions, lines = _from_tables(tables, top, innermost, int(info.get("peak_bytes") or 0),
                                        float(info.get("cpu_seconds") or 0))
    else:
        functions, lines, sampled_cpu = _from_folded_stacks(files, info, top)

    pools = []
    for pool in info.get("native_pools") or []:
        if pool.get("cpu_seconds", 0) >= 0.05 or pool.get("mean_on_cpu", 0) >= 0.05:
            pools.append(dict(pool))
    for name, text in files.items() if not pools and "native_pools" not in info else ():
        if not _is_native_chart(name):
            continue
        try:
            chart = _parsed(text)
            running = [v for v in (chart.get("status_counts", {}).get("Running") or []) if v is not None]
        except (ValueError, AttributeError):
            continue
        # A pool that never ran says nothing about where the time went.
        if running and sum(running) / len(running) >= 0.05:
            pools.append({"library": chart.get("shared_library", "?"),
                          "mean_on_cpu": sum(running) / len(running),
                          "max_threads": chart.get("max_threads", 0)})
    pools.sort(key=lambda p: (-p.get("cpu_seconds", 0), -p["mean_on_cpu"]))

    return {
        "wall_seconds": float(info.get("wall_seconds") or 0),
        # The kernel's count when the report has it; else what the samples saw.
        "cpu_seconds": float(info["cpu_seconds"]) if "cpu_seconds" in info else sampled_cpu or 0.0,
        "peak_bytes": int(info.get("peak_bytes") or 0),
        "reserved_bytes": int(info.get("reserved_bytes") or 0),
        "allocator_surplus_bytes": int(info.get("allocator_surplus_bytes") or 0),
        "view": "innermost" if innermost or not isinstance(tables, dict) else "your code",
        "top_functions": functions,
        "top_lines": lines,
        "native_thread_pools": pools[:3],
        "workers": [dict(w) for w in info.get("workers") or [] if isinstance(w, dict)],
    }


def _short_process(title):
    """'Process 42: python3 job.py' as 'process 42'."""
    rest = title[len("Process "):] if title.startswith("Process ") else ""
    number = rest[:len(rest) - len(rest.lstrip("0123456789"))]
    return f"process {number}" if number else title


def format_summary(summary, report_path=None):
    """The summary as lines of text, without our message prefix."""
    mine = summary.get("view") == "your code"
    lines = [f"Wall time {summary['wall_seconds']:.1f} s, CPU time {summary['cpu_seconds']:.1f} s, "
             f"peak tracked memory {summary['peak_bytes'] / MiB:.1f} MiB"]
    if summary.get("reserved_bytes"):
        lines[0] += f" (OpenBLAS reserved {summary['reserved_bytes'] / MiB:.1f} MiB, not counted)"
    if summary["top_functions"]:
        lines.append("Your functions by CPU time (with all they call; \u2192 where most of it went):" if mine else
                     "Top functions by CPU time (sampled, all threads):")
        for f in summary["top_functions"]:
            beside = f" \u2192 {f['spends_most_in']}" if f.get("spends_most_in") else ""
            lines.append(f"  {f['seconds']:7.2f} s {f['percent']:5.1f}%  {f['function']}{beside}")
    if summary["top_lines"]:
        lines.append("Your lines by memory at the peak (\u2190 the library line that allocated it):" if mine else
                     "Top lines by memory at the peak:")
        for m in summary["top_lines"]:
            beside = f" \u2190 {m['library_line']}" if m.get("library_line") else ""
            untouched = m.get("untouched_bytes", 0)
            # A mapping counts whole when made; what the program never touched is not in its RAM.
            if untouched >= MiB and untouched >= 0.1 * m["bytes"]:
                beside += f" ({untouched / MiB:.1f} MiB of it mapped but never touched)"
            lines.append(f"  {m['bytes'] / MiB:7.1f} MiB {m['percent']:5.1f}%  {m['line']}{beside}")
        surplus, peak = summary.get("allocator_surplus_bytes", 0), summary["peak_bytes"]
        if peak and surplus >= 0.01 * peak:
            lines.append(f"  {surplus / MiB:7.1f} MiB {100 * surplus / peak:5.1f}%  "
                         "held by the allocators beyond what was asked (chunks, size classes, arenas)")
    if summary["native_thread_pools"]:
        lines.append("Busiest native thread pools:")
        # Which process only matters when the pools listed are in several.
        processes = {p.get("process") for p in summary["native_thread_pools"]}
        for p in summary["native_thread_pools"]:
            where = f" in {_short_process(p['process'])}" if len(processes) > 1 and p.get("process") else ""
            cpu = f"{p['cpu_seconds']:.1f} s of CPU, " if "cpu_seconds" in p else ""
            threads = "1 thread" if p["max_threads"] == 1 else f"{p['max_threads']} threads"
            lines.append(f"  {p['library']}{where}: {cpu}{p['mean_on_cpu']:.1f} on the CPU on average, "
                         f"up to {threads}")
    if summary.get("workers"):
        lines.append("Dask workers (each at its own peak):")
        for w in summary["workers"]:
            where = f" on {w['host']}" if w.get("host") else ""
            if w.get("report"):
                line = f"  {w.get('name') or w.get('address')}{where}: CPU {w.get('cpu_seconds', 0):.1f} s, " \
                       f"peak {w.get('peak_bytes', 0) / MiB:.1f} MiB"
                if w.get("top_function"):
                    line += f"; {w['top_function']} {w.get('top_function_seconds', 0):.2f} s"
                if w.get("top_line"):
                    line += f"; {w['top_line']} {w.get('top_line_bytes', 0) / MiB:.1f} MiB"
            else:
                line = f"  {w.get('name') or w.get('address')}{where}: {w.get('status') or 'nothing received'}"
            lines.append(line)
    if report_path:
        lines.append(f"Report: {report_path}")
    return lines
