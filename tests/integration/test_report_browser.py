"""The report in headless Chromium, offline: it must need nothing but its
own files."""

import pathlib
import re
import time
from urllib.parse import unquote, urlparse

import pytest
from selenium.webdriver.support.ui import WebDriverWait

from conftest import REPO, assert_not_blank, profile

HOSTILE_ID = "<script>window.hacked=1</script> & co"


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    report = tmp_path_factory.mktemp("browser") / "report"
    profile(REPO / "examples" / "pipeline.py", report, "--job-id", HOSTILE_ID)
    return report


def all_loaded(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('object')).every(o =>
            o.contentDocument && o.contentDocument.documentElement &&
            o.contentDocument.documentElement.tagName === 'svg');""")


def open_page(browser, page):
    browser.get(page.as_uri())
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")


def test_the_page_renders_with_every_graph_loaded(browser, report, tmp_path):
    open_page(browser, report / "index.html")
    details = browser.execute_script("""
        return Array.from(document.querySelectorAll('details')).filter(d => d.querySelector('summary strong'))
               .map(d => [d.querySelector('summary').textContent.trim(), d.open]);""")
    assert details == [["Normal memory graph", True], ["Reversed memory graph", False],
                       ["Combined threads flamegraph", False], ["Reversed threads flamegraph", False]]
    # Nothing is loaded while hidden.
    unloaded = browser.execute_script(
        "return Array.from(document.querySelectorAll('details:not([open]) object')).map(o => o.getAttribute('data'))")
    assert unloaded == [None, None, None]

    # Graphs in closed blocks load when the block is opened, as wide as the page.
    browser.execute_script("document.querySelectorAll('details').forEach(d => d.open = true)")
    WebDriverWait(browser, 30).until(all_loaded)
    widths = browser.execute_script("""
        var page = document.querySelector('.grid-container').clientWidth;
        return Array.from(document.querySelectorAll('details.graph object'))
                    .map(o => o.getBoundingClientRect().width / page);""")
    assert all(w > 0.9 for w in widths), widths

    # The timelines are drawn: every canvas has something on it.
    drawn = browser.execute_script("""
        window.corvelantView.drawAll();
        return Array.from(document.querySelectorAll('canvas.track')).map(function (c) {
            var pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            for (var i = 3; i < pixels.length; i += 4) if (pixels[i]) return true;
            return false;
        });""")
    assert len(drawn) >= 3 and all(drawn), drawn

    assert browser.execute_script("return window.hacked") is None
    job = browser.execute_script(
        "return Array.from(document.querySelectorAll('p')).find(p => p.textContent.startsWith('Job ID:'))"
        ".querySelector('code').textContent")
    assert job == HOSTILE_ID
    headings = browser.execute_script(
        "return Array.from(document.querySelectorAll('.timeline-headline')).map(h => h.textContent)")
    assert any(h.startswith("Process ") and "pipeline.py" in h for h in headings), headings
    assert any(h.endswith("(main thread)") and ": MainThread" in h for h in headings), headings
    assert any(": ThreadPoolExecutor-0_" in h for h in headings), headings
    browser.execute_script("window.scrollTo(0, 0)")
    browser.save_screenshot(str(tmp_path / "page.png"))
    assert_not_blank(tmp_path / "page.png")


def test_every_table_row_finds_its_frames_in_the_flame_graph(users_browser, report):
    """As users open it: from file://, where the page cannot look into the
    graphs, each row's link in turn (its graph loaded or not yet)."""
    browser = users_browser
    open_page(browser, report / "index.html")
    links = browser.execute_script("""
        return Array.from(document.querySelectorAll('a[data-graph]')).map(
            a => [a.getAttribute('data-graph'), a.getAttribute('data-search')]);""")
    assert {graph for graph, _ in links} == {"performance", "peak-memory"}, links
    for index, (graph, term) in enumerate(links):
        browser.execute_script("document.querySelectorAll('a[data-graph]')[arguments[0]].click()", index)
        readout = f"return document.getElementById('{graph}-readout').textContent"
        WebDriverWait(browser, 30).until(lambda d: d.execute_script(readout).startswith(term + ": Matched: "),
                                         message=f"{graph}: {term}")
        share = float(browser.execute_script(readout).rsplit("Matched: ", 1)[1].rstrip("%"))
        assert 0 < share <= 100, (term, share)


