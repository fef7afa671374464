"""The reader a user would write without the SDK: struct for the capture and
the headers, numpy for each datagram's points. The benchmark's baseline.

    python bench/naive_reader.py RECORDING   (classic pcap over Ethernet, as kalvix-sim writes it)
"""
import struct
import sys
import time

import numpy as np

POINT = np.dtype([("range", "<u4"), ("azimuth", "<u2"), ("elevation", "<i2"), ("intensity", "<u2"),
                  ("channel", "u1"), ("echo_facet", "u1"), ("time_offset", "<u4")])
HEADER = struct.Struct("<4sBBHIHHHHQfiI")


def frames(path):
    """Yields (stamp, points as an (N, 4) array of x, y, z, intensity)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    if magic not in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        raise SystemExit("only little-endian classic pcap is read here")
    offset = 24
    current, parts, stamp = None, [], 0
    while offset + 16 <= len(data):
        _, _, caplen, _ = struct.unpack_from("<IIII", data, offset)
        packet = data[offset + 16: offset + 16 + caplen]
        offset += 16 + caplen
        ihl = (packet[14] & 0x0F) * 4
        payload = packet[14 + ihl + 8:]
        (magic, _, kind, _, frame, _, flags, count, header_length, frame_stamp, _, _, _) = HEADER.unpack_from(payload)
        if magic != b"KVXP" or kind != 1:
            continue
        if current is not None and frame != current:
            yield stamp, np.concatenate(parts)
            parts = []
        current, stamp = frame, frame_stamp
        raw = np.frombuffer(payload, dtype=POINT, count=count, offset=header_length)
        r = raw["range"] * 1e-4
        az = np.radians(raw["azimuth"] * 0.01)
        el = np.radians(raw["elevation"] * 0.01)
        xyzi = np.empty((count, 4))
        xyzi[:, 0] = r * np.cos(el) * np.cos(az)
        xyzi[:, 1] = r * np.cos(el) * np.sin(az)
        xyzi[:, 2] = r * np.sin(el)
        xyzi[:, 3] = raw["intensity"]
        parts.append(xyzi)
        if flags & 1:
            yield stamp, np.concatenate(parts)
            current, parts = None, []
    if parts:
        yield stamp, np.concatenate(parts)


def main():
    started = time.perf_counter()
    points = sum(len(p) for _, p in frames(sys.argv[1]))
    seconds = time.perf_counter() - started
    print(f"points {points} seconds {seconds:.6f} points_per_second {points / seconds:.0f}")


if __name__ == "__main__":
    main()
