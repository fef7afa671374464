"""numpy's own file (npy) and KITTI's raw float32 layout (bin), one file per frame."""

from __future__ import annotations

from typing import ClassVar, Optional, Sequence, Tuple

import numpy as np

from ..fields import FIELD_NAMES
from .base import FrameData, FrameFormat, Options, naming, options_of, pack, write_file

KITTI_FIELDS: Tuple[str, ...] = ("x", "y", "z", "intensity")


class Npy(FrameFormat):
    name: ClassVar[str] = "npy"
    extension: ClassVar[str] = "npy"
    description: ClassVar[str] = "numpy's .npy: the structured array of the chosen fields, each in its own type"
    default_fields: ClassVar[Tuple[str, ...]] = FIELD_NAMES

    def write(self, path: str, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> int:
        options_of(Options, options)
        data = pack(frame, fields)
        with naming(path), open(path, "wb") as out:
            np.save(out, data, allow_pickle=False)
            return out.tell()


class Bin(FrameFormat):
    name: ClassVar[str] = "bin"
    extension: ClassVar[str] = "bin"
    description: ClassVar[str] = (
        "KITTI's layout: float32 x, y, z, intensity per point, no header (intensity the sensor's 0 to 65535)")
    default_fields: ClassVar[Tuple[str, ...]] = KITTI_FIELDS
    fixed: ClassVar[Optional[Tuple[str, ...]]] = KITTI_FIELDS
    fixed_layout: ClassVar[str] = "KITTI's"

    def write(self, path: str, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> int:
        options_of(Options, options)
        data = pack(frame, KITTI_FIELDS, {name: "<f4" for name in KITTI_FIELDS})
        return write_file(path, np.ascontiguousarray(data))


NPY = Npy()
BIN = Bin()
