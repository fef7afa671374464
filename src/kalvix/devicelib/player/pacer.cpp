#include "devicelib/player/pacer.h"

#include <cmath>

namespace kalvix::devlib {

bool Pacer::Paces(float rate) { return std::isfinite(rate) && rate > 0.0F; }

Pacer::Clock::time_point Pacer::Schedule(uint64_t capture_ns, float rate, Clock::time_point now) {
    if (!anchored_) {
        anchored_ = true;
        anchor_ = now;
        virtual_ = std::chrono::nanoseconds(0);
    } else if (capture_ns > previous_ns_) {
        // Time going backwards adds nothing; a forward jump adds at most kMaxGap.
        const uint64_t gap = capture_ns - previous_ns_;
        virtual_ += gap > static_cast<uint64_t>(kMaxGap.count()) ? kMaxGap : std::chrono::nanoseconds(gap);
    }
    previous_ns_ = capture_ns;
    if (!Paces(rate)) {
        return now;
    }
    // Capped so that a tiny rate cannot overflow the clock; such a wait is
    // interrupted by any control call anyway.
    constexpr double kMaxWaitSeconds = 1.0e6;
    double seconds = std::chrono::duration<double>(virtual_).count() / static_cast<double>(rate);
    if (!(seconds < kMaxWaitSeconds)) {
        seconds = kMaxWaitSeconds;
    }
    const Clock::time_point due =
        anchor_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (now - due > kMaxLag) {
        anchor_ = now;
        virtual_ = std::chrono::nanoseconds(0);
        return now;
    }
    return due;
}

}  // namespace kalvix::devlib
