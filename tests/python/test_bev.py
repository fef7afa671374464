"""Bird's-eye pictures: what a picture shows (points in colour, the scene fitted, the legend), and animations
written frame by frame, read back by Pillow's GIF decoder."""
import glob
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import kalvix
from conftest import record
from kalvix import bev

KALVIX = str(Path(sys.executable).with_name("kalvix"))
SIZE = 800


def run(*args):
    done = subprocess.run([KALVIX, *map(str, args)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    return done


@pytest.fixture(scope="module")
def sparse(tmp_path_factory):
    """Frames of 6,000 points from a 16-line sensor: a sparse picture at 800 px."""
    path = tmp_path_factory.mktemp("bev") / "sparse.pcap"
    record(path, frames=3, points=6000, model="KL16")
    return path


def in_colour(image, background):
    """Pixels of a point's colour: neither the background nor the grey of the rings, text and marker."""
    pixels = image.astype(np.int32)
    chroma = pixels.max(axis=2) - pixels.min(axis=2)
    return (chroma > 60) & (np.abs(pixels - np.asarray(background)).max(axis=2) > 40)


def box(mask):
    rows, cols = np.nonzero(mask.any(axis=1))[0], np.nonzero(mask.any(axis=0))[0]
    return (rows[-1] - rows[0] + 1) / mask.shape[0], (cols[-1] - cols[0] + 1) / mask.shape[1]


@pytest.mark.parametrize("theme", ["dark", "light"])
def test_a_sparse_frame_shows_in_colour_fills_the_picture_and_has_a_legend(sparse, tmp_path, theme):
    run("bev", sparse, tmp_path / "f.png", "--theme", theme)
    with Image.open(tmp_path / "f.png") as picture:
        image = np.asarray(picture.convert("RGB"))
    assert image.shape == (SIZE, SIZE, 3)
    background = kalvix.palette.THEMES[theme].background
    colour = in_colour(image, background)
    legend_band = int(SIZE * 0.9)  # the bottom band: scale bar and legend
    scene = colour[:legend_band]
    assert scene.mean() > 0.015, f"{scene.mean():.2%} of the scene in colour"
    # The scene (a room around the sensor, deeper ahead) is fitted: its long side spans most of the picture.
    assert max(box(scene)) > 0.8, box(scene)
    # Points stand out from the background: bright on the dark one, deep on the light one.
    lit = image[:legend_band][scene].astype(int)
    if theme == "dark":
        assert lit.max(axis=1).mean() > 170
    else:
        assert lit.min(axis=1).mean() < 110
    # The legend: a bar from the ramp's low end (blue) on its left to its high end (red) on its right.
    band = colour[legend_band:]
    row = int(np.argmax(band.sum(axis=1)))
    cols = np.nonzero(band[row])[0]
    assert cols.size > SIZE * 0.25
    left, right = image[legend_band + row, cols[0]].astype(int), image[legend_band + row, cols[-1]].astype(int)
    assert left[2] > left[0] + 80 and right[0] > right[2] + 80, (left, right)


def test_a_scene_off_the_sensor_is_fitted_not_centred(sparse):
    # Only what lies within 50° of straight ahead: the scene is in front of the sensor, none of it behind.
    with kalvix.open(sparse, azimuth_range=(310, 410)) as rec:
        frame = rec[0]
    assert frame.xyz[:, 0].min() > 0
    picture = bev.Picture(SIZE)
    image = np.asarray(picture.draw(frame))
    colour = in_colour(image, kalvix.palette.THEMES["dark"].background)[: int(SIZE * 0.9)]
    height, width = box(colour)
    assert height > 0.75 and width > 0.5, (height, width)


def frames_at(path):
    with kalvix.open(path) as rec:
        return list(rec)


def test_an_animation_decodes_to_its_frames_each_shown_for_its_time(tmp_path):
    path = tmp_path / "fast.pcap"
    manifest = record(path, frames=12, points=4000, rate=30, model="KL32")
    stamps = [f["stamp"] for f in manifest["frames"]]
    run("bev", path, tmp_path / "a.gif", "--size", 320, "--color", "intensity")
    # The same pictures drawn in the library, quantised to the animation's colours.
    picture = bev.Picture(320, "intensity")
    expected = [np.asarray(picture.quantised(picture.draw(f)).convert("RGB")) for f in frames_at(path)]
    durations = []
    with Image.open(tmp_path / "a.gif") as gif:
        assert gif.n_frames == 12 and gif.info["loop"] == 0
        for i in range(gif.n_frames):
            gif.seek(i)
            assert np.array_equal(np.asarray(gif.convert("RGB")), expected[i]), f"frame {i}"
            durations.append(gif.info["duration"])
    # 1/30 s a frame, in 1/100 s steps: 30 and 40 ms so that the whole takes as long as the recording.
    assert set(durations) <= {30, 40}
    span_ms = (stamps[-1] - stamps[0]) / 1e6 * 12 / 11
    assert abs(sum(durations) - span_ms) <= 10


def test_an_animation_is_written_as_its_frames_come(sparse, tmp_path):
    out = tmp_path / "a.gif"
    sizes = []

    def frames():
        for frame in frames_at(sparse) * 3:
            sizes.append(out.stat().st_size if out.exists() else 0)  # written where it was asked to be
            yield frame

    written = bev.save_gif(str(out), frames(), bev.Picture(400))
    assert written == 9
    # Before each frame is read, the ones before it are in the file (all but the newest, which waits for
    # the next frame's stamp to know its time).
    assert all(later > earlier for earlier, later in zip(sizes[2:], sizes[3:])), sizes
    with Image.open(out) as gif:
        assert gif.n_frames == 9
    assert glob.glob(str(tmp_path / ".a.gif.*")) == []
