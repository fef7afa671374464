"""Replay throughput of _kalvix beside two peer SDKs, the C++ chain and memcpy, in one run.

    taskset -c 4-7 .venvs/py3.9/bin/python bench/peers.py [--repeats 3] [--sizes 16384,65536,...]
        [--baseline DIR] [--decode-workers 1,2,4]

Run it with the interpreter of a set-up environment (scripts/setup.sh). The
peers (bench/peers-requirements.txt) are installed into an environment of
their own under build/bench/peers-venv, made on first use and never into the
project's test environments. Each measurement runs in a process of its own
and inherits the CPU set the script was started with (pin with taskset).

At each size (points per frame) it makes one recording per system, with the
same number of points per frame where the system allows it (the first peer's
64 x 1024 and 128 x 2048 scans; the second peer's turns of 384-point
packets come within 0.8% of each size), and measures points per second:

  - Array2DPointXYZ, Array2DPointXYZI: capture -> array -> numpy.asarray;
  - ouster-sdk: open_source -> scans -> XYZLut (float64 XYZ);
  - velodyne_decoder: read_pcap (float32 arrays), VLP-32C packets;
  - C++ chain: tools/bench/chain.cpp, the module's work on one thread;
  - memcpy: copying the recording's bytes plus the XYZI output's (32 bytes a point).

--baseline DIR adds rows for another build of the module (a directory holding
its _kalvix extension, found first on the path), so a change is measured
against the build before it in the same runs; --decode-workers adds rows for
Array2DPointXYZI with that many decode workers (KALVIX_DECODE_WORKERS; the
module's own rows use the default for the CPUs the script may run on).

Each repetition measures every system once; ratios are taken within a
repetition, then min/median/max over the repetitions are printed.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))
import throughput  # noqa: E402  (the chain's build and the simulator's recordings)

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"
PEER_VENV = BUILD / "peers-venv"
PEER_REQUIREMENTS = ROOT / "bench" / "peers-requirements.txt"
PEER_READERS = ROOT / "bench" / "peer_readers.py"
MODULE_LAYOUTS = ("Array2DPointXYZ", "Array2DPointXYZI")
# Sizes the first peer has a scan of: rows x columns.
OUSTER_SCANS = {16384: (16, 1024), 65536: (64, 1024), 262144: (128, 2048)}
XYZI_BYTES = 32

Figures = Dict[str, float]


def parse_figures(text: str) -> Figures:
    """'name value name value ...' into a dict of the numeric values."""
    words = text.split()
    out: Figures = {}
    for name, value in zip(words[::2], words[1::2]):
        try:
            out[name] = float(value)
        except ValueError:
            pass
    return out


def peer_python() -> Path:
    """The peers' interpreter; makes their environment on first use."""
    python = PEER_VENV / "bin" / "python"
    stamp = PEER_VENV / "requirements.txt"
    wanted = PEER_REQUIREMENTS.read_text()
    if python.exists() and stamp.exists() and stamp.read_text() == wanted:
        return python
    print(f"== installing the peers into {PEER_VENV}", file=sys.stderr)
    subprocess.run([sys.executable, "-m", "venv", "--clear", str(PEER_VENV)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "-r", str(PEER_REQUIREMENTS)], check=True)
    stamp.write_text(wanted)
    return python


def frames_for(points_per_frame: int, points_per_run: float) -> int:
    """Enough frames for about points_per_run points, and at least 8 (more than the queue's pause limit)."""
    return max(8, round(points_per_run / points_per_frame))


def peer_recordings(python: Path, points: int, frames: int) -> Tuple[Optional[Path], Path]:
    """(ouster recording or None where it has no scan of this size, velodyne recording)."""
    ouster: Optional[Path] = None
    if points in OUSTER_SCANS:
        rows, columns = OUSTER_SCANS[points]
        ouster = BUILD / f"ouster-{rows}x{columns}-{frames}.pcap"
        if not ouster.exists():
            subprocess.run([str(python), str(PEER_READERS), "make-ouster", str(rows), str(columns), str(frames),
                            str(ouster)], check=True)
    velodyne = BUILD / f"velodyne-{points}-{frames}.pcap"
    if not velodyne.exists():
        subprocess.run([str(python), str(PEER_READERS), "make-velodyne", str(points), str(frames), str(velodyne)],
                       check=True)
    return ouster, velodyne


def rate_of(command: List[str], env: Optional[Dict[str, str]] = None) -> float:
    """Points per second printed by a measuring child ('points N seconds S')."""
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
    figures = parse_figures(out)
    return figures["points"] / figures["seconds"]


def module_rate(path: Path, layout: str, env: Optional[Dict[str, str]] = None) -> float:
    """The module in a fresh interpreter, with `env` added to its environment."""
    return rate_of([sys.executable, str(Path(__file__).resolve()), "--module-replay", str(path), layout],
                   env=None if env is None else {**os.environ, **env})


