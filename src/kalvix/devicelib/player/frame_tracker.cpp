#include "devicelib/player/frame_tracker.h"

namespace kalvix::devlib {

FrameTracker::Step FrameTracker::Add(const wire::PacketHeader& header) {
    const FrameBoundary::Step boundary = boundary_.Add(header);
    Step step;
    step.late = boundary.late();
    step.started = boundary.started;
    step.finished = (boundary.ends_previous ? 1 : 0) + (boundary.ends_frame ? 1 : 0);
    return step;
}

}  // namespace kalvix::devlib
