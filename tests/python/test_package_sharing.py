"""The package under the ways users share and disturb it: threads reading one
recording, the file changing under an open recording, several sensors in one
file, time windows, and closed or waiting live sensors."""
import os
import random
import shutil
import subprocess
import threading
import time

import numpy as np
import pytest

import kalvix
from conftest import free_ports, record


@pytest.fixture(scope="module")
def drive(tmp_path_factory):
    path = tmp_path_factory.mktemp("share") / "drive.pcap"
    manifest = record(path, frames=24, points=1200, rate=10, seed=3)
    return path, [f["stamp"] for f in manifest["frames"]]


def _threads(target, count):
    errors = []

    def run(n):
        try:
            target(n)
        except BaseException as e:  # reported by the test
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a reader hung"
    assert not errors, errors


@pytest.mark.parametrize("pattern", ["random indexing", "iterations", "iterations beside indexing"])
def test_threads_sharing_a_recording_get_the_frames_they_ask_for(drive, pattern):
    path, stamps = drive
    wrong = []
    with kalvix.open_recording(path) as rec:
        def index(n):
            chooser = random.Random(n)
            for _ in range(40):
                i = chooser.randrange(len(stamps))
                frame = rec[i]
                if (frame.index, frame.stamp) != (i, stamps[i]):
                    wrong.append((i, frame.index))

        def iterate(n):
            got = [(f.index, f.stamp) for f in rec]
            if got != list(enumerate(stamps)):
                wrong.append(("iteration", n, [i for i, _ in got]))

        if pattern == "random indexing":
            _threads(index, 4)
        elif pattern == "iterations":
            _threads(iterate, 3)
        else:
            _threads(lambda n: (index if n % 2 else iterate)(n), 4)
    assert wrong == []


def test_an_iteration_and_indexing_interleaved_on_one_thread(drive):
    path, stamps = drive
    with kalvix.open_recording(path) as rec:
        frames = iter(rec)
        got = []
        for i in range(len(stamps)):
            got.append(next(frames).stamp)
            assert rec[(i * 7) % len(stamps)].stamp == stamps[(i * 7) % len(stamps)]
        assert got == stamps
        assert [f.stamp for f in rec[::-5]] == stamps[::-5]


def test_close_from_another_thread_ends_an_iteration(drive):
    path, _ = drive
    rec = kalvix.open_recording(path, rate=1.0)  # as recorded: 2.4 s in all
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(f.index for f in rec))
    reader.start()
    time.sleep(0.3)
    rec.close()
    reader.join(10)
    assert not reader.is_alive()
    assert 0 < len(seen) < 24


