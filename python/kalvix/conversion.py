"""Frames of recordings into files: the one conversion path.

``kalvix save``, ``kalvix save --jobs N``, ``kalvix save --engine ray`` and
:func:`convert` all write frames through :func:`write_run`, so one frame is
written the same way whichever of them converts it. A conversion writes its
output under a temporary name and publishes it whole (:mod:`kalvix.output`).

With several jobs, the chosen frames are cut into runs of consecutive
frames (whole Parquet parts), converted by worker processes that each read
the recording the parent opened, through the parent's descriptor of it.
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import signal
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from . import writers
from .errors import KalvixError, RecordingError, one_line
from .fields import parse_fields
from .output import Output
from .recording import Recording
from .selection import Selection
from .settings import Settings
from .sources import open_recording

PathLike = Union[str, "os.PathLike[str]"]
#: Called with the number of frames just written.
Progress = Callable[[int], None]
#: Below this many points a conversion runs in one process whatever the jobs.
PARALLEL_POINTS = 2_000_000


@dataclass(frozen=True)
class Conversion:
    """What a conversion writes: the format, its point fields and options."""

    fmt: str
    fields: Tuple[str, ...]
    frames_per_part: int = 100  #: parquet: frames in each part file

    @staticmethod
    def make(fmt: str, fields: Union[None, str, Sequence[str]] = None, frames_per_part: int = 100) -> "Conversion":
        """Checks the format (and that its library is installed), the fields and the options."""
        writers.check_format(fmt)
        if isinstance(fields, str):
            fields = parse_fields(fields)
        if isinstance(frames_per_part, bool) or not isinstance(frames_per_part, int) or frames_per_part < 1:
            raise ValueError(f"frames_per_part must be an int >= 1, got {frames_per_part!r}")
        return Conversion(fmt, writers.fields_for(fmt, None if fields is None else tuple(fields)), frames_per_part)

    @property
    def unit(self) -> int:
        """Frames that must stay together in one run (a Parquet part), 1 for per-frame formats."""
        return self.frames_per_part if self.fmt == "parquet" else 1


@dataclass(frozen=True)
class RunResult:
    """What converting one run of frames wrote."""

    frames: int = 0
    points: int = 0
    incomplete: int = 0

    def __add__(self, other: "RunResult") -> "RunResult":
        return RunResult(self.frames + other.frames, self.points + other.points, self.incomplete + other.incomplete)


def write_run(rec: Recording, conversion: Conversion, folder: str, indices: Sequence[int],
              progress: Optional[Progress] = None) -> RunResult:
    """Writes the frames `indices` of `rec` into `folder`: a file per frame, or whole Parquet parts.

    A run given to one call must hold whole parts (a multiple of
    ``frames_per_part`` frames but for the last run of a selection).
    """
    try:
        return _write_run(rec, conversion, folder, indices, progress)
    except OSError as e:
        if e.filename is None and e.errno is not None:  # a writer's error that does not say where
            raise OSError(e.errno, e.strerror, _writing.get("path")) from None
        raise


_writing: Dict[str, str] = {}  # the file being written, for errors that do not name it


def _write_run(rec: Recording, conversion: Conversion, folder: str, indices: Sequence[int],
               progress: Optional[Progress]) -> RunResult:
    result = RunResult()
    if conversion.fmt == "parquet":
        part: List[writers.FrameRows] = []

        def flush() -> None:
            first = part[0][0]
            assert first is not None
            table = writers.parquet_table(part, conversion.fields)
            _writing["path"] = os.path.join(folder, writers.parquet_part_name(first))
            writers.write_parquet_part(_writing["path"], table)
            if progress is not None:
                progress(len(part))
            part.clear()

        for frame in rec.frames(indices):
            part.append((frame.index, frame.stamp, frame.complete, frame.points))
            result += RunResult(1, len(frame), int(frame.complete is False))
            if len(part) == conversion.frames_per_part:
                flush()
        if part:
            flush()
        return result
    for frame in rec.frames(indices):
        assert frame.index is not None
        _writing["path"] = os.path.join(folder, writers.frame_file_name(frame.index, conversion.fmt))
        writers.write_frame(_writing["path"], frame.points, conversion.fmt, conversion.fields)
        result += RunResult(1, len(frame), int(frame.complete is False))
        if progress is not None:
            progress(1)
    return result


def split(indices: Sequence[int], per_run: int, unit: int) -> List[Sequence[int]]:
    """`indices` cut into consecutive runs of about `per_run` frames, each a multiple of `unit` but the last."""
    step = max(unit, per_run - per_run % unit)
    return [indices[i:i + step] for i in range(0, len(indices), step)]


def usable_cpus() -> int:
    """The CPUs this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _folder_bytes(folder: str) -> int:
    total = 0
    for entry in os.scandir(folder):
        if entry.is_file(follow_symlinks=False):
            total += entry.stat(follow_symlinks=False).st_size
        elif entry.is_dir(follow_symlinks=False):
            total += _folder_bytes(entry.path)
    return total


