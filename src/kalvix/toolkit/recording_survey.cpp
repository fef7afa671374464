/*
 * Builds a source filter from plain settings and runs a whole recording through a FrameWalk,
 * tallying what playback would count. SurveyRecording sorts each record's verdict into the
 * counters as it reads. The frame counters are derived from the summaries only after walk.Finish,
 * when the completeness flags are final.
 */
#include "toolkit/recording_survey.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "devicelib/capture/udp.h"
#include "devicelib/player/frame_index.h"
#include "devicelib/protocol/wire.h"
#include "toolkit/frame_walk.h"

namespace kalvix::toolkit {

namespace {

// The range is checked before the cast, which would wrap: 65536 would turn into 0, the value that
// means no port was chosen.
uint16_t CheckPort(int port, const char* what) {
    if (port < 0 || port > 65535) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(port) + " is outside 0 to 65535");
    }
    return static_cast<uint16_t>(port);
}

}  // namespace

devlib::SourceFilter MakeSourceFilter(const std::string& sender, int pointPort, int difPort, int model) {
    devlib::SourceFilter filter;
    filter.point_port = CheckPort(pointPort, "point cloud port");
    filter.info_port = CheckPort(difPort, "device information port");
    if (model < static_cast<int>(LidarType::Any) || model > static_cast<int>(LidarType::KL128)) {
        throw std::invalid_argument("unknown sensor type " + std::to_string(model));
    }
    filter.model = static_cast<LidarType>(model);
    in_addr address{};
    // Text that is not a dotted IPv4 address is no error; it leaves by_address at its default.
    // ntohl stores the address in host byte order.
    if (::inet_pton(AF_INET, sender.c_str(), &address) == 1) {
        filter.by_address = true;
        filter.address = ntohl(address.s_addr);
    }
    return filter;
}

bool SurveyRecording(const std::string& path, const devlib::SourceFilter& filter, const std::atomic<bool>* cancel,
                     RecordingSurvey& out) {
    out = RecordingSurvey{};
    devlib::CaptureReader reader(path);
    FrameWalk walk(filter);
    devlib::CaptureRecord record;
    devlib::UdpDatagram udp;
    devlib::wire::PacketHeader header;
    DeviceStatistics& stats = out.stats;
    uint64_t time_ns = 0;
    uint64_t count = 0;
    while (reader.Next(record)) {
        // The flag is read once in 256 records, at 256, 512 and so on. Leaving here skips Finish
        // and the totals below, so the last frame may still be marked complete and
        // frames_delivered stays 0.
        if (cancel != nullptr && (++count & 0xFFU) == 0 && cancel->load(std::memory_order_relaxed)) {
            out.frames = std::move(walk.frames());
            return false;
        }
        time_ns = devlib::RecordTime(record, time_ns);
        const FrameWalk::Step step = walk.Add(record, time_ns, udp, header);
        ++stats.packets_seen;
        switch (step.verdict) {
            case devlib::Verdict::Points:
                if (step.late) {
                    ++stats.skipped_late;
                } else {
                    ++stats.packets_accepted;
                }
                break;
            case devlib::Verdict::DeviceInfo: {
                RawDeviceInfo info;
                if (devlib::wire::DecodeDeviceInfo(udp.payload, udp.length, header, info) !=
                    devlib::wire::DecodeStatus::Ok) {
                    ++stats.skipped_bad_datagram;
                    break;
                }
                ++stats.packets_accepted;
                ++out.device_infos;
                if (!out.have_device_info) {
                    out.first_device_info = info;
                    out.have_device_info = true;
                }
                // The move empties info, so the copy into first_device_info has to come before it.
                out.last_device_info = std::move(info);
                break;
            }
            default:
                devlib::CountSkip(step.verdict, stats);
                break;
        }
    }
    walk.Finish();
    stats.capture_errors = reader.counters().bad_records;
    // An early end adds one error to the bad records already counted, and the frames gathered up
    // to that point are still returned.
    if (reader.end() == devlib::CaptureEnd::Truncated || reader.end() == devlib::CaptureEnd::Malformed) {
        ++stats.capture_errors;
        out.end_problem = reader.end_message();
    }
    out.frames = std::move(walk.frames());
    stats.frames_delivered = out.frames.size();
    for (const FrameSummary& frame : out.frames) {
        if (!frame.complete) {
            ++stats.frames_incomplete;
        }
    }
    stats.device_infos_delivered = out.device_infos;
    return true;
}

}  // namespace kalvix::toolkit