@pytest.mark.parametrize("change", ["deleted", "replaced", "emptied", "cut to half", "grown"])
def test_an_open_recording_reads_the_file_it_opened(drive, tmp_path, change):
    path, stamps = drive
    mine = tmp_path / "mine.pcap"
    shutil.copy(path, mine)
    other = tmp_path / "other.pcap"
    record(other, frames=40, points=500, seed=9)
    with kalvix.open_recording(mine) as rec:
        assert rec[2].stamp == stamps[2]
        if change == "deleted":
            mine.unlink()
        elif change == "replaced":
            os.replace(other, mine)
        elif change == "emptied":
            mine.write_bytes(b"")
        elif change == "cut to half":
            os.truncate(mine, mine.stat().st_size // 2)
        else:
            with open(mine, "ab") as grown:
                grown.write(other.read_bytes()[24:])  # more records after the first frames
        assert len(rec) == len(stamps)
        if change in ("emptied", "cut to half"):
            # The file was changed in place: a clear error naming it, never frames that are not there.
            for _ in range(2):  # and again: a failed read leaves no later iteration silently empty
                with pytest.raises(kalvix.RecordingError, match=f"{mine}.*(shrank|changed)"):
                    list(rec)
            # A reader that had read ahead before the change may still hand out what it read, never another frame.
            try:
                assert rec[len(stamps) - 1].stamp == stamps[-1]
            except kalvix.RecordingError as e:
                assert str(mine) in str(e)
        else:
            assert [f.stamp for f in rec] == stamps
            assert rec[len(stamps) - 1].stamp == stamps[-1]


@pytest.fixture(scope="module")
def two_sensors(tmp_path_factory):
    folder = tmp_path_factory.mktemp("two")
    record(folder / "a.pcap", frames=6, points=900, sensor_ip="10.0.0.1", serial=11, seed=1)
    record(folder / "b.pcap", frames=9, points=900, sensor_ip="10.0.0.2", serial=22, seed=2, model="KL64",
           start_time=1767225600050000000)  # 50 ms after the first: the two interleave
    both = folder / "both.pcap"
    subprocess.run(["mergecap", "-F", "pcap", "-w", str(both), str(folder / "a.pcap"), str(folder / "b.pcap")],
                   check=True, capture_output=True)
    return both


def test_a_recording_of_two_sensors_reads_one_and_lists_both(two_sensors):
    with kalvix.open_recording(two_sensors) as rec:
        assert [(s.address, s.serial_number, s.frames) for s in rec.senders] == [
            ("10.0.0.1", 11, 6), ("10.0.0.2", 22, 9)]
        assert (rec.sensor, rec.sensor_was_chosen, len(rec)) == ("10.0.0.2", True, 9)
        assert rec.device_info.serial_number == 22
    with kalvix.open_recording(two_sensors, sensor="10.0.0.1") as rec:
        assert (rec.sensor, rec.sensor_was_chosen, len(rec)) == ("10.0.0.1", False, 6)
        assert all(f.complete for f in rec)
    with pytest.raises(kalvix.SelectionError, match="no datagram from 10.0.0.9; its senders are 10.0.0.1, 10.0.0.2"):
        kalvix.open_recording(two_sensors, sensor="10.0.0.9")
    with pytest.raises(ValueError, match="not a dotted IPv4 address"):
        kalvix.open_recording(two_sensors, sensor="10.0.0")


def test_time_windows_select_frames_by_their_stamps(drive):
    path, stamps = drive  # 10 Hz: frame k at k * 0.1 s
    with kalvix.open_recording(path) as rec:
        assert list(rec.time_indices(0.5, 1.0)) == [5, 6, 7, 8, 9]
        assert list(rec.time_indices("1500ms")) == list(range(15, 24))
        assert list(rec.time_indices(end=0.25)) == [0, 1, 2]
        start = np.datetime64(stamps[3], "ns")
        assert [f.index for f in rec.between(start, start + np.timedelta64(200, "ms"))] == [3, 4]
        with pytest.raises(kalvix.SelectionError, match=r"selects no frame of .*frames from 0 to 2.300 s"):
            rec.time_indices(30, 40)
    window = kalvix.TimeWindow.parse("2026-01-01T00:00:00.5Z:2026-01-01T00:00:00.8Z")
    with kalvix.open_recording(path) as rec:
        assert list(rec.select(kalvix.Selection(time=window))) == [5, 6, 7]


@pytest.mark.parametrize("text", ["1:x", "5", "1:2:0", "a:b:c:d"])
def test_malformed_frame_ranges(text):
    with pytest.raises(kalvix.SelectionError):
        kalvix.FrameRange.parse(text)


@pytest.mark.parametrize("text", ["2:1", "-1:", "1h:2h", "2026-01-01T00:00:02:3", "2026-01-01T00:00:02+0100x:"])
def test_malformed_time_windows(text):
    with pytest.raises(kalvix.SelectionError):
        kalvix.TimeWindow.parse(text)


def test_per_point_times_are_the_stamp_plus_the_offset(drive):
    path, stamps = drive
    with kalvix.open_recording(path) as rec:
        frame = rec[4]
    offsets = frame.points["time_offset"].astype(np.int64)
    assert frame.times_ns.dtype == np.int64 and np.array_equal(frame.times_ns, stamps[4] + offsets)
    assert frame.times.dtype == np.dtype("datetime64[ns]")
    assert frame.times[0] == np.datetime64(stamps[4] + int(offsets[0]), "ns")


class _FastClock:
    """time for kalvix.live: every pause asked for is a second, passed at once."""

    def __init__(self):
        self.now = 0.0
        self.pauses = 0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.pauses += 1
        self.now += 1.0
        time.sleep(0.0005)


def test_a_live_sensor_without_timeout_waits_until_closed(monkeypatch):
    clock = _FastClock()
    monkeypatch.setattr(kalvix._waiter, "time", clock)
    monkeypatch.setattr(kalvix.live, "time", clock)
    ports = free_ports()
    sensor = kalvix.open_live("127.1.1.1", host="127.0.0.1", point_port=ports[0], dif_port=ports[1], timeout=None)
    ended = []
    reader = threading.Thread(target=lambda: ended.append(list(sensor)))
    reader.start()
    deadline = time.monotonic() + 20
    while clock.pauses < 40 and time.monotonic() < deadline:  # 40 s of waiting on the sensor's clock
        time.sleep(0.01)
    assert reader.is_alive() and clock.pauses >= 40
    sensor.close()
    reader.join(10)
    assert ended == [[]]
    with pytest.raises(kalvix.SourceClosed):
        iter(sensor)
    with kalvix.open("127.1.1.1", host="127.0.0.1", point_port=ports[0], dif_port=ports[1]) as default:
        assert default._timeout == 10.0


def test_a_live_sensor_has_one_reader_at_a_time():
    ports = free_ports()
    with kalvix.open_live("127.1.1.1", host="127.0.0.1", point_port=ports[0], dif_port=ports[1],
                          timeout=0.5) as sensor:
        outcome = []

        def first():
            try:
                next(iter(sensor))
            except TimeoutError as e:
                outcome.append(e)

        reader = threading.Thread(target=first)
        reader.start()
        time.sleep(0.1)
        with pytest.raises(RuntimeError, match="one reader"):
            next(iter(sensor))
        reader.join(5)
        assert len(outcome) == 1
