"""Recordings as Ray datasets, and conversion of many recordings on a Ray cluster.

Needs the ``kalvix[ray]`` extra::

    import kalvix.ray
    ds = kalvix.ray.read_recordings(["a.pcap", "b.pcap"], frames_per_block=32)
    ds.schema()   # path, index, stamp, complete, points

Each read task covers a run of frames of one recording, found from the
recording's survey on the driver and reached by seek on a worker, so one
long recording is read by many workers at once. :func:`save_recordings` is
``kalvix save --engine ray``: the same conversion as ``kalvix save``, its
runs of frames converted by Ray tasks. Usage statistics are off wherever
:func:`connect` starts or joins Ray. See docs/distributed.md.
"""

from __future__ import annotations

from ._datasource import DEFAULT_FIELDS, DEFAULT_FRAMES_PER_BLOCK, RecordingsDatasource, read_recordings
from ._scheduler import ConversionScheduler, RayReport, TaskResult, connect, save_recordings, task_ranges

__all__ = [
    "DEFAULT_FIELDS",
    "DEFAULT_FRAMES_PER_BLOCK",
    "ConversionScheduler",
    "RayReport",
    "RecordingsDatasource",
    "TaskResult",
    "connect",
    "read_recordings",
    "save_recordings",
    "task_ranges",
]
