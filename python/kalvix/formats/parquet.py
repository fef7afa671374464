"""Parquet: one dataset, a folder of part files, one row per point (pyarrow).

Each frame is encoded as one Arrow record batch (:meth:`Parquet.encode`, in
any process). A part file holds `frames_per_part` frames and is written by
a :class:`PartWriter` that keeps at most about :data:`ROW_GROUP_ROWS` rows
in memory: frames are gathered into a row group until it has that many
rows, and each row group is compressed and written as soon as it is whole.
The dataset's sink (:meth:`Parquet.open_sink`) writes the parts one after
the other; parallel jobs may instead each write whole parts with
:func:`write_part`, to the same bytes.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, ClassVar, Iterable, List, Optional, Sequence, Tuple, Type

import numpy as np

from ..fields import FIELD_NAMES, TIME, output_field
from .base import (Encoded, FrameData, Options, Sink, StreamFormat, column, discard, file_size, naming, options_of,
                   require)

#: Columns every row has before the point fields: the frame it belongs to.
FRAME_COLUMNS: Tuple[str, ...] = ("frame", "stamp", "complete")
#: A row group is written once it holds this many rows (and at the end of a part). With every field a
#: row takes about 80 bytes, so a group in waiting stays near 20 MiB, whatever the frames per part: a
#: worker of a conversion holds that beside its interpreter and Ray.
ROW_GROUP_ROWS = 1 << 18
COMPRESSIONS: Tuple[str, ...] = ("zstd", "snappy", "lz4", "gzip", "none")


@dataclasses.dataclass(frozen=True)
class ParquetOptions(Options):
    """How a Parquet dataset is cut and compressed."""

    frames_per_part: int = 100  #: frames in each part file
    compression: str = "zstd"  #: the columns' compression: zstd, snappy, lz4, gzip or none

    def __post_init__(self) -> None:
        if isinstance(self.frames_per_part, bool) or not isinstance(self.frames_per_part, int):
            raise TypeError(f"frames_per_part must be an int, got {type(self.frames_per_part).__name__}")
        if self.frames_per_part < 1:
            raise ValueError(f"frames_per_part must be at least 1, got {self.frames_per_part}")
        if self.compression not in COMPRESSIONS:
            raise ValueError(
                f"unknown compression {self.compression!r}; the compressions are {', '.join(COMPRESSIONS)}")


def part_name(first: int) -> str:
    """The name of the part file whose first frame is `first`: part-000042.parquet."""
    return f"part-{first:06d}.parquet"


def schema(fields: Sequence[str]) -> Any:
    """The schema of a dataset of points: one row per point.

    ``frame`` (int64, the frame number in the recording; null for a live
    sensor), ``stamp`` (uint64, the frame's stamp in ns since the epoch),
    ``complete`` (bool, null when not known), then the chosen fields with the
    types of :data:`kalvix.POINT_DTYPE`; ``time``, each point's absolute
    time, is ``timestamp[ns, tz=UTC]``.
    """
    pa = require("pyarrow", "parquet", "the parquet format")
    columns = [pa.field("frame", pa.int64()), pa.field("stamp", pa.uint64()), pa.field("complete", pa.bool_())]
    for name in fields:
        kind = pa.timestamp("ns", tz="UTC") if name == TIME.name else pa.from_numpy_dtype(
            np.dtype(output_field(name).dtype))
        columns.append(pa.field(name, kind, nullable=False))
    return pa.schema(columns)


def _column(pa: Any, kind: Any, n: int, values: Any, valid: bool = True) -> Any:
    """`n` values of `kind` on the memory of the contiguous numpy array `values` (no copy); all null unless `valid`."""
    nulls = None if valid else pa.py_buffer(np.zeros((n + 7) // 8, dtype=np.uint8))
    return pa.Array.from_buffers(kind, n, [nulls, pa.py_buffer(values)], null_count=0 if valid else n)


def record_batch(frame: FrameData, fields: Sequence[str]) -> Any:
    """`frame` as one record batch of :func:`schema`, its columns on numpy's memory."""
    pa = require("pyarrow", "parquet", "the parquet format")
    kinds = schema(fields)
    n = frame.points.shape[0]
    bits = np.full((n + 7) // 8, 0xFF if frame.complete else 0, dtype=np.uint8)
    arrays = [
        _column(pa, pa.int64(), n, np.full(n, -1 if frame.index is None else frame.index, dtype=np.int64),
                frame.index is not None),
        _column(pa, pa.uint64(), n, np.full(n, frame.stamp, dtype=np.uint64)),
        _column(pa, pa.bool_(), n, bits, frame.complete is not None),
    ]
    for name in fields:
        values = column(frame, name)
        kind = kinds.field(name).type
        if name != TIME.name:
            values = values.astype(np.dtype(output_field(name).dtype).newbyteorder("<"), copy=False)
        arrays.append(_column(pa, kind, n, np.ascontiguousarray(values)))
    return pa.RecordBatch.from_arrays(arrays, schema=kinds)


class PartWriter:
    """One part file, written a row group at a time as frames come.

    The file is opened on the first frame and written at exactly `path`;
    close() returns its size; abort() closes and removes it.
    """

    def __init__(self, path: str, fields: Sequence[str], options: ParquetOptions) -> None:
        self.path = path
        self._fields = tuple(fields)
        self._options = options
        self._schema = schema(fields)
        self._waiting: List[Any] = []
        self._rows = 0
        self._out: Optional[Any] = None
        self._writer: Optional[Any] = None
        self.frames = 0

    def _open(self) -> Any:
        pq = require("pyarrow.parquet", "parquet", "the parquet format")
        with naming(self.path):
            self._out = open(self.path, "wb")
            compression = None if self._options.compression == "none" else self._options.compression
            # Dictionaries help the frame columns only: the points' values hardly repeat.
            self._writer = pq.ParquetWriter(self._out, self._schema, compression=compression,
                                            use_dictionary=list(FRAME_COLUMNS))
        return self._writer

    def add(self, batch: Any) -> None:
        """Appends one frame's record batch; writes a row group when enough rows wait."""
        if not batch.schema.equals(self._schema):
            raise ValueError(f"a frame of other fields than {', '.join(self._fields)} for {self.path}")
        self._waiting.append(batch)
        self._rows += batch.num_rows
        self.frames += 1
        if self._rows >= ROW_GROUP_ROWS:
            self._flush()

    def _flush(self) -> None:
        pa = require("pyarrow", "parquet", "the parquet format")
        writer = self._writer if self._writer is not None else self._open()
        table = pa.Table.from_batches(self._waiting, schema=self._schema)
        with naming(self.path):
            writer.write_table(table, row_group_size=max(self._rows, 1))
        self._waiting = []
        self._rows = 0

    def close(self) -> int:
        """Writes what waits and the footer; returns the file's size."""
        if self._waiting or self._writer is None:
            self._flush()
        assert self._writer is not None and self._out is not None
        with naming(self.path):
            self._writer.close()
            self._out.close()
        return file_size(self.path)

    def abort(self) -> None:
        """Stops writing and removes the file, if one was started."""
        self._waiting = []
        out, self._out, self._writer = self._out, None, None
        if out is not None:
            discard(out, self.path)


def write_part(path: str, frames: Iterable[FrameData], fields: Sequence[str],
               options: Optional[ParquetOptions] = None) -> int:
    """Writes one part file of `frames` at exactly `path`, as the dataset's sink writes it; returns its size.

    For parallel jobs that each write whole parts (the frames of one part:
    `frames_per_part` consecutive frames, named by :func:`part_name` of the
    first). On failure the partial file is removed and the error propagates.
    """
    part = PartWriter(path, fields, options_of(ParquetOptions, options))
    try:
        for frame in frames:
            part.add(record_batch(frame, fields))
        return part.close()
    except BaseException:
        part.abort()
        raise


class DatasetSink(Sink):
    """A Parquet dataset at `folder`: part files of `frames_per_part` frames, in frame order.

    The folder is made unless it exists (empty) already; abort() removes the
    parts written and the folder if this sink made it.
    """

    def __init__(self, folder: str, fields: Sequence[str], options: ParquetOptions) -> None:
        self.folder = folder
        self._fields = tuple(fields)
        self._options = options
        self._made = False
        with naming(folder):
            try:
                os.mkdir(folder)
                self._made = True
            except FileExistsError:
                if not os.path.isdir(folder) or os.listdir(folder):
                    raise
        self._part: Optional[PartWriter] = None
        self._written: List[str] = []
        self._frames = 0
        self._bytes = 0

    def add(self, encoded: Encoded) -> None:
        if not isinstance(encoded, Encoded):
            raise TypeError(f"add() takes what encode() returned, not {type(encoded).__name__}")
        if self._part is None:
            # A part is named by its first frame's number (by the count of frames before it when frames have none).
            start = encoded.index if encoded.index is not None else self._frames
            self._part = PartWriter(os.path.join(self.folder, part_name(start)), self._fields, self._options)
            self._written.append(self._part.path)
        self._part.add(encoded.data)
        self._frames += 1
        if self._part.frames == self._options.frames_per_part:
            self._close_part()

    def _close_part(self) -> None:
        assert self._part is not None
        part, self._part = self._part, None
        try:
            self._bytes += part.close()
        except BaseException:
            part.abort()
            raise

    def close(self) -> int:
        if self._part is not None:
            self._close_part()
        return self._bytes

    def abort(self) -> None:
        part, self._part = self._part, None
        if part is not None:
            part.abort()
        for path in self._written:
            discard(None, path)
        self._written = []
        if self._made:
            try:
                os.rmdir(self.folder)
            except OSError:
                pass
            self._made = False


class Parquet(StreamFormat):
    name: ClassVar[str] = "parquet"
    extension: ClassVar[str] = ""
    description: ClassVar[str] = (
        "one dataset, a folder of part files of frames_per_part frames, one row per point: frame, stamp, "
        "complete, then the fields (time as timestamp[ns, tz=UTC]) (pyarrow)")
    default_fields: ClassVar[Tuple[str, ...]] = FIELD_NAMES + (TIME.name,)
    extra: ClassVar[Optional[str]] = "parquet"
    modules: ClassVar[Tuple[str, ...]] = ("pyarrow", "pyarrow.parquet")
    options_type: ClassVar[Type[Options]] = ParquetOptions

    def encode(self, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> Encoded:
        """`frame` as one Arrow record batch (which pickles compactly, as Arrow's own IPC)."""
        options_of(ParquetOptions, options)
        return Encoded(frame.index, frame.stamp, record_batch(frame, fields))

    def open_sink(self, path: str, fields: Sequence[str], options: Optional[Options] = None) -> Sink:
        return DatasetSink(path, fields, options_of(ParquetOptions, options))


PARQUET = Parquet()
