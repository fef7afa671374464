"""What mypy --strict sees of the package's entries: exact types, no Any (checked by the test command's types stage)."""
from pathlib import Path
from typing import Iterator, List, Optional, Union

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import kalvix


def recording(path: str) -> None:
    with kalvix.open_recording(path) as rec:
        assert_type(rec, kalvix.Recording)
        assert_type(len(rec), int)
        frame = rec[0]
        assert_type(frame, kalvix.Frame)
        assert_type(rec[1:3], Iterator[kalvix.Frame])
        assert_type(frame.index, Optional[int])
        assert_type(frame.stamp, int)
        assert_type(frame.complete, Optional[bool])
        assert_type(frame.xyz, npt.NDArray[np.float64])
        assert_type(frame.points, npt.NDArray[np.void])
        assert_type(frame.times_ns, npt.NDArray[np.int64])
        assert_type(rec.stamps, List[int])
        assert_type(rec.sensor, Optional[str])
        for f in rec.between(0.5, "2s"):
            assert_type(f, kalvix.Frame)
    assert_type(kalvix.open(Path(path)), kalvix.Recording)
    assert_type(kalvix.open(path), Union[kalvix.Recording, kalvix.LiveSensor])
    assert_type(kalvix.convert(path, "out", fmt="npy"), kalvix.Report)


def live(address: str) -> None:
    with kalvix.open_live(address, timeout=None) as sensor:
        assert_type(sensor, kalvix.LiveSensor)
        for frame in sensor:
            assert_type(frame.index, Optional[int])
