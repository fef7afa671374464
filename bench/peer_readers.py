"""The peer SDKs' side of bench/peers.py: synthetic recordings in each peer's
own packet format, and each peer's replay of them into point arrays.

Runs with the interpreter of the peers' own environment (bench/peers.py makes
it from bench/peers-requirements.txt); never imports kalvix.

    python bench/peer_readers.py make-ouster ROWS COLUMNS FRAMES PATH
    python bench/peer_readers.py make-velodyne POINTS FRAMES PATH
    python bench/peer_readers.py ouster PATH      # prints "points N seconds S cpu C" (C: processor time)
    python bench/peer_readers.py velodyne PATH
"""
import struct
import sys
import time
from typing import Any, Iterator, List

import numpy as np

OUSTER_LIDAR_PORT = 7502
OUSTER_IMU_PORT = 7503
VELODYNE_PORT = 2368
VELODYNE_POINTS_PER_PACKET = 12 * 32  # 12 firing blocks of 32 lasers


def make_ouster(rows: int, columns: int, frames: int, path: str) -> None:
    """Writes PATH (pcap) and PATH.json with the peer's own packet tools."""
    from ouster.sdk import core, pcap

    modes = {512: core.LidarMode._512x10, 1024: core.LidarMode._1024x10, 2048: core.LidarMode._2048x10}
    info = core.SensorInfo.from_default(modes[columns])
    if rows != info.format.pixels_per_column:
        info.format.pixels_per_column = rows
        info.beam_altitude_angles = list(np.linspace(22.5, -22.5, rows))
        info.beam_azimuth_angles = [0.0] * rows
    # The default metadata's port 0 matches no packet.
    info.config.udp_port_lidar = OUSTER_LIDAR_PORT
    info.config.udp_port_imu = OUSTER_IMU_PORT
    packet_format = core.PacketFormat(info)
    rng = np.random.default_rng(1)

    def packets() -> Iterator[Any]:
        for f in range(frames):
            frame = core.LidarFrame(info)
            frame.field(core.ChanField.RANGE)[:] = rng.integers(1000, 100000, (rows, columns), dtype=np.uint32)
            frame.field(core.ChanField.REFLECTIVITY)[:] = rng.integers(0, 255, (rows, columns))
            frame.timestamp[:] = np.arange(columns, dtype=np.uint64) * 97656 + f * 100_000_000 + 1_000_000_000
            frame.measurement_id[:] = np.arange(columns, dtype=np.uint16)
            frame.status[:] = 1
            frame.frame_id = f
            yield from core.frame_to_packets(frame, packet_format, 0, 0)

    pcap.record(packets(), path, lidar_port=OUSTER_LIDAR_PORT, imu_port=OUSTER_IMU_PORT)
    with open(path + ".json", "w") as out:
        out.write(info.to_json_string())


def make_velodyne(points: int, frames: int, path: str) -> None:
    """Writes a VLP-32C recording in the sensor's public packet format: 1,206-byte
    payloads of 12 firing blocks (flag, azimuth, 32 distance and reflectivity
    pairs), then a timestamp and the return mode and product bytes. One frame
    is one turn; the azimuth step is chosen so a turn holds about POINTS."""
    import dpkt

    packets_per_frame = max(1, round(points / VELODYNE_POINTS_PER_PACKET))
    blocks_per_turn = packets_per_frame * 12
    step = 36000 / blocks_per_turn
    rng = np.random.default_rng(2)
    laser = np.dtype([("distance", "<u2"), ("reflectivity", "u1")])
    block = 0
    stamp_us = 0
    with open(path, "wb") as out:
        writer = dpkt.pcap.Writer(out)
        for _ in range(frames):
            for _ in range(packets_per_frame):
                payload = bytearray()
                for _ in range(12):
                    azimuth = int((block % blocks_per_turn) * step) % 36000
                    block += 1
                    firing = np.zeros(32, dtype=laser)
                    firing["distance"] = rng.integers(500, 30000, 32, dtype=np.uint16)
                    firing["reflectivity"] = rng.integers(0, 255, 32, dtype=np.uint8)
                    payload += b"\xff\xee" + struct.pack("<H", azimuth) + firing.tobytes()
                payload += struct.pack("<IBB", stamp_us % 3_600_000_000, 0x37, 0x28)
                udp = dpkt.udp.UDP(sport=VELODYNE_PORT, dport=VELODYNE_PORT, data=bytes(payload))
                udp.ulen = 8 + len(payload)
                ip = dpkt.ip.IP(src=bytes([192, 168, 1, 201]), dst=bytes([255, 255, 255, 255]), p=17, data=udp)
                ip.len = 20 + len(udp)
                eth = dpkt.ethernet.Ethernet(src=b"\x00" * 6, dst=b"\xff" * 6, type=dpkt.ethernet.ETH_TYPE_IP,
                                             data=ip)
                writer.writepkt(bytes(eth), ts=stamp_us * 1e-6)
                stamp_us += 553


def replay_ouster(path: str) -> int:
    """Opening the source (which indexes) to an (H, W, 3) float64 XYZ array per scan."""
    from ouster.sdk import core, open_source

    source = open_source(path, meta=[path + ".json"])
    lut = core.XYZLut(source.sensor_info[0], use_extrinsics=False)
    points = 0
    for scans in source:
        for scan in scans:
            if scan is not None:
                xyz = lut(scan)
                points += xyz.shape[0] * xyz.shape[1]
    return points


def replay_velodyne(path: str) -> int:
    """read_pcap to one (N, 8) float32 array per turn."""
    import velodyne_decoder as vd

    config = vd.Config(model=vd.Model.VLP32C)
    points = 0
    for _, cloud in vd.read_pcap(path, config):
        points += len(cloud)
    return points


def main(argv: List[str]) -> int:
    """Command line entry."""
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[1]
    if command == "make-ouster":
        make_ouster(int(argv[2]), int(argv[3]), int(argv[4]), argv[5])
        return 0
    if command == "make-velodyne":
        make_velodyne(int(argv[2]), int(argv[3]), argv[4])
        return 0
    replay = {"ouster": replay_ouster, "velodyne": replay_velodyne}.get(command)
    if replay is None:
        print(__doc__, file=sys.stderr)
        return 2
    # Imported before the clock starts: loading a peer is not replaying.
    __import__("ouster.sdk" if command == "ouster" else "velodyne_decoder")
    started = time.perf_counter()
    cpu_started = time.process_time()
    points = replay(argv[2])
    print(f"points {points} seconds {time.perf_counter() - started:.6f} cpu {time.process_time() - cpu_started:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
