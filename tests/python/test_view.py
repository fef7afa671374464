"""The 3D viewer: its page in headless Chromium on simulator recordings and a simulated live sensor on
loopback, where the server listens, how it ends, and its errors."""
import datetime
import errno
import re
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import kalvix
from conftest import HOST, SENSOR, free_ports, record
from viewer_page import (KALVIX, ViewCommand, browser, canvas_centre, canvas_ready, coloured, listening, page_text,
                         requested_urls, wait_for)

# The page's background, far from the canvas's edges (viser's dark theme).
BACKGROUND_AT = (5, 640)


def utc(stamp):
    moment = datetime.datetime.fromtimestamp(stamp / 1e9, tz=datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] + " UTC"


@pytest.fixture(scope="module")
def driver():
    chrome = browser()
    yield chrome
    chrome.quit()


@pytest.fixture(scope="module")
def drive(tmp_path_factory):
    path = tmp_path_factory.mktemp("view") / "drive.pcap"
    manifest = record(path, frames=10, points=20000, rate=10, model="KL64")
    return path, manifest


def status(driver):
    """The page's status block: from its first line (a frame, or live) to the first folder."""
    text = page_text(driver)
    found = re.search(r"(frame \d+ of .*?|live .*?)\n(Playback|Live)\n", text, re.S)
    return found.group(1) if found else ""


def drawing(driver):
    region, shot = canvas_centre(driver)
    return region, coloured(region, shot[BACKGROUND_AT])


def settled(driver, seconds=0.5):
    """The canvas's centre once the points in it stopped changing (the page draws the points of a message some
    frames after it arrives)."""
    previous = None
    deadline = time.monotonic() + 10
    while True:
        region, lit = drawing(driver)
        if previous is not None and (lit != previous).mean() < 0.001 or time.monotonic() > deadline:
            return region, lit
        previous = lit
        time.sleep(seconds)


def test_the_page_draws_the_recording_and_the_slider_moves_it(driver, drive):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    path, manifest = drive
    stamps = [f["stamp"] for f in manifest["frames"]]
    view = ViewCommand(path)
    home = driver.current_window_handle
    try:
        # Only the address asked for, 127.0.0.1 by default, as the kernel sees the process's sockets.
        assert listening(view.process.pid) == [("127.0.0.1", view.port)]
        driver.switch_to.new_window("tab")
        driver.get(view.url)
        wait_for(lambda: canvas_ready(driver), "a WebGL canvas")
        wait_for(lambda: "frame 0 of 0–9" in status(driver), "frame 0 in the status")
        assert utc(stamps[0]) in status(driver) and "20,000 points" in status(driver)
        first, lit = settled(driver)
        # A grid and rings alone colour next to nothing; 20,000 points a good part of the centre.
        assert lit.mean() > 0.03, f"{lit.mean():.2%} of the centre in colour"

        def changed(a, b):
            return (np.abs(a.astype(int) - b.astype(int)).max(axis=2) > 24).mean()

        driver.find_element(By.XPATH, "//*[normalize-space()='colour by']/following::input[1]").click()
        wait_for(lambda: driver.find_elements(By.XPATH, "//*[@role='option' and normalize-space()='channel']"),
                 "the colourings")[0].click()
        wait_for(lambda: "channel\n0\n63" in page_text(driver), "the legend of the 64 channels")
        by_channel, _ = settled(driver)
        assert changed(by_channel, first) > 0.01

        thumb = driver.find_elements(By.CSS_SELECTOR, "[role=slider]")[0]
        thumb.click()
        thumb.send_keys(Keys.END)
        wait_for(lambda: "frame 9 of 0–9" in status(driver), "frame 9 in the status")
        assert utc(stamps[9]) in status(driver)
        last, lit_last = settled(driver)
        assert changed(last, by_channel) > 0.005 and lit_last.mean() > 0.03, f"{changed(last, by_channel):.2%}"

        driver.find_element(By.XPATH, "//button[normalize-space()='◀ back']").click()
        wait_for(lambda: "frame 8 of 0–9" in status(driver), "a step back")
        driver.find_element(By.XPATH, "//button[normalize-space()='play']").click()
        wait_for(lambda: re.search(r"frame (9|[0-7]) of .*\nplaying ×1", status(driver), re.S), "playback")

        off_machine = [u for u in requested_urls(driver)
                       if not re.match(r"(data:|blob:http://127\.0\.0\.1:|(http|ws)://127\.0\.0\.1:)", u)]
        assert off_machine == []
        driver.close()  # the page's tab closes: the command ends by itself
        driver.switch_to.window(home)
        out, err = view.process.communicate(timeout=10)
        assert view.process.returncode == 0, err
        assert out == "kalvix view: the page was closed\n" and err == ""
    finally:
        view.stop()
        if driver.current_window_handle != home:
            driver.close()
            driver.switch_to.window(home)


def test_a_live_sensor_is_followed_and_its_frames_counted(driver, stream):
    ports = free_ports()
    # Every 40th datagram corrupt: frames with a datagram missing in the middle.
    sender, _ = stream(ports, "--rate", "10", "--seconds", "30", "--points", "8000", "--corrupt-every", "40")
    view = ViewCommand(SENSOR, "--host", HOST, "--point-port", ports[0], "--dif-port", ports[1])
    try:
        driver.get(view.url)
        wait_for(lambda: canvas_ready(driver), "a WebGL canvas")

        def counts():
            found = re.search(r"frames received (\d+) · skipped (\d+) · incomplete (\d+)", status(driver))
            return tuple(map(int, found.groups())) if found else None

        first = wait_for(counts, "the frame counter")
        time.sleep(1.5)
        later = counts()
        assert later[0] >= first[0] + 8  # 10 Hz
        assert later[1] == 0 and later[2] > 0
        rate = float(re.search(r"([\d.]+) frames/s", status(driver)).group(1))
        assert 9 <= rate <= 11
        _, lit = drawing(driver)
        assert lit.mean() > 0.01
        code, seconds, out, err = view.end(signal.SIGINT)
        assert code == 130 and err == "kalvix: interrupted; nothing was left behind\n" and seconds < 5
    finally:
        view.stop()


