"""What a recording holds, from one pass over its datagram headers: the survey.

:func:`survey_recording` reads every frame's stamp, size and completeness,
the counters of what playback skips, the device information and every
sender, exactly as playback decides them. :class:`Summary` is what
``kalvix info`` reports of it.
"""

from __future__ import annotations

import statistics
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, TypeVar

import numpy as np
import numpy.typing as npt

from . import _native
from .device_info import DeviceInfo
from .settings import model_name

_T = TypeVar("_T")


@dataclass(frozen=True)
class Statistics:
    """What playing the whole recording once counts."""

    packets_seen: int
    packets_accepted: int
    skipped_not_udp: int
    skipped_malformed: int
    skipped_address: int  #: datagrams of senders not kept
    skipped_port: int
    skipped_bad_datagram: int
    skipped_crc: int
    skipped_late: int
    frames_delivered: int
    frames_incomplete: int
    device_infos_delivered: int
    capture_errors: int

    @staticmethod
    def from_native(d: Mapping[str, Any]) -> "Statistics":
        """From the survey's counters."""
        return Statistics(**{name: int(d[name]) for name in Statistics.__dataclass_fields__})


@dataclass(frozen=True)
class Sender:
    """One address that sent the sensor's datagrams, as a device keeping only it would see them."""

    address: str
    ports: Tuple[int, ...]  #: destination ports of its datagrams
    model: Optional[str]  #: model of its first datagram, None when unknown
    serial_number: Optional[int]  #: from its first device information, None when it sent none
    point_datagrams: int
    device_info_datagrams: int
    frames: int

    @property
    def datagrams(self) -> int:
        """Every datagram it sent."""
        return self.point_datagrams + self.device_info_datagrams

    def describe(self) -> str:
        """One line: address, ports, model, serial number, datagrams and frames."""
        ports = "/".join(str(p) for p in self.ports)
        serial = "serial ?" if self.serial_number is None else f"serial {self.serial_number}"
        return (f"{self.address} (ports {ports}, {self.model or 'unknown model'}, {serial}, "
                f"{self.datagrams} datagrams, {self.frames} frames)")


def _frozen(values: List[Any], dtype: "npt.DTypeLike") -> npt.NDArray[Any]:
    array: npt.NDArray[Any] = np.array(values, dtype=dtype)
    array.flags.writeable = False
    return array


@dataclass(frozen=True)
class Survey:
    """Every frame of a recording as playback hands it out, and what was skipped.

    The per-frame arrays are read-only and hold one entry per frame.
    """

    stamps: npt.NDArray[np.int64]  #: stamp of each frame, ns since 1970-01-01 UTC
    capture_times: npt.NDArray[np.int64]  #: capture time of each frame's first datagram, ns
    returns: npt.NDArray[np.int64]  #: points with a return in each frame, before any point setting
    datagrams: npt.NDArray[np.int64]  #: datagrams that went into each frame
    models: npt.NDArray[np.int64]  #: model number of each frame's first datagram
    complete: npt.NDArray[np.bool_]  #: whether each frame arrived whole
    statistics: Statistics
    device_infos: int  #: decodable device-information records
    first_device_info: DeviceInfo
    last_device_info: DeviceInfo
    #: each device information that differs from the one before, with the first frame it applies to
    device_info_changes: Tuple[Tuple[int, DeviceInfo], ...]
    senders: Tuple[Sender, ...]  #: every sender, kept or not, in the order of its first datagram
    end_problem: Optional[str]  #: why reading stopped early (a truncated or damaged file)

    @property
    def frames(self) -> int:
        """The number of frames."""
        return int(self.stamps.shape[0])

    @staticmethod
    def from_native(d: Mapping[str, Any]) -> "Survey":
        """From the dict of ``kalvix._native.survey``."""
        senders = tuple(
            Sender(s["address"], tuple(s["ports"]), model_name(int(s["model"])), s["serial"],
                   int(s["point_datagrams"]), int(s["device_info_datagrams"]), int(s["frames"]))
            for s in d["senders"])
        return Survey(
            _frozen(d["stamps"], np.int64), _frozen(d["times"], np.int64), _frozen(d["returns"], np.int64),
            _frozen(d["datagrams"], np.int64), _frozen(d["models"], np.int64), _frozen(d["complete"], np.bool_),
            Statistics.from_native(d["statistics"]), int(d["device_infos"]),
            DeviceInfo.from_native(d["first_device_info"]), DeviceInfo.from_native(d["last_device_info"]),
            tuple((int(frame), DeviceInfo.from_native(info)) for frame, info in d["device_info_changes"]),
            senders, d["end_problem"] or None)