def memcpy_rate(path: Path, points: int) -> float:
    """Points per second if replaying cost only copying the recording and the XYZI output once, into warm buffers."""
    import numpy as np

    source = np.fromfile(path, dtype=np.uint8)
    output = np.ones(points * XYZI_BYTES, dtype=np.uint8)
    source_to = np.empty_like(source)
    output_to = np.empty_like(output)
    np.copyto(source_to, source)  # faults every page in before the timed copies
    np.copyto(output_to, output)
    started = time.perf_counter()
    np.copyto(source_to, source)
    np.copyto(output_to, output)
    return points / (time.perf_counter() - started)


def spread(values: List[float]) -> str:
    """min/median/max."""
    return f"{min(values):.3g}/{statistics.median(values):.3g}/{max(values):.3g}"


def run_size(points: int, repeats: int, points_per_run: float, chain: Path, python: Path,
             baseline: Optional[Path], workers: List[int]) -> None:
    """Every system at one size, `repeats` times, then the table."""
    frames = frames_for(points, points_per_run)
    ours = throughput.make_recording(points, frames)
    ouster, velodyne = peer_recordings(python, points, frames)
    total_points = points * frames

    systems: List[Tuple[str, Callable[[], float]]] = [
        (layout, (lambda layout=layout: module_rate(ours, layout))) for layout in MODULE_LAYOUTS
    ]
    if baseline is not None:
        # Another build of the module, found first on the path.
        env = {"PYTHONPATH": os.pathsep.join([str(baseline), os.environ.get("PYTHONPATH", "")])}
        systems += [(f"{layout[12:]} baseline", (lambda layout=layout: module_rate(ours, layout, env)))
                    for layout in MODULE_LAYOUTS]
    for count in workers:
        env = {"KALVIX_DECODE_WORKERS": str(count)}
        systems.append((f"XYZI {count} worker{'s' if count != 1 else ''}",
                        (lambda env=env: module_rate(ours, "Array2DPointXYZI", env))))
    if ouster is not None:
        systems.append(("ouster-sdk", lambda: rate_of([str(python), str(PEER_READERS), "ouster", str(ouster)])))
    systems.append(("velodyne_decoder", lambda: rate_of([str(python), str(PEER_READERS), "velodyne", str(velodyne)])))
    systems.append(("C++ chain", lambda: throughput.chain_rate(chain, ours, repeats=1)))
    systems.append(("memcpy", lambda: memcpy_rate(ours, total_points)))

    rates: Dict[str, List[float]] = {name: [] for name, _ in systems}
    for _ in range(repeats):
        for name, measure in systems:
            rates[name].append(measure())

    print(f"\n{points:,} points per frame, {frames} frames ({ours.stat().st_size / 2 ** 20:.0f} MiB recording); "
          f"min/median/max of {repeats}")
    header = f"{'system':>18} {'M points/s':>18}"
    for layout in MODULE_LAYOUTS:
        header += f" {layout[7:] + ' / system':>20}"
    print(header)
    for name, _ in systems:
        line = f"{name:>18} {spread([r / 1e6 for r in rates[name]]):>18}"
        for layout in MODULE_LAYOUTS:
            ratios = [m / s for m, s in zip(rates[layout], rates[name])]
            line += f" {spread(ratios):>20}"
        print(line)
    sys.stdout.flush()


def module_replay_main(path: str, layout: str) -> int:
    """Child: one replay through the module, printed as 'points N seconds S'."""
    points, seconds = throughput.module_replay(path, layout)
    print(f"points {points} seconds {seconds:.6f}")
    return 0


def main() -> int:
    """Command line entry."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sizes", default="16384,65536,262144,1048576", help="points per frame, comma-separated")
    parser.add_argument("--points-per-run", type=float, default=8e6, help="points in each recording (about)")
    parser.add_argument("--baseline", type=Path, metavar="DIR",
                        help="also measure the _kalvix build in DIR (an earlier one, say) in the same runs")
    parser.add_argument("--decode-workers", default="", metavar="N,...",
                        help="also measure Array2DPointXYZI with each number of decode workers")
    parser.add_argument("--module-replay", nargs=2, metavar=("PATH", "LAYOUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.module_replay:
        return module_replay_main(*args.module_replay)

    # NumPy's BLAS starts a thread per CPU that spins for a while after
    # import: a third of a second of CPU on the pinned cores, in the first
    # fraction of a second of every measuring child (and here after the
    # memcpy measure's import). No system measured here uses BLAS.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    BUILD.mkdir(parents=True, exist_ok=True)
    python = peer_python()
    chain = throughput.build_chain()
    cpus = sorted(os.sched_getaffinity(0))
    print(f"cpus {','.join(map(str, cpus))} of {os.cpu_count()}; load average at start "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    for points in (int(s) for s in args.sizes.split(",")):
        run_size(points, args.repeats, args.points_per_run, chain, python, args.baseline,
                 [int(n) for n in args.decode_workers.split(",") if n])
    print(f"\nload average at end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
