"""Point arrays: layouts, the buffer, zero copy and release with live views."""
import ctypes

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


class PyBuffer(ctypes.Structure):
    """The C view a buffer request fills (Py_buffer)."""

    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


GET_BUFFER = ctypes.pythonapi.PyObject_GetBuffer
GET_BUFFER.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
GET_BUFFER.restype = ctypes.c_int
RELEASE_BUFFER = ctypes.pythonapi.PyBuffer_Release
RELEASE_BUFFER.argtypes = [ctypes.POINTER(PyBuffer)]
RELEASE_BUFFER.restype = None

# The request flags of the buffer protocol.
WRITABLE, FORMAT, ND = 0x1, 0x4, 0x8
STRIDES = 0x10 | ND
C_CONTIGUOUS, F_CONTIGUOUS, ANY_CONTIGUOUS, INDIRECT = (bit | STRIDES for bit in (0x20, 0x40, 0x80, 0x100))


def request(array, flags):
    """What a request with these flags is given: format, ndim, shape, strides, length, item size, read-only and
    whether it has suboffsets."""
    view = PyBuffer()
    GET_BUFFER(array, ctypes.byref(view), flags)
    try:
        shape = None if not view.shape else tuple(view.shape[i] for i in range(view.ndim))
        strides = None if not view.strides else tuple(view.strides[i] for i in range(view.ndim))
        return view.format, view.ndim, shape, strides, view.len, view.itemsize, view.readonly, bool(view.suboffsets)
    finally:
        RELEASE_BUFFER(ctypes.byref(view))


@pytest.fixture(scope="module")
def one_point_cloud(small_recording):
    path, _ = small_recording
    dev = open_recording(path)
    assert dev.parse_algo_config("stride = 1000000") is True
    dev.start()
    cloud = capture_all(dev)[0]
    assert cloud.width() == 1
    return cloud


@pytest.mark.parametrize(
    "flags, gets_format, gets_shape, gets_strides",
    [
        (0, False, False, False),
        (WRITABLE, False, False, False),
        (FORMAT, True, False, False),
        (ND, False, True, False),
        (ND | WRITABLE | FORMAT, True, True, False),
        (STRIDES, False, True, True),
        (STRIDES | FORMAT, True, True, True),
        (C_CONTIGUOUS, False, True, True),
        (ANY_CONTIGUOUS | FORMAT, True, True, True),
        (INDIRECT | WRITABLE | FORMAT, True, True, True),
    ],
)
def test_buffer_requests_get_what_their_flags_ask_for(cloud, flags, gets_format, gets_shape, gets_strides):
    n = cloud.width() * cloud.height()
    assert n > 1
    for name, fields in LAYOUTS:
        got = request(getattr(_kalvix, name)(cloud), flags)
        shape = (1, n, fields) if gets_shape else None
        strides = (8 * fields * n, 8 * fields, 8) if gets_strides else None
        ndim = 3 if gets_shape else 1
        assert got == (b"d" if gets_format else None, ndim, shape, strides, 8 * fields * n, 8, 0, False), name


def test_fortran_order_is_granted_only_where_it_holds(cloud, one_point_cloud):
    for name, fields in LAYOUTS:
        layout = getattr(_kalvix, name)
        with pytest.raises(BufferError, match="not Fortran contiguous"):
            request(layout(cloud), F_CONTIGUOUS)
        # One point, or none: no dimension but the last exceeds 1.
        assert request(layout(one_point_cloud), F_CONTIGUOUS | FORMAT)[:4] == (
            b"d",
            3,
            (1, 1, fields),
            (8 * fields, 8 * fields, 8),
        )
        assert request(layout(_kalvix.PointCloud()), F_CONTIGUOUS)[2:5] == ((1, 0, fields), (0, 8 * fields, 8), 0)
    arr = _kalvix.Array2DPointXYZ(cloud)
    arr.release()
    with pytest.raises(RuntimeError, match="^Instance have been released$"):
        request(arr, STRIDES)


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
