// kalvix._native: what the kalvix package needs of a recording beyond the
// frames _kalvix delivers (a survey of every frame and a slice by frames),
// and the recorder of a live sensor, bound from the plain C++ of toolkit/.
// Each call releases the interpreter lock while it reads a file or waits,
// so other Python threads run meanwhile; a survey or a slice stops early
// when its Cancel is set (from another thread, or a signal handler of the
// thread that waits for it), and the recorder's threads never take the lock.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "native/csv_binding.h"
#include "toolkit/datagram_tap.h"
#include "toolkit/recording_slice.h"
#include "toolkit/recording_survey.h"

namespace py = pybind11;
using kalvix::toolkit::FrameSummary;
using kalvix::toolkit::RecordingSurvey;

namespace {

// A flag a long call checks as it goes.
class Cancel {
public:
    void Set() { raised_.store(true, std::memory_order_relaxed); }
    bool IsSet() const { return raised_.load(std::memory_order_relaxed); }
    const std::atomic<bool>* flag() const { return &raised_; }

private:
    std::atomic<bool> raised_{false};
};

const std::atomic<bool>* FlagOf(const Cancel* cancel) { return cancel == nullptr ? nullptr : cancel->flag(); }

py::dict DeviceInfoDict(const kalvix::RawDeviceInfo& info) {
    py::dict d;
    d["header"] = info.header;
    d["type"] = info.type;
    d["number"] = info.number;
    d["ps_version"] = py::bytes(info.ps_version);
    d["pl_version"] = py::bytes(info.pl_version);
    d["mode"] = info.mode;
    d["status"] = info.status;
    return d;
}

py::dict StatisticsDict(const kalvix::DeviceStatistics& s) {
    py::dict d;
    d["packets_seen"] = s.packets_seen;
    d["packets_accepted"] = s.packets_accepted;
    d["skipped_not_udp"] = s.skipped_not_udp;
    d["skipped_malformed"] = s.skipped_malformed;
    d["skipped_address"] = s.skipped_address;
    d["skipped_port"] = s.skipped_port;
    d["skipped_bad_datagram"] = s.skipped_bad_datagram;
    d["skipped_crc"] = s.skipped_crc;
    d["skipped_late"] = s.skipped_late;
    d["frames_delivered"] = s.frames_delivered;
    d["frames_incomplete"] = s.frames_incomplete;
    d["device_infos_delivered"] = s.device_infos_delivered;
    d["capture_errors"] = s.capture_errors;
    return d;
}

py::list SendersList(const std::vector<kalvix::toolkit::SenderSummary>& senders) {
    py::list out;
    for (const kalvix::toolkit::SenderSummary& s : senders) {
        py::dict d;
        d["address"] = kalvix::devlib::FormatIpv4(s.address);
        d["ports"] = s.ports;
        d["model"] = s.model;
        d["point_datagrams"] = s.point_datagrams;
        d["device_info_datagrams"] = s.device_info_datagrams;
        d["frames"] = s.frames;
        d["serial"] = s.have_device_info ? py::object(py::int_(s.serial)) : py::none();
        out.append(d);
    }
    return out;
}

py::object Survey(const std::string& path, const std::string& sender, int pointPort, int difPort, int lidarType,
                  const Cancel* cancel) {
    const kalvix::devlib::SourceFilter filter =
        kalvix::toolkit::MakeSourceFilter(sender, pointPort, difPort, lidarType);
    RecordingSurvey survey;
    bool finished = false;
    {
        py::gil_scoped_release release;
        finished = kalvix::toolkit::SurveyRecording(path, filter, FlagOf(cancel), survey);
    }
    if (!finished) {
        return py::none();
    }
    const std::size_t n = survey.frames.size();
    py::list stamps(n), times(n), counters(n), models(n), datagrams(n), returns(n), complete(n);
    for (std::size_t i = 0; i < n; ++i) {
        const FrameSummary& f = survey.frames[i];
        stamps[i] = f.stamp_ns;
        times[i] = f.time_ns;
        counters[i] = f.counter;
        models[i] = f.model;
        datagrams[i] = f.datagrams;
        returns[i] = f.returns;
        complete[i] = f.complete;
    }
    py::dict d;
    d["stamps"] = stamps;
    d["times"] = times;
    d["counters"] = counters;
    d["models"] = models;
    d["datagrams"] = datagrams;
    d["returns"] = returns;
    d["complete"] = complete;
    d["statistics"] = StatisticsDict(survey.stats);
    d["senders"] = SendersList(survey.senders);
    d["device_infos"] = survey.device_infos;
    d["first_device_info"] =
        survey.have_device_info ? py::object(DeviceInfoDict(survey.first_device_info)) : py::none();
    d["last_device_info"] = survey.have_device_info ? py::object(DeviceInfoDict(survey.last_device_info)) : py::none();
    py::list changes;
    for (const kalvix::toolkit::DeviceInfoChange& change : survey.device_info_changes) {
        changes.append(py::make_tuple(change.first_frame, DeviceInfoDict(change.info)));
    }
    d["device_info_changes"] = changes;
    d["end_problem"] = survey.end_problem;
    return d;
}

py::object Slice(const std::string& path, const std::string& output, int64_t first, int64_t stop,
                 const std::string& sender, int pointPort, int difPort, int lidarType, bool pcapng,
                 const Cancel* cancel) {
    const kalvix::devlib::SourceFilter filter =
        kalvix::toolkit::MakeSourceFilter(sender, pointPort, difPort, lidarType);
    const auto format = pcapng ? kalvix::devlib::CaptureWriterOptions::Format::PcapNg
                               : kalvix::devlib::CaptureWriterOptions::Format::Pcap;
    kalvix::toolkit::SliceSummary summary;
    {
        py::gil_scoped_release release;
        summary = kalvix::toolkit::SliceRecording(path, filter, first, stop, output, format, FlagOf(cancel));
    }
    if (summary.cancelled) {
        return py::none();
    }
    return py::make_tuple(summary.frames, summary.datagrams, summary.device_infos);
}

uint16_t Port(int port, const char* what) {
    if (port < 0 || port > 65535) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(port) + " is outside 0 to 65535");
    }
    return static_cast<uint16_t>(port);
}

