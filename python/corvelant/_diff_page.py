"""The differential flame graph page of ``corvelant compare --html``: memory
at the peak and CPU time of two runs in one graph each, every frame as wide
as the two runs' mean and coloured by how much it grew (red) or shrank
(blue). One self-contained file: it works offline, like the report."""

import html
import json
import os

from corvelant._compare import key_file
from corvelant._export import parse_frame
from corvelant._summary import folded, load

_CPU_FRAME = "\u27a4 CPU \u27a4"
# Frames below this share of the larger run are left out: they would be
# thinner than a pixel and only make the page heavy.
_SMALLEST_SHARE = 0.0005


def _stacks(files, graph):
    """(frames, value) of one graph of one run: memory bytes at the peak, or
    on-CPU microseconds (the state frame dropped)."""
    if graph == "memory":
        yield from folded(files.get("peak-memory.prof", ""))
        return
    for frames, count in folded(files.get("performance.prof", "")):
        if frames and frames[-1] == _CPU_FRAME:
            yield frames[:-1], count


def _frame_key(frame, root):
    """Frames are compared by function, not line: an edit moves every line
    below it, but a function stays itself."""
    function, file, _ = parse_frame(frame)
    return f"{function} ({key_file(file, root)})" if file else function


def _tree(base_run, new_run, graph):
    root = {"n": "all", "b": 0, "w": 0, "c": {}}
    for side, run in (("b", base_run), ("w", new_run)):
        for frames, value in _stacks(load(run["folder"]), graph):
            node = root
            node[side] += value
            for frame in frames:
                key = _frame_key(frame, run["root"])
                node = node["c"].setdefault(key, {"n": key, "b": 0, "w": 0, "c": {}})
                node[side] += value
    smallest = max(root["b"], root["w"]) * _SMALLEST_SHARE

    def finish(node):
        children = [finish(c) for c in node["c"].values() if max(c["b"], c["w"]) >= smallest]
        children.sort(key=lambda c: -(c["b"] + c["w"]))
        return {"n": node["n"], "b": node["b"], "w": node["w"], "c": children}

    return finish(root)


def diff_document(base_run, new_run):
    """Both graphs' trees, from the two runs' folded stacks."""
    return {"memory": _tree(base_run, new_run, "memory"), "cpu": _tree(base_run, new_run, "cpu")}


def _figures_table(comparison):
    from corvelant._compare import headline_rows

    rows = "".join("<tr>" + "".join(f"<td>{html.escape(text)}</td>" for text in row) + "</tr>"
                   for row in headline_rows(comparison))
    return ("<table class=\"figures\"><tr><th></th><th>base</th><th>new</th><th colspan=\"2\">change</th></tr>"
            + rows + "</table>")


def write_diff_page(path, comparison, base_run, new_run):
    document = diff_document(base_run, new_run)
    data = json.dumps(document, separators=(",", ":")).replace("</", "<\\/")
    page = _PAGE.replace("{{base}}", html.escape(str(comparison["base"]))) \
                .replace("{{new}}", html.escape(str(comparison["new"]))) \
                .replace("{{figures}}", _figures_table(comparison)) \
                .replace("{{data}}", data)
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)


