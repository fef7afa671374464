"""Recording a live sensor to a pcap or pcapng file, as ``kalvix record`` does.

    from kalvix.record import record
    summary = record("192.168.1.201", "drive.pcapng", seconds=60)
    print(summary.frames, summary.gaps)

Every datagram of the sensor on both of its ports goes into the file as it
arrived, with the kernel's time of its arrival (microseconds in pcap,
nanoseconds in pcapng), framed as IPv4/UDP on Ethernet, so that ``_kalvix``,
``kalvix info`` and standard tools read it. Datagrams of other senders are
left out and counted. A recording begins with the first frame that starts
after it does and, bounded by frames or time, ends with a whole frame; ended
early (``Recorder.stop()``, a signal), it keeps everything received until
then. The receiving and writing run on threads of the package's extension,
without the interpreter lock; Python only polls the counters.

The file is written under a temporary name beside ``out`` and renamed into
place when the recording ends (the package's output rule,
:mod:`kalvix.output`), also when it ends early: for a recording, what
arrived is the product. A failure before any datagram was written (a port
in use, a bad address, a folder that cannot be written, no datagram at all)
leaves no file. A file that cannot take more (a full disk) ends the
recording with an error naming it; the datagrams written until then are
kept, the file ending with the last whole record.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from contextlib import AbstractContextManager, contextmanager
from dataclasses import dataclass
from types import FrameType, TracebackType
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Type, Union

from . import _native
from .errors import KalvixError, OutputError
from .output import Output

__all__ = ["RecordError", "RecordProgress", "RecordSummary", "Recorder", "record"]

#: Ports a sensor sends to unless configured otherwise.
DEFAULT_POINT_PORT = 47100
DEFAULT_DIF_PORT = 47101


@dataclass(frozen=True)
class RecordProgress:
    """What a recording in progress holds so far."""

    seconds: float  #: since the recording started
    datagrams: int  #: written, of every kind
    frames: int  #: frames begun in the file
    bytes: int  #: the datagrams' UDP payloads
    gaps: int  #: datagrams missing from the frames, by their packet indexes
    other_senders: int  #: datagrams of other addresses, left out
    lost: int  #: datagrams that arrived but could not be kept (the kernel's buffer or the ring was full)


@dataclass(frozen=True)
class RecordSummary:
    """What a finished recording holds.

    `ended_by` is "frames" or "seconds" (the bound was reached), "stopped"
    (``Recorder.stop()``), or the name of the signal that ended it ("SIGINT",
    "SIGTERM", ...); `signal` is then its number, else None.
    """

    out: str
    format: str  #: "pcap" or "pcapng"
    datagrams: int  #: in the file
    frames: int
    bytes: int
    gaps: int
    other_senders: int
    lost: int
    kernel_drops: int  #: of `lost`, dropped by the kernel's receive buffer
    ring_overflows: int  #: of `lost`, dropped while the recorder's ring was full
    before_first_frame: int  #: point datagrams of the frame in progress at the start, left out
    cut: int  #: datagrams longer than any the sensor sends, kept cut short (the record has their length)
    seconds: float
    receive_buffer_bytes: int  #: the point socket's receive buffer, as the kernel granted it
    ended_by: str
    signal: Optional[int] = None


class RecordError(KalvixError, RuntimeError):
    """A recording that failed. `summary` describes the file that was kept, or is None when none was."""

    def __init__(self, message: str, summary: Optional[RecordSummary] = None) -> None:
        super().__init__(message)
        self.summary = summary


def _format_of(out: str) -> str:
    extension = os.path.splitext(out)[1].lower()
    if extension not in (".pcap", ".pcapng"):
        raise OutputError(f"{out}: name the recording .pcap or .pcapng")
    return extension[1:]


def _lost(counters: Dict[str, Any]) -> int:
    return int(counters["kernel_drops"]) + int(counters["ring_overflows"])


class Recorder:
    """A recording of a live sensor, started by `start()` and ended by its bound, `stop()` or `close()`.

    Use it as a context manager, or call `close()`; either returns or raises
    only once the file is complete and in place::

        with Recorder("192.168.1.201", "drive.pcap", frames=100) as rec:
            while not rec.wait(0.5):
                print(rec.progress().frames)
        summary = rec.summary

    `seconds` and `frames` bound the recording (whichever is reached first);
    at least one is needed. `host` is the local address to receive on,
    `point_port` and `dif_port` the sensor's ports (0, or the point port,
    for one port serving both). An existing `out` is refused unless
    `overwrite` is true (:class:`~kalvix.errors.OutputError`, when started).
    """

    def __init__(self, sensor: str, out: Union[str, "os.PathLike[str]"], *, host: str = "0.0.0.0",
                 point_port: int = DEFAULT_POINT_PORT, dif_port: int = DEFAULT_DIF_PORT,
                 seconds: Optional[float] = None, frames: Optional[int] = None, overwrite: bool = False) -> None:
        self.sensor = sensor
        self.out = os.fspath(out)
        self.format = _format_of(self.out)
        if seconds is None and frames is None:
            raise ValueError("a recording needs a bound: seconds or frames")
        if seconds is not None and not seconds > 0:
            raise ValueError(f"seconds must be more than 0, got {seconds}")
        if frames is not None and frames < 1:
            raise ValueError(f"frames must be at least 1, got {frames}")
        self.host = host
        self.point_port = point_port
        self.dif_port = dif_port
        self.seconds = seconds
        self.frames = frames
        self.overwrite = overwrite
        self.summary: Optional[RecordSummary] = None
        self._tap: Optional[_native.Tap] = None
        self._writing: Optional[AbstractContextManager[str]] = None
        self._temporary: Optional[str] = None
        self._signal: Optional[int] = None
        self._stop_asked = False
        self._closed = False

    def start(self) -> "Recorder":
        """Binds the ports, creates the temporary file and starts receiving; returns self."""
        if self._tap is not None or self._closed:
            raise RuntimeError("a Recorder records once")
        writing = Output(self.out, folder=False, overwrite=self.overwrite).writing()
        temporary = writing.__enter__()
        try:
            self._tap = _native.Tap(self.sensor, self.host, self.point_port, self.dif_port, os.fsencode(temporary),
                                    self.format == "pcapng", float(self.seconds or 0.0), int(self.frames or 0))
        except (RuntimeError, ValueError) as e:
            failed = RecordError(str(e))
            writing.__exit__(RecordError, failed, None)  # removes the temporary file
            raise failed from None
        except BaseException:
            writing.__exit__(*sys.exc_info())
            raise
        self._writing = writing
        self._temporary = temporary
        if self._stop_asked:
            self._tap.stop()  # a signal came while it started
        return self

    def progress(self) -> RecordProgress:
        """The counters now; any thread may ask."""
        c = self._started().counters()
        return RecordProgress(seconds=float(c["seconds"]), datagrams=int(c["datagrams"]), frames=int(c["frames"]),
                              bytes=int(c["bytes"]), gaps=int(c["gaps"]), other_senders=int(c["other_senders"]),
                              lost=_lost(c))

    def wait(self, timeout: Optional[float] = None) -> bool:
        """True once the recording has ended (its bound, `stop()`, or a failure), else False after `timeout` s."""
        return self._started().wait(float("inf") if timeout is None else timeout)

    def stop(self, signum: Optional[int] = None) -> None:
        """Ends the recording with everything received until now; returns at once. Safe from a signal handler,
        and before `start()` (which then stops at once) or after `close()` (nothing happens).

        `signum` names the signal that asked for it, for the summary.
        """
        if signum is not None and self._signal is None:
            self._signal = signum
        self._stop_asked = True
        tap = self._tap
        if tap is not None:
            tap.stop()  # else not started yet (start() then stops at once) or closed already

    def close(self) -> RecordSummary:
        """Stops (if the recording has not ended), completes the file and puts it in place; returns the summary.

        Raises RecordError when the file could not be written (`summary` then
        says what was kept) or nothing at all was received (no file is left),
        and :class:`~kalvix.errors.OutputError` when `out` appeared meanwhile
        without `overwrite`.
        """
        if self._closed:
            if self.summary is None:
                raise RecordError(f"{self.out}: the recording failed")
            return self.summary
        tap = self._started()
        writing, temporary = self._writing, self._temporary
        assert writing is not None and temporary is not None
        self._closed = True
        self._tap = None
        summary, error = self._outcome(tap.finish(), temporary)
        if summary.datagrams == 0:
            failed = RecordError(error, summary)
            writing.__exit__(RecordError, failed, None)  # nothing to keep: the temporary file goes
            raise failed
        writing.__exit__(None, None, None)  # in place
        self.summary = summary
        if error:
            raise RecordError(error, summary)
        return summary

    def _outcome(self, result: Dict[str, Any], temporary: str) -> Tuple[RecordSummary, str]:
        """The summary of what the file holds, and what went wrong ("" for nothing)."""
        in_file = int(result["datagrams_in_file"])
        ended_by = str(result["end"])
        if self._signal is not None:
            ended_by = signal.Signals(self._signal).name
        summary = RecordSummary(
            out=self.out, format=self.format, datagrams=in_file, frames=int(result["frames"]),
            bytes=int(result["bytes"]), gaps=int(result["gaps"]), other_senders=int(result["other_senders"]),
            lost=_lost(result), kernel_drops=int(result["kernel_drops"]),
            ring_overflows=int(result["ring_overflows"]), before_first_frame=int(result["before_first_frame"]),
            cut=int(result["cut"]), seconds=float(result["seconds"]),
            receive_buffer_bytes=int(result["receive_buffer_bytes"]), ended_by=ended_by, signal=self._signal)
        # The extension wrote to the temporary name; what went wrong concerns `out`.
        error = str(result["error"]).replace(temporary, self.out)
        if in_file > 0:
            return summary, f"{error}; {self.out} kept with the {in_file} datagrams written before" if error else ""
        if error:
            return summary, error
        ports = f"port {self.point_port}" if self.dif_port in (0, self.point_port) else \
            f"ports {self.point_port} and {self.dif_port}"
        where = f"from {self.sensor} on {self.host} {ports}"
        if ended_by in ("frames", "seconds"):
            return summary, f"no datagram {where} in {summary.seconds:.1f} s; {self.out} not written"
        return summary, f"{ended_by} before any datagram {where} arrived; {self.out} not written"

    def _started(self) -> _native.Tap:
        if self._tap is None:
            raise RuntimeError("the recording has not started" if not self._closed else "the recording is closed")
        return self._tap

    def __enter__(self) -> "Recorder":
        return self.start() if self._tap is None else self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if self._tap is None:
            return
        if kind is None:
            self.close()
            return
        try:
            self.close()  # the block failed: what was received is kept all the same
        except KalvixError:
            pass  # nothing received, or the file failed too: the block's own error is the news


@contextmanager
def _stopping_on(signals: Sequence[int], recorder: Recorder) -> Iterator[None]:
    """Signal handlers that stop `recorder` instead of ending the process, for the block."""
    if not signals:
        yield
        return
    if threading.current_thread() is not threading.main_thread():
        raise ValueError("stop_signals need the main thread: only it can handle signals")

    def handler(signum: int, frame: Optional[FrameType]) -> None:
        recorder.stop(signum)

    previous: List[Tuple[int, Any]] = []
    try:
        for s in signals:
            previous.append((s, signal.signal(s, handler)))
        yield
    finally:
        for s, old in reversed(previous):
            signal.signal(s, old)


def record(sensor: str, out: Union[str, "os.PathLike[str]"], *, host: str = "0.0.0.0",
           point_port: int = DEFAULT_POINT_PORT, dif_port: int = DEFAULT_DIF_PORT, seconds: Optional[float] = None,
           frames: Optional[int] = None, overwrite: bool = False,
           progress: Optional[Callable[[RecordProgress], None]] = None, interval: float = 0.2,
           stop_signals: Sequence[int] = ()) -> RecordSummary:
    """Records `sensor` to `out` until `seconds` have passed or `frames` frames are whole; returns the summary.

    `progress`, if given, is called with the counters every `interval`
    seconds while it runs. Each signal of `stop_signals` (say SIGINT and
    SIGTERM; from the main thread only) ends the recording early instead of
    the process, keeping what was received: the summary's `signal` then
    names it. A KeyboardInterrupt (or any exception of `progress`) that
    reaches the call ends it the same way, and goes on once the file is in
    place. Raises RecordError as `Recorder.close()` does, and for what
    `Recorder.start()` refuses.
    """
    recorder = Recorder(sensor, out, host=host, point_port=point_port, dif_port=dif_port, seconds=seconds,
                        frames=frames, overwrite=overwrite)
    with _stopping_on(stop_signals, recorder):
        recorder.start()
        try:
            while not recorder.wait(interval):
                if progress is not None:
                    progress(recorder.progress())
            if progress is not None:
                progress(recorder.progress())
        except BaseException:
            recorder.stop()
            try:
                recorder.close()  # the file is kept; what interrupted goes on
            except KalvixError:
                pass  # nothing received, or the file failed too: the interruption is the news
            raise
        return recorder.close()
