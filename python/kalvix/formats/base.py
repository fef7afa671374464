"""What every output format shares: the frame a writer gets, the field-list rule, extras, errors.

A format is one of two kinds:

- a per-frame format (:class:`FrameFormat`) writes one whole file per frame
  at exactly the path it is given (:meth:`FrameFormat.write`);
- a stream format (:class:`StreamFormat`) makes one output of every frame:
  :meth:`StreamFormat.encode` turns a frame into something small and
  picklable, in any process, and a :class:`Sink` opened on the output
  appends the encoded frames in frame order.

Writers never choose temporary names of their own: the caller writes under
a name of its choosing and publishes the output once it is whole. An
OSError (a full disk among them) always names the path the writer was
given, so the caller can put the user's path in its place.
"""

from __future__ import annotations

import abc
import dataclasses
import os
from contextlib import contextmanager
from typing import IO, Any, ClassVar, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Type, TypeVar

import numpy as np
import numpy.typing as npt

from ..errors import MissingExtra as MissingExtra  # where the writers' callers have imported it from
from ..errors import require as require
from ..fields import ALL, OUTPUT_FIELD_NAMES, TIME, output_field, point_times


class FrameData(NamedTuple):
    """One frame as a writer gets it: plain data, picklable, what a worker process receives.

    `points` is a structured array holding at least the fields written (a
    frame's :attr:`kalvix.Frame.points`, of :data:`kalvix.POINT_DTYPE`; the
    derived field ``time`` needs ``time_offset``).
    """

    # The field shadows tuple.index(), as Frame.index names it.
    index: Optional[int]  # type: ignore[assignment]  #: frame number in the recording; None for a live sensor
    stamp: int  #: start of the frame, ns since 1970-01-01 UTC
    complete: Optional[bool]  #: every datagram of the frame arrived; None when not known
    points: npt.NDArray[np.void]

    @staticmethod
    def of(frame: Any) -> "FrameData":
        """The data of a :class:`kalvix.Frame` (its points converted once, here)."""
        return FrameData(frame.index, frame.stamp, frame.complete, frame.points)


class Encoded(NamedTuple):
    """A frame as a stream format's encode() returns it, for its sink: small and picklable."""

    index: Optional[int]  # type: ignore[assignment]  #: the frame's number, as in FrameData
    stamp: int  #: the frame's stamp, ns
    data: Any  #: the format's own encoding (bytes, an Arrow record batch)


@dataclasses.dataclass(frozen=True)
class Options:
    """The options of a format that has none; formats with options subclass it."""


_O = TypeVar("_O", bound=Options)


def options_of(kind: Type[_O], options: Optional[Options]) -> _O:
    """`options` checked to be the format's own kind; its defaults when None."""
    if options is None:
        return kind()
    if not isinstance(options, kind):
        raise TypeError(f"options must be {kind.__name__}, got {type(options).__name__}")
    return options


class Format(abc.ABC):
    """One output format of `kalvix save`: its name, fields, extra and options."""

    name: ClassVar[str]
    #: The output's extension, without the dot: a frame's file, or the one output file ("" for a folder).
    extension: ClassVar[str]
    per_frame: ClassVar[bool]
    #: What one line of the documentation says of it.
    description: ClassVar[str]
    default_fields: ClassVar[Tuple[str, ...]]
    #: The optional extra that brings its writer, or None when kalvix alone writes it.
    extra: ClassVar[Optional[str]] = None
    #: The modules its writer imports, found by require().
    modules: ClassVar[Tuple[str, ...]] = ()
    options_type: ClassVar[Type[Options]] = Options
    #: Fields the format cannot do without.
    needed: ClassVar[Tuple[str, ...]] = ()
    #: Fields it has no type for, with the reason.
    unsupported: ClassVar[Mapping[str, str]] = {}
    #: Set when the format holds these fields and no others, in this order.
    fixed: ClassVar[Optional[Tuple[str, ...]]] = None
    #: Whose layout that is, for the message when other fields are asked for.
    fixed_layout: ClassVar[str] = ""

    @property
    def all_fields(self) -> Tuple[str, ...]:
        """What ``all`` stands for in this format's field list: every field it can hold."""
        if self.fixed is not None:
            return self.fixed
        return tuple(name for name in OUTPUT_FIELD_NAMES if name not in self.unsupported)

    def check_fields(self, fields: Optional[Sequence[str]]) -> Tuple[str, ...]:
        """The fields this format writes: `fields` checked, ``all`` expanded, or the defaults when None.

        One rule for every format: each name a point field or ``time`` (or
        ``all``), none named twice, the format's needs met. ValueError says
        what is wrong.
        """
        if fields is None:
            return self.default_fields
        if isinstance(fields, str):
            raise ValueError(
                f"fields must be a sequence of field names, e.g. ('x', 'y', 'z'), not the string {fields!r}")
        asked = tuple(fields)
        if not asked:
            raise ValueError("no field named; the fields are " + ", ".join(OUTPUT_FIELD_NAMES))
        names: List[str] = []
        for name in asked:
            if name == ALL:
                names.extend(self.all_fields)
            else:
                output_field(name)
                names.append(name)
        seen = set()
        for name in names:
            if name in seen:
                also = f" ({ALL} names every field of the {self.name} format)" if ALL in asked else ""
                raise ValueError(f"field {name!r} is named twice{also}")
            seen.add(name)
            if name in self.unsupported:
                raise ValueError(f"the {self.name} format cannot hold the field {name!r}: {self.unsupported[name]}")
        if self.fixed is not None and tuple(names) != self.fixed:
            raise ValueError(
                f"the {self.name} format is {self.fixed_layout}: the fields {', '.join(self.fixed)}, always")
        missing = [name for name in self.needed if name not in seen]
        if missing:
            raise ValueError(f"the {self.name} format needs the fields {_and(self.needed)}")
        return tuple(names)

    def require(self) -> None:
        """MissingExtra naming ``pip install 'kalvix[extra]'`` when the writer's library is missing."""
        for module in self.modules:
            assert self.extra is not None
            require(module, self.extra, f"the {self.name} format")

    def options(self, **values: Any) -> Options:
        """The format's options from keywords (TypeError for one it does not have, ValueError for a bad value)."""
        return self.options_type(**values)

    def __repr__(self) -> str:
        return f"<kalvix format {self.name}>"


