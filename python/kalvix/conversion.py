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

import dataclasses
import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import formats
from ._jobs import Jobs, WorkerDied
from .errors import KalvixError, RecordingError, one_line
from .fields import TIME, parse_fields
from .frames import Frame
from .output import Output
from .recording import Recording
from .selection import Selection
from .settings import Settings
from .sources import open_recording
from .survey import Survey

PathLike = Union[str, "os.PathLike[str]"]
#: Called with the number of frames just written.
Progress = Callable[[int], None]
#: Points per second one process converts to each format, about (bench/convert.py, one core of 2027's
#: machines): with jobs, a conversion that one process would finish within
#: PARALLEL_SECONDS stays in one, since starting the workers (an interpreter
#: each, and a pass over the file for their player's index) costs about that.
SOLO_RATE = {"pcd": 25e6, "ply": 10e6, "las": 8e6, "laz": 3e6, "csv": 1.8e6, "npy": 12e6, "bin": 25e6,
             "parquet": 4e6, "mcap": 5e6}
PARALLEL_SECONDS = 1.5


@dataclass(frozen=True)
class Conversion:
    """What a conversion writes: the format, its point fields and its options."""

    fmt: str
    fields: Tuple[str, ...]
    options: formats.Options

    @staticmethod
    def make(fmt: str, fields: Union[None, str, Sequence[str]] = None, options: Optional[formats.Options] = None, *,
             frames_per_part: Optional[int] = None) -> "Conversion":
        """Checks the format (and that its library is installed), the fields and the options.

        `fields` may be a list or a text as ``--fields`` takes it (``all``
        for every field the format holds); `options` the format's own
        (:class:`kalvix.formats.ParquetOptions`, :class:`~kalvix.formats.McapOptions`), or its defaults;
        `frames_per_part` is a shorthand for Parquet's.
        """
        writer = formats.get(fmt)
        writer.require()
        if isinstance(fields, str):
            fields = parse_fields(fields)
        chosen = writer.check_fields(None if fields is None else tuple(fields))
        if options is None:
            if frames_per_part is not None and writer.options_type is formats.ParquetOptions:
                options = formats.ParquetOptions(frames_per_part=frames_per_part)
            else:
                options = writer.options_type()
        elif not isinstance(options, writer.options_type):
            raise TypeError(f"options of the {fmt} format are {writer.options_type.__name__}, not "
                            f"{type(options).__name__}")
        return Conversion(fmt, chosen, options)

    @property
    def format(self) -> formats.Format:
        """The format's writer."""
        return formats.get(self.fmt)

    @property
    def one_file(self) -> bool:
        """Whether the output is one file (MCAP) rather than a folder (a file per frame, a Parquet dataset)."""
        writer = self.format
        return not writer.per_frame and bool(writer.extension)

    def data(self, frame: Frame) -> formats.FrameData:
        """What the writer gets of `frame`: its points converted only as far as the fields need."""
        needed = set(self.fields)
        if TIME.name in needed:
            needed = (needed - {TIME.name}) | {"time_offset"}
        return formats.FrameData(frame.index, frame.stamp, frame.complete, frame.points_with(needed))

    @property
    def unit(self) -> int:
        """Frames that must stay together in one run (a Parquet part), 1 for per-frame formats."""
        options = self.options
        return options.frames_per_part if isinstance(options, formats.ParquetOptions) else 1


@dataclass(frozen=True)
class RunResult:
    """What converting one run of frames wrote."""

    frames: int = 0
    points: int = 0
    incomplete: int = 0

    def __add__(self, other: "RunResult") -> "RunResult":
        return RunResult(self.frames + other.frames, self.points + other.points, self.incomplete + other.incomplete)

    @staticmethod
    def of(frame: Frame) -> "RunResult":
        """One frame's share."""
        return RunResult(1, len(frame), int(frame.complete is False))


def write_run(rec: Recording, conversion: Conversion, folder: str, indices: Sequence[int],
              progress: Optional[Progress] = None) -> RunResult:
    """Writes the frames `indices` of `rec` into `folder`: a file per frame, or whole Parquet parts.

    A run given to one call must hold whole parts (a multiple of
    ``frames_per_part`` frames but for the last run of a selection).
    """
    writer = conversion.format
    result = RunResult()
    if isinstance(writer, formats.FrameFormat):
        for frame in rec.frames(indices):
            assert frame.index is not None
            writer.write(os.path.join(folder, writer.file_name(frame.index)), conversion.data(frame),
                         conversion.fields, conversion.options)
            result += RunResult.of(frame)
            if progress is not None:
                progress(1)
        return result
    if conversion.one_file:
        raise ValueError(f"the {conversion.fmt} format is one file: its frames are encoded, not written in runs")
    options = conversion.options
    assert isinstance(options, formats.ParquetOptions)
    frames = rec.frames(indices)
    for part in split(indices, conversion.unit, conversion.unit):
        counted: List[RunResult] = []
        formats.write_part(os.path.join(folder, formats.part_name(part[0])),
                           _taking(frames, len(part), counted, conversion), conversion.fields, options)
        for share in counted:
            result += share
        if progress is not None:
            progress(len(part))
    return result


