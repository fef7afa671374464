"""Frame ranges of the command line: ``A:B[:STEP]`` and single indices, by Python's sequence rules."""

from __future__ import annotations

from typing import Optional


def parse_slice(text: str) -> slice:
    """``"A:B"``, ``"A:B:STEP"`` (each part may be empty or negative) as a slice; ValueError otherwise."""
    parts = text.split(":")
    if len(parts) not in (2, 3):
        raise ValueError(f"frame range {text!r} is not A:B or A:B:STEP")
    numbers: list[Optional[int]] = []
    for part in parts:
        part = part.strip()
        if part == "":
            numbers.append(None)
            continue
        try:
            numbers.append(int(part))
        except ValueError:
            raise ValueError(f"frame range {text!r}: {part!r} is not a whole number") from None
    if len(numbers) == 3 and numbers[2] == 0:
        raise ValueError(f"frame range {text!r}: the step cannot be 0")
    return slice(*numbers)


def frame_indices(text: Optional[str], count: int) -> range:
    """The frame numbers a range selects in a recording of `count` frames (B excluded)."""
    if text is None:
        return range(count)
    return range(count)[parse_slice(text)]


def frame_index(value: int, count: int) -> int:
    """One frame number; negative counts from the end. IndexError when out of range."""
    index = value + count if value < 0 else value
    if not 0 <= index < count:
        raise IndexError(f"frame {value} is out of range for a recording of {count} frames")
    return index
