"""The speedscope file format: one sampled profile of CPU time and one of
memory at the peak, sharing one frame table."""

import json

from corvelant._export import RUNNING, cpu_stacks, exporter_name, memory_stacks, parse_frame, report_summary

SCHEMA_URL = "https://www.speedscope.app/file-format-schema.json"


def speedscope_document(report):
    frames, index = [], {}

    def frame_of(text):
        if text not in index:
            function, file, line = parse_frame(text)
            frame = {"name": function}
            if file:
                frame["file"], frame["line"] = file, line
            index[text] = len(frames)
            frames.append(frame)
        return index[text]

    def profile(name, unit, stacks):
        samples, weights = [], []
        for stack, value in stacks:
            samples.append([frame_of(f) for f in stack])
            weights.append(value)
        return {"type": "sampled", "name": name, "unit": unit, "startValue": 0, "endValue": sum(weights),
                "samples": samples, "weights": weights}

    summary = report_summary(report)
    return {
        "$schema": SCHEMA_URL,
        "shared": {"frames": frames},
        "profiles": [
            profile("CPU time", "microseconds",
                    ((stack, us) for stack, us, state in cpu_stacks(report) if state == RUNNING)),
            profile("Memory at the peak", "bytes", memory_stacks(report)),
        ],
        "name": str(summary.get("job_id") or "Corvelant report"),
        "activeProfileIndex": 0,
        "exporter": exporter_name(),
    }


def write_speedscope(report, output):
    with open(output, "w", encoding="utf-8") as f:
        json.dump(speedscope_document(report), f, separators=(",", ":"))
