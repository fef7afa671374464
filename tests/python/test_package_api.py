"""The kalvix package's API on simulator recordings: len, indexing, slices,
iteration, completeness, settings, and the source rule it shares with _kalvix."""
import time
from pathlib import Path

import numpy as np
import pytest

import _kalvix
import kalvix
from conftest import capture_all, free_ports, open_recording, record


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("pkg") / "drive.pcap"
    manifest = record(path, frames=15, points=1500, rate=10, device_info_every=5, no_return_every=7)
    return path, manifest


@pytest.fixture(scope="module")
def plain_frames(recording):
    """Every frame as a plain _kalvix loop sees it: (stamp, XYZ, ALL columns)."""
    dev = open_recording(recording[0])
    dev.start()
    out = []
    for cloud in capture_all(dev):
        out.append((cloud.stamp(), np.asarray(_kalvix.Array2DPointXYZ(cloud))[0].copy(),
                    np.asarray(_kalvix.Array2DPointXYZALL(cloud))[0].copy()))
    return out


def test_iteration_gives_every_frame_once_in_order_as_the_module_does(recording, plain_frames):
    path, manifest = recording
    with kalvix.open(Path(path)) as rec:
        assert len(rec) == len(manifest["frames"])
        frames = list(rec)
    assert [f.index for f in frames] == list(range(len(manifest["frames"])))
    assert [f.stamp for f in frames] == [m["stamp"] for m in manifest["frames"]]
    assert [len(f) for f in frames] == [m["returns"] for m in manifest["frames"]]
    for f, (stamp, xyz, columns) in zip(frames, plain_frames):
        assert f.stamp == stamp
        assert f.xyz.dtype == np.float64 and f.xyz.shape == xyz.shape
        assert np.array_equal(f.xyz, xyz)
        assert f.points.dtype == kalvix.POINT_DTYPE
        for field in kalvix.FIELDS:
            assert np.array_equal(f.points[field.name].astype(np.float64), columns[:, field.column]), field.name
        assert f.complete is True


def test_a_second_iteration_starts_again_from_the_first_frame(recording):
    with kalvix.open(str(recording[0])) as rec:
        first = [f.stamp for f in rec]
        rec[7]
        assert [f.stamp for f in rec] == first


@pytest.mark.parametrize("key", [0, 1, 7, 14, -1, -15, -8])
def test_indexing_follows_sequence_rules(recording, key):
    path, manifest = recording
    stamps = [m["stamp"] for m in manifest["frames"]]
    with kalvix.open(path) as rec:
        frame = rec[key]
    assert frame.stamp == stamps[key]
    assert frame.index == range(len(stamps))[key]


@pytest.mark.parametrize("key", [slice(2, 9, 3), slice(None, None, -4), slice(-3, None), slice(5, 2), slice(10, 100),
                                 slice(None, 4), slice(12, 3, -2), slice(0, 15)])
def test_slices_give_the_frames_a_list_would(recording, key):
    path, manifest = recording
    stamps = [m["stamp"] for m in manifest["frames"]]
    with kalvix.open(path) as rec:
        got = [(f.index, f.stamp) for f in rec[key]]
    assert got == [(i, stamps[i]) for i in range(len(stamps))[key]]


def test_index_errors_and_wrong_keys(recording):
    with kalvix.open(recording[0]) as rec:
        for key in (15, -16, 10**9):
            with pytest.raises(IndexError):
                rec[key]
        for key in ("1", 1.0, None):
            with pytest.raises(TypeError):
                rec[key]


def test_device_info_and_closing(recording):
    path, manifest = recording
    rec = kalvix.open(path)
    info = rec.device_info
    first = manifest["device_infos"][0]
    assert info.received and info.serial_number == first["number"] and info.ps_version == first["ps_version"]
    assert info.model == manifest["options"]["model"]
    rec.close()
    assert rec.closed
    for use in (lambda: next(iter(rec)), lambda: rec[0], lambda: next(rec[1:3])):
        with pytest.raises(kalvix.SourceClosed, match="closed"):
            use()
    rec.close()  # a second close does nothing


def test_incomplete_frames_are_the_ones_with_a_corrupted_datagram(tmp_path):
    path = tmp_path / "corrupt.pcapng"
    manifest = record(path, frames=10, points=1000, corrupt_every=13, format="pcapng")
    broken = {c["frame"] for c in manifest["corrupted"]}
    assert broken and len(broken) < 10
    with kalvix.open(path) as rec:
        assert [f.complete for f in rec] == [i not in broken for i in range(10)]
        assert len(rec) == 10
    dev = open_recording(path)
    assert dev.parse_pcap() and dev.get_total_frames() == 10  # the player's own index agrees


def test_frames_whose_points_are_all_filtered_out_are_yielded_empty(recording):
    path, manifest = recording
    with kalvix.open(path, distance_range=(5000.0, 6000.0)) as rec:
        frames = list(rec)
        assert rec[3].stamp == manifest["frames"][3]["stamp"]
    assert [f.stamp for f in frames] == [m["stamp"] for m in manifest["frames"]]
    assert all(len(f) == 0 and f.xyz.shape == (0, 3) and f.points.shape == (0,) for f in frames)


