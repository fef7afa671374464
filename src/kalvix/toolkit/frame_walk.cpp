#include "toolkit/frame_walk.h"

namespace kalvix::toolkit {

FrameWalk::Step FrameWalk::Add(const devlib::CaptureRecord& record, uint64_t time_ns, devlib::UdpDatagram& udp,
                               devlib::wire::PacketHeader& header) {
    Step step;
    step.verdict = devlib::Classify(filter_, record, udp, header);
    if (step.verdict != devlib::Verdict::Points) {
        return step;
    }
    const devlib::TrackerState before = tracker_.state();
    const devlib::FrameTracker::Step tracked = tracker_.Add(header);
    if (tracked.late) {
        step.late = true;
        return step;
    }
    if (tracked.started) {
        // A frame still open when another one begins lacked its last datagram.
        if (before.pending && !frames_.empty()) {
            frames_.back().complete = false;
        }
        FrameSummary frame;
        frame.stamp_ns = header.stamp_ns;
        frame.time_ns = time_ns;
        frame.counter = header.frame;
        frame.model = header.model;
        frame.first = record.position;
        frames_.push_back(frame);
        step.started = true;
    }
    FrameSummary& frame = frames_.back();
    // The assembler's rule: whole means indices 0, 1, 2, ... up to the one
    // flagged last, none skipped (repeats and stragglers are late above).
    const uint32_t expected = tracked.started ? 0 : before.expected_index;
    if (header.packet_index != expected) {
        frame.complete = false;
    }
    ++frame.datagrams;
    for (std::size_t i = 0; i < header.point_count; ++i) {
        if (devlib::wire::DecodePoint(udp.payload, header, i).range != 0) {
            ++frame.returns;
        }
    }
    step.frame = static_cast<int64_t>(frames_.size()) - 1;
    return step;
}

void FrameWalk::Finish() {
    if (tracker_.Flush() != 0 && !frames_.empty()) {
        frames_.back().complete = false;
    }
}

}  // namespace kalvix::toolkit
