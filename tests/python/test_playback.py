"""Playback control, settings and device information, end to end."""
import time

import numpy as np
import pytest

import _kalvix
from conftest import capture_all, open_recording, record

# Columns of Array2DPointXYZALL.
DISTANCE, CHANNEL, AZIMUTH, ELEVATION, ECHO, FACET = 4, 5, 6, 7, 8, 9


@pytest.fixture(scope="module")
def two_echoes(tmp_path_factory):
    path = tmp_path_factory.mktemp("echoes") / "echoes.pcapng"
    return path, record(path, frames=4, points=4000, echoes=2, format="pcapng", device_info_every=0)


def replay(path, *settings, rate=0.0):
    dev = open_recording(path, rate=rate)
    for name, args in settings:
        getattr(dev, name)(*args)
    dev.start()
    return [np.asarray(_kalvix.Array2DPointXYZALL(c))[0] for c in capture_all(dev)]


def test_parse_pcap_counts_the_frames_written(small_recording):
    path, manifest = small_recording
    dev = open_recording(path)
    assert dev.get_total_frames() == 0
    assert dev.parse_pcap() is True
    assert dev.get_total_frames() == len(manifest["frames"])
    dev.create(str(path), "", 0, 0, 0)
    assert dev.get_total_frames() == 0


@pytest.mark.parametrize("index", [0, 5, 11])
def test_seek_then_capture_gives_that_frame_next(small_recording, index):
    path, manifest = small_recording
    stamps = [f["stamp"] for f in manifest["frames"]]
    dev = open_recording(path)
    dev.parse_pcap()
    dev.start()
    time.sleep(0.2)  # frames queue up before the seek
    dev.seek(index)
    assert dev.eof() is False
    clouds = capture_all(dev)
    assert [c.stamp() for c in clouds] == stamps[index:]


def test_seek_beyond_the_end_is_the_end(small_recording):
    path, _ = small_recording
    dev = open_recording(path)
    dev.start()
    dev.seek(10_000)
    assert capture_all(dev) == []
    assert dev.eof() is True


def test_eof_only_after_the_last_frame_was_captured(small_recording):
    path, manifest = small_recording
    dev = open_recording(path)
    dev.start()
    # The player runs ahead to its queue limit before the first capture; no
    # call tells how far it got without taking a frame.
    time.sleep(0.3)
    taken = 0
    while True:
        was_eof = dev.eof()
        cloud = dev.capture()
        if cloud.is_empty():
            if was_eof:
                break
            time.sleep(0.001)
            continue
        assert not was_eof
        taken += 1
    assert taken == len(manifest["frames"])


def test_device_info_holds_what_the_simulator_sent(small_recording):
    path, manifest = small_recording
    dev = open_recording(path)
    dev.start()
    capture_all(dev)
    last = manifest["device_infos"][-1]
    info = dev.device_info()
    assert (info.header(), info.type(), info.number()) == (last["header"], last["type"], last["number"])
    assert (info.ps_version(), info.pl_version()) == (last["ps_version"], last["pl_version"])
    assert (info.mode(), info.status()) == (last["mode"], last["status"])
    assert [info.private_data(j) for j in range(1024)] == [(j * 7 + last["sequence"]) & 0xFF for j in range(1024)]
    assert info.private_data(1024) == 0


@pytest.mark.parametrize(
    "setting, keeps",
    [
        (("set_distance_range", (5.0, 12.0)), lambda p: (p[:, DISTANCE] >= 5.0) & (p[:, DISTANCE] <= 12.0)),
        (("set_angle_range", (10.0, 80.0)), lambda p: (p[:, AZIMUTH] >= 10.0) & (p[:, AZIMUTH] <= 80.0)),
        (("set_angle_range", (350.0, 10.0)), lambda p: (p[:, AZIMUTH] >= 350.0) | (p[:, AZIMUTH] <= 10.0)),
        (("set_echo_num", (2,)), lambda p: p[:, ECHO] == 2),
        (("set_echo_num", (1,)), lambda p: p[:, ECHO] == 1),
    ],
)
def test_filters_apply_before_delivery(two_echoes, setting, keeps):
    path, manifest = two_echoes
    everything = replay(path)
    filtered = replay(path, setting)
    assert len(filtered) == len(manifest["frames"])  # filtered frames still arrive
    for whole, kept in zip(everything, filtered):
        # Exactly the points the setting keeps, in their order.
        assert 0 < len(kept) < len(whole)
        assert np.array_equal(kept, whole[keeps(whole)])


def test_mirror_offsets_shift_elevation_by_facet(two_echoes):
    path, _ = two_echoes
    plain = np.concatenate(replay(path))
    offsets = (0.5, -1.0, 2.0)
    shifted = np.concatenate(replay(path, ("set_mirror_vertical_angle_offset", offsets)))
    assert plain.shape == shifted.shape
    assert set(np.unique(plain[:, FACET])) == {0.0, 1.0, 2.0}
    for facet, offset in enumerate(offsets):
        rows = plain[:, FACET] == facet
        assert np.allclose(shifted[rows, ELEVATION] - plain[rows, ELEVATION], offset, atol=1e-4)
    # Elevation moves the points themselves: same range, other height.
    assert np.allclose(np.linalg.norm(shifted[:, :3], axis=1), np.linalg.norm(plain[:, :3], axis=1), atol=1e-6)
    assert not np.allclose(shifted[:, 2], plain[:, 2])


def test_play_rate_scales_pacing(tmp_path):
    path = tmp_path / "rate.pcap"
    manifest = record(path, frames=9, points=300, rate=10)
    stamps = [f["stamp"] for f in manifest["frames"]]
    duration = (stamps[-1] - stamps[0]) / 1e9
    started = time.monotonic()
    frames = replay(path, rate=4.0)
    elapsed = time.monotonic() - started
    assert len(frames) == 9
    assert 0.7 * duration / 4 <= elapsed < 0.7 * duration, elapsed
