"""The ``kalvix`` command line: info, save, slice and bev on recordings; view for recordings and live sensors."""

from __future__ import annotations

import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
from typing import Any, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple

import click
from tqdm import tqdm

from . import _native, bev, palette, viewer, writers
from .fields import FIELD_NAMES, parse_fields
from .ranges import frame_index, frame_indices, parse_slice
from .sources import Frame, Recording, is_live_address, model_name
from .sources import open as open_source


class Failure(Exception):
    """Bad input: the message is shown as one line, without a traceback."""


def _progress(total: int, quiet: bool, unit: str = "frame") -> "tqdm[Any]":
    # Shown on a terminal only: a log or a pipe gets no bar.
    # A terminal that reports no size (a bare pseudo-terminal) counts as
    # 80 by 24: tqdm would hide the bar in a terminal of no rows.
    size = shutil.get_terminal_size()
    return tqdm(total=total, unit=unit, disable=quiet or not sys.stderr.isatty(), file=sys.stderr, leave=False,
                ncols=size.columns, nrows=size.lines)


def _open_recording(source: str, sensor: Optional[str]) -> Recording:
    if is_live_address(source):
        raise Failure(f"{source}: a live sensor; this command reads recordings (record one first)")
    opened = open_source(source, sensor=sensor or None)
    assert isinstance(opened, Recording)
    try:
        len(opened)  # reads the whole file once: a capture that cannot be read fails here
    except BaseException:
        opened.close()
        raise
    return opened


def summary(rec: Recording) -> Dict[str, Any]:
    """What `kalvix info` reports about a recording, as plain data."""
    s = rec.survey()
    stamps: List[int] = s["stamps"]
    returns: List[int] = s["returns"]
    stats: Dict[str, int] = s["statistics"]
    n = len(stamps)
    duration = 0.0
    if n > 1:
        span = (stamps[-1] - stamps[0]) / 1e9
        duration = span + span / (n - 1)  # up to the end of the last frame
    info = s["first_device_info"]
    model = model_name(s["models"][0]) if n else None
    if model is None and info is not None:
        model = model_name(int(info["type"]))

    def text(value: Optional[bytes]) -> Optional[str]:
        return None if value is None else bytes(value).decode("utf-8", "replace")

    return {
        "source": rec.path,
        "frames": n,
        "duration_s": round(duration, 6),
        "first_stamp": stamps[0] if n else None,
        "last_stamp": stamps[-1] if n else None,
        "points_per_frame": {
            "min": min(returns) if n else 0,
            "mean": round(statistics.fmean(returns), 3) if n else 0.0,
            "max": max(returns) if n else 0,
        },
        "incomplete_frames": stats["frames_incomplete"],
        "model": model,
        "serial_number": None if info is None else int(info["number"]),
        "ps_version": None if info is None else text(info["ps_version"]),
        "pl_version": None if info is None else text(info["pl_version"]),
        "device_infos": s["device_infos"],
        "datagrams": {
            "seen": stats["packets_seen"],
            "accepted": stats["packets_accepted"],
            "skipped": {
                "not_udp": stats["skipped_not_udp"],
                "malformed": stats["skipped_malformed"],
                "other_sender": stats["skipped_address"],
                "other_port": stats["skipped_port"],
                "bad_datagram": stats["skipped_bad_datagram"],
                "bad_crc": stats["skipped_crc"],
                "late": stats["skipped_late"],
            },
        },
        "capture_errors": stats["capture_errors"],
        "end_problem": s["end_problem"] or None,
    }


def _print_summary(d: Dict[str, Any]) -> None:
    p = d["points_per_frame"]
    skipped = {k: v for k, v in d["datagrams"]["skipped"].items() if v}
    lines = [
        ("source", d["source"]),
        ("frames", f"{d['frames']} ({d['incomplete_frames']} incomplete)"),
        ("duration", f"{d['duration_s']:.3f} s"),
        ("points/frame", f"min {p['min']}  mean {p['mean']:.1f}  max {p['max']}"),
        ("sensor", f"{d['model'] or 'unknown model'}, serial number {d['serial_number'] if d['serial_number'] is not None else 'unknown'}"),
        ("versions", f"{d['ps_version'] or '?'}, {d['pl_version'] or '?'}" if d["device_infos"] else "no device information"),
        ("datagrams", f"{d['datagrams']['seen']} read, {d['datagrams']['accepted']} used; skipped: "
         + (", ".join(f"{k.replace('_', ' ')} {v}" for k, v in skipped.items()) or "none")),
    ]
    if d["capture_errors"]:
        lines.append(("capture errors", f"{d['capture_errors']}" + (f" ({d['end_problem']})" if d["end_problem"] else "")))
    for key, value in lines:
        click.echo(f"{key:<13} {value}")


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="kalvix", prog_name="kalvix", message="%(prog)s %(version)s")
def cli() -> None:
    """Reads kalvix LiDAR recordings: facts, conversion, cutting, pictures; shows recordings and live sensors in 3D."""


