#include "devicelib/protocol/frame_boundary.h"

namespace kalvix::devlib {

FrameBoundary::Step FrameBoundary::Add(const wire::PacketHeader& header) {
    Step step;
    FrameBoundaryState& s = state_;
    if (s.have_last_frame) {
        // Serial-number arithmetic, so the window works across the wrap.
        const auto behind = static_cast<int32_t>(header.frame - s.last_delivered_frame);
        if (behind <= 0 && behind >= -kLateWindow) {
            step.stale = true;
            return step;
        }
    }
    if (s.pending && header.frame != s.frame) {
        HandOut();  // its last datagram would have handed it out already
        step.ends_previous = true;
    }
    if (!s.pending) {
        s.pending = true;
        s.frame = header.frame;
        s.expected_index = 0;
        s.datagrams = 0;
        step.started = true;
    }
    // Without a record of every index seen, an index below the next expected
    // one is either a repeat or a straggler after a gap that already marked
    // the frame incomplete; taking it could double its points.
    if (header.packet_index < s.expected_index) {
        step.repeat = true;
        return step;
    }
    step.gap = header.packet_index != s.expected_index;
    s.expected_index = static_cast<uint32_t>(header.packet_index) + 1;
    if (s.datagrams < kMaxFrameDatagrams) {
        ++s.datagrams;
    } else {
        step.beyond_bound = true;  // still in the frame: its index and last flag count
    }
    if ((header.flags & wire::kFlagLastPacket) != 0) {
        HandOut();
        step.ends_frame = true;
    }
    return step;
}

bool FrameBoundary::Flush() {
    if (!state_.pending) {
        return false;
    }
    HandOut();
    return true;
}

void FrameBoundary::HandOut() {
    state_.pending = false;
    state_.have_last_frame = true;
    state_.last_delivered_frame = state_.frame;
}

}  // namespace kalvix::devlib
