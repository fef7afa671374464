"""LAS and LAZ: LAS 1.4 point format 6 with adjusted standard GPS time, one file per frame (laspy, lazrs)."""

from __future__ import annotations

import math
import os
from typing import Any, ClassVar, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ..fields import TIME, field
from .base import FrameData, FrameFormat, Options, column, naming, options_of, require

#: LAS coordinates are stored as integers times this scale: 0.1 mm, the
#: resolution of the sensor's range; 1 mm when a frame spans too far for it.
LAS_SCALE = 1e-4
#: Fields with a place of their own in point format 6; the others become extra dimensions.
_NATIVE = ("x", "y", "z", "intensity", "echo", TIME.name)

# GPS time counts from 1980-01-06T00:00:00 UTC, the Unix epoch's second 315,964,800, without leap
# seconds: it is ahead of UTC by the leap seconds inserted since, 18 from 2017-01-01 on. Each entry
# is the Unix second from which the offset grew by one.
GPS_EPOCH_UNIX_S = 315_964_800
LEAP_SECONDS_SINCE_GPS_EPOCH: Tuple[int, ...] = (
    362_793_600, 394_329_600, 425_865_600, 489_024_000, 567_993_600, 631_152_000, 662_688_000, 709_948_800,
    741_484_800, 773_020_800, 820_454_400, 867_715_200, 915_148_800, 1_136_073_600, 1_230_768_000,
    1_341_100_800, 1_435_708_800, 1_483_228_800,
)
#: What adjusted standard GPS time subtracts from GPS seconds.
ADJUSTED_GPS_OFFSET_S = 1_000_000_000
_LEAPS_NS = np.array(LEAP_SECONDS_SINCE_GPS_EPOCH, dtype=np.int64) * 1_000_000_000


def adjusted_gps_time(utc_ns: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
    """Adjusted standard GPS time (GPS seconds − 10⁹) of UTC instants given in ns since the Unix epoch.

    The whole seconds and the fraction are converted apart, so the float64
    result is the nearest to the exact value (about 0.1 µs today).
    """
    utc_ns = np.asarray(utc_ns, dtype=np.int64)
    shift = -(GPS_EPOCH_UNIX_S + ADJUSTED_GPS_OFFSET_S) * 1_000_000_000
    if utc_ns.size and np.searchsorted(_LEAPS_NS, utc_ns.min(), "right") == np.searchsorted(
            _LEAPS_NS, utc_ns.max(), "right"):
        # A frame lasts 0.1 s: its points almost never straddle a leap second.
        leaps: Any = int(np.searchsorted(_LEAPS_NS, utc_ns.min(), "right"))
    else:
        leaps = np.searchsorted(_LEAPS_NS, utc_ns, "right").astype(np.int64)
    gps_ns = utc_ns + (shift + leaps * 1_000_000_000)
    seconds, fraction = np.divmod(gps_ns, 1_000_000_000)
    out: npt.NDArray[np.float64] = seconds.astype(np.float64)
    out += fraction.astype(np.float64) * 1e-9
    return out


class _Las(FrameFormat):
    default_fields: ClassVar[Tuple[str, ...]] = ("x", "y", "z", "intensity", "echo", TIME.name)
    extra: ClassVar[Optional[str]] = "las"
    needed: ClassVar[Tuple[str, ...]] = ("x", "y", "z")
    compress: ClassVar[bool] = False

    def write(self, path: str, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> int:
        options_of(Options, options)
        laspy = require("laspy", "las", f"the {self.name} format")
        if self.compress:
            require("lazrs", "las", "the laz format")
        header, points = las_points(laspy, frame, fields)
        backend = laspy.LazBackend.Lazrs if self.compress else None
        with naming(path), open(path, "wb") as out:
            with laspy.LasWriter(out, header, do_compress=self.compress, laz_backend=backend, closefd=False) as writer:
                writer.write_points(points)
            return out.seek(0, os.SEEK_END)  # the writer ends on the header it rewrote


def las_points(laspy: Any, frame: FrameData, fields: Sequence[str]) -> Tuple[Any, Any]:
    """The header and the point record of `frame` in point format 6, built as arrays in one pass.

    Positions at a scale of :data:`LAS_SCALE` from whole-metre offsets,
    intensity as measured (clipped to 0..65535), ``echo`` as the return
    number, each point's absolute time as adjusted standard GPS time in
    ``gps_time`` (bit 0 of the global encoding set), and the other chosen
    fields as extra dimensions of their own types.
    """
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.global_encoding.gps_time_type = laspy.header.GpsTimeType.STANDARD
    header.generating_software = "kalvix"
    extra = [name for name in fields if name not in _NATIVE]
    if extra:
        header.add_extra_dims([laspy.ExtraBytesParams(name=name, type=np.dtype(field(name).dtype)) for name in extra])
    points = frame.points
    n = points.shape[0]
    xyz = [points[c] for c in ("x", "y", "z")]
    # Whole-metre offsets below the lowest point; a NaN or an infinity shows in the bounds.
    bounds = [(float(c.min()), float(c.max())) if n else (0.0, 0.0) for c in xyz]
    finite = all(math.isfinite(lo) and math.isfinite(hi) for lo, hi in bounds)
    offsets: List[float] = [math.floor(lo) if finite else 0.0 for lo, _ in bounds]
    span = max(hi - offset for (_, hi), offset in zip(bounds, offsets)) if finite else math.inf
    scale = LAS_SCALE if span < 2.0e5 else 1e-3
    if not span < 2.0e6:
        raise ValueError(f"a frame spanning {span:g} m from whole-metre offsets: more than LAS holds in 32-bit "
                         "integers of 1 mm, or a coordinate that is not a number")
    header.offsets = offsets
    header.scales = [scale, scale, scale]

    # Zeros for what kalvix does not know (classification, scan angle, ...),
    # then each known field cast straight into its place in the records.
    record = np.zeros(n, dtype=header.point_format.dtype())
    for name, values, offset in zip(("X", "Y", "Z"), xyz, offsets):
        record[name] = np.rint((values - offset) / scale)
    if "intensity" in fields:
        record["intensity"] = np.clip(points["intensity"], 0, 65535)
    if "echo" in fields:
        # The return number is the low nibble of point format 6's first bit field.
        record["bit_fields"] = np.clip(points["echo"], 0, 15)
    record["gps_time"] = adjusted_gps_time(column(frame, TIME.name))
    for name in extra:
        record[name] = column(frame, name)
    return header, laspy.PackedPointRecord(record, header.point_format)


class Las(_Las):
    name: ClassVar[str] = "las"
    extension: ClassVar[str] = "las"
    description: ClassVar[str] = (
        "LAS 1.4 point format 6 (laspy): 0.1 mm coordinates, intensity, echo as the return number, "
        "adjusted standard GPS time, other fields as extra dimensions")
    modules: ClassVar[Tuple[str, ...]] = ("laspy",)


class Laz(_Las):
    name: ClassVar[str] = "laz"
    extension: ClassVar[str] = "laz"
    description: ClassVar[str] = "the LAS points compressed as LAZ (laspy with lazrs)"
    modules: ClassVar[Tuple[str, ...]] = ("laspy", "lazrs")
    compress: ClassVar[bool] = True


LAS = Las()
LAZ = Laz()

