"""Bird's-eye pictures of frames: seen from above, x up the picture, y to the left."""

from __future__ import annotations

from typing import Any, List, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from .errors import require
from .writers import atomic_path

COLOURINGS: Tuple[str, ...] = ("height", "intensity")

# A perceptually ordered ramp from deep blue through green to yellow, for
# low to high values.
_RAMP = np.array(
    [(68, 1, 84), (59, 82, 139), (33, 145, 140), (94, 201, 98), (253, 231, 37)], dtype=np.float64
)
_BACKGROUND = (0, 0, 0)


def colours(values: npt.NDArray[np.floating[Any]], low: float, high: float) -> npt.NDArray[np.uint8]:
    """RGB colours of `values` along the ramp, `low` and below the first, `high` and above the last."""
    span = high - low if high > low else 1.0
    t = np.clip((values - low) / span, 0.0, 1.0) * (len(_RAMP) - 1)
    i = np.minimum(t.astype(np.int64), len(_RAMP) - 2)
    w = (t - i)[:, None]
    rgb: npt.NDArray[np.uint8] = np.rint(_RAMP[i] * (1 - w) + _RAMP[i + 1] * w).astype(np.uint8)
    return rgb


def value_range(values: npt.NDArray[np.floating[Any]]) -> Tuple[float, float]:
    """The 2nd to 98th percentile of `values`, so a few outliers do not wash out the picture."""
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0, 1.0
    low, high = np.percentile(finite, [2, 98])
    return float(low), float(high)


def auto_extent(xyz: npt.NDArray[np.float64]) -> float:
    """Half the width of the square shown, in m: the 98th percentile of the distance, rounded up to 5 m."""
    planar = np.abs(xyz[:, :2])
    planar = planar[np.isfinite(planar).all(axis=1)]
    if planar.shape[0] == 0:
        return 10.0
    reach = float(np.percentile(planar.max(axis=1), 98))
    return max(5.0, 5.0 * float(np.ceil(reach / 5.0)))


def pixels(xyz: npt.NDArray[np.float64], size: int,
           extent: float) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.bool_]]:
    """Row and column of each point in a `size` square showing ±`extent` m, and which points fall inside."""
    scale = size / (2.0 * extent)
    with np.errstate(invalid="ignore"):
        row = np.floor((extent - xyz[:, 0]) * scale)
        col = np.floor((extent - xyz[:, 1]) * scale)
        inside = (row >= 0) & (row < size) & (col >= 0) & (col < size)
    return np.where(inside, row, 0).astype(np.int64), np.where(inside, col, 0).astype(np.int64), inside


def render(xyz: npt.NDArray[np.float64], values: npt.NDArray[np.floating[Any]], size: int, extent: float,
           value_limits: Tuple[float, float]) -> npt.NDArray[np.uint8]:
    """A `size` × `size` RGB picture of the points, coloured by `values`; the highest point of a pixel shows."""
    image = np.zeros((size, size, 3), dtype=np.uint8)
    image[:, :] = _BACKGROUND
    row, col, inside = pixels(xyz, size, extent)
    order = np.argsort(xyz[:, 2][inside], kind="stable")  # later writes win: the highest point is seen
    r, c = row[inside][order], col[inside][order]
    image[r, c] = colours(values[inside][order], *value_limits)
    return image


def values_of(points: npt.NDArray[np.void], colouring: str) -> npt.NDArray[np.float64]:
    """The value each point is coloured by."""
    if colouring not in COLOURINGS:
        raise ValueError(f"unknown colouring {colouring!r}; choose {' or '.join(COLOURINGS)}")
    column = points["z"] if colouring == "height" else points["intensity"]
    result: npt.NDArray[np.float64] = np.asarray(column, dtype=np.float64)
    return result


def save_png(path: str, image: npt.NDArray[np.uint8]) -> None:
    """Writes a picture as PNG, atomically."""
    pil = require("PIL.Image", "bev", "kalvix bev")
    with atomic_path(path) as temporary:
        pil.fromarray(image).save(temporary, format="PNG")


def save_gif(path: str, images: Sequence[npt.NDArray[np.uint8]], frame_ms: Sequence[int]) -> None:
    """Writes pictures as an animated GIF, each shown for its time in ms, atomically."""
    pil = require("PIL.Image", "bev", "kalvix bev")
    frames: List[Any] = [pil.fromarray(image) for image in images]
    with atomic_path(path) as temporary:
        frames[0].save(temporary, format="GIF", save_all=True, append_images=frames[1:],
                       duration=list(frame_ms), loop=0)


def frame_times_ms(stamps: Sequence[int], default_ms: int = 100) -> List[int]:
    """How long to show each frame: the gap to the next one's stamp (the last repeats the one before)."""
    gaps = [max(20, round((b - a) / 1e6)) for a, b in zip(stamps, stamps[1:])]
    if not gaps:
        return [default_ms] * len(stamps)
    return gaps + [gaps[-1]]

