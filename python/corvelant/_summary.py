"""The terminal summary of a report: where the time went, what held the
memory at the peak, and the busiest native thread pools. Made from the
report's own files (the folded stacks, the native-thread data and
summary.json), so it reads the same at the end of a run and from a report
directory later."""

import json
import os
import re

# A frame of the folded stacks: "file:line (function)".
_FRAME = re.compile(r"^(?P<file>.*):(?P<line>\d+) \((?P<function>.*)\)$")
_CPU_FRAME = "\u27a4 CPU \u27a4"
_NATIVE = re.compile(r"^performance/nativethreads-\d+\.json$")
MiB = 1 << 20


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
            if _NATIVE.match("performance/" + name):
                with open(os.path.join(native_dir, name), encoding="utf-8", errors="replace") as f:
                    files["performance/" + name] = f.read()
    return files


def _folded(text):
    """(frames, count) per line of a folded-stack file."""
    for line in text.splitlines():
        stack, _, count = line.rpartition(" ")
        if stack and count.isdigit():
            yield stack.split(";"), int(count)


def _top(totals, n):
    return sorted(totals.items(), key=lambda kv: (-kv[1], kv[0]))[:n]


def _job_figures(files):
    """summary.json's figures; {} when it is missing or damaged."""
    try:
        info = json.loads(files.get("summary.json") or "{}")
    except ValueError:
        return {}
    return info if isinstance(info, dict) else {}


def damaged_inputs(files):
    """The names of the summary's input files that cannot be read."""
    return ["summary.json"] if "summary.json" in files and not _job_figures(files) else []


def summarize(files, top=5):
    """A JSON-ready dict of the summary; missing inputs leave parts empty."""
    info = _job_figures(files)
    sample_seconds = float(info.get("sample_seconds") or 0)

    cpu_samples, by_function = 0, {}
    for frames, count in _folded(files.get("performance.prof", "")):
        if frames[-1] != _CPU_FRAME:
            continue
        cpu_samples += count
        match = _FRAME.match(frames[-2]) if len(frames) >= 2 else None
        name = f"{match['function']} ({match['file']})" if match else frames[-2] if len(frames) >= 2 else "?"
        by_function[name] = by_function.get(name, 0) + count

    memory_total, by_line = 0, {}
    for frames, count in _folded(files.get("peak-memory.prof", "")):
        memory_total += count
        by_line[frames[-1]] = by_line.get(frames[-1], 0) + count

    pools = []
    for name, text in files.items():
        if not _NATIVE.match(name):
            continue
        try:
            chart = json.loads(text)
            running = [v for v in (chart.get("status_counts", {}).get("Running") or []) if v is not None]
        except (ValueError, AttributeError):
            continue
        if running:
            pools.append({"library": chart.get("shared_library", "?"),
                          "mean_on_cpu": sum(running) / len(running),
                          "max_threads": chart.get("max_threads", 0)})
    pools.sort(key=lambda p: -p["mean_on_cpu"])

    def share(part, whole):
        return 100.0 * part / whole if whole else 0.0

    return {
        "wall_seconds": float(info.get("wall_seconds") or 0),
        # The kernel's count when the report has it; else what the samples saw.
        "cpu_seconds": float(info["cpu_seconds"]) if "cpu_seconds" in info else cpu_samples * sample_seconds,
        "peak_bytes": int(info.get("peak_bytes") or 0),
        "top_functions": [{"function": f, "seconds": n * sample_seconds, "percent": share(n, cpu_samples)}
                          for f, n in _top(by_function, top)],
        "top_lines": [{"line": line, "bytes": n, "percent": share(n, memory_total)}
                      for line, n in _top(by_line, top)],
        "native_thread_pools": pools[:3],
    }


def format_summary(summary, report_path=None):
    """The summary as lines of text, without our message prefix."""
    lines = [f"Wall time {summary['wall_seconds']:.1f} s, CPU time {summary['cpu_seconds']:.1f} s, "
             f"peak tracked memory {summary['peak_bytes'] / MiB:.1f} MiB"]
    if summary["top_functions"]:
        lines.append("Top functions by CPU time (sampled, all threads):")
        lines += [f"  {f['seconds']:7.2f} s {f['percent']:5.1f}%  {f['function']}" for f in summary["top_functions"]]
    if summary["top_lines"]:
        lines.append("Top lines by memory at the peak:")
        lines += [f"  {m['bytes'] / MiB:7.1f} MiB {m['percent']:5.1f}%  {m['line']}" for m in summary["top_lines"]]
    if summary["native_thread_pools"]:
        lines.append("Busiest native thread pools: " + "; ".join(
            f"{p['library']} ({p['mean_on_cpu']:.1f} on the CPU on average, up to {p['max_threads']} threads)"
            for p in summary["native_thread_pools"]))
    if report_path:
        lines.append(f"Report: {report_path}")
    return lines
