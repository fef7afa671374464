"""Recordings as a Ray Data datasource: one row per frame."""

from __future__ import annotations

import collections
import contextlib
import inspect
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
import pyarrow as pa  # type: ignore[import-untyped, import-not-found, unused-ignore]
import ray  # type: ignore[import-not-found, unused-ignore]
import ray.data  # type: ignore[import-not-found, unused-ignore]
from ray.data.block import BlockMetadata  # type: ignore[import-not-found, unused-ignore]
from ray.data.context import DataContext  # type: ignore[import-not-found, unused-ignore]
from ray.data.datasource import Datasource, ReadTask  # type: ignore[import-not-found, unused-ignore]
from ray.data.extensions import ArrowVariableShapedTensorArray  # type: ignore[import-not-found, unused-ignore]

from ..fields import ALL, FIELD_NAMES, TIME, check_field_names
from ..frames import Frame
from ..recording import Recording
from ..sources import open_recording

PathLike = Union[str, "os.PathLike[str]"]

#: Frames a read task covers at most unless told otherwise.
DEFAULT_FRAMES_PER_BLOCK = 32
#: The point fields of the ``points`` column unless told otherwise, in order.
DEFAULT_FIELDS: Tuple[str, ...] = ("x", "y", "z", "intensity")


def _check_block(frames_per_block: int) -> int:
    if isinstance(frames_per_block, bool) or not isinstance(frames_per_block, int):
        raise TypeError(f"frames_per_block must be an int, got {type(frames_per_block).__name__}")
    if frames_per_block < 1:
        raise ValueError(f"frames_per_block must be >= 1, got {frames_per_block}")
    return frames_per_block


@dataclass(frozen=True)
class _Key:
    path: str
    options: str  # repr of the sorted options: some values are lists
    size: int
    mtime_ns: int


class OpenRecordings:
    """Recordings a worker process keeps open between tasks.

    Opening surveys a recording, and a reader's first seek has the device
    library index it: both passes over the file. Tasks that follow on the
    same worker reuse the open recording and its readers. A recording
    serves one task at a time; a file that changed size or time is opened
    anew.
    """

    MOST = 8

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._idle: "collections.OrderedDict[_Key, Recording]" = collections.OrderedDict()

    @contextlib.contextmanager
    def use(self, path: str, options: Mapping[str, Any],
            opener: Optional[Callable[[], Recording]] = None) -> Iterator[Recording]:
        """The recording at `path` opened with `options` (by `opener`, when given), for one task alone."""
        stat = os.stat(path)
        key = _Key(path, repr(sorted(options.items())), stat.st_size, stat.st_mtime_ns)
        with self._lock:
            rec = self._idle.pop(key, None)
        if rec is None:
            rec = opener() if opener is not None else open_recording(path, **options)
        try:
            yield rec
        except BaseException:
            rec.close()  # its readers' positions are not known any more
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


recordings = OpenRecordings()


def _points(frame: Frame, fields: Tuple[str, ...]) -> npt.NDArray[np.float64]:
    # Every field's values are exact in float64 (single precision, 32-bit
    # integers and doubles), so one array holds them all.
    points = frame.points
    out = np.empty((points.shape[0], len(fields)), dtype=np.float64)
    for column, name in enumerate(fields):
        out[:, column] = points[name]
    return out


def schema() -> Any:
    """The schema of a dataset of frames."""
    return pa.schema([
        pa.field("path", pa.string()),
        pa.field("index", pa.int64()),
        pa.field("stamp", pa.int64()),
        pa.field("complete", pa.bool_()),
        pa.field("points", ArrowVariableShapedTensorArray.from_numpy([np.zeros((0, 1))]).type),
    ])


def _frame_table(label: str, frames: Iterable[Frame], fields: Tuple[str, ...]) -> Any:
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


def _read_run(source: "_Source", run: range, fields: Tuple[str, ...], options: Mapping[str, Any]) -> Any:
    # At module level: a read task's closure refers to it by name, not by value.
    chosen = dict(options, sensor=source.sensor or None)
    with recordings.use(source.path, chosen) as rec:
        return _frame_table(source.label, rec.frames(run), fields)


@dataclass(frozen=True)
class _Source:
    label: str  # the path as the caller gave it
    path: str  # absolute, as workers open it
    sensor: str  # the sender the driver's survey chose
    frames: int
    points: int  # point records of the whole recording, for size estimates


_READ_TASK_TAKES_SCHEMA = "schema" in inspect.signature(ReadTask.__init__).parameters


