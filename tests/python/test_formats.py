"""The writers of kalvix.formats, called as the conversion core calls them, each output read back by a
reader of its own field: laspy, pyarrow, the MCAP decoder, rosbags, Open3D, Python's csv."""
import csv
import errno
import json
import os
import pickle
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import numpy as np
import pytest
from numpy.lib import recfunctions

import _kalvix
import kalvix
from conftest import capture_all, open_recording, record
from kalvix import formats
from kalvix.formats import parquet as parquet_format

KALVIX = str(Path(sys.executable).with_name("kalvix"))
# 2016-12-31T23:59:59.9 UTC: the frame's points straddle the leap second that began 2017.
LEAP_STAMP = 1_483_228_799_900_000_000
LEAP_OFFSETS = np.array([0, 50_000_000, 99_999_999, 100_000_001, 4_000_000_000], dtype=np.uint32)
# Their adjusted standard GPS times: GPS ran 17 s ahead of UTC before 2017, 18 s since.
LEAP_GPS = [167264016.9, 167264016.95, 167264016.999999999, 167264018.000000001, 167264021.9]


def synthetic(extremes=False):
    """A frame of five points with every field set, at LEAP_STAMP; `extremes`: values at the ends of their types."""
    points = np.zeros(len(LEAP_OFFSETS), dtype=kalvix.POINT_DTYPE)
    points["x"] = np.linspace(-120.5, 99.25, 5)
    points["y"] = [0.1, -0.0, 1e-300, 2.2250738585072014e-308, 33.333333333333336] if extremes else 0.25
    points["z"] = [-1.5, 2 ** 60, 7.0, -3.0000000000000004, 1e15 + 0.5] if extremes else -1.75
    points["intensity"] = [0, 1, 65535, 17817, 123]
    points["distance"] = np.float32([1.17549435e-38, 40.2693, 0.001, 1e-10, 3.4028235e38])
    points["azimuth"] = np.float32([359.99, 0.0, 5.27, 180.5, 12.345678])
    points["channel"] = [0, -1, 2 ** 31 - 1, -2 ** 31, 63]
    points["echo"] = [1, 2, 15, 16, 1]
    points["range_raw"] = [0, 1, 2 ** 32 - 1, 402693, 7]
    points["time_offset"] = LEAP_OFFSETS
    return formats.FrameData(3, LEAP_STAMP, True, points)


@pytest.fixture(scope="module")
def drive(tmp_path_factory):
    path = tmp_path_factory.mktemp("formats") / "drive.pcap"
    record(path, frames=4, points=3000, rate=10, device_info_every=2, serial=4242, model="KL64")
    return path


@pytest.fixture(scope="module")
def frames(drive):
    with kalvix.open(drive) as rec:
        return [formats.FrameData.of(f) for f in rec]


@pytest.fixture(scope="module")
def xyzi(drive):
    """Each frame's Array2DPointXYZI, from a plain _kalvix replay."""
    dev = open_recording(drive)
    dev.start()
    return [np.asarray(_kalvix.Array2DPointXYZI(c))[0].copy() for c in capture_all(dev)]


def write(fmt, path, frames, fields=None, options=None):
    """One output of `frames` as the conversion core writes it; the fields written."""
    writer = formats.FORMATS[fmt]
    chosen = writer.check_fields(fields)
    if writer.per_frame:
        (frame,) = frames
        assert writer.write(str(path), frame, chosen, options) == os.path.getsize(path)
    else:
        with writer.open_sink(str(path), chosen, options) as sink:
            for frame in frames:
                sink.add(writer.encode(frame, chosen, options))
    return chosen


