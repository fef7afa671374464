"""Recordings made by the simulator, replayed through LidarDevice."""
import time

import pytest

import _kalvix
from conftest import capture_all, open_recording, record


def test_every_frame_once_in_order_as_written(small_recording):
    path, manifest = small_recording
    dev = open_recording(path)
    assert dev.start() is True
    clouds = capture_all(dev)
    written = manifest["frames"]
    assert [c.stamp() for c in clouds] == [f["stamp"] for f in written]
    assert [c.width() * c.height() for c in clouds] == [f["points"] for f in written]
    for cloud, frame in zip(clouds, written):
        assert not cloud.is_empty()
        assert cloud.apd_temp() == pytest.approx(frame["apd_temp"], abs=1e-6)
        assert cloud.pulse_code_interval() == frame["pulse_code_interval"]
    assert dev.eof() is True
    assert dev.capture().is_empty()


def test_rate_one_takes_about_as_long_as_the_recording(tmp_path):
    path = tmp_path / "paced.pcapng"
    manifest = record(path, frames=10, points=500, rate=10, format="pcapng")
    stamps = [f["stamp"] for f in manifest["frames"]]
    duration = (stamps[-1] - stamps[0]) / 1e9
    dev = open_recording(path, rate=1.0)
    started = time.monotonic()
    dev.start()
    clouds = capture_all(dev, timeout=30)
    elapsed = time.monotonic() - started
    assert len(clouds) == 10
    assert elapsed >= 0.7 * duration, elapsed
    assert elapsed < 3 * duration + 1.0, elapsed


def test_frames_of_the_previous_source_come_first(tmp_path):
    first = tmp_path / "first.pcap"
    second = tmp_path / "second.pcap"
    a = record(first, frames=20, points=300, start_time=1_000_000_000)
    b = record(second, frames=5, points=300, start_time=9_000_000_000)
    dev = open_recording(first)
    dev.start()
    time.sleep(0.5)  # the recording fills the queue up to its pause limit
    dev.create(str(second), "", 0, 0, 0)
    dev.set_play_rate(0)
    dev.start()
    stamps = [c.stamp() for c in capture_all(dev)]
    a_stamps = [f["stamp"] for f in a["frames"]]
    b_stamps = [f["stamp"] for f in b["frames"]]
    queued = len(stamps) - len(b_stamps)
    assert queued >= 1
    assert stamps == a_stamps[:queued] + b_stamps


def test_missing_file_names_the_path_and_changes_nothing(small_recording, tmp_path):
    path, manifest = small_recording
    dev = open_recording(path)
    missing = tmp_path / "nowhere.pcap"
    with pytest.raises(RuntimeError, match="nowhere.pcap"):
        dev.create(str(missing), "", 0, 0, 0)
    dev.start()  # still the first recording
    assert len(capture_all(dev)) == len(manifest["frames"])


@pytest.mark.parametrize(
    "content, problem",
    [(b"", "empty"), (b"hello, this is not a capture at all........", "not a"), (b"\xd4\xc3\xb2", "short")],
)
def test_unusable_files_are_refused_with_their_problem(tmp_path, content, problem):
    path = tmp_path / "bad.pcap"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match=problem) as error:
        _kalvix.LidarDevice().create(str(path), "", 0, 0, 0)
    assert str(path) in str(error.value)


def test_address_with_a_zero_octet_is_explained():
    with pytest.raises(RuntimeError) as error:
        _kalvix.LidarDevice().create("192.168.0.10", "", 0, 0, 0)
    assert "192.168.0.10" in str(error.value) and "0 octet" in str(error.value)
