"""What the commands leave behind and how they end: one overwrite rule for every
command, the exit-status table, signals mid-run, a full disk, and messages that
name the user's paths."""
import json
import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import kalvix
from conftest import record
from kalvix import cli
from kalvix.output import Output

KALVIX = str(Path(sys.executable).with_name("kalvix"))


def main(capsys, *args):
    """Runs the command line in this process: (exit status, standard error)."""
    capsys.readouterr()
    with pytest.raises(SystemExit) as done:
        cli.main([str(a) for a in args])
    return done.value.code, capsys.readouterr().err


@pytest.fixture(scope="module")
def drive(tmp_path_factory):
    path = tmp_path_factory.mktemp("outputs") / "drive.pcap"
    record(path, frames=8, points=1500, rate=10)
    return path


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """Enough points that a conversion takes a while and runs in worker processes."""
    path = tmp_path_factory.mktemp("big") / "big.pcap"
    record(path, frames=60, points=40000, rate=10)
    return path


def _output_command(command, drive, out):
    return {
        "save": ["save", drive, out, "--format", "npy", "--jobs", "1"],
        "slice": ["slice", drive, out, "--frames", "2:4"],
        "bev": ["bev", drive, out, "--size", "64"],
    }[command]


_NAMES = {"save": "out", "slice": "out.pcap", "bev": "out.png"}


@pytest.mark.parametrize("command", ["save", "slice", "bev"])
@pytest.mark.parametrize("existing", ["file", "folder", "link"])
def test_one_overwrite_rule_for_every_command(capsys, drive, tmp_path, command, existing):
    out = tmp_path / _NAMES[command]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_text("not to be touched")
    if existing == "file":
        out.write_text("mine")
        os.chmod(out, 0o640)
    elif existing == "folder":
        out.mkdir()
        (out / "keep.txt").write_text("mine")
        os.chmod(out, 0o750)
    else:
        out.symlink_to(elsewhere)
    status, err = main(capsys, *_output_command(command, drive, out))
    if existing == "folder" and command != "save":
        for extra in ([], ["--overwrite"]):  # a file never replaces a folder
            status, err = main(capsys, *_output_command(command, drive, out), *extra)
            assert status == 2 and f"'{out}' is a directory" in err, err
        assert (out / "keep.txt").read_text() == "mine"
        return
    assert status == 1
    expected = "a symbolic link to" if existing == "link" else "already exists"
    assert err.startswith(f"kalvix: {out}") and expected in err, err
    status, err = main(capsys, *_output_command(command, drive, out), "--overwrite")
    assert status == 0, err
    assert not out.is_symlink() and elsewhere.read_text() == "not to be touched"
    if existing == "file" and command != "save":
        assert stat.S_IMODE(out.stat().st_mode) == 0o640  # a replaced file keeps its permissions
    if existing == "folder":
        assert stat.S_IMODE(out.stat().st_mode) == 0o750 and not (out / "keep.txt").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["elsewhere", out.name])


def test_the_recording_being_read_is_never_overwritten(capsys, drive, tmp_path):
    own = tmp_path / "own.pcap"
    own.write_bytes(drive.read_bytes())
    before = own.read_bytes()
    status, err = main(capsys, "slice", own, own, "--frames", "0:4", "--overwrite")
    assert status == 1 and "is the recording being read" in err
    status, err = main(capsys, "save", own, tmp_path, "--format", "npy", "--overwrite")
    assert status == 1 and f"holds {own}, the recording being read" in err
    assert own.read_bytes() == before


def test_an_existing_empty_folder_is_used_and_keeps_its_mode(capsys, drive, tmp_path):
    out = tmp_path / "empty"
    out.mkdir()
    os.chmod(out, 0o555)
    status, err = main(capsys, "save", drive, out, "--format", "npy", "--frames", "0:2")
    assert status == 0, err
    assert stat.S_IMODE(out.stat().st_mode) == 0o555
    assert sorted(os.listdir(out)) == ["frame-000000.npy", "frame-000001.npy"]


