/*
 * Drives one packetizer through frames 0 to frames - 1, writing each datagram into the capture as
 * it is made, then renders a JSON manifest from the frame summaries and corruption notes collected
 * on the way. Nothing here sleeps: the capture times come from the datagrams themselves. The
 * capture is closed before the manifest is started, so a manifest that fails to write still throws
 * after the capture has been closed.
 */
#include "record.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "devicelib/base/errno_text.h"
#include "json.h"
#include "manifest.h"

namespace kalvix::sim {

RecordResult Record(const RecordOptions& options) {
    Packetizer packetizer(options.sim);
    devlib::CaptureWriter writer(options.output, options.capture);
    // Each stream uses one port number at both ends, and the two streams differ by that port
    // alone.
    const devlib::UdpEndpoints points{options.sensor_ip, options.host_ip, options.point_port, options.point_port};
    const devlib::UdpEndpoints infos{options.sensor_ip, options.host_ip, options.dif_port, options.dif_port};

    RecordResult result;
    result.frames.reserve(options.frames);
    // EmitFrame calls this while its buffer holds the datagram. The data pointer expires when the
    // call returns, so the bytes go to the writer here and only plain values are kept.
    auto sink = [&](const SimDatagram& d) {
        const bool is_points = d.kind == SimDatagram::Kind::Points;
        writer.WriteUdp(d.time_ns, is_points ? points : infos, d.data, d.length);
        ++result.datagrams;
        if (d.corrupted) {
            result.corrupted.push_back(CorruptedDatagram{d.frame_index, d.packet_index, d.corrupted_offset});
        }
    };
    for (uint32_t i = 0; i < options.frames; ++i) {
        result.frames.push_back(packetizer.EmitFrame(i, sink));
    }
    writer.Close();

    if (!options.manifest.empty()) {
        const std::string json = ManifestJson(options, packetizer, result);
        std::ofstream out(options.manifest, std::ios::binary | std::ios::trunc);
        out << json;
        // Closing flushes what is still buffered, so a late write error shows in the test below. A
        // file that failed to open ends up there too.
        out.close();
        if (!out) {
            throw std::runtime_error(options.manifest + ": cannot write manifest: " + devlib::ErrnoText(errno));
        }
    }
    return result;
}

std::string ManifestJson(const RecordOptions& o, const Packetizer& packetizer, const RecordResult& r) {
    const SimConfig& c = o.sim;
    std::string j;
    j.reserve(256 + r.frames.size() * 200);
    j += "{\n  \"options\": {\n";
    j += "    \"output\": " + JsonString(o.output) + ",\n";
    j += "    \"format\": \"" + std::string(FormatName(o.capture.format)) + "\",\n";
    j += "    \"nanosecond\": " + std::string(o.capture.nanosecond ? "true" : "false") + ",\n";
    j += "    \"link\": \"" + std::string(LinkName(o.capture.link)) + "\",\n";
    j += "    \"snaplen\": " + std::to_string(o.capture.snaplen) + ",\n";
    j += "    \"frames\": " + std::to_string(o.frames) + ",\n";
    j += "    \"device_info_every\": " + std::to_string(c.device_info_every) + ",\n";
    AppendSensorOptions(j, c, o);
    j += "  },\n";
    j += "  \"datagrams_per_frame\": " + std::to_string(packetizer.datagrams_per_frame()) + ",\n";
    j += "  \"datagrams\": " + std::to_string(r.datagrams) + ",\n";
    AppendFrames(j, r.frames);
    j += "  \"device_infos\": [";
    bool first = true;
    for (const FrameSummary& f : r.frames) {
        if (!f.has_device_info) {
            continue;
        }
        const DeviceInfoSummary& d = f.device_info;
        // The separator goes before an entry, not after it, because later frames may have no
        // device information. No entries at all gives "[]" on one line.
        j += first ? "\n" : ",\n";
        first = false;
        j += "    {\"sequence\": " + std::to_string(d.sequence) +
             ", \"before_frame\": " + std::to_string(d.before_frame) +
             ", \"header\": " + std::to_string(d.info.header) + ", \"type\": " + std::to_string(d.info.type) +
             ", \"number\": " + std::to_string(d.info.number) + ", \"ps_version\": " + JsonString(d.info.ps_version) +
             ", \"pl_version\": " + JsonString(d.info.pl_version) + ", \"mode\": " + std::to_string(d.info.mode) +
             ", \"status\": " + std::to_string(d.info.status) + "}";
    }
    j += first ? "],\n" : "\n  ],\n";
    AppendCorrupted(j, r.corrupted);
    // The brace follows the corrupted list directly, so that list must stay the last member and
    // end without a comma.
    j += "}\n";
    return j;
}

}  // namespace kalvix::sim
