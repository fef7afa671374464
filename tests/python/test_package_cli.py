"""The kalvix command line on simulator recordings; its outputs are read back
by independent readers and compared with what _kalvix delivers."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _kalvix
import kalvix
from conftest import capture_all, open_recording, read_terminal, record

KALVIX = str(Path(sys.executable).with_name("kalvix"))


def run(*args, ok=True):
    done = subprocess.run([KALVIX, *map(str, args)], capture_output=True, text=True, timeout=120)
    if ok:
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""  # no progress bar when stderr is not a terminal
    return done


@pytest.fixture(scope="module")
def drive(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "drive.pcap"
    manifest = record(path, frames=8, points=3000, rate=10, device_info_every=3, corrupt_every=40,
                      no_return_every=9, serial=4242, model="KL64")
    return path, manifest


@pytest.fixture(scope="module")
def xyzi(drive):
    """Each frame's Array2DPointXYZI, from a plain _kalvix replay."""
    dev = open_recording(drive[0])
    dev.start()
    return [np.asarray(_kalvix.Array2DPointXYZI(c))[0].copy() for c in capture_all(dev)]


def test_info_agrees_with_the_manifest(drive, xyzi):
    path, manifest = drive
    frames = manifest["frames"]
    broken = {c["frame"] for c in manifest["corrupted"]}
    d = json.loads(run("info", path, "--json").stdout)
    # Points as sent, less those of the datagrams the simulator corrupted.
    returns = [len(points) for points in xyzi]
    assert [r == f["returns"] for r, f in zip(returns, frames)] == [i not in broken for i in range(len(frames))]
    assert d["frames"] == len(frames)
    assert d["points_per_frame"] == {"min": min(returns), "mean": pytest.approx(np.mean(returns)),
                                     "max": max(returns)}
    assert d["duration_s"] == pytest.approx(len(frames) / manifest["options"]["rate"])
    assert d["first_stamp"] == frames[0]["stamp"] and d["last_stamp"] == frames[-1]["stamp"]
    assert d["incomplete_frames"] == len(broken)
    assert (d["model"], d["serial_number"]) == ("KL64", 4242)
    assert d["ps_version"] == manifest["device_infos"][0]["ps_version"]
    assert d["pl_version"] == manifest["device_infos"][0]["pl_version"]
    assert d["datagrams"]["skipped"]["bad_crc"] == len(manifest["corrupted"])
    assert d["datagrams"]["seen"] == manifest["datagrams"]
    text = run("info", path).stdout
    assert f"{len(frames)} ({len(broken)} incomplete)" in text and "KL64, serial number 4242" in text


def read_back(fmt, file):
    """x, y, z, intensity of a file written by save, through a reader of its own."""
    if fmt in ("las", "laz"):
        import laspy
        with laspy.open(file) as reader:
            assert reader.header.are_points_compressed == (fmt == "laz")
            las = reader.read()
        assert max(las.header.scales) <= 0.001
        return np.column_stack([las.x, las.y, las.z, las.intensity]), max(las.header.scales) / 2
    if fmt == "ply":
        from plyfile import PlyData
        v = PlyData.read(file)["vertex"]
        return np.column_stack([v["x"], v["y"], v["z"], v["intensity"]]), 0
    if fmt == "pcd":
        o3d = pytest.importorskip("open3d", reason="open3d reads PCD; it has no wheel for this interpreter")
        # Positions through Open3D's common reader, which takes nothing but 4-byte positions;
        # intensity through its tensor reader.
        xyz = np.asarray(o3d.io.read_point_cloud(str(file)).points)
        intensity = o3d.t.io.read_point_cloud(str(file)).point.intensity.numpy()[:, 0]
        return np.column_stack([xyz, intensity]), "float32"
    if fmt == "csv":
        table = np.genfromtxt(file, delimiter=",", names=True)
        return np.column_stack([table["x"], table["y"], table["z"], table["intensity"]]), 0
    if fmt == "npy":
        a = np.load(file)
        return np.column_stack([a["x"], a["y"], a["z"], a["intensity"]]), 0
    if fmt == "bin":
        return np.fromfile(file, dtype="<f4").reshape(-1, 4).astype(np.float64), "float32"
    raise AssertionError(fmt)


