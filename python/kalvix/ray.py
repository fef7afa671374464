"""Recordings as Ray datasets, and conversion of many recordings on a Ray cluster.

Needs the ``kalvix[ray]`` extra::

    import kalvix.ray
    ds = kalvix.ray.read_recordings(["a.pcap", "b.pcap"], frames_per_block=32)
    ds.schema()   # path, index, stamp, complete, points

Each read task covers a range of frames of one recording, found from the
recording's one-pass survey on the driver and reached by seek on a worker, so
one long recording is read by many workers at once. Usage statistics are off
wherever this module starts or joins Ray. See docs/distributed.md.
"""

from __future__ import annotations

import os

# Read by Ray when it starts or joins a cluster: set before anything can.
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"

import collections  # noqa: E402
import contextlib  # noqa: E402
import shutil  # noqa: E402
import threading  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from dataclasses import field as dataclass_field  # noqa: E402
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union  # noqa: E402

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
import pyarrow as pa  # noqa: E402
import ray  # noqa: E402
import ray.data  # noqa: E402
from ray.data.block import BlockMetadata  # noqa: E402
from ray.data.context import DataContext  # noqa: E402
from ray.data.datasource import Datasource, ReadTask  # noqa: E402
from ray.data.extensions import ArrowVariableShapedTensorArray  # noqa: E402

from . import sources, writers  # noqa: E402
from .ranges import frame_indices  # noqa: E402
from .fields import field as _field  # noqa: E402

PathLike = Union[str, "os.PathLike[str]"]

#: Frames a read task covers unless told otherwise.
DEFAULT_FRAMES_PER_BLOCK = 32
#: The point fields of the ``points`` column unless told otherwise, in order.
DEFAULT_FIELDS: Tuple[str, ...] = ("x", "y", "z", "intensity")


def _check_fields(fields: Sequence[str]) -> Tuple[str, ...]:
    names = tuple(fields)
    if isinstance(fields, str) or not names:
        raise ValueError("fields must be a non-empty sequence of field names, e.g. ('x', 'y', 'z')")
    for name in names:
        _field(name)
    if len(set(names)) != len(names):
        raise ValueError(f"fields {names} name a field twice")
    return names


def _check_block(frames_per_block: int) -> int:
    if isinstance(frames_per_block, bool) or not isinstance(frames_per_block, int):
        raise TypeError(f"frames_per_block must be an int, got {type(frames_per_block).__name__}")
    if frames_per_block < 1:
        raise ValueError(f"frames_per_block must be >= 1, got {frames_per_block}")
    return frames_per_block


# -- recordings on a worker --------------------------------------------------------------------------


@dataclass(frozen=True)
class _Key:
    path: str
    options: str  # repr of the sorted options: some values are lists
    size: int
    mtime_ns: int


class _OpenRecordings:
    """Recordings a worker process keeps open between tasks.

    A task reaches its first frame by seek; the first seek in a recording
    makes the device library index it, a pass over the file. Tasks that
    follow on the same worker reuse that index. A recording serves one task
    at a time; a file that changed size or time is opened anew.
    """

    MOST = 8

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._idle: "collections.OrderedDict[_Key, sources.Recording]" = collections.OrderedDict()

    @contextlib.contextmanager
    def use(self, path: str, options: Mapping[str, Any]) -> Iterator[sources.Recording]:
        """The recording at `path`, opened with `options`, for this task alone."""
        stat = os.stat(path)
        key = _Key(path, repr(sorted(options.items())), stat.st_size, stat.st_mtime_ns)
        with self._lock:
            rec = self._idle.pop(key, None)
        if rec is None:
            opened = sources.open(path, **options)
            assert isinstance(opened, sources.Recording)
            rec = opened
        try:
            yield rec
        except BaseException:
            rec.close()  # its position is not known any more
            raise
        closing = []
        with self._lock:
            if key in self._idle:
                closing.append(self._idle.pop(key))
            self._idle[key] = rec
            while len(self._idle) > self.MOST:
                closing.append(self._idle.popitem(last=False)[1])
        for old in closing:
            old.close()


