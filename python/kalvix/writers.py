"""Writers of `kalvix save`: one file per frame, or one Parquet dataset.

Each writer takes a frame's points as a structured array (a selection of
the fields of :data:`kalvix.POINT_DTYPE`) and writes a whole file under a
temporary name that is renamed into place once complete, so an interrupted
run never leaves a partial file. The functions here hold no state, so a
worker process of a distributed conversion calls them just as `save` does.
"""

from __future__ import annotations

import math
import os
import tempfile
from contextlib import contextmanager
from typing import Any, Dict, Iterable, Iterator, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
from numpy.lib import recfunctions

from .errors import MissingExtra as MissingExtra  # where callers have imported it from
from .errors import require
from .fields import FIELD_NAMES, check_field_names, field


#: Every format `save` writes; all but parquet write one file per frame.
FORMATS: Tuple[str, ...] = ("pcd", "ply", "las", "laz", "csv", "npy", "bin", "parquet")
PER_FRAME_FORMATS: Tuple[str, ...] = FORMATS[:-1]

KITTI_FIELDS: Tuple[str, ...] = ("x", "y", "z", "intensity")
_DEFAULT_FIELDS: Dict[str, Tuple[str, ...]] = {
    "pcd": KITTI_FIELDS,
    "ply": KITTI_FIELDS,
    "las": ("x", "y", "z", "intensity", "echo"),
    "laz": ("x", "y", "z", "intensity", "echo"),
    "csv": FIELD_NAMES,
    "npy": FIELD_NAMES,
    "bin": KITTI_FIELDS,
    "parquet": FIELD_NAMES,
}
_EXTRAS = {"las": ("las", "laspy"), "laz": ("las", "lazrs"), "ply": ("ply", "plyfile"),
           "parquet": ("parquet", "pyarrow")}

#: LAS coordinates are stored as integers times this scale: 0.1 mm, the
#: resolution of the sensor's range; 1 mm when a frame spans too far for it.
LAS_SCALE = 1e-4


def check_format(fmt: str) -> None:
    """ValueError for an unknown format; MissingExtra when its library is missing."""
    if fmt not in FORMATS:
        raise ValueError(f"unknown format {fmt!r}; the formats are {', '.join(FORMATS)}")
    if fmt in _EXTRAS:
        extra, module = _EXTRAS[fmt]
        require(module, extra, f"the {fmt} format")
        if fmt == "laz":
            require("laspy", extra, "the laz format")


def fields_for(fmt: str, fields: Optional[Sequence[str]]) -> Tuple[str, ...]:
    """The fields a format writes: the ones asked for, checked, or its defaults."""
    if fields is None:
        return _DEFAULT_FIELDS[fmt]
    names = check_field_names(fields)
    if fmt == "bin" and names != KITTI_FIELDS:
        raise ValueError("the bin format is KITTI's: x, y, z, intensity, always; leave out --fields")
    if fmt in ("las", "laz", "pcd", "ply") and not {"x", "y", "z"} <= set(names):
        raise ValueError(f"the {fmt} format needs the fields x, y and z")
    return names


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


def write_frame(path: str, points: npt.NDArray[np.void], fmt: str, fields: Sequence[str]) -> None:
    """Writes one frame's points to `path` in a per-frame format, atomically."""
    writer = _WRITERS[fmt]
    with atomic_path(path) as temporary:
        writer(temporary, points, tuple(fields))


def _write_pcd(path: str, points: npt.NDArray[np.void], fields: Tuple[str, ...]) -> None:
    data = select(points, fields)
    kinds = {"f": "F", "i": "I", "u": "U"}
    types = [data.dtype[name] for name in fields]
    n = data.shape[0]
    header = (
        "# .PCD v0.7 - Point Cloud Data file format\n"
        "VERSION 0.7\n"
        f"FIELDS {' '.join(fields)}\n"
        f"SIZE {' '.join(str(t.itemsize) for t in types)}\n"
        f"TYPE {' '.join(kinds[t.kind] for t in types)}\n"
        f"COUNT {' '.join('1' for _ in fields)}\n"
        f"WIDTH {n}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {n}\nDATA binary\n"
    )
    with open(path, "wb") as out:
        out.write(header.encode("ascii"))
        out.write(data.astype(data.dtype.newbyteorder("<")).tobytes())


def _write_ply(path: str, points: npt.NDArray[np.void], fields: Tuple[str, ...]) -> None:
    plyfile = require("plyfile", "ply", "the ply format")
    element = plyfile.PlyElement.describe(select(points, fields), "vertex")
    plyfile.PlyData([element], text=False, byte_order="<").write(path)


