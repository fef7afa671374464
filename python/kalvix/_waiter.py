"""Waiting for frames from a device whose ``capture()`` never blocks."""

from __future__ import annotations

import time
from typing import Optional


class Waiter:
    """Sleeps between polls of a queue that never blocks.

    The pause starts short and doubles up to a share of the typical gap
    between frames (at most 10 ms): a frame is taken within that share of the
    frame period. Replay takes a 50th, to keep up with a player that decodes
    at full speed; a live sensor a 25th, since each wake-up costs a little
    processor time (about 50 µs on a virtual machine) and a live stream's
    period is long. Where frames come 20 ms or more apart, a wait begins with
    one pause to half the gap after the last frame, since none comes sooner
    at a steady rate: some 20 wake-ups a frame at 10 Hz instead of 35.

    The gap is learnt only from frames the reader had to wait for: when a
    frame was ready at once, the time since the last one is the reader's own
    (work on the frame, or a pause between tasks), not the source's, and
    taking it for the source's would make the reader sleep through frames.
    """

    FIRST = 50e-6
    MOST = 10e-3
    LONG_GAP = 20e-3

    def __init__(self, share: float) -> None:
        self._share = share
        self._delay = self.FIRST
        self._gap: Optional[float] = None
        self._last: Optional[float] = None
        self._early = False
        self._waited = False

    def got_frame(self) -> None:
        """A frame was taken."""
        now = time.monotonic()
        if self._last is not None and self._waited:
            gap = now - self._last
            self._gap = gap if self._gap is None else 0.8 * self._gap + 0.2 * gap
        self._last = now
        self._delay = self.FIRST
        self._early = True
        self._waited = False

    def restart(self) -> None:
        """Forgets when the last frame came: after a seek the next one comes when the device has it."""
        self._last = None
        self._early = False
        self._waited = False
        self._delay = self.FIRST

    def sleep(self) -> None:
        """Nothing waited: pauses before the next poll."""
        self._waited = True
        if self._early:
            self._early = False
            if self._gap is not None and self._last is not None and self._gap >= self.LONG_GAP:
                pause = self._last + 0.5 * self._gap - time.monotonic()
                if pause > self.FIRST:
                    time.sleep(pause)
                    return
        time.sleep(self._delay)
        most = self.MOST if self._gap is None else min(self.MOST, max(self.FIRST, self._gap * self._share))
        self._delay = min(self._delay * 2, most)
