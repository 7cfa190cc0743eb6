"""The report in headless Chromium, offline: it must need nothing but its
own files."""

import pathlib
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


def test_the_page_renders_with_every_graph_loaded(browser, report, tmp_path):
    browser.get((report / "index.html").as_uri())
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")
    objects = browser.execute_script("return Array.from(document.querySelectorAll('object')).map(o => o.data)")
    assert any(o.endswith("timeline_axis.svg") for o in objects)
    assert sum(o.endswith((".svg")) for o in objects) >= 5

    details = browser.execute_script("""
        return Array.from(document.querySelectorAll('details')).filter(d => d.querySelector('summary strong'))
               .map(d => [d.querySelector('summary').textContent.trim(), d.open]);""")
    assert details == [["Normal memory graph", True], ["Reversed memory graph", False],
                       ["Combined threads flamegraph", False], ["Reversed threads flamegraph", False]]

    # Graphs in closed blocks load when the block is opened.
    browser.execute_script("document.querySelectorAll('details').forEach(d => d.open = true)")

    WebDriverWait(browser, 30).until(all_loaded)
    images = browser.execute_script(
        "return Array.from(document.querySelectorAll('img')).map(i => i.complete && i.naturalWidth > 0)")
    assert images and all(images)

    assert browser.execute_script("return window.hacked") is None
    job = browser.execute_script("return document.querySelectorAll('code')[0].textContent")
    assert job == HOSTILE_ID
    browser.save_screenshot(str(tmp_path / "page.png"))
    assert_not_blank(tmp_path / "page.png")


@pytest.mark.parametrize("name", ["performance/thread-1.svg", "performance.svg", "peak-memory.svg",
                                  "performance/nativethreads-1.svg"])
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


def test_the_time_window_zooms_the_axis_and_every_timeline_alike(browser, report):
    browser.get((report / "index.html").as_uri())
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")
    widths = browser.execute_script("""
        var end = document.getElementById('timelineEnd'), start = document.getElementById('timelineStart');
        start.value = 250; start.dispatchEvent(new Event('input'));
        end.value = 750; end.dispatchEvent(new Event('input'));
        var view = document.getElementById('timelineView'), axis = document.getElementById('axisView');
        var clip = view.parentElement.getBoundingClientRect();
        return [view.getBoundingClientRect().width / clip.width, axis.getBoundingClientRect().width / clip.width,
                (clip.left - view.getBoundingClientRect().left) / clip.width,
                (clip.left - axis.getBoundingClientRect().left) / clip.width];""")
    assert abs(widths[0] - 2) < 0.01 and abs(widths[1] - 2) < 0.01, widths
    assert abs(widths[2] - 0.5) < 0.01 and abs(widths[3] - 0.5) < 0.01, widths
    # The handles never cross.
    values = browser.execute_script("""
        var start = document.getElementById('timelineStart'), end = document.getElementById('timelineEnd');
        start.value = 900; start.dispatchEvent(new Event('input'));
        return [parseInt(start.value), parseInt(end.value)];""")
    assert values[0] < values[1], values


def test_nothing_is_taller_than_the_screen_without_its_own_scroll(browser, report):
    browser.get((report / "index.html").as_uri())
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.readyState") == "complete")
    # The job, the memory graph and the main thread's timeline all begin
    # within the first two screens of the page as it opens.
    tops = browser.execute_script("""
        var top = e => e.getBoundingClientRect().top + scrollY;
        var h2 = Array.from(document.querySelectorAll('h2'));
        return [innerHeight, top(h2.find(h => h.textContent.startsWith('Job'))),
                top(h2.find(h => h.textContent.startsWith('Memory'))),
                top(document.querySelector('h5.timeline-headline'))];""")
    assert max(tops[1:]) < 2 * tops[0], tops

    browser.execute_script("document.querySelectorAll('details').forEach(d => d.open = true)")
    WebDriverWait(browser, 30).until(all_loaded)
    unbounded = browser.execute_script("""
        var limit = window.innerHeight, bad = [];
        document.querySelectorAll('object, img').forEach(function (graph) {
            if (graph.getBoundingClientRect().height <= limit) return;
            for (var box = graph.parentElement; box; box = box.parentElement) {
                var style = getComputedStyle(box);
                if (/(auto|scroll)/.test(style.overflowY) && box.getBoundingClientRect().height <= limit) return;
            }
            bad.push(graph.data || graph.src);
        });
        return bad;""")
    assert unbounded == []

    headings = browser.execute_script(
        "return Array.from(document.querySelectorAll('h5.timeline-headline')).map(h => h.textContent)")
    assert any(h.endswith("(main thread)") and ": MainThread" in h for h in headings), headings
    assert any(": ThreadPoolExecutor-0_" in h for h in headings), headings
