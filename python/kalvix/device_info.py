"""The sensor's identity and state, as its device-information datagrams report it."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Mapping, Optional

import _kalvix

from .settings import model_name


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
    def from_native(info: Optional[Mapping[str, Any]]) -> "DeviceInfo":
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

    def as_dict(self) -> dict[str, Any]:
        """The fields as plain data (for JSON)."""
        return {
            "received": self.received, "model": self.model, "serial_number": self.serial_number,
            "ps_version": self.ps_version, "pl_version": self.pl_version, "mode": self.mode, "status": self.status,
            "header": self.header, "type": self.type,
        }
