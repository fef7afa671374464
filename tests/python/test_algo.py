"""Point filters from an algorithm configuration, applied by the device."""
import numpy as np
import pytest

import _kalvix
from conftest import capture_all, open_recording


def frames(path, configuration=None):
    dev = open_recording(path)
    if configuration is not None:
        assert dev.parse_algo_config(configuration) is True
    dev.start()
    return [np.asarray(_kalvix.Array2DPointXYZALL(c))[0] for c in capture_all(dev)]


def test_configuration_text_and_file_filter_every_frame(small_recording, tmp_path):
    path, _ = small_recording
    plain = frames(path)
    text = "# keep every other point\nstride = 2\n"
    strided = frames(path, text)
    config = tmp_path / "filters.conf"
    config.write_text(text)
    assert [len(f) for f in frames(path, str(config))] == [len(f) for f in strided]
    for whole, kept in zip(plain, strided):
        assert np.array_equal(kept, whole[::2])
    bright = frames(path, "intensity_min = 100")
    for whole, kept in zip(plain, bright):
        assert np.array_equal(kept, whole[whole[:, 3] >= 100])


def test_unusable_configuration_raises_and_leaves_the_device_alone(small_recording):
    path, _ = small_recording
    dev = open_recording(path)
    assert dev.parse_algo_config("stride = 3") is True
    with pytest.raises(ValueError, match=r"configuration:2: .*stride"):
        dev.parse_algo_config("# ok so far\nstride = 0\n")
    with pytest.raises(ValueError, match=r"isolated_min_neighbors must be at most 1000, got '28000'"):
        dev.parse_algo_config("isolated_radius = 1000\nisolated_min_neighbors = 28000")
    dev.start()
    clouds = capture_all(dev)
    plain = frames(path)
    assert [c.width() for c in clouds] == [len(f[::3]) for f in plain]  # the first configuration still applies