@dataclass(frozen=True)
class Report:
    """What a conversion wrote."""

    source: str
    output: str
    frames: int
    points: int
    incomplete: int
    bytes: int
    seconds: float

    def describe(self) -> str:
        """One line: frames, points, incomplete frames, output size, time."""
        size = self.bytes / 1e6
        return (f"saved {self.frames} frames ({self.incomplete} incomplete), {self.points:,} points to "
                f"{self.output}: {size:,.1f} MB in {self.seconds:.1f} s")


# -- worker processes -----------------------------------------------------------------------------------


@dataclass(frozen=True)
class SourceSpec:
    """How a worker process opens the recording its parent opened: through the parent's descriptor."""

    path: str  # the user's name for it, for messages
    opened: str  # /proc/<parent>/fd/<fd>, or the path itself where there is no /proc
    sensor: str
    point_port: int
    dif_port: int
    model: int
    settings: Settings
    survey: Any  # the parent's Survey: workers do not survey again

    @staticmethod
    def of(rec: Recording, opened: Optional[str] = None) -> "SourceSpec":
        """The spec of an open recording of this process, reached by `opened` (default: its descriptor here)."""
        if opened is None:
            fd = rec._file.fd
            proc = f"/proc/{os.getpid()}/fd/{fd}"
            opened = proc if fd is not None and rec._file.opened.startswith("/proc/") else os.path.abspath(rec.path)
        sensor, point_port, dif_port, model = rec.filter
        return SourceSpec(rec.path, opened, sensor, point_port, dif_port, model, rec._settings, rec.survey)

    def open(self) -> Recording:
        """The recording, opened again in this process without a survey."""
        rec = Recording(self.path, sensor=self.sensor, point_port=self.point_port, dif_port=self.dif_port,
                        model=self.model, settings=self.settings, survey=self.survey, opened=self.opened)
        return rec


_worker: Dict[str, Any] = {}


def _start_worker(spec: SourceSpec, conversion: Conversion, folder: str) -> None:
    # Ctrl-C reaches the whole process group: the parent alone answers it,
    # and ends its workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _worker["rec"] = spec.open()
    _worker["conversion"] = conversion
    _worker["folder"] = folder


def _work(indices: Sequence[int]) -> RunResult:
    return write_run(_worker["rec"], _worker["conversion"], _worker["folder"], indices)


