"""``corvelant export``: a report's profiles in the formats other viewers
read. Each exporter works from the report folder's own files, so a report
unpacked from an archive exports the same."""

import json
import os
import sys

from corvelant import __version__
from corvelant._summary import FRAME, folded

STATE_FRAMES = {"\u27a4 CPU \u27a4": "CPU", "\u25f7 Waiting \u25f7": "Waiting",
                "\u29d7 Uninterruptible wait \u29d7": "Uninterruptible wait", "? Other ?": "Other",
                "\u21c4 Waiting for a CPU \u21c4": "Waiting for a CPU"}
RUNNING = "CPU"

DEFAULT_NAMES = {"speedscope": "profile.speedscope.json", "pprof": "profile.pb.gz", "chrome-trace": "trace.json"}


class ExportError(Exception):
    """The report lacks what the format needs."""


def parse_frame(text):
    """(function, file, line) of a folded-stack frame; frames of our own
    ("[No Python stack]", a worker's heading) are a name alone."""
    match = FRAME.match(text)
    if not match:
        return text, "", 0
    return match["function"], match["file"], int(match["line"])


def report_folded(report, name):
    """(frames, value) per line of one of the report's folded-stack files."""
    path = os.path.join(report, name)
    if not os.path.isfile(path):
        return
    with open(path, encoding="utf-8", errors="replace") as f:
        yield from folded(f.read())


def cpu_stacks(report):
    """(frames, microseconds, state) of the runtime profile, the state
    frame taken off."""
    for frames, value in report_folded(report, "performance.prof"):
        state = STATE_FRAMES.get(frames[-1])
        if state is not None:
            yield frames[:-1], value, state


def memory_stacks(report):
    """(frames, bytes) of memory at the peak."""
    yield from report_folded(report, "peak-memory.prof")


def report_summary(report):
    try:
        with open(os.path.join(report, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
    except (OSError, ValueError):
        return {}
    return summary if isinstance(summary, dict) else {}


def exporter_name():
    return f"Corvelant {__version__}"


def export_command(options, program):
    report = options.report
    if not os.path.isdir(report) or not os.path.isfile(os.path.join(report, "performance.prof")):
        print(f"{program} export: {report} holds no report", file=sys.stderr)
        return 2
    if options.format == "speedscope":
        from corvelant._export_speedscope import write_speedscope as write
    elif options.format == "pprof":
        from corvelant._export_pprof import write_pprof as write
    else:
        from corvelant._export_trace import write_chrome_trace as write
    output = options.output or os.path.join(report, DEFAULT_NAMES[options.format])
    try:
        write(report, output)
    except ExportError as error:
        print(f"{program} export: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"{program} export: cannot write {output}: {error}", file=sys.stderr)
        return 2
    print(f"Wrote {os.path.abspath(output)}")
    return 0
