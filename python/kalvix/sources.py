"""Recordings and live sensors as sequences and streams of frames."""

from __future__ import annotations

import errno
import math
import os
import re
import threading
import time
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt

import _kalvix

from . import _native
from .fields import FIELDS, POINT_DTYPE

PathLike = Union[str, "os.PathLike[str]"]
_ALL_COLUMNS = np.dtype([(f.name, "f8") for f in sorted(FIELDS, key=lambda f: f.column)])
_S = TypeVar("_S", bound="_Source")

# The device library's rule for a live source, exactly: the whole string is a
# dotted IPv4 address whose four numbers are 1 to 255, written without
# leading zeros. Anything else is the path of a recording.
_LIVE_ADDRESS = re.compile(
    r"((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]?)\.){3}(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]?)"
)
_DOTTED = re.compile(r"[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}")

#: Sensor model names by the number the datagrams carry.
MODELS: Dict[int, str] = {1: "KL16", 2: "KL32", 3: "KL64", 4: "KL128"}
_MODEL_NUMBERS = {name: number for number, name in MODELS.items()}


def is_live_address(source: str) -> bool:
    """True when `source` opens a live sensor rather than a recording."""
    return _LIVE_ADDRESS.fullmatch(source) is not None


def model_name(number: int) -> Optional[str]:
    """"KL16" to "KL128" for a model number, None for any other."""
    return MODELS.get(number)


def _model_number(model: Union[None, str, int]) -> int:
    if model is None:
        return 0
    if isinstance(model, bool) or not isinstance(model, (str, int)):
        raise TypeError(f"model must be a model name or number, got {type(model).__name__}")
    if isinstance(model, str):
        number = _MODEL_NUMBERS.get(model.upper())
        if number is None:
            raise ValueError(f"unknown sensor model {model!r}; the models are {', '.join(MODELS.values())}")
        return number
    if model not in MODELS:
        raise ValueError(f"unknown sensor model number {model}; the models are 1 to 4")
    return model


def _port(value: Optional[int], name: str, default: int) -> int:
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if not 0 <= value <= 65535:
        raise ValueError(f"{name} {value} is outside 0 to 65535")
    return value


