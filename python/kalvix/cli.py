"""The ``kalvix`` command line: info, save, slice and bev on recordings."""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import statistics
import sys
import tempfile
from typing import Any, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple

import click
from tqdm import tqdm

from . import _native, bev, formats, writers
from .fields import ALL, OUTPUT_FIELD_NAMES, parse_fields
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
    """Reads kalvix LiDAR recordings: facts, conversion, cutting, pictures."""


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
@click.option("--format", "-f", "fmt", required=True, type=click.Choice(list(formats.FORMATS)), help="Output format.")
@click.option("--frames", metavar="A:B[:STEP]", help="Frames to save, by Python's slice rules (B excluded).")
@click.option("--fields", metavar="F,F,...",
              help="Point fields to write: " + ", ".join(OUTPUT_FIELD_NAMES) + f", or {ALL} (every one the format holds).")
@click.option("--frames-per-part", default=100, show_default=True, type=click.IntRange(min=1),
              help="parquet: frames in each part file of the dataset.")
@click.option("--topic", default=formats.McapOptions.topic, show_default=True, help="mcap: the point clouds' topic.")
@click.option("--frame-id", default=formats.McapOptions.frame_id, show_default=True,
              help="mcap: the messages' header.frame_id.")
@click.option("--compression", type=click.Choice(["zstd", "lz4", "none"]), default="zstd", show_default=True,
              help="mcap: the chunks' compression.")
@_sensor
@_quiet
@click.option("--engine", type=click.Choice(["local", "ray"]), default="local", show_default=True,
              help="local: this process; ray: Ray workers, many recordings and frames at once (kalvix[ray]).")
@click.option("--address", metavar="ADDR", help="ray: join the Ray cluster at ADDR (default: a local Ray).")
@click.option("--workers", type=click.IntRange(min=1), help="ray: tasks at once (default: the CPUs Ray has).")
def save(sources: Tuple[str, ...], out: str, fmt: str, frames: Optional[str], fields: Optional[str],
         frames_per_part: int, topic: str, frame_id: str, compression: str, sensor: Optional[str], quiet: bool,
         engine: str, address: Optional[str], workers: Optional[int]) -> None:
    """Writes frames of SOURCE to OUT: a folder of one numbered file per frame, one Parquet dataset, or one MCAP file.

    With several recordings, OUT is a folder holding one such output for
    each, named after the recording's file.
    """
    writer = formats.get(fmt)
    writer.require()
    chosen = writer.check_fields(None if fields is None else parse_fields(fields))
    options: formats.Options = formats.Options()
    if issubclass(writer.options_type, formats.ParquetOptions):
        options = formats.ParquetOptions(frames_per_part=frames_per_part)
    elif issubclass(writer.options_type, formats.McapOptions):
        options = formats.McapOptions(topic=topic, frame_id=frame_id, compression=compression)
    if frames is not None:
        _range_option(frames, 0)  # a malformed range fails before anything is read
    if engine != "ray" and (address is not None or workers is not None):
        raise click.UsageError("--address and --workers are options of --engine ray")
    if engine == "ray" and fmt not in writers.FORMATS:
        raise click.UsageError(f"--engine ray does not write {fmt} yet; leave out --engine")
    targets = _save_targets(sources, out)
    if _one_file(writer):
        if len(sources) > 1:
            targets = [(source, f"{target}.{writer.extension}") for source, target in targets]
        elif os.path.lexists(out):
            raise Failure(f"{out}: already exists; name a new file")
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
                        save_recording(rec, _range_option(frames, len(rec)), target, writer, chosen, options, quiet)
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


def _one_file(writer: formats.Format) -> bool:
    """Whether the format's output is one file (mcap) rather than a folder."""
    return not writer.per_frame and bool(writer.extension)


