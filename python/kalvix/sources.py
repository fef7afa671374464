"""Opening sources: a recording by its path, a live sensor by its address."""

from __future__ import annotations

import enum
import errno
import math
import os
import re
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple, Union, overload

from .device_info import DeviceInfo
from .frames import Frame
from .live import LiveSensor
from .recording import Recording, check_sensor
from .settings import MODELS, Settings, model_name, model_number, number, port

__all__ = ["DeviceInfo", "Frame", "LiveSensor", "MODELS", "Recording", "RecordingOptions", "Settings",
           "is_live_address", "model_name", "open", "open_live", "open_recording", "recording_options"]

PathLike = Union[str, "os.PathLike[str]"]

# The device library's rule for a live source, exactly: the whole string is a
# dotted IPv4 address whose four numbers are 1 to 255, written without
# leading zeros. Anything else is the path of a recording.
_LIVE_ADDRESS = re.compile(
    r"((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]?)\.){3}(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]?)"
)
_DOTTED = re.compile(r"[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}")

#: A live sensor's default wait for a frame, in seconds.
LIVE_TIMEOUT = 10.0


class _Default(enum.Enum):
    TIMEOUT = "the source's default"


def is_live_address(source: str) -> bool:
    """True when `source` opens a live sensor rather than a recording."""
    return _LIVE_ADDRESS.fullmatch(source) is not None


def _settings(distance_range: Optional[Tuple[float, float]], azimuth_range: Optional[Tuple[float, float]],
              echo: Optional[int], mirror_offsets: Optional[Sequence[float]], intensity_min: Optional[float],
              stride: Optional[int], voxel_size: Optional[float], isolated: Optional[Tuple[float, int]]) -> Settings:
    offsets: Optional[Tuple[float, float, float]] = None
    if mirror_offsets is not None:
        values = tuple(mirror_offsets)
        if len(values) != 3:
            raise ValueError("mirror_offsets needs three angles, one per facet")
        offsets = (values[0], values[1], values[2])
    return Settings(distance_range=distance_range, azimuth_range=azimuth_range, echo=echo, mirror_offsets=offsets,
                    intensity_min=intensity_min, stride=stride, voxel_size=voxel_size, isolated=isolated)


def _timeout(timeout: Union[float, None, _Default], default: Optional[float]) -> Optional[float]:
    if timeout is _Default.TIMEOUT:
        return default
    if timeout is not None and not number(timeout, "timeout") > 0:
        raise ValueError(f"timeout must be > 0 seconds, got {timeout}")
    return timeout


def _path(source: PathLike) -> str:
    if isinstance(source, (bytes, bytearray)):
        raise TypeError("source must be a str or an os.PathLike of str, not bytes")
    text = os.fspath(source)
    if not isinstance(text, str):
        raise TypeError("source must be a str or an os.PathLike of str, not bytes")
    return text


@dataclass(frozen=True)
class RecordingOptions:
    """The options of :func:`open_recording`, checked."""

    sensor: str = ""
    point_port: int = 0
    dif_port: int = 0
    model: int = 0
    settings: Settings = Settings()
    rate: float = 0.0
    timeout: Optional[float] = None


def recording_options(
    *,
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
) -> RecordingOptions:
    """Checks the options of :func:`open_recording`; ValueError or TypeError naming a bad one."""
    settings = _settings(distance_range, azimuth_range, echo, mirror_offsets, intensity_min, stride, voxel_size,
                         isolated)
    play_rate = 0.0 if rate is None else number(rate, "rate")
    if not (math.isfinite(play_rate) and play_rate >= 0):
        raise ValueError(f"rate must be a finite play rate >= 0, got {rate}")
    return RecordingOptions(check_sensor(sensor), port(point_port, "point_port", 0), port(dif_port, "dif_port", 0),
                            model_number(model), settings, play_rate, _timeout(timeout, None))


def open_recording(path: PathLike, **options: Any) -> Recording:
    """Opens the recording at `path`, whatever the path looks like; the options are those of :func:`open`.

    (`sensor`, `point_port`, `dif_port`, `model`, `rate`, `timeout`, the
    point settings and filters; see :func:`recording_options`.)
    """
    text = _path(path)
    chosen = recording_options(**options)
    if not os.path.lexists(text):
        hint = ""
        if _DOTTED.fullmatch(text):
            hint = ("; an address with a 0 octet or a leading zero is not accepted as a sensor address, so it was "
                    "opened as a recording path")
        raise FileNotFoundError(errno.ENOENT, f"no such recording{hint}", text)
    if os.path.isdir(text):
        raise IsADirectoryError(errno.EISDIR, "a folder, not a recording", text)
    return Recording(text, sensor=chosen.sensor, point_port=chosen.point_port, dif_port=chosen.dif_port,
                     model=chosen.model, settings=chosen.settings, rate=chosen.rate, timeout=chosen.timeout)


