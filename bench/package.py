"""Costs of the kalvix package, measured against plain _kalvix in the same run.

    python bench/package.py [iterator] [live] [save] [--repeat 5]

Run it with the interpreter of a set-up environment (scripts/setup.sh).
  iterator  replay at rate 0: `for frame in rec: frame.xyz` against a plain
            capture()/Array2DPointXYZ loop, alternately, on one recording;
            prints each one's points/s and the package's overhead.
  live      a 10 Hz simulated sensor on loopback: processor time of the
            thread that iterates (what the package adds to the device's
            own threads), as a share of one core.
  save      `kalvix save` to Parquet and to LAS, in points/s (bench/convert.py measures every format).
Figures are min / median / max over the repetitions.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import _kalvix
import kalvix
from kalvix import formats

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "bench"


def simulator():
    local = Path(sys.executable).with_name("kalvix-sim")
    return str(local) if local.exists() else shutil.which("kalvix-sim")


def recording(points, frames):
    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / f"pkg-{points}-{frames}.pcap"
    if not path.exists():
        subprocess.run([simulator(), "record", "--output", str(path), "--points", str(points), "--frames",
                        str(frames), "--model", "KL64", "--rate", "10"], check=True, stdout=subprocess.DEVNULL)
    return path


def spread(values, fmt="{:,.0f}"):
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def plain_loop(path):
    dev = _kalvix.LidarDevice()
    dev.create(str(path), "", 0, 0, 0)
    dev.set_play_rate(0.0)
    dev.start()
    points = 0
    started = time.perf_counter()
    while not dev.eof():
        cloud = dev.capture()
        if cloud.is_empty():
            continue
        points += np.asarray(_kalvix.Array2DPointXYZ(cloud))[0].shape[0]
    return points, time.perf_counter() - started


def package_loop(path):
    started = time.perf_counter()
    points = 0
    with kalvix.open(path) as rec:
        for frame in rec:
            points += frame.xyz.shape[0]
    return points, time.perf_counter() - started


def bench_iterator(repeat):
    for size, frames in ((65536, 60), (16384, 200)):
        path = recording(size, frames)
        plain, package, overhead = [], [], []
        for _ in range(repeat):
            p_points, p_time = plain_loop(path)
            k_points, k_time = package_loop(path)
            assert p_points == k_points
            plain.append(p_points / p_time)
            package.append(k_points / k_time)
            overhead.append(100.0 * (k_time / p_time - 1.0))
        # The best run of each is the one least disturbed by other work.
        best = 100.0 * (max(plain) / max(package) - 1.0)
        print(f"iterator  {size:>7} points/frame  plain _kalvix {spread(plain)} points/s  "
              f"kalvix {spread(package)} points/s  overhead {spread(overhead, '{:+.1f}')} % "
              f"(best against best {best:+.1f} %)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bench_live(repeat, seconds=10.0):
    shares, process_shares = [], []
    for _ in range(repeat):
        port, info_port = free_port(), free_port()
        live = kalvix.open("127.1.1.1", host="127.0.0.1", point_port=port, dif_port=info_port, timeout=None)
        sender = subprocess.Popen([simulator(), "stream", "--sensor-ip", "127.1.1.1", "--host-ip", "127.0.0.1",
                                   "--point-port", str(port), "--dif-port", str(info_port), "--rate", "10",
                                   "--points", "28800", "--seconds", str(seconds + 2)],
                                  stdout=subprocess.DEVNULL)
        result = {}

        def consume(live=live, result=result):
            frames = 0
            started = None
            for _frame in live:
                if started is None:
                    started = (time.monotonic(), time.thread_time(), time.process_time())
                frames += 1
                if time.monotonic() - started[0] >= seconds:
                    break
            wall = time.monotonic() - started[0]
            result.update(frames=frames, wall=wall, thread=time.thread_time() - started[1],
                          process=time.process_time() - started[2])

        reader = threading.Thread(target=consume)
        reader.start()
        reader.join()
        live.close()
        sender.kill()
        sender.wait()
        shares.append(100.0 * result["thread"] / result["wall"])
        process_shares.append(100.0 * result["process"] / result["wall"])
        frames = result["frames"]
    print(f"live      10 Hz, 28,800 points/frame, {seconds:.0f} s: iterating thread {spread(shares, '{:.2f}')} % "
          f"of a core (waiting and taking frames, no conversion); whole process {spread(process_shares, '{:.1f}')} %; "
          f"{frames} frames in the last run")


def bench_save(repeat):
    path = recording(65536, 40)
    with kalvix.open_recording(path) as rec:
        total = int(rec.survey.returns.sum())
    for fmt in ("parquet", "las"):
        rates = []
        writer = formats.get(fmt)
        fields = writer.check_fields(None)
        for _ in range(repeat):
            folder = tempfile.mkdtemp(dir=WORK)
            out = os.path.join(folder, "out")
            started = time.perf_counter()
            kalvix.convert(path, out, fmt=fmt, fields=fields, jobs=1)
            rates.append(total / (time.perf_counter() - started))
            shutil.rmtree(folder)
        print(f"save      {fmt:<8} {len(fields)} fields, 40 frames of 65,536 points: {spread(rates)} points/s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # No default list here: argparse checks a list default against the
    # choices as one value, and newer Pythons refuse it.
    parser.add_argument("what", nargs="*", choices=["iterator", "live", "save"])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, kalvix {kalvix.__version__}, {os.cpu_count()} processors")
    for what in args.what or ["iterator", "live", "save"]:
        {"iterator": bench_iterator, "live": bench_live, "save": bench_save}[what](args.repeat)


if __name__ == "__main__":
    main()
