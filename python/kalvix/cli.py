"""The ``kalvix`` command line: it parses, calls the package and prints.

Exit status, for every command: 0 done, 1 failed (one line on standard
error says why), 2 a mistake in the command line, 130 interrupted (Ctrl-C),
143 terminated (SIGTERM), 129 hung up (SIGHUP). An interrupted or failed
command leaves no partial output, but for `record`, which keeps what it
received. ``KALVIX_TRACEBACK=1`` shows the traceback of an unexpected error.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import sys
import traceback
from types import FrameType
from typing import Any, Callable, Dict, List, NoReturn, Optional, Sequence, Tuple, TypeVar

import click
from tqdm import tqdm

from . import bev, conversion, formats, palette, viewer
from .errors import KalvixError, MissingExtra, SelectionError, one_line, require
from .fields import ALL, OUTPUT_FIELD_NAMES, parse_fields
from .frames import Frame
from .output import Output
from .recording import Recording, check_sensor
from .selection import FrameRange, Selection, TimeWindow
from .slicing import slice_recording
from .sources import is_live_address, open_live, open_recording
from .survey import Summary

_F = TypeVar("_F", bound=Callable[..., Any])

#: Exit statuses.
DONE, FAILED, USAGE, INTERRUPTED = 0, 1, 2, 128 + signal.SIGINT


class Terminated(BaseException):
    """A termination signal, raised in the main thread so that every output is cleaned up on the way out."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _raise_terminated(signum: int, frame: Optional[FrameType]) -> None:
    raise Terminated(signum)


# -- option types --------------------------------------------------------------------------------------------


class FrameRangeType(click.ParamType):  # type: ignore[type-arg, unused-ignore]
    """``A:B[:STEP]`` by Python's slice rules."""

    name = "A:B[:STEP]"

    def convert(self, value: Any, param: Optional[click.Parameter], ctx: Optional[click.Context]) -> FrameRange:
        if isinstance(value, FrameRange):
            return value
        try:
            return FrameRange.parse(str(value))
        except SelectionError as e:
            self.fail(str(e), param, ctx)


class TimeWindowType(click.ParamType):  # type: ignore[type-arg, unused-ignore]
    """``START:END``: seconds from the first frame (``s``, ``ms``) or ISO 8601 UTC times."""

    name = "START:END"

    def convert(self, value: Any, param: Optional[click.Parameter], ctx: Optional[click.Context]) -> TimeWindow:
        if isinstance(value, TimeWindow):
            return value
        try:
            return TimeWindow.parse(str(value))
        except SelectionError as e:
            self.fail(str(e), param, ctx)


class SensorType(click.ParamType):  # type: ignore[type-arg, unused-ignore]
    """A sender's dotted IPv4 address."""

    name = "ADDR"

    def convert(self, value: Any, param: Optional[click.Parameter], ctx: Optional[click.Context]) -> str:
        try:
            return check_sensor(str(value))
        except ValueError as e:
            self.fail(str(e), param, ctx)


class FieldsType(click.ParamType):  # type: ignore[type-arg, unused-ignore]
    """Point field names, comma or space separated; ``all`` for every field the format holds."""

    name = "F,F,..."

    def convert(self, value: Any, param: Optional[click.Parameter], ctx: Optional[click.Context]) -> Tuple[str, ...]:
        if isinstance(value, tuple):
            return value
        try:
            return parse_fields(str(value))
        except ValueError as e:
            self.fail(str(e), param, ctx)


def _selection(frames: Optional[FrameRange], time: Optional[TimeWindow]) -> Selection:
    if frames is not None and time is not None:
        raise click.UsageError("--frames and --time both choose frames: give one")
    return Selection(frames=frames, time=time)


# -- shared pieces -------------------------------------------------------------------------------------------


def _progress(quiet: bool, unit: str = "frame") -> "tqdm[Any]":
    # Shown on a terminal only: a log or a pipe gets no bar. A terminal that
    # reports no size (a bare pseudo-terminal) counts as 80 by 24: tqdm would
    # hide the bar in a terminal of no rows.
    size = shutil.get_terminal_size()
    return tqdm(total=0, unit=unit, disable=quiet or not sys.stderr.isatty(), file=sys.stderr, leave=False,
                ncols=size.columns, nrows=size.lines)


def _on_terminal(quiet: bool) -> bool:
    return not quiet and sys.stderr.isatty()


