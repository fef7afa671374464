"""The fields of a point, their types and units.

Every frame's :attr:`kalvix.Frame.points` is a numpy structured array with
these fields, in this order. Each holds exactly the value the device library
delivers (the module narrows intensity, distance, azimuth and elevation to
single precision; x, y and z keep double precision), so nothing is lost by
the narrower types.
"""

from __future__ import annotations

from typing import Iterable, NamedTuple, Tuple

import numpy as np


class Field(NamedTuple):
    """One field of a point."""

    name: str
    dtype: str
    unit: str
    description: str
    column: int  # its column in the 14 columns of _kalvix.Array2DPointXYZALL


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

_BY_NAME = {f.name: f for f in FIELDS}


def field(name: str) -> Field:
    """The field called `name`; ValueError naming the known fields otherwise."""
    try:
        return _BY_NAME[name]
    except KeyError:
        raise ValueError(f"unknown field {name!r}; the fields are {', '.join(FIELD_NAMES)}") from None


def check_field_names(names: Iterable[str]) -> Tuple[str, ...]:
    """The one rule for a list of fields: at least one, each known, none twice."""
    chosen = tuple(names)
    if not chosen:
        raise ValueError("no field named; the fields are " + ", ".join(FIELD_NAMES))
    seen = set()
    for name in chosen:
        field(name)
        if name in seen:
            raise ValueError(f"field {name!r} is named twice")
        seen.add(name)
    return chosen


def parse_fields(text: str) -> Tuple[str, ...]:
    """Field names from a comma- or space-separated list, checked by :func:`check_field_names`."""
    return check_field_names(n for n in text.replace(",", " ").split() if n)
