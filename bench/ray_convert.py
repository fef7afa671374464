"""Points/s converting recordings to Parquet: one process against Ray workers, in one run.

    taskset -c 4-7 python bench/ray_convert.py [--recordings 8] [--frames 100] [--points 28800]
                                               [--workers 1,2,4] [--repeat 3]

Ray's workers run at the loop's priority here (RAY_worker_niceness=0; Ray's
default is nice 15). Run it as root with the interpreter of the newest CPython's environment
(scripts/setup.sh installs kalvix[ray] there). It runs itself again inside a
private network namespace holding only loopback (unshare), so the local Ray
it starts reaches nothing beyond this machine. Pin it to the cores to use
with taskset: Ray's processes inherit the pinning.

Each round converts the same recordings once with the single-process loop
(`kalvix save` of all recordings with the local engine, one after another)
and once with `--engine ray` at each number of workers, on one local Ray
started with the largest number of CPUs, each round starting at another of
them; the speed-ups are ratios within a round. Prints points/s min / median / max over the rounds, the speed-up of
each worker count over the loop, the Ray start-up time (not in the figures)
and the peak resident memory of each worker process and of the loop.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "bench"
INSIDE = "KALVIX_BENCH_LOOPBACK"


def spread(values, fmt="{:,.0f}"):
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def recordings(count, frames, points):
    WORK.mkdir(parents=True, exist_ok=True)
    sim = str(Path(sys.executable).with_name("kalvix-sim"))
    paths = []
    for n in range(count):
        path = WORK / f"ray-{points}-{frames}-{n}.pcap"
        if not path.exists():
            subprocess.run([sim, "record", "--output", str(path), "--frames", str(frames), "--points", str(points),
                            "--seed", str(n + 1)], check=True, stdout=subprocess.DEVNULL)
        paths.append(str(path))
    return paths


def single_process(paths, out):
    """The loop: `kalvix save` of every recording in one process. Returns (seconds, peak RSS bytes)."""
    started = time.perf_counter()
    subprocess.run([str(Path(sys.executable).with_name("kalvix")), "save", *paths, str(out), "--format", "parquet",
                    "--quiet"], check=True)
    seconds = time.perf_counter() - started
    return seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recordings", type=int, default=8)
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--points", type=int, default=28800)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    if os.environ.get(INSIDE) != "1":
        script = f"ip link set lo up && exec {sys.executable} {' '.join(map(str, sys.argv))}"
        # Ray starts its workers at nice 15; the loop runs at 0. On a machine
        # that other work shares, that alone would decide the comparison.
        # A temporary folder of its own keeps its session apart from any other Ray here.
        env = dict(os.environ, **{INSIDE: "1", "RAY_worker_niceness": "0",
                                  "RAY_TMPDIR": tempfile.mkdtemp(prefix="kalvix-bench-")})
        os.execvpe("unshare", ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
                               "sh", "-c", script], env)

    import ray

    import kalvix
    import kalvix.ray
    from kalvix import formats

    counts = [int(n) for n in args.workers.split(",")]
    fields = formats.get("parquet").check_fields(None)
    paths = recordings(args.recordings, args.frames, args.points)
    total_points = args.recordings * args.frames * args.points
    out = WORK / "ray-out"
    cpus = sorted(os.sched_getaffinity(0))
    print(f"{args.recordings} recordings of {args.frames} frames x {args.points} points ({total_points:,} points), "
          f"to Parquet, all {len(fields)} fields; "
          f"pinned to CPUs {cpus}; load average before: {os.getloadavg()[0]:.2f}")

    started = time.perf_counter()
    kalvix.ray.connect(workers=max(counts))
    print(f"Ray {ray.__version__} start-up: {time.perf_counter() - started:.1f} s (not counted below)")
    # Warm-up, not counted: every worker process started and kalvix imported in it.
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    kalvix.ray.save_recordings(paths, out / "warm-up", fmt="parquet", fields=fields,
                               selection=kalvix.Selection(frames=kalvix.FrameRange(0, 4)), frames_per_part=1,
                               workers=max(counts))

    loop_rate, loop_rss = [], 0
    rates = {n: [] for n in counts}
    ratios = {n: [] for n in counts}
    memory = {n: [] for n in counts}
    for round_number in range(args.repeat):
        # Each round starts at another configuration, so a change of the
        # machine's load during a round favours none of them.
        order = [None] + counts
        shift = round_number % len(order)
        for n in order[shift:] + order[:shift]:
            shutil.rmtree(out, ignore_errors=True)
            if n is None:
                seconds, loop_rss = single_process(paths, out)
                loop_rate.append(total_points / seconds)
                continue
            t0 = time.perf_counter()
            report = kalvix.ray.save_recordings(paths, out, fmt="parquet", fields=fields,
                                                frames_per_part=100, workers=n)
            seconds = time.perf_counter() - t0
            assert not report.failures, report.failures
            points = sum(r.points for r in report.reports)
            assert points == total_points, (points, total_points)
            rates[n].append(total_points / seconds)
            memory[n].extend(report.worker_memory.values())
        for n in counts:
            ratios[n].append(rates[n][-1] / loop_rate[-1])
        print(f"round {round_number + 1}: loop {loop_rate[-1]:,.0f} points/s; "
              + "; ".join(f"{n} workers {rates[n][-1]:,.0f} ({ratios[n][-1]:.2f}x)" for n in counts), flush=True)
    shutil.rmtree(out, ignore_errors=True)

    print(f"\npoints/s, min / median / max over {args.repeat} rounds")
    print(f"  single-process loop  {spread(loop_rate)}   peak memory {loop_rss / 2**20:,.0f} MiB")
    for n in counts:
        print(f"  Ray, {n} worker{'s' if n > 1 else ' '}      {spread(rates[n])}   "
              f"speed-up {spread(ratios[n], '{:.2f}x')}   "
              f"peak memory per worker {spread([m / 2**20 for m in memory[n]], '{:,.0f}')} MiB")
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    ray.shutdown()
    shutil.rmtree(os.environ["RAY_TMPDIR"], ignore_errors=True)


if __name__ == "__main__":
    main()
