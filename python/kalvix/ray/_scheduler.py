"""``kalvix save --engine ray``: the package's conversion, its runs of frames converted by Ray tasks."""

from __future__ import annotations

import logging
import os
import shutil
import time
from dataclasses import dataclass
from dataclasses import field as dataclass_field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

import ray  # type: ignore[import-not-found, unused-ignore]

from ..conversion import (Conversion, ManyReport, Progress, Report, RunResult, SourceSpec, folder_bytes, split, targets,
                          write_run)
from ..errors import KalvixError, one_line
from ..formats import Options
from ..output import Output
from ..selection import Selection
from ..sources import recording_options
from ._open import recordings

PathLike = Union[str, "os.PathLike[str]"]


def connect(address: Optional[str] = None, workers: Optional[int] = None) -> None:
    """Starts a local Ray with `workers` CPUs, or joins the cluster at `address`, usage statistics off.

    Does nothing when this process is already connected. ConnectionError,
    naming the address, when the cluster cannot be reached or joined.
    """
    if ray.is_initialized():
        return
    # Read by Ray as it starts or joins; a value the user set stays.
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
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


def task_ranges(indices: Sequence[int], frames_per_task: int, unit: int) -> List[Sequence[int]]:
    """`indices` cut into consecutive runs of `frames_per_task` frames, a multiple of `unit`.

    `unit` is the frames of one Parquet part (1 for per-frame formats), so
    every part lies in one task and is written exactly as one process writes
    it.
    """
    return split(indices, frames_per_task, unit)


@dataclass(frozen=True)
class TaskResult:
    """What a conversion task reports: what it wrote, and its process's peak memory."""

    result: RunResult
    pid: int
    max_rss_bytes: int


def _peak_rss() -> int:
    import resource

    return int(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) * 1024


def _survey(path: str, label: str, options: Mapping[str, Any]) -> SourceSpec:
    with recordings.use(path, options) as rec:
        spec = SourceSpec.of(rec, opened=path)
    # Messages name the recording as the user did.
    return SourceSpec(label, spec.opened, spec.sensor, spec.point_port, spec.dif_port, spec.model, spec.settings,
                      spec.survey)


def _convert(spec: SourceSpec, conversion: Conversion, folder: str, indices: Sequence[int]) -> TaskResult:
    options = {"sensor": spec.sensor or None, "settings": repr(spec.settings), "ports": (spec.point_port,
               spec.dif_port), "model": spec.model}
    with recordings.use(spec.opened, options, opener=spec.open) as rec:
        result = write_run(rec, conversion, folder, indices)
    return TaskResult(result, os.getpid(), _peak_rss())


# Retried when the worker process dies (up to 3 times); an error the task
# raises itself is a fault of its recording and is not retried.
_survey_task = ray.remote(max_retries=3)(_survey)
_convert_task = ray.remote(max_retries=3)(_convert)


@dataclass
class _Run:
    label: str
    target: str  # where its folder is published
    folder: Optional[str] = None  # its temporary folder, once its survey arrived
    failed: Optional[str] = None
    queued: List[Sequence[int]] = dataclass_field(default_factory=list)
    running: int = 0
    spec: Optional[SourceSpec] = None
    result: RunResult = RunResult()
    started: float = 0.0
    done: bool = False


@dataclass
class RayReport(ManyReport):
    """What :func:`save_recordings` did, with the peak memory of each worker process that converted."""

    worker_memory: Dict[int, int] = dataclass_field(default_factory=dict)  #: bytes, by process id


def _cause_message(label: str, error: BaseException) -> str:
    cause = getattr(error, "cause", None)
    if isinstance(error, ray.exceptions.RayTaskError) and isinstance(cause, BaseException):
        error = cause
    if isinstance(error, ray.exceptions.WorkerCrashedError):
        text = "a worker process died on every try"
    elif isinstance(error, ray.exceptions.RayError):
        text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
    else:
        text = one_line(error)
    path = os.path.abspath(label)
    if path != label:
        text = text.replace(path, label)  # workers open absolute paths; the user named this one
    return text if label in text else f"{label}: {text}"


