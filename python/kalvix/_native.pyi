from typing import Any, Dict, Optional, Sequence, Tuple

import numpy.typing as npt

class Cancel:
    def __init__(self) -> None: ...
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

def survey(
    path: bytes, sender: str, point_port: int, dif_port: int, lidar_type: int, cancel: Optional[Cancel] = None
) -> Optional[Dict[str, Any]]: ...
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
    cancel: Optional[Cancel] = None,
) -> Optional[Tuple[int, int, int]]: ...
def format_csv(columns: Sequence[npt.NDArray[Any]]) -> bytes: ...