_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvelant: what changed between two runs</title>
<style>
body { font-family: 'Helvetica Neue', Helvetica, Arial, sans-serif; margin: 1.5rem; color: #222; }
h1 { font-size: 1.5rem; } h2 { font-size: 1.2rem; margin-top: 2rem; }
code { background: #f3f3f3; padding: 0 .2em; }
.legend span { display: inline-block; padding: 0 .6em; margin-right: .3em; border-radius: 2px; }
.graph { position: relative; width: 100%; overflow: hidden; border: 1px solid #ddd; background: #fcfcfc; }
.frame { position: absolute; height: 19px; box-sizing: border-box; border: 1px solid #fcfcfc;
         font: 12px monospace; line-height: 17px; padding-left: 3px; white-space: nowrap; overflow: hidden;
         text-overflow: ellipsis; cursor: pointer; }
.frame:hover { border-color: #222; }
.detail { font: 13px monospace; min-height: 1.4em; margin: .4em 0; white-space: pre-wrap; }
.figures { border-collapse: collapse; margin: 1rem 0; }
.figures th, .figures td { padding: .2rem .8rem; text-align: right; border-bottom: 1px solid #eee; }
.figures td:first-child { text-align: left; font-weight: bold; }
</style></head><body>
<h1>What changed between two runs</h1>
<p>Base: <code>{{base}}</code><br>New: <code>{{new}}</code></p>
{{figures}}
<p class="legend">Each frame is as wide as the mean of the two runs; its colour says how it changed:
<span style="background:#e8473c;color:#fff">grew</span><span style="background:#f4b3a8">grew a little</span>
<span style="background:#ddd">unchanged</span><span style="background:#a9c4ef">shrank a little</span>
<span style="background:#3a78d8;color:#fff">shrank</span>. Click a frame to zoom in, the top frame to zoom out.</p>
<h2>Memory at the peak</h2>
<div class="detail" id="memory-detail"></div><div class="graph" id="memory"></div>
<h2>CPU time</h2>
<div class="detail" id="cpu-detail"></div><div class="graph" id="cpu"></div>
<script type="application/json" id="diff-data">{{data}}</script>
<script>
(function () {
  var data = JSON.parse(document.getElementById("diff-data").textContent);
  var ROW = 19;
  function size(v) { return (v / 1048576).toFixed(1) + " MiB"; }
  function secs(v) { return (v / 1e6).toFixed(2) + " s"; }
  function colour(n) {
    var most = Math.max(n.b, n.w);
    var d = most ? (n.w - n.b) / most : 0;
    if (Math.abs(d) < 0.05) return "#ddd";
    var t = Math.min(1, Math.abs(d));
    var from = [240, 225, 222], to = d > 0 ? [232, 71, 60] : [58, 120, 216];
    if (d < 0) from = [222, 228, 240];
    var c = from.map(function (f, i) { return Math.round(f + (to[i] - f) * t); });
    return "rgb(" + c.join(",") + ")";
  }
  function describe(n, shown) {
    var change = n.w - n.b, sign = change >= 0 ? "+" : "-";
    var rel = n.b ? " (" + (change >= 0 ? "+" : "") + (100 * change / n.b).toFixed(1) + "%)" :
      (n.w ? " (new)" : "");
    if (!n.w && n.b) rel = " (vanished)";
    return n.n + "\\n" + shown(n.b) + " \\u2192 " + shown(n.w) + "   " + sign + shown(Math.abs(change)) + rel;
  }
  function depth(n) {
    var d = 0;
    n.c.forEach(function (c) { d = Math.max(d, depth(c)); });
    return d + 1;
  }
  function draw(id, shown) {
    var box = document.getElementById(id), detail = document.getElementById(id + "-detail");
    var root = data[id], focus = root;
    function render() {
      box.textContent = "";
      var rows = depth(focus), total = (focus.b + focus.w) || 1;
      box.style.height = rows * ROW + "px";
      function place(n, x, level, width) {
        if (width < 0.05) return;
        var div = document.createElement("div");
        div.className = "frame";
        div.style.left = x + "%";
        div.style.width = width + "%";
        div.style.top = level * ROW + "px";
        div.style.background = colour(n);
        div.textContent = n.n;
        div.title = describe(n, shown);
        div.onmouseenter = function () { detail.textContent = describe(n, shown); };
        div.onclick = function () { focus = n === focus ? root : n; render(); };
        box.appendChild(div);
        var offset = x;
        n.c.forEach(function (c) {
          var w = width * (c.b + c.w) / ((n.b + n.w) || 1);
          place(c, offset, level + 1, w);
          offset += w;
        });
      }
      place(focus, 0, 0, 100);
      detail.textContent = describe(focus, shown);
    }
    if (!root.b && !root.w) { box.textContent = "No data in either run."; return; }
    render();
  }
  draw("memory", size);
  draw("cpu", secs);
})();
</script>
</body></html>
"""
