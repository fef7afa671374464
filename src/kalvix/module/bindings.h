// Member registration of each Python class, called by the module body with
// the freshly created class object.
#pragma once

#include <pybind11/pybind11.h>

#include "control/lidar_device.h"
#include "frames/device_info.h"
#include "frames/frame.h"
#include "frames/point_cloud.h"

namespace KalvixPython {

namespace py = pybind11;

using PyLidarDevice = py::class_<LidarDevice>;
using PyPointCloud = py::class_<ReleasablePointCloud>;
using PyDeviceInfo = py::class_<ReleasableDeviceInfo>;
template <typename PointT>
using PyArray = py::class_<ReleasableFrame<PointT>>;

// release and assert_not_released come first on every releasable class.
template <typename Class>
void BindReleasable(Class& cls) {
    using Wrapped = typename Class::type;
    cls.def("release", [](Wrapped& self) { self.release(); });
    cls.def("assert_not_released", [](const Wrapped& self) { self.assert_not_released(); });
}

void BindLidarDevice(PyLidarDevice& cls);
void BindPointCloud(PyPointCloud& cls);
void BindDeviceInfo(PyDeviceInfo& cls);
template <typename PointT>
void BindArray(PyArray<PointT>& cls);

}  // namespace KalvixPython
