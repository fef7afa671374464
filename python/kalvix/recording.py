"""A pcap or pcapng recording as a sequence of frames."""

from __future__ import annotations

import ipaddress
import os
import stat
import threading
import time
from typing import Iterable, Iterator, List, Optional, Sequence, Set, Tuple, Union, overload

import _kalvix

from ._waiter import Waiter
from .device_info import DeviceInfo
from .errors import RecordingError, SelectionError, SourceClosed
from .frames import Frame, is_frame
from .selection import Selection, TimeLike, TimePoint, TimeWindow, describe_span
from .settings import Settings
from .survey import Sender, Summary, Survey, survey_recording


#: Seconds a reader of a recording played as fast as it is read polls before it sleeps.
SPIN = 20e-3


def check_sensor(sensor: Optional[str]) -> str:
    """A sender address as the device library takes it ("" for every sender); ValueError otherwise."""
    if sensor is None or sensor == "":
        return ""
    try:
        return str(ipaddress.IPv4Address(sensor))
    except (ipaddress.AddressValueError, ValueError):
        raise ValueError(f"sensor {sensor!r} is not a dotted IPv4 address") from None


class _HeldFile:
    """The file a recording opened, held by one descriptor from open to close.

    The device library and the survey open it again through
    ``/proc/self/fd``, which reaches the same file whatever happens to its
    path meanwhile (deleted, replaced, renamed).
    """

    def __init__(self, path: str, name: str) -> None:
        self.path = name  # as the caller gave it, for messages
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if stat.S_ISDIR(st.st_mode):
                raise IsADirectoryError(21, "a folder, not a recording", name)
        except BaseException:
            os.close(fd)
            raise
        self.fd: Optional[int] = fd
        self.device: int = st.st_dev
        self.inode: int = st.st_ino
        proc = f"/proc/self/fd/{fd}"
        if os.path.exists(proc):
            self.opened = proc
        else:  # no /proc: the path itself, which the device library needs as UTF-8
            try:
                path.encode("utf-8")
            except UnicodeEncodeError:
                os.close(fd)
                raise ValueError(f"{name!r}: the path is not valid UTF-8, which the device library cannot open") \
                    from None
            self.opened = path

    def name(self, text: str) -> str:
        """`text` with the name the file was reopened by replaced with the caller's path."""
        return text.replace(self.opened, self.path) if self.opened != self.path else text

    def close(self) -> None:
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)


class _Reader:
    """One device on the recording's file: a read position of its own."""

    def __init__(self, rec: "Recording", first: int) -> None:
        self._rec = rec
        sender, point_port, dif_port, model = rec._filter
        device = _kalvix.LidarDevice()
        try:
            device.create(rec._file.opened, sender, point_port, dif_port, model)
        except RuntimeError as e:
            # The survey read the file when it was opened: it has changed since.
            reason = rec._file.name(str(e))
            if reason.startswith(rec.path + ": "):
                reason = reason[len(rec.path) + 2:]
            raise RecordingError(f"{rec.path}: the file changed since it was opened ({reason})") from None
        device.set_play_rate(rec._rate)
        rec._settings.apply(device)
        if first != 0:
            device.seek(first)  # waits for start: the first frame handed out is `first`
        device.start()
        self._device: Optional[_kalvix.LidarDevice] = device
        self._next = first  # the frame the device hands out next
        self._expect: Optional[int] = None  # stamp of the frame a later seek asked for, until it arrives
        self._waiter = Waiter(1 / 50, spin=SPIN if rec._rate == 0 else 0.0)

    @property
    def alive(self) -> bool:
        """False once stopped."""
        return self._device is not None

    def park(self) -> None:
        """Between iterations: drops the frames decoded ahead, so an idle reader holds little memory.

        A seek to where it stands empties the device's queue and pauses it
        until the next read takes a frame.
        """
        device = self._device
        if device is not None and self._next < len(self._rec):
            device.seek(self._next)
            self._waiter.restart()
            self._expect = int(self._rec._survey.stamps[self._next])

    def stop(self) -> None:
        """Stops the device; a read in progress on another thread ends."""
        device, self._device = self._device, None
        if device is not None:
            device.stop()

    def read(self, index: int) -> Optional[Frame]:
        """Frame `index`; None when the reader was stopped meanwhile."""
        device = self._device
        if device is None:
            return None
        if index != self._next:
            device.seek(index)
            self._waiter.restart()
            self._next = index
            self._expect = int(self._rec._survey.stamps[index])
        waited_since = time.monotonic()
        timeout = self._rec._timeout
        while True:
            device = self._device
            if device is None:
                return None
            cloud = device.capture()
            if is_frame(cloud):
                stamp = cloud.stamp()
                if self._expect is not None:
                    if stamp != self._expect:
                        continue  # chosen before the seek: not the frame asked for
                    self._expect = None
                self._waiter.got_frame()
                self._next = index + 1
                if stamp != int(self._rec._survey.stamps[index]):
                    raise RecordingError(f"{self._rec.path}: the file changed while it was open (frame {index} "
                                         f"is not the one it held when opened)")
                return Frame(cloud, index, bool(self._rec._survey.complete[index]))
            if device.eof():
                raise RecordingError(f"{self._rec.path}: frame {index} of {len(self._rec)} could not be read: the "
                                     f"file shrank or changed since it was opened")
            if timeout is not None and time.monotonic() - waited_since > timeout:
                raise TimeoutError(f"{self._rec.path}: no frame for {timeout} s")
            self._waiter.sleep()