@pytest.mark.parametrize("fmt", ["pcd", "ply", "las", "laz", "csv", "npy", "bin"])
def test_save_per_frame_files_read_back_to_the_same_points(drive, xyzi, tmp_path, fmt):
    out = tmp_path / "out"
    run("save", drive[0], out, "--format", fmt, "--frames", "1:8:3")
    files = sorted(os.listdir(out))
    assert files == [f"frame-{i:06d}.{fmt}" for i in (1, 4, 7)]
    for name, index in zip(files, (1, 4, 7)):
        got, tolerance = read_back(fmt, out / name)
        want = xyzi[index]
        if tolerance == "float32":
            want = want.astype(np.float32).astype(np.float64)
            tolerance = 0
        assert got.shape == want.shape
        assert np.allclose(got[:, :3], want[:, :3], rtol=0, atol=tolerance + 1e-12)
        assert np.array_equal(got[:, 3], want[:, 3])
        if fmt in ("las", "laz"):
            import laspy
            las = laspy.read(out / name)
            assert las.header.global_encoding.gps_time_type == laspy.header.GpsTimeType.STANDARD
            with kalvix.open(drive[0]) as rec:
                frame = rec[index]
            # Adjusted standard GPS time: UTC + 18 s since 2017, from 1980-01-06, less 10^9 s.
            utc = (frame.stamp + frame.points["time_offset"].astype(np.int64)) / 1e9
            assert np.allclose(las.gps_time, utc - 315_964_800 + 18 - 1e9, rtol=0, atol=1e-6)


def test_save_parquet_is_one_dataset_of_every_point(drive, xyzi, tmp_path):
    import pyarrow.dataset as ds
    out = tmp_path / "points"
    run("save", drive[0], out, "--format", "parquet", "--frames-per-part", "3")
    assert sorted(os.listdir(out)) == ["part-000000.parquet", "part-000003.parquet", "part-000006.parquet"]
    table = ds.dataset(out, format="parquet").to_table().sort_by([("frame", "ascending")])
    stamps = [f["stamp"] for f in drive[1]["frames"]]
    broken = {c["frame"] for c in drive[1]["corrupted"]}
    frame = table.column("frame").to_numpy()
    for i, want in enumerate(xyzi):
        rows = frame == i
        got = np.column_stack([table.column(c).to_numpy()[rows] for c in ("x", "y", "z", "intensity")])
        assert np.array_equal(got, want)
        assert set(table.column("stamp").to_numpy()[rows]) == {stamps[i]}
        assert set(table.column("complete").to_numpy(zero_copy_only=False)[rows]) == {i not in broken}
    assert table.schema.names[:4] == ["frame", "stamp", "complete", "x"]


def test_save_fields_choose_the_columns(drive, tmp_path):
    out = tmp_path / "csv"
    run("save", drive[0], out, "--format", "csv", "--frames", "-1:", "--fields", "x,channel,time_offset")
    (name,) = os.listdir(out)
    assert name == "frame-000007.csv"
    assert (out / name).read_text().splitlines()[0] == "x,channel,time_offset"


def test_slice_replays_to_exactly_the_chosen_frames(drive, xyzi, tmp_path):
    path, manifest = drive
    for out, frames, chosen in ((tmp_path / "cut.pcap", "2:5", range(2, 5)),
                                (tmp_path / "tail.pcapng", "-3:", range(5, 8))):
        run("slice", path, out, "--frames", frames)
        dev = open_recording(out)
        dev.start()
        clouds = capture_all(dev)
        assert [c.stamp() for c in clouds] == [manifest["frames"][i]["stamp"] for i in chosen]
        for cloud, i in zip(clouds, chosen):
            assert np.array_equal(np.asarray(_kalvix.Array2DPointXYZI(cloud))[0], xyzi[i])
        d = json.loads(run("info", out, "--json").stdout)
        assert d["serial_number"] == 4242 and d["device_infos"] >= 1
        broken = {c["frame"] for c in manifest["corrupted"]}
        assert d["incomplete_frames"] == len(broken & set(chosen))


