"""kalvix: LiDAR recordings and live sensors of the kalvix family as numpy frames.

    import kalvix
    with kalvix.open_recording("drive.pcap") as rec:
        print(len(rec), "frames")
        for frame in rec:
            frame.index, frame.stamp, frame.xyz, frame.points, frame.complete
    kalvix.view("drive.pcap").wait()         # in 3D in the browser (kalvix[view])

See docs/python.md for the whole interface and the ``kalvix`` command line.
"""

from __future__ import annotations

import _kalvix

from .conversion import Report, convert, convert_many
from .device_info import DeviceInfo
from .errors import KalvixError, MissingExtra, OutputError, RecordingError, SelectionError, SourceClosed
from .fields import FIELD_NAMES, FIELDS, POINT_DTYPE, Field
from .frames import Frame
from .live import LiveSensor
from .recording import Recording
from .selection import FrameRange, Selection, TimeWindow
from .settings import Settings
from .slicing import SliceReport, slice_recording
from .sources import is_live_address, open, open_live, open_recording
from .survey import Sender, Statistics, Summary, Survey
from .viewer import Viewer, view

__version__: str = _kalvix.__version__

__all__ = [
    "DeviceInfo",
    "FIELDS",
    "FIELD_NAMES",
    "Field",
    "Frame",
    "FrameRange",
    "KalvixError",
    "LiveSensor",
    "MissingExtra",
    "OutputError",
    "POINT_DTYPE",
    "Recording",
    "RecordingError",
    "Report",
    "Selection",
    "SelectionError",
    "Sender",
    "Settings",
    "SliceReport",
    "SourceClosed",
    "Statistics",
    "Summary",
    "Survey",
    "TimeWindow",
    "Viewer",
    "__version__",
    "convert",
    "convert_many",
    "is_live_address",
    "open",
    "open_live",
    "open_recording",
    "slice_recording",
    "view",
]