def save_recording(rec: Recording, indices: range, out: str, writer: formats.Format, fields: Sequence[str],
                   options: formats.Options, quiet: bool) -> None:
    """Writes the frames `indices` of `rec` to the new output `out`, which appears only once complete."""
    one_file = _one_file(writer)
    if one_file:
        if os.path.lexists(out):
            raise Failure(f"{out}: already exists; name a new file")
        _check_new_folder(out)
        handle, folder = tempfile.mkstemp(prefix=f".{os.path.basename(os.path.abspath(out))}.", suffix=".partial",
                                          dir=os.path.dirname(os.path.abspath(out)))
        os.close(handle)
    else:
        folder = _fresh_folder(out)
    try:
        with _progress(len(indices), quiet) as bar:
            if isinstance(writer, formats.StreamFormat):
                with writer.open_sink(folder, fields, options) as sink:
                    info = rec.device_info
                    for number, frame in enumerate(_frames(rec, indices)):
                        data = formats.FrameData.of(frame)
                        if number == 0 and info.received:
                            # The recording's first device information, until the survey has each frame's.
                            facts = {k: v for k, v in dataclasses.asdict(info).items() if k != "received"}
                            sink.device_info(facts, frame.stamp)
                        sink.add(writer.encode(data, fields, options))
                        bar.update(1)
            else:
                assert isinstance(writer, formats.FrameFormat)
                for frame in _frames(rec, indices):
                    assert frame.index is not None
                    path = os.path.join(folder, writer.file_name(frame.index))
                    writer.write(path, formats.FrameData.of(frame), fields, options)
                    bar.update(1)
        writers.publish_mode(folder, folder=not one_file)
        os.replace(folder, os.path.abspath(out))
    except BaseException:
        if one_file:
            try:
                os.unlink(folder)
            except FileNotFoundError:
                pass
        else:
            shutil.rmtree(folder, ignore_errors=True)
        raise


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
@click.option("--range", "extent", type=click.FloatRange(min=0.1), help="Half the width shown, m (default: fit the first frame).")
@click.option("--color", "colouring", type=click.Choice(bev.COLOURINGS), default="height", show_default=True)
@_sensor
@_quiet
def bev_command(source: str, out: str, frame_number: int, frames: Optional[str], size: int, extent: Optional[float],
                colouring: str, sensor: Optional[str], quiet: bool) -> None:
    """Draws a frame seen from above as OUT.png, or an animation of frames as OUT.gif."""
    extension = os.path.splitext(out)[1].lower()
    if extension not in (".png", ".gif"):
        raise Failure(f"{out}: name the picture .png or .gif")
    if extension == ".png" and frames is not None:
        raise Failure("--frames draws an animation: name the output .gif (or pick one frame with --frame)")
    writers.require("PIL.Image", "bev", "kalvix bev")
    with _open_recording(source, sensor) as rec:
        count = len(rec)
        if count == 0:
            raise Failure(f"{source}: holds no frame")
        if extension == ".png":
            try:
                index = frame_index(frame_number, count)
            except IndexError as e:
                raise Failure(str(e)) from None
            f = rec[index]
            points = f.points
            reach = extent if extent is not None else bev.auto_extent(f.xyz)
            values = bev.values_of(points, colouring)
            image = bev.render(f.xyz, values, size, reach, bev.value_range(values))
            bev.save_png(out, image)
            return
        indices = _range_option(frames, count)
        if not indices:
            raise Failure(f"--frames {frames} selects no frame of the {count} in {source}")
        images = []
        stamps = []
        reach_used: Optional[float] = extent
        limits = None
        with _progress(len(indices), quiet) as bar:
            for f in _frames(rec, indices):
                values = bev.values_of(f.points, colouring)
                if reach_used is None:
                    reach_used = bev.auto_extent(f.xyz)
                if limits is None:
                    limits = bev.value_range(values)  # one scale for the whole animation
                images.append(bev.render(f.xyz, values, size, reach_used, limits))
                stamps.append(f.stamp)
                bar.update(1)
        bev.save_gif(out, images, bev.frame_times_ms(stamps))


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
