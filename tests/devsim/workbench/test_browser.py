"""The workbench page in a real browser: headless Chromium, driven through chromedriver, sees the
devices and the grid, a write made through the library lighting up its cells, and a fault added
with the page's own controls take effect. Leaves a screenshot of the page in ZELNET_ARTIFACTS.
Skipped, saying why, only where Chromium cannot start."""
import os
import shutil
import tempfile

import pytest

from conftest import HWID, NAME, Emulator

selenium = pytest.importorskip("selenium", reason="python3-selenium is not installed")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

WAIT = 20  # seconds for anything the page shows; it normally takes well under one


def executable(*names):
    for name in names:
        found = shutil.which(name) or (os.path.exists(f"/usr/bin/{name}") and f"/usr/bin/{name}")
        if found:
            return found
    return None


@pytest.fixture
def browser():
    chromium = executable("chromium", "chromium-browser")
    driver_path = executable("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("Chromium cannot start: chromium or chromedriver is not installed")
    profile = tempfile.mkdtemp(prefix="workbench-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1400,1800", f"--user-data-dir={profile}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    try:
        driver = webdriver.Chrome(service=Service(executable_path=driver_path),
                                  options=options)
    except WebDriverException as e:
        shutil.rmtree(profile, ignore_errors=True)
        pytest.skip(f"Chromium cannot start: {e.msg.splitlines()[0] if e.msg else e}")
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def test_the_page_shows_writes_as_they_happen_and_its_fault_controls_work(browser):
    emulator = Emulator()
    try:
        wait = WebDriverWait(browser, WAIT, poll_frequency=0.05)
        browser.get(f"http://{emulator.http}/")
        # The device and its whole grid.
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#link").text == "live")
        device = browser.find_element(By.ID, f"device-{NAME}")
        assert NAME in device.text and HWID in device.text and "secret required" in device.text
        cells = device.find_elements(By.CSS_SELECTOR, ".grid .cell")
        assert len(cells) == 1024

        # A write through the library lights up exactly its cells and names its connection.
        assert emulator.zelnet("write", "64", "CAFE")["ok"]
        first = device.find_element(By.CSS_SELECTOR, '.cell[data-addr="64"]')
        wait.until(lambda d: first.text == "CA" and "lit" in first.get_attribute("class"))
        second = device.find_element(By.CSS_SELECTOR, '.cell[data-addr="65"]')
        assert second.text == "FE" and "lit" in second.get_attribute("class")
        assert first.get_attribute("data-writer").startswith("conn ")
        untouched = device.find_element(By.CSS_SELECTOR, '.cell[data-addr="66"]')
        assert "lit" not in untouched.get_attribute("class") and untouched.text == "00"
        assert device.find_element(By.CSS_SELECTOR, '.ch[data-addr="64"]').text == "."

        # The request tail saw that connection's write.
        wait.until(lambda d: any(
            "write" in row.text and "0 ok" in row.text
            for row in d.find_elements(By.CSS_SELECTOR, "#tail tbody tr")))

        # A garble on hwid only, added with the page's controls.
        Select(browser.find_element(By.ID, "fault-kind")).select_by_value("garble")
        browser.find_element(By.ID, "fault-value").send_keys("1")
        for box in browser.find_elements(By.CSS_SELECTOR, "#fault-on input"):
            if box.is_selected() != (box.get_attribute("value") == "hwid"):
                box.click()
        browser.find_element(By.ID, "fault-add").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#fault-list li[data-fault="garble:1"]'))
        assert emulator.request("GET", "/api/faults")[1]["faults"] == [
            {"fault": "garble:1", "on": ["hwid"]}]
        assert emulator.zelnet("hwid")["result"] == 13
        wait.until(lambda d: any("fault garble" in row.text
                                 for row in d.find_elements(By.CSS_SELECTOR, "#tail tbody tr")))

        # A write from the page's own form, then the screenshot with all of it on show.
        Select(browser.find_element(By.ID, "write-device")).select_by_value(NAME)
        address = browser.find_element(By.ID, "write-address")
        address.clear()
        address.send_keys("128")
        browser.find_element(By.ID, "write-hex").send_keys("48656C6C6F2C20776F726B62656E636821")
        browser.find_element(By.ID, "write-send").click()
        wait.until(lambda d: "wrote 17 bytes" in d.find_element(By.ID, "write-result").text)
        assert emulator.zelnet("read", "128", "5")["hex"] == "48656C6C6F"
        artifacts = os.environ.get("ZELNET_ARTIFACTS") or tempfile.gettempdir()
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "devsim-workbench.png")
        assert browser.save_screenshot(shot)
        print(f"screenshot: {shot}")

        # Removing it with the page's button restores the hwid.
        browser.find_element(By.CSS_SELECTOR, "#fault-list .fault-remove").click()
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '#fault-list li[data-fault]'))
        assert emulator.zelnet("hwid")["hwid"] == HWID
    finally:
        assert emulator.stop() == 0, emulator.stderr()
