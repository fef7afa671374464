/*
 * Copies a run of frames into a new capture in a single pass over the recording. FrameWalk numbers
 * the frames, and that number decides whether a datagram is passed over, written, or ends the
 * loop. Device information that arrives too early is held, one datagram at a time, and written
 * only when the first wanted frame begins.
 */
#include "toolkit/recording_slice.h"

#include <stdexcept>
#include <vector>

#include "devicelib/capture/capture_reader.h"
#include "devicelib/capture/udp.h"
#include "devicelib/player/frame_index.h"
#include "toolkit/frame_walk.h"

namespace kalvix::toolkit {

namespace {

// A datagram held back until it is known to be wanted.
struct HeldDatagram {
    bool present = false;
    uint64_t time_ns = 0;
    devlib::UdpEndpoints endpoints;
    std::vector<uint8_t> payload;
};

devlib::UdpEndpoints EndpointsOf(const devlib::UdpDatagram& udp) {
    return devlib::UdpEndpoints{udp.src_ip, udp.dst_ip, udp.src_port, udp.dst_port};
}

}  // namespace

SliceSummary SliceRecording(const std::string& path, const devlib::SourceFilter& filter, int64_t first, int64_t stop,
                            const std::string& output, devlib::CaptureWriterOptions::Format format,
                            const std::atomic<bool>* cancel) {
    // Checked before the reader and writer are constructed, so a bad range never touches the
    // output. A range of 3 to 3 is refused as empty.
    if (first < 0 || stop <= first) {
        throw std::invalid_argument("a slice needs 0 <= first < stop, got " + std::to_string(first) + " to " +
                                    std::to_string(stop));
    }
    devlib::CaptureReader reader(path);
    devlib::CaptureWriterOptions options;
    options.format = format;
    options.nanosecond = true;  // capture times are kept exactly
    options.link = devlib::CaptureWriterOptions::Link::Ethernet;
    devlib::CaptureWriter writer(output, options);

    FrameWalk walk(filter);
    devlib::CaptureRecord record;
    devlib::UdpDatagram udp;
    devlib::wire::PacketHeader header;
    HeldDatagram info_before;  // the latest device information before frame `first`
    SliceSummary summary;
    uint64_t time_ns = 0;
    // The frame the walk is in: -1 before the first one. Device information
    // belongs to the run once its first frame has begun and until the frame
    // after its last begins.
    int64_t current = -1;
    uint64_t count = 0;
    while (reader.Next(record)) {
        // The flag is polled once every 256 records to keep the loop cheap, so a cancel can take
        // up to that many records to be noticed.
        if (cancel != nullptr && (++count & 0xFFU) == 0 && cancel->load(std::memory_order_relaxed)) {
            summary.cancelled = true;
            break;
        }
        time_ns = devlib::RecordTime(record, time_ns);
        const FrameWalk::Step step = walk.Add(record, time_ns, udp, header);
        if (step.verdict == devlib::Verdict::Points && !step.late) {
            current = step.frame;
            // The first datagram of frame `stop` ends the loop before it is written, and the rest
            // of the recording is not read.
            if (current >= stop) {
                break;
            }
            if (current < first) {
                continue;
            }
            // The started flag makes this happen once, ahead of the first datagram of frame
            // `first`. The held datagram keeps its own earlier capture time.
            if (step.started && current == first && info_before.present) {
                writer.WriteUdp(info_before.time_ns, info_before.endpoints, info_before.payload.data(),
                                info_before.payload.size());
                ++summary.device_infos;
            }
            writer.WriteUdp(time_ns, EndpointsOf(udp), udp.payload, udp.length);
            ++summary.datagrams;
            if (step.started) {
                ++summary.frames;
            }
            continue;
        }
        // Late point datagrams also end here, since their verdict is Points.
        if (step.verdict != devlib::Verdict::DeviceInfo) {
            continue;  // what playback skips, the slice leaves out
        }
        RawDeviceInfo info;
        // Device information that does not decode is neither written nor allowed to replace the
        // one held.
        if (devlib::wire::DecodeDeviceInfo(udp.payload, udp.length, header, info) != devlib::wire::DecodeStatus::Ok) {
            continue;
        }
        // Before any frame current is -1, so even with first = 0 early device information is held.
        // A later one overwrites it.
        if (current < first) {
            info_before.present = true;
            info_before.time_ns = time_ns;
            info_before.endpoints = EndpointsOf(udp);
            // The bytes are copied because record and udp are reused on the next turn of the loop.
            info_before.payload.assign(udp.payload, udp.payload + udp.length);
        } else {
            writer.WriteUdp(time_ns, EndpointsOf(udp), udp.payload, udp.length);
            ++summary.device_infos;
        }
    }
    // Also reached after a cancel or when the recording ends before `stop`. Asking for frames 5 to
    // 10 of a recording with 7 writes frames 5 and 6 and reports frames = 2.
    writer.Close();
    return summary;
}

}  // namespace kalvix::toolkit
