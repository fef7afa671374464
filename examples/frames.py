"""Reads a recording through the kalvix package and prints a short summary.

    python examples/frames.py recording.pcap [--rate 1.0]

Shows the first frames' numbers, stamps and sizes, the ground points of one
frame through the structured point fields, and the replay speed.
"""
import argparse
import time

import numpy as np

import kalvix


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording", help="a pcap or pcapng file")
    parser.add_argument("--rate", type=float, default=0.0, help="1.0 replays as recorded; 0 as fast as possible")
    args = parser.parse_args()

    with kalvix.open_recording(args.recording, rate=args.rate) as rec:
        started = time.perf_counter()
        frames = points = incomplete = 0
        for frame in rec:
            if frame.index < 3:
                print(f"frame {frame.index}  stamp {frame.stamp}  points {len(frame)}  complete {frame.complete}")
            frames += 1
            points += frame.xyz.shape[0]
            incomplete += not frame.complete
        seconds = time.perf_counter() - started
        middle = rec[len(rec) // 2]  # any frame, by seek
        low = middle.points[middle.points["z"] < -1.0]
        print(f"frame {middle.index}: {len(low)} of {len(middle)} points below z = -1 m, "
              f"mean intensity {np.mean(low['intensity']) if len(low) else 0:.0f}")
    print(f"{frames} frames ({incomplete} incomplete), {points:,} points in {seconds:.2f} s: "
          f"{points / seconds:,.0f} points/s")


if __name__ == "__main__":
    main()
