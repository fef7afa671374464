from typing import Any, Dict, Tuple

def survey(path: bytes, sender: str, point_port: int, dif_port: int, lidar_type: int) -> Dict[str, Any]: ...
def slice(
    path: bytes,
    output: bytes,
    first: int,
    stop: int,
    sender: str,
    point_port: int,
    dif_port: int,
    lidar_type: int,
    pcapng: bool,
) -> Tuple[int, int, int]: ...

class Tap:
    def __init__(
        self,
        sensor: str,
        host: str,
        point_port: int,
        dif_port: int,
        output: bytes,
        pcapng: bool,
        seconds: float,
        frames: int,
    ) -> None: ...
    def counters(self) -> Dict[str, Any]: ...
    def wait(self, timeout: float) -> bool: ...
    def stop(self) -> None: ...
    def finish(self) -> Dict[str, Any]: ...
