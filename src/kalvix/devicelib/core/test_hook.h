// Points on a device's threads where a test may stall or fail the thread, to
// reproduce a race or a failure deterministically. Without a hook set (the
// case outside tests) a point costs one relaxed atomic load.
#pragma once

#include <atomic>
#include <functional>

#include "device/lidar.h"

namespace kalvix::devlib {

enum class HookPoint {
    FrameChosen,  // a frame was chosen for delivery; its callback follows
    EndChosen,    // the end of a recording was chosen for reporting; its callback follows
    EndReported,  // the callback of the end of a recording returned
    Filtering,    // the algorithm set by SetAlgo is about to run on a frame
    PlayerTurn,   // the player thread goes round its loop
    Decoding,     // a frame is about to be decoded (on a decode worker, if the player has any)
    ReceiveTurn,  // the live receive thread goes round its loop
    DecodeTurn,   // the live decode thread goes round its loop
};

using TestHook = std::function<void(HookPoint point, const ILidarDevice* device)>;

// For tests only: sets the hook for every device of the process, or clears
// it (an empty function). The hook runs on the device's thread, without any
// lock of the device held; it may block or throw. Returns once no call of the
// hook it replaces is under way, so that what that hook captured may go; a
// hook must therefore not call it, nor wait for a thread that does.
void SetTestHook(TestHook hook);

namespace detail {
extern std::atomic<bool> g_test_hook_set;
void RunTestHook(HookPoint point, const ILidarDevice* device);
}  // namespace detail

inline void ReachHookPoint(HookPoint point, const ILidarDevice* device) {
    if (detail::g_test_hook_set.load(std::memory_order_relaxed)) {
        detail::RunTestHook(point, device);
    }
}

}  // namespace kalvix::devlib
