"""PointCloud and DeviceInfo made in Python, and what release does to them."""
import pytest

import _kalvix


def test_empty_point_cloud():
    cloud = _kalvix.PointCloud()
    assert (cloud.height(), cloud.width(), cloud.stamp()) == (0, 0, 0)
    assert cloud.is_empty() is True
    assert cloud.apd_temp() == 0.0 and isinstance(cloud.apd_temp(), float)
    assert cloud.pulse_code_interval() == 0


def test_released_point_cloud_refuses_every_read():
    cloud = _kalvix.PointCloud()
    cloud.release()
    for method in ("height", "width", "stamp", "is_empty", "apd_temp", "pulse_code_interval"):
        with pytest.raises(RuntimeError, match="^Instance have been released$"):
            getattr(cloud, method)()
    with pytest.raises(RuntimeError, match="^Instance have been released$"):
        _kalvix.Array2DPointXYZALL(cloud)
    with pytest.raises(TypeError):
        cloud.height(1)


def test_empty_device_info():
    info = _kalvix.DeviceInfo()
    assert (info.header(), info.type(), info.number(), info.mode(), info.status()) == (0, 0, 0, 0, 0)
    assert info.ps_version() == "" and info.pl_version() == ""
    assert all(info.private_data(a) == 0 for a in range(1024))
    assert info.private_data(address=7) == 0


def test_device_info_address_range_comes_first():
    info = _kalvix.DeviceInfo()
    info.release()
    assert info.private_data(1024) == 0
    assert info.private_data(-1) == 0
    with pytest.raises(RuntimeError, match="^Instance have been released$"):
        info.private_data(5)
    with pytest.raises(RuntimeError, match="^Instance have been released$"):
        info.header()
    for bad in (2 ** 31, 1.5, "3"):
        with pytest.raises(TypeError):
            info.private_data(bad)


def test_device_info_snapshots_are_independent():
    dev = _kalvix.LidarDevice()
    first, second = dev.device_info(), dev.device_info()
    assert first is not second
    first.release()
    assert second.header() == 0
    assert dev.device_info().ps_version() == ""
