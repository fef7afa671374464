"""MCAP of ROS 2 messages: one ``sensor_msgs/msg/PointCloud2`` per frame (mcap).

The file has the ``ros2`` profile; schemas are ``ros2msg`` message
definitions and messages are CDR (little-endian). A frame's message is
encoded with numpy into one buffer, the fixed part followed by the points
packed field after field (:meth:`Mcap.encode`, in any process); the sink
writes the messages in frame order into zstd (or lz4, or no) compressed
chunks, with the device information as ``std_msgs/msg/String`` messages of
JSON on a second topic whenever it changes.
"""

from __future__ import annotations

import dataclasses
import json
import struct
from typing import Any, ClassVar, Dict, List, Mapping, Optional, Sequence, Tuple, Type

import numpy as np

from ..fields import TIME
from .base import (Encoded, FrameData, Options, Sink, StreamFormat, column, discard, naming, options_of, output_dtype,
                   require)

DEFAULT_TOPIC = "/kalvix/points"
DEVICE_INFO_TOPIC = "/kalvix/device_info"
DEFAULT_FRAME_ID = "kalvix"
COMPRESSIONS: Tuple[str, ...] = ("zstd", "lz4", "none")

# PointField's datatype codes.
INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT32, FLOAT64 = range(1, 9)
_CODES: Dict[Tuple[str, int], int] = {
    ("i", 1): INT8, ("u", 1): UINT8, ("i", 2): INT16, ("u", 2): UINT16,
    ("i", 4): INT32, ("u", 4): UINT32, ("f", 4): FLOAT32, ("f", 8): FLOAT64,
}
#: What RViz and Foxglove expect of positions and intensity; the other fields keep their own types.
_FLOAT32_FIELDS = ("x", "y", "z", "intensity")

_RULE = "=" * 80
POINT_CLOUD2 = "sensor_msgs/msg/PointCloud2"
POINT_CLOUD2_DEFINITION = "\n".join([
    "std_msgs/Header header",
    "uint32 height",
    "uint32 width",
    "sensor_msgs/PointField[] fields",
    "bool is_bigendian",
    "uint32 point_step",
    "uint32 row_step",
    "uint8[] data",
    "bool is_dense",
    _RULE,
    "MSG: std_msgs/Header",
    "builtin_interfaces/Time stamp",
    "string frame_id",
    _RULE,
    "MSG: builtin_interfaces/Time",
    "int32 sec",
    "uint32 nanosec",
    _RULE,
    "MSG: sensor_msgs/PointField",
    "uint8 INT8=1",
    "uint8 UINT8=2",
    "uint8 INT16=3",
    "uint8 UINT16=4",
    "uint8 INT32=5",
    "uint8 UINT32=6",
    "uint8 FLOAT32=7",
    "uint8 FLOAT64=8",
    "string name",
    "uint32 offset",
    "uint8 datatype",
    "uint32 count",
    "",
])
STRING = "std_msgs/msg/String"
STRING_DEFINITION = "string data\n"


@dataclasses.dataclass(frozen=True)
class McapOptions(Options):
    """Where the point clouds go in the MCAP file, and how its chunks are compressed."""

    topic: str = DEFAULT_TOPIC  #: the point clouds' topic
    frame_id: str = DEFAULT_FRAME_ID  #: each message's header.frame_id
    compression: str = "zstd"  #: the chunks' compression: zstd, lz4 or none

    def __post_init__(self) -> None:
        if not isinstance(self.topic, str) or not self.topic.startswith("/") or len(self.topic) < 2:
            raise ValueError(f"topic must be a ROS 2 name starting with '/', got {self.topic!r}")
        if self.topic == DEVICE_INFO_TOPIC:
            raise ValueError(f"topic {DEVICE_INFO_TOPIC} holds the device information")
        if not isinstance(self.frame_id, str) or "\0" in self.frame_id:
            raise ValueError(f"frame_id must be a string without NUL, got {self.frame_id!r}")
        if self.compression not in COMPRESSIONS:
            raise ValueError(
                f"unknown compression {self.compression!r}; the compressions are {', '.join(COMPRESSIONS)}")


