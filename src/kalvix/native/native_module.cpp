// kalvix._native: what the kalvix package needs of a recording beyond the
// frames _kalvix delivers (a survey of every frame and a slice by frames),
// bound from the plain C++ of toolkit/. Each call releases the interpreter
// lock while it reads the file, so other Python threads run meanwhile, and
// stops early when its Cancel is set (from another thread, or a signal
// handler of the thread that waits for it).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <string>

#include "native/csv_binding.h"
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

}  // namespace

#if PYBIND11_VERSION_HEX >= 0x020D0000
PYBIND11_MODULE(_native, m, py::mod_gil_not_used(false)) {
#else
PYBIND11_MODULE(_native, m) {
#endif
    m.doc() = "Private helpers of the kalvix package: a survey of a recording's frames and a slice by frames.";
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
    kalvix::native::BindCsv(m);
}