def test_settings_reach_the_points(recording):
    path, _ = recording
    with kalvix.open(path, azimuth_range=(350, 370), distance_range=(2.0, 30.0), stride=2) as rec:
        points = rec[4].points
        with kalvix.open(path) as plain:
            everything = plain[4].points
    assert 0 < len(points) < len(everything)
    azimuth = points["azimuth"]
    assert np.all((azimuth >= 350) | (azimuth <= 10))
    assert np.all((points["distance"] >= 2.0) & (points["distance"] <= 30.0))


@pytest.mark.parametrize("options, error", [
    ({"distance_range": (5.0, 1.0)}, ValueError),
    ({"distance_range": (-1.0, 1.0)}, ValueError),
    ({"distance_range": (float("nan"), 1.0)}, ValueError),
    ({"distance_range": 5.0}, TypeError),
    ({"azimuth_range": (200.0, 100.0)}, ValueError),
    ({"azimuth_range": (10.0, 400.0)}, ValueError),
    ({"echo": -1}, ValueError),
    ({"echo": 16}, ValueError),
    ({"echo": 1.0}, TypeError),
    ({"mirror_offsets": (1.0, 2.0)}, ValueError),
    ({"mirror_offsets": (1.0, 2.0, float("inf"))}, ValueError),
    ({"stride": 0}, ValueError),
    ({"voxel_size": 0.0}, ValueError),
    ({"intensity_min": -1}, ValueError),
    ({"isolated": (1.0, 0)}, ValueError),
    ({"rate": -1.0}, ValueError),
    ({"timeout": 0}, ValueError),
    ({"model": "KL99"}, ValueError),
    ({"model": 7}, ValueError),
    ({"point_port": 70000}, ValueError),
    ({"host": "127.0.0.1"}, ValueError),
])
def test_bad_settings_are_refused_before_anything_opens(recording, options, error):
    with pytest.raises(error):
        kalvix.open(recording[0], **options)


def test_bad_sources(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such recording"):
        kalvix.open(tmp_path / "missing.pcap")
    with pytest.raises(FileNotFoundError, match="0 octet"):
        kalvix.open("192.168.0.10")
    with pytest.raises(IsADirectoryError):
        kalvix.open(tmp_path)
    text = tmp_path / "notes.pcap"
    text.write_text("not a capture")
    with pytest.raises(RuntimeError, match="notes.pcap"):
        kalvix.open(text)
    with pytest.raises(TypeError):
        kalvix.open(b"drive.pcap")
    with pytest.raises(ValueError, match="a live sensor is the source"):
        kalvix.open("127.1.1.1", sensor="127.1.1.1")


@pytest.mark.parametrize("source", [
    "1.2.3.4", "127.1.1.1", "255.255.255.255", "199.249.255.100", "9.99.199.249",
    "127.0.0.1", "10.0.0.1", "01.2.3.4", "1.2.3.04", "256.1.1.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ",
    "1.2.3.4\n", "", "drive.pcap", "١.٢.٣.٤", "1.2.3.4/", "+1.2.3.4",
])
def test_the_live_rule_is_the_modules(source):
    dev = _kalvix.LidarDevice()
    try:
        dev.create(source, "127.0.0.1", free_ports(1)[0], 0, 0)
        module_live = True
    except RuntimeError:
        module_live = False  # opened as a recording path, and there is no such file
    assert kalvix.is_live_address(source) == module_live


class _SkippingClock:
    """time.monotonic and time.sleep for the package's waits, on the real clock plus what was skipped.

    `skip` moves the clock on at once, as if the reader had been away. Every
    pause asked for is recorded; a short one is slept, a long one skipped.
    """

    def __init__(self):
        self.skipped = 0.0
        self.sleeps = []

    def monotonic(self):
        return time.monotonic() + self.skipped

    def skip(self, seconds):
        self.skipped += seconds

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if seconds > 0.05:
            self.skip(seconds)
        else:
            time.sleep(seconds)


@pytest.mark.parametrize("reader_pause", [0.5, 100.0])
def test_a_reader_that_was_away_is_not_paused_as_if_frames_came_that_far_apart(recording, monkeypatch, reader_pause):
    # A conversion task keeps a recording open while its worker does other
    # tasks; the frames it reads next are no slower for that.
    clock = _SkippingClock()
    monkeypatch.setattr(kalvix._waiter, "time", clock)
    monkeypatch.setattr(kalvix.recording, "time", clock)
    with kalvix.open(str(recording[0])) as rec:
        for index in range(len(rec)):
            rec[index]
            clock.skip(reader_pause if index % 5 == 0 else 0.001)
            if index % 5 == 0:
                rec[(index + 7) % len(rec)]  # and a seek elsewhere meanwhile
    assert clock.sleeps, "the reader never waited for a frame, so nothing was checked"
    assert max(clock.sleeps) <= kalvix._waiter.Waiter.MOST
