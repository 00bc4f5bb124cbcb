"""The service's page in a real browser: toggles that show the register and latch it, the
value field, the live events, the token form, the keyboard, a phone's width, dark mode, an
unplugged port, a page of another site that frames it, and a visit that asks for nothing
missing.
Usage: page_test.py TAVOLIN PTY_HOLDER FAKE_UART. With TAVOLIN_PAGE_SCREENSHOT=FILE it also
saves the page, light, with bits 0, 2, 5 and 7 set, to FILE."""

import http.server
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
from types import SimpleNamespace

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from headless_chromium import HeadlessChromium
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from served import DEVICE, Pty, Service, can_make_namespace, free_loopback_port  # noqa: E402

RED = "rgba(255, 0, 0, 1)"
paths = None  # the program, the pty holder and the fake UART, from the command line
browser = None


def setUpModule():
    global browser
    browser = HeadlessChromium()


def tearDownModule():
    browser.quit()


def luminance(css_colour):
    r, g, b = (int(x) for x in css_colour[css_colour.index("(") + 1:].split(",")[:3])
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255


class PageCase(unittest.TestCase):
    """One service for the class's cases, its page opened afresh in each."""
    service_args = ()
    token = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tavolin-page-")
        extra = list(cls.service_args)
        if cls.token:
            token_file = os.path.join(cls.work, "token")
            with open(token_file, "w") as f:
                f.write(cls.token + "\n")
            os.chmod(token_file, 0o600)
            extra += ["--token-file", token_file]
        cls.pty = Pty(paths.holder)
        cls.service = Service(paths, cls.work, cls.pty, extra, env={"QT_QPA_PLATFORM": "offscreen"},
                              token=cls.token)

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.close()
        cls.pty.pull_out()
        shutil.rmtree(cls.work, ignore_errors=True)

    @property
    def driver(self):
        return browser.driver

    def wait_for(self, condition, what, seconds=5.0):
        try:
            return WebDriverWait(self.driver, seconds, poll_frequency=0.02).until(lambda d: condition())
        except TimeoutException:
            self.fail(f"{what}, within {seconds} s; the status line says: {self.text('status')!r}; "
                      f"the service said: {self.service.stderr()}")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def toggles(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#bits button")

    def pressed(self):
        """The value the toggles show, bit i from the i-th toggle."""
        return sum(1 << i for i, b in enumerate(self.toggles()) if b.get_attribute("aria-pressed") == "true")

    def open_page(self):
        self.driver.get(self.service.base + "/")

    def wait_online(self):
        self.wait_for(lambda: self.text("online") == "online" and self.toggles()
                      and self.toggles()[0].is_enabled(), "the page did not show the port online")

    def put(self, value):
        status, state = self.service.request("PUT", "/api/v1/register", {"value": value})
        self.assertEqual((status, state.get("value")), (200, value), state)

    def wait_latched(self, value):
        self.wait_for(lambda: self.service.latches()[-1:] == [(value, 8)],
                      f"the register did not latch {value:#x}: {self.service.latches()[-3:]}")


class OpenService(PageCase):
    def test_toggles_show_the_state_in_the_window_colours(self):
        self.put(0xA5)
        self.open_page()
        self.wait_online()
        self.wait_for(lambda: self.pressed() == 0xA5, "the toggles did not show 0xA5")
        toggles = self.toggles()
        self.assertEqual([b.accessible_name for b in toggles], [f"Bit {i}" for i in range(8)])
        self.assertEqual([b.tag_name for b in toggles], ["button"] * 8)
        self.assertEqual((self.text("port"), self.text("value-hex")), (DEVICE, "0xA5"))
        self.assertFalse(self.driver.find_element(By.ID, "token-form").is_displayed(), "asked for no token")
        for i, b in enumerate(toggles):
            with self.subTest(bit=i):
                background = b.value_of_css_property("background-color")
                if 0xA5 >> i & 1:
                    self.assertEqual(background, RED)
                    self.assertEqual(b.value_of_css_property("color"), "rgba(0, 0, 0, 1)")
                else:
                    self.assertNotEqual(background, RED)
        # Bit 0 at the top, as in the window.
        self.assertLess(toggles[0].location["y"], toggles[7].location["y"])
        if os.environ.get("TAVOLIN_PAGE_SCREENSHOT"):
            browser.save_whole_page(os.environ["TAVOLIN_PAGE_SCREENSHOT"])

    def test_a_click_latches_and_a_second_clears(self):
        self.put(0xA5)
        self.open_page()
        self.wait_online()
        self.wait_for(lambda: self.pressed() == 0xA5, "the toggles did not show 0xA5")
        self.toggles()[3].click()
        self.wait_for(lambda: self.pressed() == 0xAD, "bit 3 did not show set")
        self.wait_latched(0xAD)
        self.assertEqual(self.service.request("GET", "/api/v1/register")[1]["value"], 0xAD)
        self.assertEqual(self.toggles()[3].value_of_css_property("background-color"), RED)
        self.toggles()[3].click()
        self.wait_for(lambda: self.pressed() == 0xA5, "bit 3 did not show clear")
        self.wait_latched(0xA5)

    def test_a_change_from_elsewhere_shows_within_a_second(self):
        self.put(0x00)
        self.open_page()
        self.wait_online()
        self.wait_for(lambda: self.pressed() == 0, "the toggles did not show 0")
        for value in (0x3C, 0xC3):
            sent = time.monotonic()
            self.put(value)
            self.wait_for(lambda: self.pressed() == value and self.text("value-hex") == f"0x{value:02X}",
                          f"the page did not show {value:#x}", seconds=1.0)
            print(f"{value:#x} shown {1000 * (time.monotonic() - sent):.0f} ms after the PUT was sent")

    def test_the_keyboard_alone(self):
        self.put(0x00)
        self.open_page()
        self.wait_online()
        keys = ActionChains(self.driver)
        keys.send_keys(Keys.TAB).perform()
        self.assertEqual(self.driver.switch_to.active_element.accessible_name, "Bit 0")
        keys.send_keys(Keys.SPACE).perform()
        self.wait_latched(0x01)
        self.wait_for(lambda: self.pressed() == 0x01, "Space did not set bit 0")
        keys.send_keys(Keys.TAB).perform()
        self.assertEqual(self.driver.switch_to.active_element.accessible_name, "Bit 1")
        keys.send_keys(Keys.ENTER).perform()
        self.wait_latched(0x03)
        self.wait_for(lambda: self.pressed() == 0x03, "Enter did not set bit 1")
        keys.send_keys(Keys.ENTER).perform()
        self.wait_latched(0x01)

    def test_the_value_field(self):
        self.put(0x00)
        self.open_page()
        self.wait_online()
        field = self.driver.find_element(By.ID, "value")
        for typed, value in (("0x5a", 0x5A), ("0b10000001", 0x81), ("66", 66)):
            with self.subTest(typed=typed):
                field.send_keys(typed, Keys.ENTER)
                self.wait_latched(value)
                self.wait_for(lambda: self.pressed() == value, f"{typed} was not shown")
        latched = len(self.service.latches())
        for typed, says in (("0x1FF", "does not fit in 8 bits"), ("12ab", "Not a value")):
            with self.subTest(typed=typed):
                field.clear()
                field.send_keys(typed, Keys.ENTER)
                self.wait_for(lambda: says in self.text("status"), f"{typed} was not refused")
        self.assertEqual(len(self.service.latches()), latched, "a refused value was sent")

    def test_fits_a_phone_and_follows_dark_mode(self):
        self.put(0x01)
        self.open_page()
        self.wait_online()
        try:
            self.driver.set_window_size(360, 740)
            self.wait_for(lambda: self.driver.execute_script("return window.innerWidth") <= 360,
                          "the window did not narrow")
            overflow = self.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            self.assertLessEqual(overflow, 0, "the page is wider than a phone")
            body = self.driver.find_element(By.TAG_NAME, "body")
            clear_toggle = self.toggles()[1]
            light = (body.value_of_css_property("background-color"),
                     clear_toggle.value_of_css_property("background-color"))
            browser.prefer_colour_scheme("dark")
            dark = (body.value_of_css_property("background-color"),
                    clear_toggle.value_of_css_property("background-color"))
            self.assertGreater(luminance(light[0]), 0.8, light)
            self.assertLess(luminance(dark[0]), 0.2, dark)
            self.assertLess(luminance(dark[1]), luminance(light[1]), "a clear toggle kept its light face")
            self.assertEqual(self.toggles()[0].value_of_css_property("background-color"), RED)
        finally:
            browser.prefer_colour_scheme("light")
            self.driver.set_window_size(420, 760)


class TokenService(PageCase):
    token = "k2Vd9sVnQe0jX4b1tYqk3w"

    def enter_token(self, token):
        field = self.driver.find_element(By.ID, "token")
        self.assertEqual(field.get_attribute("type"), "password")
        field.send_keys(token, Keys.ENTER)

    def test_the_page_asks_for_the_token_and_refuses_a_wrong_one(self):
        self.open_page()
        form = self.driver.find_element(By.ID, "token-form")
        self.wait_for(form.is_displayed, "the page did not ask for the token")
        self.assertFalse(self.toggles() and self.toggles()[0].is_enabled(), "controls enabled without a token")
        # Nothing has failed: the page only waits for the token.
        self.assertEqual(self.text("online"), "waiting for the token")
        self.enter_token("not-the-token")
        self.wait_for(lambda: form.is_displayed() and "refused" in self.text("token-why"),
                      "a wrong token was not refused and asked again")
        self.enter_token(self.token)
        self.wait_online()
        self.assertFalse(form.is_displayed())
        self.toggles()[6].click()
        self.wait_latched(0x40)
        self.wait_for(lambda: self.pressed() == 0x40, "bit 6 did not show set")
        stored = self.driver.execute_script(
            "return [sessionStorage.getItem('tavolin.token'), localStorage.length, location.href]")
        self.assertEqual(stored, [self.token, 0, self.service.base + "/"])
        # The same tab keeps it: a reload asks nothing.
        self.open_page()
        self.wait_online()
        self.assertFalse(self.driver.find_element(By.ID, "token-form").is_displayed())


class UnpluggedPort(PageCase):
    def test_the_adapter_gone_is_shown_offline_at_once_and_a_change_then_refused(self):
        self.put(0x01)
        self.open_page()
        self.wait_online()
        latched = len(self.service.latches())
        # Its tty hangs up while the node stays: the page says so with no click.
        self.pty.pull_out()
        self.wait_for(lambda: self.text("online").startswith("offline"), "the page did not show offline", 1.0)
        self.assertTrue(all(not b.is_enabled() for b in self.toggles()), "toggles enabled while offline")
        self.assertFalse(self.driver.find_element(By.ID, "value").is_enabled())
        # A click sent just before the page heard: the service refuses it, and the page says so.
        self.driver.execute_script("toggle(1)")
        self.wait_for(lambda: "Refused (503)" in self.text("status"), "the refused change was not reported")
        self.assertEqual(len(self.service.latches()), latched, "a change was latched while offline")


class ForeignSite:
    """Another origin (another loopback port, served here) whose page frames the service's
    page over the whole window, as a site steering clicks onto its toggles would."""

    def __init__(self, framed):
        page = (f'<!doctype html><html><body style="margin:0">'
                f'<iframe id="framed" src="{framed}" style="position:fixed;left:0;top:0;'
                f'width:100%;height:100%;border:0"></iframe></body></html>').encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200 if self.path == "/" else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", free_loopback_port()), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class FramedByAnotherSite(PageCase):
    def click_at(self, x, y):
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(x, y).click()
        actions.perform()

    def test_the_frame_is_blocked_and_a_click_at_a_toggle_latches_nothing(self):
        self.put(0x00)
        self.open_page()
        self.wait_online()
        toggle = self.toggles()[0]
        x = int(toggle.location["x"] + toggle.size["width"] / 2)
        y = int(toggle.location["y"] + toggle.size["height"] / 2)
        # On the page itself a click there sets bit 0: the place is right.
        self.click_at(x, y)
        self.wait_latched(0x01)
        self.put(0x00)
        latched = len(self.service.latches())

        site = ForeignSite(self.service.base + "/")
        try:
            self.driver.get(site.base + "/")
            frame = self.driver.find_element(By.ID, "framed")
            self.driver.switch_to.frame(frame)
            try:
                self.wait_for(lambda: self.driver.execute_script(
                    "return document.readyState === 'complete' && location.href !== 'about:blank'"),
                    "the frame did not settle")
                time.sleep(0.3)
                self.assertEqual(self.driver.find_elements(By.ID, "bits"), [], "the framed page rendered")
            finally:
                self.driver.switch_to.default_content()
            self.click_at(x, y)
            time.sleep(0.5)
        finally:
            site.close()
        self.assertEqual(len(self.service.latches()), latched, "a click through the frame latched")
        self.assertEqual(self.service.state()["value"], 0)


class VerboseService(PageCase):
    service_args = ("--verbose",)

    def test_a_visit_asks_for_nothing_missing(self):
        self.open_page()
        self.wait_online()
        # The icon is the last thing the browser asks for.
        self.wait_for(lambda: "GET /favicon.png from 127.0.0.1: 200" in self.service.stderr(),
                      "the page's icon was not asked for, or not found")
        log = self.service.stderr()
        self.assertNotIn(": 404", log)
        self.assertNotIn("not the first option", log)


class StreamReader(unittest.TestCase):
    """The page's own reader of the events against a stream written here, byte for byte as
    a proxy may pass it on: the retry field, ids, keep-alive comments, CRLF line ends and
    blocks cut across chunks. The page's files are served from the source tree."""

    STATE = '{"port": "/dev/ttyUSB0", "bits": 8, "value": %d, "online": true, "seq": %d}'

    def test_comments_and_ids_are_read_past(self):
        folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "service", "http", "page")
        chunks = ["retry: 2000\n\n", ": keep-alive\n\n", "id: 1\nevent: state\ndata: " + self.STATE % (5, 1),
                  "\n\n: keep", "-alive\n\n", ": keep-alive\r\n\r\nid: 2\r\nevent: state\r\n",
                  "data: " + self.STATE % (0xA6, 2) + "\r\n\r\n", ": keep-alive\n\n"]
        sent = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path == "/api/v1/events":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for chunk in chunks:
                        data = chunk.encode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                        self.wfile.flush()
                        time.sleep(0.1)
                    sent.set()
                    time.sleep(3)  # the stream stays open
                    return
                name = "index.html" if self.path == "/" else self.path.lstrip("/")
                path = os.path.join(folder, name)
                if "/" in name or not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    body = f.read()
                self.send_response(200)
                types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
                self.send_header("Content-Type", types.get(os.path.splitext(name)[1], "application/octet-stream"))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", free_loopback_port()), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        driver = browser.driver
        try:
            driver.get(f"http://127.0.0.1:{server.server_address[1]}/")
            self.assertTrue(sent.wait(5), "the stream was not read")
            text = lambda element_id: driver.find_element(By.ID, element_id).text  # noqa: E731
            WebDriverWait(driver, 3, poll_frequency=0.02).until(
                lambda d: text("value-hex") == "0xA6" and text("online") == "online")
            self.assertEqual(text("status"), "", "the comments were taken for a lost stream")
        finally:
            driver.get("about:blank")
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    program, holder, fake_uart = (os.path.realpath(p) for p in sys.argv[1:4])
    paths = SimpleNamespace(program=program, holder=holder, fake_uart=fake_uart)
    if not can_make_namespace():
        print("SKIPPED: a private mount namespace needs root (unshare -m); the service was not started")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
