"""Point arrays: layouts, the buffer, zero copy and release with live views."""
import numpy as np
import pytest

import _kalvix
from conftest import capture_all, open_recording

LAYOUTS = [("Array2DPointXYZ", 3), ("Array2DPointXYZI", 4), ("Array2DPointXYZID", 5), ("Array2DPointXYZALL", 14)]


@pytest.fixture(scope="module")
def cloud(small_recording):
    path, manifest = small_recording
    dev = open_recording(path)
    dev.start()
    clouds = capture_all(dev)
    return clouds[3]


@pytest.mark.parametrize("name, fields", LAYOUTS)
def test_buffer_description(cloud, name, fields):
    n = cloud.width() * cloud.height()
    view = memoryview(getattr(_kalvix, name)(cloud))
    assert (view.format, view.itemsize, view.ndim, view.readonly) == ("d", 8, 3, False)
    assert view.shape == (1, n, fields)
    assert view.strides == (8 * fields * n, 8 * fields, 8)
    assert view.nbytes == 8 * fields * n
    assert view.c_contiguous


@pytest.mark.parametrize("name, fields", LAYOUTS)
def test_empty_cloud_gives_an_empty_row(name, fields):
    view = memoryview(getattr(_kalvix, name)(_kalvix.PointCloud()))
    assert view.shape == (1, 0, fields) and view.strides == (0, 8 * fields, 8) and view.nbytes == 0


def test_layouts_agree_on_shared_fields(cloud):
    all_ = np.asarray(_kalvix.Array2DPointXYZALL(cloud))[0]
    xyz = np.asarray(_kalvix.Array2DPointXYZ(cloud))[0]
    xyzid = np.asarray(_kalvix.Array2DPointXYZID(cloud))[0]
    assert np.array_equal(all_[:, :3], xyz)
    assert np.array_equal(all_[:, :5], xyzid)
    # Points are metres from the sensor; distance is their norm, in single precision.
    norms = np.linalg.norm(xyz, axis=1)
    assert np.allclose(norms, xyzid[:, 4], rtol=1e-6, atol=1e-4)
    assert np.all(xyzid[:, 4] == xyzid[:, 4].astype(np.float32))
    assert np.all(all_[:, 8] >= 1)  # echo index


def test_zero_copy_and_writes_show_in_later_views(cloud):
    arr = _kalvix.Array2DPointXYZI(cloud)
    a = np.asarray(arr)
    b = np.asarray(arr)
    assert a.dtype == np.float64 and a.flags.writeable
    assert np.shares_memory(a, b)
    a[0, 0, 3] = 1234.5
    assert memoryview(arr)[0, 0, 3] == 1234.5
    other = np.asarray(_kalvix.Array2DPointXYZI(cloud))
    assert not np.shares_memory(a, other)
    assert other[0, 0, 3] != 1234.5


def test_release_leaves_existing_views_usable(cloud):
    arr = _kalvix.Array2DPointXYZ(cloud)
    view = np.asarray(arr)
    expected = view.copy()
    arr.release()
    with pytest.raises(RuntimeError, match="^Instance have been released$"):
        memoryview(arr)
    view[0, 0, 0] += 1.0
    expected[0, 0, 0] += 1.0
    assert np.array_equal(view, expected)


def test_cloud_released_after_conversion_leaves_the_array(cloud, small_recording):
    path, _ = small_recording
    dev = open_recording(path)
    dev.start()
    mine = capture_all(dev)[0]
    arr = _kalvix.Array2DPointXYZID(mine)
    before = np.asarray(arr).copy()
    mine.release()
    del mine
    assert np.array_equal(np.asarray(arr), before)


@pytest.mark.parametrize("argument", [None, 1, "cloud", _kalvix.DeviceInfo()])
def test_constructor_takes_exactly_one_point_cloud(argument):
    for name, _ in LAYOUTS:
        with pytest.raises(TypeError):
            getattr(_kalvix, name)(argument)
    with pytest.raises(TypeError):
        _kalvix.Array2DPointXYZ()
    with pytest.raises(TypeError):
        _kalvix.Array2DPointXYZ(_kalvix.PointCloud(), _kalvix.PointCloud())
