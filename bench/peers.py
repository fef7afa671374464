"""Replay throughput of _kalvix beside two peer SDKs, the C++ chain and memcpy, in one run.

    taskset -c 4-7 .venvs/py3.9/bin/python bench/peers.py [--repeats 3] [--sizes 16384,65536,...]
        [--cpus 1,2,4] [--baseline DIR] [--decode-workers 1,2,4] [--points-per-run 4e7] [--systems NAME,...]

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

--cpus 1,2,4 measures every system pinned to the first 1, 2 and 4 CPUs of
the set the script runs on, in the same repetitions (memcpy only on the whole
set). Beside points per second each row gives the processor time per point,
of every thread of the measuring process while it was timed.

Each repetition measures every system once at each CPU count; ratios are
taken within a repetition, then min/median/max over the repetitions are
printed, and at the end one markdown row per size and CPU count: medians, the
module's ratios to ouster-sdk, to the chain and (with --baseline) to the
other build, and the module's and the chain's processor times.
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


class Measure:
    """One measurement: points per second and processor time (every thread) per point."""

    def __init__(self, rate: float, cpu_ns_per_point: float) -> None:
        self.rate = rate
        self.cpu_ns_per_point = cpu_ns_per_point


def pinned(cpus: Optional[List[int]]) -> Optional[Callable[[], None]]:
    """A preexec function that pins the child to `cpus` (None: the CPUs this script runs on)."""
    if cpus is None:
        return None
    wanted = set(cpus)
    return lambda: os.sched_setaffinity(0, wanted)


def measure_child(command: List[str], cpus: Optional[List[int]], env: Optional[Dict[str, str]] = None) -> Measure:
    """Runs a measuring child that prints 'points N seconds S [cpu C]' (C: its processor time while timed)."""
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=env,
                         preexec_fn=pinned(cpus)).stdout
    figures = parse_figures(out)
    cpu = figures.get("cpu", figures.get("cpu_seconds", float("nan")))
    return Measure(figures["points"] / figures["seconds"], cpu / figures["points"] * 1e9)


def module_measure(path: Path, layout: str, cpus: Optional[List[int]],
                   env: Optional[Dict[str, str]] = None) -> Measure:
    """The module in a fresh interpreter, with `env` added to its environment."""
    return measure_child([sys.executable, str(Path(__file__).resolve()), "--module-replay", str(path), layout],
                         cpus, env=None if env is None else {**os.environ, **env})


def chain_measure(chain: Path, path: Path, cpus: Optional[List[int]]) -> Measure:
    """The C++ chain, one repeat."""
    return measure_child([str(chain), str(path), "1"], cpus)


def memcpy_measure(path: Path, points: int) -> Measure:
    """Points per second if replaying cost only copying the recording and the XYZI output once, into warm
    buffers (in this process, on the CPUs it runs on)."""
    import numpy as np

    source = np.fromfile(path, dtype=np.uint8)
    output = np.ones(points * XYZI_BYTES, dtype=np.uint8)
    source_to = np.empty_like(source)
    output_to = np.empty_like(output)
    np.copyto(source_to, source)  # faults every page in before the timed copies
    np.copyto(output_to, output)
    started = time.perf_counter()
    cpu_started = time.process_time()
    np.copyto(source_to, source)
    np.copyto(output_to, output)
    seconds = time.perf_counter() - started
    return Measure(points / seconds, (time.process_time() - cpu_started) / points * 1e9)


def spread(values: List[float], digits: str = ".3g") -> str:
    """min/median/max."""
    return f"{min(values):{digits}}/{statistics.median(values):{digits}}/{max(values):{digits}}"


def cores_label(cpus: Optional[List[int]]) -> str:
    return "all" if cpus is None else str(len(cpus))


def run_size(points: int, repeats: int, points_per_run: float, chain: Path, python: Path,
             baseline: Optional[Path], workers: List[int], cpu_sets: List[Optional[List[int]]],
             wanted: Optional[List[str]]) -> List[str]:
    """Every system at one size and every CPU set, `repeats` times; prints the table and returns the
    summary rows (markdown)."""
    frames = frames_for(points, points_per_run)
    ours = throughput.make_recording(points, frames)
    ouster, velodyne = peer_recordings(python, points, frames)
    total_points = points * frames

    Runner = Callable[[Optional[List[int]]], Measure]
    systems: List[Tuple[str, Runner]] = [
        (layout, (lambda cpus, layout=layout: module_measure(ours, layout, cpus))) for layout in MODULE_LAYOUTS
    ]
    if baseline is not None:
        # Another build of the module, found first on the path.
        env = {"PYTHONPATH": os.pathsep.join([str(baseline), os.environ.get("PYTHONPATH", "")])}
        systems += [(f"{layout[12:]} baseline", (lambda cpus, layout=layout: module_measure(ours, layout, cpus, env)))
                    for layout in MODULE_LAYOUTS]
    for count in workers:
        env = {"KALVIX_DECODE_WORKERS": str(count)}
        systems.append((f"XYZI {count} worker{'s' if count != 1 else ''}",
                        (lambda cpus, env=env: module_measure(ours, "Array2DPointXYZI", cpus, env))))
    if ouster is not None:
        systems.append(("ouster-sdk", lambda cpus: measure_child(
            [str(python), str(PEER_READERS), "ouster", str(ouster)], cpus)))
    systems.append(("velodyne_decoder", lambda cpus: measure_child(
        [str(python), str(PEER_READERS), "velodyne", str(velodyne)], cpus)))
    systems.append(("C++ chain", lambda cpus: chain_measure(chain, ours, cpus)))
    systems.append(("memcpy", lambda cpus: memcpy_measure(ours, total_points)))
    if wanted is not None:
        systems = [(name, run) for name, run in systems
                   if name in MODULE_LAYOUTS or name.endswith("baseline") or name in wanted]

    results: Dict[Tuple[str, str], List[Measure]] = {}
    for _ in range(repeats):
        for cpus in cpu_sets:
            for name, run in systems:
                if name == "memcpy" and cpus is not cpu_sets[-1]:
                    continue  # a copy in this process: the CPUs it runs on only
                results.setdefault((cores_label(cpus), name), []).append(run(cpus))

    print(f"\n{points:,} points per frame, {frames} frames, {total_points / 1e6:.1f} M points "
          f"({ours.stat().st_size / 2 ** 20:.0f} MiB recording); min/median/max of {repeats}")
    header = f"{'cores':>5} {'system':>18} {'M points/s':>18} {'CPU ns/point':>18}"
    for layout in MODULE_LAYOUTS:
        header += f" {layout[7:] + ' / system':>20}"
    print(header)
    summary: List[str] = []
    for cpus in cpu_sets:
        cores = cores_label(cpus)
        for name, _ in systems:
            measures = results.get((cores, name))
            if not measures:
                continue
            line = (f"{cores:>5} {name:>18} {spread([m.rate / 1e6 for m in measures]):>18} "
                    f"{spread([m.cpu_ns_per_point for m in measures]):>18}")
            for layout in MODULE_LAYOUTS:
                ratios = [m.rate / s.rate for m, s in zip(results[(cores, layout)], measures)]
                line += f" {spread(ratios):>20}"
            print(line)
        summary.append(summary_row(points, cores, results))
    sys.stdout.flush()
    return summary


SUMMARY_HEADER = ("| points/frame | cores | module `Array2DPointXYZI` M points/s | ouster-sdk | C++ chain "
                  "| module ÷ ouster-sdk | module ÷ chain | CPU ns/point module / chain | module ÷ baseline |")


def summary_row(points: int, cores: str, results: Dict[Tuple[str, str], List[Measure]]) -> str:
    """A markdown row: medians, and the module's ratios as median (min-max), taken within repetitions."""
    module = results[(cores, "Array2DPointXYZI")]

    def rate(name: str) -> str:
        measures = results.get((cores, name))
        return f"{statistics.median(m.rate for m in measures) / 1e6:.1f}" if measures else "-"

    def ratio(name: str) -> str:
        measures = results.get((cores, name))
        if not measures:
            return "-"
        ratios = [m.rate / s.rate for m, s in zip(module, measures)]
        return f"**{statistics.median(ratios):.2f}** ({min(ratios):.2f}-{max(ratios):.2f})"

    def cpu(name: str) -> str:
        measures = results.get((cores, name))
        return f"{statistics.median(m.cpu_ns_per_point for m in measures):.1f}" if measures else "-"

    return (f"| {points:,} | {cores} | {rate('Array2DPointXYZI')} | {rate('ouster-sdk')} | {rate('C++ chain')} "
            f"| {ratio('ouster-sdk')} | {ratio('C++ chain')} | {cpu('Array2DPointXYZI')} / {cpu('C++ chain')} "
            f"| {ratio('XYZI baseline')} |")


