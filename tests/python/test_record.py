"""`kalvix record` and kalvix.record against the simulator streaming on
loopback: what a recording holds is read back by tshark, by `kalvix info` and
by a replay through _kalvix, and compared with the simulator's manifest."""
import json
import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kalvix
from conftest import HOST, SENSOR, free_ports, read_terminal
from kalvix.record import Recorder, RecordError, record

KALVIX = str(Path(sys.executable).with_name("kalvix"))
STRANGER = "127.2.2.2"


def tshark(path, *fields):
    """Every record's fields, read by tshark; fails on anything tshark complains of."""
    command = ["tshark", "-n", "-r", str(path), "-o", "udp.check_checksum:TRUE", "-T", "fields"]
    for f in fields:
        command += ["-e", f]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    complaints = [line for line in done.stderr.splitlines() if "Running as user" not in line]
    assert complaints == []
    return [line.split("\t") for line in done.stdout.splitlines()]


def kalvix_cli(*args, **options):
    return subprocess.run([KALVIX, *map(str, args)], capture_output=True, text=True, timeout=120, **options)


def partials(folder):
    return [name for name in os.listdir(folder) if ".partial" in name]


def wait_bound(port, process, timeout=30.0):
    """Waits until a UDP socket holds `port` on loopback (the recorder is listening) or `process` ended."""
    local = f"0100007F:{port:04X}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        with open("/proc/net/udp") as table:
            if any(line.split()[1] == local for line in list(table)[1:]):
                return
        time.sleep(0.01)
    pytest.fail(f"no recorder listening on port {port}")


@pytest.mark.parametrize("extension", ["pcap", "pcapng"])
def test_recording_replays_to_the_frames_the_simulator_sent(stream, tmp_path, extension):
    ports = free_ports()
    out = tmp_path / f"live.{extension}"
    seen = []
    with Recorder(SENSOR, out, host=HOST, point_port=ports[0], dif_port=ports[1], frames=25) as rec:
        sender, manifest = stream(ports, "--rate", "50", "--frames", "25", "--points", "4000",
                                  "--device-info-interval-ms", "100")
        # Another sender on the same ports, all the while: none of its datagrams go in.
        other, _ = stream(ports, "--rate", "50", "--frames", "40", "--points", "900", sensor=STRANGER,
                          name="other")
        while not rec.wait(0.05):
            seen.append(rec.progress())
        with sender, other:
            sender.wait(timeout=30)
            other.wait(timeout=30)
    summary = rec.summary
    sent = json.loads(manifest.read_text())
    assert sender.returncode == 0

    assert (summary.frames, summary.gaps, summary.lost, summary.before_first_frame) == (25, 0, 0, 0)
    assert summary.ended_by == "frames" and summary.signal is None
    assert summary.other_senders > 0
    assert summary.datagrams == 25 * sent["datagrams_per_frame"] + summary.datagrams - sent["point_datagrams"]
    assert seen and [p.datagrams for p in seen] == sorted(p.datagrams for p in seen)

    # tshark: only the sensor's datagrams, to its two ports, checksums good.
    records = tshark(out, "ip.src", "udp.dstport", "udp.checksum.status", "frame.time_epoch")
    assert len(records) == summary.datagrams
    assert {r[0] for r in records} == {SENSOR}
    assert {r[1] for r in records} == {str(ports[0]), str(ports[1])}
    assert {r[2] for r in records} == {"1"}
    times = [int(r[3].replace(".", "")) for r in records]  # ns since the epoch
    assert times == sorted(times) and 0 < times[-1] - times[0] < 10 * 10**9
    if extension == "pcapng":
        assert any(t % 1000 for t in times)  # the arrival times keep their nanoseconds

    # The replay is the frames of the manifest, each whole.
    with kalvix.open(str(out)) as replay:
        frames = list(replay)
        info = replay.device_info
    assert [f.stamp for f in frames] == [f["stamp"] for f in sent["frames"]]
    assert [len(f) for f in frames] == [f["returns"] for f in sent["frames"]]
    assert all(f.complete for f in frames)
    assert info.serial_number == sent["device_infos"][0]["number"]
    facts = json.loads(kalvix_cli("info", out, "--json").stdout)
    assert (facts["frames"], facts["incomplete_frames"]) == (25, 0)
    assert facts["datagrams"]["seen"] == facts["datagrams"]["accepted"] == summary.datagrams
    assert partials(tmp_path) == []


@pytest.mark.parametrize("signum, status, word", [(signal.SIGINT, 130, "interrupted"),
                                                  (signal.SIGTERM, 143, "terminated"),
                                                  (signal.SIGHUP, 129, "hung up")])
