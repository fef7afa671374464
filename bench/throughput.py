"""Replay throughput of _kalvix against two references measured in the same run.

    python bench/throughput.py [--frames-65k 60] [--frames-262k 20] [--big]

Run it with the interpreter of a virtual environment where kalvix is
installed (scripts/setup.sh makes one). It builds the C++ reference chain
with CMake under build/bench, writes recordings with kalvix-sim, and prints
points per second for:
  - module: capture -> Array2DPoint* -> numpy.asarray, for all four layouts;
  - C++ chain: the same work without the module, on one thread (the practical limit);
  - naive: a pure-Python reader with struct and per-datagram numpy decoding.
--big also replays a recording larger than 2 GiB in a child process and
reports its peak resident memory.
"""
import argparse
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"
LAYOUTS = ["Array2DPointXYZ", "Array2DPointXYZI", "Array2DPointXYZID", "Array2DPointXYZALL"]
GOAL_OF_CHAIN = 0.6
GOAL_OF_NAIVE = 3.0


def simulator():
    local = Path(sys.executable).with_name("kalvix-sim")
    return str(local) if local.exists() else shutil.which("kalvix-sim")


def build_chain():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKALVIX_BUILD_MODULE=OFF", "-DKALVIX_BUILD_TOOLS=OFF", "-DKALVIX_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "kalvix-bench-chain"], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "kalvix-bench-chain"


def make_recording(points, frames, model="KL64"):
    path = BUILD / f"rec-{points}-{frames}.pcap"
    if not path.exists():
        subprocess.run([simulator(), "record", "--output", str(path), "--points", str(points), "--frames",
                        str(frames), "--model", model, "--rate", "10"], check=True)
    return path


def parse_figures(text):
    words = text.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2) if words[i].isidentifier()}


def chain_figures(chain, path, repeats=3):
    """The chain's best repeat: points, seconds, points_per_second, cpu_seconds."""
    out = subprocess.run([str(chain), str(path), str(repeats)], check=True, capture_output=True, text=True).stdout
    return parse_figures(out)


def chain_rate(chain, path, repeats=3):
    return chain_figures(chain, path, repeats)["points_per_second"]


def naive_rate(path):
    out = subprocess.run([sys.executable, str(ROOT / "bench" / "naive_reader.py"), str(path)], check=True,
                         capture_output=True, text=True).stdout
    return parse_figures(out)["points_per_second"]


def module_replay(path, layout):
    import numpy as np

    import _kalvix

    cls = getattr(_kalvix, layout)
    dev = _kalvix.LidarDevice()
    dev.create(str(path), "", 0, 0, 0)
    dev.set_play_rate(0)
    points = 0
    started = time.perf_counter()
    cpu_started = time.process_time()  # every thread of the process: the device's too
    dev.start()
    while True:
        cloud = dev.capture()
        if cloud.is_empty():
            # Only then can the recording be over; asking every frame would
            # take the device's lock twice per frame.
            if dev.eof():
                break
            continue
        points += np.asarray(cls(cloud)).shape[1]
        cloud.release()
    return points, time.perf_counter() - started, time.process_time() - cpu_started


def module_rate(path, layout, repeats=3):
    best = None
    for _ in range(repeats):
        points, seconds, _ = module_replay(path, layout)
        rate = points / seconds
        best = rate if best is None else max(best, rate)
    return best


def peak_rss_replay(path):
    """Child process: replays the file through the module, prints its peak RSS."""
    code = (
        "import resource, sys; sys.path.insert(0, %r); import throughput; "
        "p, s, _ = throughput.module_replay(%r, 'Array2DPointXYZI'); "
        "print(p, s, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)" % (str(ROOT / "bench"), str(path))
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2]) * 1024


def main():
    parser = argparse.ArgumentParser(description="replay throughput of _kalvix")
    parser.add_argument("--frames-65k", type=int, default=60)
    parser.add_argument("--frames-262k", type=int, default=20)
    parser.add_argument("--big", action="store_true", help="also measure peak memory on a > 2 GiB recording")
    args = parser.parse_args()

    chain = build_chain()
    results = {}
    print(f"{'points/frame':>12} {'layout':>20} {'points/s':>14} {'of C++ chain':>13} {'of naive':>9}")
    for points, frames in ((65536, args.frames_65k), (262144, args.frames_262k)):
        path = make_recording(points, frames)
        c = chain_rate(chain, path)
        n = naive_rate(path)
        print(f"{points:>12} {'C++ chain':>20} {c:>14,.0f} {1.0:>13.2f} {c / n:>9.2f}")
        print(f"{points:>12} {'naive Python':>20} {n:>14,.0f} {n / c:>13.2f} {1.0:>9.2f}")
        for layout in LAYOUTS:
            m = module_rate(path, layout)
            results[(points, layout)] = (m, m / c, m / n)
            print(f"{points:>12} {layout:>20} {m:>14,.0f} {m / c:>13.2f} {m / n:>9.2f}")
    verdicts = []
    for (points, layout), (_, of_chain, of_naive) in results.items():
        if layout == "Array2DPointXYZI":
            ok = of_chain >= GOAL_OF_CHAIN and of_naive >= GOAL_OF_NAIVE
            verdicts.append(ok)
            print(f"goal for {layout} at {points} points/frame: >= {GOAL_OF_CHAIN} of the chain and >= "
                  f"{GOAL_OF_NAIVE}x naive: {'met' if ok else 'NOT met'} ({of_chain:.2f}, {of_naive:.2f}x)")

    if args.big:
        frames = (2 * 1024 ** 3) // (262144 * 16 + 33 * 2946) + 20
        path = make_recording(262144, frames)
        size = path.stat().st_size
        points, seconds, rss = peak_rss_replay(path)
        small = make_recording(262144, args.frames_262k)
        _, _, small_rss = peak_rss_replay(small)
        print(f"big recording: {size / 1024 ** 3:.2f} GiB, {points:,} points in {seconds:.1f} s, "
              f"peak resident memory {rss / 1024 ** 2:.0f} MiB "
              f"(a {small.stat().st_size / 1024 ** 2:.0f} MiB recording: {small_rss / 1024 ** 2:.0f} MiB)")
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
