"""Point settings and filters of a source, and the checks of the values :func:`kalvix.open` takes."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple, Union

import _kalvix

#: Sensor model names by the number the datagrams carry.
MODELS: Dict[int, str] = {1: "KL16", 2: "KL32", 3: "KL64", 4: "KL128"}
_MODEL_NUMBERS = {name: number for number, name in MODELS.items()}


def model_name(number: int) -> Optional[str]:
    """"KL16" to "KL128" for a model number, None for any other."""
    return MODELS.get(number)


def model_number(model: Union[None, str, int]) -> int:
    """The model number of a name or number (0, every model, for None); ValueError or TypeError otherwise."""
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


def port(value: Optional[int], name: str, default: int) -> int:
    """A port number 0 to 65535, `default` for None."""
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if not 0 <= value <= 65535:
        raise ValueError(f"{name} {value} is outside 0 to 65535")
    return value


def number(value: Any, name: str) -> float:
    """A real number, not NaN."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    result = float(value)
    if math.isnan(result):
        raise ValueError(f"{name} is NaN")
    return result


def _pair(value: Any, name: str) -> Tuple[float, float]:
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError(f"{name} must be a pair (min, max)")
    return number(value[0], f"{name} min"), number(value[1], f"{name} max")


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
            checked = tuple(number(a, "mirror offset") for a in offsets)
            if not all(math.isfinite(a) for a in checked):
                raise ValueError("mirror offsets must be finite angles in degrees")
            object.__setattr__(self, "mirror_offsets", checked)
        if self.intensity_min is not None and not number(self.intensity_min, "intensity_min") >= 0:
            raise ValueError(f"intensity_min must be >= 0, got {self.intensity_min}")
        if self.stride is not None:
            if isinstance(self.stride, bool) or not isinstance(self.stride, int):
                raise TypeError("stride must be an int")
            if self.stride < 1:
                raise ValueError(f"stride must be >= 1, got {self.stride}")
        if self.voxel_size is not None:
            size = number(self.voxel_size, "voxel_size")
            if not (size > 0 and math.isfinite(size)):
                raise ValueError(f"voxel_size must be a finite size > 0 m, got {size}")
        if self.isolated is not None:
            if not isinstance(self.isolated, (tuple, list)) or len(self.isolated) != 2:
                raise TypeError("isolated must be a pair (radius in m, minimum neighbours)")
            radius = number(self.isolated[0], "isolated radius")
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