_source = click.argument("source", type=click.Path(dir_okay=False, path_type=str))
_sensor = click.option("--sensor", metavar="ADDR", help="Keep only the datagrams of this sensor address.")
_quiet = click.option("--quiet", "-q", is_flag=True, help="No progress bar.")


@cli.command()
@_source
@_sensor
@click.option("--json", "as_json", is_flag=True, help="Print the facts as JSON.")
def info(source: str, sensor: Optional[str], as_json: bool) -> None:
    """Frames, duration, points, completeness, sensor and skipped datagrams of a recording."""
    with _open_recording(source, sensor) as rec:
        d = summary(rec)
    if as_json:
        click.echo(json.dumps(d, indent=2))
    else:
        _print_summary(d)


def _check_new_folder(out: str) -> str:
    """The folder `out` will be made in; Failure when `out` exists (and is not an empty folder) or cannot be made."""
    target = os.path.abspath(out)
    if os.path.exists(target) and not (os.path.isdir(target) and not os.listdir(target)):
        raise Failure(f"{out}: already exists; name a new folder (or an empty one)")
    parent = os.path.dirname(target)
    if not os.path.isdir(parent):
        raise Failure(f"{out}: the folder {parent} does not exist")
    if not os.access(parent, os.W_OK):
        raise Failure(f"{out}: cannot write in {parent}")
    return parent


def _fresh_folder(out: str) -> str:
    """A temporary folder beside `out`, which must not exist or be an empty folder."""
    parent = _check_new_folder(out)
    return tempfile.mkdtemp(prefix=f".{os.path.basename(os.path.abspath(out))}.", suffix=".partial", dir=parent)


def _frames(rec: Recording, indices: range) -> Iterator[Frame]:
    if indices.step == 1 and indices.start == 0 and indices.stop == len(rec):
        return iter(rec)  # one play from the start, no index needed by the player
    return rec[indices.start:indices.stop:indices.step] if indices else iter(())


def _range_option(text: Optional[str], count: int) -> range:
    try:
        return frame_indices(text, count)
    except ValueError as e:
        raise Failure(str(e)) from None


@cli.command()
@click.argument("sources", nargs=-1, required=True, metavar="SOURCE...",
                type=click.Path(dir_okay=False, path_type=str))
@click.argument("out", type=click.Path(path_type=str))
@click.option("--format", "-f", "fmt", required=True, type=click.Choice(writers.FORMATS), help="Output format.")
@click.option("--frames", metavar="A:B[:STEP]", help="Frames to save, by Python's slice rules (B excluded).")
@click.option("--fields", metavar="F,F,...", help="Point fields to write: " + ", ".join(FIELD_NAMES) + ".")
@click.option("--frames-per-part", default=100, show_default=True, type=click.IntRange(min=1),
              help="parquet: frames in each part file of the dataset.")
@_sensor
@_quiet
@click.option("--engine", type=click.Choice(["local", "ray"]), default="local", show_default=True,
              help="local: this process; ray: Ray workers, many recordings and frames at once (kalvix[ray]).")