def _write_las(path: str, points: npt.NDArray[np.void], fields: Tuple[str, ...], compress: bool) -> None:
    laspy = require("laspy", "las", "the las format")
    header = laspy.LasHeader(point_format=6, version="1.4")
    xyz = [points[c].astype(np.float64) for c in ("x", "y", "z")]
    offsets = [math.floor(float(c.min())) if c.size and np.isfinite(c).all() else 0.0 for c in xyz]
    span = max((float(np.abs(c - o).max()) if c.size else 0.0) for c, o in zip(xyz, offsets))
    scale = LAS_SCALE if span < 2.0e5 else 1e-3
    header.offsets = offsets
    header.scales = [scale, scale, scale]
    extra = [name for name in fields if name not in ("x", "y", "z", "intensity", "echo")]
    for name in extra:
        header.add_extra_dim(laspy.ExtraBytesParams(name=name, type=np.dtype(field(name).dtype)))
    las = laspy.LasData(header)
    las.x, las.y, las.z = xyz
    if "intensity" in fields:
        las.intensity = np.clip(points["intensity"], 0, 65535).astype(np.uint16)
    if "echo" in fields:
        las.return_number = np.clip(points["echo"], 0, 15).astype(np.uint8)
    for name in extra:
        las[name] = points[name]
    if compress:
        require("lazrs", "las", "the laz format")
        las.write(path, do_compress=True, laz_backend=laspy.LazBackend.Lazrs)
    else:
        las.write(path, do_compress=False)


def _write_csv(path: str, points: npt.NDArray[np.void], fields: Tuple[str, ...]) -> None:
    formats = {"f8": "%.17g", "f4": "%.9g"}
    fmt = [formats.get(field(name).dtype, "%d") for name in fields]
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write(",".join(fields) + "\n")
        if points.shape[0]:
            np.savetxt(out, select(points, fields), fmt=fmt, delimiter=",")


def _write_npy(path: str, points: npt.NDArray[np.void], fields: Tuple[str, ...]) -> None:
    with open(path, "wb") as out:
        np.save(out, select(points, fields), allow_pickle=False)


def _write_bin(path: str, points: npt.NDArray[np.void], fields: Tuple[str, ...]) -> None:
    columns = np.empty((points.shape[0], 4), dtype="<f4")
    for i, name in enumerate(KITTI_FIELDS):
        columns[:, i] = points[name]
    # Through a file object: its errors carry errno (numpy's tofile reports a full disk as a short count).
    with open(path, "wb") as out:
        out.write(columns.data)


_WRITERS: Dict[str, Any] = {
    "pcd": _write_pcd,
    "ply": _write_ply,
    "las": lambda p, pts, f: _write_las(p, pts, f, False),
    "laz": lambda p, pts, f: _write_las(p, pts, f, True),
    "csv": _write_csv,
    "npy": _write_npy,
    "bin": _write_bin,
}

# -- Parquet ----------------------------------------------------------------------------------------

#: Columns every Parquet row has before the point fields: the frame it belongs to.
PARQUET_FRAME_COLUMNS: Tuple[str, ...] = ("frame", "stamp", "complete")


def parquet_schema(fields: Sequence[str]) -> Any:
    """The schema of a Parquet dataset of points: one row per point.

    ``frame`` (int64, the frame number in the recording; null for a live
    sensor), ``stamp`` (uint64, the frame's stamp in ns), ``complete``
    (bool, null when not known), then the chosen point fields with the types
    of :data:`kalvix.POINT_DTYPE`.
    """
    pa = require("pyarrow", "parquet", "the parquet format")
    columns = [pa.field("frame", pa.int64()), pa.field("stamp", pa.uint64()), pa.field("complete", pa.bool_())]
    columns += [pa.field(name, pa.from_numpy_dtype(np.dtype(field(name).dtype)), nullable=False) for name in fields]
    return pa.schema(columns)


FrameRows = Tuple[Optional[int], int, Optional[bool], npt.NDArray[np.void]]


def parquet_table(frames: Iterable[FrameRows], fields: Sequence[str]) -> Any:
    """A table of `frames`, each given as (index, stamp, complete, points), in the schema above."""
    pa = require("pyarrow", "parquet", "the parquet format")
    schema = parquet_schema(fields)
    batches = []
    for index, stamp, complete, points in frames:
        n = points.shape[0]
        arrays = [
            pa.array(np.full(n, -1 if index is None else index, dtype=np.int64),
                     mask=None if index is not None else np.ones(n, dtype=bool)),
            pa.array(np.full(n, stamp, dtype=np.uint64)),
            pa.array(np.full(n, bool(complete)), mask=None if complete is not None else np.ones(n, dtype=bool)),
        ]
        arrays += [pa.array(np.ascontiguousarray(points[name])) for name in fields]
        batches.append(pa.RecordBatch.from_arrays(arrays, schema=schema))
    return pa.Table.from_batches(batches, schema=schema)


def parquet_part_name(first: int) -> str:
    """The name of the part file whose first frame is `first`: part-000042.parquet."""
    return f"part-{first:06d}.parquet"


def write_parquet_part(path: str, table: Any) -> None:
    """Writes one part of a dataset, atomically, a row group per frame run."""
    pq = require("pyarrow.parquet", "parquet", "the parquet format")
    with atomic_path(path) as temporary:
        pq.write_table(table, temporary, compression="zstd")
