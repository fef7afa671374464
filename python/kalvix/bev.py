"""Bird's-eye pictures of frames: seen from above, x (forward) up the picture, y (left) to the left.

A picture has three parts: a band at the top with the frame's index, time
and points; the scene, fitted to the canvas, with range rings around the
sensor and the sensor's marker pointing forward; and a band at the bottom
with a scale bar and the colour legend. Pictures smaller than
:data:`OVERLAY_MIN_SIZE` pixels are the scene alone.

An animation (:func:`save_gif`) is rendered and written one frame at a
time, so its memory does not grow with its length.
"""

from __future__ import annotations

import datetime
import math
from dataclasses import dataclass
from typing import IO, Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import palette
from .errors import require
from .frames import Frame
from .palette import COLOURINGS, Theme

__all__ = ["COLOURINGS", "Fit", "Picture", "fit", "centred", "frame_times_ms", "save_png", "save_gif"]

#: Pictures at least this wide get the bands with the caption, scale bar and legend.
OVERLAY_MIN_SIZE = 200
#: Colours of the ramp a picture uses: with the background and the grey shades of the text they make up
#: one 256-colour palette, so every frame of an animation shares one colour table.
RAMP_LEVELS = 184
_NICE = (1.0, 2.0, 5.0, 10.0, 20.0, 25.0, 50.0, 100.0, 200.0, 250.0, 500.0, 1000.0, 2000.0, 5000.0)


def _bands(size: int) -> Tuple[int, int, int]:
    """The font size and the heights of the top and bottom bands of a `size` picture."""
    if size < OVERLAY_MIN_SIZE:
        return 0, 0, 0
    font = max(10, round(size / 52))
    return font, round(font * 1.9), round(font * 4.4)


@dataclass(frozen=True)
class Fit:
    """Which part of the ground a `size` × `size` picture shows.

    The scene area runs from row `top` to row `size - bottom`; its centre
    shows the point (`centre_x`, `centre_y`) m, and a pixel spans
    `metres_per_pixel` m.
    """

    size: int
    centre_x: float
    centre_y: float
    metres_per_pixel: float
    top: int = 0
    bottom: int = 0

    @property
    def area_height(self) -> int:
        """Rows of the scene area."""
        return self.size - self.top - self.bottom

    def pixel(self, x: "float | npt.NDArray[np.float64]", y: "float | npt.NDArray[np.float64]"
              ) -> Tuple[Any, Any]:
        """Row and column (fractional) where the ground point (x, y) shows."""
        row = self.top + self.area_height / 2.0 - (x - self.centre_x) / self.metres_per_pixel
        col = self.size / 2.0 - (y - self.centre_y) / self.metres_per_pixel
        return row, col

    def pixels(self, xyz: npt.NDArray[np.float64]
               ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.bool_]]:
        """Row and column of each point, and which points fall in the scene area."""
        with np.errstate(invalid="ignore"):
            row, col = self.pixel(xyz[:, 0], xyz[:, 1])
            row = np.floor(row)
            col = np.floor(col)
            inside = (row >= self.top) & (row < self.size - self.bottom) & (col >= 0) & (col < self.size)
        return np.where(inside, row, 0).astype(np.int64), np.where(inside, col, 0).astype(np.int64), inside

    def reach(self) -> float:
        """The distance from the sensor to the farthest corner of the scene area, m."""
        row, col = self.pixel(0.0, 0.0)
        corners = [(self.top, 0), (self.top, self.size), (self.size - self.bottom, 0),
                   (self.size - self.bottom, self.size)]
        return max(math.hypot(r - row, c - col) for r, c in corners) * self.metres_per_pixel


def fit(xyz: npt.NDArray[np.float64], size: int) -> Fit:
    """The fit that shows the scene of `xyz` (and the sensor) as large as the canvas allows.

    The scene is the box from the 0.5th to the 99.5th percentile of x and of
    y, so a few stray points far out do not shrink it, with the sensor's
    position added and a margin of 4 % around it.
    """
    _, top, bottom = _bands(size)
    area_h = size - top - bottom
    planar = xyz[:, :2]
    planar = planar[np.isfinite(planar).all(axis=1)]
    if planar.shape[0] == 0:
        return centred(10.0, size)
    low = np.minimum(np.percentile(planar, 0.5, axis=0), 0.0)
    high = np.maximum(np.percentile(planar, 99.5, axis=0), 0.0)
    span = np.maximum(high - low, 1.0)
    low, high = low - 0.04 * span, high + 0.04 * span
    span = high - low
    metres_per_pixel = max(float(span[0]) / area_h, float(span[1]) / size)
    centre = (low + high) / 2.0
    return Fit(size, float(centre[0]), float(centre[1]), metres_per_pixel, top, bottom)