@click.option("--address", metavar="ADDR", help="ray: join the Ray cluster at ADDR (default: a local Ray).")
@click.option("--workers", type=click.IntRange(min=1), help="ray: tasks at once (default: the CPUs Ray has).")
def save(sources: Tuple[str, ...], out: str, fmt: str, frames: Optional[str], fields: Optional[str],
         frames_per_part: int, sensor: Optional[str], quiet: bool, engine: str, address: Optional[str],
         workers: Optional[int]) -> None:
    """Writes frames of SOURCE to the folder OUT: one numbered file per frame, or one Parquet dataset.

    With several recordings, OUT is a folder holding one such folder for
    each, named after the recording's file.
    """
    writers.check_format(fmt)
    chosen = writers.fields_for(fmt, None if fields is None else parse_fields(fields))
    if frames is not None:
        _range_option(frames, 0)  # a malformed range fails before anything is read
    if engine != "ray" and (address is not None or workers is not None):
        raise click.UsageError("--address and --workers are options of --engine ray")
    targets = _save_targets(sources, out)
    _check_new_folder(out)  # before a recording is read, or Ray started
    top = _fresh_folder(out) if len(sources) > 1 else None
    if top is not None:
        targets = [(source, os.path.join(top, os.path.basename(target))) for source, target in targets]
    try:
        if engine == "ray":
            try:
                from . import ray as distributed
            except ImportError:
                raise Failure("--engine ray needs Ray, which is not installed: pip install 'kalvix[ray]'") from None
            failures = distributed.save_recordings(
                targets, fmt=fmt, fields=chosen, frames=frames, frames_per_part=frames_per_part, sensor=sensor,
                quiet=quiet, address=address, workers=workers).failures
        else:
            failures = []
            for source, target in targets:
                try:
                    with _open_recording(source, sensor) as rec:
                        save_recording(rec, _range_option(frames, len(rec)), target, fmt, chosen, frames_per_part,
                                       quiet)
                except (Failure, OSError, ValueError, RuntimeError, TimeoutError, IndexError) as e:
                    if top is None:
                        raise
                    message = _message(e)
                    failures.append(message if source in message else f"{source}: {message}")
        if top is not None:
            os.replace(top, os.path.abspath(out))
    except BaseException:
        if top is not None:
            shutil.rmtree(top, ignore_errors=True)
        raise
    if failures:
        for message in failures[:-1]:
            click.echo(f"kalvix: {message}", err=True)
        raise Failure(failures[-1])


def _save_targets(sources: Sequence[str], out: str) -> List[Tuple[str, str]]:
    """Where each recording is saved: OUT itself for one, OUT/<file name without extension> for several."""
    if len(sources) == 1:
        return [(sources[0], out)]
    seen: Dict[str, str] = {}
    targets = []
    for source in sources:
        name = os.path.splitext(os.path.basename(source))[0]
        if name in seen:
            raise Failure(f"{seen[name]} and {source} would both be saved as {os.path.join(out, name)}")
        seen[name] = source
        targets.append((source, os.path.join(out, name)))
    return targets


def save_recording(rec: Recording, indices: range, out: str, fmt: str, fields: Sequence[str], frames_per_part: int,
                   quiet: bool) -> None:
    """Writes the frames `indices` of `rec` into the new folder `out`, which appears only once complete."""
    folder = _fresh_folder(out)
    try:
        with _progress(len(indices), quiet) as bar:
            if fmt == "parquet":
                part: List[writers.FrameRows] = []
                for frame in _frames(rec, indices):
                    part.append((frame.index, frame.stamp, frame.complete, frame.points))
                    if len(part) == frames_per_part:
                        _write_part(folder, part, fields)
                        part = []
                    bar.update(1)
                if part:
                    _write_part(folder, part, fields)
            else:
                for frame in _frames(rec, indices):
                    assert frame.index is not None
                    name = writers.frame_file_name(frame.index, fmt)
                    writers.write_frame(os.path.join(folder, name), frame.points, fmt, fields)
                    bar.update(1)
        writers.publish_mode(folder, folder=True)
        os.replace(folder, os.path.abspath(out))
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise


def _write_part(folder: str, part: List[writers.FrameRows], fields: Sequence[str]) -> None:
    first = part[0][0]
    assert first is not None
    table = writers.parquet_table(part, fields)
    writers.write_parquet_part(os.path.join(folder, writers.parquet_part_name(first)), table)


@cli.command("slice")
@_source
@click.argument("out", type=click.Path(dir_okay=False, path_type=str))
@click.option("--frames", metavar="A:B", required=True, help="Frames to keep, by Python's slice rules (B excluded).")
@_sensor
def slice_command(source: str, out: str, frames: str, sensor: Optional[str]) -> None:
    """Writes a smaller recording OUT.pcap or OUT.pcapng that replays to exactly the chosen frames."""
    extension = os.path.splitext(out)[1].lower()
    if extension not in (".pcap", ".pcapng"):
        raise Failure(f"{out}: name the output .pcap or .pcapng")
    try:
        chosen = parse_slice(frames)
    except ValueError as e:
        raise Failure(str(e)) from None
    if chosen.step not in (None, 1):
        raise Failure(f"--frames {frames}: a slice keeps a run of frames; a step is not possible")
    with _open_recording(source, sensor) as rec:
        indices = range(len(rec))[chosen]
        if not indices:
            raise Failure(f"--frames {frames} selects no frame of the {len(rec)} in {source}")
        folder = os.path.dirname(os.path.abspath(out))
        if not os.path.isdir(folder):
            raise Failure(f"{out}: the folder {folder} does not exist")
        sender, point_port, dif_port, model = rec._filter
        with writers.atomic_path(out) as temporary:
            _native.slice(os.fsencode(rec.path), os.fsencode(temporary), indices.start, indices.stop, sender,
                          point_port, dif_port, model, extension == ".pcapng")