def _note(text: str) -> None:
    click.echo(f"kalvix: {text}", err=True)


def _open(source: str, sensor: Optional[str], **options: Any) -> Recording:
    if is_live_address(source):
        raise KalvixError(f"{source}: a live sensor; this command reads recordings (`kalvix record` makes one)")
    rec = open_recording(source, sensor=sensor, **options)
    if rec.sensor_was_chosen:
        _note(f"{source} holds {len(rec.senders)} sensors; reading {rec.sensor}, the one with the most frames "
              f"(--sensor chooses another)")
    return rec


_source = click.argument("source", type=click.Path(dir_okay=False, path_type=str))
_sensor = click.option("--sensor", type=SensorType(), help="Keep only the datagrams of this sender address.")
_quiet = click.option("--quiet", "-q", is_flag=True, help="No progress bar and no summary.")
_frames = click.option("--frames", type=FrameRangeType(),
                       help="Frames to use, by Python's slice rules (B excluded; -5: the last five).")
_time = click.option("--time", type=TimeWindowType(),
                     help="Frames whose stamps lie in START:END: seconds from the first frame (2.5:10, 500ms:2s) "
                          "or ISO 8601 UTC times.")
_overwrite = click.option("--overwrite", is_flag=True, help="Replace OUT if it exists.")


def _options(*decorators: Callable[[_F], _F]) -> Callable[[_F], _F]:
    def apply(function: _F) -> _F:
        for decorator in reversed(decorators):
            function = decorator(function)
        return function

    return apply


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="kalvix", prog_name="kalvix", message="%(prog)s %(version)s")
def cli() -> None:
    """Reads kalvix LiDAR recordings (facts, conversion, cutting, pictures), shows them and live sensors in 3D,
    and records live sensors."""


# -- info ----------------------------------------------------------------------------------------------------


def _print_summary(s: Summary) -> None:
    d = s.as_dict()
    skipped = {k: v for k, v in d["datagrams"]["skipped"].items() if v}
    info = s.device_info
    lines = [
        ("source", s.source),
        ("frames", f"{s.frames} ({s.incomplete_frames} incomplete)"),
        ("duration", f"{s.duration_s:.3f} s"),
        ("points/frame", f"min {s.points_min}  mean {s.points_mean:.1f}  max {s.points_max}"),
        ("sensor", f"{s.model or 'unknown model'}, serial number "
                   f"{info.serial_number if info.received else 'unknown'}"),
        ("versions", f"{info.ps_version or '?'}, {info.pl_version or '?'}" if s.device_infos
         else "no device information"),
        ("datagrams", f"{d['datagrams']['seen']} read, {d['datagrams']['accepted']} used; skipped: "
         + (", ".join(f"{k.replace('_', ' ')} {v}" for k, v in skipped.items()) or "none")),
    ]
    if s.statistics.capture_errors:
        lines.append(("capture errors", f"{s.statistics.capture_errors}"
                      + (f" ({s.end_problem})" if s.end_problem else "")))
    if len(s.senders) == 1:
        lines.append(("sender", s.senders[0].describe()))
    elif s.senders:
        kept = f"kept {s.sensor}" if s.sensor else "all kept"
        lines.append(("senders", f"{len(s.senders)}, {kept}"))
        lines += [("", sender.describe()) for sender in s.senders]
    for key, value in lines:
        click.echo(f"{key:<13} {value}".rstrip() if value else key)


@cli.command()
@_source
@_sensor
@click.option("--json", "as_json", is_flag=True, help="Print the facts as JSON.")
def info(source: str, sensor: Optional[str], as_json: bool) -> None:
    """Frames, duration, points, completeness, sensors and skipped datagrams of a recording."""
    with _open(source, sensor) as rec:
        summary = rec.summary()
    if as_json:
        click.echo(json.dumps(summary.as_dict(), indent=2))
    else:
        _print_summary(summary)


# -- save ----------------------------------------------------------------------------------------------------


@cli.command()
@click.argument("sources", nargs=-1, required=True, metavar="SOURCE...",
                type=click.Path(dir_okay=False, path_type=str))
