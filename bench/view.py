"""The viewer's processor time at one sensor's rate, and the GIF's memory.

    taskset -c 11-12 python bench/view.py [live] [gif] [--repeat 3] [--seconds 10] [--others 5-10]

Run it with the interpreter of a set-up environment (scripts/setup.sh), on
the cores the viewer may use; the simulator and the browser run on
`--others` (the cores this process is not on).
  live  `kalvix-sim stream` plays a 128-line sensor on loopback: 230,000
        points a frame at 10 Hz. Headless Chromium shows the page. The
        processor time of this process (every thread: reception, conversion,
        colours, the server) is measured over `--seconds`, as a share of one
        core, for: reception alone (a plain `for frame in live: frame.points`),
        the viewer with the default display budget (decimated 1 in 2), and
        the viewer drawing every point. Also the frames drawn per second and
        the page's frame time (requestAnimationFrame, SwiftShader).
  gif   `kalvix bev` of 600 frames to a GIF, in its own process: peak RSS
        and time.
Figures are min / median / max over the repetitions.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "bench"
sys.path.insert(0, str(ROOT / "tests" / "python"))

SENSOR, HOST = "127.1.1.1", "127.0.0.1"


def simulator():
    local = Path(sys.executable).with_name("kalvix-sim")
    return str(local) if local.exists() else shutil.which("kalvix-sim")


def spread(values, fmt="{:.3f}"):
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def cores(text):
    chosen = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        chosen.update(range(int(low), int(high or low) + 1))
    return chosen


class Elsewhere:
    """Children started inside run on other cores: the calling thread's cores are inherited at fork."""

    def __init__(self, others):
        self.others = others

    def __enter__(self):
        self.mine = os.sched_getaffinity(0)
        os.sched_setaffinity(0, self.others)

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.mine)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def stream(others, ports, seconds):
    with Elsewhere(others):
        return subprocess.Popen(
            [simulator(), "stream", "--sensor-ip", SENSOR, "--host-ip", HOST, "--point-port", str(ports[0]),
             "--dif-port", str(ports[1]), "--model", "KL128", "--points", "230000", "--rate", "10",
             "--seconds", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def frame_time(driver, seconds=3.0):
    """The page's median interval between animation frames, ms."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1]; const t = [];"
        "function tick(now) { t.push(now); if (now - t[0] < %f) requestAnimationFrame(tick); else {"
        " const d = t.slice(1).map((v, i) => v - t[i]).sort((a, b) => a - b); done(d[d.length >> 1]); } }"
        "requestAnimationFrame(tick);" % (seconds * 1000))


def measure_reception(others, ports, seconds):
    import kalvix
    sender = stream(others, ports, seconds + 6)
    try:
        with kalvix.open(SENSOR, host=HOST, point_port=ports[0], dif_port=ports[1], timeout=10) as live:
            frames, start, used, deadline = 0, None, 0.0, None
            for frame in live:
                frame.points  # noqa: B018 - the conversion a viewer pays, nothing kept
                now = time.monotonic()
                if start is None and frames == 10:  # settled
                    start, used, deadline, frames = now, cpu_seconds(), now + seconds, 0
                frames += 1
                if deadline is not None and now >= deadline:
                    return (cpu_seconds() - used) / (now - start), frames / (now - start), None
    finally:
        sender.kill()
        sender.wait()


def measure_viewer(others, ports, seconds, max_points):
    import kalvix
    import viewer_page
    with Elsewhere(others):
        driver = viewer_page.browser()
    sender = stream(others, ports, seconds + 15)
    viewer = kalvix.view(SENSOR, host=HOST, point_port=ports[0], dif_port=ports[1], max_points=max_points)
    try:
        driver.get(viewer.url)
        viewer_page.wait_for(lambda: viewer_page.canvas_ready(driver), "the canvas")
        counts = viewer._follower.counts
        viewer_page.wait_for(lambda: counts.received >= 20, "frames")
        time.sleep(2.0)
        received, used, start = counts.received, cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        share = (cpu_seconds() - used) / (time.monotonic() - start)
        rate = (counts.received - received) / (time.monotonic() - start)
        page_ms = frame_time(driver)
        shown = viewer.shown
        return share, rate, (page_ms, shown.drawn, shown.points)
    finally:
        viewer.close()
        driver.quit()
        sender.kill()
        sender.wait()


def live(args):
    from conftest import free_ports
    others = cores(args.others) - os.sched_getaffinity(0) or cores(args.others)
    print(f"viewer on cores {sorted(os.sched_getaffinity(0))}, simulator and browser on {sorted(others)}")
    cases = [("reception alone", None), ("viewer, display budget 150,000", 150_000),
             ("viewer, every point", 250_000)]
    results = {name: [] for name, _ in cases}
    for _ in range(args.repeat):
        for name, budget in cases:
            ports = free_ports(2)
            if budget is None:
                results[name].append(measure_reception(others, ports, args.seconds))
            else:
                results[name].append(measure_viewer(others, ports, args.seconds, budget))
    print("cores used by the process (min / median / max), frames/s, page frame time ms, points drawn")
    for name, runs in results.items():
        line = f"  {name:<32} {spread([r[0] for r in runs])} cores   {spread([r[1] for r in runs], '{:.1f}')} frames/s"
        if runs[0][2] is not None:
            line += (f"   page {spread([r[2][0] for r in runs], '{:.0f}')} ms"
                     f"   {runs[0][2][1]:,} of {runs[0][2][2]:,} points")
        print(line)


def gif(args):
    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / "view-gif-600.pcap"
    if not path.exists():
        subprocess.run([simulator(), "record", "--output", str(path), "--frames", "600", "--points", "28800"],
                       check=True, stdout=subprocess.DEVNULL)
    kalvix_command = str(Path(sys.executable).with_name("kalvix"))
    peaks, times = [], []
    for _ in range(args.repeat):
        out = WORK / "view-600.gif"
        started = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", kalvix_command, "bev", str(path), str(out), "-q"],
                              capture_output=True, text=True, check=True)
        times.append(time.monotonic() - started)
        peaks.append(int(done.stderr.strip().splitlines()[-1]) / 1024)
        size = out.stat().st_size
        out.unlink()
    print(f"GIF of 600 frames of 28,800 points, 800 px: peak RSS {spread(peaks, '{:.0f}')} MB, "
          f"{spread(times, '{:.1f}')} s, {size / 1e6:.1f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", nargs="*", help="live, gif (default both)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--others", default="5-10", help="cores for the simulator and the browser")
    args = parser.parse_args()
    chosen = args.what or ["live", "gif"]
    unknown = set(chosen) - {"live", "gif"}
    if unknown:
        parser.error(f"unknown part {', '.join(sorted(unknown))}; the parts are live and gif")
    if "live" in chosen:
        live(args)
    if "gif" in chosen:
        gif(args)


if __name__ == "__main__":
    main()
