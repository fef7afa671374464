"""kalvix: LiDAR recordings and live sensors of the kalvix family as numpy frames.

    import kalvix
    with kalvix.open("drive.pcap") as rec:
        print(len(rec), "frames")
        for frame in rec:
            frame.index, frame.stamp, frame.xyz, frame.points, frame.complete
    kalvix.view("drive.pcap").wait()         # in 3D in the browser (kalvix[view])

See docs/python.md for the whole interface and the ``kalvix`` command line.
"""

from __future__ import annotations

import _kalvix

from .fields import FIELD_NAMES, FIELDS, POINT_DTYPE, Field
from .sources import DeviceInfo, Frame, LiveSensor, Recording, Settings, is_live_address, open
from .viewer import Viewer, view

__version__: str = _kalvix.__version__

__all__ = [
    "DeviceInfo",
    "FIELDS",
    "FIELD_NAMES",
    "Field",
    "Frame",
    "LiveSensor",
    "POINT_DTYPE",
    "Recording",
    "Settings",
    "Viewer",
    "__version__",
    "is_live_address",
    "open",
    "view",
]
