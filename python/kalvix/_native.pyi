from typing import Any, Dict, Sequence, Tuple

import numpy.typing as npt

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
def format_csv(columns: Sequence[npt.NDArray[Any]]) -> bytes: ...