def _taking(frames: Iterator[Frame], count: int, counted: List[RunResult],
            conversion: Conversion) -> Iterator[formats.FrameData]:
    # The next `count` frames as a writer takes them, each counted as it goes.
    for _ in range(count):
        frame = next(frames)
        counted.append(RunResult.of(frame))
        yield conversion.data(frame)


def encode_run(rec: Recording, conversion: Conversion,
               indices: Sequence[int]) -> Tuple[List[formats.Encoded], RunResult]:
    """The frames `indices` of `rec` encoded for a one-file format's sink, in order, and what they hold."""
    writer = conversion.format
    assert isinstance(writer, formats.StreamFormat)
    encoded = []
    result = RunResult()
    for frame in rec.frames(indices):
        encoded.append(writer.encode(conversion.data(frame), conversion.fields, conversion.options))
        result += RunResult.of(frame)
    return encoded, result


class _DeviceInfoFeed:
    """Hands a sink the device information in effect at each frame, as the survey found it change."""

    def __init__(self, survey: Survey) -> None:
        self._changes = survey.device_info_changes

    def at(self, index: Optional[int]) -> Optional[Dict[str, Any]]:
        found = None
        for first, info in self._changes:
            if index is not None and first > index:
                break
            found = info
        if found is None:
            return None
        return {k: v for k, v in dataclasses.asdict(found).items() if k != "received"}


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


def folder_bytes(folder: str) -> int:
    """The bytes of the files in `folder` and below."""
    total = 0
    for entry in os.scandir(folder):
        if entry.is_file(follow_symlinks=False):
            total += entry.stat(follow_symlinks=False).st_size
        elif entry.is_dir(follow_symlinks=False):
            total += folder_bytes(entry.path)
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
            # A worker gets the descriptor under the same number (see kalvix._jobs).
            opened = rec._file.opened if rec._file.opened.startswith("/proc/") else os.path.abspath(rec.path)
        sensor, point_port, dif_port, model = rec.filter
        return SourceSpec(rec.path, opened, sensor, point_port, dif_port, model, rec._settings, rec.survey)

    def open(self) -> Recording:
        """The recording, opened again in this process without a survey."""
        rec = Recording(self.path, sensor=self.sensor, point_port=self.point_port, dif_port=self.dif_port,
                        model=self.model, settings=self.settings, survey=self.survey, opened=self.opened)
        return rec


_worker: Dict[str, Any] = {}


def _start_worker(spec: SourceSpec, conversion: Conversion, folder: Optional[str]) -> None:
    _worker["rec"] = spec.open()
    _worker["conversion"] = conversion
    _worker["folder"] = folder


def _work(indices: Sequence[int]) -> RunResult:
    return write_run(_worker["rec"], _worker["conversion"], _worker["folder"], indices)


def _encode(indices: Sequence[int]) -> Tuple[List[formats.Encoded], RunResult]:
    return encode_run(_worker["rec"], _worker["conversion"], indices)