class RecordingsDatasource(Datasource):  # type: ignore[misc, unused-ignore]
    """A Ray Data datasource of frames: one row per frame of each recording at `paths`.

    Read tasks cover runs of consecutive frames of one recording: at most
    `frames_per_block`, and as many tasks as the `parallelism` Ray asks for
    allows. Recordings are surveyed when the datasource is made, on the
    driver, so a file that cannot be read fails there, with its name.
    """

    def __init__(self, paths: Union[PathLike, Sequence[PathLike]], *, frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK,
                 fields: Sequence[str] = DEFAULT_FIELDS, open_options: Optional[Mapping[str, Any]] = None) -> None:
        super().__init__()  # type: ignore[no-untyped-call, unused-ignore]
        self.frames_per_block = _check_block(frames_per_block)
        if isinstance(fields, str):
            raise ValueError("fields must be a sequence of field names, e.g. ('x', 'y', 'z'), not a str")
        names = check_field_names(fields)
        if ALL in names:
            names = FIELD_NAMES  # every stored field: each is exact in float64
        if TIME.name in names:
            raise ValueError("the points column is float64, which cannot hold a point's time exactly: take "
                             "time_offset (ns after the row's stamp) instead")
        self.fields = names
        self.open_options: Dict[str, Any] = dict(open_options or {})
        self._sources: List[_Source] = []
        if isinstance(paths, (str, os.PathLike)):
            paths = [paths]
        for given in paths:
            label = os.fspath(given)
            with open_recording(label, **self.open_options) as rec:
                self._sources.append(_Source(label, os.path.abspath(label), rec.sensor or "", len(rec),
                                             int(rec.survey.returns.sum())))

    def get_name(self) -> str:
        """The name of the read tasks in Ray's progress and dashboard."""
        return "ReadKalvixRecordings"

    def schema(self) -> Any:
        """The schema every block has."""
        return schema()

    def estimate_inmemory_data_size(self) -> Optional[int]:
        """Bytes of the points of every frame, as the ``points`` column holds them."""
        return sum(s.points for s in self._sources) * len(self.fields) * 8 or None

    def runs(self, parallelism: int) -> List[Tuple[_Source, range]]:
        """The runs of frames the read tasks cover: about `parallelism`, at most `frames_per_block` frames each."""
        total = sum(s.frames for s in self._sources)
        out = []
        for source in self._sources:
            if source.frames == 0:
                continue
            share = max(1, round(max(parallelism, 1) * source.frames / max(total, 1)))
            size = min(self.frames_per_block, -(-source.frames // share))
            out += [(source, range(start, min(start + size, source.frames)))
                    for start in range(0, source.frames, size)]
        return out

    def get_read_tasks(self, parallelism: int, per_task_row_limit: Optional[int] = None,
                       data_context: Optional[DataContext] = None) -> List[ReadTask]:
        """One task for each run of frames (see :meth:`runs`)."""
        tasks = []
        fields = tuple(self.fields)
        options = dict(self.open_options)
        for source, run in self.runs(parallelism):
            size = source.points * len(run) // max(source.frames, 1) * len(fields) * 8

            def read(source: _Source = source, run: range = run) -> Iterator[Any]:
                yield _read_run(source, run, fields, options)

            metadata = BlockMetadata(num_rows=len(run), size_bytes=size, input_files=(source.path,), exec_stats=None)
            extra: Dict[str, Any] = {"schema": schema()} if _READ_TASK_TAKES_SCHEMA else {}
            if per_task_row_limit is not None:
                extra["per_task_row_limit"] = per_task_row_limit
            tasks.append(ReadTask(read, metadata, **extra))
        return tasks


def read_recordings(paths: Union[PathLike, Sequence[PathLike]], *,
                    frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK,
                    fields: Sequence[str] = DEFAULT_FIELDS, parallelism: int = -1, **open_options: Any) -> Any:
    """A Ray dataset with one row per frame of the recordings at `paths`.

    Columns: ``path`` (as given), ``index`` (frame number in its recording),
    ``stamp`` (ns), ``complete`` (every datagram of the frame arrived) and
    ``points``, a tensor column of shape (points, len(fields)), float64, whose
    columns are the point fields `fields` in that order (see
    :data:`kalvix.FIELDS`; every field's value is exact in float64).

    Each read task covers at most `frames_per_block` frames of one
    recording; `parallelism` asks for that many read tasks (-1: Ray
    decides). `open_options` are those of :func:`kalvix.open_recording`
    (point settings, filters, `sensor`, ports, `model`). Paths are opened on
    the workers as absolute paths, so on a cluster they must name the same
    files on every node.
    """
    source = RecordingsDatasource(paths, frames_per_block=frames_per_block, fields=fields, open_options=open_options)
    return ray.data.read_datasource(source, override_num_blocks=None if parallelism < 0 else parallelism)
