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

from typing import TYPE_CHECKING, Any

from ._scheduler import ConversionScheduler, RayReport, TaskResult, connect, save_recordings, task_ranges

if TYPE_CHECKING:
    from ._datasource import DEFAULT_FIELDS, DEFAULT_FRAMES_PER_BLOCK, RecordingsDatasource, read_recordings

_DATASOURCE = ("DEFAULT_FIELDS", "DEFAULT_FRAMES_PER_BLOCK", "RecordingsDatasource", "read_recordings")


def __getattr__(name: str) -> Any:
    # Ray Data (some 60 MB of modules) is imported only by what reads datasets:
    # the worker processes of a conversion need Ray's core alone.
    if name in _DATASOURCE:
        from . import _datasource

        return getattr(_datasource, name)
    raise AttributeError(f"module 'kalvix.ray' has no attribute {name!r}")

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