def test_a_signal_ends_the_recording_with_a_valid_file_of_what_came(stream, tmp_path, signum, status, word):
    ports = free_ports()
    out = tmp_path / "stopped.pcapng"
    command = [KALVIX, "record", SENSOR, str(out), "--host", HOST, "--point-port", str(ports[0]), "--dif-port",
               str(ports[1]), "--seconds", "60"]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as recorder:
        wait_bound(ports[0], recorder)
        sender, _ = stream(ports, "--rate", "100", "--seconds", "30", "--points", "20000")
        time.sleep(1.0)  # well into the stream, datagrams arriving as the signal comes
        recorder.send_signal(signum)
        stdout, stderr = recorder.communicate(timeout=30)
    with sender:
        sender.kill()
    assert recorder.returncode == status, stderr
    message = stderr.strip().splitlines()[-1]
    assert message.startswith(f"kalvix: {word} ({signal.Signals(signum).name}); {out} holds the ")
    held = int(message.split(" holds the ")[1].split()[0].replace(",", ""))
    assert held > 1000
    assert f"datagrams     {held:,} " in stdout

    # A valid capture to its end: tshark counts every record and complains of none, our reader ends cleanly.
    assert len(tshark(out, "frame.number")) == held
    survey = kalvix._native.survey(os.fsencode(out), "", 0, 0, 0)
    assert survey["end_problem"] == ""
    assert survey["statistics"]["packets_seen"] == held
    assert len(survey["stamps"]) > 5
    assert partials(tmp_path) == []


def test_nothing_received_leaves_no_file(tmp_path):
    ports = free_ports()
    done = kalvix_cli("record", SENSOR, tmp_path / "empty.pcap", "--host", HOST, "--point-port", ports[0],
                      "--dif-port", ports[1], "--seconds", "0.3")
    assert done.returncode == 1
    assert done.stderr == (f"kalvix: no datagram from {SENSOR} on {HOST} ports {ports[0]} and {ports[1]} in 0.3 s; "
                           f"{tmp_path / 'empty.pcap'} not written\n")
    assert os.listdir(tmp_path) == []


def test_failures_before_anything_is_received_leave_no_file(tmp_path):
    import socket
    ports = free_ports(3)
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind((HOST, ports[2]))
    existing = tmp_path / "existing.pcap"
    existing.write_bytes(b"keep me")
    base = ["--host", HOST, "--point-port", ports[0], "--dif-port", ports[1]]
    out = tmp_path / "out.pcap"
    cases = [
        (["record", SENSOR, out, "--host", HOST, "--point-port", ports[2], "--seconds", "5"], 1,
         f"{HOST}:{ports[2]}: cannot bind: Address already in use"),
        (["record", SENSOR, out, "--host", HOST, "--point-port", ports[0], "--dif-port", ports[2], "--seconds", "5"],
         1, f"{HOST}:{ports[2]}: cannot bind: Address already in use"),
        (["record", SENSOR, out, "--host", "192.0.2.1", "--point-port", ports[0], "--seconds", "5"], 1,
         "cannot bind: Cannot assign requested address"),
        (["record", SENSOR, out, "--host", "localhost", "--point-port", ports[0], "--seconds", "5"], 1,
         'host address "localhost" is not a dotted IPv4 address'),
        (["record", SENSOR, tmp_path / "no-folder" / "x.pcap", *base, "--seconds", "5"], 1, "does not exist"),
        (["record", SENSOR, existing, *base, "--seconds", "5"], 1, "already exists; --overwrite replaces it"),
        (["record", "127.1.1", out, *base, "--seconds", "5"], 2, "is not a dotted IPv4 address"),
        (["record", SENSOR, tmp_path / "x.csv", *base, "--seconds", "5"], 2, "name the recording .pcap or .pcapng"),
        (["record", SENSOR, out, *base], 2, "give --seconds S or --frames N"),
        (["record", SENSOR, out, *base, "--seconds", "1", "--frames", "2"], 2, "give --seconds S or --frames N"),
        (["record", SENSOR, out, *base, "--frames", "0"], 2, "--frames"),
    ]
    try:
        for args, status, text in cases:
            done = kalvix_cli(*args)
            assert (done.returncode, text in done.stderr) == (status, True), (args, done.stderr)
            assert len(done.stderr.splitlines()) == 1 or status == 2, done.stderr
            assert "internal error" not in done.stderr
            assert sorted(os.listdir(tmp_path)) == ["existing.pcap"], args
    finally:
        taken.close()
    assert existing.read_bytes() == b"keep me"


