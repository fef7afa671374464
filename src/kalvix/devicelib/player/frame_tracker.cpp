/*
 * Feeds each datagram header to the boundary rule, which carries the state between calls, and
 * restates its verdict as a Step.
 */
#include "devicelib/player/frame_tracker.h"

namespace kalvix::devlib {

FrameTracker::Step FrameTracker::Add(const wire::PacketHeader& header) {
    const FrameBoundary::Step boundary = boundary_.Add(header);
    Step step;
    step.late = boundary.late();
    step.started = boundary.started;
    step.ends_previous = boundary.ends_previous;
    step.ends_frame = boundary.ends_frame;
    step.beyond_bound = boundary.beyond_bound;
    // A datagram that ends the frame in progress and also completes its own gives 1 + 1 = 2.
    step.finished = (boundary.ends_previous ? 1 : 0) + (boundary.ends_frame ? 1 : 0);
    return step;
}

}  // namespace kalvix::devlib
