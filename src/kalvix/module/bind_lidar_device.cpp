/*
 * Exposes LidarDevice to Python under the C++ method names. Each method is bound by its address
 * with no call guard, so a call enters it with the interpreter lock still held.
 */
#include "module/bindings.h"

namespace KalvixPython {

void BindLidarDevice(PyLidarDevice& cls) {
    cls.def(py::init<>());
    // The py::arg strings are the keywords Python callers may pass, so renaming one breaks those
    // callers even when the C++ signature stays the same.
    cls.def("create", &LidarDevice::create, py::arg("lidarIPOrPcapPath"), py::arg("hostIPOrLidarIPForFilter"),
            py::arg("pointloudPort"), py::arg("DIFPort"), py::arg("lidarType"));
    cls.def("start", &LidarDevice::start);
    cls.def("stop", &LidarDevice::stop);
    cls.def("parse_pcap", &LidarDevice::parse_pcap);
    cls.def("seek", &LidarDevice::seek, py::arg("index"));
    cls.def("eof", &LidarDevice::eof);
    cls.def("get_total_frames", &LidarDevice::get_total_frames);
    cls.def("set_distance_range", &LidarDevice::set_distance_range, py::arg("min"), py::arg("max"));
    cls.def("set_angle_range", &LidarDevice::set_angle_range, py::arg("min"), py::arg("max"));
    cls.def("set_echo_num", &LidarDevice::set_echo_num, py::arg("echo"));
    cls.def("capture", &LidarDevice::capture);
    cls.def("device_info", &LidarDevice::device_info);
    cls.def("set_mirror_vertical_angle_offset", &LidarDevice::set_mirror_vertical_angle_offset);
    cls.def("set_play_rate", &LidarDevice::set_play_rate);
    cls.def("parse_algo_config", &LidarDevice::parse_algo_config);
}

}  // namespace KalvixPython
