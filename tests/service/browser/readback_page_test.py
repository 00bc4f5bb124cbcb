"""The page with the chain read back, in a real browser: "Read back" among the facts, and a
mark beside each output, confirmed once a change's repeat has answered, and on the output
whose bit does not latch "not confirmed" with the problem named, until that bit is off again. The service runs over the simulated line with a
chain whose bit 2 does not latch (tests/service/browser/board_server ... stuck=2).
Usage: readback_page_test.py BOARD_SERVER"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from headless_chromium import HeadlessChromium

CONFIG = """
name = "Bench"
[output.0]
name = "Lamp"
[output.2]
name = "Pump"
[readback]
line = "cts"
"""
server_path = None
YES, NO = "confirmed by the register's answer", "not confirmed: the register answered otherwise"


class ReadbackPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tavolin-readback-page-")
        config = os.path.join(cls.work, "board.toml")
        with open(config, "w") as f:
            f.write(CONFIG)
        cls.errors = open(os.path.join(cls.work, "server.err"), "w+")
        cls.server = subprocess.Popen([server_path, config, os.path.join(cls.work, "latched"),
                                       os.path.join(cls.work, "state"), "stuck=2"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=cls.errors, text=True)
        cls.base = f"http://127.0.0.1:{int(cls.server.stdout.readline())}"
        cls.browser = HeadlessChromium()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.stdin.close()
        cls.server.wait(timeout=10)
        cls.errors.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @property
    def driver(self):
        return self.browser.driver

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def marks(self):
        return [m.get_attribute("aria-label") for m in self.driver.find_elements(By.CSS_SELECTOR, "#bits .mark")]

    def wait_for(self, condition, what, seconds=5.0):
        try:
            WebDriverWait(self.driver, seconds, poll_frequency=0.02).until(lambda d: condition())
        except TimeoutException:
            self.fail(f"{what}, within {seconds} s; read back: {self.text('confirmed')!r}; marks: {self.marks()}")

    def test_marks_follow_the_chains_answer(self):
        self.driver.get(self.base + "/")
        self.wait_for(lambda: self.text("online") == "online" and len(self.marks()) == 8, "the page did not load")
        self.assertEqual(self.text("confirmed-label"), "Read back")
        # The start value (every output at its power_on) latched and was confirmed by its repeat.
        self.wait_for(lambda: self.marks() == [YES] * 8, "the start value was not confirmed")
        self.assertEqual(self.text("confirmed"), "confirmed")
        self.assertTrue(all(m.is_displayed() for m in self.driver.find_elements(By.CSS_SELECTOR, "#bits .mark")))
        lamp, _, pump = self.driver.find_elements(By.CSS_SELECTOR, "#bits button")[:3]

        lamp.click()
        self.wait_for(lambda: self.marks() == [YES] * 8, "Lamp's change was not confirmed")
        self.assertEqual(self.text("confirmed"), "confirmed")

        pump.click()  # bit 2, which the register does not take
        self.wait_for(lambda: self.marks() == [YES, YES, NO] + [YES] * 5, "Pump was not marked unconfirmed")
        self.assertIn("not confirmed: bit 2 reads back 0", self.text("confirmed"))
        colour = self.driver.find_elements(By.CSS_SELECTOR, "#bits .mark")[2].value_of_css_property("color")
        self.assertNotEqual(colour, self.driver.find_elements(By.CSS_SELECTOR, "#bits .mark")[0]
                            .value_of_css_property("color"), "a mark not confirmed looks as a confirmed one")

        pump.click()
        self.wait_for(lambda: self.marks() == [YES] * 8, "Pump off was not confirmed")
        self.assertEqual(self.text("confirmed"), "confirmed")


if __name__ == "__main__":
    server_path = os.path.realpath(sys.argv[1])
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        print("SKIPPED: Chromium or chromedriver is not installed")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