def test_new_outputs_follow_the_umask(capsys, drive, tmp_path):
    old = os.umask(0o027)
    try:
        status, err = main(capsys, "save", drive, drive, tmp_path / "many", "--format", "npy", "--frames", "0:1")
    finally:
        os.umask(old)
    assert status == 1 and "would both be saved as" in err  # the same name twice
    other = tmp_path / "copy.pcap"
    other.write_bytes(drive.read_bytes())
    old = os.umask(0o027)
    try:
        status, err = main(capsys, "save", drive, other, tmp_path / "many", "--format", "npy", "--frames", "0:1")
    finally:
        os.umask(old)
    assert status == 0, err
    for folder in (tmp_path / "many", tmp_path / "many" / "drive"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o750, folder
    assert stat.S_IMODE((tmp_path / "many" / "copy" / "frame-000000.npy").stat().st_mode) == 0o640


def test_the_loser_of_two_runs_to_one_output_says_so_and_leaves_the_winners(tmp_path):
    out = tmp_path / "out"
    output = Output(str(out), folder=True)
    with pytest.raises(kalvix.OutputError, match=f"{out}: appeared while this run wrote it"):
        with output.writing() as folder:
            Path(folder, "mine.npy").write_text("loser")
            out.mkdir()
            (out / "theirs.npy").write_text("winner")
    assert os.listdir(out) == ["theirs.npy"]
    assert sorted(os.listdir(tmp_path)) == ["out"]


@pytest.mark.parametrize("frames, chosen", [("::-1", range(7, -1, -1)), ("5::-1", range(5, -1, -1)),
                                            ("49::-7", range(7, -1, -7)), ("-3:", range(5, 8))])
def test_frame_ranges_with_a_negative_step_or_no_end(capsys, drive, tmp_path, frames, chosen):
    out = tmp_path / "out"
    status, err = main(capsys, "save", drive, out, "--format", "npy", f"--frames={frames}", "--jobs", "1")
    assert status == 0, err
    assert sorted(os.listdir(out)) == sorted(f"frame-{i:06d}.npy" for i in chosen)
    status, err = main(capsys, "bev", drive, tmp_path / "a.gif", f"--frames={frames}", "--size", "32")
    assert status == 0, err
    from PIL import Image
    with Image.open(tmp_path / "a.gif") as gif:
        assert gif.n_frames == len(chosen)


@pytest.mark.parametrize("fmt, files", [("npy", 60), ("parquet", 9), ("mcap", None)])
def test_jobs_give_the_output_of_one_job(capsys, big, tmp_path, fmt, files):
    outputs = []
    for jobs in (1, 4):
        out = tmp_path / f"jobs{jobs}"
        status, err = main(capsys, "save", big, out, "--format", fmt, "--frames-per-part", "7", "--jobs", jobs)
        assert status == 0, err
        outputs.append({p.name: p.read_bytes() for p in sorted(out.iterdir())} if files else out.read_bytes())
    if files:
        assert len(outputs[0]) == files
    assert outputs[0] == outputs[1]


def test_time_windows_choose_the_frames_saved(capsys, drive, tmp_path):
    out = tmp_path / "out"
    status, err = main(capsys, "save", drive, out, "--format", "npy", "--time", "0.2s:500ms")
    assert status == 0, err
    assert sorted(os.listdir(out)) == [f"frame-{i:06d}.npy" for i in (2, 3, 4)]
    status, err = main(capsys, "slice", drive, tmp_path / "cut.pcap", "--time", "2026-01-01T00:00:00.6Z:")
    assert status == 0, err
    with kalvix.open_recording(tmp_path / "cut.pcap") as cut, kalvix.open_recording(drive) as whole:
        assert cut.stamps == whole.stamps[6:]


def _children(pid):
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGINT, 130)])
def test_a_signal_mid_run_ends_with_its_status_and_leaves_nothing(big, tmp_path, signum, status):
    out = tmp_path / "out"
    run = subprocess.Popen([KALVIX, "save", str(big), str(out), "--format", "csv", "--jobs", "2"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    workers = []
    while time.monotonic() < deadline and run.poll() is None:
        partial = [p for p in tmp_path.iterdir() if p.name.endswith(".partial")]
        workers = _children(run.pid)
        if partial and any(partial[0].iterdir()) and len(workers) >= 2:
            break
        time.sleep(0.01)
    assert run.poll() is None, "the conversion ended before it could be interrupted"
    run.send_signal(signum)
    _, err = run.communicate(timeout=60)
    assert run.returncode == status, err
    assert err.count("\n") == 1 and "nothing was left behind" in err
    assert os.listdir(tmp_path) == []
    deadline = time.monotonic() + 10
    alive = workers
    while alive and time.monotonic() < deadline:
        alive = [pid for pid in alive if Path(f"/proc/{pid}").exists() and
                 Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"]
        time.sleep(0.05)
    assert alive == [], "worker processes outlived the command"


_FULL_DISK = """
set -e
mount -t tmpfs -o size=100k tmpfs "$1"
set +e
"$2" save "$3" "$1/out" --format "$4" --jobs 1
echo "status $?"
ls -A "$1"
"""


@pytest.mark.parametrize("fmt", ["npy", "bin", "csv"])
def test_a_full_disk_is_named_and_leaves_nothing(drive, tmp_path, fmt):
    disk = tmp_path / "disk"
    disk.mkdir()
    done = subprocess.run(["unshare", "--mount", "sh", "-c", _FULL_DISK, "sh", str(disk), KALVIX, str(drive), fmt],
                          capture_output=True, text=True, timeout=120)
    assert "status 1" in done.stdout, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "No space left on device" in lines[0], done.stderr
    assert f"{disk}/out/frame-" in lines[0] and ".partial" not in lines[0]
    assert done.stdout.strip().splitlines() == ["status 1"]  # and the disk is empty


def test_an_unexpected_error_is_one_line_unless_tracebacks_are_asked_for(capsys, drive, tmp_path, monkeypatch):
    def broken(*args, **kwargs):
        raise ZeroDivisionError("a fault of kalvix")

    monkeypatch.setattr(kalvix.conversion, "convert", broken)
    status, err = main(capsys, "save", drive, tmp_path / "o", "--format", "npy")
    assert status == 1
    assert err.splitlines() == ["kalvix: internal error: ZeroDivisionError: a fault of kalvix (KALVIX_TRACEBACK=1 "
                                "shows where)"]
    monkeypatch.setenv("KALVIX_TRACEBACK", "1")
    status, err = main(capsys, "save", drive, tmp_path / "o", "--format", "npy")
    assert status == 1 and err.startswith("Traceback (most recent call last)") and "in broken" in err


@pytest.fixture(scope="module")
def two_sensors(tmp_path_factory):
    folder = tmp_path_factory.mktemp("two")
    record(folder / "a.pcap", frames=4, points=900, sensor_ip="10.0.0.1", serial=11, seed=1)
    record(folder / "b.pcap", frames=6, points=900, sensor_ip="10.0.0.2", serial=22, seed=2,
           start_time=1767225600050000000)
    both = folder / "both.pcap"
    subprocess.run(["mergecap", "-F", "pcap", "-w", str(both), str(folder / "a.pcap"), str(folder / "b.pcap")],
                   check=True, capture_output=True)
    return both


def test_info_lists_the_senders_and_commands_say_which_they_read(capsys, two_sensors, tmp_path):
    done = subprocess.run([KALVIX, "info", str(two_sensors)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "senders       2, kept 10.0.0.2" in done.stdout
    assert "10.0.0.1 (ports 47100/47101, KL32, serial 11, " in done.stdout and ", 4 frames)" in done.stdout
    assert "10.0.0.2 (ports 47100/47101, KL32, serial 22, " in done.stdout and ", 6 frames)" in done.stdout
    assert done.stderr.splitlines() == [f"kalvix: {two_sensors} holds 2 sensors; reading 10.0.0.2, the one with the "
                                        f"most frames (--sensor chooses another)"]
    d = json.loads(subprocess.run([KALVIX, "info", str(two_sensors), "--json", "--sensor", "10.0.0.1"],
                                  capture_output=True, text=True, check=True).stdout)
    assert (d["frames"], d["sensor"], d["serial_number"]) == (4, "10.0.0.1", 11)
    assert [s["address"] for s in d["senders"]] == ["10.0.0.1", "10.0.0.2"]
    assert d["datagrams"]["skipped"]["other_sender"] > 0
    status, err = main(capsys, "save", two_sensors, tmp_path / "o", "--format", "npy", "--sensor", "10.0.0.1")
    assert status == 0 and err == ""
    with kalvix.open_recording(two_sensors, sensor="10.0.0.1") as rec:
        sizes = [len(f) for f in rec]
    assert [np.load(tmp_path / "o" / f"frame-{i:06d}.npy").shape[0] for i in range(4)] == sizes
