/*
 * Builds a running list of frame summaries from capture records handed in one at a time. Add has
 * the source filter classify a record and passes it to Place, which does the bookkeeping. Both
 * extend the same boundary state and frame list, so records must arrive in capture order.
 */
#include "toolkit/frame_walk.h"

namespace kalvix::toolkit {

FrameWalk::Step FrameWalk::Add(const devlib::CaptureRecord& record, uint64_t time_ns, devlib::UdpDatagram& udp,
                               devlib::wire::PacketHeader& header) {
    return Place(devlib::Classify(filter_, record, udp, header), record, time_ns, udp, header);
}

FrameWalk::Step FrameWalk::Place(devlib::Verdict verdict, const devlib::CaptureRecord& record, uint64_t time_ns,
                                 const devlib::UdpDatagram& udp, const devlib::wire::PacketHeader& header) {
    Step step;
    step.verdict = verdict;
    if (step.verdict != devlib::Verdict::Points) {
        return step;
    }
    const devlib::FrameBoundary::Step boundary = boundary_.Add(header);
    if (boundary.stale) {
        step.late = true;
        return step;
    }
    if (boundary.ends_previous && !frames_.empty()) {
        frames_.back().complete = false;  // handed out without its last datagram
    }
    if (boundary.started) {
        FrameSummary frame;
        frame.stamp_ns = header.stamp_ns;
        frame.time_ns = time_ns;
        frame.counter = header.frame;
        frame.model = header.model;
        frame.first = record.position;
        frames_.push_back(frame);
        step.started = true;
    }
    // Tested before the counters, so a repeated datagram adds to neither datagrams nor returns.
    if (boundary.repeat) {
        step.late = true;
        return step;
    }
    FrameSummary& frame = frames_.back();
    if (boundary.gap) {
        frame.complete = false;
    }
    ++frame.datagrams;
    for (std::size_t i = 0; i < header.point_count; ++i) {
        if (devlib::wire::DecodePoint(udp.payload, header, i).range != 0) {
            ++frame.returns;
        }
    }
    // The newest frame is the one being filled: with three frames stored, the index is 2.
    step.frame = static_cast<int64_t>(frames_.size()) - 1;
    return step;
}

// Call after the last record. Without it, a recording cut off in mid-frame would leave that frame
// marked complete.
void FrameWalk::Finish() {
    if (boundary_.Flush() && !frames_.empty()) {
        frames_.back().complete = false;
    }
}

}  // namespace kalvix::toolkit
