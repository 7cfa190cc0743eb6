"""The report in headless Chromium. This machine has no internet, so the
page is always tested as it must work without its CDN assets: readable,
graphs loaded, only the timeline slider missing."""

import time

import pytest
from selenium.webdriver.support.ui import WebDriverWait

from conftest import REPO, assert_not_blank, profile

HOSTILE_ID = "<script>window.hacked=1</script> & co"


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    report = tmp_path_factory.mktemp("browser") / "report"
    profile(REPO / "examples" / "pipeline.py", report, "--job-id", HOSTILE_ID)
    return report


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

    def all_loaded(driver):
        return driver.execute_script("""
            return Array.from(document.querySelectorAll('object')).every(o =>
                o.contentDocument && o.contentDocument.documentElement &&
                o.contentDocument.documentElement.tagName === 'svg');""")
    WebDriverWait(browser, 30).until(all_loaded)
    images = browser.execute_script(
        "return Array.from(document.querySelectorAll('img')).map(i => i.complete && i.naturalWidth > 0)")
    assert images and all(images)

    assert browser.execute_script("return window.hacked") is None
    job = browser.execute_script("return document.querySelectorAll('code')[0].textContent")
    assert job == HOSTILE_ID
    assert browser.execute_script("return document.getElementById('timelineSlider').style.display") == "none"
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