_recordings = _OpenRecordings()


def _points(frame: sources.Frame, fields: Tuple[str, ...]) -> npt.NDArray[np.float64]:
    # Every field's values are exact in float64 (single precision, 32-bit
    # integers and doubles), so one array holds them all.
    points = frame.points
    out = np.empty((points.shape[0], len(fields)), dtype=np.float64)
    for column, name in enumerate(fields):
        out[:, column] = points[name]
    return out


def _returns(rec: sources.Recording) -> int:
    return int(sum(rec.survey()["returns"]))


def _frame_table(label: str, frames: Iterable[sources.Frame], fields: Tuple[str, ...]) -> pa.Table:
    indices: List[int] = []
    stamps: List[int] = []
    complete: List[bool] = []
    points: List[npt.NDArray[np.float64]] = []
    for frame in frames:
        assert frame.index is not None
        indices.append(frame.index)
        stamps.append(frame.stamp)
        complete.append(bool(frame.complete))
        points.append(_points(frame, fields))
    return pa.table({
        "path": pa.array([label] * len(indices), pa.string()),
        "index": pa.array(indices, pa.int64()),
        "stamp": pa.array(stamps, pa.int64()),
        "complete": pa.array(complete, pa.bool_()),
        "points": ArrowVariableShapedTensorArray.from_numpy(points),
    })


def _read_range(label: str, path: str, start: int, stop: int, fields: Tuple[str, ...],
                options: Mapping[str, Any]) -> pa.Table:
    with _recordings.use(path, options) as rec:
        return _frame_table(label, rec[start:stop], fields)


# -- the datasource ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Recording:
    label: str  # the path as the caller gave it
    path: str  # absolute, as workers open it
    frames: int
    points: int  # point records of the whole recording, for size estimates


class RecordingsDatasource(Datasource):
    """A Ray Data datasource of frames: one row per frame of each recording at `paths`.

    Read tasks cover at most `frames_per_block` consecutive frames of one
    recording. Recordings are surveyed (the one-pass index) when the
    datasource is made, on the driver, so a file that cannot be read fails
    there, with its name.
    """

    def __init__(self, paths: Union[PathLike, Sequence[PathLike]], *, frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK,
                 fields: Sequence[str] = DEFAULT_FIELDS, open_options: Optional[Mapping[str, Any]] = None) -> None:
        super().__init__()  # type: ignore[no-untyped-call]
        self.frames_per_block = _check_block(frames_per_block)
        self.fields = _check_fields(fields)
        self.open_options = dict(open_options or {})
        self._recordings: List[_Recording] = []
        if isinstance(paths, (str, os.PathLike)):
            paths = [paths]
        for given in paths:
            label = os.fspath(given)
            with sources.open(label, **self.open_options) as rec:
                if not isinstance(rec, sources.Recording):
                    raise ValueError(f"{label}: a live sensor cannot be read as a dataset")
                self._recordings.append(_Recording(label, os.path.abspath(label), len(rec), _returns(rec)))

    def get_name(self) -> str:
        """The name of the read tasks in Ray's progress and dashboard."""
        return "ReadKalvixRecordings"

    def estimate_inmemory_data_size(self) -> Optional[int]:
        """Bytes of the points of every frame, as the ``points`` column holds them."""
        return sum(r.points for r in self._recordings) * len(self.fields) * 8 or None

    def get_read_tasks(self, parallelism: int, per_task_row_limit: Optional[int] = None,
                       data_context: Optional[DataContext] = None) -> List[ReadTask]:
        """One task for each range of at most `frames_per_block` frames of a recording.

        The ranges are fixed by `frames_per_block`, not by `parallelism`.
        """
        tasks = []
        fields = tuple(self.fields)
        options = dict(self.open_options)
        for rec in self._recordings:
            for start in range(0, rec.frames, self.frames_per_block):
                stop = min(start + self.frames_per_block, rec.frames)
                size = rec.points * (stop - start) // max(rec.frames, 1) * len(fields) * 8

                def read(rec: _Recording = rec, start: int = start, stop: int = stop) -> Iterator[pa.Table]:
                    yield _read_range(rec.label, rec.path, start, stop, fields, options)

                metadata = BlockMetadata(num_rows=stop - start, size_bytes=size, input_files=(rec.path,),
                                         exec_stats=None)
                if per_task_row_limit is None:
                    tasks.append(ReadTask(read, metadata))
                else:
                    tasks.append(ReadTask(read, metadata, per_task_row_limit=per_task_row_limit))
        return tasks


