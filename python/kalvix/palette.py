"""Colours of points, shared by the bird's-eye pictures and the 3D viewer.

A point is coloured by one of its values (height, intensity, distance,
channel or echo) along a ramp from blue (low) through cyan, green and
yellow to red (high). Each theme has its own ramp: the dark theme's starts
at a bright blue, so the ground, the lowest and most common points of a
frame, stays visible on a dark background; the light theme's is deeper, for
a white one.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Tuple

import numpy as np
import numpy.typing as npt

#: What points can be coloured by.
COLOURINGS: Tuple[str, ...] = ("height", "intensity", "distance", "channel", "echo")

#: The legend's title of each colouring, with its unit.
TITLES: Dict[str, str] = {
    "height": "height, m",
    "intensity": "intensity",
    "distance": "distance, m",
    "channel": "channel",
    "echo": "echo",
}

_WHOLE = ("channel", "echo")  # colourings with whole-number values

RGB = Tuple[int, int, int]


@dataclass(frozen=True)
class Theme:
    """The colours of a picture or a page."""

    name: str
    background: RGB
    text: RGB  #: labels, the scale bar, the sensor marker
    faint: RGB  #: range rings and the grid
    ramp: Tuple[RGB, ...]  #: low to high

    def stops(self) -> npt.NDArray[np.float64]:
        """The ramp as an array of shape (stops, 3)."""
        return np.array(self.ramp, dtype=np.float64)


THEMES: Dict[str, Theme] = {
    "dark": Theme(
        "dark",
        background=(14, 16, 22),
        text=(232, 234, 240),
        faint=(62, 68, 84),
        ramp=((62, 118, 255), (30, 200, 228), (110, 226, 96), (255, 214, 52), (255, 84, 64)),
    ),
    "light": Theme(
        "light",
        background=(250, 250, 248),
        text=(28, 30, 36),
        faint=(196, 198, 206),
        ramp=((28, 58, 178), (0, 128, 152), (44, 150, 52), (206, 140, 0), (204, 34, 34)),
    ),
}


def theme(name: str) -> Theme:
    """The theme called `name`; ValueError for another name."""
    try:
        return THEMES[name]
    except KeyError:
        raise ValueError(f"unknown theme {name!r}; choose {' or '.join(THEMES)}") from None


def check_colouring(colouring: str) -> None:
    """ValueError unless `colouring` is one of :data:`COLOURINGS`."""
    if colouring not in COLOURINGS:
        raise ValueError(f"unknown colouring {colouring!r}; choose one of {', '.join(COLOURINGS)}")


def needs_fields(colouring: str) -> bool:
    """True when the colouring needs point fields beyond the positions."""
    check_colouring(colouring)
    return colouring not in ("height", "distance")


def values_of(colouring: str, xyz: npt.NDArray[np.float64],
              points: "npt.NDArray[np.void] | None" = None) -> npt.NDArray[np.float64]:
    """The value each point is coloured by; `points` is needed where :func:`needs_fields` says so."""
    check_colouring(colouring)
    if colouring == "height":
        return np.asarray(xyz[:, 2], dtype=np.float64)
    if colouring == "distance":
        if points is not None:
            return np.asarray(points["distance"], dtype=np.float64)
        reach: npt.NDArray[np.float64] = np.sqrt(np.einsum("ij,ij->i", xyz, xyz))
        return reach
    if points is None:
        raise ValueError(f"colouring by {colouring} needs the points' fields")
    return np.asarray(points[colouring], dtype=np.float64)


def value_range(colouring: str, values: npt.NDArray[np.floating[Any]]) -> Tuple[float, float]:
    """The values the ramp spans: the 2nd to 98th percentile, so a few outliers do not wash out the
    colours; for channel and echo, their whole range."""
    check_colouring(colouring)
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0, 1.0
    if colouring in _WHOLE:
        low, high = float(finite.min()), float(finite.max())
    else:
        low, high = (float(v) for v in np.percentile(finite, [2, 98]))
    if high <= low:
        low, high = low - 0.5, low + 0.5
    return low, high


def colours(values: npt.NDArray[np.floating[Any]], low: float, high: float,
            scheme: Theme = THEMES["dark"], levels: int = 0) -> npt.NDArray[np.uint8]:
    """RGB colours of `values` along the ramp of `scheme`: `low` and below the first, `high` and above the last.

    `levels` > 1 rounds to that many evenly spaced colours (those of :func:`ramp_colours`), so that a
    picture holds only the colours of a fixed palette; 0 keeps them continuous.
    """
    stops = scheme.stops()
    span = high - low if high > low else 1.0
    with np.errstate(invalid="ignore"):
        t = np.clip((np.asarray(values, dtype=np.float64) - low) / span, 0.0, 1.0)
    t = np.where(np.isfinite(t), t, 0.0)
    if levels > 1:
        t = np.rint(t * (levels - 1)) / (levels - 1)
    t = t * (len(stops) - 1)
    i = np.minimum(t.astype(np.int64), len(stops) - 2)
    w = (t - i)[:, None]
    rgb: npt.NDArray[np.uint8] = np.rint(stops[i] * (1 - w) + stops[i + 1] * w).astype(np.uint8)
    return rgb


def ramp_colours(levels: int, scheme: Theme = THEMES["dark"]) -> npt.NDArray[np.uint8]:
    """The `levels` colours from low to high that :func:`colours` gives with that many levels."""
    return colours(np.linspace(0.0, 1.0, levels), 0.0, 1.0, scheme, levels)


def label(colouring: str, value: float) -> str:
    """A value as the legend shows it: whole numbers for channel, echo and intensity, else 2 significant
    decimals at most."""
    if colouring in _WHOLE or colouring == "intensity" or abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"
