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