const char* EndName(kalvix::toolkit::TapEnd end) {
    using kalvix::toolkit::TapEnd;
    switch (end) {
        case TapEnd::Running:
            return "running";
        case TapEnd::Frames:
            return "frames";
        case TapEnd::Seconds:
            return "seconds";
        case TapEnd::Stopped:
            return "stopped";
        case TapEnd::Failed:
            return "failed";
    }
    return "running";
}

py::dict CountersDict(const kalvix::toolkit::TapCounters& c) {
    py::dict d;
    d["datagrams"] = c.datagrams;
    d["bytes"] = c.bytes;
    d["frames"] = c.frames;
    d["gaps"] = c.gaps;
    d["other_senders"] = c.other_senders;
    d["before_first_frame"] = c.before_first_frame;
    d["cut"] = c.cut;
    d["kernel_drops"] = c.kernel_drops;
    d["ring_overflows"] = c.ring_overflows;
    d["seconds"] = c.seconds;
    d["receive_buffer_bytes"] = c.receive_buffer_bytes;
    d["end"] = EndName(c.end);
    return d;
}

std::unique_ptr<kalvix::toolkit::DatagramTap> MakeTap(const std::string& sensor, const std::string& host, int pointPort,
                                                      int difPort, const std::string& output, bool pcapng,
                                                      double seconds, int64_t frames) {
    kalvix::toolkit::TapConfig config;
    config.sensor_address = sensor;
    config.host_address = host;
    config.point_port = Port(pointPort, "point port");
    config.info_port = Port(difPort, "device-information port");
    config.output = output;
    config.format = pcapng ? kalvix::devlib::CaptureWriterOptions::Format::PcapNg
                           : kalvix::devlib::CaptureWriterOptions::Format::Pcap;
    if (frames < 0) {
        throw std::invalid_argument("frames must be 0 or more, got " + std::to_string(frames));
    }
    config.seconds = seconds;
    config.frames = static_cast<uint64_t>(frames);
    py::gil_scoped_release release;
    return std::make_unique<kalvix::toolkit::DatagramTap>(config);
}

bool WaitTap(const kalvix::toolkit::DatagramTap& tap, double timeout) {
    const double ms = std::isfinite(timeout) ? std::max(0.0, timeout * 1000.0) : 1e12;
    py::gil_scoped_release release;
    return tap.Wait(std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, 1e12))));
}

py::dict FinishTap(kalvix::toolkit::DatagramTap& tap) {
    kalvix::toolkit::TapResult result;
    {
        py::gil_scoped_release release;
        result = tap.Finish();
    }
    py::dict d = CountersDict(result.counters);
    d["datagrams_in_file"] = result.datagrams_in_file;
    d["error"] = result.error;
    return d;
}

}  // namespace

#if PYBIND11_VERSION_HEX >= 0x020D0000
PYBIND11_MODULE(_native, m, py::mod_gil_not_used(false)) {
#else
PYBIND11_MODULE(_native, m) {
#endif
    m.doc() =
        "Private helpers of the kalvix package: a survey of a recording's frames, a slice by frames, and the "
        "recorder of a live sensor.";
    py::class_<Cancel>(m, "Cancel", "A flag that stops a survey or a slice in progress.")
        .def(py::init<>())
        .def("set", &Cancel::Set, "Asks the call that was given this flag to stop.")
        .def("is_set", &Cancel::IsSet);
    m.def("survey", &Survey, py::arg("path"), py::arg("sender"), py::arg("point_port"), py::arg("dif_port"),
          py::arg("lidar_type"), py::arg("cancel") = nullptr,
          "Surveys every frame of a recording in one pass; returns a dict of lists, None when cancelled.");
    m.def("slice", &Slice, py::arg("path"), py::arg("output"), py::arg("first"), py::arg("stop"), py::arg("sender"),
          py::arg("point_port"), py::arg("dif_port"), py::arg("lidar_type"), py::arg("pcapng"),
          py::arg("cancel") = nullptr,
          "Writes frames first to stop - 1 of a recording to a new capture; returns (frames, datagrams, "
          "device_infos), None when cancelled.");
    py::class_<kalvix::toolkit::DatagramTap>(m, "Tap",
                                             "Records a live sensor's datagrams to a capture file on threads of its "
                                             "own, from construction until a bound, stop() or a failure.")
        .def(py::init(&MakeTap), py::arg("sensor"), py::arg("host"), py::arg("point_port"), py::arg("dif_port"),
             py::arg("output"), py::arg("pcapng"), py::arg("seconds"), py::arg("frames"))
        .def(
            "counters", [](const kalvix::toolkit::DatagramTap& tap) { return CountersDict(tap.Counters()); },
            "What was recorded so far, as a dict.")
        .def("wait", &WaitTap, py::arg("timeout"), "True once the recording has ended, else False after timeout s.")
        .def(
            "stop", [](kalvix::toolkit::DatagramTap& tap) { tap.Stop(); },
            "Ends the recording with what was received until now; returns at once.")
        .def("finish", &FinishTap,
             "Stops, waits for the threads and closes the file; the counters with datagrams_in_file and error.");
    kalvix::native::BindCsv(m);
}
