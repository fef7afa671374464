"""`kalvix save` per format beside each format's writer library writing the same arrays, in one run.

    taskset -c 12 .venvs/py3.9/bin/python bench/convert.py [--frames 30] [--points 65536] [--repeats 5]
        [--formats pcd,ply,...] [--before REF] [--no-peer] [--rss-frames 300]

Run it with the interpreter of a set-up environment (scripts/setup.sh), pinned
with taskset: every measurement runs in a child process of its own, which
inherits the CPU set. Outputs go to build/bench/convert/ and are removed
after each measurement.

For each format and repetition:
  - kalvix save: the `save` command in a child that imported everything
    first, timed from the command's start to its end (survey, replay,
    conversion, writing, publishing); points/s;
  - baseline: the format's writer library writing the same frames' arrays,
    already in memory, to files of their own in the same folder layout:
    pyarrow (parquet, the same schema, row groups and settings), laspy and
    lazrs (las, laz: the user's path, LasData from the arrays), plyfile
    (ply), numpy (npy: np.save; bin: tofile), the mcap writer (mcap: the
    same encoded messages), one buffered write of the same bytes (pcd, csv);
  - kalvix writer alone: kalvix's own writer (kalvix.formats) on the same
    frames in memory, timed as the baseline is: what the writer costs
    beside its library, with the replay left out;
  - replay alone: `for frame in rec: frame.points`, what any save reads
    first (the ceiling of a save on the same cores);
  - with --before REF: the same save through the package as it was at
    git revision REF (with this build's extensions).
Ratios (points/s of kalvix / of the baseline) are taken within each
repetition; figures are min / median / max over the repetitions.

CSV is also set against ouster-cli (ouster-sdk, installed by bench/peers.py
into build/bench/peers-venv) saving CSV from one of its own recordings of
64 x 1024 scans with as many frames: both as whole commands, wall time.
--rss-frames N measures the peak RSS of `kalvix save --format parquet` of N
frames (300 x 65,536 points is 19.66 M), before (with --before) and now.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "bench" / "convert"
FORMATS = ("pcd", "ply", "las", "laz", "csv", "npy", "bin", "parquet", "mcap")
OUSTER_ROWS, OUSTER_COLUMNS = 64, 1024


def spread(values: List[float], fmt: str = "{:,.0f}") -> str:
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def simulator() -> str:
    local = Path(sys.executable).with_name("kalvix-sim")
    found = str(local) if local.exists() else shutil.which("kalvix-sim")
    assert found, "kalvix-sim is not installed beside this interpreter"
    return found


def recording(points: int, frames: int) -> Path:
    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / f"drive-{points}-{frames}.pcap"
    if not path.exists():
        subprocess.run([simulator(), "record", "--output", str(path), "--points", str(points), "--frames",
                        str(frames), "--model", "KL64", "--rate", "10"], check=True, stdout=subprocess.DEVNULL)
    return path


def figures(text: str) -> Dict[str, float]:
    words = text.split()
    return {k: float(v) for k, v in zip(words[::2], words[1::2])}


def child(args: List[str], env: Optional[Dict[str, str]] = None) -> Dict[str, float]:
    done = subprocess.run([sys.executable, str(Path(__file__).resolve()), *args], check=True, capture_output=True,
                          text=True, env=None if env is None else {**os.environ, **env})
    return figures(done.stdout.strip().splitlines()[-1])


# -- in the children ----------------------------------------------------------------------------------


def _import_writer(fmt: str) -> None:
    from kalvix import formats

    writer = formats.FORMATS.get(fmt)
    if writer is not None:
        writer.require()
        for module in writer.modules:
            __import__(module)


def run_kalvix(fmt: str, path: str, out: str) -> None:
    """`kalvix save PATH OUT --format FMT`, everything imported first."""
    from kalvix import cli

    try:
        _import_writer(fmt)
    except ImportError:  # a package before the formats: its writers import as they go
        __import__({"las": "laspy", "laz": "lazrs", "ply": "plyfile", "parquet": "pyarrow.parquet"}.get(fmt, "numpy"))
    target = out + (".mcap" if fmt == "mcap" else "")
    started = time.perf_counter()
    cli.cli.main(args=["save", path, target, "--format", fmt, "--quiet"], standalone_mode=False)
    seconds = time.perf_counter() - started
    print(f"seconds {seconds:.6f}")


def run_replay(path: str) -> None:
    import kalvix

    started = time.perf_counter()
    points = 0
    with kalvix.open(path) as rec:
        for frame in rec:
            points += frame.points.shape[0]
    print(f"points {points} seconds {time.perf_counter() - started:.6f}")


def run_writer(fmt: str, path: str, out: str) -> None:
    """kalvix's own writer of the format on the frames, already in memory as the baseline has them."""
    import kalvix
    from kalvix import formats

    writer = formats.get(fmt)
    writer.require()
    fields = writer.check_fields(None)
    with kalvix.open(path) as rec:
        frames = [formats.FrameData.of(f) for f in rec]
    if fmt == "parquet":  # what its first frame costs pyarrow once (its pandas look-up) is not writing
        writer.encode(frames[0], fields)
    started = time.perf_counter()
    if isinstance(writer, formats.FrameFormat):
        os.mkdir(out)
        for frame in frames:
            writer.write(os.path.join(out, writer.file_name(frame.index or 0)), frame, fields)
    else:
        assert isinstance(writer, formats.StreamFormat)
        with writer.open_sink(out, fields) as sink:
            for frame in frames:
                sink.add(writer.encode(frame, fields))
    print(f"seconds {time.perf_counter() - started:.6f}")


