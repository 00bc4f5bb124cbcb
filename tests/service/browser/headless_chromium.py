"""Debian's Chromium, headless, driven through chromedriver: both children of the test,
with a profile of their own that is thrown away afterwards."""

import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def find(name, setting):
    path = os.environ.get(setting) or shutil.which(name)
    if not path:
        raise RuntimeError(f"{name} not found on PATH (or give it in {setting})")
    return path


class HeadlessChromium:
    def __init__(self, width=420, height=760):
        self.profile = tempfile.mkdtemp(prefix="tavolin-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = find("chromium", "TAVOLIN_CHROMIUM")
        # Background networking is refused on a closed network, many connections at a time.
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={self.profile}", f"--window-size={width},{height}"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root with its sandbox
        service = Service(executable_path=find("chromedriver", "TAVOLIN_CHROMEDRIVER"))
        self.driver = webdriver.Chrome(service=service, options=options)

    def save_whole_page(self, path, width=420, height=760):
        """The whole page, light, in a window as tall as it is; then the window as it was."""
        self.prefer_colour_scheme("light")
        frame, content = self.driver.execute_script(
            "return [window.outerHeight - window.innerHeight, document.documentElement.scrollHeight]")
        try:
            self.driver.set_window_size(width, frame + content)
            self.driver.get_screenshot_as_file(path)
        finally:
            self.driver.set_window_size(width, height)

    def prefer_colour_scheme(self, scheme):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
