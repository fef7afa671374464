"""Which frames of a recording a command or a call works on: frame ranges and time windows.

A frame range ``A:B[:STEP]`` follows Python's slice rules (``B`` excluded,
negative numbers count from the end, a negative step runs backwards). A time
window ``START:END`` selects the frames whose stamp lies in
``[START, END)``; each side is seconds from the first frame's stamp (``2.5``,
``2.5s``, ``1500ms``) or a UTC time in ISO 8601 (``2026-01-01T00:00:02Z``),
and may be left empty (from the first frame, to the last).
"""

from __future__ import annotations

import datetime as dt
import re
from dataclasses import dataclass
from typing import Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from .errors import SelectionError

_NS = 1_000_000_000
_ISO = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?(?:Z|[+-]\d{2}:?\d{2})"
_RELATIVE = r"[0-9]+(?:\.[0-9]*)?(?:e[+-]?[0-9]+)?(?:s|ms)?|\.[0-9]+(?:s|ms)?"
_WINDOW = re.compile(rf"(?P<start>{_ISO}|{_RELATIVE})?:(?P<end>{_ISO}|{_RELATIVE})?", re.IGNORECASE)

#: What a time can be given as: seconds from the first frame, a text as on the command line,
#: an aware datetime, or a numpy datetime64 (taken as UTC).
TimeLike = Union[int, float, str, dt.datetime, np.datetime64]


@dataclass(frozen=True)
class FrameRange:
    """Frames ``start:stop:step`` by Python's slice rules."""

    start: Optional[int] = None
    stop: Optional[int] = None
    step: Optional[int] = None

    @staticmethod
    def parse(text: str) -> "FrameRange":
        """``"A:B"`` or ``"A:B:STEP"``, each part possibly empty or negative; SelectionError otherwise."""
        parts = text.split(":")
        if len(parts) not in (2, 3):
            raise SelectionError(f"frame range {text!r} is not A:B or A:B:STEP")
        numbers: list[Optional[int]] = []
        for part in parts:
            part = part.strip()
            if part == "":
                numbers.append(None)
                continue
            try:
                numbers.append(int(part))
            except ValueError:
                raise SelectionError(f"frame range {text!r}: {part!r} is not a whole number") from None
        if len(numbers) == 3 and numbers[2] == 0:
            raise SelectionError(f"frame range {text!r}: the step cannot be 0")
        return FrameRange(*numbers)

    def indices(self, count: int) -> range:
        """The frame numbers this range selects among `count` frames."""
        return range(count)[slice(self.start, self.stop, self.step)]

    def __str__(self) -> str:
        text = f"{'' if self.start is None else self.start}:{'' if self.stop is None else self.stop}"
        return text if self.step is None else f"{text}:{self.step}"


@dataclass(frozen=True)
class TimePoint:
    """One end of a time window: `ns` after the first frame (relative) or since 1970-01-01 UTC (absolute)."""

    ns: int
    absolute: bool

    @staticmethod
    def parse(text: str) -> "TimePoint":
        """``2.5``, ``2.5s``, ``1500ms`` (from the first frame) or an ISO 8601 UTC time."""
        stripped = text.strip()
        if re.fullmatch(_ISO, stripped, re.IGNORECASE):
            return TimePoint(_iso_ns(stripped), True)
        match = re.fullmatch(r"(?P<n>[0-9.]+(?:e[+-]?[0-9]+)?)(?P<unit>s|ms)?", stripped, re.IGNORECASE)
        if match is None:
            raise SelectionError(
                f"time {text!r} is neither seconds from the first frame (2.5, 2.5s, 1500ms) nor a UTC time in "
                f"ISO 8601 (2026-01-01T00:00:02Z)")
        try:
            value = float(match["n"])
        except ValueError:
            raise SelectionError(f"time {text!r} is not a number of seconds") from None
        scale = 1e6 if (match["unit"] or "s").lower() == "ms" else 1e9
        return TimePoint(round(value * scale), False)

    @staticmethod
    def of(value: TimeLike) -> "TimePoint":
        """From what the API takes: seconds, a text, a datetime (aware) or a datetime64."""
        if isinstance(value, bool):
            raise TypeError("a time must be seconds, a text, a datetime or a numpy datetime64, not a bool")
        if isinstance(value, (int, float)):
            if not np.isfinite(value) or value < 0:
                raise SelectionError(f"time {value} s: give seconds >= 0 from the first frame")
            return TimePoint(round(value * _NS), False)
        if isinstance(value, str):
            return TimePoint.parse(value)
        if isinstance(value, dt.datetime):
            if value.tzinfo is None:
                raise SelectionError(f"time {value.isoformat()} has no time zone; give an aware datetime (UTC)")
            delta = value - dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
            return TimePoint((delta.days * 86400 + delta.seconds) * _NS + delta.microseconds * 1000, True)
        if isinstance(value, np.datetime64):
            return TimePoint(int(value.astype("datetime64[ns]").astype(np.int64)), True)
        raise TypeError(f"a time must be seconds, a text, a datetime or a numpy datetime64, not "
                        f"{type(value).__name__}")

    def at(self, first_stamp: int) -> int:
        """The time as ns since 1970-01-01 UTC, for a recording whose first frame has `first_stamp`."""
        return self.ns if self.absolute else first_stamp + self.ns


