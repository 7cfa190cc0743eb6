"""Timelines true to time: every job has samples however short it is, and
the axis, the timelines and the charts share one time base."""

import json
import re
import xml.etree.ElementTree as ET

import pytest

from conftest import SVG_NS, profile

# The horizontal layout shared by every time-based picture of the page.
AREA_LEFT, AREA_WIDTH = 48, 1140


def page_of(report):
    return (report / "index.html").read_text()


def axis_ticks(report):
    """[(x, label)] of the time axis."""
    svg = (report / "performance/timeline_axis.svg").read_text()
    xs = [float(x) for x in re.findall(r'class="tick" d="M([\d.]+) ', svg)]
    labels = re.findall(r"<text [^>]*>([^<]*)</text>", svg)
    return list(zip(xs, labels))


def timeline_frames(path):
    """[(title, left x, right x)] of a thread timeline, in the page's
    coordinates (the frame area's percentages turned into x)."""
    root = ET.fromstring(path.read_bytes())
    frames = root.find(".//svg:svg[@id='frames']", SVG_NS)
    left, width = float(frames.get("x")), float(frames.get("width"))
    out = []
    for group in frames.findall("svg:g", SVG_NS):
        rect = group.find("svg:rect", SVG_NS)
        x = float(rect.get("x").rstrip("%")) / 100 * width + left
        w = float(rect.get("width").rstrip("%")) / 100 * width
        out.append((group.find("svg:title", SVG_NS).text, x, x + w))
    return out


def total_ms(frames):
    return int(re.search(r"^all \((\d+) ms", frames[0][0]).group(1))


@pytest.mark.parametrize("body", ["pass\n", "import time\nend = time.time() + 0.3\nwhile time.time() < end: pass\n"],
                         ids=["10ms", "0.3s"])
def test_a_short_job_still_has_its_process_and_main_thread_timeline(tmp_path, write_script, body):
    report = tmp_path / "report"
    result = profile(write_script("import os\nprint(os.getpid())\n" + body), report)
    pid = int(result.stdout)
    page = page_of(report)
    assert page.count('<h4 class="timeline-headline">Process ') == 1
    assert re.search(rf"Process {pid}: python3 \S*script\.py'?</h4>", page), page
    assert f"Thread {pid}: MainThread (main thread)</h5>" in page
    # A one-thread pure-Python job has no native-thread chart.
    assert "threads</h5>" not in page
    frames = timeline_frames(report / "performance/thread-1.svg")
    assert frames[0][1] == pytest.approx(AREA_LEFT) and frames[0][2] == pytest.approx(AREA_LEFT + AREA_WIDTH)


def test_the_axis_and_the_timelines_follow_the_real_clock_over_a_minute(tmp_path, write_script):
    script = write_script(
        "import time\n"
        "start = time.monotonic()\n"
        "def until(t):\n"
        "    return time.monotonic() - start < t\n"
        "def first_phase():\n"
        "    while until(20): pass\n"
        "def second_phase():\n"
        "    while until(40): time.sleep(0.01)\n"
        "def third_phase():\n"
        "    while until(60): pass\n"
        "first_phase(); second_phase(); third_phase()\n")
    report = tmp_path / "report"
    profile(script, report, timeout=600)

    ticks = axis_ticks(report)
    assert [x for x, _ in ticks] == pytest.approx([AREA_LEFT + i * AREA_WIDTH / 10 for i in range(11)])
    frames = timeline_frames(report / "performance/thread-1.svg")
    total = total_ms(frames)
    # The job runs the script's minute plus the interpreter's start and exit.
    assert 60_000 <= total <= 60_600, total
    assert ticks[-1][1] == "1m 0s"

    def starts_of(function):
        return [left for title, left, _ in frames if f"({function})" in title and "script.py:" in title]

    def x_of(ms):
        return AREA_LEFT + ms / total * AREA_WIDTH

    # The last sample reaches the end of the axis, and each phase begins
    # where the clock says it did (the job starts shortly before the script).
    assert max(right for _, _, right in frames) == pytest.approx(AREA_LEFT + AREA_WIDTH, abs=0.5)
    for function, second in [("first_phase", 0), ("second_phase", 20), ("third_phase", 40)]:
        first = min(starts_of(function))
        assert abs(first - x_of(second * 1000)) <= 0.01 * AREA_WIDTH, (function, first, x_of(second * 1000))
    page = page_of(report)
    point_ms = int(re.search(r"Each sample is ~(\d+)ms", page).group(1))
    assert 80 <= point_ms <= 120  # 47 ms doubled once past 1000 samples, as the clock runs


