"""Limits a run, a comparison or a test is held to: memory sizes ("2GiB",
"200 MiB"), durations ("2 s", "500ms", "1.5min") and growths ("10%"), and
the check of a report's figures against them."""

MiB = 1 << 20

_SIZE_UNITS = {
    "": 1, "b": 1,
    "k": 1 << 10, "kib": 1 << 10, "kb": 1000,
    "m": 1 << 20, "mib": 1 << 20, "mb": 1000 ** 2,
    "g": 1 << 30, "gib": 1 << 30, "gb": 1000 ** 3,
    "t": 1 << 40, "tib": 1 << 40, "tb": 1000 ** 4,
}
_TIME_UNITS = {"": 1.0, "s": 1.0, "sec": 1.0, "ms": 1e-3, "min": 60.0, "m": 60.0, "h": 3600.0}
_NUMBER = r"^\s*(\d+(?:\.\d*)?|\.\d+)\s*([a-zA-Z%]*)\s*$"


def _split(text, what):
    import re  # not at the top: every profiled run's launcher imports this module

    match = re.match(_NUMBER, str(text))
    if not match:
        raise ValueError(f"{what} {text!r} is not a number with an optional unit")
    return float(match.group(1)), match.group(2).lower()


def parse_size(text):
    """Bytes from "2GiB", "200 MiB", "1.5 GB", "4096" (binary units for K, M, G)."""
    if isinstance(text, (int, float)) and not isinstance(text, bool):
        return int(text)
    value, unit = _split(text, "size")
    if unit not in _SIZE_UNITS:
        raise ValueError(f"size {text!r}: unknown unit {unit!r} (B, KiB, MiB, GiB, TiB, KB, MB, GB, TB)")
    return int(value * _SIZE_UNITS[unit])


def parse_seconds(text):
    """Seconds from "2 s", "500ms", "1.5min", "2" (seconds)."""
    if isinstance(text, (int, float)) and not isinstance(text, bool):
        return float(text)
    value, unit = _split(text, "duration")
    if unit not in _TIME_UNITS:
        raise ValueError(f"duration {text!r}: unknown unit {unit!r} (ms, s, min, h)")
    return value * _TIME_UNITS[unit]


def parse_growth(text):
    """A growth limit as a fraction: "10%" is 0.1, "0.1" too."""
    value, unit = _split(text, "growth")
    if unit == "%":
        return value / 100.0
    if unit:
        raise ValueError(f"growth {text!r}: give a percentage such as 10%")
    return value


def parse_limits(peak=None, cpu=None, wall=None):
    """The absolute limits a user gave, as the texts or numbers they gave
    them, in bytes and seconds; None where none was given."""
    given = {"peak": (peak, parse_size), "cpu": (cpu, parse_seconds), "wall": (wall, parse_seconds)}
    return {name: parse(value) if value is not None else None for name, (value, parse) in given.items()}


def format_size(nbytes):
    return f"{nbytes / MiB:.1f} MiB"


def format_seconds(seconds):
    return f"{seconds:.2f} s"


# The figures a limit can hold: summary key, how it is shown, what it is called.
FIGURES = {
    "peak": ("peak_bytes", format_size, "peak memory"),
    "cpu": ("cpu_seconds", format_seconds, "CPU time"),
    "wall": ("wall_seconds", format_seconds, "wall time"),
}


# How `corvelant run` hands its limits to the job's end.
LIMIT_VARIABLES = {"peak": "CORVELANT_MAX_PEAK", "cpu": "CORVELANT_MAX_CPU", "wall": "CORVELANT_MAX_WALL"}
# The status of a run that succeeded but broke its limits.
LIMIT_EXIT_STATUS = 3


def limits_from_environment(environ):
    """The limits `corvelant run` was given (bytes and seconds)."""
    limits = {}
    for name, variable in LIMIT_VARIABLES.items():
        try:
            limits[name] = float(environ[variable]) if variable in environ else None
        except ValueError:
            limits[name] = None
    return limits


def exceeded_limits(summary, limits):
    """The texts of the limits a summary exceeds; `limits` maps "peak",
    "cpu" and "wall" to bytes and seconds (None for no limit)."""
    broken = []
    for name, limit in limits.items():
        if limit is None:
            continue
        key, shown, called = FIGURES[name]
        value = summary.get(key) or 0
        if value > limit:
            broken.append(f"{called} {shown(value)} is over the limit of {shown(limit)}")
    return broken


def top_entries_text(summary, count=3):
    """"the lines that held most at the peak: ...; the functions that used
    most CPU: ..." from a summary, for a failure's explanation."""
    parts = []
    lines = summary.get("top_lines") or []
    if lines:
        parts.append("the lines that held most at the peak: " + ", ".join(
            f"{row['line']} {format_size(row['bytes'])}" for row in lines[:count]))
    functions = summary.get("top_functions") or []
    if functions:
        parts.append("the functions that used most CPU: " + ", ".join(
            f"{row['function']} {format_seconds(row['seconds'])}" for row in functions[:count]))
    return "; ".join(parts)
