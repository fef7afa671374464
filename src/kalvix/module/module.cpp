// Import entry of _kalvix: the interpreter check, __version__ and the seven
// classes in their fixed order.
#include <pybind11/pybind11.h>

#include "module/bindings.h"

#ifndef KALVIX_VERSION
#error "KALVIX_VERSION must be defined by the build (the project version)"
#endif

namespace py = pybind11;
using namespace KalvixPython;

// From 2.13 the macro takes module options; naming the default one keeps
// -Wpedantic quiet about an empty variadic argument list.
#if PYBIND11_VERSION_HEX >= 0x020D0000
PYBIND11_MODULE(_kalvix, m, py::mod_gil_not_used(false)) {
#else
PYBIND11_MODULE(_kalvix, m) {
#endif
    m.attr("__version__") = py::str(KALVIX_VERSION);

    PyLidarDevice lidarDevice(m, "LidarDevice");
    BindLidarDevice(lidarDevice);

    PyPointCloud pointCloud(m, "PointCloud", py::buffer_protocol());
    BindReleasable(pointCloud);
    BindPointCloud(pointCloud);

    PyDeviceInfo deviceInfo(m, "DeviceInfo", py::buffer_protocol());
    BindReleasable(deviceInfo);
    BindDeviceInfo(deviceInfo);

    PyArray<PointXYZ> xyz(m, "Array2DPointXYZ", py::buffer_protocol());
    BindReleasable(xyz);
    BindArray(xyz);

    PyArray<PointXYZI> xyzi(m, "Array2DPointXYZI", py::buffer_protocol());
    BindReleasable(xyzi);
    BindArray(xyzi);

    PyArray<PointXYZID> xyzid(m, "Array2DPointXYZID", py::buffer_protocol());
    BindReleasable(xyzid);
    BindArray(xyzid);

    PyArray<PointXYZALL> xyzall(m, "Array2DPointXYZALL", py::buffer_protocol());
    BindReleasable(xyzall);
    BindArray(xyzall);
}
