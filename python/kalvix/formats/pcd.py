"""PCD: binary PCD 0.7, one file per frame."""

from __future__ import annotations

from typing import Any, ClassVar, Dict, Optional, Sequence, Tuple

import numpy as np

from .base import FrameData, FrameFormat, Options, options_of, pack, write_file

_TYPES = {"f": "F", "i": "I", "u": "U"}
#: x, y and z in single precision: what PCD readers expect of positions (Open3D's
#: common reader takes 8-byte positions for zeros). 4 bytes keep about 10 µm
#: at 100 m, finer than the sensor's 0.1 mm of range.
_NARROWED: Dict[str, Any] = {"x": "<f4", "y": "<f4", "z": "<f4"}


class Pcd(FrameFormat):
    name: ClassVar[str] = "pcd"
    extension: ClassVar[str] = "pcd"
    description: ClassVar[str] = (
        "binary PCD 0.7: x, y, z as 4-byte floats, the other fields in their own types (time as 8-byte I)")
    default_fields: ClassVar[Tuple[str, ...]] = ("x", "y", "z", "intensity")
    needed: ClassVar[Tuple[str, ...]] = ("x", "y", "z")

    def write(self, path: str, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> int:
        options_of(Options, options)
        data = pack(frame, fields, _NARROWED)
        types = [data.dtype[name] for name in fields]
        n = data.shape[0]
        header = (
            "# .PCD v0.7 - Point Cloud Data file format\n"
            "VERSION 0.7\n"
            f"FIELDS {' '.join(fields)}\n"
            f"SIZE {' '.join(str(t.itemsize) for t in types)}\n"
            f"TYPE {' '.join(_TYPES[t.kind] for t in types)}\n"
            f"COUNT {' '.join('1' for _ in fields)}\n"
            f"WIDTH {n}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {n}\nDATA binary\n"
        )
        return write_file(path, header.encode("ascii"), np.ascontiguousarray(data))


PCD = Pcd()
