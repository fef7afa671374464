// Frame boundaries from datagram headers alone, for the frame index and the
// player: the rule of FrameBoundary, which the assembler follows too, told in
// what the player needs to know of each datagram. It converts no points, so
// the frame index costs a header decode per datagram.
#pragma once

#include "devicelib/protocol/frame_boundary.h"
#include "devicelib/protocol/wire.h"

namespace kalvix::devlib {

using TrackerState = FrameBoundaryState;

class FrameTracker {
public:
    struct Step {
        bool late = false;           // dropped: of a frame already handed out, or a repeated index
        bool started = false;        // this datagram began a new frame
        int finished = 0;            // frames handed out by this datagram (0 to 2):
        bool ends_previous = false;  // the one in progress, before this datagram
        bool ends_frame = false;     // this datagram's own, after it
        bool beyond_bound = false;   // the frame holds kMaxFrameDatagrams already: dropped, counted
    };

    // For a points datagram whose header decoded Ok and whose model is accepted.
    Step Add(const wire::PacketHeader& header);

    // End of input: 1 if a frame was in progress, else 0.
    int Flush() { return boundary_.Flush() ? 1 : 0; }

    void Reset() { boundary_.Reset(); }

    const TrackerState& state() const { return boundary_.state(); }
    void Restore(const TrackerState& state) { boundary_.Restore(state); }

private:
    FrameBoundary boundary_;
};

}  // namespace kalvix::devlib
