// Where frames begin and end, decided from datagram headers alone: which
// datagram is late, which one starts a frame, which one hands a frame out.
// The assembler follows these decisions while it converts points, and the
// player's frame index follows them without converting anything, so the two
// agree datagram for datagram because they share this one rule.
#pragma once

#include <cstdint>

#include "devicelib/protocol/wire.h"

namespace kalvix::devlib {

// A counter up to this many frames behind the last frame handed out is a
// straggler of a delivered frame; further back, a sensor that restarted its
// counter.
constexpr int32_t kLateWindow = 16;

// The most datagrams one frame takes in; the rest of its datagrams are
// dropped and counted, and the frame is handed out incomplete with what it
// has. A 128-line sensor at 20 Hz sends 1,728 full datagrams a frame; the
// bound is 9.5 times that, 1,458,176 points. Only the 16-bit packet index
// would limit a frame otherwise: 65,536 datagrams, about 600 MB of points.
constexpr uint32_t kMaxFrameDatagrams = 16384;

// Everything that decides the next boundary; an index entry keeps a copy so
// that playback can continue from it as if it had played up to there.
struct FrameBoundaryState {
    bool pending = false;          // a frame is in progress
    bool have_last_frame = false;  // a frame was handed out since the last reset
    uint32_t frame = 0;            // counter of the frame in progress
    uint32_t last_delivered_frame = 0;
    uint32_t expected_index = 0;  // the packet index that would continue the frame without a gap
    uint32_t datagrams = 0;       // taken into the frame in progress
};

class FrameBoundary {
public:
    // What one datagram does, in the order it happens.
    struct Step {
        bool stale = false;          // of a frame already handed out (the late window): nothing else happens
        bool ends_previous = false;  // the frame in progress is handed out, incomplete, before this datagram
        bool started = false;        // this datagram begins a new frame
        bool repeat = false;         // its index is not above the highest one taken: dropped
        bool gap = false;            // its index skips one or more: the frame is incomplete
        bool beyond_bound = false;   // the frame holds kMaxFrameDatagrams already: its points are dropped
        bool ends_frame = false;     // its last flag hands the frame out after its points

        bool late() const { return stale || repeat; }
    };

    // For a points datagram whose header decoded Ok and whose model is accepted.
    Step Add(const wire::PacketHeader& header);

    // End of input, a timeout: true if a frame was in progress, which now counts as handed out.
    bool Flush();

    void Reset() { state_ = FrameBoundaryState{}; }
    bool pending() const { return state_.pending; }
    const FrameBoundaryState& state() const { return state_; }
    void Restore(const FrameBoundaryState& state) { state_ = state; }

private:
    void HandOut();

    FrameBoundaryState state_;
};

}  // namespace kalvix::devlib