def test_bev_draws_the_points_where_the_frame_has_them(drive, tmp_path):
    from PIL import Image
    path, _ = drive
    # Small enough to be the scene alone (no caption, rings or legend), points one pixel each.
    size, extent = 150, 40.0
    run("bev", path, tmp_path / "f.png", "--frame", "-2", "--size", size, "--range", extent, "--color", "intensity",
        "--point-size", 1)
    with Image.open(tmp_path / "f.png") as picture:
        image = np.asarray(picture.convert("RGB"))
    assert image.shape == (size, size, 3)
    with kalvix.open(path) as rec:
        xyz = rec[-2].xyz
    # x runs up the picture and y to the left, 2·extent metres across.
    row = np.floor((extent - xyz[:, 0]) * size / (2 * extent)).astype(int)
    col = np.floor((extent - xyz[:, 1]) * size / (2 * extent)).astype(int)
    inside = (row >= 0) & (row < size) & (col >= 0) & (col < size)
    assert inside.sum() > 100
    lit = (image != kalvix.palette.THEMES["dark"].background).any(axis=2)
    assert lit[row[inside], col[inside]].all()
    drawn = np.zeros((size, size), dtype=bool)
    drawn[row[inside], col[inside]] = True
    assert not lit[~drawn].any()

    run("bev", path, tmp_path / "drive.gif", "--frames", "1:7:2", "--size", 120)
    with Image.open(tmp_path / "drive.gif") as gif:
        assert gif.size == (120, 120) and gif.n_frames == 3


# Exit status: 1 when the command could not do its work, 2 for a mistake in the command line.
@pytest.mark.parametrize("args, status, message", [
    (["info", "{tmp}/missing.pcap"], 1, "missing.pcap: no such recording"),
    (["info", "{text}"], 1, "notes.pcap"),
    (["info", "127.1.1.1"], 1, "a live sensor"),
    (["info", "{drive}", "--sensor", "10.1.2"], 2, "not a dotted IPv4 address"),
    (["info", "{drive}", "--sensor", "10.1.2.3"], 1, "no datagram from 10.1.2.3; its senders are 192.168.1.201"),
    (["save", "{drive}", "{tmp}/o", "--format", "xyz"], 2, "'xyz' is not one of"),
    (["save", "{drive}", "{tmp}/o", "--format", "csv", "--fields", "x,speed"], 2, "unknown field 'speed'"),
    (["save", "{drive}", "{text}/o", "--format", "csv"], 1, "does not exist"),
    (["save", "{drive}", "{tmp}", "--format", "csv"], 1, "already exists; --overwrite replaces it"),
    (["save", "{drive}", "{tmp}/o", "--format", "csv", "--frames", "1:x"], 2, "not a whole number"),
    (["save", "{drive}", "{tmp}/o", "--format", "csv", "--frames", "400:500"], 1,
     "--frames 400:500 selects no frame of the 8 in"),
    (["save", "{drive}", "{tmp}/o", "--format", "csv", "--time", "5:9"], 1, "selects no frame of"),
    (["save", "{drive}", "{tmp}/o", "--format", "csv", "--time", "5:x"], 2, "is not START:END"),
    (["save", "{drive}", "{tmp}/o", "--format", "csv", "--frames", "1:2", "--time", "1:2"], 2, "give one"),
    (["save", "{udp}", "{tmp}/o", "--format", "csv"], 1, "holds no frame of a kalvix sensor (3 datagrams read"),
    (["save", "{drive}", "{tmp}/o", "--format", "bin", "--fields", "x,y"], 2, "KITTI"),
    (["save", "{drive}", "{tmp}/o.mcap", "--format", "mcap", "--fields", "x,y,z,time"], 2,
     "cannot hold the field 'time'"),
    (["save", "{drive}", "{text}", "--format", "mcap"], 1, "already exists; --overwrite replaces it"),
    (["save", "{drive}", "{tmp}/o.mcap", "--format", "mcap", "--topic", "points"], 2, "topic must be a ROS 2 name"),
    (["slice", "{drive}", "{tmp}/o.txt", "--frames", "1:2"], 2, "name the output .pcap or .pcapng"),
    (["slice", "{drive}", "{tmp}/o.pcap", "--frames", "1:6:2"], 2, "a step is not possible"),
    (["slice", "{drive}", "{tmp}/o.pcap", "--frames", "6:2"], 1, "selects no frame"),
    (["slice", "{drive}", "{tmp}/o.pcap"], 2, "--frames A:B or --time START:END"),
    (["bev", "{drive}", "{tmp}/o.png", "--frame", "8"], 1, "out of range"),
    (["bev", "{drive}", "{tmp}/o.jpg"], 2, "name the picture .png or .gif"),
])
def test_bad_input_is_one_line_with_its_status_and_leaves_nothing(drive, tmp_path, args, status, message):
    text = tmp_path / "notes.pcap"
    text.write_text("not a capture")
    udp = tmp_path / "dns.pcap"
    udp.write_bytes(other_udp_capture(3))
    before = set(os.listdir(tmp_path))
    args = [a.format(tmp=tmp_path, drive=drive[0], text=text, udp=udp) for a in args]
    done = run(*args, ok=False)
    assert done.returncode == status, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0], done.stderr
    assert lines[0].startswith("kalvix")
    assert set(os.listdir(tmp_path)) == before


