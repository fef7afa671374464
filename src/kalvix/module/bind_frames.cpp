/*
 * Registers constructors and getters of the frame classes with pybind11. The cloud's getters go
 * through value(), so they raise RuntimeError once it is released. Arrays are built from a cloud
 * and expose their points through the buffer protocol instead of getters.
 */
#include <pybind11/pybind11.h>

#include "module/array_buffer.h"
#include "module/bindings.h"

namespace KalvixPython {

void BindPointCloud(PyPointCloud& cls) {
    cls.def(py::init<>());
    cls.def("height", &ReleasablePointCloud::height);
    cls.def("width", &ReleasablePointCloud::width);
    cls.def("stamp", &ReleasablePointCloud::stamp);
    cls.def("is_empty", &ReleasablePointCloud::is_empty);
    cls.def("apd_temp", &ReleasablePointCloud::apd_temp);
    cls.def("pulse_code_interval", &ReleasablePointCloud::pulse_code_interval);
}

void BindDeviceInfo(PyDeviceInfo& cls) {
    cls.def(py::init<>());
    cls.def("header", &ReleasableDeviceInfo::header);
    cls.def("type", &ReleasableDeviceInfo::type);
    cls.def("number", &ReleasableDeviceInfo::number);
    cls.def("ps_version", &ReleasableDeviceInfo::ps_version);
    cls.def("pl_version", &ReleasableDeviceInfo::pl_version);
    cls.def("mode", &ReleasableDeviceInfo::mode);
    cls.def("status", &ReleasableDeviceInfo::status);
    cls.def("private_data", &ReleasableDeviceInfo::private_data, py::arg("address"));
}

template <typename PointT>
void BindArray(PyArray<PointT>& cls) {
    // Converts into a separate block, so releasing the cloud afterwards leaves the array intact;
    // an already released cloud raises here.
    cls.def(
        py::init([](const ReleasablePointCloud& cloud) { return ReleasableFrame<PointT>(ToFrame<PointT>(cloud)); }));
    InstallArrayBuffer<PointT>(cls);
}

// The template's body is in this source file, so a new layout needs its own instantiation here to
// link.
template void BindArray<PointXYZ>(PyArray<PointXYZ>&);
template void BindArray<PointXYZI>(PyArray<PointXYZI>&);
template void BindArray<PointXYZID>(PyArray<PointXYZID>&);
template void BindArray<PointXYZALL>(PyArray<PointXYZALL>&);

}  // namespace KalvixPython
