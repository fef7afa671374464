"""A 3D viewer of frames in the browser: recordings, live sensors and a program's own frames.

The page is viser's WebGL client, served by this process (``kalvix[view]``).
The process keeps the frames and the controls; the page draws what it is
sent. By default the server listens on 127.0.0.1 and a free port, so only
this machine can open the page, and the page loads nothing from elsewhere.

    import kalvix
    viewer = kalvix.view("drive.pcap")      # a recording, with a frame slider and playback
    viewer = kalvix.view("127.1.1.1", host="127.0.0.1")   # a live sensor, followed
    viewer = kalvix.view()                  # empty: draw your own frames
    viewer.show(frame)
    viewer.wait()                           # until viewer.close(), or the page closes (end_when_page_closes)

Large frames are decimated for display only, to at most `max_points`
points on the page, and the page says so; frames themselves are untouched.
"""

from __future__ import annotations

import bisect
import contextlib
import errno
import html
import io
import ipaddress
import math
import os
import socket
import sys
import threading
import time
import webbrowser
from collections import deque
from dataclasses import dataclass
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import bev, palette, settings
from .errors import require
from .frames import Frame
from .live import LiveSensor
from .recording import Recording
from .selection import Selection
from .sources import open as open_source

__all__ = ["Viewer", "view", "RATES", "DEFAULT_MAX_POINTS"]

#: Frames of a recording or a list to show: all (None), a slice or range of indices, the indices themselves, or a
#: :class:`kalvix.Selection` (a frame range or a time window).
FrameChoice = Union[None, slice, Sequence[int], Selection]

#: The play rates of a recording: a multiple of the recorded rate, or 0, as fast as frames are drawn.
RATES: Tuple[Tuple[str, float], ...] = (
    ("×0.25", 0.25), ("×0.5", 0.5), ("×1", 1.0), ("×2", 2.0), ("×4", 4.0), ("×8", 8.0), ("as fast as it draws", 0.0),
)
#: Points on the page at most; larger frames (or the frames accumulated) are decimated for display.
DEFAULT_MAX_POINTS = 150_000
#: Frames drawn together at most.
MOST_ACCUMULATED = 20
#: After the last page closed, the time a page has to come back (a reload) before the viewer ends, s: a page
#: counts once it drew its first view.
PAGE_GRACE = 2.0
# The fields a layer keeps for colouring it again, narrowed as the page draws them.
_LAYER_FIELDS = np.dtype([("intensity", "f4"), ("distance", "f4"), ("channel", "i4"), ("echo", "i4")])


def decimation(count: int, budget: int) -> int:
    """The stride of the points drawn of `count` points: 1 (all) within `budget`, else the smallest step that
    leaves at most `budget`."""
    if budget < 1:
        raise ValueError(f"the display budget must be at least 1 point, got {budget}")
    return max(1, math.ceil(count / budget))


def _utc(stamp: int) -> str:
    return bev._utc(stamp)


def url_for(host: str, port: int) -> str:
    """The address to open in a browser for a server bound to `host`: an unspecified address (0.0.0.0, ::)
    becomes this machine's name."""
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return f"http://{host}:{port}/"
    if address.is_unspecified:
        return f"http://{socket.gethostname()}:{port}/"
    return f"http://[{host}]:{port}/" if address.version == 6 else f"http://{host}:{port}/"


def is_loopback(host: str) -> bool:
    """True when `host` is a loopback address or localhost: a server there is reachable from this machine only."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _check_bind(bind: str, port: int) -> None:
    """OSError unless a server can listen on `bind` and `port` (0: any): viser itself would try other ports, or
    never start on an address that is not this machine's."""
    try:
        found = socket.getaddrinfo(bind, port, type=socket.SOCK_STREAM)
    except socket.gaierror as e:
        raise OSError(errno.EADDRNOTAVAIL, f"cannot serve on {bind}: {e.strerror}") from None
    for family, kind, protocol, _, address in found:
        with socket.socket(family, kind, protocol) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(address)
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    raise OSError(e.errno, f"port {port} on {bind} is in use") from None
                raise OSError(e.errno, f"cannot serve on {bind}: {e.strerror}") from None