def other_udp_capture(count):
    """A classic pcap of `count` Ethernet/IPv4/UDP datagrams of another protocol (DNS-like bytes)."""
    import struct
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for n in range(count):
        payload = bytes([n]) + b"\x01\x00\x00\x01" + b"\x00" * 27
        udp = struct.pack(">HHHH", 5353, 53, 8 + len(payload), 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n, 0, 64, 17, 0, bytes([10, 0, 0, 7]),
                         bytes([10, 0, 0, 1])) + udp
        frame = b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip
        out += struct.pack("<IIII", 1700000000 + n, 0, len(frame), len(frame)) + frame
    return out


@pytest.mark.parametrize("fmt, module, extra", [("las", "laspy", "las"), ("laz", "lazrs", "las"),
                                                 ("ply", "plyfile", "ply"), ("parquet", "pyarrow", "parquet"),
                                                 ("mcap", "mcap", "mcap")])
def test_a_missing_writer_names_its_extra(drive, tmp_path, fmt, module, extra):
    code = (f"import sys; sys.modules[{module!r}] = None; from kalvix.cli import main; "
            f"main(['save', {str(drive[0])!r}, {str(tmp_path / 'o')!r}, '--format', {fmt!r}])")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.strip().endswith(f"pip install 'kalvix[{extra}]'")
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("quiet", [False, True])
def test_a_progress_bar_with_rate_shows_on_a_terminal_only(drive, tmp_path, quiet):
    import pty
    controller, terminal = pty.openpty()
    args = [KALVIX, "save", str(drive[0]), str(tmp_path / "out"), "--format", "npy"] + (["--quiet"] if quiet else [])
    with subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal) as done:
        os.close(terminal)
        shown = read_terminal(controller, done)
    assert done.returncode == 0
    text = shown.decode("utf-8", "replace")
    if quiet:
        assert text == ""
    else:
        assert "frame/s" in text and "/8 [" in text  # done of total, elapsed, time left and rate
        assert re.search(r"saved 8 frames \([0-9]+ incomplete\), [0-9,]+ points to .*out: [0-9.]+ MB in", text), text