def open_live(
    address: str,
    *,
    host: Optional[str] = None,
    point_port: Optional[int] = None,
    dif_port: Optional[int] = None,
    model: Union[None, str, int] = None,
    timeout: Union[float, None, _Default] = _Default.TIMEOUT,
    distance_range: Optional[Tuple[float, float]] = None,
    azimuth_range: Optional[Tuple[float, float]] = None,
    echo: Optional[int] = None,
    mirror_offsets: Optional[Sequence[float]] = None,
    intensity_min: Optional[float] = None,
    stride: Optional[int] = None,
    voxel_size: Optional[float] = None,
    isolated: Optional[Tuple[float, int]] = None,
) -> LiveSensor:
    """Opens the live sensor at `address` (a dotted IPv4 address by the live rule); options as for :func:`open`."""
    if not isinstance(address, str) or not is_live_address(address):
        raise ValueError(f"{address!r} is not a sensor address: four numbers 1 to 255, without leading zeros")
    settings = _settings(distance_range, azimuth_range, echo, mirror_offsets, intensity_min, stride, voxel_size,
                         isolated)
    return LiveSensor(
        address,
        host="0.0.0.0" if host is None else host,
        point_port=port(point_port, "point_port", 47100),
        dif_port=port(dif_port, "dif_port", 47101),
        model=model_number(model),
        settings=settings,
        timeout=_timeout(timeout, LIVE_TIMEOUT),
    )


@overload
def open(  # noqa: A001
    source: "os.PathLike[str]", *, host: Optional[str] = ..., sensor: Optional[str] = ...,
    point_port: Optional[int] = ..., dif_port: Optional[int] = ..., model: Union[None, str, int] = ...,
    rate: Optional[float] = ..., timeout: Union[float, None, _Default] = ...,
    distance_range: Optional[Tuple[float, float]] = ..., azimuth_range: Optional[Tuple[float, float]] = ...,
    echo: Optional[int] = ..., mirror_offsets: Optional[Sequence[float]] = ..., intensity_min: Optional[float] = ...,
    stride: Optional[int] = ..., voxel_size: Optional[float] = ..., isolated: Optional[Tuple[float, int]] = ...,
) -> Recording: ...


@overload
def open(  # noqa: A001
    source: str, *, host: Optional[str] = ..., sensor: Optional[str] = ...,
    point_port: Optional[int] = ..., dif_port: Optional[int] = ..., model: Union[None, str, int] = ...,
    rate: Optional[float] = ..., timeout: Union[float, None, _Default] = ...,
    distance_range: Optional[Tuple[float, float]] = ..., azimuth_range: Optional[Tuple[float, float]] = ...,
    echo: Optional[int] = ..., mirror_offsets: Optional[Sequence[float]] = ..., intensity_min: Optional[float] = ...,
    stride: Optional[int] = ..., voxel_size: Optional[float] = ..., isolated: Optional[Tuple[float, int]] = ...,
) -> Union[Recording, LiveSensor]: ...


def open(  # noqa: A001 - the package's entry, as io.open is io's
    source: PathLike,
    *,
    host: Optional[str] = None,
    sensor: Optional[str] = None,
    point_port: Optional[int] = None,
    dif_port: Optional[int] = None,
    model: Union[None, str, int] = None,
    rate: Optional[float] = None,
    timeout: Union[float, None, _Default] = _Default.TIMEOUT,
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

    A ``str`` that is a dotted IPv4 address by the live rule opens a live
    sensor, anything else (and every ``os.PathLike``) a recording. For code
    that knows which it opens, :func:`open_recording` and :func:`open_live`
    return the one type.

    Recordings: `sensor` keeps only that sender's datagrams (default: the
    only sender, or the one with the most frames); `point_port` and
    `dif_port` only datagrams to those ports (0, the default, any); `rate`
    is the play rate (0, the default, as fast as frames are taken; 1.0 as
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
    text = _path(source)
    if isinstance(source, str) and is_live_address(text):
        if sensor is not None:
            raise ValueError("sensor= filters a recording's senders; a live sensor is the source itself")
        if rate is not None:
            raise ValueError("rate= is the play rate of a recording; a live sensor sends at its own rate")
        return open_live(text, host=host, point_port=point_port, dif_port=dif_port, model=model, timeout=timeout,
                         distance_range=distance_range, azimuth_range=azimuth_range, echo=echo,
                         mirror_offsets=mirror_offsets, intensity_min=intensity_min, stride=stride,
                         voxel_size=voxel_size, isolated=isolated)
    if host is not None:
        raise ValueError(f"host= is for a live sensor, and {text!r} opens a recording")
    return open_recording(text, sensor=sensor, point_port=point_port, dif_port=dif_port, model=model, rate=rate,
                          timeout=None if timeout is _Default.TIMEOUT else timeout, distance_range=distance_range,
                          azimuth_range=azimuth_range, echo=echo, mirror_offsets=mirror_offsets,
                          intensity_min=intensity_min, stride=stride, voxel_size=voxel_size, isolated=isolated)