@click.argument("out", type=click.Path(path_type=str))
@click.option("--format", "-f", "fmt", required=True, type=click.Choice(list(formats.FORMATS)), help="Output format.")
@_options(_frames, _time)
@click.option("--fields", type=FieldsType(),
              help="Point fields to write: " + ", ".join(OUTPUT_FIELD_NAMES) + f", or {ALL} (every one the format "
                   "holds).")
@click.option("--frames-per-part", default=100, show_default=True, type=click.IntRange(min=1),
              help="parquet: frames in each part file of the dataset.")
@click.option("--topic", default=formats.McapOptions.topic, show_default=True, help="mcap: the point clouds' topic.")
@click.option("--frame-id", default=formats.McapOptions.frame_id, show_default=True,
              help="mcap: the messages' header.frame_id.")
@click.option("--compression", type=click.Choice(["zstd", "lz4", "none"]), default="zstd", show_default=True,
              help="mcap: the chunks' compression.")
@_options(_sensor, _quiet, _overwrite)
@click.option("--jobs", "-j", type=click.IntRange(min=1),
              help="local: processes converting at once (default: the usable CPUs).")
@click.option("--engine", type=click.Choice(["local", "ray"]), default="local", show_default=True,
              help="local: processes of this machine; ray: Ray workers, many recordings and frames at once "
                   "(kalvix[ray]).")
@click.option("--address", metavar="ADDR", help="ray: join the Ray cluster at ADDR (default: a local Ray).")
@click.option("--workers", type=click.IntRange(min=1), help="ray: tasks at once (default: the CPUs Ray has).")
def save(sources: Tuple[str, ...], out: str, fmt: str, frames: Optional[FrameRange], time: Optional[TimeWindow],
         fields: Optional[Tuple[str, ...]], frames_per_part: int, topic: str, frame_id: str, compression: str,
         sensor: Optional[str], quiet: bool, overwrite: bool, jobs: Optional[int], engine: str,
         address: Optional[str], workers: Optional[int]) -> None:
    """Writes frames of SOURCE to OUT: a folder of a numbered file per frame, a Parquet dataset, or an MCAP file.

    With several recordings, OUT is a folder holding one such output for
    each, named after the recording's file.
    """
    selection = _selection(frames, time)
    if engine != "ray" and (address is not None or workers is not None):
        raise click.UsageError("--address and --workers are options of --engine ray")
    if engine == "ray" and jobs is not None:
        raise click.UsageError("--jobs is an option of --engine local; Ray's tasks are set by --workers")
    try:
        writer = formats.get(fmt)
        options: formats.Options = writer.options_type()
        if isinstance(options, formats.ParquetOptions):
            options = formats.ParquetOptions(frames_per_part=frames_per_part)
        elif isinstance(options, formats.McapOptions):
            options = formats.McapOptions(topic=topic, frame_id=frame_id, compression=compression)
        chosen = conversion.Conversion.make(fmt, fields, options)
    except ValueError as e:
        raise click.UsageError(str(e)) from None
    if engine == "ray" and chosen.one_file:
        raise click.UsageError(f"--engine ray writes folders; the {fmt} format is one file: leave out --engine")
    kept: Dict[str, Any] = {"sensor": sensor} if sensor else {}
    many: conversion.ManyReport
    with _progress(quiet) as bar:
        def started(frames: int) -> None:
            bar.total = (bar.total or 0) + frames
            bar.refresh()

        def advance(frames: int) -> None:
            bar.update(frames)

        if engine == "ray":
            try:
                from . import ray as distributed
            except ImportError:
                raise MissingExtra("--engine ray needs Ray, which is not installed: pip install 'kalvix[ray]'") \
                    from None
            many = distributed.save_recordings(
                list(sources), out, fmt=fmt, fields=chosen.fields, selection=selection, options=chosen.options,
                overwrite=overwrite, address=address, workers=workers, progress=advance, on_start=started, **kept)
        elif len(sources) == 1:
            with _open(sources[0], sensor) as rec:
                report = conversion.convert(rec, out, fmt=fmt, fields=chosen.fields, selection=selection,
                                            options=chosen.options, overwrite=overwrite, jobs=jobs,
                                            progress=advance, on_start=started)
            many = conversion.ManyReport([report])
        else:
            many = conversion.convert_many(list(sources), out, fmt=fmt, fields=chosen.fields, selection=selection,
                                           options=chosen.options, overwrite=overwrite, jobs=jobs,
                                           progress=advance, on_start=started, **kept)
    if _on_terminal(quiet):
        for report in many.reports:
            click.echo(report.describe(), err=True)
    if many.failures:
        for text in many.failures[:-1]:
            _note(text)
        raise KalvixError(many.failures[-1])


