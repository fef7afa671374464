#include "devicelib/player/frame_tracker.h"

namespace kalvix::devlib {

namespace {

// FrameAssembler's window: a counter up to this far behind the last frame
// handed out is a straggler of a delivered frame, further back a sensor that
// restarted its counter.
constexpr int32_t kLateWindow = 16;

}  // namespace

FrameTracker::Step FrameTracker::Add(const wire::PacketHeader& header) {
    Step step;
    TrackerState& s = state_;
    if (s.have_last_frame) {
        const auto behind = static_cast<int32_t>(header.frame - s.last_delivered_frame);
        if (behind <= 0 && behind >= -kLateWindow) {
            step.late = true;
            return step;
        }
    }
    if (s.pending && header.frame != s.frame) {
        s.pending = false;
        s.have_last_frame = true;
        s.last_delivered_frame = s.frame;
        ++step.finished;
    }
    if (!s.pending) {
        s.pending = true;
        s.frame = header.frame;
        s.expected_index = 0;
        step.started = true;
    }
    // A repeat, or a straggler after a gap: the assembler drops it.
    if (header.packet_index < s.expected_index) {
        step.late = true;
        return step;
    }
    s.expected_index = static_cast<uint32_t>(header.packet_index) + 1;
    if ((header.flags & wire::kFlagLastPacket) != 0) {
        s.pending = false;
        s.have_last_frame = true;
        s.last_delivered_frame = s.frame;
        ++step.finished;
    }
    return step;
}

int FrameTracker::Flush() {
    if (!state_.pending) {
        return 0;
    }
    state_.pending = false;
    state_.have_last_frame = true;
    state_.last_delivered_frame = state_.frame;
    return 1;
}

}  // namespace kalvix::devlib