def read_recordings(paths: Union[PathLike, Sequence[PathLike]], *,
                    frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK,
                    fields: Sequence[str] = DEFAULT_FIELDS, **open_options: Any) -> ray.data.Dataset:
    """A Ray dataset with one row per frame of the recordings at `paths`.

    Columns: ``path`` (as given), ``index`` (frame number in its recording),
    ``stamp`` (ns), ``complete`` (every datagram of the frame arrived) and
    ``points``, a tensor column of shape (points, len(fields)), float64, whose
    columns are the point fields `fields` in that order (see
    :data:`kalvix.FIELDS`; every field's value is exact in float64).

    Each read task covers at most `frames_per_block` frames of one recording.
    `open_options` are those of :func:`kalvix.open` for recordings (point
    settings, filters, `sensor`, ports, `model`). Paths are opened on the
    workers as absolute paths, so on a cluster they must name the same files
    on every node.
    """
    dataset: ray.data.Dataset = ray.data.read_datasource(RecordingsDatasource(
        paths, frames_per_block=frames_per_block, fields=fields, open_options=open_options))
    return dataset


# -- conversion of many recordings: kalvix save --engine ray ------------------------------------------


def connect(address: Optional[str] = None, workers: Optional[int] = None) -> None:
    """Starts a local Ray with `workers` CPUs, or joins the cluster at `address`.

    Does nothing when this process is already connected. ConnectionError,
    naming the address, when the cluster cannot be reached or joined.
    """
    if ray.is_initialized():
        return
    import logging

    if address is None:
        # "local": a Ray of its own even when RAY_ADDRESS names a cluster.
        ray.init(address="local", num_cpus=workers, include_dashboard=False, log_to_driver=False,
                 logging_level=logging.WARNING)
        return
    _probe(address)
    try:
        ray.init(address=address, log_to_driver=False, logging_level=logging.WARNING)
    except Exception as e:
        text = str(e).strip().splitlines()
        raise ConnectionError(f"cannot join the Ray cluster at {address}: {text[0] if text else type(e).__name__}") \
            from None


def _probe(address: str) -> None:
    # Ray retries an address where nothing listens for minutes before it
    # gives up; a plain connection says at once.
    host, colon, port = address.rpartition(":")
    if "://" in address or not colon or not port.isdigit():
        return  # "auto", a Ray client address: Ray's own rules
    import socket

    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=10).close()
    except OSError as e:
        raise ConnectionError(f"cannot reach a Ray cluster at {address}: {e.strerror or e}") from None


@dataclass(frozen=True)
class Conversion:
    """What every task of one recording's conversion needs to know."""

    label: str  # the recording's path as given
    path: str  # absolute
    folder: str  # the absolute folder its files are written to before it is published
    fmt: str
    fields: Tuple[str, ...]
    frames_per_part: int
    options: Tuple[Tuple[str, Any], ...]


def task_ranges(indices: range, frames_per_task: int, unit: int) -> List[range]:
    """`indices` cut into consecutive runs of `frames_per_task` frames, a multiple of `unit`.

    `unit` is the frames of one Parquet part (1 for per-frame formats), so
    every part lies in one task and is written exactly as one process writes
    it.
    """
    step = max(unit, frames_per_task - frames_per_task % unit)
    return [indices[i:i + step] for i in range(0, len(indices), step)]


