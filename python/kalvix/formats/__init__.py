"""The output formats of `kalvix save`, one module per format or family.

:data:`FORMATS` maps each format's name to its :class:`Format`: its
extension, whether it writes a file per frame, its default fields and the
one field-list rule (:meth:`Format.check_fields`), the extra its writer
needs (:meth:`Format.require`) and its options (a small frozen dataclass,
:attr:`Format.options_type`).

- Per-frame formats (:class:`FrameFormat`: pcd, ply, las, laz, csv, npy,
  bin) write one whole file at exactly the path given:
  ``fmt.write(path, frame, fields, options) -> bytes written``.
- Stream formats (:class:`StreamFormat`: parquet, mcap) make one output:
  ``fmt.encode(frame, fields, options)`` runs in any process and returns a
  small picklable :class:`Encoded`; ``fmt.open_sink(path, fields,
  options)`` gives a :class:`Sink` that takes them with ``add()`` in frame
  order, then ``close()`` (or ``abort()``).

A frame reaches a writer as :class:`FrameData` (index, stamp, complete,
points). No writer picks temporary names: the caller writes under a name of
its choosing and renames the output into place once whole; an OSError names
the path the writer was given.
"""

from __future__ import annotations

from typing import Dict

from .arrays import BIN, KITTI_FIELDS, NPY
from .base import (
    Encoded,
    Format,
    FrameData,
    FrameFormat,
    MissingExtra,
    Options,
    Sink,
    StreamFormat,
    require,
)
from .las import LAS, LAZ, adjusted_gps_time
from .parquet import PARQUET, ParquetOptions, part_name, write_part
from .pcd import PCD
from .ply import PLY
from .ros2 import MCAP, McapOptions
from .text import CSV

#: Every format of `kalvix save`, by name, in the order the help lists them.
FORMATS: Dict[str, Format] = {f.name: f for f in (PCD, PLY, LAS, LAZ, CSV, NPY, BIN, PARQUET, MCAP)}


def get(name: str) -> Format:
    """The format called `name`; ValueError naming the formats otherwise."""
    try:
        return FORMATS[name]
    except KeyError:
        raise ValueError(f"unknown format {name!r}; the formats are {', '.join(FORMATS)}") from None


__all__ = [
    "Encoded",
    "FORMATS",
    "Format",
    "FrameData",
    "FrameFormat",
    "KITTI_FIELDS",
    "McapOptions",
    "MissingExtra",
    "Options",
    "ParquetOptions",
    "Sink",
    "StreamFormat",
    "adjusted_gps_time",
    "get",
    "part_name",
    "require",
    "write_part",
]
