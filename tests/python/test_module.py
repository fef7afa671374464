"""The import entry and the binding surface as Python sees it."""
import pytest

import _kalvix

RELEASABLE = ["PointCloud", "DeviceInfo", "Array2DPointXYZ", "Array2DPointXYZI", "Array2DPointXYZID",
              "Array2DPointXYZALL"]
CLASSES = ["LidarDevice"] + RELEASABLE


def own_members(cls):
    return [name for name in cls.__dict__ if not name.startswith("_")]


def test_version_and_module_attributes():
    assert _kalvix.__version__ == "3.0.12.2.0.4"
    standard = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert set(dir(_kalvix)) == standard | {"__version__"} | set(CLASSES)
    assert _kalvix.__doc__ is None


def test_classes_are_process_wide_plain_types():
    for name in CLASSES:
        cls = getattr(_kalvix, name)
        assert cls.__bases__ == (object,) or cls.__bases__[0].__name__ == "pybind11_object"
        assert cls.__module__ == "_kalvix"


@pytest.mark.parametrize(
    "cls, members",
    [
        (
            "LidarDevice",
            ["create", "start", "stop", "parse_pcap", "seek", "eof", "get_total_frames", "set_distance_range",
             "set_angle_range", "set_echo_num", "capture", "device_info", "set_mirror_vertical_angle_offset",
             "set_play_rate", "parse_algo_config"],
        ),
        ("PointCloud", ["release", "assert_not_released", "height", "width", "stamp", "is_empty", "apd_temp",
                        "pulse_code_interval"]),
        ("DeviceInfo", ["release", "assert_not_released", "header", "type", "number", "ps_version", "pl_version",
                        "mode", "status", "private_data"]),
        ("Array2DPointXYZ", ["release", "assert_not_released"]),
        ("Array2DPointXYZALL", ["release", "assert_not_released"]),
    ],
)
def test_members_in_binding_order(cls, members):
    assert own_members(getattr(_kalvix, cls)) == members


def test_no_docstrings_of_our_own_and_no_instance_dict():
    for name in CLASSES:
        cls = getattr(_kalvix, name)
        assert cls.__doc__ is None
        for member in own_members(cls):
            doc = getattr(cls, member).__doc__
            # Only the signature line the binding layer writes.
            assert doc.startswith(member + "(") and doc.count("\n") <= 2, (name, member, doc)
    for obj in (_kalvix.LidarDevice(), _kalvix.PointCloud(), _kalvix.DeviceInfo(),
                _kalvix.Array2DPointXYZ(_kalvix.PointCloud())):
        with pytest.raises(AttributeError):
            obj.anything = 1
        assert not hasattr(obj, "__dict__")


def test_lidar_device_keywords_and_positional_only_methods():
    doc = _kalvix.LidarDevice.create.__doc__
    assert ("lidarIPOrPcapPath: str, hostIPOrLidarIPForFilter: str, pointloudPort: int, DIFPort: int, "
            "lidarType: int") in doc
    dev = _kalvix.LidarDevice()
    for call in (
        lambda: dev.set_play_rate(rate=1.0),
        lambda: dev.parse_algo_config(configuration="stride = 2"),
        lambda: dev.set_mirror_vertical_angle_offset(a=1.0, b=2.0, c=3.0),
        lambda: dev.start(True),
        lambda: dev.capture(1),
        lambda: dev.create("a", "b", 1, 2, lidarType=0, extra=1),
        lambda: dev.create("a", "b", pointcloudPort=1, DIFPort=2, lidarType=0),
    ):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "args",
    [
        ("a.pcap", "", 1.0, 2, 0),        # float for an int
        ("a.pcap", "", 1, 2, 2 ** 31),    # outside signed 32-bit
        ("a.pcap", "", 1, -2 ** 31 - 1, 0),
        (1, "", 1, 2, 0),                 # int for a str
        ("a.pcap", None, 1, 2, 0),
    ],
)
def test_create_refuses_unconvertible_arguments(args):
    with pytest.raises(TypeError):
        _kalvix.LidarDevice().create(*args)


def test_seek_and_echo_refuse_floats_and_releasable_classes_take_no_arguments():
    dev = _kalvix.LidarDevice()
    with pytest.raises(TypeError):
        dev.seek(1.5)
    with pytest.raises(TypeError):
        dev.set_echo_num(2.0)
    with pytest.raises(TypeError):
        _kalvix.PointCloud(1)
    with pytest.raises(TypeError):
        _kalvix.DeviceInfo(None)
    with pytest.raises(TypeError):
        _kalvix.PointCloud.height(_kalvix.DeviceInfo())


def test_methods_needing_a_device_say_create_first():
    dev = _kalvix.LidarDevice()
    for call in (dev.start, dev.stop, dev.parse_pcap, lambda: dev.seek(0), lambda: dev.set_distance_range(1, 2),
                 lambda: dev.set_angle_range(min=1, max=2), lambda: dev.set_echo_num(echo=1),
                 lambda: dev.set_mirror_vertical_angle_offset(1, 2, 3), lambda: dev.set_play_rate(1),
                 lambda: dev.parse_algo_config("stride = 2")):
        with pytest.raises(RuntimeError, match=r"create\(\)"):
            call()
    # Polls and reads that never reach the device answer without one.
    assert dev.capture().is_empty()
    assert dev.eof() is False
    assert dev.get_total_frames() == 0
    assert dev.device_info().header() == 0


@pytest.mark.parametrize("name", RELEASABLE)
def test_release_contract(name):
    cls = getattr(_kalvix, name)
    obj = cls(_kalvix.PointCloud()) if name.startswith("Array") else cls()
    assert obj.assert_not_released() is None
    assert obj.release() is None
    assert obj.release() is None
    with pytest.raises(RuntimeError) as error:
        obj.assert_not_released()
    assert str(error.value) == "Instance have been released"
    if name.startswith("Array"):
        with pytest.raises(RuntimeError, match="^Instance have been released$"):
            memoryview(obj)


@pytest.mark.parametrize("name", ["PointCloud", "DeviceInfo"])
def test_records_carry_the_buffer_flag_without_a_buffer(name):
    with pytest.raises(BufferError, match=r"^pybind11_getbuffer\(\): Internal error$"):
        memoryview(getattr(_kalvix, name)())


def test_lidar_device_is_not_releasable():
    assert not hasattr(_kalvix.LidarDevice, "release")
    assert not hasattr(_kalvix.LidarDevice, "assert_not_released")
