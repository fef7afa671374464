"""CSV: a header line of field names, then one line per point; one file per frame."""

from __future__ import annotations

from typing import ClassVar, Optional, Sequence, Tuple

import numpy as np

from .. import _native
from ..fields import FIELD_NAMES
from .base import FrameData, FrameFormat, Options, column, naming, options_of

#: Points formatted at a time: the text of one run is at most about 16 MiB.
ROWS_PER_RUN = 65536
_WRITTEN = frozenset("fiu")


class Csv(FrameFormat):
    name: ClassVar[str] = "csv"
    extension: ClassVar[str] = "csv"
    description: ClassVar[str] = (
        "a header line of field names, then one line per point; each float in the shortest form that reads back "
        "to the same value of its type, integers in full")
    default_fields: ClassVar[Tuple[str, ...]] = FIELD_NAMES

    def write(self, path: str, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> int:
        options_of(Options, options)
        columns = [column(frame, name) for name in fields]
        for i, values in enumerate(columns):
            if values.dtype.kind not in _WRITTEN or values.dtype.itemsize not in (4, 8) or not values.dtype.isnative:
                columns[i] = values.astype(np.float64 if values.dtype.kind == "f" else np.int64)
        n = frame.points.shape[0]
        with naming(path), open(path, "wb") as out:
            out.write((",".join(fields) + "\n").encode("ascii"))
            for start in range(0, n, ROWS_PER_RUN):
                out.write(_native.format_csv([values[start:start + ROWS_PER_RUN] for values in columns]))
            return out.tell()


CSV = Csv()