def module_replay_main(path: str, layout: str) -> int:
    """Child: one replay through the module, printed as 'points N seconds S'."""
    points, seconds, cpu = throughput.module_replay(path, layout)
    print(f"points {points} seconds {seconds:.6f} cpu {cpu:.6f}")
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
    parser.add_argument("--cpus", default="", metavar="K,...",
                        help="measure every system pinned to the first K CPUs of the set this runs on, for each K")
    parser.add_argument("--systems", default="", metavar="NAME,...",
                        help="peers and references to measure besides the module (ouster-sdk, velodyne_decoder, "
                             "C++ chain, memcpy); all by default")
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
    cpu_sets: List[Optional[List[int]]] = [None]
    if args.cpus:
        counts = [int(k) for k in args.cpus.split(",") if k]
        if any(k < 1 or k > len(cpus) for k in counts):
            parser.error(f"--cpus: each count must be 1 to {len(cpus)}, the CPUs this runs on")
        cpu_sets = [cpus[:k] for k in counts]
    wanted = [name.strip() for name in args.systems.split(",") if name.strip()] or None
    print(f"cpus {','.join(map(str, cpus))} of {os.cpu_count()}; load average at start "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    summary: List[str] = []
    for points in (int(s) for s in args.sizes.split(",")):
        summary += run_size(points, args.repeats, args.points_per_run, chain, python, args.baseline,
                            [int(n) for n in args.decode_workers.split(",") if n], cpu_sets, wanted)
    print(f"\nload average at end {' '.join(f'{x:.1f}' for x in os.getloadavg())}\n")
    print(SUMMARY_HEADER)
    print("|---|---|---|---|---|---|---|---|---|")
    print("\n".join(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