def centred(extent: float, size: int) -> Fit:
    """The fit with the sensor at the centre of the scene area and `extent` m to its nearer edges."""
    _, top, bottom = _bands(size)
    return Fit(size, 0.0, 0.0, 2.0 * extent / min(size, size - top - bottom), top, bottom)


def _nice_below(value: float) -> float:
    """The largest of 1, 2, 5, 10, 20, 25, 50, ... m not above `value`; below 1 m a power of ten (0.1 m at
    least)."""
    if value < 1.0:
        return max(0.1, float(10.0 ** math.floor(math.log10(max(value, 1e-3)))))
    return max(n for n in _NICE if n <= value)


def ring_step(reach: float) -> float:
    """The spacing of the range rings: a round distance that gives at most 6 rings up to `reach` m."""
    for step in _NICE:
        if reach / step <= 6:
            return step
    return _NICE[-1] * math.ceil(reach / (6 * _NICE[-1]))


def point_size(inside: int, area_pixels: int) -> int:
    """Pixels across one point: 1 for a dense picture, 2 or 3 as points get sparse, so that a sparse
    frame is not a few faint dots."""
    cover = inside / max(area_pixels, 1)
    if cover >= 0.3:
        return 1
    if cover >= 0.04:
        return 2
    return 3


def _utc(stamp: int) -> str:
    moment = datetime.datetime.fromtimestamp(stamp // 10**9, tz=datetime.timezone.utc)
    return f"{moment:%Y-%m-%d %H:%M:%S}.{(stamp % 10**9) // 10**6:03d} UTC"


class Picture:
    """Draws frames into pictures of one look: one fit, one colouring and value range, one theme.

    `fit` and `limits` left at None are taken from the first frame drawn, and
    kept for the frames after it (one scale for a whole animation).
    `point_px` 0 chooses the point size from the first frame's density.
    """

    def __init__(self, size: int = 800, colouring: str = "height", theme: str = "dark",
                 fit: Optional[Fit] = None, limits: Optional[Tuple[float, float]] = None, point_px: int = 0) -> None:
        palette.check_colouring(colouring)
        if size < 16:
            raise ValueError(f"a picture needs at least 16 pixels, got {size}")
        if point_px < 0:
            raise ValueError(f"the point size must be 0 (chosen) or a number of pixels, got {point_px}")
        self.pil = require("PIL.Image", "bev", "kalvix bev")
        self._draw = require("PIL.ImageDraw", "bev", "kalvix bev")
        self.size = size
        self.colouring = colouring
        self.theme: Theme = palette.theme(theme)
        self.fit = fit
        self.limits = limits
        self.point_px = point_px
        self._font_size, _, _ = _bands(size)
        self._fonts: Dict[int, Any] = {}
        self._palette_image: Any = None

    # -- fonts and the palette -----------------------------------------------------------------------

    def _font(self, scale: float = 1.0) -> Any:
        size = max(8, round(self._font_size * scale))
        if size not in self._fonts:
            fonts = require("PIL.ImageFont", "bev", "kalvix bev")
            try:
                self._fonts[size] = fonts.load_default(size=size)
            except (TypeError, OSError, ImportError):  # a Pillow without FreeType: its one bitmap font
                self._fonts[size] = fonts.load_default()
        return self._fonts[size]

    def _colours(self) -> npt.NDArray[np.float64]:
        t = self.theme
        background = np.array(t.background, dtype=np.float64)
        shades = [np.rint(background + (np.array(c, dtype=np.float64) - background) * w)
                  for c, n in ((t.text, 48), (t.faint, 16)) for w in np.linspace(1.0 / n, 1.0, n)]
        table: npt.NDArray[np.float64] = np.vstack(
            [background[None, :], palette.ramp_colours(RAMP_LEVELS, t).astype(np.float64), np.array(shades)])
        assert len(table) < GifWriter.TRANSPARENT
        return table

    def palette_colours(self) -> npt.NDArray[np.uint8]:
        """The 256 colours every picture of this look is made of: background, ramp, shades of the text and
        of the rings; the entries left over are the background's colour, and no picture uses them."""
        table = self._colours()
        padded = np.vstack([table, np.repeat(table[:1], 256 - len(table), axis=0)])
        result: npt.NDArray[np.uint8] = padded.astype(np.uint8)
        return result

    def palette_image(self) -> Any:
        """A "P" image of the colours pictures use, for quantising pictures to them."""
        if self._palette_image is None:
            image = self.pil.new("P", (1, 1))
            image.putpalette(self._colours().astype(np.uint8).tobytes())
            self._palette_image = image
        return self._palette_image

    # -- drawing -------------------------------------------------------------------------------------

    def values(self, frame: Frame) -> npt.NDArray[np.float64]:
        """What `frame`'s points are coloured by."""
        points = frame.points if palette.needs_fields(self.colouring) else None
        return palette.values_of(self.colouring, frame.xyz, points)

    def draw(self, frame: Frame) -> Any:
        """`frame` as an RGB picture (a PIL image)."""
        xyz = frame.xyz
        values = self.values(frame)
        return self.render(xyz, values, index=frame.index, stamp=frame.stamp)

    def render(self, xyz: npt.NDArray[np.float64], values: npt.NDArray[np.floating[Any]],
               index: Optional[int] = None, stamp: Optional[int] = None) -> Any:
        """Points at `xyz`, coloured by `values`, as an RGB picture (a PIL image); the highest point of a
        pixel shows. `index` and `stamp` go in the caption."""
        if self.fit is None:
            self.fit = fit(xyz, self.size)
        if self.limits is None:
            self.limits = palette.value_range(self.colouring, np.asarray(values, dtype=np.float64))
        f, t = self.fit, self.theme
        image = self.pil.new("RGB", (self.size, self.size), t.background)
        overlays = self._font_size > 0
        if overlays:
            self._rings(image)
        canvas = np.array(image)
        row, col, inside = f.pixels(xyz)
        order = np.argsort(xyz[:, 2][inside], kind="stable")  # later writes win: the highest point is seen
        r, c = row[inside][order], col[inside][order]
        rgb = palette.colours(np.asarray(values, dtype=np.float64)[inside][order], *self.limits, t, RAMP_LEVELS)
        if self.point_px == 0:
            self.point_px = point_size(int(inside.sum()), self.size * f.area_height)
        k = self.point_px
        for dr in range(-(k // 2), k - k // 2):
            for dc in range(-(k // 2), k - k // 2):
                rr, cc = r + dr, c + dc
                keep = (rr >= f.top) & (rr < self.size - f.bottom) & (cc >= 0) & (cc < self.size)
                canvas[rr[keep], cc[keep]] = rgb[keep]
        image = self.pil.fromarray(canvas)
        if overlays:
            self._ring_labels(image)
            self._sensor(image)
            self._caption(image, index, stamp, int(xyz.shape[0]))
            self._scale_bar(image)
            self._legend(image)
        return image

    def _ring_radii(self) -> List[float]:
        assert self.fit is not None
        step = ring_step(self.fit.reach())
        return [step * i for i in range(1, int(self.fit.reach() / step) + 1)]

    def _rings(self, image: Any) -> None:
        f, t = self.fit, self.theme
        assert f is not None
        draw = self._draw.Draw(image)
        row, col = f.pixel(0.0, 0.0)
        for radius_m in self._ring_radii():
            radius = radius_m / f.metres_per_pixel
            draw.ellipse((col - radius, row - radius, col + radius, row + radius), outline=t.faint, width=1)

    def _ring_labels(self, image: Any) -> None:
        # Drawn over the points, on the ring straight ahead, or behind when that is off the scene.
        f, t = self.fit, self.theme
        assert f is not None
        draw = self._draw.Draw(image)
        row, col = f.pixel(0.0, 0.0)
        font = self._font(0.8)
        shade = tuple((a + 2 * b) // 3 for a, b in zip(t.text, t.faint))
        for radius_m in self._ring_radii():
            radius = radius_m / f.metres_per_pixel
            for sign in (-1, 1):
                y = row + sign * radius
                if f.top + self._font_size < y < self.size - f.bottom - self._font_size and 0 <= col < self.size:
                    draw.text((col + 5, y), f"{radius_m:g} m", fill=shade, font=font, anchor="lm",
                              stroke_width=2, stroke_fill=t.background)
                    break

    def _sensor(self, image: Any) -> None:
        f, t = self.fit, self.theme
        assert f is not None
        row, col = f.pixel(0.0, 0.0)
        if not (f.top <= row < self.size - f.bottom and 0 <= col < self.size):
            return
        a = max(4.0, self.size / 110)
        draw = self._draw.Draw(image)
        # A triangle pointing forward (+x, up the picture), outlined so it shows on any point colour.
        draw.polygon([(col, row - 1.8 * a), (col - a, row + a), (col, row + 0.4 * a), (col + a, row + a)],
                     fill=t.text, outline=t.background)

    def _caption(self, image: Any, index: Optional[int], stamp: Optional[int], points: int) -> None:
        f, t = self.fit, self.theme
        assert f is not None
        draw = self._draw.Draw(image)
        draw.rectangle((0, 0, self.size, f.top - 1), fill=t.background)
        parts = []
        if index is not None:
            parts.append(f"frame {index}")
        if stamp is not None:
            parts.append(_utc(stamp))
        font = self._font()
        middle = f.top / 2
        pad = self._font_size * 0.7
        draw.text((pad, middle), "   ".join(parts), fill=t.text, font=font, anchor="lm")
        draw.text((self.size - pad, middle), f"{points:,} points", fill=t.text, font=font, anchor="rm")

    def _scale_bar(self, image: Any) -> None:
        f, t = self.fit, self.theme
        assert f is not None
        draw = self._draw.Draw(image)
        draw.rectangle((0, self.size - f.bottom, self.size, self.size), fill=t.background)
        length_m = _nice_below(0.22 * self.size * f.metres_per_pixel)
        length = length_m / f.metres_per_pixel
        x0 = self._font_size * 0.7
        y = self.size - f.bottom * 0.38
        tick = self._font_size * 0.35
        width = max(2, round(self._font_size / 6))
        draw.line((x0, y, x0 + length, y), fill=t.text, width=width)
        for x in (x0, x0 + length):
            draw.line((x, y - tick, x, y + tick), fill=t.text, width=width)
        draw.text((x0 + length / 2, y - tick - 3), f"{length_m:g} m", fill=t.text, font=self._font(), anchor="mb")

    def _legend(self, image: Any) -> None:
        f, t = self.fit, self.theme
        assert f is not None and self.limits is not None
        draw = self._draw.Draw(image)
        width = round(self.size * 0.34)
        height = max(4, round(self._font_size * 0.75))
        x1 = self.size - round(self._font_size * 0.7)
        x0 = x1 - width
        y0 = round(self.size - f.bottom * 0.58)
        ramp = palette.colours(np.linspace(0.0, 1.0, width), 0.0, 1.0, t, RAMP_LEVELS)
        bar = self.pil.fromarray(np.ascontiguousarray(np.broadcast_to(ramp[None, :, :], (height, width, 3))))
        image.paste(bar, (x0, y0))
        font = self._font()
        small = self._font(0.85)
        low, high = self.limits
        draw.text((x0, y0 - 4), palette.TITLES[self.colouring], fill=t.text, font=font, anchor="lb")
        draw.text((x0, y0 + height + 3), palette.label(self.colouring, low), fill=t.text, font=small, anchor="lt")
        draw.text((x1, y0 + height + 3), palette.label(self.colouring, high), fill=t.text, font=small, anchor="rt")

    def quantised(self, image: Any) -> Any:
        """`image` in the colours of :meth:`palette_colours`, as a "P" image."""
        dither = getattr(getattr(self.pil, "Dither", None), "NONE", 0)
        return image.quantize(palette=self.palette_image(), dither=dither)


def save_png(path: str, image: Any) -> None:
    """Writes a picture (a PIL image) as PNG at exactly `path` (:class:`kalvix.output.Output` publishes it whole)."""
    image.save(path, format="PNG")


def frame_times_ms(stamps: Sequence[int], default_ms: int = 100) -> List[int]:
    """How long to show each frame: the gap to the next one's stamp (the last repeats the one before)."""
    gaps = [max(20, round((b - a) / 1e6)) for a, b in zip(stamps, stamps[1:])]
    if not gaps:
        return [default_ms] * len(stamps)
    return gaps + [gaps[-1]]


class GifWriter:
    """An animated GIF written frame by frame, so that only one frame is held at a time.

    Every frame uses one global table of 256 colours, whose last entry
    (:data:`TRANSPARENT`) no picture uses: after the first frame, each frame
    is stored as the box of pixels that changed, with the unchanged pixels in
    it transparent, which Pillow's GIF encoder compresses to little.
    """

    TRANSPARENT = 255

    def __init__(self, out: IO[bytes], size: Tuple[int, int], colours: npt.NDArray[np.uint8]) -> None:
        if colours.shape != (256, 3):
            raise ValueError("a GIF colour table here has 256 colours")
        self._out = out
        self._size = size
        self._previous: Optional[npt.NDArray[np.uint8]] = None
        self._carry = 0.0  # what rounding the delays to 1/100 s left over, so that it does not add up
        self.frames = 0
        width, height = size
        # Header, logical screen (global table of 256 colours, background 0), the table, and the
        # application extension that loops the animation for ever.
        out.write(b"GIF89a" + _u16(width) + _u16(height) + bytes([0xF7, 0, 0]))
        out.write(colours.astype(np.uint8).tobytes())
        out.write(b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00")

    def add(self, image: Any, duration_ms: float) -> None:
        """Appends a "P" image in the global colours, shown for `duration_ms`."""
        if image.mode != "P" or image.size != self._size:
            raise ValueError(f"frames must be {self._size[0]}x{self._size[1]} 'P' images")
        self._carry += max(2.0, duration_ms / 10.0)
        delay = max(2, int(round(self._carry)))
        self._carry -= delay
        indices = np.asarray(image, dtype=np.uint8)
        if self._previous is None:
            left, top, part, flags = 0, 0, image, 0x04  # kept on screen under the next frame
        else:
            changed = indices != self._previous
            rows, cols = np.nonzero(changed.any(axis=1))[0], np.nonzero(changed.any(axis=0))[0]
            if rows.size == 0:
                rows, cols = np.array([0]), np.array([0])  # a frame of one pixel holds its delay
            top, bottom, left, right = int(rows[0]), int(rows[-1]) + 1, int(cols[0]), int(cols[-1]) + 1
            box = np.where(changed[top:bottom, left:right], indices[top:bottom, left:right], self.TRANSPARENT)
            part = image.crop((left, top, right, bottom))
            part.frombytes(np.ascontiguousarray(box, dtype=np.uint8).tobytes())
            flags = 0x05  # kept on screen, with a transparent colour
        self._previous = indices
        control = b"\x21\xf9\x04" + bytes([flags]) + _u16(min(delay, 65535)) + bytes([self.TRANSPARENT, 0])
        descriptor = b"\x2c" + _u16(left) + _u16(top) + _u16(part.size[0]) + _u16(part.size[1]) + b"\x00"
        self._out.write(control + descriptor + b"\x08" + part.tobytes("gif", "P") + b"\x00")
        self._out.flush()  # in the file now: a long animation's progress is there to see
        self.frames += 1

    def close(self) -> None:
        """Ends the file."""
        self._out.write(b"\x3b")


def _u16(value: int) -> bytes:
    return value.to_bytes(2, "little")


def save_gif(path: str, frames: Iterable[Frame], picture: Picture,
             on_frame: Optional[Callable[[Frame], None]] = None) -> int:
    """Writes `frames` as an animated GIF at exactly `path`, each shown for its time in the recording: the
    gap to the next frame's stamp (the last as long as the one before). Each frame is drawn, compressed and
    written before the next is read (:class:`kalvix.output.Output` publishes the file whole). Returns the
    number of frames; ValueError when there are none."""
    with open(path, "wb") as out:
        writer: Optional[GifWriter] = None
        held: Optional[Tuple[Any, int]] = None  # a drawn frame waits for the next stamp, its duration
        last_gap = 100.0
        for frame in frames:
            image = picture.quantised(picture.draw(frame))
            if writer is None:
                writer = GifWriter(out, image.size, picture.palette_colours())
            if held is not None:
                last_gap = max(20.0, (frame.stamp - held[1]) / 1e6)
                writer.add(held[0], last_gap)
            held = (image, frame.stamp)
            if on_frame is not None:
                on_frame(frame)
        if writer is None or held is None:
            raise ValueError("no frame to animate")
        writer.add(held[0], last_gap)
        writer.close()
        return writer.frames
