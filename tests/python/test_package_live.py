"""The kalvix package on a live sensor: the simulator streams on loopback."""
import json
import threading
import time

import pytest

import kalvix
from conftest import HOST, SENSOR, free_ports


def open_live(ports, timeout):
    return kalvix.open(SENSOR, host=HOST, point_port=ports[0], dif_port=ports[1], timeout=timeout)


def test_live_iteration_yields_every_frame_then_times_out(stream):
    ports = free_ports()
    with open_live(ports, timeout=1.0) as live:
        with pytest.raises(TimeoutError, match="no frame for 1.0 s"):
            next(iter(live))  # nothing sent yet
        frames = []
        sender, manifest = stream(ports, "--rate", "20", "--frames", "15", "--points", "2000",
                                  "--device-info-interval-ms", "100")
        with sender, pytest.raises(TimeoutError):
            for frame in live:
                frames.append(frame)
        assert sender.returncode == 0
        sent = json.loads(manifest.read_text())
        assert [f.stamp for f in frames] == [f["stamp"] for f in sent["frames"]]
        assert all(f.index is None and f.complete is None and len(f) == 2000 for f in frames)
        info = live.device_info
        assert info.received and info.serial_number == sent["device_infos"][-1]["number"]


def test_close_from_another_thread_ends_the_iteration(stream):
    ports = free_ports()
    live = open_live(ports, timeout=None)
    sender, _ = stream(ports, "--rate", "20", "--seconds", "30", "--points", "1000")
    seen = []
    errors = []

    def consume():
        try:
            for frame in live:
                seen.append(frame.stamp)
        except BaseException as e:  # reported to the test below
            errors.append(e)

    reader = threading.Thread(target=consume)
    reader.start()
    try:
        deadline = time.monotonic() + 20
        while len(seen) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        live.close()
        reader.join(timeout=10)
        assert not reader.is_alive(), "close() did not end the iteration"
        assert not errors
        assert len(seen) >= 3 and seen == sorted(seen)
        with pytest.raises(kalvix.SourceClosed):  # as for a closed recording
            list(live)
    finally:
        with sender:
            sender.kill()


def test_waiting_for_a_frame_sleeps_instead_of_spinning():
    ports = free_ports()
    with open_live(ports, timeout=1.0) as live:
        started = time.thread_time()
        with pytest.raises(TimeoutError):
            next(iter(live))
        used = time.thread_time() - started
    # A polling loop without pauses burns the whole second; sleeping between
    # polls costs a small fraction of it, far below this bound.
    assert used < 0.3
