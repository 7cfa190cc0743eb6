"""The flame graph works in a real browser: click zooms, search highlights."""

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import assert_not_blank, render_flamegraph

LINES = ["main;load;parse 100", "main;load;read 300", "main;compute;dot 500", "main;compute;sum 100"]


def frame(browser, name):
    return browser.find_element(
        By.XPATH, f"//*[local-name()='g'][*[local-name()='title' and starts-with(text(), '{name} (')]]")


def rect_width(element):
    return float(element.find_element(By.XPATH, "*[local-name()='rect']").get_attribute("width").rstrip("%"))


def test_zoom_search_and_screenshot(browser, tmp_path):
    svg = tmp_path / "graph.svg"
    svg.write_text(render_flamegraph(LINES, "--title", "Runtime", "--diffusion"))
    browser.get(svg.as_uri())
    WebDriverWait(browser, 10).until(lambda d: d.execute_script("return state.length") > 0)
    browser.save_screenshot(str(tmp_path / "before.png"))
    assert_not_blank(tmp_path / "before.png")

    assert abs(rect_width(frame(browser, "load")) - 40) < 0.01
    frame(browser, "load").find_element(By.XPATH, "*[local-name()='rect']").click()
    assert abs(rect_width(frame(browser, "load")) - 100) < 0.01
    assert abs(rect_width(frame(browser, "read")) - 75) < 0.01
    assert "hide" in frame(browser, "compute").get_attribute("class")
    assert "parent" in frame(browser, "main").get_attribute("class")
    unzoom = browser.find_element(By.ID, "unzoom")
    assert "hide" not in unzoom.get_attribute("class")
    browser.save_screenshot(str(tmp_path / "zoomed.png"))
    assert_not_blank(tmp_path / "zoomed.png")

    unzoom.click()
    assert abs(rect_width(frame(browser, "compute")) - 60) < 0.01

    browser.find_element(By.ID, "search").click()
    alert = WebDriverWait(browser, 10).until(lambda d: d.switch_to.alert)
    alert.send_keys("/^(dot|sum)$/")
    alert.accept()
    matched = browser.find_element(By.ID, "matched").text
    assert matched == "Matched: 60.0%"
    fill = frame(browser, "dot").find_element(By.XPATH, "*[local-name()='rect']").get_attribute("fill")
    assert fill == "rgb(230,0,230)"


SEARCH_LINES = ["pipeline.py:3 (main);pipeline.py:9 (load);\u2800return\u00a0np.load(path) 300",
                "pipeline.py:3 (main);pipeline.py:12 (Compute) 100"]


def test_search_is_plain_text_unless_between_slashes(browser, tmp_path):
    svg = tmp_path / "graph.svg"
    svg.write_text(render_flamegraph(SEARCH_LINES, "--title", "Runtime"))
    browser.get(svg.as_uri())
    WebDriverWait(browser, 10).until(lambda d: d.execute_script("return state.length") > 0)
    for term, shown in [("return np", "Matched: 75.0%"), ("compute", "Matched: 25.0%"),
                        ("np.load(", "Matched: 75.0%"), ("/^pipeline.py:1[0-9]/", "Matched: 25.0%"),
                        ("absent", "No frame matches absent")]:
        browser.execute_script("search(arguments[0])", term)
        assert browser.find_element(By.ID, "matched").text == shown, term

    # A broken pattern says so and asks again.
    browser.execute_script("search('/(unclosed/')")
    alert = WebDriverWait(browser, 10).until(lambda d: d.switch_to.alert)
    assert "Not a valid regular expression" in alert.text
    alert.dismiss()