def run_library(fmt: str, path: str, out: str) -> None:
    """The format's own library writing the frames' arrays, prepared in memory before the clock starts."""
    import numpy as np

    import kalvix
    from kalvix import formats
    from kalvix.fields import point_times

    writer = formats.get(fmt)
    fields = writer.check_fields(None)
    with kalvix.open(path) as rec:
        frames = [formats.FrameData.of(f) for f in rec]
    os.mkdir(out)
    names = [os.path.join(out, f"frame-{f.index:06d}.{fmt}") for f in frames]

    def columns(frame: formats.FrameData, types: Dict[str, str]) -> "np.ndarray":
        data = np.empty(frame.points.shape[0], dtype=[(n, types.get(n, frame.points.dtype[n]) if n != "time" else
                                                      "<i8") for n in fields])
        for n in fields:
            data[n] = point_times(frame.stamp, frame.points) if n == "time" else frame.points[n]
        return data

    if fmt in ("pcd", "csv"):
        # The same bytes kalvix writes, made beforehand: the baseline is writing them.
        scratch = tempfile.mkdtemp(dir=WORK)
        contents = []
        for frame in frames:
            writer.write(os.path.join(scratch, "f"), frame, fields)
            contents.append(Path(scratch, "f").read_bytes())
        shutil.rmtree(scratch)

        def write() -> None:
            for name, data in zip(names, contents):
                with open(name, "wb") as f:
                    f.write(data)
    elif fmt == "ply":
        from plyfile import PlyData, PlyElement

        arrays = [columns(f, {}) for f in frames]

        def write() -> None:
            for name, data in zip(names, arrays):
                PlyData([PlyElement.describe(data, "vertex")], text=False, byte_order="<").write(name)
    elif fmt in ("las", "laz"):
        import laspy

        from kalvix.formats.las import adjusted_gps_time

        prepared = [(f.points["x"].copy(), f.points["y"].copy(), f.points["z"].copy(),
                     np.clip(f.points["intensity"], 0, 65535).astype(np.uint16),
                     np.clip(f.points["echo"], 0, 15).astype(np.uint8),
                     adjusted_gps_time(point_times(f.stamp, f.points))) for f in frames]
        compress = fmt == "laz"

        def write() -> None:
            for name, (x, y, z, intensity, echo, gps) in zip(names, prepared):
                header = laspy.LasHeader(point_format=6, version="1.4")
                header.offsets = [np.floor(x.min()), np.floor(y.min()), np.floor(z.min())]
                header.scales = [1e-4, 1e-4, 1e-4]
                las = laspy.LasData(header)
                las.x, las.y, las.z = x, y, z
                las.intensity = intensity
                las.return_number = echo
                las.gps_time = gps
                with open(name, "wb") as f:
                    las.write(f, do_compress=compress, laz_backend=laspy.LazBackend.Lazrs if compress else None)
    elif fmt == "npy":
        arrays = [columns(f, {}) for f in frames]

        def write() -> None:
            for name, data in zip(names, arrays):
                np.save(name, data, allow_pickle=False)
    elif fmt == "bin":
        arrays = [np.ascontiguousarray(np.column_stack([f.points[n] for n in fields]).astype("<f4")) for f in frames]

        def write() -> None:
            for name, data in zip(names, arrays):
                data.tofile(name)
    elif fmt == "parquet":
        import pyarrow as pa
        import pyarrow.parquet as pq

        from kalvix.formats import parquet

        options = formats.ParquetOptions()
        batches = [parquet.record_batch(f, fields) for f in frames]
        kinds = parquet.schema(fields)

        def write() -> None:
            # As kalvix cuts it: parts of frames_per_part frames, row groups of ROW_GROUP_ROWS rows.
            for first in range(0, len(batches), options.frames_per_part):
                part = batches[first:first + options.frames_per_part]
                with pq.ParquetWriter(os.path.join(out, parquet.part_name(first)), kinds, compression="zstd",
                                      use_dictionary=list(parquet.FRAME_COLUMNS)) as w:
                    group: List[object] = []
                    rows = 0
                    for batch in part:
                        group.append(batch)
                        rows += batch.num_rows
                        if rows >= parquet.ROW_GROUP_ROWS:
                            w.write_table(pa.Table.from_batches(group, schema=kinds), row_group_size=rows)
                            group, rows = [], 0
                    if group:
                        w.write_table(pa.Table.from_batches(group, schema=kinds), row_group_size=rows)
    elif fmt == "mcap":
        from mcap.writer import Writer

        from kalvix.formats import ros2

        messages = [(f.stamp, writer.encode(f, fields).data) for f in frames]

        def write() -> None:
            with open(os.path.join(out, "out.mcap"), "wb") as f:
                w = Writer(f)
                w.start(profile="ros2", library="bench")
                schema = w.register_schema(ros2.POINT_CLOUD2, "ros2msg", ros2.POINT_CLOUD2_DEFINITION.encode())
                channel = w.register_channel(ros2.DEFAULT_TOPIC, "cdr", schema)
                for sequence, (stamp, data) in enumerate(messages):
                    w.add_message(channel, log_time=stamp, data=data, publish_time=stamp, sequence=sequence)
                w.finish()
    else:
        raise SystemExit(f"no baseline for {fmt}")
    started = time.perf_counter()
    write()
    print(f"seconds {time.perf_counter() - started:.6f}")


