// Frame boundaries from datagram headers alone. It follows the decisions of
// FrameAssembler (which datagram is late, which one starts or ends a frame)
// without converting points, so the frame index costs a header decode per
// datagram, and the player uses it in step with its assembler to know where
// each frame starts. The two must agree datagram for datagram; the tests
// hold them to it.
#pragma once

#include <cstdint>

#include "devicelib/protocol/wire.h"

namespace kalvix::devlib {

// Everything of FrameAssembler's state that decides frame boundaries.
struct TrackerState {
    bool pending = false;          // a frame is in progress
    bool have_last_frame = false;  // a frame was handed out since the last reset
    uint32_t frame = 0;            // counter of the frame in progress
    uint32_t last_delivered_frame = 0;
    uint32_t expected_index = 0;
};

class FrameTracker {
public:
    struct Step {
        bool late = false;     // dropped: of a frame already handed out, or a repeated index
        bool started = false;  // this datagram began a new frame
        int finished = 0;      // frames handed out by this datagram (0 to 2)
    };

    // For a points datagram whose header decoded Ok and whose model is accepted.
    Step Add(const wire::PacketHeader& header);

    // End of input: 1 if a frame was in progress, else 0.
    int Flush();

    void Reset() { state_ = TrackerState{}; }

    const TrackerState& state() const { return state_; }
    void Restore(const TrackerState& state) { state_ = state; }

private:
    TrackerState state_;
};

}  // namespace kalvix::devlib
