"""The former home of the writers of `kalvix save`, kept for its callers: the writers are :mod:`kalvix.formats`.

What remains here wraps the formats in the old call shapes (a temporary
name beside the output, renamed once complete) until the callers write
through the formats themselves.
"""

from __future__ import annotations

import os
import tempfile
from contextlib import contextmanager
from typing import Any, Iterable, Iterator, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
from numpy.lib import recfunctions

from .fields import TIME
from .formats import FORMATS as _FORMATS
from .formats import KITTI_FIELDS, FrameData, FrameFormat, MissingExtra, get, require
from .formats import parquet as _parquet
from .formats.las import LAS_SCALE

#: The formats the old call shapes write (mcap is written through kalvix.formats only).
FORMATS: Tuple[str, ...] = tuple(name for name in _FORMATS if name != "mcap")
PER_FRAME_FORMATS: Tuple[str, ...] = tuple(name for name in FORMATS if _FORMATS[name].per_frame)
PARQUET_FRAME_COLUMNS: Tuple[str, ...] = _parquet.FRAME_COLUMNS
FrameRows = Tuple[Optional[int], int, Optional[bool], npt.NDArray[np.void]]

__all__ = [
    "FORMATS", "KITTI_FIELDS", "LAS_SCALE", "MissingExtra", "PARQUET_FRAME_COLUMNS", "PER_FRAME_FORMATS",
    "FrameRows", "atomic_path", "check_format", "fields_for", "frame_file_name", "parquet_part_name",
    "parquet_schema", "parquet_table", "publish_mode", "require", "select", "write_frame", "write_parquet_part",
]


def check_format(fmt: str) -> None:
    """ValueError for an unknown format; MissingExtra when its library is missing."""
    get(fmt).require()


def fields_for(fmt: str, fields: Optional[Sequence[str]]) -> Tuple[str, ...]:
    """The fields a format writes: the ones asked for, checked, or its defaults."""
    return get(fmt).check_fields(fields)


def frame_file_name(index: int, fmt: str) -> str:
    """The name of frame `index`'s file: frame-000042.pcd; numbered names sort in frame order."""
    return f"frame-{index:06d}.{fmt}"


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def publish_mode(path: str, folder: bool = False) -> None:
    """Gives a file or folder made by tempfile the permissions a plain open() or mkdir() would."""
    os.chmod(path, (0o777 if folder else 0o666) & ~_umask())


@contextmanager
def atomic_path(path: str) -> Iterator[str]:
    """A temporary name beside `path`, renamed to `path` when the block succeeds, removed when it fails."""
    folder, name = os.path.split(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".partial", dir=folder)
    os.close(handle)
    try:
        yield temporary
        publish_mode(temporary)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def select(points: npt.NDArray[np.void], fields: Sequence[str]) -> npt.NDArray[np.void]:
    """The chosen fields of `points`, packed without gaps."""
    picked = points[list(fields)]
    packed: npt.NDArray[np.void] = recfunctions.repack_fields(picked)
    return packed


def write_frame(path: str, points: npt.NDArray[np.void], fmt: str, fields: Sequence[str],
                stamp: Optional[int] = None) -> None:
    """Writes one frame's points to `path` in a per-frame format, atomically.

    The absolute time (LAS's GPS time, the ``time`` field) needs the frame's
    `stamp`: without it those outputs are refused rather than written wrong.
    """
    writer = get(fmt)
    assert isinstance(writer, FrameFormat)
    if stamp is None and (fmt in ("las", "laz") or TIME.name in fields):
        raise ValueError(f"the {fmt} format with the fields {', '.join(fields)} needs the frame's stamp for the "
                         "points' absolute time")
    with atomic_path(path) as temporary:
        writer.write(temporary, FrameData(None, 0 if stamp is None else stamp, None, points), fields)


def parquet_schema(fields: Sequence[str]) -> Any:
    """The schema of a Parquet dataset of points (:func:`kalvix.formats.parquet.schema`)."""
    return _parquet.schema(fields)


def parquet_table(frames: Iterable[FrameRows], fields: Sequence[str]) -> Any:
    """A table of `frames`, each given as (index, stamp, complete, points), in the schema above."""
    pa = require("pyarrow", "parquet", "the parquet format")
    batches = [_parquet.record_batch(FrameData(*rows), fields) for rows in frames]
    return pa.Table.from_batches(batches, schema=_parquet.schema(fields))


def parquet_part_name(first: int) -> str:
    """The name of the part file whose first frame is `first`: part-000042.parquet."""
    return _parquet.part_name(first)


def write_parquet_part(path: str, table: Any) -> None:
    """Writes one part of a dataset, atomically, in row groups as the dataset's sink writes them."""
    fields = table.schema.names[len(_parquet.FRAME_COLUMNS):]
    with atomic_path(path) as temporary:
        part = _parquet.PartWriter(temporary, fields, _parquet.ParquetOptions())
        try:
            for batch in table.to_batches():
                part.add(batch)
            part.close()
        except BaseException:
            part.abort()
            raise