# -- the parent ----------------------------------------------------------------------------------------


def fresh() -> str:
    return os.path.join(tempfile.mkdtemp(dir=WORK), "out")


def measure(args: List[str], env: Optional[Dict[str, str]] = None) -> float:
    out = fresh()
    try:
        return child([*args, out], env)["seconds"]
    finally:
        shutil.rmtree(os.path.dirname(out))


def before_tree(ref: str) -> Path:
    """The package as it was at `ref`, with this build's extension modules, for PYTHONPATH."""
    import kalvix

    tree = WORK / f"before-{ref.replace('/', '_')}"
    package = tree / "kalvix"
    if not package.exists():
        tree.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", ref, "python/kalvix"], check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(tree), "--strip-components=1"], input=archive, check=True)
        for built in Path(kalvix.__file__).parent.glob("_native*.so"):
            shutil.copy(built, package / built.name)
    return tree


def wall(command: List[str], cwd: str) -> Tuple[float, int]:
    """Wall seconds and peak RSS (bytes) of a command."""
    started = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({process.returncode})")
    return seconds, usage.ru_maxrss * 1024


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--points", type=int, default=65536)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--formats", default=",".join(FORMATS))
    parser.add_argument("--before", metavar="REF", help="also measure the package at this git revision")
    parser.add_argument("--no-peer", action="store_true", help="leave out ouster-cli")
    parser.add_argument("--rss-frames", type=int, default=0, help="peak RSS of a parquet save of this many frames")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, *rest = args.child
        {"kalvix": run_kalvix, "writer": run_writer, "library": run_library, "replay": run_replay}[kind](*rest)
        return 0

    import kalvix

    chosen = [f for f in args.formats.split(",") if f]
    path = recording(args.points, args.frames)
    with kalvix.open(str(path)) as rec:
        points = sum(rec.survey()["returns"])
    cpus = sorted(os.sched_getaffinity(0))
    print(f"Python {sys.version.split()[0]}, kalvix {kalvix.__version__}, CPUs {cpus}; {args.frames} frames x "
          f"{args.points} points ({points:,} points), {args.repeats} repetitions")
    before_env = None
    if args.before:
        before_env = {"PYTHONPATH": str(before_tree(args.before))}

    rates: Dict[str, Dict[str, List[float]]] = {
        f: {"kalvix": [], "library": [], "ratio": [], "writer": [], "writer_ratio": [], "before": []} for f in chosen}
    replay: List[float] = []
    peer: Dict[str, List[float]] = {"kalvix": [], "ouster": [], "ratio": []}
    ouster_python = ouster_recording = None
    if "csv" in chosen and not args.no_peer:
        sys.path.insert(0, str(ROOT / "bench"))
        import peers

        ouster_python = peers.peer_python()
        ouster_recording = WORK / f"ouster-{OUSTER_ROWS}x{OUSTER_COLUMNS}-{args.frames}.pcap"
        if not ouster_recording.exists():
            subprocess.run([str(ouster_python), str(peers.PEER_READERS), "make-ouster", str(OUSTER_ROWS),
                            str(OUSTER_COLUMNS), str(args.frames), str(ouster_recording)], check=True)
    for _ in range(args.repeats):
        replay.append(points / child(["--child", "replay", str(path)])["seconds"])
        for fmt in chosen:
            ours = measure(["--child", "kalvix", fmt, str(path)])
            theirs = measure(["--child", "library", fmt, str(path)])
            alone = measure(["--child", "writer", fmt, str(path)])
            rates[fmt]["writer"].append(points / alone)
            rates[fmt]["writer_ratio"].append(theirs / alone)
            rates[fmt]["kalvix"].append(points / ours)
            rates[fmt]["library"].append(points / theirs)
            rates[fmt]["ratio"].append(theirs / ours)
            if before_env is not None and fmt != "mcap":
                rates[fmt]["before"].append(points / measure(["--child", "kalvix", fmt, str(path)], before_env))
        if ouster_python is not None and ouster_recording is not None:
            folder = tempfile.mkdtemp(dir=WORK)
            try:
                ours_s, _ = wall([str(Path(sys.executable).with_name("kalvix")), "save", str(path), "k", "--format",
                                  "csv", "--quiet"], folder)
                theirs_s, _ = wall([str(Path(ouster_python).with_name("ouster-cli")), "source", str(ouster_recording),
                                    "save", "o.csv"], folder)
            finally:
                shutil.rmtree(folder)
            ouster_points = args.frames * OUSTER_ROWS * OUSTER_COLUMNS
            peer["kalvix"].append(points / ours_s)
            peer["ouster"].append(ouster_points / theirs_s)
            peer["ratio"].append((points / ours_s) / (ouster_points / theirs_s))

    print(f"replay alone (frame.points): {spread(replay)} points/s")
    head = (f"{'format':<8} {'kalvix save points/s':>34} {'writer library points/s':>34} {'ratio':>18} "
            f"{'kalvix writer alone points/s':>34} {'ratio':>18}")
    if before_env is not None:
        head += f" {'before (' + args.before[:10] + ') points/s':>34}"
    print(head)
    for fmt in chosen:
        r = rates[fmt]
        line = (f"{fmt:<8} {spread(r['kalvix']):>34} {spread(r['library']):>34} {spread(r['ratio'], '{:.2f}'):>18} "
                f"{spread(r['writer']):>34} {spread(r['writer_ratio'], '{:.2f}'):>18}")
        if r["before"]:
            line += f" {spread(r['before']):>34}"
        print(line)
    if peer["ratio"]:
        print(f"csv, whole commands, wall time: kalvix save {spread(peer['kalvix'])} points/s, ouster-cli "
              f"{spread(peer['ouster'])} points/s, kalvix / ouster-cli {spread(peer['ratio'], '{:.2f}')}")

    if args.rss_frames:
        big = recording(args.points, args.rss_frames)
        with kalvix.open(str(big)) as rec:
            big_points = sum(rec.survey()["returns"])
        trees = [("now", None)] + ([("before", before_env)] if before_env else [])
        for label, env in trees:
            folder = tempfile.mkdtemp(dir=WORK)
            try:
                command = [sys.executable, "-m", "kalvix", "save", str(big), "p", "--format", "parquet", "--quiet"]
                if env:
                    command = ["env", f"PYTHONPATH={env['PYTHONPATH']}", *command]
                seconds, rss = wall(command, folder)
            finally:
                shutil.rmtree(folder)
            print(f"parquet {label}: {args.rss_frames} frames, {big_points:,} points: {seconds:.2f} s, "
                  f"peak RSS {rss / 2**20:,.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
