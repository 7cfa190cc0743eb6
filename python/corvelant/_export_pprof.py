"""pprof's profile.proto, gzipped: one profile whose samples carry three
values, on-CPU time, time in any state and memory at the peak, so pprof's
tools pick one with -sample_index (CPU by default)."""

import gzip

from corvelant._export import RUNNING, ExportError, cpu_stacks, memory_stacks, parse_frame, report_summary

SAMPLE_TYPES = (("cpu", "microseconds"), ("wall", "microseconds"), ("inuse_space", "bytes"))


def pprof_profile(report):
    try:
        from corvelant import _pprof_pb2
    except ImportError as error:
        raise ExportError(f"the pprof format needs Python's protobuf package (python3-protobuf): {error}") from None
    profile = _pprof_pb2.Profile()
    strings = {"": 0}
    profile.string_table.append("")

    def string(text):
        if text not in strings:
            strings[text] = len(profile.string_table)
            profile.string_table.append(text)
        return strings[text]

    functions, locations = {}, {}

    def location_of(frame):
        if frame in locations:
            return locations[frame]
        function, file, line = parse_frame(frame)
        key = (function, file)
        if key not in functions:
            entry = profile.function.add(id=len(functions) + 1, name=string(function), system_name=string(function),
                                         filename=string(file))
            functions[key] = entry.id
        location = profile.location.add(id=len(locations) + 1)
        location.line.add(function_id=functions[key], line=line)
        locations[frame] = location.id
        return location.id

    def add(stack, values, label=None):
        sample = profile.sample.add(location_id=[location_of(f) for f in reversed(stack)], value=values)
        if label:
            sample.label.add(key=string("state"), str=string(label))

    for type_, unit in SAMPLE_TYPES:
        profile.sample_type.add(type=string(type_), unit=string(unit))
    for stack, us, state in cpu_stacks(report):
        add(stack, [us if state == RUNNING else 0, us, 0], state)
    for stack, nbytes in memory_stacks(report):
        add(stack, [0, 0, nbytes])
    summary = report_summary(report)
    wall = summary.get("wall_seconds")
    if isinstance(wall, (int, float)):
        profile.duration_nanos = int(wall * 1e9)
    profile.period_type.type = string("cpu")
    profile.period_type.unit = string("microseconds")
    profile.default_sample_type = string("cpu")
    if summary.get("job_id"):
        profile.comment.append(string(f"job {summary['job_id']}"))
    return profile


def write_pprof(report, output):
    data = pprof_profile(report).SerializeToString()
    with open(output, "wb") as f:
        f.write(gzip.compress(data))