class FrameFormat(Format):
    """A format of one file per frame."""

    per_frame: ClassVar[bool] = True

    def file_name(self, index: int) -> str:
        """The name of frame `index`'s file: frame-000042.pcd; numbered names sort in frame order."""
        return f"frame-{index:06d}.{self.extension}"

    @abc.abstractmethod
    def write(self, path: str, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> int:
        """Writes `frame` as one whole file at exactly `path`; returns the bytes written.

        `fields` as :meth:`check_fields` returned them. On failure the
        exception propagates (an OSError naming `path`) and whatever part
        of the file was written is left for the caller to remove.
        """


class Sink(abc.ABC):
    """One output being written: encoded frames appended in frame order, then closed or aborted."""

    @abc.abstractmethod
    def add(self, encoded: Encoded) -> None:
        """Appends one frame, as the format's encode() returned it."""

    def device_info(self, info: Mapping[str, Any], stamp: int) -> None:  # noqa: B027 - most formats hold none
        """The device information in effect from `stamp` on (ns); formats that hold none ignore it."""

    @abc.abstractmethod
    def close(self) -> int:
        """Finishes the output; returns its bytes. After an error here the output is not whole: abort()."""

    @abc.abstractmethod
    def abort(self) -> None:
        """Stops and removes what this sink wrote; safe to call more than once, and after close()."""

    def __enter__(self) -> "Sink":
        return self

    def __exit__(self, kind: Optional[type], error: Optional[BaseException], trace: Any) -> None:
        if error is not None:
            self.abort()
            return
        try:
            self.close()
        except BaseException:
            self.abort()
            raise


class StreamFormat(Format):
    """A format of one output for every frame: encoded anywhere, appended in order by a sink."""

    per_frame: ClassVar[bool] = False

    @abc.abstractmethod
    def encode(self, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> Encoded:
        """`frame` as the sink appends it: pure, picklable, compact; runs in any process."""

    @abc.abstractmethod
    def open_sink(self, path: str, fields: Sequence[str], options: Optional[Options] = None) -> Sink:
        """Starts the output at exactly `path`."""


def _and(names: Sequence[str]) -> str:
    return ", ".join(names[:-1]) + " and " + names[-1] if len(names) > 1 else names[0]


# -- helpers of the writers --------------------------------------------------------------------------


def column(frame: FrameData, name: str) -> npt.NDArray[Any]:
    """The values of field `name` for every point of `frame`: a point field, or a derived one."""
    if name == TIME.name:
        return point_times(frame.stamp, frame.points)
    names = frame.points.dtype.names or ()
    if name not in names:
        raise ValueError(f"the frame's points have no field {name!r}")
    return frame.points[name]


def output_dtype(name: str) -> np.dtype[Any]:
    """The little-endian type field `name` is written in by formats that keep every field's own type."""
    return np.dtype(output_field(name).dtype).newbyteorder("<")


def pack(frame: FrameData, fields: Sequence[str], types: Optional[Mapping[str, Any]] = None) -> npt.NDArray[np.void]:
    """The chosen fields of every point as one packed little-endian structured array.

    Each field has its own type unless `types` names another (cast as numpy
    casts). The frame's own points come back uncopied when they are that
    array already.
    """
    given = dict(types or {})
    dtype = np.dtype([(name, np.dtype(given.get(name, output_dtype(name))).newbyteorder("<")) for name in fields])
    points = frame.points
    if points.dtype == dtype:
        return points
    out = np.empty(points.shape[0], dtype=dtype)
    for name in fields:
        out[name] = column(frame, name)
    return out


@contextmanager
def naming(path: str) -> Iterator[None]:
    """An OSError inside that names no file (a failed write: ENOSPC, EIO) is raised again naming `path`."""
    try:
        yield
    except OSError as e:
        if e.filename is not None:
            raise
        raise OSError(e.errno, e.strerror or str(e) or type(e).__name__, path) from e


def write_file(path: str, *chunks: Any) -> int:
    """Writes `chunks` (bytes-like) as the whole file `path`; returns its size."""
    with naming(path), open(path, "wb") as out:
        for chunk in chunks:
            out.write(chunk)
        return out.tell()


def discard(out: Optional[IO[bytes]], path: str) -> None:
    """Closes `out` (when open) and removes the file at `path`: what an aborted output leaves."""
    if out is not None:
        try:
            out.close()
        except OSError:
            pass  # what could not be written is removed below
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def file_size(path: str) -> int:
    """The size of the file at `path`, as written."""
    with naming(path):
        return os.stat(path).st_size