def test_overwrite_replaces_an_existing_file(stream, tmp_path):
    ports = free_ports()
    out = tmp_path / "again.pcap"
    out.write_bytes(b"old")
    out.chmod(0o640)
    with Recorder(SENSOR, out, host=HOST, point_port=ports[0], dif_port=ports[1], frames=3,
                  overwrite=True) as rec:
        sender, _ = stream(ports, "--rate", "50", "--frames", "3", "--points", "500")
        assert rec.wait(30)
    with sender:
        sender.wait(timeout=30)
    assert rec.summary.frames == 3
    assert len(tshark(out, "frame.number")) == rec.summary.datagrams
    assert oct(out.stat().st_mode & 0o777) == oct(0o640)  # a replaced file keeps its permissions


def test_a_file_that_cannot_grow_keeps_what_was_written(stream, tmp_path):
    """A full disk, here a file size limit on the recorder: the file keeps its whole records and says so."""
    ports = free_ports()
    out = tmp_path / "full.pcap"

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (3_000_000, 3_000_000))

    with subprocess.Popen([KALVIX, "record", SENSOR, str(out), "--host", HOST, "--point-port", str(ports[0]),
                           "--dif-port", str(ports[1]), "--seconds", "30"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, preexec_fn=limit) as recorder:
        sender, _ = stream(ports, "--rate", "50", "--seconds", "20", "--points", "20000")
        stdout, stderr = recorder.communicate(timeout=60)
    with sender:
        sender.kill()
    assert recorder.returncode == 1, stderr
    assert stderr.startswith(f"kalvix: {out}: write failed: File too large; {out} kept with the ")
    kept = int(stderr.split(" kept with the ")[1].split()[0])
    assert 0 < kept and out.stat().st_size <= 3_000_000
    assert len(tshark(out, "frame.number")) == kept
    assert partials(tmp_path) == []


def test_library_call_reports_progress_and_the_other_senders(stream, tmp_path):
    ports = free_ports()
    reports = []
    sender, _ = stream(ports, "--rate", "20", "--seconds", "30", "--points", "2000", sensor=STRANGER)
    try:
        with pytest.raises(RecordError, match=f"no datagram from {SENSOR} on {HOST} ports") as failed:
            record(SENSOR, tmp_path / "x.pcap", host=HOST, point_port=ports[0], dif_port=ports[1], seconds=0.5,
                   progress=reports.append, interval=0.05)
    finally:
        with sender:
            sender.kill()
    assert failed.value.summary.other_senders > 0  # what came was another sender's, and left out
    assert reports and reports[-1].other_senders == failed.value.summary.other_senders
    assert all(r.datagrams == 0 for r in reports)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_shows_on_a_terminal_only(stream, tmp_path, quiet):
    import pty
    ports = free_ports()
    controller, terminal = pty.openpty()
    args = [KALVIX, "record", SENSOR, str(tmp_path / "bar.pcap"), "--host", HOST, "--point-port", str(ports[0]),
            "--dif-port", str(ports[1]), "--frames", "30"] + (["--quiet"] if quiet else [])
    with subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal) as done:
        os.close(terminal)
        wait_bound(ports[0], done)
        sender, _ = stream(ports, "--rate", "20", "--frames", "30", "--points", "2000")
        shown = read_terminal(controller, done)
    with sender:
        sender.wait(timeout=30)
    assert done.returncode == 0
    text = shown.decode("utf-8", "replace")
    if quiet:
        assert text == ""
    else:
        assert "/30 frame [" in text and " datagrams, " in text and " MB, gaps 0" in text


def test_the_handle_stops_before_it_starts_and_lets_the_blocks_error_through(tmp_path):
    ports = free_ports()
    rec = Recorder(SENSOR, tmp_path / "x.pcap", host=HOST, point_port=ports[0], dif_port=ports[1], seconds=60)
    rec.stop()  # as a signal handler may, while it starts
    rec.start()
    assert rec.wait(5)
    with pytest.raises(RecordError, match="before any datagram") as failed:
        rec.close()
    assert failed.value.summary.ended_by == "stopped"
    rec.stop()  # once closed: nothing happens
    with pytest.raises(KeyError, match="the block's own"):
        with Recorder(SENSOR, tmp_path / "y.pcap", host=HOST, point_port=ports[0], dif_port=ports[1], frames=5):
            raise KeyError("the block's own")  # not the recording's "no datagram"
    assert os.listdir(tmp_path) == []
