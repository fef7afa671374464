// The algorithm a device runs on every frame before it hands the frame out,
// as SetAlgo last set it.
#pragma once

#include <mutex>

#include "device/lidar.h"

namespace kalvix::devlib {

class AlgoSlot {
public:
    // Waits at most for one Process call in progress, never for a callback:
    // once it returns, the previous algorithm is no longer touched.
    void Set(ILidarAlgo* algo);

    // With an algorithm set: `out` becomes a copy of `cloud` (reusing its
    // capacity) that the algorithm processed, and the result is true. Without
    // one: false, and `out` is left as it is.
    bool Apply(const RawPointCloud& cloud, RawPointCloud& out);

private:
    // Held while the algorithm runs.
    std::mutex mutex_;
    ILidarAlgo* algo_ = nullptr;
};

}  // namespace kalvix::devlib