@pytest.mark.parametrize("name", ["performance.svg", "peak-memory.svg"])
def test_graphs_render_on_their_own(browser, report, tmp_path, name):
    browser.get((report / name).as_uri())
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")
    time.sleep(0.2)
    png = tmp_path / (name.replace("/", "_") + ".png")
    browser.save_screenshot(str(png))
    assert_not_blank(png)


def local_targets(browser):
    """Every link, graph and picture the open page refers to."""
    return browser.execute_script("""
        return [].concat(Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
                         Array.from(document.querySelectorAll('object[data]')).map(o => o.data),
                         Array.from(document.querySelectorAll('img[src]')).map(i => i.src));""")


def test_offline_the_page_needs_nothing_but_its_own_files(browser, report):
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.emulateNetworkConditions",
                            {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
    try:
        page = report / "index.html"
        browser.get(page.as_uri())
        WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")
        referenced = browser.execute_script("""
            return Array.from(document.querySelectorAll('[src], [href], [data]'))
                        .map(e => e.src || e.href || e.data);""")
        assert referenced and all(url.startswith("file://") for url in referenced), referenced
        failures = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
        assert failures == []

        # Every link resolves to a file of the report, on the page and on the
        # help pages it leads to.
        pages, seen = [page], set()
        while pages:
            current = pages.pop()
            browser.get(current.as_uri())
            for url in local_targets(browser):
                parsed = urlparse(url)
                assert parsed.scheme == "file", f"{current.name} links outside the report: {url}"
                target = pathlib.Path(unquote(parsed.path))
                assert target.is_file(), f"{current.name} links to a missing {target}"
                assert report in target.parents
                if target.suffix == ".html" and target not in seen:
                    seen.add(target)
                    pages.append(target)
        assert report / "help" / "reading-the-report.html" in seen
        assert report / "help" / "memory.html" in seen
    finally:
        browser.execute_cdp_cmd("Network.emulateNetworkConditions",
                                {"offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})


def test_the_time_window_stretches_time_and_nothing_else(browser, report):
    open_page(browser, report / "index.html")
    before = browser.execute_script("""
        var main = window.corvelantView.tracks.find(t => t.kind === 'thread' && t.thread.main);
        return [main.canvas.getBoundingClientRect().height, document.getElementById('timeAxis').dataset.ticks];""")
    after = browser.execute_script("""
        var start = document.getElementById('timelineStart'), end = document.getElementById('timelineEnd');
        start.value = 400; start.dispatchEvent(new Event('input'));
        end.value = 600; end.dispatchEvent(new Event('input'));
        window.corvelantView.drawAll();
        var main = window.corvelantView.tracks.find(t => t.kind === 'thread' && t.thread.main);
        var view = window.corvelantView.view();
        return [main.canvas.getBoundingClientRect().height, document.getElementById('timeAxis').dataset.ticks,
                view.start, view.end];""")
    assert after[0] == before[0]  # five times the time, the same height
    ticks = after[1].split("|")
    assert len(ticks) >= 4, ticks
    assert all(re.fullmatch(r"[0-9.]+ (ms|s)|[0-9]+m [0-9]+s", tick) for tick in ticks), ticks
    assert after[3] > after[2]
    # The handles never cross.
    values = browser.execute_script("""
        var start = document.getElementById('timelineStart'), end = document.getElementById('timelineEnd');
        start.value = 900; start.dispatchEvent(new Event('input'));
        return [parseInt(start.value), parseInt(end.value)];""")
    assert values[0] < values[1], values


def synthetic_timelines(threads=8, points=1000, depth=20, seconds=180):
    """What a three-minute job of eight busy threads gives the page."""
    import random
    rng = random.Random(7)
    functions = [{"name": f"function_{i}", "file": f"module_{i % 7}.py", "path": f"/app/module_{i % 7}.py",
                  "kind": ["user", "library", "stdlib"][i % 3]} for i in range(300)]
    frames = [[i, 10 + i % 50, f"call_{i}()"] for i in range(300)]
    # Each thread loops over a handful of call paths under one prefix, a
    # sample's stack changing every few samples.
    stacks = []
    for t in range(threads):
        prefix = [rng.randrange(300) for _ in range(depth // 2)]
        stacks += [prefix + [rng.randrange(300) for _ in range(rng.randrange(1, depth // 2))] for _ in range(10)]
    step = seconds * 1000 / points

    def spans(t):
        out, i = [], 0
        while i < points:
            run = rng.randrange(1, 6)
            stack, state = 10 * t + rng.randrange(10), rng.choice([0, 0, 4, 1])
            out += [[round(j * step, 1), round((j + 1) * step, 1), state, stack] for j in range(i, min(points, i + run))]
            i += run
        return out
    processes = [{"pid": 100, "title": "Process 100: python3 big.py", "pools": [], "threads": [
        {"tid": 100 + t, "title": f"Thread {100 + t}: worker-{t}", "main": t == 0, "max_depth": depth,
         "spans": spans(t)} for t in range(threads)]}]
    return {"duration_ms": seconds * 1000, "point_ms": step, "states": ["CPU", "Waiting", "Uninterruptible wait",
            "Other", "Waiting for a CPU"], "functions": functions, "frames": frames, "stacks": stacks,
            "pool_times_ms": [], "processes": processes, "memory": None}


def test_a_handle_move_on_a_long_busy_job_redraws_quickly(browser, report, tmp_path):
    """Measured and printed, not asserted: it depends on the machine."""
    import json
    import shutil
    big = tmp_path / "big"
    shutil.copytree(report, big)
    (big / "performance" / "timelines.js").write_text(
        "window.corvelantTimelines = " + json.dumps(synthetic_timelines()) + ";\n")
    open_page(browser, big / "index.html")
    timings = browser.execute_script("""
        var start = document.getElementById('timelineStart'), out = [];
        document.getElementById('timelineView').scrollIntoView();
        for (var i = 0; i < 10; i++) {
            var t0 = performance.now();
            start.value = 10 + i * 50; start.dispatchEvent(new Event('input'));
            window.corvelantView.drawAll();
            out.push(performance.now() - t0);
        }
        return out;""")
    timings.sort()
    print(f"\nhandle move on 8 threads x 1000 points: median {timings[len(timings) // 2]:.1f} ms, "
          f"worst {timings[-1]:.1f} ms")


def test_the_answers_come_first_and_nothing_is_taller_than_the_screen(browser, report):
    open_page(browser, report / "index.html")
    # The headline figures and both tables within the first screen; the
    # timelines and the memory graph within the first few.
    tops = browser.execute_script("""
        var top = e => e.getBoundingClientRect().top + scrollY;
        return [innerHeight, top(document.querySelector('.headline')), top(document.getElementById('top-lines')),
                top(document.getElementById('timelineView')), top(document.getElementById('memory-graphs'))];""")
    assert tops[1] < tops[0] and tops[2] < tops[0], tops
    assert tops[3] < 2 * tops[0], tops

    browser.execute_script("document.querySelectorAll('details').forEach(d => d.open = true)")
    WebDriverWait(browser, 30).until(all_loaded)
    unbounded = browser.execute_script("""
        var limit = window.innerHeight, bad = [];
        document.querySelectorAll('object, canvas').forEach(function (graph) {
            if (graph.getBoundingClientRect().height <= limit) return;
            for (var box = graph.parentElement; box; box = box.parentElement) {
                var style = getComputedStyle(box);
                if (/(auto|scroll)/.test(style.overflowY) && box.getBoundingClientRect().height <= limit) return;
            }
            bad.push(graph.data || graph.id || graph.className);
        });
        return bad;""")
    assert unbounded == []


def test_the_time_axis_stays_in_view_only_beside_the_timelines(users_browser, report):
    browser = users_browser
    open_page(browser, report / "index.html")
    place = """
        const header = document.getElementById('timelineHeader').getBoundingClientRect();
        const target = document.getElementById(arguments[0]);
        target.scrollIntoView({block: 'start'});
        const after = document.getElementById('timelineHeader').getBoundingClientRect();
        return [after.top, after.bottom, target.getBoundingClientRect().top];"""
    # Scrolled into the timelines, it is pinned at the top...
    top, _, _ = browser.execute_script(place, "timelineView")
    assert abs(top) <= 1
    # ...and later headings are not under it.
    for heading in ("memory-graphs", "runtime-graphs"):
        _, bottom, heading_top = browser.execute_script(place, heading)
        assert bottom <= heading_top + 1, (heading, bottom, heading_top)
