import json
import os
import socket
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _kalvix

ROOT = Path(__file__).resolve().parents[2]


def simulator():
    """The kalvix-sim installed next to this interpreter, or the one on PATH."""
    candidate = Path(sys.executable).with_name("kalvix-sim")
    if candidate.exists():
        return str(candidate)
    found = shutil.which("kalvix-sim")
    if not found:
        pytest.fail("kalvix-sim is not installed next to the interpreter or on PATH")
    return found


def record(path, *args, **options):
    """Writes a recording with the simulator; returns its manifest."""
    manifest = Path(str(path) + ".json")
    command = [simulator(), "record", "--output", str(path), "--manifest", str(manifest)]
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if value is True:
            command.append(flag)
        else:
            command += [flag, str(value)]
    command += list(args)
    subprocess.run(command, check=True, capture_output=True)
    return json.loads(manifest.read_text())


@pytest.fixture(scope="session")
def small_recording(tmp_path_factory):
    """Twelve frames of 2000 points, device information every 4 frames."""
    path = tmp_path_factory.mktemp("rec") / "small.pcap"
    manifest = record(path, frames=12, points=2000, rate=20, device_info_every=4)
    return path, manifest


def open_recording(path, rate=0.0, sensor="", point_port=0, dif_port=0, lidar_type=0):
    """A LidarDevice on a recording, not started; rate 0 plays as fast as frames are taken."""
    dev = _kalvix.LidarDevice()
    dev.create(str(path), sensor, point_port, dif_port, lidar_type)
    dev.set_play_rate(rate)
    return dev


def capture_all(dev, timeout=30.0):
    """Polls capture until the end of the recording; returns the clouds."""
    import time

    clouds = []
    deadline = time.monotonic() + timeout
    while not dev.eof():
        assert time.monotonic() < deadline, "recording did not end in time"
        cloud = dev.capture()
        if not cloud.is_empty():
            clouds.append(cloud)
        else:
            time.sleep(0.0005)
    return clouds


_next_port = 20000 + (os.getpid() * 997) % 12000


def free_ports(count=2, host="127.0.0.1"):
    """Ports free on `host` now, below the kernel's ephemeral range (32768 up).

    Every unbound sender on the machine is given an ephemeral port; one given
    ours between this probe and the device's bind would make that bind fail.
    Each process starts at a place of its own, so suites running side by side
    rarely probe the same ports; a taken port is skipped.
    """
    global _next_port
    held, ports = [], []
    try:
        for _ in range(12000):
            if len(ports) == count:
                return ports
            port = 20000 + (_next_port - 20000) % 12000
            _next_port = port + 1
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((host, port))
            except OSError:
                s.close()
                continue
            held.append(s)
            ports.append(port)
        raise RuntimeError(f"no free port from 20000 to 31999 on {host}")
    finally:
        for s in held:
            s.close()