def run_cancellable(call: Callable[["_native.Cancel"], Optional[_T]], what: str) -> _T:
    """Runs a long native call on a thread of its own, so that the waiting thread still handles signals.

    An exception in the waiting thread (Ctrl-C, or a termination signal
    raised as an exception) cancels the call, waits for it to stop and
    propagates.
    """
    cancel = _native.Cancel()
    outcome: List[Optional[_T]] = []
    failure: List[BaseException] = []

    def work() -> None:
        try:
            outcome.append(call(cancel))
        except BaseException as e:  # handed to the waiting thread
            failure.append(e)

    worker = threading.Thread(target=work, name=f"kalvix {what}", daemon=True)
    worker.start()
    try:
        while worker.is_alive():
            worker.join(0.05)
    except BaseException:
        cancel.set()
        worker.join()
        raise
    if failure:
        raise failure[0]
    result = outcome[0]
    if result is None:
        raise RuntimeError(f"{what} was cancelled")
    return result


def survey_recording(path: str, sender: str = "", point_port: int = 0, dif_port: int = 0, model: int = 0) -> Survey:
    """Surveys the recording at `path` (a path the device library opens) with a device's filter."""
    data: Dict[str, Any] = run_cancellable(
        lambda cancel: _native.survey(path.encode("utf-8", "surrogateescape"), sender, point_port, dif_port, model,
                                      cancel),
        "survey")
    return Survey.from_native(data)


@dataclass(frozen=True)
class Summary:
    """What ``kalvix info`` reports about a recording."""

    source: str
    frames: int
    incomplete_frames: int
    duration_s: float  #: from the first frame's stamp to the end of the last
    first_stamp: Optional[int]
    last_stamp: Optional[int]
    points_min: int
    points_mean: float
    points_max: int
    model: Optional[str]
    device_info: DeviceInfo  #: the first the recording holds
    device_infos: int
    statistics: Statistics
    end_problem: Optional[str]
    senders: Tuple[Sender, ...]
    sensor: Optional[str]  #: the sender kept; None when every sender is kept

    @staticmethod
    def of(source: str, survey: Survey, sensor: Optional[str]) -> "Summary":
        """The summary of `survey`, made of the recording at `source` keeping `sensor`."""
        n = survey.frames
        duration = 0.0
        if n > 1:
            span = (int(survey.stamps[-1]) - int(survey.stamps[0])) / 1e9
            duration = span + span / (n - 1)  # up to the end of the last frame
        info = survey.first_device_info
        model = model_name(int(survey.models[0])) if n else None
        if model is None and info.received:
            model = info.model
        returns = survey.returns
        return Summary(
            source, n, survey.statistics.frames_incomplete, round(duration, 6),
            int(survey.stamps[0]) if n else None, int(survey.stamps[-1]) if n else None,
            int(returns.min()) if n else 0, round(statistics.fmean(returns.tolist()), 3) if n else 0.0,
            int(returns.max()) if n else 0, model, info, survey.device_infos, survey.statistics, survey.end_problem,
            survey.senders, sensor)

    def as_dict(self) -> Dict[str, Any]:
        """The summary as plain data, as ``kalvix info --json`` prints it."""
        s = self.statistics
        info = self.device_info
        return {
            "source": self.source,
            "frames": self.frames,
            "duration_s": self.duration_s,
            "first_stamp": self.first_stamp,
            "last_stamp": self.last_stamp,
            "points_per_frame": {"min": self.points_min, "mean": self.points_mean, "max": self.points_max},
            "incomplete_frames": self.incomplete_frames,
            "model": self.model,
            "serial_number": info.serial_number if info.received else None,
            "ps_version": info.ps_version if info.received else None,
            "pl_version": info.pl_version if info.received else None,
            "device_infos": self.device_infos,
            "datagrams": {
                "seen": s.packets_seen,
                "accepted": s.packets_accepted,
                "skipped": {
                    "not_udp": s.skipped_not_udp,
                    "malformed": s.skipped_malformed,
                    "other_sender": s.skipped_address,
                    "other_port": s.skipped_port,
                    "bad_datagram": s.skipped_bad_datagram,
                    "bad_crc": s.skipped_crc,
                    "late": s.skipped_late,
                },
            },
            "capture_errors": s.capture_errors,
            "end_problem": self.end_problem,
            "senders": [
                {"address": x.address, "ports": list(x.ports), "model": x.model, "serial_number": x.serial_number,
                 "datagrams": x.datagrams, "frames": x.frames} for x in self.senders],
            "sensor": self.sensor,
        }
