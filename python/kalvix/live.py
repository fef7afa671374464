"""A live sensor as a stream of frames."""

from __future__ import annotations

import threading
import time
from typing import Iterator, Optional

import _kalvix

from ._waiter import Waiter
from .device_info import DeviceInfo
from .errors import SourceClosed
from .frames import Frame, is_frame
from .settings import Settings


class LiveSensor:
    """A live sensor: a stream of frames.

    Iterating yields each frame as it arrives (the module keeps at most the
    three newest for a slow reader) until :meth:`close` is called, from any
    thread, or raises ``TimeoutError`` when no frame came for `timeout`
    seconds (None waits until :meth:`close`). A stream has one reader at a
    time: a second iteration while one runs raises ``RuntimeError``, since
    each frame can be handed out only once.
    """

    def __init__(self, address: str, *, host: str = "0.0.0.0", point_port: int = 47100, dif_port: int = 47101,
                 model: int = 0, settings: Settings = Settings(), timeout: Optional[float] = 10.0) -> None:
        self.address = address  #: the sensor's address
        self._timeout = timeout
        self._lock = threading.Lock()
        self._closed = False
        self._started = False
        self._reading = False
        device = _kalvix.LidarDevice()
        device.create(address, host, point_port, dif_port, model)
        settings.apply(device)
        self._device: Optional[_kalvix.LidarDevice] = device

    @property
    def device_info(self) -> DeviceInfo:
        """The latest device information received."""
        with self._lock:
            device = self._device
            if device is None:
                raise SourceClosed(f"{self.address}: the sensor is closed")
            return DeviceInfo.from_module(device.device_info())

    def __iter__(self) -> Iterator[Frame]:
        with self._lock:
            if self._closed:
                raise SourceClosed(f"{self.address}: the sensor is closed")
        return self._stream()

    def _stream(self) -> Iterator[Frame]:
        with self._lock:
            if self._reading:
                raise RuntimeError(f"{self.address}: the sensor is being read already; a stream has one reader")
            self._reading = True
        waiter = Waiter(1 / 25)
        try:
            with self._lock:
                if self._device is None:
                    return
                if not self._started:
                    self._device.start()
                    self._started = True
            while True:
                waited_since = time.monotonic()
                while True:
                    with self._lock:
                        if self._device is None:
                            return
                        cloud = self._device.capture()
                    if is_frame(cloud):
                        break
                    if self._timeout is not None and time.monotonic() - waited_since > self._timeout:
                        raise TimeoutError(f"{self.address}: no frame for {self._timeout} s")
                    waiter.sleep()
                waiter.got_frame()
                yield Frame(cloud, None, None)
        finally:
            with self._lock:
                self._reading = False

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._closed

    def close(self) -> None:
        """Stops the sensor; an iteration in progress, on any thread, ends."""
        with self._lock:
            self._closed = True
            device, self._device = self._device, None
            started = self._started
        if device is not None and started:
            device.stop()

    def __enter__(self) -> "LiveSensor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kalvix.LiveSensor {self.address!r}>"