def _jobs(rec: Recording, conversion: Conversion, folder: Optional[str], jobs: int,
          work: Callable[[Sequence[int]], Any]) -> Jobs:
    """Worker processes that each read the file the parent opened, through its descriptor."""
    spec = SourceSpec.of(rec)
    keep = (rec._file.fd,) if rec._file.fd is not None and spec.opened.startswith("/proc/") else ()
    # The jobs share the processors: each device decodes with its share of
    # them (on its player thread alone when every processor has a job),
    # unless the user chose the decode workers.
    environment = {"KALVIX_DECODE_WORKERS": os.environ.get("KALVIX_DECODE_WORKERS",
                                                           str(max(0, usable_cpus() // jobs - 1)))}
    return Jobs(jobs, _start_worker, (spec, conversion, folder), work, keep=keep, environment=environment)


def _jobs_failed(rec: Recording) -> RecordingError:
    return RecordingError(f"{rec.path}: a conversion process died (out of memory?)")


def _write_folder(rec: Recording, conversion: Conversion, folder: str, runs: List[Sequence[int]], jobs: int,
                  progress: Optional[Progress]) -> RunResult:
    result = RunResult()
    if jobs == 1:
        for run in runs:
            result += write_run(rec, conversion, folder, run, progress)
        return result
    try:
        with _jobs(rec, conversion, folder, jobs, _work) as pool:
            for part in pool.unordered(runs):
                result += part
                if progress is not None:
                    progress(part.frames)
    except WorkerDied:
        raise _jobs_failed(rec) from None
    return result


def _write_file(rec: Recording, conversion: Conversion, path: str, runs: List[Sequence[int]], jobs: int,
                progress: Optional[Progress]) -> RunResult:
    writer = conversion.format
    assert isinstance(writer, formats.StreamFormat)
    feed = _DeviceInfoFeed(rec.survey)
    result = RunResult()
    with writer.open_sink(path, conversion.fields, conversion.options) as sink:
        def add(frames: List[formats.Encoded], share: RunResult) -> None:
            nonlocal result
            for encoded in frames:
                info = feed.at(encoded.index)
                if info is not None:
                    sink.device_info(info, encoded.stamp)
                sink.add(encoded)
            result += share
            if progress is not None:
                progress(len(frames))

        if jobs == 1:
            for run in runs:
                add(*encode_run(rec, conversion, run))
        else:
            try:
                with _jobs(rec, conversion, None, jobs, _encode) as pool:
                    for frames, share in pool.ordered(runs, ahead=2 * jobs):
                        add(frames, share)
            except WorkerDied:
                raise _jobs_failed(rec) from None
    return result


# -- the entry --------------------------------------------------------------------------------------------


def convert(source: Union[Recording, PathLike], out: PathLike, *, fmt: str,
            fields: Union[None, str, Sequence[str]] = None, selection: Optional[Selection] = None,
            options: Optional[formats.Options] = None, frames_per_part: Optional[int] = None,
            overwrite: bool = False, jobs: Optional[int] = 1, progress: Optional[Progress] = None,
            on_start: Optional[Callable[[int], None]] = None, **open_options: Any) -> Report:
    """Writes frames of a recording to `out`: a folder of numbered files per frame, a Parquet dataset, or one file.

    `fmt`, `fields` and `options` are those of :meth:`Conversion.make` (an
    MCAP output is the one file `out`; the others a folder).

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
    conversion = Conversion.make(fmt, fields, options, frames_per_part=frames_per_part)
    count = usable_cpus() if jobs is None else jobs
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError(f"jobs must be an int >= 1, got {jobs!r}")
    own = not isinstance(source, Recording)
    given = source.path if isinstance(source, Recording) else os.fspath(source)
    output = Output(os.fspath(out), folder=not conversion.one_file, overwrite=overwrite,
                    sources=[given])  # before a long survey
    rec = open_recording(source, **open_options) if not isinstance(source, Recording) else source
    try:
        indices = rec.select(selection or Selection())
        if on_start is not None:
            on_start(len(indices))
        pieces = max(1, 4 * count)
        runs = split(indices, max(1, min(32, -(-len(indices) // pieces))), conversion.unit)
        points = int(rec.survey.returns[list(indices)].sum()) if len(indices) else 0
        alone = points / SOLO_RATE.get(conversion.fmt, 5e6)
        jobs_used = min(count, len(runs)) if len(runs) > 1 and alone >= PARALLEL_SECONDS else 1
        with output.writing() as temporary:
            if conversion.one_file:
                result = _write_file(rec, conversion, temporary, runs, jobs_used, progress)
                size = os.path.getsize(temporary)
            else:
                result = _write_folder(rec, conversion, temporary, runs, jobs_used, progress)
                size = folder_bytes(temporary)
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


def targets(sources: Sequence[str], out: str, conversion: Optional[Conversion] = None) -> List[Tuple[str, str]]:
    """Where each recording is saved: `out` itself for one, ``out/<file name without extension>`` for several.

    (With the format's extension added for a one-file format.)
    """
    if len(sources) == 1:
        return [(sources[0], out)]
    extension = f".{conversion.format.extension}" if conversion is not None and conversion.one_file else ""
    seen: Dict[str, str] = {}
    result = []
    for source in sources:
        name = os.path.splitext(os.path.basename(source))[0]
        if name in seen:
            raise KalvixError(f"{seen[name]} and {source} would both be saved as {os.path.join(out, name)}")
        seen[name] = source
        result.append((source, os.path.join(out, name + extension)))
    return result


def convert_many(sources: Sequence[PathLike], out: PathLike, *, fmt: str,
                 fields: Union[None, str, Sequence[str]] = None, selection: Optional[Selection] = None,
                 options: Optional[formats.Options] = None, frames_per_part: Optional[int] = None,
                 overwrite: bool = False, jobs: Optional[int] = 1, progress: Optional[Progress] = None,
                 on_start: Optional[Callable[[int], None]] = None, **open_options: Any) -> ManyReport:
    """Converts several recordings into the new folder `out`, one output each, named after its file.

    (``name/`` for a folder output, ``name.mcap`` for MCAP.)

    A recording that cannot be read or selects nothing is reported in the
    returned failures, by name; the others are saved. `out` appears once
    every recording was tried.
    """
    paths = [os.fspath(s) for s in sources]
    conversion = Conversion.make(fmt, fields, options, frames_per_part=frames_per_part)  # before anything is read
    top = Output(os.fspath(out), folder=True, overwrite=overwrite, sources=paths)
    chosen = targets(paths, os.fspath(out), conversion)
    report = ManyReport()
    with top.writing() as folder:
        for path, target in chosen:
            inside = os.path.join(folder, os.path.basename(target))
            try:
                done = convert(path, inside, fmt=fmt, fields=conversion.fields, selection=selection,
                               options=conversion.options, jobs=jobs, progress=progress, on_start=on_start,
                               **open_options)
            except (KalvixError, OSError, TimeoutError) as e:
                text = one_line(top.rename_in(e))
                report.failures.append(text if path in text else f"{path}: {text}")
                continue
            report.reports.append(Report(done.source, target, done.frames, done.points, done.incomplete, done.bytes,
                                         done.seconds))
    return report