def test_native_thread_charts_share_the_time_base(tmp_path, write_script):
    script = write_script(
        "import numpy as np, time\n"
        "m = np.random.default_rng(0).normal(size=(600, 600))\n"
        "time.sleep(0.5)\n"
        "end = time.time() + 1.0\n"
        "while time.time() < end:\n"
        "    m @ m\n")
    report = tmp_path / "report"
    profile(script, report)
    total = total_ms(timeline_frames(report / "performance/thread-1.svg"))
    charts = [json.loads(p.read_text()) for p in sorted(report.glob("performance/nativethreads-*.json"))]
    blas = [c for c in charts if "openblas" in c["shared_library"]]
    assert blas
    times = blas[0]["times_ms"]
    assert times == sorted(times) and times[0] >= 0 and times[-1] == pytest.approx(total, abs=1)
    assert "UNKNOWN" not in [c["shared_library"] for c in charts]
    svg = next(p for p in report.glob("performance/nativethreads-*.svg")
               if json.loads(p.with_suffix(".json").read_text())["shared_library"] == blas[0]["shared_library"])
    xs = [float(pair.split(",")[0]) for line in re.findall(r'points="([^"]*)"', svg.read_text())
          for pair in line.split()]
    assert min(xs) >= AREA_LEFT - 0.01 and max(xs) == pytest.approx(AREA_LEFT + AREA_WIDTH, abs=0.01)


def test_memory_over_time_shows_each_phase_and_the_peak_where_the_flame_graph_has_it(tmp_path, write_script):
    # Three phases of a second each hold 100, 300, then 200 MiB.
    script = write_script(
        "import os, time\n"
        "print(os.getpid())\n"
        "def phase(mib):\n"
        "    held = bytearray(mib << 20)\n"
        "    time.sleep(1)\n"
        "    return held\n"
        "a = phase(100)\n"
        "del a\n"
        "b = phase(300)\n"
        "del b\n"
        "c = phase(200)\n")
    report = tmp_path / "report"
    pid = profile(script, report).stdout.strip()
    series = json.loads((report / "performance/memory-over-time.json").read_text())
    MiB = 1 << 20

    peak = series["peak"]
    title = re.search(r"Peak tracked memory usage \(([0-9.]+) MiB\)", (report / "peak-memory.svg").read_text())
    assert f"{peak['bytes'] / MiB:.1f}" == title.group(1)
    assert 300 * MiB <= peak["bytes"] < 320 * MiB

    n = len(series["times_ms"])
    assert series["times_ms"] == sorted(series["times_ms"])
    assert len(series["tracked_bytes"]) == len(series["resident_bytes"]) == n
    assert series["processes"][pid]["first_point"] == 0
    assert series["processes"][pid]["tracked_bytes"] == series["tracked_bytes"]
    assert all(r > 0 for r in series["resident_bytes"])

    # The plateaus, in order: each point is in the phase whose size it shows.
    def phase_of(bytes_):
        for mib in (100, 300, 200):
            if mib * MiB <= bytes_ < (mib + 20) * MiB:
                return mib
        return None
    phases = [phase_of(b) for b in series["tracked_bytes"]]
    seen = [p for i, p in enumerate(phases) if p is not None and (i == 0 or phases[i - 1] != p)]
    assert seen == [100, 300, 200], phases
    # The peak is marked within the 300 MiB plateau (it may be reached up to
    # one sample before the first point that shows it).
    at = [t for t, p in zip(series["times_ms"], phases) if p == 300]
    step = max(b - a for a, b in zip(series["times_ms"], series["times_ms"][1:]))
    assert at[0] - step <= peak["at_ms"] <= at[-1], (peak, at)
    assert max(series["tracked_bytes"]) <= peak["bytes"]

    page = page_of(report)
    assert page.index('src="performance/memory-over-time.svg"') < page.index('timeline-headline">Process ')
    chart = ET.parse(report / "performance/memory-over-time.svg").getroot()
    assert any("peak 30" in (t.text or "") for t in chart.iter(f"{{{SVG_NS['svg']}}}text"))
