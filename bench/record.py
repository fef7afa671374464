"""Recording a live sensor at ten sensors' rate: loss, and what the file replays to.

    .venvs/py3.9/bin/python bench/record.py [--repeat 5] [--seconds 4] [--rate 345600] [--one-per-send]
        [--recorder-cores 5-8] [--sender-cores 9-10] [--out-dir /dev/shm] [--before-sim PATH]

Run it with the interpreter of a set-up environment (scripts/setup.sh). The
recorder (kalvix._native.Tap, what `kalvix record` runs) lives in this
process, pinned to --recorder-cores; `kalvix-sim stream` runs pinned to
--sender-cores and streams a 128-line sensor's frames (1728 datagrams of 89
points) on loopback from 127.1.1.1 to 127.0.0.1. Each repetition:

  sender   `kalvix-sim stream --fast` for 2 s into the recorder: the highest
           rate the simulator sends at on its cores (--before-sim: the same
           for another build of it, measured in the same repetition).
  record   `--datagram-rate 345600` (--rate) for --seconds, recorded with a
           frames bound of the frames sent: datagrams lost (sent but not in
           the file), the recorder's gaps and drops, its processor time, and
           whether the file replays (the package's survey of it) to exactly
           the frames of the simulator's manifest, each whole.

The simulator hands the kernel runs of equal datagrams in one segmented
send, which the recorder's sockets take over in one piece (UDP GRO), as a
network card's receive path coalesces a sensor's datagrams that arrive
together. --one-per-send has it send each datagram on its own, so that the
recorder receives them one by one; one ordered sender on two processors
then reaches about half of 345,600/s (the kernel's receive path runs on the
sender's processor on loopback), so pair it with a lower --rate.

The file goes to --out-dir (default /dev/shm, a file system in memory: at
500 MB/s a disk measures itself, not the recorder) and is removed after
each repetition. Figures are min / median / max over the repetitions; the
load average is printed before and after, as what else ran.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from kalvix import _native

PER_FRAME = 1728
POINTS = PER_FRAME * 89
SENSOR = "127.1.1.1"
HOST = "127.0.0.1"


def simulator():
    local = Path(sys.executable).with_name("kalvix-sim")
    return str(local) if local.exists() else shutil.which("kalvix-sim")


def cores(text):
    out = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out


def spread(values, fmt="{:,.0f}"):
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def free_ports():
    import socket
    held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    for s in held:
        s.bind((HOST, 0))
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


def stream(sim, sender_cores, ports, *args, manifest=None):
    command = ["taskset", "-c", sender_cores, sim, "stream", "--sensor-ip", SENSOR, "--host-ip", HOST,
               "--point-port", str(ports[0]), "--dif-port", str(ports[1]), "--model", "KL128", "--points",
               str(POINTS), "--rate", "200", *args]
    if manifest is not None:
        command += ["--manifest", str(manifest)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    words = done.stdout.split()  # frames N datagrams D device_infos I seconds S
    return int(words[3]), float(words[7])


def send_rate(sim, sender_cores, folder, extra):
    """Datagrams/s of `kalvix-sim stream --fast`, into a recorder."""
    ports = free_ports()
    out = os.path.join(folder, "fast.pcap")
    tap = _native.Tap(SENSOR, HOST, ports[0], ports[1], os.fsencode(out), False, 60.0, 0)
    try:
        datagrams, seconds = stream(sim, sender_cores, ports, "--fast", "--seconds", "2", *extra)
    finally:
        tap.stop()
        tap.finish()
        os.unlink(out)
    return datagrams / seconds


def record_run(sim, sender_cores, folder, seconds, rate, extra):
    ports = free_ports()
    frames = int(rate * seconds) // PER_FRAME
    out = os.path.join(folder, "live.pcap")
    manifest = os.path.join(folder, "live.json")
    tap = _native.Tap(SENSOR, HOST, ports[0], ports[1], os.fsencode(out), False, 0.0, frames)
    used = os.times()
    try:
        sent, sent_seconds = stream(sim, sender_cores, ports, "--datagram-rate", str(rate), "--frames", str(frames),
                                    *extra, manifest=manifest)
        tap.wait(5.0)  # the last frame's datagrams are in; a loss would leave the bound unreached
    finally:
        tap.stop()
        result = tap.finish()
        used_after = os.times()
    cpu = (used_after.user - used.user) + (used_after.system - used.system)
    try:
        expected = json.loads(Path(manifest).read_text())
        survey = _native.survey(os.fsencode(out), "", 0, 0, 0)
        infos = len([d for d in expected["device_infos"] if d["before_frame"] < frames])
        replays = (survey["stamps"] == [f["stamp"] for f in expected["frames"]] and all(survey["complete"])
                   and survey["statistics"]["frames_incomplete"] == 0)
    finally:
        os.unlink(out)
        os.unlink(manifest)
    return {
        "offered_dps": sent / sent_seconds,
        "lost": sent + infos - int(result["datagrams_in_file"]),
        "gaps": int(result["gaps"]),
        "drops": int(result["kernel_drops"]) + int(result["ring_overflows"]),
        "frames": int(result["frames"]),
        "frames_sent": frames,
        "replays": replays,
        "cpu_cores": cpu / max(float(result["seconds"]), 1e-9),
        "end": result["end"],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=4.0, help="length of each recorded stream")
    parser.add_argument("--rate", type=int, default=345600, help="datagrams per second of the recorded stream")
    parser.add_argument("--one-per-send", action="store_true", help="the simulator sends each datagram on its own")
    parser.add_argument("--recorder-cores", default="5-8")
    parser.add_argument("--sender-cores", default="9-10")
    parser.add_argument("--out-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir())
    parser.add_argument("--before-sim", help="another kalvix-sim whose send rate to measure beside this one")
    args = parser.parse_args()
    os.sched_setaffinity(0, cores(args.recorder_cores))
    sim = simulator()
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"recorder on cores {args.recorder_cores}, sender on {args.sender_cores}, files in {args.out_dir}"
          + (", one datagram per send" if args.one_per_send else ""))
    extra = ["--one-per-send"] if args.one_per_send else []
    rates, before_rates, runs = [], [], []
    with tempfile.TemporaryDirectory(dir=args.out_dir, prefix="kalvix-bench-record-") as folder:
        for n in range(args.repeat):
            rates.append(send_rate(sim, args.sender_cores, folder, extra))
            if args.before_sim:
                before_rates.append(send_rate(args.before_sim, args.sender_cores, folder, []))
            run = record_run(sim, args.sender_cores, folder, args.seconds, args.rate, extra)
            runs.append(run)
            print(f"run {n + 1}: sender_fast_dps {rates[-1]:,.0f}"
                  + (f" before_fast_dps {before_rates[-1]:,.0f}" if before_rates else "")
                  + f" offered_dps {run['offered_dps']:,.0f} lost {run['lost']} gaps {run['gaps']}"
                  f" drops {run['drops']} frames {run['frames']}/{run['frames_sent']} end {run['end']}"
                  f" replays_to_manifest {run['replays']} recorder_cores {run['cpu_cores']:.2f}", flush=True)
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"sender_fast_dps {spread(rates)}")
    if before_rates:
        print(f"before_sender_fast_dps {spread(before_rates)}")
        print(f"sender_ratio {spread([a / b for a, b in zip(rates, before_rates)], '{:.2f}')}")
    print(f"offered_dps {spread([r['offered_dps'] for r in runs])}")
    print(f"loss_at_{args.rate}_dps {spread([r['lost'] for r in runs])}")
    print(f"recorder_cores {spread([r['cpu_cores'] for r in runs], '{:.2f}')}")
    print(f"replays_to_manifest {sum(r['replays'] for r in runs)} of {len(runs)}")


if __name__ == "__main__":
    main()
