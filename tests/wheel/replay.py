"""Records with the kalvix-sim installed beside this interpreter and replays
the recording through the installed module, checked against the simulator's
manifest. Prints a digest of the recording and of every point the replay
delivered, for the comparison of two builds.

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


def main() -> None:
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    if not Path(_kalvix.__file__).resolve().is_relative_to(Path(sys.prefix).resolve()):
        fail(f"_kalvix comes from {_kalvix.__file__}, not from the environment {sys.prefix}")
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
