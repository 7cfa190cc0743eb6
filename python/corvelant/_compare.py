"""``corvelant compare BASE NEW``: what changed between two runs of a job
(the headline figures, the user's functions by CPU time and lines by memory
at the peak), and the gate that fails a CI step when a run grew too much."""

import json
import os
import sys

from corvelant._limits import FIGURES, MiB, exceeded_limits, format_seconds, format_size
from corvelant._summary import shown_file

# Growth smaller than this never fails a relative gate: a run's CPU time
# varies by a few hundredths of a second whatever the change, and the peak
# by the allocators' rounding.
NOISE_FLOOR = {"peak_bytes": 1 * MiB, "cpu_seconds": 0.1, "wall_seconds": 0.1}

HEADLINE = (
    ("wall_seconds", "Wall time", format_seconds),
    ("cpu_seconds", "CPU time", format_seconds),
    ("peak_bytes", "Peak memory", format_size),
    ("reserved_bytes", "OpenBLAS reserved", format_size),
)


class CompareError(Exception):
    """A run that cannot be compared: no report there, or a damaged one."""


def load_run(path):
    """The figures and tables of one run, from a report folder or its
    summary.json; its folder is kept for the flame graphs."""
    summary_path = os.path.join(path, "summary.json") if os.path.isdir(path) else path
    try:
        with open(summary_path, encoding="utf-8") as f:
            summary = json.load(f)
    except FileNotFoundError:
        raise CompareError(f"{path} holds no report (no summary.json)") from None
    except (OSError, ValueError) as error:
        raise CompareError(f"{summary_path} cannot be read: {error}") from None
    if not isinstance(summary, dict):
        raise CompareError(f"{summary_path} is not a report summary")
    tables = summary.get("tables") if isinstance(summary.get("tables"), dict) else {}
    functions, lines = _rows(tables.get("functions"), "seconds"), _rows(tables.get("lines"), "bytes")
    root = code_root(functions + lines)
    return {
        "path": path,
        "folder": os.path.dirname(os.path.abspath(summary_path)),
        "root": root,
        "figures": {key: _number(summary.get(key)) for key, _, _ in HEADLINE},
        "functions": _keyed(functions, root),
        "lines": _keyed(lines, root),
    }


def code_root(rows):
    """The folder all of a run's own files share (None when unknown), so
    that runs of the same code checked out in two places still match."""
    folders = [os.path.dirname(r["file"]) for r in rows if os.path.isabs(r["file"])]
    try:
        return os.path.commonpath(folders) if folders else None
    except ValueError:
        return None


def key_file(path, root):
    """A file as both runs name it: below the run's code root, relative to
    it; in an installed package, from the package's own folder on."""
    if root and os.path.isabs(path) and (path + os.sep).startswith(root.rstrip(os.sep) + os.sep):
        return os.path.relpath(path, root)
    for marker in ("site-packages/", "dist-packages/"):
        if marker in path:
            return path.split(marker, 1)[1]
    return path


def _keyed(rows, root):
    for row in rows:
        row["key_file"] = key_file(row["file"], root)
    return rows


def _number(value):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0.0


def _rows(rows, value_key):
    kept = []
    for row in rows if isinstance(rows, list) else []:
        if isinstance(row, dict) and isinstance(row.get("function"), str):
            kept.append({"function": row["function"], "file": str(row.get("file") or ""),
                         "line": int(_number(row.get("line"))), "value": _number(row.get(value_key))})
    return kept


def _change(base, new):
    change = new - base
    return {"base": base, "new": new, "change": change, "relative": change / base if base else None}


def _match(base_rows, new_rows, exact, loose):
    """Pairs the rows of two runs: first by their exact key, then what is
    left by a looser one where it is unique on both sides (a function whose
    definition moved down, a line that moved with the code above it)."""
    pairs, base_left, new_left = [], list(base_rows), []
    by_exact = {}
    for row in base_left:
        by_exact.setdefault(exact(row), []).append(row)
    for row in new_rows:
        twins = by_exact.get(exact(row))
        if twins:
            match = twins.pop(0)
            base_left.remove(match)
            pairs.append((match, row))
        else:
            new_left.append(row)

    def unique(rows):
        seen = {}
        for row in rows:
            seen.setdefault(loose(row), []).append(row)
        return {key: group[0] for key, group in seen.items() if len(group) == 1}

    base_unique, new_unique = unique(base_left), unique(new_left)
    for key, row in new_unique.items():
        if key in base_unique:
            match = base_unique[key]
            base_left.remove(match)
            new_left.remove(row)
            pairs.append((match, row))
    pairs += [(row, None) for row in base_left]
    pairs += [(None, row) for row in new_left]
    return pairs


def _entries(base_rows, new_rows, exact, loose):
    entries = []
    for base, new in _match(base_rows, new_rows, exact, loose):
        shown = new or base
        entry = {"function": shown["function"], "file": shown["file"], "line": shown["line"],
                 "status": "new" if base is None else "vanished" if new is None else "changed"}
        entry.update(_change(base["value"] if base else 0.0, new["value"] if new else 0.0))
        entries.append(entry)
    entries.sort(key=lambda e: (-abs(e["change"]), e["file"], e["line"], e["function"]))
    return entries


def _own_name(function):
    # A method's name without its class: reports written before functions
    # were shown with their classes still match.
    return function.rsplit(".", 1)[-1]


