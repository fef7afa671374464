import json
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import _kalvix

ROOT = Path(__file__).resolve().parents[2]

SENSOR = "127.1.1.1"  # matches the live rule; 127.0.0.1 would not (0 octets)
HOST = "127.0.0.1"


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


def read_terminal(controller, process, timeout=60.0):
    """What a command wrote to the pseudo-terminal `controller` until it closed it; kills it after `timeout` s."""
    import select
    shown = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not select.select([controller], [], [], 1.0)[0]:
            continue
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal closed with the command
            break
        if not chunk:
            break
        shown += chunk
    else:
        process.kill()
    os.close(controller)
    return shown


def wait_until(condition, what, timeout=10.0):
    """Polls `condition` until it is true; fails the test, naming `what`, after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"waited {timeout} s for {what}")
        time.sleep(0.001)


def capture_all(dev, timeout=30.0):
    """Polls capture until the end of the recording; returns the clouds."""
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


@pytest.fixture
def stream(tmp_path):
    """Starts simulator streams on loopback; any still running at the end is stopped and reaped."""
    senders = []

    def start(ports, *extra, sensor=SENSOR, name="stream"):
        manifest = tmp_path / f"{name}.json"
        command = [simulator(), "stream", "--host-ip", HOST, "--sensor-ip", sensor, "--point-port", str(ports[0]),
                   "--dif-port", str(ports[1]), "--manifest", str(manifest), *extra]
        sender = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        senders.append(sender)
        return sender, manifest

    yield start
    for sender in senders:
        if sender.poll() is None:
            sender.kill()
        with sender:  # closes its pipe and waits
            pass
