"""Writes the constructed reproducers of tests/fuzz/reproducers/.

    python3 tests/fuzz/make_reproducers.py

Each is a small input, in the layout its target's header comment gives, for
a fault fuzzing found or a case worth keeping as a regression. Inputs that
fuzzing itself found are checked in as they were found.
"""

from __future__ import annotations

import struct
from pathlib import Path
from typing import List, Tuple

HERE = Path(__file__).resolve().parent / "reproducers"


def save(target: str, name: str, data: bytes) -> None:
    """Writes one reproducer."""
    folder = HERE / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def algo_cloud(text: str, points: List[Tuple[int, int, int]], step_choice: int) -> bytes:
    """An algo input: the configuration, then grid points (int8 times the step)."""
    raw = text.encode()
    out = bytes([len(raw)]) + raw + bytes([0, step_choice << 2, len(points)])
    for x, y, z in points:
        out += struct.pack("<bbbB", x, y, z, 100)
    # no intensity minimum, stride 0, voxel edge 0.5, radius 1, one neighbour
    return out + bytes([8, 0, 0, 0, 0])


def isolated_eleven_ranges() -> None:
    """One point in each of the 9 columns around a cell and in the cells
    above and below it, radius 1, one neighbour: 11 occupied ranges, one more
    than the isolated-point filter once had room for (stack-buffer overflow
    under ASan; the release build hid it)."""
    text = "isolated_radius = 1\nisolated_min_neighbors = 1\n"
    around = [(dx, dy, 0) for dx in (-1, 0, 1) for dy in (-1, 0, 1)] + [(0, 0, -1), (0, 0, 1)]
    # At -0.5, 0.5 and 1.5 m on each axis (steps of 0.5 m): in cells -1, 0
    # and 1 of a grid about the radius wide, all around cell (0, 0, 0).
    cloud = [(1 + 2 * a, 1 + 2 * b, 1 + 2 * c) for a, b, c in around]
    save("algo", "isolated-eleven-ranges", algo_cloud(text, cloud, 1))


def points_datagram(frame: int, last: bool, elevations: List[int]) -> bytes:
    """An assembler operation that makes a points datagram of facet 0 points."""
    out = bytes([0x0B, frame, 0, 1 if last else 0, 0]) + struct.pack("<H", 1000) + bytes([60, 0, len(elevations)])
    for i, e in enumerate(elevations):
        out += struct.pack("<IHhHBBB", 20000 + 100 * i, 1000 * i, e, 50, 3, 0x01, 0)
    return out


def settings(offset_choice: int) -> bytes:
    """Default point settings with mirror facet 0's offset from the harness's table."""
    return bytes([0, 0, 0, 0, 0, offset_choice, 0, 0, 0])


def facet_offsets_change_back() -> None:
    """Mirror offset of facet 0 changed and changed back between frames of the
    same elevations: no pair worked out under one offset may serve another."""
    elevations = [0, 150, -150, 4500]
    data = settings(1)  # 0.5 degrees
    data += points_datagram(1, True, elevations)
    data += bytes([2]) + settings(2)[:9]  # -1.25 degrees
    data += points_datagram(2, True, elevations)
    data += bytes([2]) + settings(1)[:9]
    data += points_datagram(3, True, elevations)
    data += bytes([2]) + settings(0)[:9]  # no offset: the shared table
    data += points_datagram(4, True, elevations)
    save("assembler", "facet-offsets-change-back", data)


def ipv4_udp(payload: bytes, frag: int = 0) -> bytes:
    """An IPv4 packet of one UDP datagram."""
    udp = struct.pack(">HHHH", 51180, 2368, 8 + len(payload), 0) + payload
    return struct.pack(">BBHHHBBHII", 0x45, 0, 20 + len(udp), 1, frag, 64, 17, 0, 0x0A141E28, 0xC0A80164) + udp


def udp_links() -> None:
    """Ethernet with a QinQ and a VLAN tag; a first fragment, which is not ours."""
    tags = bytes(range(12)) + bytes([0x88, 0xA8, 0, 1, 0x81, 0x00, 0, 2, 0x08, 0x00])
    save("udp_extract", "ethernet-two-tags", bytes([1]) + tags + ipv4_udp(b"KVXP" * 3))
    save("udp_extract", "raw-first-fragment", bytes([4, 3]) + ipv4_udp(b"KVXP", frag=0x2000)[1:])


def block(kind: int, body: bytes) -> bytes:
    """A little-endian pcapng block."""
    length = 12 + len(body)
    return struct.pack("<II", kind, length) + body + struct.pack("<I", length)


def pcapng_two_sections() -> bytes:
    """Two sections, each with its interface (Ethernet, then raw IP) and two
    packets, a block of an unknown type between them, and a cut-off last block."""
    frame = ipv4_udp(b"x" * 9)
    eth = bytes(12) + b"\x08\x00" + frame

    def epb(iface: int, ticks: int, data: bytes) -> bytes:
        pad = b"\0" * (-len(data) % 4)
        return block(6, struct.pack("<IIIII", iface, ticks >> 32, ticks & 0xFFFFFFFF, len(data), len(data)) + data + pad)

    shb = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out = shb + block(1, struct.pack("<HHI", 1, 0, 0)) + epb(0, 10, eth) + block(0x99, b"????") + epb(0, 20, eth)
    out += shb + block(1, struct.pack("<HHI", 101, 0, 0)) + epb(0, 30, frame) + epb(0, 40, frame)
    return out + epb(0, 50, frame)[:-6]


def pcap_cut() -> bytes:
    """A classic pcap whose last record is cut off."""
    frame = bytes(12) + b"\x08\x00" + ipv4_udp(b"y" * 5)
    head = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    rec = struct.pack("<IIII", 1, 2, len(frame), len(frame)) + frame
    return head + rec + rec + rec[:-3]


def captures() -> None:
    """Captures for the reader and the recording device."""
    for target in ("capture_reader", "recording"):
        save(target, "pcapng-two-sections-cut", pcapng_two_sections())
        save(target, "pcap-cut", pcap_cut())


def main() -> None:
    """Writes every reproducer."""
    isolated_eleven_ranges()
    facet_offsets_change_back()
    udp_links()
    captures()


if __name__ == "__main__":
    main()