def _runs(indices: Sequence[int]) -> Iterator[range]:
    """`indices` as runs of consecutive ascending frames, in order."""
    if isinstance(indices, range) and indices.step == 1:
        if indices:
            yield indices
        return
    start = previous = None
    for index in indices:
        if previous is not None and index == previous + 1:
            previous = index
            continue
        if start is not None and previous is not None:
            yield range(start, previous + 1)
        start = previous = index
    if start is not None and previous is not None:
        yield range(start, previous + 1)


class Recording:
    """A pcap or pcapng recording: a sequence of frames.

    Opening surveys the file once (datagram headers only), so ``len()``,
    ``rec[i]``, :attr:`stamps` and each frame's ``complete`` are known from
    the start. The recording reads the file it opened: it holds it from open
    to close, so deleting or replacing the path changes nothing, and a file
    that shrinks or changes under it gives a :class:`~kalvix.RecordingError`
    naming it.

    Safe to share between threads: every ``rec[i]`` returns frame ``i``, and
    every iteration (``for frame in rec``, a slice, :meth:`between`) has a
    reader of its own, so it yields each of its frames once, in order,
    whatever other threads read meanwhile.

    When the file holds several sensors and `sensor` is not given, the
    sender with the most frames is kept (:attr:`sensor` tells which,
    :attr:`senders` lists them all).
    """

    IDLE_READERS = 1

    def __init__(self, path: str, *, sensor: str = "", point_port: int = 0, dif_port: int = 0, model: int = 0,
                 settings: Settings = Settings(), rate: float = 0.0, timeout: Optional[float] = None,
                 survey: Optional[Survey] = None, opened: Optional[str] = None) -> None:
        """Opens the recording at `path` (see :func:`kalvix.open_recording`).

        `survey` and `opened` are for a worker process that reads a
        recording its parent opened and surveyed: `opened` is the name that
        reaches the parent's file (its ``/proc`` descriptor), and `sensor`
        the sender the parent chose.
        """
        self.path = path  #: the recording's path, as given
        self._settings = settings
        self._rate = rate
        self._timeout = timeout
        self._lock = threading.Lock()  # guards what follows
        self._readers: Set[_Reader] = set()
        self._idle: List[_Reader] = []  # readers between iterations, kept for the next (a device indexes once)
        self._closed = False
        self._index_lock = threading.Lock()  # one rec[i] at a time on the index reader
        self._index_reader: Optional[_Reader] = None
        self._file = _HeldFile(path if opened is None else opened, path)
        try:
            wanted = check_sensor(sensor)
            chosen = wanted
            if survey is None:
                survey = self._survey_with(wanted, point_port, dif_port, model)
                if wanted:
                    if not any(s.address == wanted for s in survey.senders):
                        raise SelectionError(f"{path}: no datagram from {wanted}; " + _senders_text(survey.senders))
                elif len(survey.senders) > 1:
                    chosen = max(survey.senders, key=lambda s: s.frames).address  # the first of equals
                    survey = self._survey_with(chosen, point_port, dif_port, model)
        except BaseException:
            self._file.close()
            raise
        self.sensor: Optional[str] = chosen or None  #: the sender kept; None for every sender
        self.sensor_was_chosen: bool = chosen != wanted  #: True when :attr:`sensor` was chosen, not given
        self._filter: Tuple[str, int, int, int] = (chosen, point_port, dif_port, model)
        self._survey: Survey = survey
        self._senders: Tuple[Sender, ...] = survey.senders

    def _survey_with(self, sender: str, point_port: int, dif_port: int, model: int) -> Survey:
        try:
            return survey_recording(self._file.opened, sender, point_port, dif_port, model)
        except RuntimeError as e:
            raise RecordingError(self._file.name(str(e))) from None

    # -- what the survey knows --------------------------------------------------------------------------

    @property
    def survey(self) -> Survey:
        """The survey made when the recording was opened."""
        return self._survey

    @property
    def filter(self) -> Tuple[str, int, int, int]:
        """What the recording keeps: (sender, point port, device-information port, model number); 0 or "" any."""
        return self._filter

    @property
    def senders(self) -> Tuple[Sender, ...]:
        """Every sender of the sensor's datagrams in the file, kept or not."""
        return self._senders

    @property
    def device_info(self) -> DeviceInfo:
        """The first device information the recording holds."""
        return self._survey.first_device_info

    @property
    def stamps(self) -> List[int]:
        """Every frame's stamp, ns since 1970-01-01 UTC."""
        return [int(s) for s in self._survey.stamps]

    def summary(self) -> Summary:
        """What ``kalvix info`` reports."""
        return Summary.of(self.path, self._survey, self.sensor)

    def __len__(self) -> int:
        return self._survey.frames

    # -- selections --------------------------------------------------------------------------------------

    def select(self, selection: Selection) -> Sequence[int]:
        """The frames `selection` chooses; SelectionError, naming the recording, when it chooses none."""
        chosen = selection.indices(self._survey.stamps)
        if not chosen:
            self._check_not_empty()
            if selection.time is not None:
                raise SelectionError(f"{selection.describe()} selects no frame of {self.path}, whose "
                                     f"{describe_span(self._survey.stamps)}")
            raise SelectionError(f"{selection.describe()} selects no frame of the {len(self)} in {self.path}")
        return chosen

    def _check_not_empty(self) -> None:
        if len(self) == 0:
            s = self._survey.statistics
            raise RecordingError(f"{self.path}: holds no frame of a kalvix sensor ({s.packets_seen} datagrams read, "
                                 f"{s.packets_accepted} of the sensor's format)")

    def time_indices(self, start: Optional[TimeLike] = None, end: Optional[TimeLike] = None) -> Sequence[int]:
        """The frames whose stamps lie in ``[start, end)``: seconds from the first frame, or absolute times."""
        window = TimeWindow(None if start is None else TimePoint.of(start), None if end is None else TimePoint.of(end))
        return self.select(Selection(time=window))

    def between(self, start: Optional[TimeLike] = None, end: Optional[TimeLike] = None) -> Iterator[Frame]:
        """An iterator of the frames whose stamps lie in ``[start, end)``.

        `start` and `end` are seconds from the first frame (``2.5``), texts
        as ``--time`` takes them (``"1500ms"``, ``"2026-01-01T00:00:02Z"``),
        aware datetimes or numpy datetime64 (UTC); None leaves that side
        open. SelectionError, naming the recording's time span, when no
        frame lies there.
        """
        return self.frames(self.time_indices(start, end))

    # -- reading -----------------------------------------------------------------------------------------

    def _open_reader(self, first: int) -> _Reader:
        with self._lock:
            if self._closed:
                raise SourceClosed(f"{self.path}: the recording is closed")
            if self._idle:
                return self._idle.pop()
            reader = _Reader(self, first)
            self._readers.add(reader)
            return reader

    def _drop_reader(self, reader: _Reader, reusable: bool) -> None:
        with self._lock:
            if reusable and not self._closed and reader.alive and len(self._idle) < self.IDLE_READERS:
                reader.park()
                self._idle.append(reader)
                return
            self._readers.discard(reader)
        reader.stop()

    def frames(self, indices: Iterable[int]) -> Iterator[Frame]:
        """An iterator of the frames `indices` (in the order given), read by a reader of its own."""
        count = len(self)
        if isinstance(indices, range):  # its ends tell
            if indices and not (0 <= min(indices[0], indices[-1]) and max(indices[0], indices[-1]) < count):
                bad = indices[0] if not 0 <= indices[0] < count else indices[-1]
                raise IndexError(f"frame index {bad} out of range for a recording of {count} frames")
            return self._iterate(indices)
        wanted = list(indices)
        for index in wanted:
            if isinstance(index, bool) or not isinstance(index, int):
                raise TypeError(f"frame indices must be integers, not {type(index).__name__}")
            if not 0 <= index < count:
                raise IndexError(f"frame index {index} out of range for a recording of {count} frames")
        return self._iterate(wanted)

    def _iterate(self, indices: Sequence[int]) -> Iterator[Frame]:
        reader: Optional[_Reader] = None
        reusable = True  # a reader whose read failed is never handed to another iteration
        try:
            for run in _runs(indices):
                if reader is None:
                    reader = self._open_reader(run[0])
                for index in run:
                    try:
                        frame = reader.read(index)
                    except BaseException:
                        reusable = False
                        raise
                    if frame is None:
                        return  # closed meanwhile
                    yield frame
        finally:
            if reader is not None:
                self._drop_reader(reader, reusable)

    def __iter__(self) -> Iterator[Frame]:
        """Every frame once, in order, from the first."""
        if self._closed:
            raise SourceClosed(f"{self.path}: the recording is closed")
        return self._iterate(range(len(self)))

    @overload
    def __getitem__(self, key: int) -> Frame: ...

    @overload
    def __getitem__(self, key: slice) -> Iterator[Frame]: ...

    def __getitem__(self, key: Union[int, slice]) -> Union[Frame, Iterator[Frame]]:
        """``rec[i]`` is frame i (negative counts from the end); ``rec[a:b:c]`` an iterator of frames."""
        if isinstance(key, slice):
            if self._closed:
                raise SourceClosed(f"{self.path}: the recording is closed")
            return self._iterate(range(len(self))[key])
        if isinstance(key, bool) or not isinstance(key, int):
            raise TypeError(f"recording indices must be integers or slices, not {type(key).__name__}")
        count = len(self)
        index = key + count if key < 0 else key
        if not 0 <= index < count:
            raise IndexError(f"frame index {key} out of range for a recording of {count} frames")
        with self._index_lock:
            reader = self._index_reader
            if reader is None:
                reader = self._index_reader = self._open_reader(index)
            frame = reader.read(index)
        if frame is None:
            raise SourceClosed(f"{self.path}: the recording was closed while frame {index} was read")
        return frame

    # -- closing -----------------------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._closed

    def close(self) -> None:
        """Stops every reader; an iteration in progress, on any thread, ends. Closing twice does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            readers = list(self._readers)
            self._readers.clear()
            self._idle.clear()
        for reader in readers:
            reader.stop()
        self._file.close()

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kalvix.Recording {self.path!r}>"


def _senders_text(senders: Sequence[Sender]) -> str:
    if not senders:
        return "it holds no datagram of a kalvix sensor"
    return "its senders are " + ", ".join(s.address for s in senders)