# -- slice ---------------------------------------------------------------------------------------------------


@cli.command("slice")
@_source
@click.argument("out", type=click.Path(dir_okay=False, path_type=str))
@_options(_frames, _time, _sensor, _overwrite)
def slice_command(source: str, out: str, frames: Optional[FrameRange], time: Optional[TimeWindow],
                  sensor: Optional[str], overwrite: bool) -> None:
    """Writes a smaller recording OUT.pcap or OUT.pcapng that replays to exactly the chosen frames."""
    if frames is None and time is None:
        raise click.UsageError("choose the frames to keep with --frames A:B or --time START:END")
    selection = _selection(frames, time)
    if os.path.splitext(out)[1].lower() not in (".pcap", ".pcapng"):
        raise click.UsageError(f"{out}: name the output .pcap or .pcapng")
    if frames is not None and frames.step not in (None, 1):
        raise click.UsageError(f"--frames {frames}: a slice keeps a run of frames; a step is not possible")
    with _open(source, sensor) as rec:
        slice_recording(rec, out, selection, overwrite=overwrite)


# -- record --------------------------------------------------------------------------------------------------


@cli.command("record")
@click.argument("sensor", metavar="SENSOR", type=SensorType())
@click.argument("out", type=click.Path(dir_okay=False, path_type=str))
@click.option("--host", default="0.0.0.0", show_default=True, metavar="ADDR", help="Local address to receive on.")
@click.option("--point-port", type=click.IntRange(1, 65535), default=47100, show_default=True,
              help="The sensor's point cloud port.")
@click.option("--dif-port", type=click.IntRange(0, 65535), default=47101, show_default=True,
              help="The sensor's device-information port (0: the point port serves both).")
@click.option("--seconds", type=click.FloatRange(min=0, min_open=True),
              help="Record this long (the frame in progress then ends it).")