def _stop(pool: concurrent.futures.ProcessPoolExecutor) -> None:
    processes = list(getattr(pool, "_processes", {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(5)


def _write_parallel(rec: Recording, conversion: Conversion, folder: str, runs: List[Sequence[int]], jobs: int,
                    progress: Optional[Progress]) -> RunResult:
    spec = SourceSpec.of(rec)
    context = multiprocessing.get_context("spawn")
    pool = concurrent.futures.ProcessPoolExecutor(max_workers=jobs, mp_context=context, initializer=_start_worker,
                                                  initargs=(spec, conversion, folder))
    result = RunResult()
    try:
        pending = {pool.submit(_work, run) for run in runs}
        while pending:
            done, pending = concurrent.futures.wait(pending, timeout=0.2,
                                                    return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                part = future.result()
                result += part
                if progress is not None:
                    progress(part.frames)
    except concurrent.futures.process.BrokenProcessPool:
        _stop(pool)
        raise RecordingError(f"{rec.path}: a conversion process died (out of memory?)") from None
    except BaseException:
        _stop(pool)
        raise
    pool.shutdown(wait=True)
    return result


# -- the entry --------------------------------------------------------------------------------------------


def convert(source: Union[Recording, PathLike], out: PathLike, *, fmt: str,
            fields: Union[None, str, Sequence[str]] = None, selection: Optional[Selection] = None,
            frames_per_part: int = 100, overwrite: bool = False, jobs: Optional[int] = 1,
            progress: Optional[Progress] = None, on_start: Optional[Callable[[int], None]] = None,
            **open_options: Any) -> Report:
    """Writes frames of a recording to the new folder `out`: a numbered file per frame, or one Parquet dataset.

    `source` is an open :class:`Recording` or a path (opened with
    `open_options`, those of :func:`kalvix.open_recording`). `selection`
    chooses the frames (default every frame; SelectionError when it chooses
    none). `jobs` worker processes convert at once (None: the usable CPUs);
    the output is the same whatever their number. `out` appears only once
    complete; an existing `out` is refused unless `overwrite`. `on_start`
    is called with the number of frames once they are known, `progress`
    with each number of frames written.
    """
    started = time.monotonic()
    conversion = Conversion.make(fmt, fields, frames_per_part)
    count = usable_cpus() if jobs is None else jobs
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError(f"jobs must be an int >= 1, got {jobs!r}")
    own = not isinstance(source, Recording)
    given = source.path if isinstance(source, Recording) else os.fspath(source)
    output = Output(os.fspath(out), folder=True, overwrite=overwrite, sources=[given])  # before a long survey
    rec = open_recording(source, **open_options) if not isinstance(source, Recording) else source
    try:
        indices = rec.select(selection or Selection())
        if on_start is not None:
            on_start(len(indices))
        pieces = max(1, 4 * count)
        runs = split(indices, max(1, min(32, -(-len(indices) // pieces))), conversion.unit)
        points = int(rec.survey.returns[list(indices)].sum()) if len(indices) else 0
        with output.writing() as folder:
            # Starting worker processes costs about what a million points cost to convert.
            if count > 1 and len(runs) > 1 and points >= PARALLEL_POINTS:
                result = _write_parallel(rec, conversion, folder, runs, min(count, len(runs)), progress)
            else:
                result = RunResult()
                for run in runs:
                    result += write_run(rec, conversion, folder, run, progress)
            size = _folder_bytes(folder)
    finally:
        if own:
            rec.close()
    return Report(rec.path, os.fspath(out), result.frames, result.points, result.incomplete, size,
                  time.monotonic() - started)


@dataclass
class ManyReport:
    """What converting several recordings did: a report per recording saved, a message per one that failed."""

    reports: List[Report] = field(default_factory=list)
    failures: List[str] = field(default_factory=list)


def targets(sources: Sequence[str], out: str) -> List[Tuple[str, str]]:
    """Where each recording is saved: `out` itself for one, ``out/<file name without extension>`` for several."""
    if len(sources) == 1:
        return [(sources[0], out)]
    seen: Dict[str, str] = {}
    result = []
    for source in sources:
        name = os.path.splitext(os.path.basename(source))[0]
        if name in seen:
            raise KalvixError(f"{seen[name]} and {source} would both be saved as {os.path.join(out, name)}")
        seen[name] = source
        result.append((source, os.path.join(out, name)))
    return result


def convert_many(sources: Sequence[PathLike], out: PathLike, *, fmt: str,
                 fields: Union[None, str, Sequence[str]] = None, selection: Optional[Selection] = None,
                 frames_per_part: int = 100, overwrite: bool = False, jobs: Optional[int] = 1,
                 progress: Optional[Progress] = None, on_start: Optional[Callable[[int], None]] = None,
                 **open_options: Any) -> ManyReport:
    """Converts several recordings into the new folder `out`, one folder each, named after its file.

    A recording that cannot be read or selects nothing is reported in the
    returned failures, by name; the others are saved. `out` appears once
    every recording was tried.
    """
    paths = [os.fspath(s) for s in sources]
    Conversion.make(fmt, fields, frames_per_part)  # a bad format fails before anything is read
    top = Output(os.fspath(out), folder=True, overwrite=overwrite, sources=paths)
    chosen = targets(paths, os.fspath(out))
    report = ManyReport()
    with top.writing() as folder:
        for path, target in chosen:
            inside = os.path.join(folder, os.path.basename(target))
            try:
                done = convert(path, inside, fmt=fmt, fields=fields, selection=selection,
                               frames_per_part=frames_per_part, jobs=jobs, progress=progress, on_start=on_start,
                               **open_options)
            except (KalvixError, OSError, TimeoutError) as e:
                text = one_line(top.rename_in(e))
                report.failures.append(text if path in text else f"{path}: {text}")
                continue
            report.reports.append(Report(done.source, target, done.frames, done.points, done.incomplete, done.bytes,
                                         done.seconds))
    return report