@cli.command("bev")
@_source
@click.argument("out", type=click.Path(dir_okay=False, path_type=str))
@click.option("--frame", "frame_number", type=int, default=0, show_default=True, help="PNG: the frame to draw.")
@click.option("--frames", metavar="A:B[:STEP]", help="GIF: the frames to animate (default all).")
@click.option("--size", type=click.IntRange(16, 8192), default=800, show_default=True, help="Picture width and height, pixels.")
@click.option("--range", "extent", type=click.FloatRange(min=0.1),
              help="Show this many metres around the sensor (default: the first frame's scene fitted to the picture).")
@click.option("--color", "colouring", type=click.Choice(palette.COLOURINGS), default="height", show_default=True)
@click.option("--theme", type=click.Choice(tuple(palette.THEMES)), default="dark", show_default=True)
@click.option("--point-size", "point_px", type=click.IntRange(0, 16), default=0,
              help="Pixels across a point (default: 1 to 3, larger for sparse frames).")
@_sensor
@_quiet
def bev_command(source: str, out: str, frame_number: int, frames: Optional[str], size: int, extent: Optional[float],
                colouring: str, theme: str, point_px: int, sensor: Optional[str], quiet: bool) -> None:
    """Draws a frame seen from above as OUT.png, or an animation of frames as OUT.gif."""
    extension = os.path.splitext(out)[1].lower()
    if extension not in (".png", ".gif"):
        raise Failure(f"{out}: name the picture .png or .gif")
    if extension == ".png" and frames is not None:
        raise Failure("--frames draws an animation: name the output .gif (or pick one frame with --frame)")
    picture = bev.Picture(size, colouring, theme, fit=None if extent is None else bev.centred(extent, size),
                          point_px=point_px)
    with _open_recording(source, sensor) as rec:
        count = len(rec)
        if count == 0:
            raise Failure(f"{source}: holds no frame")
        if extension == ".png":
            try:
                index = frame_index(frame_number, count)
            except IndexError as e:
                raise Failure(str(e)) from None
            bev.save_png(out, picture.draw(rec[index]))
            return
        indices = _range_option(frames, count)
        if not indices:
            raise Failure(f"--frames {frames} selects no frame of the {count} in {source}")
        with _progress(len(indices), quiet) as bar:
            def drawn(_: Frame) -> None:
                bar.update(1)

            bev.save_gif(out, _frames(rec, indices), picture, on_frame=drawn)


class _Ended(Exception):
    """SIGTERM asked the viewer to end."""


@cli.command("view")
@_source
@click.option("--frames", metavar="A:B[:STEP]", help="Recording: the frames to show (default all).")
@click.option("--bind", default="127.0.0.1", show_default=True, metavar="ADDR",
              help="Address to serve the page on; another than a loopback address shares it with the network.")
@click.option("--port", type=click.IntRange(0, 65535), default=0, help="Port to serve the page on (default: a free one).")
@click.option("--no-browser", is_flag=True, help="Print the page's address; do not open a browser.")
@click.option("--color", "colouring", type=click.Choice(palette.COLOURINGS), default="height", show_default=True)
@click.option("--point-size", type=click.FloatRange(min=0.1, max=30), default=5.0, show_default=True,
              help="Size of a point, cm.")
@click.option("--max-points", type=click.IntRange(min=1000), default=viewer.DEFAULT_MAX_POINTS, show_default=True,
              help="Points on the page at most: larger frames are decimated for display (never in saved output).")
@click.option("--accumulate", type=click.IntRange(1, viewer.MOST_ACCUMULATED), default=1, show_default=True,
              help="Frames drawn together, the newest and those before it.")
