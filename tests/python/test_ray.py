"""Recordings as a Ray dataset and `kalvix save --engine ray`, on a local Ray and on a
two-node cluster, both inside a namespace that holds only loopback."""

import hashlib
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import kalvix
from conftest import record

needs_ray = pytest.mark.skipif(importlib.util.find_spec("ray") is None,
                               reason="kalvix[ray] is installed for the newest CPython only")


def kalvix_tool():
    return str(Path(sys.executable).with_name("kalvix"))


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Three recordings of 30 frames; the second has incomplete frames."""
    folder = tmp_path_factory.mktemp("ray-recordings")
    paths = []
    for n, extra in enumerate([{}, {"corrupt_every": 40}, {"points": 9000}]):
        path = folder / f"drive{n}.pcap"
        record(path, frames=30, **{"points": 6000, "seed": n + 1, **extra})
        paths.append(path)
    return paths


def expected_rows(paths, fields=("x", "y", "z", "intensity"), **options):
    """(path, index, stamp, complete, checksum and shape of the points) of a single-process read."""
    rows = []
    for path in paths:
        with kalvix.open(path, **options) as rec:
            for f in rec:
                points = np.stack([f.points[name].astype(np.float64) for name in fields], axis=1)
                rows.append([str(path), f.index, f.stamp, f.complete,
                             hashlib.sha256(points.tobytes()).hexdigest(), list(points.shape)])
    return sorted(rows)


def saved_files(folder):
    """Every file below `folder` by relative path, with its bytes."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(Path(folder).rglob("*")) if p.is_file()}


def reference_save(paths, out, *args):
    """Each recording saved by the single-process `kalvix save` into out/<name>."""
    out.mkdir()
    for path in paths:
        subprocess.run([kalvix_tool(), "save", str(path), str(out / Path(path).stem), *args], check=True,
                       capture_output=True)
    return saved_files(out)


@pytest.fixture(scope="module")
def loopback():
    from ray_harness import LoopbackNamespace

    ns = LoopbackNamespace()
    yield ns
    ns.close()


@pytest.fixture(scope="module")
def cluster():
    from ray_harness import LoopbackCluster, LoopbackNamespace

    ns = LoopbackNamespace()
    try:
        started = LoopbackCluster(ns, head_cpus=1, worker_cpus=2)
        yield started
        started.stop()
    finally:
        ns.close()


READ_SCRIPT = textwrap.dedent("""
    import hashlib, json, sys
    import numpy as np
    import ray
    import kalvix.ray

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    paths = json.loads(sys.argv[1])
    out = []
    for fields, options in [(("x", "y", "z", "intensity"), {}),
                            (("distance", "channel"), {"distance_range": (5.0, 40.0)})]:
        ds = kalvix.ray.read_recordings(paths, frames_per_block=7, fields=fields, **options)
        rows = [[r["path"], int(r["index"]), int(r["stamp"]), bool(r["complete"]),
                 hashlib.sha256(np.ascontiguousarray(r["points"]).tobytes()).hexdigest(),
                 list(r["points"].shape)] for r in ds.iter_rows()]
        out.append(sorted(rows))
    print(json.dumps(out))
""")


@needs_ray
def test_dataset_rows_match_a_single_process_read(loopback, recordings):
    paths = [str(p) for p in recordings]
    done = loopback.run([sys.executable, "-c", READ_SCRIPT, json.dumps(paths)])
    default, chosen = json.loads(done.stdout.strip().splitlines()[-1])
    assert default == expected_rows(paths)
    assert chosen == expected_rows(paths, ("distance", "channel"), distance_range=(5.0, 40.0))
    assert not all(row[3] for row in default), "the corrupted recording has incomplete frames"


@needs_ray
def test_read_tasks_cover_each_frame_once_within_one_recording(recordings):
    import kalvix.ray

    source = kalvix.ray.RecordingsDatasource(recordings, frames_per_block=7)
    tasks = source.get_read_tasks(1)
    assert [t.metadata.num_rows for t in tasks] == [7, 7, 7, 7, 2] * 3
    assert [t.metadata.input_files for t in tasks] == [(str(p),) for p in recordings for _ in range(5)]
    # A parallelism above what blocks of 7 give cuts finer, each recording by its share of the frames.
    assert [t.metadata.num_rows for t in source.get_read_tasks(30)] == [3] * 30
    assert [r for _, r in source.runs(12)][:5] == [range(0, 7), range(7, 14), range(14, 21), range(21, 28),
                                                   range(28, 30)]
    assert source.schema().names == ["path", "index", "stamp", "complete", "points"]
    assert all(t.schema is None or t.schema == source.schema() for t in tasks)


@needs_ray
@pytest.mark.parametrize("make, options, error, text", [
    (lambda p: [p[0], p[0].with_name("missing.pcap")], {}, FileNotFoundError, "missing.pcap"),
    (lambda p: p, {"fields": ("x", "height")}, ValueError, "unknown field 'height'"),
    (lambda p: p, {"fields": ("x", "x")}, ValueError, "twice"),
    (lambda p: p, {"frames_per_block": 0}, ValueError, "frames_per_block"),
    (lambda p: p, {"distance_range": (9.0, 1.0)}, ValueError, "above its max"),
])
def test_dataset_refuses_bad_input_before_reading(recordings, make, options, error, text):
    import kalvix.ray

    options = dict(options)
    with pytest.raises(error, match=text):
        kalvix.ray.RecordingsDatasource(make(recordings), frames_per_block=options.pop("frames_per_block", 7),
                                        fields=options.pop("fields", ("x", "y", "z")), open_options=options)