@pytest.mark.parametrize("kind, sig, status, said", [
    ("recording", signal.SIGINT, 130, "interrupted"),
    ("live", signal.SIGTERM, 143, "terminated"),
])
def test_ctrl_c_and_sigterm_end_it_promptly_and_cleanly(drive, kind, sig, status, said):
    ports = free_ports()
    args = [drive[0]] if kind == "recording" else [SENSOR, "--host", HOST, "--point-port", ports[0],
                                                   "--dif-port", ports[1]]
    view = ViewCommand(*args)
    try:
        code, seconds, out, err = view.end(sig)
        assert (code, out, err) == (status, "", f"kalvix: {said}; nothing was left behind\n")
        assert seconds < 5
        if kind == "live":  # the sensor's ports are free again
            for port in ports:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.bind((HOST, port))
    finally:
        view.stop()


@pytest.mark.parametrize("bind", [None, "127.0.0.2"])
def test_the_server_binds_only_the_address_asked_for(bind):
    options = {} if bind is None else {"bind": bind}
    with kalvix.view(**options) as viewer:
        address, port = viewer.address
        assert address == (bind or "127.0.0.1")
        assert viewer.url == f"http://{address}:{port}/"
        assert [a for a, p in listening("self") if p == port] == [address]
        other = "127.0.0.3"
        with socket.socket() as s, pytest.raises(ConnectionRefusedError):
            s.connect((other, port))
        # A port asked for by number is that port, or an error: never another one.
        with pytest.raises(OSError) as taken:
            kalvix.view(bind=address, port=port)
        assert taken.value.errno == errno.EADDRINUSE and str(port) in str(taken.value)


def test_show_draws_a_programs_own_points_decimated_for_display_only(driver):
    rng = np.random.default_rng(7)
    xyz = np.column_stack([rng.uniform(-15, 15, 3000), rng.uniform(-15, 15, 3000), rng.uniform(-2, 2, 3000)])
    before = xyz.copy()
    with kalvix.view(max_points=1000) as viewer:
        viewer.show(xyz, colours=np.tile(np.uint8([255, 0, 255]), (3000, 1)))
        driver.get(viewer.url)
        wait_for(lambda: canvas_ready(driver), "a WebGL canvas")
        wait_for(lambda: "decimated for display" in page_text(driver), "the decimation note")
        assert "showing 1,000 of 3,000 points (1 in 3): decimated for display" in page_text(driver)
        region, lit = settled(driver)
        assert lit.mean() > 0.002
        magenta = region[lit].astype(int)
        assert (magenta[:, 1] < magenta[:, [0, 2]].min(axis=1) - 60).mean() > 0.9  # as given, not re-coloured
        assert np.array_equal(xyz, before)
        viewer.show(xyz[:500])
        wait_for(lambda: "decimated" not in page_text(driver), "the note to go with a small frame")
        assert "500 points" in page_text(driver)
        port = viewer.address[1]
    with socket.socket() as s, pytest.raises(ConnectionRefusedError):  # closed: nothing listens any more
        s.connect(("127.0.0.1", port))


@pytest.mark.parametrize("args, status, message", [
    (["{tmp}/missing.pcap"], 1, "kalvix: {tmp}/missing.pcap: no such recording"),
    (["{text}"], 1, "kalvix: {text}"),
    (["{drive}", "--frames", "20:30"], 1, "selects no frame of the 10"),
    (["{drive}", "--time", "5s:6s"], 1, "selects no frame of {drive}"),
    (["{drive}", "--frames", "::-1"], 2, "kalvix view: --frames ::-1: the viewer plays forwards"),
    (["{drive}", "--host", "127.0.0.1"], 2, "kalvix view: --host is the address to receive a live sensor on"),
    ([SENSOR, "--frames", "0:2"], 2, "kalvix view: 127.1.1.1: a live sensor; --frames and --time choose frames"),
    (["{drive}", "--port", "{busy}"], 1, "kalvix: port {busy} on 127.0.0.1 is in use"),
    (["{drive}", "--bind", "192.0.2.1"], 1, "kalvix: cannot serve on 192.0.2.1"),  # not this machine's address
])
def test_bad_input_is_one_line(drive, tmp_path, args, status, message):
    text = tmp_path / "notes.pcap"
    text.write_text("not a capture")
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        values = dict(tmp=tmp_path, drive=drive[0], text=text, busy=busy.getsockname()[1])
        done = subprocess.run([KALVIX, "view", *[a.format(**values) for a in args], "--no-browser"],
                              capture_output=True, text=True, timeout=60)
    assert done.returncode == status and done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and message.format(**values) in lines[0], done.stderr


def test_a_missing_viser_names_its_extra(drive):
    code = f"import sys; sys.modules['viser'] = None; from kalvix.cli import main; main(['view', {str(drive[0])!r}])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.strip().endswith("pip install 'kalvix[view]'")
