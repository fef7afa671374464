"""The recordings a Ray worker process keeps open between its tasks."""

from __future__ import annotations

import collections
import contextlib
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Iterator, Mapping, Optional

from ..recording import Recording
from ..sources import open_recording


@dataclass(frozen=True)
class _Key:
    path: str
    options: str  # repr of the sorted options: some values are lists
    size: int
    mtime_ns: int


class OpenRecordings:
    """Recordings a worker process keeps open between tasks.

    Opening surveys a recording, and a reader's first seek has the device
    library index it: both passes over the file. Tasks that follow on the
    same worker reuse the open recording and its readers. A recording
    serves one task at a time; a file that changed size or time is opened
    anew.
    """

    MOST = 2

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._idle: "collections.OrderedDict[_Key, Recording]" = collections.OrderedDict()

    @contextlib.contextmanager
    def use(self, path: str, options: Mapping[str, Any],
            opener: Optional[Callable[[], Recording]] = None) -> Iterator[Recording]:
        """The recording at `path` opened with `options` (by `opener`, when given), for one task alone."""
        stat = os.stat(path)
        key = _Key(path, repr(sorted(options.items())), stat.st_size, stat.st_mtime_ns)
        with self._lock:
            rec = self._idle.pop(key, None)
        if rec is None:
            rec = opener() if opener is not None else open_recording(path, **options)
        try:
            yield rec
        except BaseException:
            rec.close()  # its readers' positions are not known any more
            raise
        closing = []
        with self._lock:
            if key in self._idle:
                closing.append(self._idle.pop(key))
            self._idle[key] = rec
            while len(self._idle) > self.MOST:
                closing.append(self._idle.popitem(last=False)[1])
        for old in closing:
            old.close()


recordings = OpenRecordings()
