// The part of a manifest's options that recording and streaming share: the
// sensor, its scene and its addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devicelib/writer/capture_writer.h"
#include "json.h"
#include "packetizer.h"
#include "record.h"

namespace kalvix::sim {

// Appends the shared options, the last of the object's members.
template <typename Options>
void AppendSensorOptions(std::string& j, const SimConfig& c, const Options& o) {
    j += "    \"rate\": " + JsonNumber(c.rate_hz) + ",\n";
    j += "    \"points\": " + std::to_string(c.points_per_frame) + ",\n";
    j += "    \"model\": \"" + std::string(ModelName(c.model)) + "\",\n";
    j += "    \"model_value\": " + std::to_string(static_cast<int>(c.model)) + ",\n";
    j += "    \"lines\": " + std::to_string(LinesOf(c.model)) + ",\n";
    j += "    \"echoes\": " + std::to_string(c.echoes) + ",\n";
    j += "    \"sensor_ip\": \"" + devlib::FormatIpv4(o.sensor_ip) + "\",\n";
    j += "    \"host_ip\": \"" + devlib::FormatIpv4(o.host_ip) + "\",\n";
    j += "    \"point_port\": " + std::to_string(o.point_port) + ",\n";
    j += "    \"dif_port\": " + std::to_string(o.dif_port) + ",\n";
    j += "    \"start_time\": " + std::to_string(c.start_time_ns) + ",\n";
    j += "    \"first_counter\": " + std::to_string(c.first_counter) + ",\n";
    j += "    \"serial\": " + std::to_string(c.serial) + ",\n";
    j += "    \"seed\": " + std::to_string(c.seed) + ",\n";
    j += "    \"corrupt_every\": " + std::to_string(c.corrupt_every) + ",\n";
    j += "    \"no_return_every\": " + std::to_string(c.no_return_every) + "\n";
}

// Appends the "frames" member: one object per frame, each with "sent_us"
// (when its first datagram went, after the start) if `sent_ns` is given.
inline void AppendFrames(std::string& j, const std::vector<FrameSummary>& frames,
                         const std::vector<uint64_t>* sent_ns = nullptr) {
    j += "  \"frames\": [";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameSummary& f = frames[i];
        j += i == 0 ? "\n" : ",\n";
        j += "    {\"index\": " + std::to_string(f.index) + ", \"counter\": " + std::to_string(f.counter) +
             ", \"stamp\": " + std::to_string(f.stamp_ns) + ", \"points\": " + std::to_string(f.points) +
             ", \"returns\": " + std::to_string(f.returns) + ", \"apd_temp\": " + JsonFloat(f.apd_temp) +
             ", \"pulse_code_interval\": " + std::to_string(f.pulse_code_interval) +
             ", \"datagrams\": " + std::to_string(f.datagrams);
        if (sent_ns != nullptr) {
            j += ", \"sent_us\": " + std::to_string((*sent_ns)[i] / 1000);
        }
        j += "}";
    }
    j += frames.empty() ? "],\n" : "\n  ],\n";
}

// Appends the datagrams the simulator corrupted, the manifest's last member.
inline void AppendCorrupted(std::string& j, const std::vector<CorruptedDatagram>& corrupted) {
    j += "  \"corrupted\": [";
    for (std::size_t i = 0; i < corrupted.size(); ++i) {
        const CorruptedDatagram& d = corrupted[i];
        j += i == 0 ? "\n" : ",\n";
        j += "    {\"frame\": " + std::to_string(d.frame_index) +
             ", \"packet_index\": " + std::to_string(d.packet_index) + ", \"offset\": " + std::to_string(d.offset) +
             "}";
    }
    j += corrupted.empty() ? "]\n" : "\n  ]\n";
}

}  // namespace kalvix::sim
