"""Records with the kalvix-sim installed beside this interpreter and replays
the recording through the installed module, checked against the simulator's
manifest, and through the installed kalvix package and its command line,
which must agree with the module. Prints a digest of the recording and of
every point the replay delivered, for the comparison of two builds.

Usage: python replay.py FOLDER
"""
import hashlib
import json
import subprocess
import sys
import time
from pathlib import Path

import _kalvix

# Two echoes, device information now and then, and corrupt datagrams (the
# check sums take the processor's own instructions where it has them): the
# paths of the datagram format a plain recording would leave out.
RECORDING = ["--frames", "8", "--points", "3000", "--echoes", "2", "--device-info-every", "3", "--corrupt-every", "40"]
POINTS_PER_DATAGRAM = 89  # kalvix-sim: N points of a frame go in ceil(N/89) datagrams


def fail(message: str) -> None:
    sys.exit("replay check: " + message)


def record(folder: Path) -> "tuple[Path, dict]":
    simulator = Path(sys.executable).with_name("kalvix-sim")
    recording = folder / "drive.pcapng"
    manifest = folder / "drive.json"
    command = [str(simulator), "record", "--output", str(recording), "--manifest", str(manifest), "--format", "pcapng"]
    subprocess.run(command + RECORDING, check=True)
    return recording, json.loads(manifest.read_text())


def replay(recording: Path) -> "tuple[list, _kalvix.DeviceInfo]":
    device = _kalvix.LidarDevice()
    device.create(str(recording), "", 0, 0, 0)
    device.set_play_rate(0.0)
    if not device.start():
        fail("the recording did not start")
    clouds = []
    deadline = time.monotonic() + 60
    while not device.eof():
        if time.monotonic() > deadline:
            fail("the replay did not end within 60 s")
        cloud = device.capture()
        if cloud.is_empty():
            time.sleep(0.001)
        else:
            clouds.append(cloud)
    return clouds, device.device_info()


def installed(module: object) -> None:
    path = Path(str(getattr(module, "__file__")))
    if not path.resolve().is_relative_to(Path(sys.prefix).resolve()):
        fail(f"{path} is not in the environment {sys.prefix}")


def through_package(recording: Path, clouds: list, manifest: dict) -> None:
    """The same frames through the kalvix package and `kalvix info`."""
    import numpy as np

    import kalvix

    installed(kalvix)
    incomplete = {c["frame"] for c in manifest["corrupted"]}
    with kalvix.open(recording) as rec:
        if len(rec) != len(clouds):
            fail(f"the package counts {len(rec)} frames, the module replayed {len(clouds)}")
        for index, (frame, cloud) in enumerate(zip(rec, clouds)):
            if (frame.index, frame.stamp) != (index, cloud.stamp()):
                fail(f"the package's frame {frame.index} at {frame.stamp} is the module's {index} at {cloud.stamp()}")
            if not np.array_equal(frame.xyz, np.asarray(_kalvix.Array2DPointXYZ(cloud))[0]):
                fail(f"the package's points of frame {index} differ from the module's")
            if frame.complete != (index not in incomplete):
                fail(f"the package calls frame {index} complete: {frame.complete}")
        info = rec.device_info
        last = manifest["device_infos"][-1]
        if (info.serial_number, info.ps_version, info.pl_version) != (last["number"], last["ps_version"], last["pl_version"]):
            fail(f"the package's device information {info} differs from the manifest's")
    command = [str(Path(sys.executable).with_name("kalvix")), "info", str(recording), "--json"]
    facts = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    if (facts["frames"], facts["incomplete_frames"]) != (len(clouds), len(incomplete)):
        fail(f"kalvix info tells {facts['frames']} frames, {facts['incomplete_frames']} incomplete")


def main() -> None:
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    installed(_kalvix)
    recording, manifest = record(folder)
    clouds, info = replay(recording)

    written = manifest["frames"]
    if [c.stamp() for c in clouds] != [f["stamp"] for f in written]:
        fail(f"stamps {[c.stamp() for c in clouds]} differ from the manifest's")
    expected = [f["points"] for f in written]
    for corrupt in manifest["corrupted"]:  # skipped whole
        frame = corrupt["frame"]
        expected[frame] -= min(POINTS_PER_DATAGRAM, written[frame]["points"] - corrupt["packet_index"] * POINTS_PER_DATAGRAM)
    if not manifest["corrupted"]:
        fail("the recording has no corrupt datagram to skip")
    delivered = [c.width() * c.height() for c in clouds]
    if delivered != expected:
        fail(f"points per frame {delivered}, expected {expected}")
    last = manifest["device_infos"][-1]
    got = (info.number(), info.type(), info.ps_version(), info.pl_version(), info.mode(), info.status())
    want = (last["number"], last["type"], last["ps_version"], last["pl_version"], last["mode"], last["status"])
    if got != want:
        fail(f"device information {got} differs from the manifest's {want}")

    through_package(recording, clouds, manifest)

    points = hashlib.sha256()
    for cloud in clouds:
        points.update(memoryview(_kalvix.Array2DPointXYZALL(cloud)).tobytes())
    digest = {
        "recording": hashlib.sha256(recording.read_bytes()).hexdigest(),
        "points": points.hexdigest(),
        "frames": len(clouds),
    }
    print(json.dumps(digest, sort_keys=True))


if __name__ == "__main__":
    main()
