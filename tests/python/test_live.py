"""Live sensors: the simulator streams on loopback, LidarDevice receives."""
import gc
import json
import socket
import time

import pytest

import _kalvix
from conftest import HOST, SENSOR, free_ports, wait_until


def live_device(ports):
    dev = _kalvix.LidarDevice()
    dev.create(SENSOR, HOST, ports[0], ports[1], 0)
    assert dev.start() is True
    return dev


def capture_stream(dev, sender, manifest, timeout=10.0):
    """Captures until the sender ended and every frame its manifest lists arrived,
    or `timeout` seconds after it ended; returns the clouds."""
    clouds = []
    deadline = None
    while True:
        cloud = dev.capture()
        if not cloud.is_empty():
            clouds.append(cloud)
            continue
        if sender.poll() is not None:
            if deadline is None:
                deadline = time.monotonic() + timeout
                sent = len(json.loads(manifest.read_text())["frames"]) if manifest.exists() else 0
            if len(clouds) >= sent or time.monotonic() > deadline:
                return clouds
        time.sleep(0.001)


def test_frames_arrive_complete_and_in_order(stream):
    ports = free_ports()
    dev = live_device(ports)
    sender, manifest = stream(ports, "--rate", "20", "--frames", "20", "--points", "3000",
                              "--device-info-interval-ms", "200")
    clouds = capture_stream(dev, sender, manifest)
    assert sender.returncode == 0, sender.stderr.read()
    sent = json.loads(manifest.read_text())
    assert [c.stamp() for c in clouds] == [f["stamp"] for f in sent["frames"]]
    assert all(c.width() * c.height() == 3000 for c in clouds)
    last = sent["device_infos"][-1]
    expected = (last["number"], last["ps_version"], last["status"])

    def latest_info():
        info = dev.device_info()
        return info.number(), info.ps_version(), info.status()

    # Device information has a port and a thread of its own: it may land after the last frame.
    wait_until(lambda: latest_info() == expected, "the last device information sent")


def test_a_stalled_reader_keeps_the_newest_three(stream):
    ports = free_ports()
    dev = live_device(ports)
    sender, manifest = stream(ports, "--rate", "100", "--frames", "40", "--points", "1000")
    assert sender.wait(timeout=30) == 0
    # The last frame is delivered on its last datagram, which may still be on
    # its way; nothing tells that it was queued but taking a frame, which this
    # test must not do before the end.
    time.sleep(0.3)
    left = []
    while True:
        cloud = dev.capture()
        if cloud.is_empty():
            break
        left.append(cloud.stamp())
    stamps = [f["stamp"] for f in json.loads(manifest.read_text())["frames"]]
    assert left == stamps[-3:]


def test_datagrams_from_another_sender_never_reach_a_frame(stream):
    ports = free_ports()
    dev = live_device(ports)
    stranger, _ = stream(ports, "--rate", "50", "--frames", "30", "--points", "500",
                         "--start-time", "5000000000", sensor="127.2.2.2", name="stranger")
    sender, manifest = stream(ports, "--rate", "50", "--frames", "30", "--points", "500")
    clouds = capture_stream(dev, sender, manifest)
    assert stranger.wait(timeout=30) == 0
    while not (cloud := dev.capture()).is_empty():  # anything let through after the sender's end
        clouds.append(cloud)
    sent = [f["stamp"] for f in json.loads(manifest.read_text())["frames"]]
    assert [c.stamp() for c in clouds] == sent


def test_destroying_the_device_while_frames_arrive_returns_promptly(stream):
    ports = free_ports()
    dev = live_device(ports)
    sender, _ = stream(ports, "--fast", "--seconds", "3", "--points", "20000")
    wait_until(lambda: not dev.capture().is_empty(), "a first frame")  # noqa: F821 - dev is deleted below
    started = time.monotonic()
    del dev
    gc.collect()
    assert time.monotonic() - started < 2.0
    sender.wait(timeout=30)


def test_a_port_in_use_is_named():
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind((HOST, 0))
    port = holder.getsockname()[1]
    try:
        with pytest.raises(RuntimeError, match=f"{HOST}:{port}"):
            _kalvix.LidarDevice().create(SENSOR, HOST, port, 0, 0)
    finally:
        holder.close()