def run(*args):
    """The kalvix command, which must succeed."""
    done = subprocess.run([KALVIX, *map(str, args)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done


def utc_ns(text):
    return int(datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()) * 1_000_000_000


@pytest.mark.parametrize("instant, adjusted", [
    ("1980-01-06T00:00:00Z", -1_000_000_000),  # the GPS epoch
    ("1999-01-01T00:00:00Z", -400_815_987),  # 13 leap seconds by then
    ("2016-12-31T23:59:59Z", 167_264_016),
    ("2017-01-01T00:00:00Z", 167_264_018),  # the 18th: the leap second itself has no Unix time
    ("2026-01-01T00:00:00Z", 451_260_818),
])
def test_adjusted_gps_time_of_known_instants(instant, adjusted):
    assert formats.adjusted_gps_time(np.array([utc_ns(instant)])).tolist() == [adjusted]


def read_times(fmt, path):
    """Each point's absolute time as the file holds it: ns since the epoch, or GPS seconds for LAS."""
    if fmt in ("las", "laz"):
        import laspy
        with laspy.open(path) as reader:
            assert reader.header.global_encoding.gps_time_type == laspy.header.GpsTimeType.STANDARD
            assert reader.header.are_points_compressed == (fmt == "laz")
            assert "gps_time" in reader.header.point_format.dimension_names
            return reader.read().gps_time
    if fmt == "parquet":
        import pyarrow as pa
        import pyarrow.dataset as ds
        table = ds.dataset(path, format="parquet").to_table()
        assert table.schema.field("time").type == pa.timestamp("ns", tz="UTC")
        return table.column("time").cast(pa.int64()).to_numpy()
    if fmt == "csv":
        with open(path, newline="") as f:
            return np.array([int(row["time"]) for row in csv.DictReader(f)])
    if fmt == "npy":
        return np.load(path)["time"]
    if fmt == "pcd":
        # PCD's header names each field's size and type; the binary data follows it.
        with open(path, "rb") as f:
            header = {}
            while True:
                key, _, value = f.readline().decode("ascii").strip().partition(" ")
                header[key] = value.split()
                if key == "DATA":
                    break
            kinds = [np.dtype(f"<{t.lower()}{s}") for t, s in zip(header["TYPE"], header["SIZE"])]
            data = np.frombuffer(f.read(), dtype=np.dtype(list(zip(header["FIELDS"], kinds))))
        assert (header["TYPE"][header["FIELDS"].index("time")], header["SIZE"][header["FIELDS"].index("time")]) == \
            ("I", "8")
        return data["time"]
    raise AssertionError(fmt)


@pytest.mark.parametrize("fmt, fields", [
    ("las", None), ("laz", ("x", "y", "z")), ("parquet", None), ("csv", ("x", "time")), ("npy", ("all",)),
    ("pcd", ("x", "y", "z", "time")),
])
def test_every_point_carries_its_absolute_time(tmp_path, fmt, fields):
    frame = synthetic()
    out = tmp_path / f"out.{fmt}"
    write(fmt, out, [frame], fields)
    got = read_times(fmt, str(out))
    if fmt in ("las", "laz"):
        # float64 GPS seconds resolve about 0.03 µs at 1.7e8 s
        assert np.allclose(got, LEAP_GPS, rtol=0, atol=1e-7)
    else:
        assert got.tolist() == [LEAP_STAMP + int(t) for t in LEAP_OFFSETS]


@pytest.mark.parametrize("fmt, fields, outcome", [
    ("csv", None, kalvix.FIELD_NAMES),
    ("csv", ("all",), kalvix.FIELD_NAMES + ("time",)),
    ("parquet", None, kalvix.FIELD_NAMES + ("time",)),
    ("mcap", ("all",), kalvix.FIELD_NAMES),
    ("mcap", None, ("x", "y", "z", "intensity")),
    ("las", ("x", "y", "z", "channel"), ("x", "y", "z", "channel")),
    ("bin", ("x", "y", "z", "intensity"), ("x", "y", "z", "intensity")),
    ("csv", ("x", "speed"), "unknown field 'speed'"),
    ("csv", ("x", "x"), "field 'x' is named twice"),
    ("csv", ("all", "time"), "field 'time' is named twice (all names every field"),
    ("csv", (), "no field named"),
    ("csv", "x,y", "not the string"),
    ("pcd", ("x", "y"), "the pcd format needs the fields x, y and z"),
    ("mcap", ("intensity",), "the mcap format needs the fields x, y and z"),
    ("bin", ("x", "y", "z"), "KITTI's"),
    ("ply", ("x", "y", "z", "time"), "the ply format cannot hold the field 'time'"),
    ("mcap", ("x", "y", "z", "time"), "the mcap format cannot hold the field 'time'"),
])
def test_one_field_list_rule_for_every_format(fmt, fields, outcome):
    writer = formats.FORMATS[fmt]
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=outcome.replace("(", r"\(")):
            writer.check_fields(fields)
    else:
        assert writer.check_fields(fields) == outcome


def test_csv_values_read_back_exactly(tmp_path):
    frame = synthetic(extremes=True)
    out = tmp_path / "f.csv"
    chosen = write("csv", out, [frame], ("all",))
    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    assert tuple(rows[0]) == chosen
    for name, column in zip(rows[0], zip(*rows[1:])):
        want = frame.points[name] if name != "time" else kalvix.fields.point_times(frame.stamp, frame.points)
        kind = want.dtype
        got = np.array([float(v) if kind.kind == "f" else int(v) for v in column]).astype(kind)
        assert got.tobytes() == np.ascontiguousarray(want).tobytes(), name  # to the bit: -0.0 too


@pytest.mark.parametrize("fmt", ["pcd", "ply", "las", "laz", "csv", "npy", "bin"])
def test_per_frame_writers_take_only_the_fields_they_write(tmp_path, frames, fmt):
    """A frame of fewer fields (x, y, z, intensity, as a lighter conversion gives) writes as the whole one."""
    writer = formats.FORMATS[fmt]
    frame = frames[1]
    fields = ("x", "y", "z", "intensity")
    narrow = formats.FrameData(frame.index, frame.stamp, frame.complete,
                               recfunctions.repack_fields(frame.points[list(fields)]))
    if fmt in ("las", "laz"):  # the absolute time needs time_offset
        with pytest.raises(ValueError, match="time_offset"):
            writer.write(str(tmp_path / "narrow"), narrow, fields)
        return
    writer.write(str(tmp_path / "narrow"), narrow, fields)
    writer.write(str(tmp_path / "whole"), frame, fields)
    assert (tmp_path / "narrow").read_bytes() == (tmp_path / "whole").read_bytes()


def full_disk(tmp_path, name):
    """A path in tmp_path whose writes fail as on a full disk: a link to /dev/full."""
    path = tmp_path / name
    os.symlink("/dev/full", path)
    return str(path)


@pytest.mark.parametrize("fmt", list(formats.FORMATS))
def test_a_full_disk_is_an_oserror_naming_the_path_given(tmp_path, frames, fmt):
    writer = formats.FORMATS[fmt]
    fields = writer.check_fields(None)
    path = full_disk(tmp_path, f"out.{fmt}")
    with pytest.raises(OSError) as failed:
        if writer.per_frame:
            writer.write(path, frames[0], fields)
        elif fmt == "parquet":  # a part: the sink's parts are written alike
            formats.write_part(path, frames, fields)
        else:
            with writer.open_sink(path, fields) as sink:
                for frame in frames:
                    sink.add(writer.encode(frame, fields))
    assert failed.value.errno == errno.ENOSPC
    assert failed.value.filename == path


def decode_points(message):
    """The points of a decoded PointCloud2 as a structured array, by its own fields, offsets and types."""
    kinds = {1: "i1", 2: "u1", 3: "<i2", 4: "<u2", 5: "<i4", 6: "<u4", 7: "<f4", 8: "<f8"}
    layout = np.dtype({"names": [f.name for f in message.fields],
                       "formats": [kinds[f.datatype] for f in message.fields],
                       "offsets": [f.offset for f in message.fields], "itemsize": message.point_step})
    return np.frombuffer(bytes(message.data), dtype=layout, count=message.width)


MCAP_TYPES = {"x": 7, "y": 7, "z": 7, "intensity": 7, "distance": 7, "channel": 5, "azimuth": 7, "elevation": 7,
              "echo": 5, "facet": 6, "time_offset": 6, "frame_counter": 6, "packet_index": 6, "range_raw": 6}


@pytest.mark.parametrize("args, topic, frame_id, compression", [
    ([], "/kalvix/points", "kalvix", "zstd"),
    (["--fields", "all", "--topic", "/lidar/points", "--frame-id", "base_link", "--compression", "lz4"],
     "/lidar/points", "base_link", "lz4"),
    (["--fields", "x,y,z,intensity,time_offset", "--compression", "none"], "/kalvix/points", "kalvix", ""),
])
def test_mcap_holds_ros2_point_clouds(drive, frames, xyzi, tmp_path, args, topic, frame_id, compression):
    from mcap.reader import make_reader
    from mcap_ros2.decoder import DecoderFactory

    out = tmp_path / "drive.mcap"
    run("save", drive, out, "--format", "mcap", *args)
    fields = list(MCAP_TYPES) if "all" in args else ["x", "y", "z", "intensity"] + (
        ["time_offset"] if "time_offset" in " ".join(args) else [])
    with open(out, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        header = reader.get_header()
        summary = reader.get_summary()
        decoded = list(reader.iter_decoded_messages())
    assert header.profile == "ros2"
    assert {c.compression for c in summary.chunk_indexes} == {compression}
    assert {s.name: s.encoding for s in summary.schemas.values()} == {
        "sensor_msgs/msg/PointCloud2": "ros2msg", "std_msgs/msg/String": "ros2msg"}
    clouds = [(m, msg) for _, channel, m, msg in decoded if channel.topic == topic]
    infos = [(m, msg) for _, channel, m, msg in decoded if channel.topic == "/kalvix/device_info"]
    assert {channel.topic for _, channel, _, _ in decoded} == {topic, "/kalvix/device_info"}
    assert {channel.message_encoding for _, channel, _, _ in decoded} == {"cdr"}
    assert len(clouds) == len(frames)
    # The simulator's sensor reports status 0, then 1 from frame 2 on: a message at each change, at the
    # stamp of the first frame it applies to.
    assert [(m.log_time, json.loads(msg.data)["status"]) for m, msg in infos] == [
        (frames[0].stamp, 0), (frames[2].stamp, 1)]
    assert {json.loads(msg.data)["serial_number"] for _, msg in infos} == {4242}
    for (message, cloud), frame, want in zip(clouds, frames, xyzi):
        assert message.log_time == message.publish_time == frame.stamp
        assert (cloud.header.stamp.sec, cloud.header.stamp.nanosec) == divmod(frame.stamp, 10 ** 9)
        assert cloud.header.frame_id == frame_id
        assert (cloud.height, cloud.width, cloud.is_bigendian, cloud.is_dense) == (1, len(want), False, True)
        assert [(f.name, f.datatype, f.count) for f in cloud.fields] == [(n, MCAP_TYPES[n], 1) for n in fields]
        assert cloud.point_step == 4 * len(fields) and cloud.row_step == cloud.point_step * cloud.width
        points = decode_points(cloud)
        got = np.column_stack([points[n] for n in ("x", "y", "z", "intensity")])
        assert got.dtype == np.float32 and np.array_equal(got, want.astype(np.float32))
        for name in fields[4:]:
            assert np.array_equal(points[name], frame.points[name])


@pytest.mark.skipif(sys.version_info < (3, 10), reason="rosbags needs CPython 3.10")
def test_mcap_reads_as_a_ros2_bag_in_rosbags(drive, xyzi, tmp_path):
    from rosbags.highlevel import AnyReader

    out = tmp_path / "drive.mcap"
    run("save", drive, out, "--format", "mcap")
    with AnyReader([out]) as reader:
        clouds = [reader.deserialize(raw, c.msgtype) for c, _, raw in reader.messages()
                  if c.topic == "/kalvix/points"]
    assert len(clouds) == len(xyzi)
    for cloud, want in zip(clouds, xyzi):
        points = decode_points(cloud)
        assert np.array_equal(np.column_stack([points[n] for n in ("x", "y", "z", "intensity")]),
                              want.astype(np.float32))


def test_parquet_row_groups_are_written_as_frames_come(frames, tmp_path, monkeypatch):
    """A row group is written once enough rows wait, never a whole part at once; a part written
    alone (a worker's) and the dataset's sink give the same bytes; encoded frames survive pickling."""
    import pyarrow.parquet as pq

    monkeypatch.setattr(parquet_format, "ROW_GROUP_ROWS", 5000)  # the frames have 3000 points
    options = formats.ParquetOptions(frames_per_part=3)
    writer = formats.FORMATS["parquet"]
    fields = writer.check_fields(None)
    written = []
    real_flush = parquet_format.PartWriter._flush

    def flush(self):
        written.append(sum(batch.num_rows for batch in self._waiting))
        real_flush(self)

    monkeypatch.setattr(parquet_format.PartWriter, "_flush", flush)
    with writer.open_sink(str(tmp_path / "sink"), fields, options) as sink:
        for frame in frames:
            sink.add(pickle.loads(pickle.dumps(writer.encode(frame, fields, options))))
    assert written == [6000, 3000, 3000]  # two frames, the rest of the part; the next part
    assert sorted(os.listdir(tmp_path / "sink")) == ["part-000000.parquet", "part-000003.parquet"]
    first = pq.ParquetFile(tmp_path / "sink" / "part-000000.parquet")
    assert [first.metadata.row_group(i).num_rows for i in range(first.num_row_groups)] == [6000, 3000]
    alone = tmp_path / "alone.parquet"
    formats.write_part(str(alone), frames[:3], fields, options)
    assert alone.read_bytes() == (tmp_path / "sink" / "part-000000.parquet").read_bytes()


def test_parquet_of_a_live_sensor_has_null_frame_and_completeness(frames, tmp_path):
    import pyarrow.dataset as ds

    live = [f._replace(index=None, complete=None) for f in frames[:2]]
    out = tmp_path / "live"
    write("parquet", out, live, ("x", "time"), formats.ParquetOptions(frames_per_part=1))
    assert sorted(os.listdir(out)) == ["part-000000.parquet", "part-000001.parquet"]
    table = ds.dataset(out, format="parquet").to_table()
    assert table.column("frame").null_count == table.column("complete").null_count == table.num_rows
    assert table.column("stamp").to_pylist() == [f.stamp for f in live for _ in range(len(f.points))]


def test_a_sink_aborted_leaves_nothing(frames, tmp_path):
    for fmt, path in (("parquet", tmp_path / "dataset"), ("mcap", tmp_path / "out.mcap")):
        writer = formats.FORMATS[fmt]
        fields = writer.check_fields(None)
        with pytest.raises(KeyboardInterrupt):
            with writer.open_sink(str(path), fields) as sink:
                sink.add(writer.encode(frames[0], fields))
                raise KeyboardInterrupt
        assert not path.exists()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("fmt, options, message", [
    ("parquet", {"frames_per_part": 0}, "frames_per_part must be at least 1"),
    ("parquet", {"compression": "brotli"}, "unknown compression 'brotli'"),
    ("mcap", {"topic": "points"}, "topic must be a ROS 2 name"),
    ("mcap", {"topic": "/kalvix/device_info"}, "holds the device information"),
    ("mcap", {"compression": "bz2"}, "unknown compression 'bz2'"),
])
def test_options_are_checked(fmt, options, message):
    with pytest.raises(ValueError, match=message):
        formats.FORMATS[fmt].options(**options)


def test_mcap_device_information_is_written_when_it_changes(frames, tmp_path):
    from mcap.reader import make_reader
    from mcap_ros2.decoder import DecoderFactory

    writer = formats.FORMATS["mcap"]
    fields = writer.check_fields(None)
    first, second = {"serial_number": 4242, "status": 0}, {"serial_number": 4242, "status": 3}
    with writer.open_sink(str(tmp_path / "out.mcap"), fields) as sink:
        for frame, info in zip(frames, (first, first, second, second)):
            sink.device_info(info, frame.stamp)
            sink.add(writer.encode(frame, fields))
    with open(tmp_path / "out.mcap", "rb") as f:
        infos = [(m.log_time, json.loads(msg.data)) for _, channel, m, msg in
                 make_reader(f, decoder_factories=[DecoderFactory()]).iter_decoded_messages()
                 if channel.topic == "/kalvix/device_info"]
    assert infos == [(frames[0].stamp, first), (frames[2].stamp, second)]