@click.option("--frames", type=click.IntRange(min=1), help="Record this many whole frames.")
@_options(_quiet, _overwrite)
def record_command(sensor: str, out: str, host: str, point_port: int, dif_port: int, seconds: Optional[float],
                   frames: Optional[int], quiet: bool, overwrite: bool) -> None:
    """Records the live sensor SENSOR to OUT.pcap or OUT.pcapng, every datagram as it arrived.

    Ctrl-C, SIGTERM and SIGHUP end it early with the file of everything
    received so far in place (exit status 130, 143, 129).
    """
    from . import record as recording

    if (seconds is None) == (frames is None):
        raise click.UsageError("give --seconds S or --frames N")
    if os.path.splitext(out)[1].lower() not in (".pcap", ".pcapng"):
        raise click.UsageError(f"{out}: name the recording .pcap or .pcapng")
    with _progress(quiet, unit="frame" if frames is not None else "s") as bar:
        # Frames of the total, or seconds of it; the counts after it.
        bar.total = frames if frames is not None else seconds
        bar.bar_format = "{percentage:3.0f}%|{bar:12}| {n_fmt}/{total_fmt} {unit} [{elapsed}<{remaining}]{postfix}"

        def show(p: recording.RecordProgress) -> None:
            bar.n = p.frames if frames is not None else round(min(p.seconds, seconds or 0.0), 1)
            counts = f"{p.datagrams:,} datagrams, {p.bytes / 1e6:,.1f} MB, gaps {p.gaps:,}"
            bar.set_postfix_str((f"{p.frames:,} frames, " if seconds is not None else "") + counts
                                + (f", lost {p.lost:,}" if p.lost else ""))

        try:
            summary = recording.record(sensor, out, host=host, point_port=point_port, dif_port=dif_port,
                                       seconds=seconds, frames=frames, overwrite=overwrite, progress=show,
                                       stop_signals=(signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
        except recording.RecordError as e:
            if e.summary is None or e.summary.signal is None:
                raise
            bar.close()
            _note(str(e))  # a signal came before anything did
            raise click.exceptions.Exit(128 + e.summary.signal) from None
    if not quiet:
        lost = f"{summary.lost:,}"
        if summary.lost:
            lost += (f" (kernel buffer {summary.kernel_drops:,}, ring {summary.ring_overflows:,}; receive buffer "
                     f"{summary.receive_buffer_bytes // 1024:,} KiB)")
        lines = [
            ("recorded", f"{summary.out} ({summary.format}, {summary.seconds:.3f} s)"),
            ("datagrams", f"{summary.datagrams:,} ({summary.bytes / 1e6:,.1f} MB)"),
            ("frames", f"{summary.frames:,}"),
            ("gaps", f"{summary.gaps:,} datagrams missing"),
            ("lost", lost),
            ("left out", f"other senders {summary.other_senders:,}, before the first frame "
                         f"{summary.before_first_frame:,}" + (f"; cut short {summary.cut:,}" if summary.cut else "")),
        ]
        for key, value in lines:
            click.echo(f"{key:<13} {value}")
    if summary.signal is not None:
        what = {signal.SIGINT: "interrupted", signal.SIGHUP: "hung up"}.get(signal.Signals(summary.signal),
                                                                           "terminated")
        _note(f"{what} ({summary.ended_by}); {summary.out} holds the {summary.datagrams:,} datagrams received "
              f"until then")
        raise click.exceptions.Exit(128 + summary.signal)


# -- bev -----------------------------------------------------------------------------------------------------


@cli.command("bev")
@_source
@click.argument("out", type=click.Path(dir_okay=False, path_type=str))
@click.option("--frame", "frame_number", type=int, default=0, show_default=True, help="PNG: the frame to draw.")
@_options(_frames, _time)
@click.option("--size", type=click.IntRange(16, 8192), default=800, show_default=True,
              help="Picture width and height, pixels.")
@click.option("--range", "extent", type=click.FloatRange(min=0.1),
              help="Show this many metres around the sensor (default: the first frame's scene fitted to the "
                   "picture).")
@click.option("--color", "colouring", type=click.Choice(palette.COLOURINGS), default="height", show_default=True)
@click.option("--theme", type=click.Choice(tuple(palette.THEMES)), default="dark", show_default=True)
@click.option("--point-size", "point_px", type=click.IntRange(0, 16), default=0,
              help="Pixels across a point (default: 1 to 3, larger for sparse frames).")
@_options(_sensor, _quiet, _overwrite)
def bev_command(source: str, out: str, frame_number: int, frames: Optional[FrameRange], time: Optional[TimeWindow],
                size: int, extent: Optional[float], colouring: str, theme: str, point_px: int,
                sensor: Optional[str], quiet: bool, overwrite: bool) -> None:
    """Draws a frame seen from above as OUT.png, or an animation of frames as OUT.gif."""
    extension = os.path.splitext(out)[1].lower()
    if extension not in (".png", ".gif"):
        raise click.UsageError(f"{out}: name the picture .png or .gif")
    if extension == ".png" and (frames is not None or time is not None):
        raise click.UsageError("--frames and --time draw an animation: name the output .gif (or pick one frame "
                               "with --frame)")
    selection = _selection(frames, time)
    picture = bev.Picture(size, colouring, theme, fit=None if extent is None else bev.centred(extent, size),
                          point_px=point_px)
    output = Output(out, folder=False, overwrite=overwrite, sources=[source])
    with _open(source, sensor) as rec:
        count = len(rec)
        if count == 0:
            raise KalvixError(f"{source}: holds no frame")
        if extension == ".png":
            index = frame_number + count if frame_number < 0 else frame_number
            if not 0 <= index < count:
                raise SelectionError(f"frame {frame_number} is out of range for a recording of {count} frames")
            image = picture.draw(rec[index])
            with output.writing() as temporary:
                bev.save_png(temporary, image)
            return
        indices = rec.select(selection)
        with _progress(quiet) as bar, output.writing() as temporary:
            bar.total = len(indices)

            def drawn(_: Frame) -> None:
                bar.update(1)

            bev.save_gif(temporary, rec.frames(indices), picture, on_frame=drawn)


# -- view ----------------------------------------------------------------------------------------------------


@cli.command("view")
@_source
@_options(_frames, _time)
@click.option("--bind", default="127.0.0.1", show_default=True, metavar="ADDR",
              help="Address to serve the page on; another than a loopback address shares it with the network.")
@click.option("--port", type=click.IntRange(0, 65535), default=0,
              help="Port to serve the page on (default: a free one).")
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
def view_command(source: str, frames: Optional[FrameRange], time: Optional[TimeWindow], bind: str, port: int,
                 no_browser: bool, colouring: str, point_size: float, max_points: int, accumulate: int, theme: str,
                 host: Optional[str], point_port: Optional[int], dif_port: Optional[int],
                 sensor: Optional[str]) -> None:
    """Shows SOURCE, a recording or a live sensor's address, in 3D in the browser, until the page closes
    (or Ctrl-C)."""
    selection = _selection(frames, time)
    require("viser", "view", "kalvix view")
    live = is_live_address(source)
    if live and (frames is not None or time is not None):
        raise click.UsageError(f"{source}: a live sensor; --frames and --time choose frames of a recording")
    if live and sensor:
        raise click.UsageError(f"{source}: a live sensor; --sensor keeps one sender of a recording")
    if not live and host is not None:
        raise click.UsageError(f"--host is the address to receive a live sensor on, and {source} is a recording")
    opened: Any
    if live:
        opened = open_live(source, host=host, point_port=point_port, dif_port=dif_port)
    else:
        opened = _open(source, sensor, point_port=point_port, dif_port=dif_port)
    try:
        indices = None
        if isinstance(opened, Recording):
            indices = opened.select(selection)
            if frames is not None and (frames.step or 1) < 0:
                raise click.UsageError(f"--frames {frames}: the viewer plays forwards; choose a positive step")
        try:
            shown = viewer.Viewer(bind=bind, port=port, colouring=colouring, point_size=point_size / 100.0,
                                  max_points=max_points, accumulate=accumulate, theme=theme,
                                  end_when_page_closes=True)
        except OSError as e:
            raise KalvixError(e.strerror or str(e)) from None
    except BaseException:
        opened.close()
        raise
    with shown:
        shown.play(opened, frames=indices, owned=True, label=source)
        click.echo(f"kalvix view: {shown.url}")
        if not viewer.is_loopback(bind):
            _note(f"the page is served on {bind}: whoever reaches this machine can open it")
        if not no_browser:
            shown.open_page()
        shown.wait()  # Ctrl-C and SIGTERM end it as every command ends (the table above)
        click.echo("kalvix view: the page was closed")


# -- the entry -----------------------------------------------------------------------------------------------

_EXPECTED = (KalvixError, OSError, TimeoutError)


def main(argv: Optional[Sequence[str]] = None) -> NoReturn:
    """Runs the command line and exits with the status of the table above."""
    handlers = {}
    # Ctrl-C too, so that it ends as the others do (and click adds nothing of its own).
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        try:
            handlers[signum] = signal.signal(signum, _raise_terminated)
        except ValueError:  # not the main thread: signals stay as they are
            pass
    try:
        status = _run(list(argv) if argv is not None else None)
    finally:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
    sys.exit(status)


def _run(argv: Optional[List[str]]) -> int:
    try:
        # Not standalone: click hands back the status of an Exit rather than raising it.
        status = cli.main(args=argv, prog_name="kalvix", standalone_mode=False)
    except click.exceptions.Exit as e:
        return int(e.exit_code)
    except (click.exceptions.Abort, KeyboardInterrupt):
        _note("interrupted; nothing was left behind")
        return INTERRUPTED
    except Terminated as e:
        if e.signum == signal.SIGINT and sys.stderr.isatty():
            click.echo("", err=True)  # past the ^C the terminal shows
        what = {signal.SIGINT: "interrupted", signal.SIGHUP: "hung up"}.get(signal.Signals(e.signum), "terminated")
        _note(f"{what}; nothing was left behind")
        return 128 + e.signum
    except click.UsageError as e:
        command = f" {e.ctx.info_name}" if e.ctx is not None and e.ctx.parent is not None else ""
        click.echo(f"kalvix{command}: {e.format_message()}", err=True)
        return USAGE
    except click.ClickException as e:
        _note(e.format_message())
        return e.exit_code
    except _EXPECTED as e:
        _note(one_line(e))
        return FAILED
    except Exception as e:  # a fault of kalvix itself, not of the input
        if os.environ.get("KALVIX_TRACEBACK") == "1":
            traceback.print_exc()
        else:
            _note(f"internal error: {type(e).__name__}: {one_line(e)} (KALVIX_TRACEBACK=1 shows where)")
        return FAILED
    return status if isinstance(status, int) else DONE