@dataclass(frozen=True)
class TaskResult:
    """What a conversion task reports: its frames and points, and its process's peak memory."""

    frames: int
    points: int
    pid: int
    max_rss_bytes: int


def _peak_rss() -> int:
    import resource

    return int(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) * 1024


def _convert(job: Conversion, indices: range) -> TaskResult:
    with _recordings.use(job.path, dict(job.options)) as rec:
        frames, points = _write(rec, job, indices)
    return TaskResult(frames, points, os.getpid(), _peak_rss())


def _write(rec: sources.Recording, job: Conversion, indices: range) -> Tuple[int, int]:
    frames = points = 0
    if job.fmt == "parquet":
        part: List[writers.FrameRows] = []

        def flush() -> None:
            first = part[0][0]
            assert first is not None
            writers.write_parquet_part(os.path.join(job.folder, writers.parquet_part_name(first)),
                                       writers.parquet_table(part, job.fields))
            part.clear()

        for index in indices:
            frame = rec[index]
            part.append((frame.index, frame.stamp, frame.complete, frame.points))
            frames += 1
            points += len(frame)
            if len(part) == job.frames_per_part:
                flush()
        if part:
            flush()
    else:
        for index in indices:
            frame = rec[index]
            writers.write_frame(os.path.join(job.folder, writers.frame_file_name(index, job.fmt)), frame.points,
                                job.fmt, job.fields)
            frames += 1
            points += len(frame)
    return frames, points


def _survey(path: str, options: Tuple[Tuple[str, Any], ...]) -> int:
    with _recordings.use(path, dict(options)) as rec:
        return len(rec)


# Retried when the worker process dies (up to 3 times); an error the task
# raises itself is a fault of its recording and is not retried.
_convert_task = ray.remote(max_retries=3)(_convert)
_survey_task = ray.remote(max_retries=3)(_survey)


@dataclass
class _Run:
    label: str
    target: str
    folder: Optional[str] = None
    failed: Optional[str] = None
    queued: List[range] = dataclass_field(default_factory=list)
    running: int = 0
    job: Optional[Conversion] = None


@dataclass
class SaveReport:
    """The outcome of :func:`save_recordings`."""

    failures: List[str]  #: one message per recording that could not be converted, naming it
    frames: int = 0
    points: int = 0
    #: peak resident memory of each worker process that converted, bytes, by process id
    worker_memory: Dict[int, int] = dataclass_field(default_factory=dict)


def _cause_message(label: str, error: BaseException) -> str:
    from .cli import _message

    cause = getattr(error, "cause", None)
    if isinstance(error, ray.exceptions.RayTaskError) and isinstance(cause, BaseException):
        error = cause
    if isinstance(error, ray.exceptions.WorkerCrashedError):
        text = "a worker process died on every try"
    elif isinstance(error, ray.exceptions.RayError):
        text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
    else:
        text = _message(error)
    path = os.path.abspath(label)
    if path != label:
        text = text.replace(path, label)  # workers open absolute paths; the user named this one
    return text if label in text else f"{label}: {text}"


def _leftovers(folder: str) -> None:
    # Temporary files of writers whose process was killed before they renamed them.
    for name in os.listdir(folder):
        if name.startswith(".") and name.endswith(".partial"):
            try:
                os.unlink(os.path.join(folder, name))
            except FileNotFoundError:
                pass