@click.option("--theme", type=click.Choice(tuple(palette.THEMES)), default="dark", show_default=True)
@click.option("--host", metavar="ADDR", help="Live sensor: the local address to receive on (default 0.0.0.0).")
@click.option("--point-port", type=click.IntRange(0, 65535),
              help="Live sensor: its point port (default 47100). Recording: keep only datagrams to this port.")
@click.option("--dif-port", type=click.IntRange(0, 65535),
              help="Live sensor: its device-information port (default 47101). Recording: as --point-port.")
@_sensor
def view_command(source: str, frames: Optional[str], bind: str, port: int, no_browser: bool, colouring: str,
                 point_size: float, max_points: int, accumulate: int, theme: str, host: Optional[str],
                 point_port: Optional[int], dif_port: Optional[int], sensor: Optional[str]) -> None:
    """Shows SOURCE, a recording or a live sensor's address, in 3D in the browser, until the page closes
    (or Ctrl-C)."""
    writers.require("viser", "view", "kalvix view")
    live = is_live_address(source)
    if live and frames is not None:
        raise Failure(f"{source}: a live sensor; --frames chooses frames of a recording")
    if live and sensor:
        raise Failure(f"{source}: a live sensor; --sensor keeps one sender of a recording")
    if not live and host is not None:
        raise Failure(f"--host is the address to receive a live sensor on, and {source} is a recording")
    opened = open_source(source, sensor=sensor or None, host=host, point_port=point_port, dif_port=dif_port)
    try:
        indices = None
        if isinstance(opened, Recording):
            count = len(opened)  # reads the whole file once: a capture that cannot be read fails here
            if count == 0:
                raise Failure(f"{source}: holds no frame")
            indices = _range_option(frames, count)
            if not indices:
                raise Failure(f"--frames {frames} selects no frame of the {count} in {source}")
            if indices.step < 0:
                raise Failure(f"--frames {frames}: the viewer plays forwards; choose a positive step")
        try:
            shown = viewer.Viewer(bind=bind, port=port, colouring=colouring, point_size=point_size / 100.0,
                                  max_points=max_points, accumulate=accumulate, theme=theme,
                                  end_when_page_closes=True)
        except OSError as e:
            raise Failure(e.strerror or str(e)) from None
    except BaseException:
        opened.close()
        raise

    def ended(signum: int, frame: Any) -> None:
        raise _Ended()

    with shown:
        shown.play(opened, frames=indices, owned=True, label=source)
        previous = signal.signal(signal.SIGTERM, ended)  # before the address is out: whoever reads it may stop us
        try:
            click.echo(f"kalvix view: {shown.url}")
            if not viewer.is_loopback(bind):
                click.echo(f"kalvix view: served on {bind}: whoever reaches this machine can open the page", err=True)
            if not no_browser:
                shown.open_page()
            shown.wait()
            click.echo("kalvix view: the page was closed")
        except (KeyboardInterrupt, _Ended):
            pass
        finally:
            signal.signal(signal.SIGTERM, previous)


def _message(error: BaseException) -> str:
    if isinstance(error, OSError) and error.filename is not None:
        return f"{error.filename}: {error.strerror or error}"
    text = str(error) or type(error).__name__
    return text.splitlines()[0] if text.strip() else type(error).__name__


def main(argv: Optional[Sequence[str]] = None) -> NoReturn:
    """Runs the command line; bad input ends with one line on stderr and exit status 1 (2 for usage)."""
    try:
        cli.main(args=list(argv) if argv is not None else None, prog_name="kalvix", standalone_mode=False)
    except click.exceptions.Exit as e:
        sys.exit(e.exit_code)
    except click.exceptions.Abort:
        click.echo("kalvix: interrupted", err=True)
        sys.exit(130)
    except click.UsageError as e:
        command = f" {e.ctx.info_name}" if e.ctx is not None and e.ctx.parent is not None else ""
        click.echo(f"kalvix{command}: {e.format_message()}", err=True)
        sys.exit(2)
    except click.ClickException as e:
        click.echo(f"kalvix: {e.format_message()}", err=True)
        sys.exit(e.exit_code)
    except KeyboardInterrupt:
        click.echo("kalvix: interrupted", err=True)
        sys.exit(130)
    except (Failure, OSError, ValueError, RuntimeError, TimeoutError, IndexError, ImportError) as e:
        click.echo(f"kalvix: {_message(e)}", err=True)
        sys.exit(1)
    sys.exit(0)
