"""The page with a board's outputs in a real browser: the board's name as the title, each
toggle named after its output, a button output as a press that pulses it with the time left
shown, an active-low output switched in its own terms, and a change that breaks an interlock
refused in words. The service runs over the simulated line (tests/service/browser/board_server).
Usage: outputs_page_test.py BOARD_SERVER. With TAVOLIN_PAGE_SCREENSHOT=FILE it also saves the
page, light, while the gate's press counts down (docs/page-outputs.png, scripts/page-screenshot)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from headless_chromium import HeadlessChromium

CONFIG = """
name = "Greenhouse"
[output.0]
name = "Up"
[output.1]
name = "Down"
[output.2]
name = "Pump"
active = "low"
power_on = "off"
[output.3]
name = "Gate"
kind = "button"
pulse_ms = 600
[interlock.motor]
outputs = ["Up", "Down"]
dead_time_ms = 50
"""
UP, DOWN, PUMP_OFF, GATE = 1, 2, 4, 8
server_path = None


class OutputsPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tavolin-outputs-page-")
        config = os.path.join(cls.work, "board.toml")
        with open(config, "w") as f:
            f.write(CONFIG)
        cls.latch_log = os.path.join(cls.work, "latched")
        cls.errors = open(os.path.join(cls.work, "server.err"), "w+")
        cls.server = subprocess.Popen([server_path, config, cls.latch_log, os.path.join(cls.work, "state")],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=cls.errors, text=True)
        cls.base = f"http://127.0.0.1:{int(cls.server.stdout.readline())}"
        cls.browser = HeadlessChromium()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.stdin.close()  # the server stops, its offs latched, and ends
        cls.server.wait(timeout=10)
        cls.errors.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @property
    def driver(self):
        return self.browser.driver

    def latched(self):
        with open(self.latch_log) as f:
            return [int(line) for line in f.read().split()]

    def wait_for(self, condition, what, seconds=5.0):
        try:
            return WebDriverWait(self.driver, seconds, poll_frequency=0.02).until(lambda d: condition())
        except TimeoutException:
            self.fail(f"{what}, within {seconds} s; status: {self.text('status')!r}; latched: {self.latched()[-5:]}")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def buttons(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#bits button")

    def open_online(self):
        self.driver.get(self.base + "/")
        self.wait_for(lambda: self.text("online") == "online" and self.buttons() and self.buttons()[0].is_enabled(),
                      "the page did not show the port online")

    def test_names_the_board_and_each_output(self):
        self.open_online()
        self.assertEqual(self.driver.title, "Greenhouse")
        self.assertEqual(self.text("title"), "Greenhouse")
        buttons = self.buttons()
        self.assertEqual([b.accessible_name for b in buttons],
                         ["Up", "Down", "Pump", "Gate"] + [f"Bit {i}" for i in range(4, 8)])
        pressed = [b.get_attribute("aria-pressed") for b in buttons]
        self.assertIsNone(pressed[3], "the button output is shown as a toggle")
        self.assertTrue(all(p in ("true", "false") for i, p in enumerate(pressed) if i != 3), pressed)
        # Without [readback] nothing is said of the chain's answer.
        marks = self.driver.find_elements(By.CSS_SELECTOR, "#bits .mark, #confirmed, #confirmed-label")
        self.assertFalse(any(m.is_displayed() for m in marks))

    def test_an_active_low_output_is_switched_in_its_own_terms(self):
        self.open_online()
        pump = self.buttons()[2]
        pump.click()
        self.wait_for(lambda: pump.get_attribute("aria-pressed") == "true", "Pump did not show on")
        self.assertEqual(self.latched()[-1] & PUMP_OFF, 0, "Pump on is its bit cleared")
        pump.click()
        self.wait_for(lambda: self.latched()[-1] & PUMP_OFF, "Pump did not go off")

    def test_a_press_pulses_the_button_and_shows_the_time_left(self):
        self.open_online()
        before = len(self.latched())
        self.buttons()[3].click()
        left = self.driver.find_elements(By.CSS_SELECTOR, "#bits .left")[3]
        self.wait_for(lambda: left.text.startswith("off in 0."), "the time left was not shown")
        if os.environ.get("TAVOLIN_PAGE_SCREENSHOT"):
            self.browser.save_whole_page(os.environ["TAVOLIN_PAGE_SCREENSHOT"])
        self.wait_for(lambda: len(self.latched()) >= before + 2, "the pulse did not end")
        on, off = self.latched()[before:before + 2]
        self.assertEqual((on & GATE, off & GATE), (GATE, 0))
        self.wait_for(lambda: left.text == "", "the time left stayed after the pulse")
        self.assertIn("Gate pressed", self.text("status"))

    def test_a_broken_interlock_is_refused_in_words(self):
        self.open_online()
        for b in self.buttons()[:2]:
            if b.get_attribute("aria-pressed") == "true":
                b.click()
        self.wait_for(lambda: not self.latched()[-1] & (UP | DOWN), "the motor did not stop")
        before = len(self.latched())
        field = self.driver.find_element(By.ID, "value")
        field.send_keys(str(self.latched()[-1] | UP | DOWN) + "\n")
        self.wait_for(lambda: "Refused (409)" in self.text("status"), "the refusal was not shown")
        self.assertIn("Up and Down", self.text("status"))
        time.sleep(0.1)
        self.assertEqual(len(self.latched()), before, "a refused change latched")
        # One member after the other: break before make, never both on.
        self.buttons()[0].click()
        self.buttons()[1].click()
        self.wait_for(lambda: self.buttons()[1].get_attribute("aria-pressed") == "true", "Down did not come on")
        self.assertFalse(any(v & UP and v & DOWN for v in self.latched()), self.latched())


if __name__ == "__main__":
    server_path = os.path.realpath(sys.argv[1])
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        print("SKIPPED: Chromium or chromedriver is not installed")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
