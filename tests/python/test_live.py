"""Live sensors: the simulator streams on loopback, LidarDevice receives."""
import gc
import json
import socket
import subprocess
import time

import pytest

import _kalvix
from conftest import free_ports, simulator

SENSOR = "127.1.1.1"   # matches the live rule; 127.0.0.1 would not (0 octets)
HOST = "127.0.0.1"


def stream(tmp_path, ports, *extra, sensor=SENSOR, name="stream"):
    manifest = tmp_path / f"{name}.json"
    command = [simulator(), "stream", "--host-ip", HOST, "--sensor-ip", sensor, "--point-port", str(ports[0]),
               "--dif-port", str(ports[1]), "--manifest", str(manifest), *extra]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE), manifest


def live_device(ports):
    dev = _kalvix.LidarDevice()
    dev.create(SENSOR, HOST, ports[0], ports[1], 0)
    assert dev.start() is True
    return dev


def poll_until_done(dev, sender, linger=0.5):
    clouds = []
    deadline = None
    while True:
        cloud = dev.capture()
        if not cloud.is_empty():
            clouds.append(cloud)
            continue
        if sender.poll() is not None:
            deadline = deadline or time.monotonic() + linger
            if time.monotonic() > deadline:
                return clouds
        time.sleep(0.001)


def test_frames_arrive_complete_and_in_order(tmp_path):
    ports = free_ports()
    dev = live_device(ports)
    sender, manifest = stream(tmp_path, ports, "--rate", "20", "--frames", "20", "--points", "3000",
                              "--device-info-interval-ms", "200")
    clouds = poll_until_done(dev, sender)
    assert sender.returncode == 0, sender.stderr.read()
    sent = json.loads(manifest.read_text())
    assert [c.stamp() for c in clouds] == [f["stamp"] for f in sent["frames"]]
    assert all(c.width() * c.height() == 3000 for c in clouds)
    last = sent["device_infos"][-1]
    info = dev.device_info()
    assert (info.number(), info.ps_version(), info.status()) == (last["number"], last["ps_version"], last["status"])


def test_a_stalled_reader_keeps_the_newest_three(tmp_path):
    ports = free_ports()
    dev = live_device(ports)
    sender, manifest = stream(tmp_path, ports, "--rate", "100", "--frames", "40", "--points", "1000")
    assert sender.wait(timeout=30) == 0
    time.sleep(0.3)  # the last frame is delivered on its last datagram
    left = []
    while True:
        cloud = dev.capture()
        if cloud.is_empty():
            break
        left.append(cloud.stamp())
    stamps = [f["stamp"] for f in json.loads(manifest.read_text())["frames"]]
    assert left == stamps[-3:]


def test_datagrams_from_another_sender_never_reach_a_frame(tmp_path):
    ports = free_ports()
    dev = live_device(ports)
    stranger, _ = stream(tmp_path, ports, "--rate", "50", "--frames", "30", "--points", "500",
                         "--start-time", "5000000000", sensor="127.2.2.2", name="stranger")
    sender, manifest = stream(tmp_path, ports, "--rate", "50", "--frames", "30", "--points", "500")
    clouds = poll_until_done(dev, sender)
    stranger.wait(timeout=30)
    sent = [f["stamp"] for f in json.loads(manifest.read_text())["frames"]]
    assert [c.stamp() for c in clouds] == sent


def test_destroying_the_device_while_frames_arrive_returns_promptly(tmp_path):
    ports = free_ports()
    dev = live_device(ports)
    sender, _ = stream(tmp_path, ports, "--fast", "--seconds", "3", "--points", "20000")
    time.sleep(0.5)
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
