// When the next frame of a recording is due: frames keep the spacing they
// were captured with, divided by the play rate, measured from an anchor that
// moves whenever the spacing cannot or should not be kept (start, resume,
// seek, rate change, falling behind).
#pragma once

#include <chrono>
#include <cstdint>

namespace kalvix::devlib {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // A gap between two frames counts at most this much, so a jump in the
    // recording never stalls playback; this far behind schedule the anchor
    // moves to now instead of bursting to catch up.
    static constexpr std::chrono::nanoseconds kMaxGap = std::chrono::seconds(1);
    static constexpr std::chrono::nanoseconds kMaxLag = std::chrono::seconds(1);

    // True for rates that pace; others deliver as fast as the consumer takes.
    static bool Paces(float rate);

    // The next frame scheduled is due at once and starts a new anchor.
    void Reanchor() { anchored_ = false; }

    // Delivery time of the next frame, whose capture time is capture_ns.
    // Call once per frame, in order.
    Clock::time_point Schedule(uint64_t capture_ns, float rate, Clock::time_point now);

private:
    bool anchored_ = false;
    Clock::time_point anchor_{};
    std::chrono::nanoseconds virtual_{0};  // recording time since the anchor
    uint64_t previous_ns_ = 0;
};

}  // namespace kalvix::devlib
