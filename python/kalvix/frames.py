"""One frame of points, as the package hands it out."""

from __future__ import annotations

from typing import Optional

import numpy as np
import numpy.typing as npt

import _kalvix

from .fields import FIELDS, POINT_DTYPE

_ALL_COLUMNS = np.dtype([(f.name, "f8") for f in sorted(FIELDS, key=lambda f: f.column)])


def point_times_ns(stamp: int, time_offset: npt.NDArray[np.uint32]) -> npt.NDArray[np.int64]:
    """Each point's absolute time, ns since 1970-01-01 UTC: the frame's stamp plus the point's offset."""
    times: npt.NDArray[np.int64] = time_offset.astype(np.int64)
    times += np.int64(stamp)
    return times


def is_frame(cloud: _kalvix.PointCloud) -> bool:
    """False for the empty answer of ``capture()``, True for a delivered frame, also one without points."""
    # The empty answer is the default record (height 0); every delivered
    # frame has height 1, also when all its points were filtered out.
    return cloud.height() != 0 or not cloud.is_empty()


class Frame:
    """One frame of points.

    Points are converted on first use of :attr:`xyz`, :attr:`points` or
    :attr:`times`, so a frame that is only counted or skipped costs no
    conversion.
    """

    __slots__ = ("index", "stamp", "complete", "_cloud", "_xyz", "_points")

    def __init__(self, cloud: _kalvix.PointCloud, index: Optional[int], complete: Optional[bool]) -> None:
        self.index: Optional[int] = index  #: frame number in the recording, from 0; None for a live sensor
        self.stamp: int = cloud.stamp()  #: start of the frame, ns since 1970-01-01 UTC, on the sensor's clock
        #: True when every datagram of the frame arrived; None for a live sensor, where it is not known
        self.complete: Optional[bool] = complete
        self._cloud = cloud
        self._xyz: Optional[npt.NDArray[np.float64]] = None
        self._points: Optional[npt.NDArray[np.void]] = None

    @property
    def xyz(self) -> npt.NDArray[np.float64]:
        """Positions, shape (N, 3), float64 metres: x forward, y left, z up."""
        if self._xyz is None:
            if self._points is not None:
                self._xyz = np.stack([self._points["x"], self._points["y"], self._points["z"]], axis=1)
            else:
                self._xyz = np.asarray(_kalvix.Array2DPointXYZ(self._cloud))[0]
        return self._xyz

    @property
    def points(self) -> npt.NDArray[np.void]:
        """Every field of every point, a structured array of dtype :data:`kalvix.POINT_DTYPE`."""
        if self._points is None:
            columns = np.asarray(_kalvix.Array2DPointXYZALL(self._cloud))[0]
            # The 14 doubles of a point seen as one record, cast field by field
            # in a single pass (much faster than 14 strided column copies).
            self._points = columns.view(_ALL_COLUMNS)[:, 0].astype(POINT_DTYPE)
        return self._points

    @property
    def times_ns(self) -> npt.NDArray[np.int64]:
        """Each point's absolute time, int64 ns since 1970-01-01 UTC (the stamp plus its ``time_offset``)."""
        return point_times_ns(self.stamp, self.points["time_offset"])

    @property
    def times(self) -> npt.NDArray[np.datetime64]:
        """Each point's absolute time as numpy ``datetime64[ns]`` (UTC)."""
        return self.times_ns.view("datetime64[ns]")

    @property
    def apd_temp(self) -> float:
        """Avalanche photodiode temperature, °C (0.0 for a frame without points)."""
        return self._cloud.apd_temp()

    @property
    def pulse_code_interval(self) -> int:
        """Time between coded pulses, ns (0 for a frame without points)."""
        return self._cloud.pulse_code_interval()

    def __len__(self) -> int:
        """The number of points."""
        if self._xyz is not None:
            return int(self._xyz.shape[0])
        if self._points is not None:
            return int(self._points.shape[0])
        return 0 if self._cloud.is_empty() else self._cloud.width() * max(self._cloud.height(), 1)

    def __repr__(self) -> str:
        return f"<kalvix.Frame index={self.index} stamp={self.stamp} points={len(self)}>"