class ConversionScheduler:
    """Converts recordings on Ray as ``kalvix save`` does: a survey task each, then tasks of runs of frames.

    At most `capacity` tasks run at once. A task's files have names of
    their own (a frame, a part), written whole, so a task that Ray runs
    again after its worker died writes the same files once. A recording
    whose survey or any task failed is reported, by name, and its folder
    removed; the others are kept.
    """

    def __init__(self, runs: List[_Run], conversion: Conversion, selection: Selection, options: Mapping[str, Any],
                 capacity: int, frames_per_task: Optional[int], progress: Optional[Progress],
                 on_start: Optional[Callable[[int], None]]) -> None:
        self.runs = runs
        self.conversion = conversion
        self.selection = selection
        self.options = dict(options)
        self.capacity = capacity
        self.frames_per_task = frames_per_task
        self.progress = progress
        self.on_start = on_start
        self.report = RayReport()
        self._converting: Dict[Any, _Run] = {}
        # About four tasks per worker in all: enough to keep every worker busy
        # to the end, few enough that each task's seek is cheap.
        self._pieces = max(1, -(-4 * capacity // max(1, len(runs))))

    def _fail(self, run: _Run, message: str) -> None:
        if run.failed is None:
            run.failed = message
            self.report.failures.append(message)
        run.queued.clear()

    def _settle(self, run: _Run) -> None:
        # Once none of a recording's tasks runs or waits: its folder is finished, or removed.
        if run.running or run.queued or run.folder is None or run.done:
            return
        run.done = True
        if run.failed is not None:
            shutil.rmtree(run.folder, ignore_errors=True)
            return
        size = folder_bytes(run.folder)
        self.report.reports.append(Report(run.label, run.target, run.result.frames, run.result.points,
                                          run.result.incomplete, size, time.monotonic() - run.started))

    def _surveyed(self, run: _Run, ref: Any) -> None:
        try:
            spec: SourceSpec = ray.get(ref)
            chosen = self.selection.indices(spec.survey.stamps)
            if not chosen:
                raise KalvixError(f"{self.selection.describe()} selects no frame of the {spec.survey.frames} in "
                                  f"{run.label}")
            assert run.folder is not None
            os.makedirs(run.folder, exist_ok=True)
        except Exception as e:
            self._fail(run, _cause_message(run.label, e))
            return
        if self.on_start is not None:
            self.on_start(len(chosen))
        run.spec = spec
        share = self.frames_per_task or max(1, -(-len(chosen) // self._pieces))
        run.queued = split(chosen, share, self.conversion.unit)

    def _converted(self, run: _Run, ref: Any) -> None:
        run.running -= 1
        try:
            done: TaskResult = ray.get(ref)
        except Exception as e:
            self._fail(run, _cause_message(run.label, e))
            return
        run.result += done.result
        memory = self.report.worker_memory
        memory[done.pid] = max(memory.get(done.pid, 0), done.max_rss_bytes)
        if self.progress is not None:
            self.progress(done.result.frames)

    def _submit(self) -> None:
        for run in self.runs:
            while run.queued and len(self._converting) < self.capacity:
                assert run.spec is not None and run.folder is not None
                ref = _convert_task.remote(run.spec, self.conversion, run.folder, run.queued.pop(0))
                self._converting[ref] = run
                run.running += 1

    def run(self) -> RayReport:
        """Runs every task to its end; on an error or an interrupt, cancels what runs and re-raises."""
        for run in self.runs:
            run.started = time.monotonic()
        surveys = {_survey_task.remote(os.path.abspath(r.label), r.label, self.options): r for r in self.runs}
        try:
            while surveys or self._converting:
                pending = list(surveys) + list(self._converting)
                ready, _ = ray.wait(pending, num_returns=1, timeout=1.0)
                if ready:  # and every other that is done by now
                    ready, _ = ray.wait(pending, num_returns=len(pending), timeout=0)
                for ref in ready:
                    if ref in surveys:
                        run = surveys.pop(ref)
                        self._surveyed(run, ref)
                    else:
                        run = self._converting.pop(ref)
                        self._converted(run, ref)
                    self._settle(run)
                self._submit()
        except BaseException:
            for ref in self._converting:
                ray.cancel(ref, force=True)
            raise
        return self.report


def save_recordings(sources: Sequence[PathLike], out: PathLike, *, fmt: str,
                    fields: Union[None, str, Sequence[str]] = None, selection: Optional[Selection] = None,
                    options: Optional[Options] = None, frames_per_part: Optional[int] = None,
                    overwrite: bool = False, address: Optional[str] = None,
                    workers: Optional[int] = None, frames_per_task: Optional[int] = None,
                    progress: Optional[Progress] = None, on_start: Optional[Callable[[int], None]] = None,
                    **open_options: Any) -> RayReport:
    """Converts recordings as :func:`kalvix.convert_many` does, on Ray: the same files in the same folders.

    One recording is saved into `out` itself, several into ``out/<name>``
    each. Ray is started locally, or joined at `address`; at most `workers`
    tasks run at once (default: the cluster's CPUs); `frames_per_task`
    defaults to about a quarter of each worker's share. A recording that
    cannot be converted is reported in the returned failures (one alone
    raises); `out` appears once every recording was tried.
    """
    conversion = Conversion.make(fmt, fields, options, frames_per_part=frames_per_part)
    if conversion.one_file:
        raise ValueError(f"the {fmt} format is one file; Ray converts to folders of files")
    paths = [os.fspath(s) for s in sources]
    recording_options(**open_options)  # checked before Ray starts
    output = Output(os.fspath(out), folder=True, overwrite=overwrite, sources=paths)
    chosen = targets(paths, os.fspath(out))
    connect(address, workers)
    capacity = workers or max(1, int(ray.cluster_resources().get("CPU", 1)))
    with output.writing() as folder:
        if len(paths) == 1:
            runs = [_Run(paths[0], os.fspath(out), folder)]
        else:
            runs = [_Run(label, target, os.path.join(folder, os.path.basename(target))) for label, target in chosen]
        scheduler = ConversionScheduler(runs, conversion, selection or Selection(), open_options, capacity,
                                        frames_per_task, progress, on_start)
        report = scheduler.run()
        if len(paths) == 1 and report.failures:
            raise KalvixError(report.failures[0])
    return report

