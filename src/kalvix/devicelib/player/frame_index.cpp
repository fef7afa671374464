#include "devicelib/player/frame_index.h"

namespace kalvix::devlib {

bool BuildFrameIndex(const std::string& path, const SourceFilter& filter, const std::atomic<bool>* cancel,
                     std::vector<FrameIndexEntry>& out) {
    out.clear();
    CaptureReader reader(path);
    FrameTracker tracker;
    CaptureRecord record;
    UdpDatagram udp;
    wire::PacketHeader header;
    uint64_t time_ns = 0;
    uint64_t count = 0;
    while (reader.Next(record)) {
        // Checked now and then only: an atomic load per record would cost
        // little, but there is no need for a faster reaction than this.
        if (cancel != nullptr && (++count & 0xFFU) == 0 && cancel->load(std::memory_order_relaxed)) {
            return false;
        }
        time_ns = RecordTime(record, time_ns);
        if (Classify(filter, record, udp, header) != Verdict::Points) {
            continue;
        }
        const TrackerState before = tracker.state();
        if (tracker.Add(header).started) {
            out.push_back(FrameIndexEntry{record.position, time_ns, before});
        }
    }
    return true;
}

}  // namespace kalvix::devlib
