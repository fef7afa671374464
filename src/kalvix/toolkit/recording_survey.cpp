/*
 * Reads a recording once and gathers its frames, senders, device information and playback
 * counters. Each record is classified without regard to its sender, which feeds the per-sender
 * table; the sender choice is then applied to the verdict, and FrameWalk places the result. The
 * totals that depend on the finished frame list are filled in only after the last record.
 */
#include "toolkit/recording_survey.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "devicelib/capture/udp.h"
#include "devicelib/player/frame_index.h"
#include "devicelib/protocol/wire.h"
#include "toolkit/frame_walk.h"

namespace kalvix::toolkit {

namespace {

// The range is checked before narrowing: 65536 would otherwise wrap to 0, which means that no port
// is selected.
uint16_t CheckPort(int port, const char* what) {
    if (port < 0 || port > 65535) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(port) + " is outside 0 to 65535");
    }
    return static_cast<uint16_t>(port);
}

// Compares field by field, with private_data as raw bytes over its full size, so one changed byte
// there makes the information count as different.
bool SameDeviceInfo(const RawDeviceInfo& a, const RawDeviceInfo& b) {
    return a.header == b.header && a.type == b.type && a.number == b.number && a.ps_version == b.ps_version &&
           a.pl_version == b.pl_version && a.mode == b.mode && a.status == b.status &&
           std::memcmp(a.private_data, b.private_data, sizeof(a.private_data)) == 0;
}

// Each sender's frames, counted by the frame boundary rule alone, as a
// device that keeps only that sender counts them.
class SenderTable {
public:
    // Expects only Points and DeviceInfo verdicts, and the same `senders` vector on every call:
    // index_ stores positions that are valid in both that vector and boundaries_.
    void Add(devlib::Verdict verdict, const devlib::UdpDatagram& udp, const devlib::wire::PacketHeader& header,
             std::vector<SenderSummary>& senders) {
        auto found = index_.find(udp.src_ip);
        if (found == index_.end()) {
            found = index_.emplace(udp.src_ip, senders.size()).first;
            SenderSummary sender;
            sender.address = udp.src_ip;
            sender.model = header.model;
            senders.push_back(sender);
            boundaries_.emplace_back();
        }
        SenderSummary& sender = senders[found->second];
        // Keeps the ports sorted and free of duplicates. With 10 and 30 stored, 20 goes in before
        // 30, while a second 30 is found and not inserted.
        const auto port = std::lower_bound(sender.ports.begin(), sender.ports.end(), udp.dst_port);
        if (port == sender.ports.end() || *port != udp.dst_port) {
            sender.ports.insert(port, udp.dst_port);
        }
        if (verdict == devlib::Verdict::DeviceInfo) {
            ++sender.device_info_datagrams;
            RawDeviceInfo info;
            if (!sender.have_device_info && devlib::wire::DecodeDeviceInfo(udp.payload, udp.length, header, info) ==
                                                devlib::wire::DecodeStatus::Ok) {
                sender.have_device_info = true;
                sender.serial = info.number;
            }
            return;
        }
        ++sender.point_datagrams;
        // Each sender has its own boundary state, so interleaved datagrams of two sensors do not
        // break up each other's frames.
        devlib::FrameBoundary& boundary = boundaries_[found->second];
        if (boundary.Add(header).started) {
            ++sender.frames;
        }
    }

private:
    // Maps an address to its position in `senders` and boundaries_, which must grow together.
    std::unordered_map<uint32_t, std::size_t> index_;
    std::vector<devlib::FrameBoundary> boundaries_;
};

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
    // Text that is not a dotted IPv4 address raises no error and selects no sender. The parsed
    // address is in network byte order and is converted to the host order that src_ip uses.
    if (::inet_pton(AF_INET, sender.c_str(), &address) == 1) {
        filter.by_address = true;
        filter.address = ntohl(address.s_addr);
    }
    return filter;
}

bool SurveyRecording(const std::string& path, const devlib::SourceFilter& filter, const std::atomic<bool>* cancel,
                     RecordingSurvey& out) {
    // Cleared before the file is opened, so results of an earlier survey do not survive an
    // exception.
    out = RecordingSurvey{};
    devlib::CaptureReader reader(path);
    FrameWalk walk(filter);
    // Records are classified once, by the filter without its sender; a
    // datagram of another sender then counts as the filter would count it,
    // since the sender is the first thing it checks after the UDP header.
    devlib::SourceFilter any_sender = filter;
    any_sender.by_address = false;
    SenderTable senders;
    devlib::CaptureRecord record;
    devlib::UdpDatagram udp;
    devlib::wire::PacketHeader header;
    DeviceStatistics& stats = out.stats;
    uint64_t time_ns = 0;
    uint64_t count = 0;
    while (reader.Next(record)) {
        if (cancel != nullptr && (++count & 0xFFU) == 0 && cancel->load(std::memory_order_relaxed)) {
            // On a cancel the frames so far are handed over, but Finish has not run: the last one
            // may be marked complete while still in progress, and frames_delivered stays unset.
            out.frames = std::move(walk.frames());
            return false;
        }
        time_ns = devlib::RecordTime(record, time_ns);
        devlib::Verdict verdict = devlib::Classify(any_sender, record, udp, header);
        if (verdict == devlib::Verdict::Points || verdict == devlib::Verdict::DeviceInfo) {
            senders.Add(verdict, udp, header, out.senders);
        }
        // Restores the sender check that any_sender left out. A datagram already rejected for its
        // model, say, becomes Address when it came from another sender, because the sender is
        // checked first. NotUdp and Malformed stand, as they are decided before the sender
        // matters.
        if (filter.by_address && verdict != devlib::Verdict::NotUdp && verdict != devlib::Verdict::Malformed &&
            udp.src_ip != filter.address) {
            verdict = devlib::Verdict::Address;
        }
        const FrameWalk::Step step = walk.Place(verdict, record, time_ns, udp, header);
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
                // Information that does not decode counts as skipped here, although the sender
                // table has already counted its datagram.
                if (devlib::wire::DecodeDeviceInfo(udp.payload, udp.length, header, info) !=
                    devlib::wire::DecodeStatus::Ok) {
                    ++stats.skipped_bad_datagram;
                    break;
                }
                ++stats.packets_accepted;
                ++out.device_infos;
                // Compared with the previous record, not the first: the sequence A, A, B, A gives
                // three changes. With three frames begun, a change is recorded with first_frame 3,
                // the frame that begins next.
                if (!out.have_device_info || !SameDeviceInfo(info, out.last_device_info)) {
                    out.device_info_changes.push_back(DeviceInfoChange{walk.frames().size(), info});
                }
                if (!out.have_device_info) {
                    out.first_device_info = info;
                    out.have_device_info = true;
                }
                out.last_device_info = std::move(info);
                break;
            }
            default:
                devlib::CountSkip(step.verdict, stats);
                break;
        }
    }
    // Must come before the frames are moved out, since it may still mark the last one incomplete.
    walk.Finish();
    stats.capture_errors = reader.counters().bad_records;
    // An early end counts as one more error: two bad records and a truncated file give 3.
    if (reader.end() == devlib::CaptureEnd::Truncated || reader.end() == devlib::CaptureEnd::Malformed) {
        ++stats.capture_errors;
        out.end_problem = reader.end_message();
    }
    // The walk's list is given away here, so the totals below are taken from out.frames.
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
