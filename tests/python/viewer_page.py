"""Headless Chromium on the viewer's page, on loopback only: the browser, the page's controls, its canvas."""
import io
import json
import os
import re
import select
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
KALVIX = str(Path(sys.executable).with_name("kalvix"))


def dead_port():
    """A loopback port nothing listens on, for a proxy that refuses every request."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def browser():
    """Debian's Chromium under Selenium: headless, WebGL on SwiftShader, and no way off the machine (every name
    but localhost unresolved, every other address through a proxy that refuses, no background requests)."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.fail(f"{CHROMIUM} and {CHROMEDRIVER} are needed (scripts/setup.sh installs chromium and "
                    "chromium-driver)")
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900",
                 "--force-device-scale-factor=1", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
                 "--ignore-gpu-blocklist", f"--proxy-server=http://127.0.0.1:{dead_port()}",
                 "--proxy-bypass-list=127.0.0.1;localhost",
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
                 "--disable-background-networking", "--disable-component-update", "--no-first-run",
                 "--remote-debugging-pipe"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    return webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))


def requested_urls(driver):
    """Every address the page asked for so far (documents, scripts, images, websockets)."""
    urls = set()
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.add(message["params"]["request"]["url"])
        elif message["method"] == "Network.webSocketCreated":
            urls.add(message["params"]["url"])
    return urls


class ViewCommand:
    """`kalvix view ... --no-browser` in its own process; the page's address from its first line."""

    def __init__(self, *args):
        self.process = subprocess.Popen([KALVIX, "view", *map(str, args), "--no-browser"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self._line(timeout=30)
        found = re.fullmatch(r"kalvix view: (http://127\.0\.0\.1:(\d+)/)\n", line)
        if not found:
            self.stop()
            pytest.fail(f"kalvix view said {line!r}; stderr: {self.process.stderr.read()}")
        self.url, self.port = found.group(1), int(found.group(2))

    def _line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        return self.process.stdout.readline() if ready else ""

    def end(self, sig, timeout=10):
        """Sends `sig`; the exit status, the time to exit and the output after the address."""
        started = time.monotonic()
        self.process.send_signal(sig)
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, time.monotonic() - started, out, err

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


def listening(pid):
    """(address, port) of every TCP socket process `pid` listens on, read from the kernel's tables."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                cols = line.split()
                local, state, inode = cols[1], cols[3], cols[9]
                if state != "0A" or inode not in inodes:  # 0A: LISTEN
                    continue
                address, port = local.split(":")
                raw = bytes.fromhex(address)
                # The kernel prints each 32-bit word of the address in host order (little-endian here).
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.append((socket.inet_ntop(family, raw), int(port, 16)))
    return found


def wait_for(condition, what, timeout=30.0, every=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"waited {timeout} s for {what}")
        time.sleep(every)


def canvas_ready(driver):
    """True once the page's canvas holds a WebGL context that has drawn."""
    return driver.execute_script(
        "const c = [...document.querySelectorAll('canvas')].find(c => c.width > 400);"
        "if (!c) return false;"
        "const gl = c.getContext('webgl2') || c.getContext('webgl');"
        "return !!gl && !gl.isContextLost();")


def canvas_centre(driver, share=0.5):
    """The middle `share` (by width and height) of the 3D canvas in a screenshot, as an RGB array."""
    from PIL import Image
    rect = driver.execute_script(
        "const c = [...document.querySelectorAll('canvas')].find(c => c.width > 400);"
        "const r = c.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];")
    shot = np.asarray(Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB"))
    left, top, width, height = (int(round(v)) for v in rect)
    dx, dy = int(width * (1 - share) / 2), int(height * (1 - share) / 2)
    return shot[top + dy:top + height - dy, left + dx:left + width - dx], shot


def coloured(region, background):
    """Pixels in colour: neither the background nor grey (the grid, the rings, labels)."""
    region = region.astype(np.int32)
    chroma = region.max(axis=2) - region.min(axis=2)
    off_background = np.abs(region - np.asarray(background, dtype=np.int32)).max(axis=2) > 24
    return (chroma > 40) & off_background


def page_text(driver):
    return driver.execute_script("return document.body.innerText")