def _can_open_browser() -> bool:
    # A graphical session only: without one, Python's webbrowser falls back to a text browser that would
    # take over the terminal.
    if sys.platform in ("darwin", "win32"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


@dataclass
class _Layer:
    """One frame as the page draws it: decimated positions and the fields to colour them by."""

    xyz: npt.NDArray[np.float32]
    fields: Optional[npt.NDArray[np.void]]
    colours: Optional[npt.NDArray[np.uint8]] = None  #: given by the caller, kept whatever the colouring
    handle: Any = None


@dataclass
class Shown:
    """What the page shows of the newest frame drawn."""

    points: int = 0  #: points of the frame
    drawn: int = 0  #: points of it on the page
    stride: int = 1  #: 1 in `stride` points drawn
    index: Optional[int] = None
    stamp: Optional[int] = None
    complete: Optional[bool] = None


class _Scene:
    """The 3D scene: the point layers of the accumulated frames, the guides, the camera."""

    def __init__(self, server: Any, theme: palette.Theme, colouring: str, point_size: float, max_points: int,
                 accumulate: int) -> None:
        self.server = server
        self.theme = theme
        self.colouring = colouring
        self.point_size = point_size
        self.max_points = max_points
        self.accumulate = accumulate
        self.limits: Dict[str, Tuple[float, float]] = {}
        self.layers: Deque[_Layer] = deque()
        self.shown = Shown()
        self.lock = threading.RLock()
        self.guides_placed = False
        self.home: Tuple[Tuple[float, float, float], Tuple[float, float, float]] = ((-30.0, -12.0, 22.0),
                                                                                     (8.0, 0.0, 0.0))
        self.on_colours: Optional[Callable[[], None]] = None
        self._counter = 0
        self.guides: List[Any] = []
        self.axes: Any = server.scene.add_frame("/sensor", axes_length=1.5, axes_radius=0.04)

    # -- frames -----------------------------------------------------------------------------------------

    def layer_of(self, xyz: npt.NDArray[np.float64], points: Optional[npt.NDArray[np.void]], stride: int) -> _Layer:
        picked = np.ascontiguousarray(xyz[::stride], dtype=np.float32)
        fields = None
        if points is not None:
            fields = np.empty(picked.shape[0], dtype=_LAYER_FIELDS)
            for name in _LAYER_FIELDS.names or ():
                fields[name] = points[name][::stride]
        return _Layer(picked, fields)

    def values(self, layer: _Layer, colouring: str) -> npt.NDArray[np.float64]:
        if colouring != "height" and layer.fields is None:
            if colouring == "distance":
                return palette.values_of("distance", layer.xyz.astype(np.float64))
            colouring = "height"  # positions alone: nothing else to colour by
        if colouring == "height":
            return np.asarray(layer.xyz[:, 2], dtype=np.float64)
        assert layer.fields is not None
        return np.asarray(layer.fields[colouring], dtype=np.float64)

    def colours_of(self, layer: _Layer) -> npt.NDArray[np.uint8]:
        if layer.colours is not None:
            return layer.colours
        values = self.values(layer, self.colouring)
        if self.colouring not in self.limits:
            self.limits[self.colouring] = palette.value_range(self.colouring, values)
            if self.on_colours is not None:
                self.on_colours()
        return palette.colours(values, *self.limits[self.colouring], self.theme)

    def draw(self, xyz: npt.NDArray[np.float64], points: Optional[npt.NDArray[np.void]],
             colours: Optional[npt.NDArray[np.uint8]], shown: Shown) -> None:
        """Draws a frame as the newest layer; the oldest leaves when more than `accumulate` are shown."""
        with self.lock:
            budget = max(1, self.max_points // self.accumulate)
            stride = decimation(int(xyz.shape[0]), budget)
            layer = self.layer_of(xyz, points, stride)
            if colours is not None:
                layer.colours = np.ascontiguousarray(colours[::stride])
            rgb = self.colours_of(layer)
            if not self.guides_placed and xyz.shape[0]:
                self.place_guides(xyz)
            shown.stride, shown.drawn = stride, int(layer.xyz.shape[0])
            self.shown = shown
            with self.server.atomic():
                if len(self.layers) >= self.accumulate:
                    layer.handle = self.layers.popleft().handle  # the oldest layer's cloud takes the new points
                if layer.handle is None:
                    self._counter += 1
                    layer.handle = self.server.scene.add_point_cloud(
                        f"/points/{self._counter}", layer.xyz, np.ascontiguousarray(rgb), point_size=self.point_size,
                        point_shape="square", precision="float32", point_shading="flat")
                else:
                    layer.handle.points = layer.xyz
                    layer.handle.colors = np.ascontiguousarray(rgb)
                self.layers.append(layer)

    def set_accumulate(self, count: int) -> None:
        with self.lock:
            self.accumulate = max(1, min(MOST_ACCUMULATED, count))
            with self.server.atomic():
                while len(self.layers) > self.accumulate:
                    extra = self.layers.popleft()
                    if extra.handle is not None:
                        extra.handle.remove()

    def recolour(self) -> None:
        with self.lock, self.server.atomic():
            for layer in self.layers:
                if layer.handle is not None:
                    layer.handle.colors = self.colours_of(layer)

    def set_colouring(self, colouring: str) -> None:
        palette.check_colouring(colouring)
        with self.lock:
            self.colouring = colouring
            self.recolour()

    def fit_colours(self) -> None:
        """Fits the colour range to the newest frame's values."""
        with self.lock:
            if self.layers:
                self.limits[self.colouring] = palette.value_range(
                    self.colouring, self.values(self.layers[-1], self.colouring))
            self.recolour()
            if self.on_colours is not None:
                self.on_colours()

    def set_point_size(self, size: float) -> None:
        with self.lock, self.server.atomic():
            self.point_size = size
            for layer in self.layers:
                if layer.handle is not None:
                    layer.handle.point_size = size

    def clear(self) -> None:
        with self.lock, self.server.atomic():
            while self.layers:
                layer = self.layers.popleft()
                if layer.handle is not None:
                    layer.handle.remove()

    # -- guides and camera -------------------------------------------------------------------------------

    def place_guides(self, xyz: npt.NDArray[np.float64]) -> None:
        """A grid and range rings on the ground, sized to the first frame's scene, and the camera's home."""
        finite = xyz[np.isfinite(xyz).all(axis=1)]
        if finite.shape[0] == 0:
            return
        self.guides_placed = True
        reach = max(5.0, float(np.percentile(np.hypot(finite[:, 0], finite[:, 1]), 95)))
        ground = min(0.0, float(np.percentile(finite[:, 2], 5)))
        step = bev.ring_step(reach)
        rings = int(math.ceil(reach / step))
        faint, text = self.theme.faint, self.theme.text
        scene = self.server.scene
        grid = scene.add_grid("/guides/grid", width=2 * rings * step, height=2 * rings * step, plane="xy",
                              cell_size=step / 5, section_size=step, cell_color=faint,
                              section_color=faint,
                              position=(0.0, 0.0, ground), fade_distance=6 * rings * step)
        angles = np.linspace(0.0, 2 * np.pi, 129)
        segments = []
        for i in range(1, rings + 1):
            r = i * step
            ring = np.stack([r * np.cos(angles), r * np.sin(angles), np.full_like(angles, ground)], axis=1)
            segments.append(np.stack([ring[:-1], ring[1:]], axis=1))
        lines = scene.add_line_segments("/guides/rings", np.concatenate(segments).astype(np.float32),
                                        tuple((2 * a + b) // 3 for a, b in zip(faint, text)), thickness=1.0,
                                        thickness_units="screen")
        labels = [scene.add_label(f"/guides/ring-{i}", f"{i * step:g} m", position=(i * step, 0.0, ground),
                                  anchor="bottom-left", font_screen_scale=0.8) for i in range(1, rings + 1)]
        self.guides = [grid, lines, *labels]
        self.axes.axes_length = max(1.5, reach / 12)
        self.axes.axes_radius = self.axes.axes_length / 40
        self.home = ((-0.75 * reach, -0.35 * reach, 0.55 * reach + ground), (0.15 * reach, 0.0, ground))
        self.server.initial_camera.position = self.home[0]
        self.server.initial_camera.look_at = self.home[1]
        self.server.initial_camera.up = (0.0, 0.0, 1.0)
        self.reset_view()

    def show_guides(self, visible: bool) -> None:
        for guide in self.guides:
            guide.visible = visible

    def reset_view(self) -> None:
        """Every page's camera back to the view from behind and above the sensor."""
        position, look_at = self.home
        for client in self.server.get_clients().values():
            with client.atomic():
                client.camera.up_direction = (0.0, 0.0, 1.0)
                client.camera.position = position
                client.camera.look_at = look_at

    def legend(self) -> str:
        """The colour legend as HTML: the ramp, its title with the unit, and the value range."""
        stops = ", ".join(f"rgb{tuple(c)} {100 * i / (len(self.theme.ramp) - 1):.0f}%"
                          for i, c in enumerate(self.theme.ramp))
        low, high = self.limits.get(self.colouring, (float("nan"), float("nan")))
        values = ("…", "…") if math.isnan(low) else (palette.label(self.colouring, low),
                                                      palette.label(self.colouring, high))
        return (
            '<div style="font-size:0.8em;padding:0 0.2em">'
            f'<div>{html.escape(palette.TITLES[self.colouring])}</div>'
            '<div class="kalvix-legend" style="height:0.8em;border-radius:2px;'
            f'background:linear-gradient(to right, {stops})"></div>'
            '<div style="display:flex;justify-content:space-between">'
            f'<span>{html.escape(values[0])}</span><span>{html.escape(values[1])}</span></div></div>'
        )


class _Frames:
    """The frames a player steps through: positions 0 to count - 1."""

    def __init__(self, count: int, stamps: Sequence[int], numbers: Sequence[int], get: Callable[[int], Frame]) -> None:
        self.count = count
        self.stamps = list(stamps)
        self.numbers = list(numbers)  # the frame index shown for each position
        self.get = get

    @staticmethod
    def of_recording(rec: Recording, indices: "FrameChoice") -> "_Frames":
        chosen: Sequence[int]
        if indices is None:
            chosen = range(len(rec))
        elif isinstance(indices, slice):
            chosen = range(len(rec))[indices]
        elif isinstance(indices, Selection):
            chosen = rec.select(indices)
        else:
            chosen = indices
        if any(b <= a for a, b in zip(chosen, chosen[1:])):
            raise ValueError("a viewer plays frames forwards: choose frames in increasing order (a positive step)")
        stamps = rec.stamps
        return _Frames(len(chosen), [stamps[i] for i in chosen], list(chosen), lambda pos: rec[chosen[pos]])

    @staticmethod
    def of_list(frames: Sequence[Frame]) -> "_Frames":
        return _Frames(len(frames), [f.stamp for f in frames],
                       [f.index if f.index is not None else i for i, f in enumerate(frames)], lambda pos: frames[pos])


class _LiveCounts:
    """What the page reports of a stream of frames."""

    def __init__(self) -> None:
        self.received = 0
        self.skipped = 0  #: frames the sensor counted between two received ones
        self.incomplete = 0  #: frames whose points miss a datagram index below their highest
        self.points = 0
        self.stamp: Optional[int] = None
        self.timeouts = 0
        self._stamps: Deque[int] = deque(maxlen=21)
        self._counter: Optional[int] = None

    def add(self, frame: Frame, points: Optional[npt.NDArray[np.void]]) -> None:
        self.received += 1
        self.points = len(frame)
        self.stamp = frame.stamp
        self._stamps.append(frame.stamp)
        if points is not None and points.shape[0]:
            counter = int(points["frame_counter"][0])
            if self._counter is not None:
                self.skipped += max(0, ((counter - self._counter) % 2**32) - 1)
            self._counter = counter
            seen = np.bincount(points["packet_index"])
            if (seen == 0).any():
                self.incomplete += 1

    @property
    def rate(self) -> Optional[float]:
        """Frames per second by the sensor's stamps of the last frames received."""
        if len(self._stamps) < 2 or self._stamps[-1] <= self._stamps[0]:
            return None
        return (len(self._stamps) - 1) / ((self._stamps[-1] - self._stamps[0]) / 1e9)


class Viewer:
    """A viewer's server and its page: the handle :func:`view` returns.

    :meth:`show` draws a frame; a recording or a stream given to :func:`view`
    is played by a thread of the viewer. Every method may be called from any
    thread. :meth:`close` (or leaving a ``with`` block) stops the server and
    whatever it plays.
    """

    def __init__(self, *, bind: str = "127.0.0.1", port: int = 0, colouring: str = "height",
                 point_size: float = 0.05, max_points: int = DEFAULT_MAX_POINTS, accumulate: int = 1,
                 theme: str = "dark", title: str = "kalvix", end_when_page_closes: bool = False) -> None:
        palette.check_colouring(colouring)
        scheme = palette.theme(theme)
        port = settings.port(port, "port", 0)  # the one check of a port (0: a free one)
        if max_points < 1:
            raise ValueError(f"max_points must be at least 1, got {max_points}")
        if not 1 <= accumulate <= MOST_ACCUMULATED:
            raise ValueError(f"accumulate must be 1 to {MOST_ACCUMULATED} frames, got {accumulate}")
        if not (point_size > 0 and math.isfinite(point_size)):
            raise ValueError(f"point_size must be a size > 0 m, got {point_size}")
        viser = require("viser", "view", "the viewer")
        _check_bind(bind, port)
        with _quiet():
            server = viser.ViserServer(host=bind, port=port, label=title, verbose=False)
        if port and int(server.get_port()) != port:
            # viser moves on to the next free port; a port asked for by name is that port or none.
            _stop(server)
            raise OSError(errno.EADDRINUSE, f"port {port} on {bind} is in use")
        self._server = server
        self._bind = bind
        self._closed = threading.Event()
        self._threads: List[threading.Thread] = []
        self._owned: List[Any] = []  # sources the viewer opened, closed with it
        self._end_when_page_closes = end_when_page_closes
        self._stopped = False
        self._status_text = ""
        self._playback: Optional["_Player"] = None
        self._follower: Optional["_Follower"] = None
        try:
            server.gui.configure_theme(dark_mode=scheme.name == "dark", show_logo=False, show_share_button=False,
                                       brand_color=scheme.ramp[0])
            server.scene.set_up_direction("+z")
            self._scene = _Scene(server, scheme, colouring, point_size, max_points, accumulate)
            self._build_panel()
            server.on_client_disconnect(self._page_closed)
        except BaseException:
            _stop(server)
            raise

    # -- the panel ----------------------------------------------------------------------------------------

    def _build_panel(self) -> None:
        gui = self._server.gui
        self._status = gui.add_markdown("waiting for a frame")
        self._note = gui.add_markdown("", visible=False)
        self._playback_folder = gui.add_folder("Playback", visible=False)
        with self._playback_folder:
            self._slider = gui.add_slider("frame", 0, 1, 1, 0, disabled=True)
            self._steps = gui.add_button_group("step", ("◀ back", "forward ▶"))
            self._play = gui.add_button("play")
            self._rate = gui.add_dropdown("rate", [label for label, _ in RATES], initial_value="×1")
            self._loop = gui.add_checkbox("loop", True)
        self._live_folder = gui.add_folder("Live", visible=False)
        with self._live_folder:
            self._pause = gui.add_button("pause")
        with gui.add_folder("Points"):
            self._colouring = gui.add_dropdown("colour by", list(palette.COLOURINGS),
                                               initial_value=self._scene.colouring)
            self._legend = gui.add_html(self._scene.legend())
            self._fit = gui.add_button("fit colours to this frame")
            self._size = gui.add_slider("point size, cm", 1, 30, 1,
                                        min(30, max(1, int(round(self._scene.point_size * 100)))))
            self._accumulate = gui.add_slider("frames drawn", 1, MOST_ACCUMULATED, 1, self._scene.accumulate)
        with gui.add_folder("Scene"):
            self._guides = gui.add_checkbox("grid and range rings", True)
            self._axes = gui.add_checkbox("sensor axes", True)
            self._reset = gui.add_button("reset view")

        def on_legend() -> None:
            self._legend.content = self._scene.legend()

        self._scene.on_colours = on_legend

        @_on(self._colouring.on_update)
        def _(event: Any) -> None:
            self._scene.set_colouring(str(self._colouring.value))
            on_legend()

        @_on(self._fit.on_click)
        def _(event: Any) -> None:
            self._scene.fit_colours()

        @_on(self._size.on_update)
        def _(event: Any) -> None:
            self._scene.set_point_size(float(self._size.value) / 100.0)

        @_on(self._accumulate.on_update)
        def _(event: Any) -> None:
            self._scene.set_accumulate(int(self._accumulate.value))
            if self._playback is not None:
                self._playback.refill()
            self._refresh()

        @_on(self._guides.on_update)
        def _(event: Any) -> None:
            self._scene.show_guides(bool(self._guides.value))

        @_on(self._axes.on_update)
        def _(event: Any) -> None:
            self._scene.axes.visible = bool(self._axes.value)

        @_on(self._reset.on_click)
        def _(event: Any) -> None:
            self._scene.reset_view()

    def _set_status(self, text: str, note: str = "") -> None:
        if text != self._status_text:
            self._status_text = text
            self._status.content = text
        if note != self._note.content:
            self._note.content = note
            self._note.visible = bool(note)

    def _decimation_note(self) -> str:
        shown = self._scene.shown
        if shown.stride <= 1:
            return ""
        return (f"showing {shown.drawn:,} of {shown.points:,} points (1 in {shown.stride}): "
                "decimated for display")

    def _refresh(self) -> None:
        """The status block again, from what is shown."""
        if self._playback is not None:
            self._playback.report()
        elif self._follower is not None:
            self._follower.report()
        else:
            shown = self._scene.shown
            parts = []
            if shown.index is not None:
                parts.append(f"**frame {shown.index}**")
            if shown.stamp is not None:
                parts.append(_utc(shown.stamp))
            parts.append(f"{shown.points:,} points")
            self._set_status(" · ".join(parts), self._decimation_note())

    # -- pages --------------------------------------------------------------------------------------------

    def _page_closed(self, client: Any) -> None:
        if not self._end_when_page_closes:
            return

        def check() -> None:
            if self._closed.wait(PAGE_GRACE):
                return
            if not self._server.get_clients():
                self._closed.set()

        threading.Thread(target=check, name="kalvix-view-page", daemon=True).start()

    # -- the public interface -----------------------------------------------------------------------------

    @property
    def address(self) -> Tuple[str, int]:
        """The address and port the server listens on."""
        return self._bind, int(self._server.get_port())

    @property
    def url(self) -> str:
        """The page's address."""
        return url_for(*self.address)

    @property
    def closed(self) -> bool:
        """True once the viewer ended: :meth:`close`, or the page closed where the viewer ends with it."""
        return self._closed.is_set()

    @property
    def shown(self) -> Shown:
        """What the page shows of the newest frame drawn."""
        return self._scene.shown

    def show(self, frame: Union[Frame, npt.NDArray[Any]], colours: Optional[npt.NDArray[np.uint8]] = None) -> None:
        """Draws a frame: a :class:`kalvix.Frame`, an (N, 3) array of positions in m, or a structured array
        with fields x, y, z (and any of the point fields). `colours`, (N, 3) uint8 RGB, colour the points as
        given instead of by the viewer's colouring."""
        xyz, points, info = _frame_parts(frame)
        if colours is not None:
            colours = np.asarray(colours)
            if colours.shape != (xyz.shape[0], 3):
                raise ValueError(f"colours must have shape ({xyz.shape[0]}, 3), got {colours.shape}")
            colours = colours.astype(np.uint8, copy=False)
        self._scene.draw(xyz, points, colours, info)
        self._refresh()

    def open_page(self) -> bool:
        """Opens the page in the browser when this session has one (a graphical desktop); False otherwise."""
        if not _can_open_browser():
            return False
        threading.Thread(target=webbrowser.open, args=(self.url,), name="kalvix-view-browser", daemon=True).start()
        return True

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Blocks until the viewer ends, or `timeout` seconds passed; True when it ended. Ctrl-C interrupts it."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._closed.is_set():
            left = 0.25 if deadline is None else min(0.25, deadline - time.monotonic())
            if left <= 0:
                return False
            self._closed.wait(left)
        return True

    def close(self) -> None:
        """Stops playing, closes the sources the viewer opened, and stops the server."""
        first = not self._stopped
        self._stopped = True
        self._closed.set()
        if not first:
            return
        others = [t for t in self._threads if t is not threading.current_thread()]
        if self._playback is not None:
            # A recording's player stops between two frames (it looks at least every 0.25 s) before its
            # recording closes, so that no read is under way on the device as it stops.
            with self._playback.wake:
                self._playback.wake.notify_all()
            for thread in others:
                thread.join(timeout=2.0)
        for source in self._owned:
            source.close()  # ends a live iteration in progress at once
        for thread in others:
            thread.join(timeout=5.0)
        _stop(self._server)

    def __enter__(self) -> "Viewer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kalvix.Viewer {self.url}{' closed' if self.closed else ''}>"

    # -- playing ------------------------------------------------------------------------------------------

    def play(self, source: Any, *, frames: FrameChoice = None, owned: bool = False, label: str = "") -> None:
        """Plays `source` on the page: a Recording (frame slider and playback), a LiveSensor or any iterable
        of frames (followed), or a sequence of frames (stepped like a recording)."""
        if self._playback is not None or self._follower is not None:
            raise RuntimeError("this viewer already plays a source")
        if owned:
            self._owned.append(source)
        if isinstance(source, Recording):
            self._start(_Player(self, _Frames.of_recording(source, frames)))
        elif isinstance(source, (list, tuple)):
            if isinstance(frames, Selection):
                raise ValueError("a Selection chooses frames of a recording; pick a list's frames by index")
            if frames is not None:
                source = list(source[frames]) if isinstance(frames, slice) else [source[i] for i in frames]
            self._start(_Player(self, _Frames.of_list(source)))
        else:
            if frames is not None:
                raise ValueError("frames= chooses frames of a recording or a list; a stream has no frame numbers")
            self._start(_Follower(self, source, live=isinstance(source, LiveSensor), label=label))

    def _start(self, runner: Union["_Player", "_Follower"]) -> None:
        if isinstance(runner, _Player):
            self._playback = runner
        else:
            self._follower = runner
        thread = threading.Thread(target=runner.run, name="kalvix-view-player", daemon=True)
        self._threads.append(thread)
        thread.start()


def _on(register: Any) -> Callable[[Callable[[Any], None]], Callable[[Any], None]]:
    """A viser handle's `on_update` or `on_click` as a decorator of typed callbacks."""
    def decorate(callback: Callable[[Any], None]) -> Callable[[Any], None]:
        register(callback)
        return callback
    return decorate


@contextlib.contextmanager
def _quiet() -> Iterator[None]:
    # viser prints a banner when its server starts and a line when it stops, whatever its `verbose`; the
    # viewer tells its address itself. Standard output is the process's: this is brief, at start and stop.
    with contextlib.redirect_stdout(io.StringIO()):
        yield


def _stop(server: Any, wait: float = 1.0) -> None:
    # viser's stop closes the listening socket at once, then waits for every connection's handler; a
    # connection a browser opened ahead of need and never used holds that wait for up to 10 s. The viewer
    # waits `wait` s at most: the server's threads finish by themselves, and do not hold the process.
    done = threading.Event()

    def run() -> None:
        try:
            server.stop()
        finally:
            done.set()

    with _quiet():
        threading.Thread(target=run, name="kalvix-view-stop", daemon=True).start()
        done.wait(wait)


def _frame_parts(frame: Any) -> Tuple[npt.NDArray[np.float64], Optional[npt.NDArray[np.void]], Shown]:
    if isinstance(frame, Frame):
        points = frame.points
        return frame.xyz, points, Shown(points=len(frame), index=frame.index, stamp=frame.stamp,
                                        complete=frame.complete)
    array = np.asarray(frame)
    if array.dtype.names is not None:
        if not {"x", "y", "z"} <= set(array.dtype.names):
            raise ValueError("a structured array of points needs fields x, y and z")
        xyz = np.stack([array["x"], array["y"], array["z"]], axis=1).astype(np.float64)
        known = set(_LAYER_FIELDS.names or ())
        fields: Optional[npt.NDArray[np.void]] = array if known <= set(array.dtype.names) else None
        return xyz, fields, Shown(points=int(xyz.shape[0]))
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"positions must have shape (N, 3), got {array.shape}")
    return np.asarray(array, dtype=np.float64), None, Shown(points=int(array.shape[0]))


class _Player:
    """Plays frames that can be reached by position: the frame slider, play and pause, steps, rate, loop."""

    def __init__(self, viewer: Viewer, frames: _Frames) -> None:
        self.viewer = viewer
        self.frames = frames
        self.wake = threading.Condition()
        self.position: Optional[int] = None  # the frame shown
        self.target: Optional[int] = 0 if frames.count else None  # the frame asked for
        self.playing = False
        self.rate = 1.0
        self.loop = True
        self.clock: Tuple[float, int] = (0.0, 0)  # wall time and stamp the play clock runs from
        self.drawn: Deque[float] = deque(maxlen=11)
        self.want_refill = False
        self._wire()

    def _wire(self) -> None:
        v, f = self.viewer, self.frames
        v._playback_folder.visible = True
        if f.count:
            first, last = f.numbers[0], f.numbers[-1]
            step = f.numbers[1] - f.numbers[0] if f.count > 1 else 1
            v._slider.step = 1
            v._slider.min = first
            v._slider.max = max(last, first + 1)
            v._slider.step = step
            v._slider.value = first
            v._slider.disabled = f.count < 2
        else:
            v._set_status("no frame to show")

        @_on(v._slider.on_update)
        def _(event: Any) -> None:
            if event.client is None:
                return  # the player's own move
            self.ask(self._position_of(int(round(v._slider.value))))

        @_on(v._steps.on_click)
        def _(event: Any) -> None:
            forward = v._steps.value.startswith("forward")
            with self.wake:
                current = self.target if self.target is not None else (self.position or 0)
                self.playing = False
                self.target = min(max(current + (1 if forward else -1), 0), max(f.count - 1, 0))
                self.wake.notify_all()
            v._play.label = "play"

        @_on(v._play.on_click)
        def _(event: Any) -> None:
            self.toggle()

        @_on(v._rate.on_update)
        def _(event: Any) -> None:
            with self.wake:
                self.rate = dict(RATES)[str(v._rate.value)]
                self._restart_clock()
                self.wake.notify_all()

        @_on(v._loop.on_update)
        def _(event: Any) -> None:
            self.loop = bool(v._loop.value)

    def _position_of(self, number: int) -> int:
        positions = self.frames.numbers
        at = bisect.bisect_left(positions, number)
        return min(at, len(positions) - 1)

    def ask(self, position: int) -> None:
        with self.wake:
            self.target = position
            self.wake.notify_all()

    def toggle(self) -> None:
        with self.wake:
            self.playing = not self.playing and self.frames.count > 1
            if self.playing and self.position is not None and self.position >= self.frames.count - 1:
                self.target = 0  # from the start again
            self._restart_clock()
            self.wake.notify_all()
        self.viewer._play.label = "pause" if self.playing else "play"
        self.report()

    def refill(self) -> None:
        with self.wake:
            self.want_refill = True
            self.wake.notify_all()

    def _restart_clock(self) -> None:
        at = self.position if self.position is not None else 0
        if self.frames.count:
            self.clock = (time.monotonic(), self.frames.stamps[at])

    def _next(self) -> Tuple[Optional[int], float]:
        """The position to draw next and the seconds until it is due (called holding `wake`)."""
        assert self.position is not None
        last = self.frames.count - 1
        if self.position >= last:
            if not self.loop:
                return None, 0.0
            start = 0
            return start, 0.0
        if self.rate == 0:
            return self.position + 1, 0.0
        wall, stamp = self.clock
        now_stamp = stamp + (time.monotonic() - wall) * self.rate * 1e9
        due = bisect.bisect_right(self.frames.stamps, now_stamp) - 1  # the newest frame whose time has come
        if due > self.position:
            return min(due, last), 0.0
        wait = (self.frames.stamps[self.position + 1] - now_stamp) / 1e9 / self.rate
        return self.position + 1, max(0.0, wait)

    def run(self) -> None:
        v = self.viewer
        try:
            while not v.closed:
                with self.wake:
                    position: Optional[int] = None
                    while position is None and not v.closed:
                        if self.target is not None:
                            position, self.target = self.target, None
                            self.clock = (time.monotonic(), self.frames.stamps[position])
                        elif self.want_refill and self.position is not None:
                            position = self.position
                        elif self.playing and self.position is not None:
                            nxt, wait = self._next()
                            if nxt is None:
                                self.playing = False
                                v._play.label = "play"
                                continue
                            if wait <= 0:
                                if nxt < self.position:  # looped
                                    self.clock = (time.monotonic(), self.frames.stamps[nxt])
                                position = nxt
                            else:
                                self.wake.wait(min(wait, 0.25))
                        else:
                            self.wake.wait(0.25)
                    refill, self.want_refill = self.want_refill, False
                if position is None:
                    return
                self._draw(position, refill)
        except Exception as error:  # noqa: BLE001 - shown on the page; the server stays up
            v._set_status(f"**stopped:** {html.escape(str(error))}")

    def _draw(self, position: int, refill: bool) -> None:
        v = self.viewer
        scene = v._scene
        if refill or position != (self.position or 0) + 1 and scene.accumulate > 1:
            # Frames drawn together are the ones before this one, also after a jump.
            scene.clear()
            start = max(0, position - scene.accumulate + 1)
            for earlier in range(start, position):
                v.show(self.frames.get(earlier))
        v.show(self.frames.get(position))
        self.position = position
        self.drawn.append(time.monotonic())
        v._slider.value = self.frames.numbers[position]
        self.report()

    def report(self) -> None:
        v, f = self.viewer, self.frames
        shown = v._scene.shown
        if self.position is None:
            return
        number = f.numbers[self.position]
        completeness = {True: "complete", False: "**incomplete**", None: "completeness not known"}[shown.complete]
        lines = [f"**frame {number}** of {f.numbers[0]}–{f.numbers[-1]} · {completeness}",
                 f"{_utc(f.stamps[self.position])} · {shown.points:,} points"]
        if self.playing:
            rate = next(label for label, r in RATES if r == self.rate)
            speed = ""
            if len(self.drawn) > 1 and self.drawn[-1] > self.drawn[0]:
                speed = f" · {(len(self.drawn) - 1) / (self.drawn[-1] - self.drawn[0]):.1f} frames/s"
            lines.append(f"playing {rate}{speed}")
        v._set_status("  \n".join(lines), v._decimation_note())


class _Follower:
    """Follows a stream of frames (a live sensor): draws each as it comes, counts them; pausing stops the
    drawing, not the reception."""

    def __init__(self, viewer: Viewer, source: Iterable[Frame], live: bool, label: str) -> None:
        self.viewer = viewer
        self.source = source
        self.live = live
        self.label = label or (getattr(source, "address", "") if live else "")
        self.paused = False
        self.counts = _LiveCounts()
        self.ended = False
        viewer._live_folder.visible = True
        viewer._set_status(f"**{'live' if live else 'stream'}** {html.escape(self.label)} · waiting for a frame")

        @_on(viewer._pause.on_click)
        def _(event: Any) -> None:
            self.paused = not self.paused
            viewer._pause.label = "follow" if self.paused else "pause"
            self.report()

    def run(self) -> None:
        v = self.viewer
        try:
            while not v.closed:
                try:
                    for frame in self.source:
                        if v.closed:
                            return
                        points = frame.points
                        self.counts.add(frame, points)
                        if not self.paused:
                            v.show(frame)
                        else:
                            self.report()
                    self.ended = True
                    self.report()
                    return
                except TimeoutError:
                    if v.closed:
                        return
                    self.counts.timeouts += 1
                    self.report(waiting=True)
                    if not self.live:
                        raise
        except Exception as error:  # noqa: BLE001 - shown on the page; the server stays up
            if not v.closed:
                v._set_status(f"**stopped:** {html.escape(str(error))}")

    def report(self, waiting: bool = False) -> None:
        v, c = self.viewer, self.counts
        state = "ended" if self.ended else ("paused" if self.paused else "following")
        head = f"**{'live' if self.live else 'stream'}** {html.escape(self.label)} · {state}"
        rate = c.rate
        lines = [head,
                 f"{rate:.1f} frames/s · {c.points:,} points per frame" if rate else f"{c.points:,} points per frame",
                 f"frames received {c.received} · skipped {c.skipped} · incomplete {c.incomplete}"]
        if c.stamp is not None:
            lines.append(_utc(c.stamp))
        if waiting:
            lines.append("no frame for a while: still listening")
        v._set_status("  \n".join(lines), v._decimation_note())


def view(frames_or_source: Any = None, *, frames: FrameChoice = None, bind: str = "127.0.0.1", port: int = 0,
         open_browser: bool = False, colouring: str = "height", point_size: float = 0.05,
         max_points: int = DEFAULT_MAX_POINTS, accumulate: int = 1, theme: str = "dark",
         end_when_page_closes: bool = False, **open_options: Any) -> Viewer:
    """Starts a viewer and returns its handle; the server runs until :meth:`Viewer.close`.

    `frames_or_source`: None (an empty viewer: draw with :meth:`Viewer.show`);
    a path or a sensor's address, opened by :func:`kalvix.open` with
    `open_options` (``host``, ``point_port``, ``dif_port``, ``sensor``,
    filters...) and closed with the viewer; a Recording (frame slider and
    playback; the viewer reads it, so leave it alone meanwhile); a
    LiveSensor or any iterable of frames (followed as they come); a list of
    frames (stepped like a recording); or one Frame (shown).

    `frames` picks a recording's or a list's frames: a range or slice of indices (a positive step), the indices,
    or a :class:`kalvix.Selection` (for a recording: a frame range or a time window).
    `bind` and `port` are where the server listens: 127.0.0.1 and a free
    port by default, so that only this machine reaches the page; a port given
    that is in use raises OSError. `open_browser` opens the page where a
    desktop session has a browser. `colouring` is one of
    :data:`kalvix.palette.COLOURINGS`; `point_size` in m; `max_points` the
    points on the page at most (larger frames are decimated for display);
    `accumulate` the frames drawn together; `theme` "dark" or "light".
    `end_when_page_closes` ends the viewer when its last page closes (and no
    page comes back within a second and a half).
    """
    source: Any = frames_or_source
    owned = False
    if isinstance(source, (str, os.PathLike)):
        source = open_source(source, **open_options)
        owned = True
    elif open_options:
        raise TypeError(f"{', '.join(sorted(open_options))}: options of kalvix.open, for a path or an address")
    try:
        viewer = Viewer(bind=bind, port=port, colouring=colouring, point_size=point_size, max_points=max_points,
                        accumulate=accumulate, theme=theme, end_when_page_closes=end_when_page_closes)
    except BaseException:
        if owned:
            source.close()
        raise
    try:
        if isinstance(source, Frame):
            viewer.show(source)
        elif source is not None:
            viewer.play(source, frames=frames, owned=owned)
        if open_browser:
            viewer.open_page()
    except BaseException:
        viewer.close()
        if owned:
            source.close()
        raise
    return viewer
