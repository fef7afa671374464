"""PLY: binary little-endian, one ``vertex`` element, written by plyfile; one file per frame."""

from __future__ import annotations

from typing import ClassVar, Mapping, Optional, Sequence, Tuple

from ..fields import TIME
from .base import FrameData, FrameFormat, Options, naming, options_of, pack, require


class Ply(FrameFormat):
    name: ClassVar[str] = "ply"
    extension: ClassVar[str] = "ply"
    description: ClassVar[str] = "binary little-endian PLY, one vertex element, each field in its own type (plyfile)"
    default_fields: ClassVar[Tuple[str, ...]] = ("x", "y", "z", "intensity")
    extra: ClassVar[Optional[str]] = "ply"
    modules: ClassVar[Tuple[str, ...]] = ("plyfile",)
    needed: ClassVar[Tuple[str, ...]] = ("x", "y", "z")
    unsupported: ClassVar[Mapping[str, str]] = {
        TIME.name: "PLY has no 64-bit integer type; time_offset holds each point's time after the frame's stamp"}

    def write(self, path: str, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> int:
        options_of(Options, options)
        plyfile = require("plyfile", "ply", "the ply format")
        element = plyfile.PlyElement.describe(pack(frame, fields), "vertex")
        with naming(path), open(path, "wb") as out:
            plyfile.PlyData([element], text=False, byte_order="<").write(out)
            return out.tell()


PLY = Ply()