def _iso_ns(text: str) -> int:
    # datetime parses microseconds at most: the digits beyond are added here.
    body = text[:-1] + "+00:00" if text[-1] in "zZ" else text
    fraction = re.search(r"\.(\d+)", body)
    nanos = 0
    if fraction is not None:
        digits = fraction.group(1)
        nanos = int(digits.ljust(9, "0")[:9])
        body = body[:fraction.start()] + body[fraction.end():]
    if re.search(r"[+-]\d{4}$", body):
        body = body[:-2] + ":" + body[-2:]
    try:
        moment = dt.datetime.fromisoformat(body)
    except ValueError:
        raise SelectionError(f"time {text!r} is not a valid ISO 8601 time") from None
    delta = moment - dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    return (delta.days * 86400 + delta.seconds) * _NS + nanos


def _format_utc(ns: int) -> str:
    seconds, rest = divmod(ns, _NS)
    moment = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{rest // 1_000_000:03d}Z"


@dataclass(frozen=True)
class TimeWindow:
    """Frames whose stamp lies in ``[start, end)``; an end left out is open."""

    start: Optional[TimePoint] = None
    end: Optional[TimePoint] = None

    @staticmethod
    def parse(text: str) -> "TimeWindow":
        """``START:END`` as the command line takes it; SelectionError when malformed."""
        match = _WINDOW.fullmatch(text.strip())
        if match is None:
            raise SelectionError(
                f"time window {text!r} is not START:END (seconds from the first frame such as 2.5:10, 500ms:2s, "
                f"or UTC times in ISO 8601 such as 2026-01-01T00:00:02Z)")
        start = TimePoint.parse(match["start"]) if match["start"] else None
        end = TimePoint.parse(match["end"]) if match["end"] else None
        window = TimeWindow(start, end)
        if start is not None and end is not None and start.absolute == end.absolute and end.ns <= start.ns:
            raise SelectionError(f"time window {text!r} ends before it starts")
        return window

    def indices(self, stamps: npt.NDArray[np.int64]) -> Sequence[int]:
        """The frames whose stamps lie in the window, in recording order."""
        if stamps.shape[0] == 0:
            return range(0)
        first = int(stamps[0])
        keep = np.ones(stamps.shape[0], dtype=bool)
        if self.start is not None:
            keep &= stamps >= self.start.at(first)
        if self.end is not None:
            keep &= stamps < self.end.at(first)
        chosen = np.flatnonzero(keep)
        if chosen.size and int(chosen[-1]) - int(chosen[0]) + 1 == chosen.size:
            return range(int(chosen[0]), int(chosen[-1]) + 1)
        return tuple(int(i) for i in chosen)

    def __str__(self) -> str:
        def side(point: Optional[TimePoint]) -> str:
            if point is None:
                return ""
            return _format_utc(point.ns) if point.absolute else f"{point.ns / _NS:g}s"

        return f"{side(self.start)}:{side(self.end)}"


def describe_span(stamps: npt.NDArray[np.int64]) -> str:
    """The time span of a recording's frames, relative and in UTC, for messages."""
    if stamps.shape[0] == 0:
        return "no frame"
    first, last = int(stamps[0]), int(stamps[-1])
    return (f"frames from 0 to {(last - first) / _NS:.3f} s ({_format_utc(first)} to {_format_utc(last)})")


@dataclass(frozen=True)
class Selection:
    """The frames a command works on: all of them, a frame range, or a time window."""

    frames: Optional[FrameRange] = None
    time: Optional[TimeWindow] = None

    def __post_init__(self) -> None:
        if self.frames is not None and self.time is not None:
            raise SelectionError("choose frames by number or by time, not both")

    def indices(self, stamps: npt.NDArray[np.int64]) -> Sequence[int]:
        """The chosen frames of a recording with these frame stamps (may be empty)."""
        if self.time is not None:
            return self.time.indices(stamps)
        if self.frames is not None:
            return self.frames.indices(int(stamps.shape[0]))
        return range(int(stamps.shape[0]))

    def describe(self) -> str:
        """As the command line writes it: ``--frames 2:10``, ``--time 1s:2s``, or ``every frame``."""
        if self.time is not None:
            return f"--time {self.time}"
        if self.frames is not None:
            return f"--frames {self.frames}"
        return "every frame"