def compare(base, new):
    """The comparison of two loaded runs, ready for JSON."""
    return {
        "base": base["path"],
        "new": new["path"],
        "figures": {key: _change(base["figures"][key], new["figures"][key]) for key, _, _ in HEADLINE},
        "functions": _entries(base["functions"], new["functions"],
                              exact=lambda r: (r["key_file"], r["function"], r["line"]),
                              loose=lambda r: (r["key_file"], _own_name(r["function"]))),
        "lines": _entries(base["lines"], new["lines"],
                          exact=lambda r: (r["key_file"], r["line"], r["function"]),
                          loose=lambda r: (r["key_file"], _own_name(r["function"]))),
    }


# ---- the gate ----

def gate(comparison, growth_limits, absolute_limits):
    """The texts of every limit NEW breaks. `growth_limits` maps "peak",
    "cpu", "wall" to a fraction (0.1 for 10 %); `absolute_limits` to bytes
    or seconds; None is no limit."""
    failures = []
    for name, (key, shown, called) in FIGURES.items():
        figure = comparison["figures"][key]
        growth = growth_limits.get(name)
        if growth is None or figure["change"] <= NOISE_FLOOR[key]:
            continue
        grew = figure["change"] / figure["base"] if figure["base"] else float("inf")
        if grew > growth:
            relative = f"{100 * grew:.1f}%" if figure["base"] else "from nothing"
            failures.append(f"{called} grew {relative} ({shown(figure['base'])} \u2192 {shown(figure['new'])}), "
                            f"over the limit of {100 * growth:g}%")
    new = {key: figure["new"] for key, figure in comparison["figures"].items()}
    return failures + exceeded_limits(new, absolute_limits)


def _entry_name(entry, kind):
    where = f"{shown_file(entry['file'])}:{entry['line']}"
    return f"{where} ({entry['function']})" if kind == "lines" else f"{entry['function']} ({where})"


def _shown_change(entry, kind):
    shown = format_size if kind == "lines" else format_seconds
    sign = "+" if entry["change"] >= 0 else "-"
    text = f"{sign}{shown(abs(entry['change']))}"
    if entry["status"] != "changed":
        return f"{text} ({entry['status']})"
    return f"{text} ({100 * entry['relative']:+.0f}%)" if entry["relative"] is not None else text


def explain(comparison, failures, count=3):
    """One paragraph: which limits NEW broke and what grew most."""
    text = "The new run breaks its limits: " + "; ".join(failures) + "."
    for kind, called in (("lines", "Lines whose memory at the peak grew most"),
                         ("functions", "Functions whose CPU time grew most")):
        grown = [e for e in comparison[kind] if e["change"] > 0][:count]
        if grown:
            text += f" {called}: " + ", ".join(
                f"{_entry_name(e, kind)} {_shown_change(e, kind)}" for e in grown) + "."
    return text


# ---- the text form ----

def _relative_text(change):
    if change["relative"] is None:
        return "new" if change["new"] else ""
    return f"{100 * change['relative']:+.1f}%"


def headline_rows(comparison):
    """(figure, base, new, change, relative) texts of the headline figures."""
    for key, called, shown in HEADLINE:
        figure = comparison["figures"][key]
        if key == "reserved_bytes" and not figure["base"] and not figure["new"]:
            continue
        sign = "+" if figure["change"] >= 0 else "-"
        yield (called, shown(figure["base"]), shown(figure["new"]), sign + shown(abs(figure["change"])),
               _relative_text(figure))


def format_comparison(comparison, top=10):
    """The comparison as lines of text."""
    lines = [f"Base: {comparison['base']}", f"New:  {comparison['new']}",
             f"  {'':<18} {'base':>12} {'new':>12} {'change':>13}"]
    for called, base, new, change, relative in headline_rows(comparison):
        lines.append(f"  {called:<18} {base:>12} {new:>12} {change:>13} {relative}".rstrip())
    for kind, called in (("functions", "Your functions whose CPU time changed most (with all they call):"),
                         ("lines", "Your lines whose memory at the peak changed most:")):
        changed = [e for e in comparison[kind] if e["change"]][:top]
        if not changed:
            continue
        lines.append(called)
        shown = format_size if kind == "lines" else format_seconds
        for e in changed:
            sign = "+" if e["change"] >= 0 else "-"
            status = e["status"] if e["status"] != "changed" else _relative_text(e)
            lines.append(f"  {sign + shown(abs(e['change'])):>12} {status:>9}  {_entry_name(e, kind)}  "
                         f"({shown(e['base'])} \u2192 {shown(e['new'])})")
    return lines


def compare_command(options, program):
    from corvelant._limits import parse_growth, parse_limits

    try:
        growth = {"peak": options.max_peak_growth, "cpu": options.max_cpu_growth, "wall": options.max_wall_growth}
        growth = {k: parse_growth(v) if v is not None else None for k, v in growth.items()}
        absolute = parse_limits(options.max_peak, options.max_cpu, options.max_wall)
        base, new = load_run(options.base), load_run(options.new)
    except (ValueError, CompareError) as error:
        print(f"{program} compare: {error}", file=sys.stderr)
        return 2
    comparison = compare(base, new)
    failures = gate(comparison, growth, absolute)
    comparison["gate"] = {"passed": not failures, "failures": failures}
    if options.html:
        from corvelant._diff_page import write_diff_page
        try:
            write_diff_page(options.html, comparison, base, new)
        except OSError as error:
            print(f"{program} compare: cannot write {options.html}: {error}", file=sys.stderr)
            return 2
    if options.json:
        print(json.dumps(comparison, indent=2))
    else:
        print("\n".join(format_comparison(comparison, top=options.top)))
        if options.html:
            print(f"Differential flame graphs: {os.path.abspath(options.html)}")
    if failures:
        print(explain(comparison, failures), file=sys.stderr)
        return 1
    return 0
