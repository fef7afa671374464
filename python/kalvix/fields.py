"""The fields of a point, their types and units.

Every frame's :attr:`kalvix.Frame.points` is a numpy structured array with
these fields, in this order. Each holds exactly the value the device library
delivers (the module narrows intensity, distance, azimuth and elevation to
single precision; x, y and z keep double precision), so nothing is lost by
the narrower types.

Outputs may also hold :data:`TIME`, each point's absolute time, which is not
stored in the points but derived from the frame's stamp and the point's
``time_offset`` (:func:`point_times`).
"""

from __future__ import annotations

from typing import Any, Iterable, NamedTuple, Tuple

import numpy as np
import numpy.typing as npt


class Field(NamedTuple):
    """One field of a point."""

    name: str
    dtype: str
    unit: str
    description: str
    column: int  # its column in the 14 columns of _kalvix.Array2DPointXYZALL; -1 for a derived field


FIELDS: Tuple[Field, ...] = (
    Field("x", "f8", "m", "forward", 0),
    Field("y", "f8", "m", "left", 1),
    Field("z", "f8", "m", "up", 2),
    Field("intensity", "f4", "", "reflectivity as measured, 0 to 65535", 3),
    Field("distance", "f4", "m", "range along the ray", 4),
    Field("channel", "i4", "", "laser line, from 0", 5),
    Field("azimuth", "f4", "deg", "horizontal angle, counter-clockwise from +x, 0 to 359.99", 6),
    Field("elevation", "f4", "deg", "vertical angle, positive up, after the facet's mirror offset", 7),
    Field("echo", "i4", "", "echo index, 1 for the first echo", 8),
    Field("facet", "u4", "", "mirror facet, 0 to 2", 9),
    Field("time_offset", "u4", "ns", "time of the point after the frame's stamp", 10),
    Field("frame_counter", "u4", "", "frame counter of the datagram", 11),
    Field("packet_index", "u4", "", "index of the datagram within its frame", 12),
    Field("range_raw", "u4", "0.1 mm", "range as sent on the wire", 13),
)

FIELD_NAMES: Tuple[str, ...] = tuple(f.name for f in FIELDS)

#: The dtype of :attr:`kalvix.Frame.points`.
POINT_DTYPE = np.dtype([(f.name, f.dtype) for f in FIELDS])

#: Each point's absolute time: the frame's stamp plus the point's ``time_offset``.
TIME = Field("time", "i8", "ns", "absolute time of the point, since 1970-01-01 UTC", -1)

#: Fields an output can hold that the points do not store, computed from the frame.
DERIVED_FIELDS: Tuple[Field, ...] = (TIME,)

#: Every field name an output may name: the point fields, then the derived ones.
OUTPUT_FIELD_NAMES: Tuple[str, ...] = FIELD_NAMES + tuple(f.name for f in DERIVED_FIELDS)

#: In a field list, every field the output can hold.
ALL = "all"

_BY_NAME = {f.name: f for f in FIELDS}
_OUTPUT_BY_NAME = {f.name: f for f in FIELDS + DERIVED_FIELDS}


def field(name: str) -> Field:
    """The point field called `name`; ValueError naming the known fields otherwise."""
    try:
        return _BY_NAME[name]
    except KeyError:
        raise ValueError(f"unknown field {name!r}; the fields are {', '.join(FIELD_NAMES)}") from None


def output_field(name: str) -> Field:
    """The point or derived field called `name`; ValueError naming every field an output may hold otherwise."""
    try:
        return _OUTPUT_BY_NAME[name]
    except KeyError:
        raise ValueError(f"unknown field {name!r}; the fields are {', '.join(OUTPUT_FIELD_NAMES)}") from None


def point_times(stamp: int, points: npt.NDArray[Any]) -> npt.NDArray[np.int64]:
    """Each point's absolute time, ns since 1970-01-01 UTC: the frame's `stamp` plus the point's ``time_offset``.

    `points` is a structured array with a ``time_offset`` field (a frame's
    :attr:`~kalvix.Frame.points`). Exact in int64 until the year 2262.
    """
    times = points["time_offset"].astype(np.int64)
    times += np.int64(stamp)
    return times


def check_field_names(names: Iterable[str]) -> Tuple[str, ...]:
    """The one rule for a list of fields: at least one; each a point field, a derived field or ``all``; none twice.

    ``all`` stands for every field the output can hold; it is expanded by the
    output's own check (:meth:`kalvix.formats.Format.check_fields`), so it is
    kept here as written.
    """
    chosen = tuple(names)
    if not chosen:
        raise ValueError("no field named; the fields are " + ", ".join(OUTPUT_FIELD_NAMES))
    seen = set()
    for name in chosen:
        if name != ALL:
            output_field(name)
        if name in seen:
            raise ValueError(f"field {name!r} is named twice")
        seen.add(name)
    return chosen


def parse_fields(text: str) -> Tuple[str, ...]:
    """Field names from a comma- or space-separated list, checked by :func:`check_field_names`."""
    return check_field_names(n for n in text.replace(",", " ").split() if n)