@needs_ray
@pytest.mark.parametrize("indices, per_task, unit, expected", [
    (range(10), 4, 1, [range(0, 4), range(4, 8), range(8, 10)]),
    (range(10), 5, 2, [range(0, 4), range(4, 8), range(8, 10)]),  # whole parts only
    (range(10), 1, 3, [range(0, 3), range(3, 6), range(6, 9), range(9, 10)]),
    (range(2, 20, 3), 2, 1, [range(2, 8, 3), range(8, 14, 3), range(14, 20, 3)]),
    (range(9, -1, -2), 10, 1, [range(9, -1, -2)]),
    (range(0), 4, 1, []),
])
def test_task_ranges_split_a_selection_into_runs_of_whole_parts(indices, per_task, unit, expected):
    import kalvix.ray

    assert kalvix.ray.task_ranges(indices, per_task, unit) == expected


def test_engine_ray_without_the_extra_names_it(recordings, tmp_path):
    # Ray hidden from the import system, as where the extra is not installed.
    code = "import sys; sys.modules['ray'] = None; from kalvix.cli import main; main(sys.argv[1:])"
    done = subprocess.run([sys.executable, "-c", code, "save", str(recordings[0]), str(tmp_path / "out"),
                           "--format", "npy", "--engine", "ray"], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        "kalvix: --engine ray needs Ray, which is not installed: pip install 'kalvix[ray]'"]
    assert not (tmp_path / "out").exists()


def test_ray_options_need_the_ray_engine(recordings, tmp_path):
    done = subprocess.run([kalvix_tool(), "save", str(recordings[0]), str(tmp_path / "out"), "--format", "npy",
                           "--workers", "2"], capture_output=True, text=True)
    assert done.returncode == 2
    assert "--address and --workers are options of --engine ray" in done.stderr


@pytest.mark.parametrize("engine", ["local", pytest.param("ray", marks=needs_ray)])
def test_save_many_recordings_with_one_unreadable(request, recordings, tmp_path, engine):
    bad = tmp_path / "broken.pcap"
    bad.write_bytes(b"not a capture at all" * 10)
    reference = reference_save(recordings, tmp_path / "reference", "--format", "npy")
    out = tmp_path / "out"
    argv = [kalvix_tool(), "save", str(recordings[0]), str(bad), *map(str, recordings[1:]), str(out),
            "--format", "npy", "--engine", engine]
    if engine == "ray":
        done = request.getfixturevalue("loopback").run([*argv, "--workers", "2"], check=False)
    else:
        done = subprocess.run(argv, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(f"kalvix: {bad}: "), done.stderr
    assert saved_files(out) == reference
    assert sorted(os.listdir(out)) == [p.stem for p in recordings]


@needs_ray
def test_cluster_conversion_survives_a_killed_worker(cluster, recordings, tmp_path):
    reference = reference_save(recordings, tmp_path / "reference", "--format", "parquet", "--frames-per-part", "2")
    out = tmp_path / "out"
    run = cluster.popen([kalvix_tool(), "save", *map(str, recordings), str(out), "--format", "parquet",
                            "--frames-per-part", "2", "--engine", "ray", "--address", cluster.address],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    killed = None
    deadline = time.monotonic() + 120
    while killed is None and run.poll() is None and time.monotonic() < deadline:
        for pid, command in cluster.ns.processes().items():
            if command.startswith("ray::_convert"):
                os.kill(pid, signal.SIGKILL)
                killed = pid
                break
        else:
            time.sleep(0.005)
    stdout, stderr = run.communicate(timeout=240)
    assert killed is not None, "no conversion task was seen running"
    assert run.returncode == 0, stderr
    assert saved_files(out) == reference
    # The driver's own record that the killed task was run again.
    logs = "".join(p.read_text(errors="replace")
                   for p in cluster.ns.tmp.glob("ray/session_*/logs/python-core-driver-*"))
    assert re.search(r"resubmit task.*function_name=_convert\b", logs), "no task of the conversion was retried"


@needs_ray
def test_engine_ray_names_a_cluster_it_cannot_reach(recordings, tmp_path):
    # Port 1 of loopback: nothing listens there.
    done = subprocess.run([kalvix_tool(), "save", str(recordings[0]), str(tmp_path / "out"), "--format", "npy",
                           "--engine", "ray", "--address", "127.0.0.1:1"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["kalvix: cannot reach a Ray cluster at 127.0.0.1:1: Connection refused"]
    assert not (tmp_path / "out").exists()


@needs_ray
def test_engine_ray_refuses_an_existing_output_before_starting_ray(loopback, recordings, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep.txt").write_text("mine")
    done = loopback.run([kalvix_tool(), "save", str(recordings[0]), str(out), "--format", "npy", "--engine", "ray",
                         "--workers", "1"], check=False)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"kalvix: {out}: already exists; --overwrite replaces it"]
    assert [p.name for p in out.iterdir()] == ["keep.txt"]
