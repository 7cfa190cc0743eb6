"""The flame-graph renderer and the system's flame-graph style, checked on
the SVG text with a real XML parser."""

import re
import xml.etree.ElementTree as ET

from conftest import render_flamegraph, svg_frames

SUBTITLE = "\u27f2 Left/right order has no semantic meaning in this graph \u27f2"


def width_of(rect):
    return float(rect["width"].rstrip("%"))


def test_widths_are_proportional_to_counts():
    svg = render_flamegraph(["main;load 300", "main;compute 600", "main;load;parse 100"])
    widths = {title.split(" (")[0]: width_of(rect) for title, rect, _ in svg_frames(svg)}
    assert widths["all"] == 100
    assert widths["main"] == 100
    assert abs(widths["compute"] - 60) < 1e-3
    assert abs(widths["load"] - 40) < 1e-3
    assert abs(widths["parse"] - 10) < 1e-3


def test_titles_carry_count_unit_and_share_and_text_is_escaped():
    svg = render_flamegraph(["a<b>&\"c' 1234", "z 766"], "--count-name", "samples")
    ET.fromstring(svg.encode())
    titles = [title for title, _, _ in svg_frames(svg)]
    assert "a<b>&\"c' (1,234 samples, 61.70%)" in titles


def test_system_style_post_processing():
    lines = ["app.py:3 (main);\u2800;app.py:12 (load);\u2800\u12e4\u12e4\u12e4\u12e4x\u12e4=\u12e4f(a\uff1b\u12e4b) "
             + str(5 << 20)]
    normal = render_flamegraph(lines, "--system", "--post-process", "--title", "Peak tracked memory usage (5.0 MiB)",
                               "--subtitle", SUBTITLE, "--count-name", "MiB")
    reversed_ = render_flamegraph(lines, "--system", "--post-process", "--reversed", "--title",
                                  "Peak tracked memory usage (5.0 MiB)", "--subtitle", SUBTITLE, "--count-name", "MiB")
    for svg in (normal, reversed_):
        ET.fromstring(svg.encode())
        assert SUBTITLE in svg
        assert "__ZEM-SUBTITLE-HERE__" not in svg
        assert "\u12e4" not in svg and "\uff1b" not in svg and "\u2800" not in svg
        # The source line keeps its semicolon and indentation, in one frame.
        assert "\u00a0\u00a0\u00a0\u00a0x\u00a0=\u00a0f(a;\u00a0b) (5.0 MiB, 100.00%)" in svg
        assert "\n" in svg.split("<svg id=\"frames\"")[1]  # pretty printed
    title = lambda svg: ET.fromstring(svg.encode()).find(".//{http://www.w3.org/2000/svg}text[@id='title']").text
    assert title(normal) == "Peak tracked memory usage (5.0 MiB)"
    assert title(reversed_) == "Peak tracked memory usage (5.0 MiB), Reversed"


def test_system_style_drops_frames_narrower_than_two_per_mille():
    lines = ["main;big 10000", "main;tiny 10"]
    titles = [t for t, _, _ in svg_frames(render_flamegraph(lines, "--system", "--title", "t", "--count-name", "x"))]
    assert any(t.startswith("big ") for t in titles)
    assert not any(t.startswith("tiny ") for t in titles)


def test_timeline_contract_flame_chart_attributes_and_closing_tags(tmp_path):
    attributes = tmp_path / "attrs"
    attributes.write_text("\u27a4 CPU \u27a4\tclass=running-frame\n\u29d7 Waiting \u29d7\tclass=waiting-frame\n")
    lines = ["f;\u29d7 Waiting \u29d7 47", "f;g;\u27a4 CPU \u27a4 47", "f;g;\u27a4 CPU \u27a4 47"]
    svg = render_flamegraph(lines, "--flame-chart", "--inverted", "--frame-attributes", attributes,
                            "--background", "252,252,252", "--title", "", "--count-name", "ms")
    assert svg.endswith("</svg></svg>")
    assert 'font-family:"Verdana";' in svg
    frames = svg_frames(svg)
    classes = {title.split(" (")[0]: group.get("class") for title, _, group in frames}
    assert classes["\u27a4 CPU \u27a4"] == "running-frame"
    assert classes["\u29d7 Waiting \u29d7"] == "waiting-frame"
    # Time runs left to right: the last line given (oldest) comes first.
    waiting = [rect for title, rect, _ in frames if title.startswith("\u29d7")][0]
    assert float(waiting["x"].rstrip("%")) > 60
    assert 'fill="rgb(252,252,252)"' in svg


def test_output_is_deterministic():
    lines = [f"main;f{i % 7};g{i % 3} {i + 1}" for i in range(200)]
    assert render_flamegraph(lines, "--diffusion") == render_flamegraph(lines, "--diffusion")
    assert re.search(r'fill="rgb\(\d+,\d+,\d+\)"', render_flamegraph(lines))
