"""A smaller recording cut from one: the datagrams of a run of its frames."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Sequence, Tuple, Union

from . import _native
from .errors import RecordingError, SelectionError
from .output import Output
from .recording import Recording
from .selection import Selection
from .survey import run_cancellable

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class SliceReport:
    """What a slice wrote."""

    output: str
    frames: int
    datagrams: int
    device_infos: int


def slice_recording(rec: Recording, out: PathLike, selection: Selection = Selection(), *,
                    overwrite: bool = False) -> SliceReport:
    """Writes a pcap or pcapng (by `out`'s extension) that replays to exactly the chosen run of frames.

    The selection must choose consecutive frames in order; the new file
    holds their datagrams, the device information that came with them and
    the last one before them. `out` appears only once complete; an existing
    one is refused unless `overwrite`, and the recording itself never.
    """
    target = os.fspath(out)
    extension = os.path.splitext(target)[1].lower()
    if extension not in (".pcap", ".pcapng"):
        raise SelectionError(f"{target}: name the output .pcap or .pcapng")
    output = Output(target, folder=False, overwrite=overwrite, sources=[rec.path])
    indices = rec.select(selection)
    first, stop = _run(indices, selection)
    sender, point_port, dif_port, model = rec.filter
    with output.writing() as temporary:
        try:
            done: Tuple[int, int, int] = run_cancellable(
                lambda cancel: _native.slice(os.fsencode(rec._file.opened), os.fsencode(temporary), first, stop,
                                             sender, point_port, dif_port, model, extension == ".pcapng", cancel),
                "slice")
        except RuntimeError as e:
            raise RecordingError(str(output.rename_in(RuntimeError(rec._file.name(str(e)))))) from None
    return SliceReport(target, *done)


def _run(indices: Sequence[int], selection: Selection) -> Tuple[int, int]:
    chosen = list(indices)
    if any(b - a != 1 for a, b in zip(chosen, chosen[1:])):
        raise SelectionError(f"{selection.describe()}: a slice keeps a run of consecutive frames; a step or a "
                             f"backward range is not possible")
    return chosen[0], chosen[-1] + 1