class _Cdr:
    """Little-endian CDR, aligned as ROS 2 aligns: each value on a multiple of its size after the 4-byte header."""

    def __init__(self) -> None:
        self._parts: List[bytes] = [b"\x00\x01\x00\x00"]  # CDR, little-endian
        self.size = 0  # bytes after the header

    def _put(self, data: bytes, align: int) -> None:
        pad = -self.size % align
        if pad:
            self._parts.append(b"\0" * pad)
        self._parts.append(data)
        self.size += pad + len(data)

    def u8(self, value: int) -> None:
        self._put(struct.pack("<B", value), 1)

    def u32(self, value: int) -> None:
        self._put(struct.pack("<I", value), 4)

    def i32(self, value: int) -> None:
        self._put(struct.pack("<i", value), 4)

    def string(self, text: str) -> None:
        data = text.encode("utf-8") + b"\0"
        self.u32(len(data))
        self._put(data, 1)

    def bytes(self) -> bytes:
        return b"".join(self._parts)


def ros_time(stamp: int) -> Tuple[int, int]:
    """builtin_interfaces/Time of `stamp` (ns since the epoch): (sec, nanosec); ValueError beyond its int32 seconds."""
    sec, nanosec = divmod(int(stamp), 1_000_000_000)
    if not -(1 << 31) <= sec < 1 << 31:
        raise ValueError(f"stamp {stamp} ns lies beyond what a ROS 2 time holds (int32 seconds)")
    return sec, nanosec


def point_layout(fields: Sequence[str]) -> np.dtype[Any]:
    """The packed little-endian layout of one point in the message: x, y, z, intensity float32, others their own."""
    kinds = []
    for name in fields:
        kind = np.dtype("<f4") if name in _FLOAT32_FIELDS else output_dtype(name)
        kinds.append((name, kind))
    return np.dtype(kinds)


def encode_point_cloud(frame: FrameData, fields: Sequence[str], frame_id: str) -> bytes:
    """The CDR of `frame` as a PointCloud2: height 1, width its points, packed, dense, little-endian."""
    layout = point_layout(fields)
    n = frame.points.shape[0]
    sec, nanosec = ros_time(frame.stamp)
    cdr = _Cdr()
    cdr.i32(sec)
    cdr.u32(nanosec)
    cdr.string(frame_id)
    cdr.u32(1)  # height
    cdr.u32(n)  # width
    cdr.u32(len(fields))
    places = layout.fields
    assert places is not None
    for name in fields:
        kind, offset = places[name][:2]
        cdr.string(name)
        cdr.u32(offset)
        cdr.u8(_CODES[(kind.kind, kind.itemsize)])
        cdr.u32(1)
    cdr.u8(0)  # is_bigendian
    cdr.u32(layout.itemsize)  # point_step
    cdr.u32(layout.itemsize * n)  # row_step
    cdr.u32(layout.itemsize * n)  # the length of data
    head = cdr.bytes()
    message = np.empty(len(head) + layout.itemsize * n + 1, dtype=np.uint8)
    message[:len(head)] = np.frombuffer(head, dtype=np.uint8)
    # The points cast field by field straight into the message.
    packed = message[len(head):len(head) + layout.itemsize * n].view(layout)
    for name in fields:
        packed[name] = column(frame, name)
    message[-1] = 1  # is_dense: every point has a return
    return message.tobytes()


def encode_string(text: str) -> bytes:
    """The CDR of a std_msgs/String."""
    cdr = _Cdr()
    cdr.string(text)
    return cdr.bytes()