def save_recordings(targets: Sequence[Tuple[str, str]], *, fmt: str, fields: Sequence[str], frames: Optional[str],
                    frames_per_part: int, sensor: Optional[str], quiet: bool, address: Optional[str] = None,
                    workers: Optional[int] = None, frames_per_task: Optional[int] = None) -> SaveReport:
    """Converts each recording of `targets` (path, output folder) as `kalvix save` does, on Ray.

    Recordings are surveyed by Ray tasks, then cut into runs of frames, each
    converted by one task on any worker; a task's files are written under
    names of their own (a part or a frame) and renamed into place, so a task
    that Ray runs again after its worker died writes the same files once. A
    recording's folder appears only when all its tasks succeeded. A recording
    that cannot be read is reported, by name, in the returned failures; the
    others still convert. At most `workers` tasks run at once (default: the
    cluster's CPUs); `frames_per_task` defaults to about a quarter of each
    worker's share.
    """
    from . import cli

    connect(address, workers)
    capacity = workers or max(1, int(ray.cluster_resources().get("CPU", 1)))
    unit = frames_per_part if fmt == "parquet" else 1
    options: Tuple[Tuple[str, Any], ...] = (("sensor", sensor),) if sensor else ()
    runs = [_Run(label, target) for label, target in targets]
    report = SaveReport([])
    surveys = {_survey_task.remote(os.path.abspath(r.label), options): r for r in runs}
    converting: Dict[Any, _Run] = {}
    # About four tasks per worker in all: enough to keep every worker busy to
    # the end, few enough that each task's seek into its recording is cheap.
    pieces = max(1, -(-4 * capacity // max(1, len(runs))))

    def fail(run: _Run, message: str) -> None:
        if run.failed is None:
            run.failed = message
            report.failures.append(message)
        run.queued.clear()

    def settle(run: _Run) -> None:
        # Publishes or removes a recording's folder once none of its tasks runs or waits.
        if run.running or run.queued or run.folder is None:
            return
        folder, run.folder = run.folder, None
        if run.failed is not None:
            shutil.rmtree(folder, ignore_errors=True)
            return
        _leftovers(folder)
        writers.publish_mode(folder, folder=True)
        os.replace(folder, os.path.abspath(run.target))

    def submit() -> None:
        for run in runs:
            while run.queued and len(converting) < capacity:
                assert run.job is not None
                converting[_convert_task.remote(run.job, run.queued.pop(0))] = run
                run.running += 1

    bar = cli._progress(0, quiet)
    bar.set_description("frames done/indexed")
    try:
        while surveys or converting:
            pending = list(surveys) + list(converting)
            ready, _ = ray.wait(pending, num_returns=1, timeout=1.0)
            if ready:  # and every other that is done by now
                ready, _ = ray.wait(pending, num_returns=len(pending), timeout=0)
            for ref in ready:
                if ref in surveys:
                    run = surveys.pop(ref)
                    try:
                        count = ray.get(ref)
                        indices = frame_indices(frames, count)
                        run.folder = cli._fresh_folder(run.target)
                    except Exception as e:
                        fail(run, _cause_message(run.label, e))
                        continue
                    bar.total = (bar.total or 0) + len(indices)
                    bar.refresh()
                    run.job = Conversion(run.label, os.path.abspath(run.label), run.folder, fmt, tuple(fields),
                                         frames_per_part, options)
                    share = frames_per_task or max(1, -(-len(indices) // pieces))
                    run.queued = task_ranges(indices, share, unit)
                    settle(run)
                else:
                    run = converting.pop(ref)
                    run.running -= 1
                    try:
                        result: TaskResult = ray.get(ref)
                    except Exception as e:
                        fail(run, _cause_message(run.label, e))
                    else:
                        report.frames += result.frames
                        report.points += result.points
                        report.worker_memory[result.pid] = max(report.worker_memory.get(result.pid, 0),
                                                               result.max_rss_bytes)
                        bar.update(result.frames)
                    settle(run)
            submit()
    except BaseException:
        for ref in converting:
            ray.cancel(ref, force=True)
        for run in runs:
            if run.folder is not None:
                shutil.rmtree(run.folder, ignore_errors=True)
        raise
    finally:
        bar.close()
    return report