def _number(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    result = float(value)
    if math.isnan(result):
        raise ValueError(f"{name} is NaN")
    return result


def _pair(value: Any, name: str) -> Tuple[float, float]:
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError(f"{name} must be a pair (min, max)")
    return _number(value[0], f"{name} min"), _number(value[1], f"{name} max")


@dataclass(frozen=True)
class Settings:
    """Point settings and filters of a source, checked when the source opens.

    Every field left at None keeps the device library's default.
    """

    distance_range: Optional[Tuple[float, float]] = None
    azimuth_range: Optional[Tuple[float, float]] = None
    echo: Optional[int] = None
    mirror_offsets: Optional[Tuple[float, float, float]] = None
    intensity_min: Optional[float] = None
    stride: Optional[int] = None
    voxel_size: Optional[float] = None
    isolated: Optional[Tuple[float, int]] = None

    def __post_init__(self) -> None:
        if self.distance_range is not None:
            low, high = _pair(self.distance_range, "distance_range")
            if low < 0 or math.isinf(low):
                raise ValueError(f"distance_range min must be a finite distance >= 0 m, got {low}")
            if low > high:
                raise ValueError(f"distance_range min {low} is above its max {high}")
            object.__setattr__(self, "distance_range", (low, high))
        if self.azimuth_range is not None:
            low, high = _pair(self.azimuth_range, "azimuth_range")
            if not 0.0 <= low <= 360.0:
                raise ValueError(f"azimuth_range min must lie in 0 to 360 degrees, got {low}")
            if low > high:
                raise ValueError(
                    f"azimuth_range min {low} is above its max {high}; for the sector through 0 give a max "
                    f"above 360, e.g. ({low}, {high + 360})"
                )
            if high > low + 360.0:
                raise ValueError(f"azimuth_range spans more than 360 degrees: {low} to {high}")
            object.__setattr__(self, "azimuth_range", (low, high))
        if self.echo is not None:
            if isinstance(self.echo, bool) or not isinstance(self.echo, int):
                raise TypeError("echo must be an int")
            if not 0 <= self.echo <= 15:
                raise ValueError(f"echo must be 0 (every echo) or an echo index 1 to 15, got {self.echo}")
        if self.mirror_offsets is not None:
            offsets = tuple(self.mirror_offsets)
            if len(offsets) != 3:
                raise ValueError("mirror_offsets needs three angles, one per facet")
            checked = tuple(_number(a, "mirror offset") for a in offsets)
            if not all(math.isfinite(a) for a in checked):
                raise ValueError("mirror offsets must be finite angles in degrees")
            object.__setattr__(self, "mirror_offsets", checked)
        if self.intensity_min is not None and not _number(self.intensity_min, "intensity_min") >= 0:
            raise ValueError(f"intensity_min must be >= 0, got {self.intensity_min}")
        if self.stride is not None:
            if isinstance(self.stride, bool) or not isinstance(self.stride, int):
                raise TypeError("stride must be an int")
            if self.stride < 1:
                raise ValueError(f"stride must be >= 1, got {self.stride}")
        if self.voxel_size is not None:
            size = _number(self.voxel_size, "voxel_size")
            if not (size > 0 and math.isfinite(size)):
                raise ValueError(f"voxel_size must be a finite size > 0 m, got {size}")
        if self.isolated is not None:
            if not isinstance(self.isolated, (tuple, list)) or len(self.isolated) != 2:
                raise TypeError("isolated must be a pair (radius in m, minimum neighbours)")
            radius = _number(self.isolated[0], "isolated radius")
            neighbours = self.isolated[1]
            if not (radius > 0 and math.isfinite(radius)):
                raise ValueError(f"isolated radius must be a finite distance > 0 m, got {radius}")
            if isinstance(neighbours, bool) or not isinstance(neighbours, int) or neighbours < 1:
                raise ValueError(f"isolated minimum neighbours must be an int >= 1, got {neighbours!r}")
            object.__setattr__(self, "isolated", (radius, neighbours))

    def algo_config(self) -> Optional[str]:
        """The point-filter configuration text, or None when no filter is set."""
        lines = []
        if self.intensity_min is not None:
            lines.append(f"intensity_min = {float(self.intensity_min)!r}")
        if self.stride is not None:
            lines.append(f"stride = {self.stride}")
        if self.voxel_size is not None:
            lines.append(f"voxel_size = {float(self.voxel_size)!r}")
        if self.isolated is not None:
            lines.append(f"isolated_radius = {float(self.isolated[0])!r}")
            lines.append(f"isolated_min_neighbors = {self.isolated[1]}")
        return "\n".join(lines) if lines else None

    def apply(self, device: _kalvix.LidarDevice) -> None:
        """Hands the settings to a created device."""
        if self.distance_range is not None:
            device.set_distance_range(*self.distance_range)
        if self.azimuth_range is not None:
            low, high = self.azimuth_range
            # A max above 360 is the sector through 0, which the device
            # library takes as a min above the max.
            if high - low >= 360.0:
                low, high = 0.0, 360.0
            elif high > 360.0:
                high -= 360.0
            device.set_angle_range(low, high)
        if self.echo is not None:
            device.set_echo_num(self.echo)
        if self.mirror_offsets is not None:
            device.set_mirror_vertical_angle_offset(*self.mirror_offsets)
        config = self.algo_config()
        if config is not None:
            device.parse_algo_config(config)


@dataclass(frozen=True)
class DeviceInfo:
    """The sensor's identity and state, as its device-information datagrams report it."""

    received: bool  #: False until a device-information record arrived (or, for a recording, when it holds none)
    model: Optional[str]  #: "KL16" to "KL128", None when unknown
    serial_number: int
    ps_version: str
    pl_version: str
    mode: int
    status: int
    header: int  #: the sensor's record tag
    type: int  #: the model number

    @staticmethod
    def none() -> "DeviceInfo":
        """The information of a sensor that has reported nothing."""
        return DeviceInfo(False, None, 0, "", "", 0, 0, 0, 0)

    @staticmethod
    def from_native(info: Optional[Dict[str, Any]]) -> "DeviceInfo":
        """From a device-information record of the survey."""
        if info is None:
            return DeviceInfo.none()
        return DeviceInfo(
            True,
            model_name(int(info["type"])),
            int(info["number"]),
            bytes(info["ps_version"]).decode("utf-8", "replace"),
            bytes(info["pl_version"]).decode("utf-8", "replace"),
            int(info["mode"]),
            int(info["status"]),
            int(info["header"]),
            int(info["type"]),
        )

    @staticmethod
    def from_module(info: _kalvix.DeviceInfo) -> "DeviceInfo":
        """From the module's snapshot; a record of all zeros counts as none received."""
        try:
            ps, pl = info.ps_version(), info.pl_version()
        except UnicodeDecodeError:
            ps, pl = "?", "?"
        received = bool(info.header() or info.type() or info.number() or ps or pl or info.mode() or info.status())
        return DeviceInfo(
            received, model_name(info.type()), info.number(), ps, pl, info.mode(), info.status(), info.header(),
            info.type(),
        )


class Frame:
    """One frame of points.

    Points are converted on first use of :attr:`xyz` or :attr:`points`, so a
    frame that is only counted or skipped costs no conversion.
    """

    __slots__ = ("index", "stamp", "_cloud", "_xyz", "_points", "_source")

    def __init__(self, cloud: _kalvix.PointCloud, index: Optional[int], source: Optional["Recording"]) -> None:
        self.index: Optional[int] = index  #: frame number in the recording, from 0; None for a live sensor
        self.stamp: int = cloud.stamp()  #: start of the frame, ns since 1970-01-01 UTC, on the sensor's clock
        self._cloud = cloud
        self._xyz: Optional[npt.NDArray[np.float64]] = None
        self._points: Optional[npt.NDArray[np.void]] = None
        self._source = source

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
    def complete(self) -> Optional[bool]:
        """True when every datagram of the frame arrived; None for a live sensor, where it is not known."""
        if self._source is None or self.index is None:
            return None
        return self._source._complete(self.index)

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


class _Waiter:
    """Sleeps between polls of a queue that never blocks.

    The pause starts short and doubles up to a share of the typical gap
    between frames (at most 10 ms): a frame is taken within that share of the
    frame period. Replay takes a 50th, to keep up with a player that decodes
    at full speed; a live sensor a 25th, since each wake-up costs a little
    processor time (about 50 µs on a virtual machine) and a live stream's
    period is long. Where frames come 20 ms or more apart, a wait begins with
    one pause to half the gap after the last frame, since none comes sooner
    at a steady rate: some 20 wake-ups a frame at 10 Hz instead of 35.

    The gap is learnt only from frames the reader had to wait for: when a
    frame was ready at once, the time since the last one is the reader's own
    (work on the frame, or a pause between tasks), not the source's, and
    taking it for the source's would make the reader sleep through frames.
    """

    FIRST = 50e-6
    MOST = 10e-3
    LONG_GAP = 20e-3

    def __init__(self, share: float) -> None:
        self._share = share
        self._delay = self.FIRST
        self._gap: Optional[float] = None
        self._last: Optional[float] = None
        self._early = False
        self._waited = False

    def got_frame(self) -> None:
        now = time.monotonic()
        if self._last is not None and self._waited:
            gap = now - self._last
            self._gap = gap if self._gap is None else 0.8 * self._gap + 0.2 * gap
        self._last = now
        self._delay = self.FIRST
        self._early = True
        self._waited = False

    def restart(self) -> None:
        """Forgets when the last frame came: after a seek the next one comes when the device has it."""
        self._last = None
        self._early = False
        self._waited = False
        self._delay = self.FIRST

    def sleep(self) -> None:
        self._waited = True
        if self._early:
            self._early = False
            if self._gap is not None and self._last is not None and self._gap >= self.LONG_GAP:
                pause = self._last + 0.5 * self._gap - time.monotonic()
                if pause > self.FIRST:
                    time.sleep(pause)
                    return
        time.sleep(self._delay)
        most = self.MOST if self._gap is None else min(self.MOST, max(self.FIRST, self._gap * self._share))
        self._delay = min(self._delay * 2, most)


def _is_frame(cloud: _kalvix.PointCloud) -> bool:
    # The empty answer of capture() is the default record (height 0); every
    # delivered frame has height 1, also when all its points were filtered out.
    return cloud.height() != 0 or not cloud.is_empty()


class _Source:
    """What recordings and live sensors share: the device, closing, the context."""

    def __init__(self, source: str, sender: str, point_port: int, dif_port: int, model: int,
                 settings: Settings, rate: float) -> None:
        self._lock = threading.Lock()
        self._closed = False
        self._started = False
        self._waiter = _Waiter(1 / 25 if is_live_address(source) else 1 / 50)
        device = _kalvix.LidarDevice()
        device.create(source, sender, point_port, dif_port, model)
        device.set_play_rate(rate)
        settings.apply(device)
        self._device: Optional[_kalvix.LidarDevice] = device

    def _dev(self) -> _kalvix.LidarDevice:
        device = self._device
        if device is None:
            raise ValueError("the source is closed")
        return device

    def _start(self) -> None:
        if not self._started:
            self._dev().start()
            self._started = True

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._closed

    def close(self) -> None:
        """Stops the source; an iteration in progress, on any thread, ends."""
        with self._lock:
            self._closed = True
            device, self._device = self._device, None
        if device is not None and self._started:
            device.stop()

    def __enter__(self: _S) -> _S:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Recording(_Source):
    """A pcap or pcapng recording: a sequence of frames.

    ``len()`` counts the frames and ``rec[i]`` reaches any frame by seek,
    both from a one-pass survey of the file made on first need; iterating
    plays the recording once from the first frame. One read at a time: an
    iteration ends with ``RuntimeError`` when another read of the same
    recording moved it meanwhile.
    """

    def __init__(self, path: str, *, sensor: str = "", point_port: int = 0, dif_port: int = 0, model: int = 0,
                 settings: Settings = Settings(), rate: float = 0.0, timeout: Optional[float] = None) -> None:
        self.path = path  #: the recording's path
        self._filter = (sensor, point_port, dif_port, model)
        self._survey: Optional[Dict[str, Any]] = None
        self._next: Optional[int] = None  # the frame the device hands out next; None when not known
        self._expect: Optional[int] = None  # stamp of the frame a seek asked for, until it arrives
        self._token = 0
        self._timeout = timeout
        super().__init__(path, sensor, point_port, dif_port, model, settings, rate)

    # -- the survey ---------------------------------------------------------------------------------

    def survey(self) -> Dict[str, Any]:
        """The one-pass survey of the file (made once, on first need)."""
        if self._survey is None:
            sender, point_port, dif_port, model = self._filter
            self._survey = _native.survey(os.fsencode(self.path), sender, point_port, dif_port, model)
        return self._survey

    def _complete(self, index: int) -> bool:
        return bool(self.survey()["complete"][index])

    @property
    def device_info(self) -> DeviceInfo:
        """The first device information the recording holds."""
        return DeviceInfo.from_native(self.survey()["first_device_info"])

    @property
    def stamps(self) -> List[int]:
        """Every frame's stamp, ns."""
        return list(self.survey()["stamps"])

    def __len__(self) -> int:
        return len(self.survey()["stamps"])

    # -- reading ------------------------------------------------------------------------------------

    def _position(self, index: int) -> None:
        self._start()
        if self._next != index:
            self._dev().seek(index)
            self._waiter.restart()
            self._next = index
            self._expect = int(self.survey()["stamps"][index])

    def _take(self) -> Optional[Frame]:
        """The next frame the device hands out, or None at the end of the recording."""
        waited_since = time.monotonic()
        while True:
            device = self._dev()
            cloud = device.capture()
            if _is_frame(cloud):
                if self._expect is not None and cloud.stamp() != self._expect:
                    continue  # chosen before the seek: not the frame asked for
                self._expect = None
                self._waiter.got_frame()
                index = self._next if self._next is not None else -1
                self._next = index + 1
                return Frame(cloud, index, self)
            if device.eof():
                self._next = None
                return None
            if self._timeout is not None and time.monotonic() - waited_since > self._timeout:
                raise TimeoutError(f"{self.path}: no frame for {self._timeout} s")
            self._waiter.sleep()

    def _claim(self) -> int:
        self._token += 1
        return self._token

    def _check(self, token: int) -> None:
        if token != self._token:
            raise RuntimeError(f"{self.path}: the recording was read elsewhere meanwhile, so this iteration ended")

    def __iter__(self) -> Iterator[Frame]:
        token = self._claim()
        if self._started:
            self._position(0)
        else:
            self._start()
            self._next = 0
        while True:
            self._check(token)
            frame = self._take()
            if frame is None:
                return
            yield frame

    def _frames(self, indices: range) -> Iterator[Frame]:
        token = self._claim()
        for index in indices:
            self._check(token)
            self._position(index)
            frame = self._take()
            if frame is None:
                raise RuntimeError(f"{self.path}: frame {index} was not delivered")
            yield frame

    @overload
    def __getitem__(self, key: int) -> Frame: ...

    @overload
    def __getitem__(self, key: slice) -> Iterator[Frame]: ...

    def __getitem__(self, key: Union[int, slice]) -> Union[Frame, Iterator[Frame]]:
        """``rec[i]`` is frame i (negative counts from the end); ``rec[a:b:c]`` an iterator of frames."""
        if isinstance(key, slice):
            return self._frames(range(len(self))[key])
        if isinstance(key, bool) or not isinstance(key, int):
            raise TypeError(f"recording indices must be integers or slices, not {type(key).__name__}")
        count = len(self)
        index = key + count if key < 0 else key
        if not 0 <= index < count:
            raise IndexError(f"frame index {key} out of range for a recording of {count} frames")
        return next(self._frames(range(index, index + 1)))

    def __repr__(self) -> str:
        return f"<kalvix.Recording {self.path!r}>"


class LiveSensor(_Source):
    """A live sensor: a stream of frames.

    Iterating yields each frame as it arrives (the module keeps at most the
    three newest for a slow reader) until :meth:`close` is called, from any
    thread, or raises ``TimeoutError`` when no frame came for `timeout`
    seconds.
    """

    def __init__(self, address: str, *, host: str = "0.0.0.0", point_port: int = 47100, dif_port: int = 47101,
                 model: int = 0, settings: Settings = Settings(), timeout: Optional[float] = 10.0) -> None:
        self.address = address  #: the sensor's address
        self._timeout = timeout
        super().__init__(address, host, point_port, dif_port, model, settings, 1.0)

    @property
    def device_info(self) -> DeviceInfo:
        """The latest device information received."""
        return DeviceInfo.from_module(self._dev().device_info())

    def __iter__(self) -> Iterator[Frame]:
        with self._lock:
            if self._closed:
                return
            self._start()
        waiter = self._waiter
        while True:
            waited_since = time.monotonic()
            while True:
                with self._lock:
                    if self._closed or self._device is None:
                        return
                    cloud = self._device.capture()
                if _is_frame(cloud):
                    break
                if self._timeout is not None and time.monotonic() - waited_since > self._timeout:
                    raise TimeoutError(f"{self.address}: no frame for {self._timeout} s")
                waiter.sleep()
            waiter.got_frame()
            yield Frame(cloud, None, None)

    def __repr__(self) -> str:
        return f"<kalvix.LiveSensor {self.address!r}>"


def open(  # noqa: A001 - the package's entry, as io.open is io's
    source: PathLike,
    *,
    host: Optional[str] = None,
    sensor: Optional[str] = None,
    point_port: Optional[int] = None,
    dif_port: Optional[int] = None,
    model: Union[None, str, int] = None,
    rate: Optional[float] = None,
    timeout: Optional[float] = None,
    distance_range: Optional[Tuple[float, float]] = None,
    azimuth_range: Optional[Tuple[float, float]] = None,
    echo: Optional[int] = None,
    mirror_offsets: Optional[Sequence[float]] = None,
    intensity_min: Optional[float] = None,
    stride: Optional[int] = None,
    voxel_size: Optional[float] = None,
    isolated: Optional[Tuple[float, int]] = None,
) -> Union[Recording, LiveSensor]:
    """Opens a recording (a path) or a live sensor (a dotted IPv4 address).

    Recordings: `sensor` keeps only that sender's datagrams, `point_port` and
    `dif_port` only datagrams to those ports (0, the default, any); `rate` is
    the play rate (0, the default, as fast as frames are taken; 1.0 as
    recorded); `timeout` bounds the wait for one frame (default none).

    Live sensors: `host` is the local address to receive on (default
    "0.0.0.0"), `point_port` and `dif_port` the sensor's ports (default
    47100 and 47101), `timeout` the seconds without a frame after which
    iteration raises TimeoutError (default 10; None waits until close()).

    Both: `model` keeps one sensor model ("KL16" to "KL128"); point settings
    `distance_range` (m), `azimuth_range` (degrees, min <= max), `echo`
    (0 every echo), `mirror_offsets` (degrees, one per facet); point filters
    `intensity_min`, `stride`, `voxel_size` (m) and `isolated`
    (radius in m, minimum neighbours). A bad value raises ValueError or
    TypeError before anything opens.
    """
    if isinstance(source, (bytes, bytearray)):
        raise TypeError("source must be a str or an os.PathLike of str, not bytes")
    text = os.fspath(source)
    if not isinstance(text, str):
        raise TypeError("source must be a str or an os.PathLike of str, not bytes")
    settings = Settings(
        distance_range=distance_range,
        azimuth_range=azimuth_range,
        echo=echo,
        mirror_offsets=None if mirror_offsets is None else tuple(mirror_offsets),  # type: ignore[arg-type]
        intensity_min=intensity_min,
        stride=stride,
        voxel_size=voxel_size,
        isolated=isolated,
    )
    number = _model_number(model)
    if timeout is not None and not _number(timeout, "timeout") > 0:
        raise ValueError(f"timeout must be > 0 seconds, got {timeout}")
    if is_live_address(text):
        if sensor is not None:
            raise ValueError("sensor= filters a recording's senders; a live sensor is the source itself")
        if rate is not None:
            raise ValueError("rate= is the play rate of a recording; a live sensor sends at its own rate")
        return LiveSensor(
            text,
            host="0.0.0.0" if host is None else host,
            point_port=_port(point_port, "point_port", 47100),
            dif_port=_port(dif_port, "dif_port", 47101),
            model=number,
            settings=settings,
            timeout=10.0 if timeout is None else timeout,
        )
    if host is not None:
        raise ValueError(f"host= is for a live sensor, and {text!r} opens a recording")
    play_rate = 0.0 if rate is None else _number(rate, "rate")
    if not (math.isfinite(play_rate) and play_rate >= 0):
        raise ValueError(f"rate must be a finite play rate >= 0, got {rate}")
    if not os.path.exists(text):
        hint = ""
        if _DOTTED.fullmatch(text):
            hint = ("; an address with a 0 octet or a leading zero is not accepted as a sensor address, so it was "
                    "opened as a recording path")
        raise FileNotFoundError(errno.ENOENT, f"no such recording{hint}", text)
    if os.path.isdir(text):
        raise IsADirectoryError(errno.EISDIR, "a folder, not a recording", text)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{text!r}: the path is not valid UTF-8, which the device library cannot open") from None
    return Recording(
        text,
        sensor="" if sensor is None else sensor,
        point_port=_port(point_port, "point_port", 0),
        dif_port=_port(dif_port, "dif_port", 0),
        model=number,
        settings=settings,
        rate=play_rate,
        timeout=timeout,
    )
