// The report page's views: the timelines (memory over time, native thread
// pools and every thread's call stack and state, on one time axis), drawn
// from performance/timelines.js, and the flame graphs, loaded when opened.
//
// Timelines are drawn on canvases, only the part of time in the window and
// only for what is on screen; zooming stretches time, never heights or text.
(function () {
  "use strict";

  var data = window.corvelantTimelines || null;
  var ROW = 17, BAND = 8, FONT = "11px monospace", CHART_HEIGHT = 150, MARGIN_LEFT = 56, MAX_ROWS = 24;
  var STATE_COLORS = ["#4a6fe3", "#f0a050", "#c8641e", "#b0b0b0", "#d6338a"];
  var view = {start: 0, end: 1};  // the time window, ms
  var tracks = [];                 // every canvas drawn against time
  var tooltip = document.getElementById("timelineTooltip");

  // ---- time axis -------------------------------------------------------
  function niceStep(span, most) {
    var raw = span / most, power = Math.pow(10, Math.floor(Math.log10(raw)));
    var steps = [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) if (steps[i] * power >= raw) return steps[i] * power;
    return 10 * power;
  }

  function timeLabel(ms, step) {
    if (step < 1000) return (ms < 1000 ? ms.toFixed(step < 1 ? 1 : 0) + " ms" : (ms / 1000).toFixed(3) + " s");
    if (ms < 60000 || step < 1000 * 60 && ms < 600000) return (ms / 1000).toFixed(step % 1000 ? 1 : 0) + " s";
    var minutes = Math.floor(ms / 60000), seconds = Math.round((ms % 60000) / 1000);
    if (seconds === 60) { minutes += 1; seconds = 0; }
    if (minutes >= 60) return Math.floor(minutes / 60) + "h " + (minutes % 60) + "m";
    return minutes + "m " + (seconds < 10 ? "0" : "") + seconds + "s";
  }

  // Round ticks across the window: at least four, at most a dozen.
  function ticks(width) {
    var span = view.end - view.start, most = Math.max(4, Math.min(12, Math.floor(width / 90)));
    var step = niceStep(span, most), out = [];
    for (var t = Math.ceil(view.start / step) * step; t <= view.end + 1e-9; t += step) out.push(t);
    if (out.length < 4) {
      step = step / 2;
      out = [];
      for (var u = Math.ceil(view.start / step) * step; u <= view.end + 1e-9; u += step) out.push(u);
    }
    return {step: step, values: out};
  }

  // ---- canvases --------------------------------------------------------
  function sized(canvas, height) {
    var ratio = window.devicePixelRatio || 1, width = canvas.clientWidth;
    canvas.style.height = height + "px";
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    var g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = FONT;
    g.textBaseline = "middle";
    return {g: g, width: width, height: height};
  }

  function xOf(ms, area) { return area.left + (ms - view.start) / (view.end - view.start) * area.width; }
  function msOf(x, area) { return view.start + (x - area.left) / area.width * (view.end - view.start); }

  function plotArea(width) { return {left: MARGIN_LEFT, width: Math.max(10, width - MARGIN_LEFT - 8)}; }

  function drawAxis() {
    var canvas = document.getElementById("timeAxis");
    if (!canvas || !data) return;
    var c = sized(canvas, 28), area = plotArea(c.width), t = ticks(area.width);
    c.g.strokeStyle = "#000";
    c.g.fillStyle = "#000";
    c.g.beginPath();
    c.g.moveTo(area.left, 22.5);
    c.g.lineTo(area.left + area.width, 22.5);
    c.g.stroke();
    c.g.textAlign = "center";
    t.values.forEach(function (value) {
      var x = Math.round(xOf(value, area)) + 0.5;
      c.g.beginPath();
      c.g.moveTo(x, 16);
      c.g.lineTo(x, 27);
      c.g.stroke();
      c.g.fillText(timeLabel(value, t.step), Math.min(Math.max(x, area.left + 20), area.left + area.width - 20), 8);
    });
    canvas.setAttribute("data-ticks", t.values.map(function (v) { return timeLabel(v, t.step); }).join("|"));
  }

  // ---- charts (memory over time, native thread pools) -------------------
  function niceMax(value) {
    if (value <= 0) return 1;
    var step = niceStep(value, 4);
    return Math.ceil(value / step) * step;
  }

  function chart(parent, title, series, times, unit, marker, whole) {
    var heading = document.createElement("h5");
    heading.className = "timeline-headline";
    heading.textContent = title;
    parent.appendChild(heading);
    var canvas = document.createElement("canvas");
    canvas.className = "track chart";
    parent.appendChild(canvas);
    var legend = document.createElement("div");
    legend.className = "legend";
    series.forEach(function (s) {
      var item = document.createElement("span");
      var swatch = document.createElement("i");
      swatch.style.background = s.color;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(s.label));
      legend.appendChild(item);
    });
    parent.appendChild(legend);
    var top = 0;
    series.forEach(function (s) { s.values.forEach(function (v) { if (v > top) top = v; }); });
    if (marker && marker.value > top) top = marker.value;
    top = whole ? Math.max(1, Math.ceil(top)) : niceMax(top);
    // A pool of one or two threads needs no full-height chart to be read.
    var chartHeight = whole ? Math.min(CHART_HEIGHT, 40 + 22 * top) : CHART_HEIGHT;
    var track = {
      canvas: canvas, kind: "chart",
      draw: function () {
        var c = sized(canvas, chartHeight), area = plotArea(c.width), g = c.g;
        var bottom = chartHeight - 6, height = chartHeight - 14;
        var y = function (v) { return bottom - v / top * height; };
        g.strokeStyle = "#ddd";
        g.fillStyle = "#333";
        g.textAlign = "right";
        var step = whole ? Math.max(1, Math.ceil(niceStep(top, 4))) : niceStep(top, 4);
        for (var v = 0; v <= top + 1e-9; v += step) {
          var yy = Math.round(y(v)) + 0.5;
          g.beginPath();
          g.moveTo(area.left, yy);
          g.lineTo(area.left + area.width, yy);
          g.stroke();
          g.fillText(unit(v), area.left - 4, yy);
        }
        g.save();
        g.beginPath();
        g.rect(area.left, 0, area.width, chartHeight);
        g.clip();
        series.forEach(function (s) {
          g.strokeStyle = s.color;
          g.lineWidth = s.width || 1.5;
          g.beginPath();
          var started = false;
          for (var i = 0; i < s.values.length; i++) {
            var t = times[i + (s.offset || 0)];
            if (t === undefined) continue;
            var px = xOf(t, area), py = y(s.values[i]);
            if (!started) { g.moveTo(px, py); started = true; } else if (s.steps) { g.lineTo(px, g.lastY); g.lineTo(px, py); }
            else g.lineTo(px, py);
            g.lastY = py;
          }
          g.stroke();
        });
        // Zoomed away from the peak, the chart does not name it.
        if (marker && marker.time >= view.start && marker.time <= view.end) {
          g.fillStyle = marker.color;
          g.beginPath();
          g.arc(xOf(marker.time, area), y(marker.value), 4, 0, 2 * Math.PI);
          g.fill();
          g.textAlign = "left";
          g.fillText(marker.label, Math.min(xOf(marker.time, area) + 6, area.left + area.width - 160), y(marker.value) - 8);
        }
        g.restore();
        g.lineWidth = 1;
      },
      hover: function (x) {
        var area = plotArea(canvas.clientWidth), t = msOf(x, area), best = 0;
        for (var i = 1; i < times.length; i++) if (Math.abs(times[i] - t) < Math.abs(times[best] - t)) best = i;
        var lines = [timeLabel(times[best] || 0, 1)];
        series.forEach(function (s) {
          var v = s.values[best - (s.offset || 0)];
          if (v !== undefined) lines.push(s.label + ": " + unit(v));
        });
        return lines.join("\n");
      }
    };
    tracks.push(track);
  }

  function mib(bytes) { return bytes / 1048576; }
  function mibText(v) { return (v >= 100 ? v.toFixed(0) : v.toFixed(1)) + " MiB"; }

  var PROCESS_COLORS = ["#e6194b", "#3cb44b", "#4363d8", "#f58231", "#911eb4", "#42d4f4", "#f032e6", "#9a6324"];

  function memoryChart(parent) {
    var memory = data.memory;
    if (!memory || !memory.times_ms || !memory.times_ms.length) return;
    var series = [
      {label: "Resident, all processes", color: "#888", values: memory.resident_bytes.map(mib)},
      {label: "Tracked, all processes", color: "#c8281e", width: 2.5, values: memory.tracked_bytes.map(mib)}];
    var pids = Object.keys(memory.processes || {});
    if (pids.length > 1) {
      pids.forEach(function (pid, i) {
        var p = memory.processes[pid], own = 0;
        p.tracked_bytes.forEach(function (b) { if (b > own) own = b; });
        series.push({label: titleOf(pid) + " (own peak " + mibText(mib(p.peak_bytes || own)) + ")",
                     color: PROCESS_COLORS[i % PROCESS_COLORS.length], width: 1, offset: p.first_point,
                     values: p.tracked_bytes.map(mib)});
      });
    }
    var marker = memory.peak ? {time: memory.peak.at_ms, value: mib(memory.peak.bytes), color: "#c8281e",
                                label: "peak " + mibText(mib(memory.peak.bytes))} : null;
    chart(parent, "Memory over time (all processes of the job)", series, memory.times_ms, mibText, marker);
  }

  function titleOf(pid) {
    for (var i = 0; i < data.processes.length; i++) if (String(data.processes[i].pid) === String(pid)) {
      return data.processes[i].title.replace(/^Process /, "");
    }
    return pid;
  }

  function poolChart(parent, pool) {
    var names = ["on the CPU", "waiting", "uninterruptible wait", "other", "waiting for a CPU"], series = [];
    pool.counts.forEach(function (values, state) {
      if (values.some(function (v) { return v > 0; })) {
        series.push({label: names[state], color: STATE_COLORS[state], values: values, steps: true});
      }
    });
    chart(parent, poolTitle(pool), series, data.pool_times_ms,
          function (v) { return v.toFixed(v % 1 ? 1 : 0); }, null, true);
  }

  // What a pool is: the shared library that started its threads.
  function poolTitle(pool) {
    var cpu = " (" + pool.cpu_seconds.toFixed(1) + " s of CPU)";
    if (pool.library === "UNKNOWN") return "Threads of unknown origin (not started with pthread_create)" + cpu;
    if (/^python3(\.\d+)?$/.test(pool.library)) {
      return "Threads the interpreter started, sampled while running no Python code" + cpu;
    }
    return pool.library + " threads" + cpu;
  }

  // ---- threads ---------------------------------------------------------
  var KIND_HUES = {user: [30, 60], library: [200, 230], stdlib: [0, 0], profiler: [0, 0]};

  var colors = [];
  function functionColor(index) {
    if (colors[index]) return colors[index];
    return (colors[index] = colorOf(index));
  }

  function colorOf(index) {
    var f = data.functions[index], hue = KIND_HUES[f.kind] || KIND_HUES.library, h = 0;
    for (var i = 0; i < f.name.length; i++) h = (h * 31 + f.name.charCodeAt(i)) >>> 0;
    var spread = hue[1] - hue[0];
    if (f.kind === "stdlib" || f.kind === "profiler") return "hsl(0, 0%, " + (72 + h % 14) + "%)";
    return "hsl(" + (hue[0] + h % (spread + 1)) + ", " + (f.kind === "user" ? 85 : 55) + "%, " +
           (f.kind === "user" ? 62 + h % 12 : 70 + h % 12) + "%)";
  }

  function functionOf(stack, depth) { return data.frames[data.stacks[stack][depth]][0]; }

  // Per stack and depth, an id of the functions from the root down to that
  // depth: two spans share a box at a depth when the ids match.
  var prefixes = [];
  function computePrefixes() {
    var ids = new Map();
    prefixes = data.stacks.map(function (stack) {
      var out = [], parent = -1;
      for (var d = 0; d < stack.length; d++) {
        var key = parent + "," + data.frames[stack[d]][0], id = ids.get(key);
        if (id === undefined) { id = ids.size; ids.set(key, id); }
        out.push(id);
        parent = id;
      }
      return out;
    });
  }

  // The first span that ends after `t`.
  function firstSpan(spans, t) {
    var lo = 0, hi = spans.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (spans[mid][1] <= t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function threadTrack(parent, thread) {
    var heading = document.createElement("h5");
    heading.className = "timeline-headline";
    heading.textContent = thread.title;
    parent.appendChild(heading);
    var canvas = document.createElement("canvas");
    canvas.className = "track thread";
    parent.appendChild(canvas);
    // As tall as the thread's deepest stack; a thread that lived briefly
    // takes little room.
    var lived = thread.spans.length ? thread.spans[thread.spans.length - 1][1] - thread.spans[0][0] : 0;
    var all = Math.max(1, thread.max_depth), rows = Math.min(all, MAX_ROWS);
    if (lived < 0.05 * data.duration_ms) rows = Math.min(rows, 4);
    var height = BAND + 2 + rows * ROW;
    canvas.style.height = height + "px";
    // The deepest stacks on request: the heading says how deep they go.
    if (rows < all) {
      var more = document.createElement("a");
      more.className = "more";
      more.textContent = " (" + rows + " of " + all + " levels shown: show all)";
      more.addEventListener("click", function () {
        rows = rows < all ? all : Math.min(all, MAX_ROWS);
        height = BAND + 2 + rows * ROW;
        more.textContent = rows < all ? " (" + rows + " of " + all + " levels shown: show all)" : " (show fewer)";
        track.draw();
      });
      heading.appendChild(more);
    }
    var track = {
      canvas: canvas, kind: "thread", thread: thread,
      draw: function () {
        var c = sized(canvas, height), area = plotArea(c.width), g = c.g, spans = thread.spans;
        var first = firstSpan(spans, view.start), scale = area.width / (view.end - view.start);
        g.fillStyle = "#fafafa";
        g.fillRect(area.left, 0, area.width, height);
        g.save();
        g.beginPath();
        g.rect(area.left, 0, area.width, height);
        g.clip();
        // The state band: one colour per run of a state.
        for (var i = first; i < spans.length && spans[i][0] < view.end; i++) {
          var s = spans[i], x0 = xOf(s[0], area), x1 = xOf(s[1], area);
          g.fillStyle = STATE_COLORS[s[2]];
          g.fillRect(x0, 0, Math.max(1, x1 - x0), BAND);
        }
        // The call stacks: at each depth, neighbouring spans in the same
        // function (under the same callers) make one box named after it.
        for (var depth = 0; depth < rows; depth++) {
          var y = BAND + 2 + depth * ROW, boxStart = -1, boxEnd = -1, boxStack = -1;
          var flush = function () {
            if (boxStack < 0) return;
            var x0 = xOf(boxStart, area), w = Math.max(1, (boxEnd - boxStart) * scale);
            var fn = functionOf(boxStack, depth);
            g.fillStyle = functionColor(fn);
            g.fillRect(x0, y, w, ROW - 1);
            if (w > 30) {
              var f = data.functions[fn], label = f.name + " (" + f.file + ")";
              var fits = Math.floor((w - 6) / 6.6);
              if (fits < label.length) label = fits >= f.name.length ? f.name : f.name.slice(0, Math.max(1, fits - 1)) + "\u2026";
              if (fits >= 2) {
                g.fillStyle = "#000";
                g.fillText(label, Math.max(x0, area.left) + 3, y + ROW / 2);
              }
            }
            boxStack = -1;
          };
          for (var j = first; j < spans.length && spans[j][0] < view.end; j++) {
            var span = spans[j], stack = span[3];
            if (data.stacks[stack].length <= depth) { flush(); continue; }
            if (boxStack >= 0 && span[0] <= boxEnd + 1e-6 && sameCallers(boxStack, stack, depth)) {
              boxEnd = span[1];
              continue;
            }
            flush();
            boxStart = span[0];
            boxEnd = span[1];
            boxStack = stack;
          }
          flush();
        }
        g.restore();
        g.fillStyle = "#666";
        g.textAlign = "right";
        g.fillText(thread.main ? "main" : "", area.left - 4, BAND / 2 + 1);
        g.textAlign = "left";
      },
      hover: function (x, y) {
        var area = plotArea(canvas.clientWidth), t = msOf(x, area), spans = thread.spans;
        var i = firstSpan(spans, t);
        if (i >= spans.length || spans[i][0] > t) return null;
        var span = spans[i], stack = data.stacks[span[3]];
        var text = data.states[span[2]] + ", " + timeLabel(span[0], 1) + " \u2013 " + timeLabel(span[1], 1);
        var depth = Math.floor((y - BAND - 2) / ROW);
        if (depth >= 0 && depth < stack.length) {
          var frame = data.frames[stack[depth]], f = data.functions[frame[0]];
          text = f.name + " (" + f.path + ":" + frame[1] + ")" + (frame[2] ? "\n    " + frame[2] : "") + "\n" + text;
        } else if (!stack.length) {
          text = "[No Python stack]\n" + text;
        }
        return text;
      }
    };
    tracks.push(track);
  }

  function sameCallers(a, b, depth) {
    if (a === b) return true;
    var pa = prefixes[a], pb = prefixes[b];
    return pa.length > depth && pb.length > depth && pa[depth] === pb[depth];
  }

  // ---- drawing only what is on screen -----------------------------------
  var visible = new Set(), dirty = new Set(), scheduled = false;

  function redraw() {
    scheduled = false;
    drawAxis();
    tracks.forEach(function (track) {
      if (visible.has(track.canvas)) track.draw(); else dirty.add(track);
    });
  }

  function scheduleRedraw() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(redraw);
  }

  function build() {
    var root = document.getElementById("timelineView");
    if (!root) return;
    if (!data) {
      root.textContent = "No timeline data: the job was too short to sample, or its data could not be read.";
      return;
    }
    view = {start: 0, end: Math.max(1, data.duration_ms)};
    computePrefixes();
    memoryChart(root);
    data.processes.forEach(function (process) {
      var rule = document.createElement("hr");
      root.appendChild(rule);
      var heading = document.createElement("h4");
      heading.className = "timeline-headline";
      heading.textContent = process.title;
      root.appendChild(heading);
      process.pools.forEach(function (pool) {
        // The interpreter's own threads between their start and their first
        // Python code: they have timelines of their own below.
        if (/^python3(\.\d+)?$/.test(pool.library) && pool.cpu_seconds < 0.05) return;
        poolChart(root, pool);
      });
      process.threads.forEach(function (thread) { threadTrack(root, thread); });
    });
    var observer = new IntersectionObserver(function (entries) {
      entries.forEach(function (entry) {
        if (entry.isIntersecting) {
          visible.add(entry.target);
          tracks.forEach(function (track) {
            if (track.canvas === entry.target && dirty.has(track)) { dirty.delete(track); track.draw(); }
          });
        } else {
          visible.delete(entry.target);
        }
      });
    }, {rootMargin: "200px"});
    tracks.forEach(function (track) {
      dirty.add(track);
      observer.observe(track.canvas);
      track.canvas.addEventListener("mousemove", function (e) {
        var box = track.canvas.getBoundingClientRect(), text = track.hover(e.clientX - box.left, e.clientY - box.top);
        if (!text) { tooltip.style.display = "none"; return; }
        tooltip.textContent = text;
        tooltip.style.display = "block";
        var left = Math.min(e.clientX + 14, window.innerWidth - tooltip.offsetWidth - 8);
        tooltip.style.left = Math.max(0, left) + "px";
        tooltip.style.top = (e.clientY + 16 + tooltip.offsetHeight > window.innerHeight ? e.clientY - tooltip.offsetHeight - 8
                                                                                        : e.clientY + 16) + "px";
      });
      track.canvas.addEventListener("mouseleave", function () { tooltip.style.display = "none"; });
    });
    window.addEventListener("resize", function () { tracks.forEach(function (t) { dirty.add(t); }); scheduleRedraw(); });
    drawAxis();
  }

  // ---- the time window ---------------------------------------------------
  function hookUpWindow() {
    var start = document.getElementById("timelineStart"), end = document.getElementById("timelineEnd");
    var fill = document.getElementById("timelineWindowFill");
    if (!start || !end) return;
    var MIN_GAP = 2;  // a five-hundredth of the run
    function apply(moved) {
      var a = parseInt(start.value, 10), b = parseInt(end.value, 10);
      if (b - a < MIN_GAP) {
        if (moved === start) { a = Math.max(0, b - MIN_GAP); start.value = a; b = a + MIN_GAP; end.value = b; }
        else { b = Math.min(1000, a + MIN_GAP); end.value = b; a = b - MIN_GAP; start.value = a; }
      }
      fill.style.left = a / 10 + "%";
      fill.style.width = (b - a) / 10 + "%";
      if (!data) return;
      var duration = Math.max(1, data.duration_ms);
      view = {start: duration * a / 1000, end: duration * b / 1000};
      scheduleRedraw();
    }
    start.addEventListener("input", function () { apply(start); });
    end.addEventListener("input", function () { apply(end); });
    apply(null);
  }

  // ---- flame graphs --------------------------------------------------------
  // A closed block loads its graph when opened, at the width it then has.
  function loadGraph(details) {
    var object = details.querySelector("object[data-src]");
    if (object && !object.getAttribute("data")) object.setAttribute("data", object.getAttribute("data-src"));
    return object;
  }

  function search(object, term) {
    delete object.pendingSearch;
    if (object.contentWindow) object.contentWindow.postMessage({corvelant: "search", term: term}, "*");
  }

  function hookUpGraphs() {
    document.querySelectorAll("details.graph").forEach(function (details) {
      if (details.open) loadGraph(details);
      details.addEventListener("toggle", function () { if (details.open) loadGraph(details); });
    });
    // The graphs' readouts (hover, search matches), shown where they are in view.
    window.addEventListener("message", function (e) {
      if (!e.data || !e.data.corvelant) return;
      document.querySelectorAll("details.graph object").forEach(function (object) {
        if (object.contentWindow !== e.source) return;
        if (e.data.corvelant === "ready") {
          object.setAttribute("data-ready", "1");
          if (object.pendingSearch !== undefined) search(object, object.pendingSearch);
          return;
        }
        var readout = document.getElementById(object.id.replace(/-svg$/, "-readout"));
        if (!readout) return;
        if (e.data.corvelant === "matched") readout.setAttribute("data-matched", e.data.text || "");
        var matched = readout.getAttribute("data-matched") || "";
        readout.textContent = e.data.corvelant === "hover" && e.data.text ? e.data.text : (matched || "\u00a0");
      });
    });
    // A table row's link opens its graph and searches it for the row.
    document.querySelectorAll("a[data-graph]").forEach(function (link) {
      link.addEventListener("click", function () {
        var details = document.querySelector('details.graph[data-graph="' + link.getAttribute("data-graph") + '"]');
        if (!details) return;
        details.open = true;
        var object = loadGraph(details), term = link.getAttribute("data-search");
        // A graph says when it is ready (whatever the page may see of it);
        // until then the last search waits.
        if (object.getAttribute("data-ready")) search(object, term);
        else object.pendingSearch = term;
        details.scrollIntoView({behavior: "smooth", block: "start"});
      });
    });
  }

  build();
  hookUpWindow();
  hookUpGraphs();
  // For a page's own scripts and for tests: redraw what is on screen, or all.
  window.corvelantView = {
    redraw: redraw, tracks: tracks, view: function () { return view; },
    drawAll: function () { drawAxis(); tracks.forEach(function (t) { t.draw(); }); }
  };
})();
