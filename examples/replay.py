"""Replays a recording through _kalvix and reads every frame as numpy.

    python examples/replay.py recording.pcap [--rate 1.0] [--sensor 192.168.1.201]

Prints one line per frame (index, stamp, points, APD temperature) and a
summary. A rate of 0 (the default here) replays as fast as frames are read.
"""
import argparse
import time

import numpy as np

import _kalvix


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording", help="a pcap or pcapng file")
    parser.add_argument("--rate", type=float, default=0.0, help="1.0 replays as recorded; 0 as fast as possible")
    parser.add_argument("--sensor", default="", help="keep only datagrams from this sensor address")
    parser.add_argument("--point-port", type=int, default=0, help="0 accepts any port")
    parser.add_argument("--dif-port", type=int, default=0)
    parser.add_argument("--type", type=int, default=0, help="sensor type; 0 accepts every model")
    args = parser.parse_args()

    dev = _kalvix.LidarDevice()
    dev.create(args.recording, args.sensor, args.point_port, args.dif_port, args.type)
    dev.set_play_rate(args.rate)
    dev.start()

    frames = points = 0
    started = time.perf_counter()
    while not dev.eof():
        cloud = dev.capture()
        if cloud.is_empty():
            time.sleep(0.0005)  # nothing waits yet; capture never blocks
            continue
        xyzi = np.asarray(_kalvix.Array2DPointXYZI(cloud))[0]  # (points, 4): x, y, z, intensity
        print(f"frame {frames:5d}  stamp {cloud.stamp()}  points {xyzi.shape[0]:7d}  apd_temp {cloud.apd_temp():6.2f}")
        frames += 1
        points += xyzi.shape[0]
        cloud.release()  # free the frame now rather than at the next collection
    seconds = time.perf_counter() - started
    rate = points / seconds if seconds > 0 else 0.0
    print(f"frames {frames}  points {points}  seconds {seconds:.3f}  points/s {rate:,.0f}")


if __name__ == "__main__":
    main()