class McapSink(Sink):
    """One MCAP file at `path` of the ``ros2`` profile; abort() removes it."""

    def __init__(self, path: str, fields: Sequence[str], options: McapOptions) -> None:
        writer = require("mcap.writer", "mcap", "the mcap format")
        import _kalvix

        self.path = path
        self._options = options
        kinds = {"zstd": writer.CompressionType.ZSTD, "lz4": writer.CompressionType.LZ4,
                 "none": writer.CompressionType.NONE}
        with naming(path):
            self._out: Optional[Any] = open(path, "wb")
            try:
                self._writer = writer.Writer(self._out, compression=kinds[options.compression])
                self._writer.start(profile="ros2", library=f"kalvix {_kalvix.__version__}")
                schema = self._writer.register_schema(POINT_CLOUD2, "ros2msg", POINT_CLOUD2_DEFINITION.encode())
                self._points = self._writer.register_channel(options.topic, "cdr", schema)
            except BaseException:
                self.abort()
                raise
        self._info_channel: Optional[int] = None
        self._info: Optional[str] = None
        self._sequence = 0
        self._info_sequence = 0

    def add(self, encoded: Encoded) -> None:
        if not isinstance(encoded, Encoded) or not isinstance(encoded.data, bytes):
            raise TypeError(f"add() takes what encode() returned, not {type(encoded).__name__}")
        with naming(self.path):
            self._writer.add_message(self._points, log_time=encoded.stamp, data=encoded.data,
                                     publish_time=encoded.stamp, sequence=self._sequence)
        self._sequence += 1

    def device_info(self, info: Mapping[str, Any], stamp: int) -> None:
        """Writes `info` as JSON on /kalvix/device_info at `stamp`, unless it is the information last written."""
        text = json.dumps(dict(info), sort_keys=True, default=str)
        if text == self._info:
            return
        with naming(self.path):
            if self._info_channel is None:
                schema = self._writer.register_schema(STRING, "ros2msg", STRING_DEFINITION.encode())
                self._info_channel = self._writer.register_channel(DEVICE_INFO_TOPIC, "cdr", schema)
            self._writer.add_message(self._info_channel, log_time=stamp, data=encode_string(text), publish_time=stamp,
                                     sequence=self._info_sequence)
        self._info = text
        self._info_sequence += 1

    def close(self) -> int:
        out = self._out
        assert out is not None, "the sink was closed or aborted"
        with naming(self.path):
            self._writer.finish()
            size = out.tell()
            out.close()
        self._out = None
        return int(size)

    def abort(self) -> None:
        out, self._out = self._out, None
        if out is not None:
            discard(out, self.path)


class Mcap(StreamFormat):
    name: ClassVar[str] = "mcap"
    extension: ClassVar[str] = "mcap"
    description: ClassVar[str] = (
        "one MCAP file of ROS 2 messages: a sensor_msgs/msg/PointCloud2 per frame (x, y, z, intensity as FLOAT32, "
        "other fields in their own types), the device information as JSON on /kalvix/device_info (mcap)")
    default_fields: ClassVar[Tuple[str, ...]] = ("x", "y", "z", "intensity")
    extra: ClassVar[Optional[str]] = "mcap"
    modules: ClassVar[Tuple[str, ...]] = ("mcap",)
    options_type: ClassVar[Type[Options]] = McapOptions
    needed: ClassVar[Tuple[str, ...]] = ("x", "y", "z")
    unsupported: ClassVar[Mapping[str, str]] = {
        TIME.name: "a PointField has no 64-bit integer type; time_offset holds each point's time after header.stamp"}

    def encode(self, frame: FrameData, fields: Sequence[str], options: Optional[Options] = None) -> Encoded:
        """The frame's PointCloud2 message, CDR bytes."""
        chosen = options_of(McapOptions, options)
        return Encoded(frame.index, frame.stamp, encode_point_cloud(frame, fields, chosen.frame_id))

    def open_sink(self, path: str, fields: Sequence[str], options: Optional[Options] = None) -> Sink:
        return McapSink(path, fields, options_of(McapOptions, options))


MCAP = Mcap()
