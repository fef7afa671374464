// The algorithm a device runs on every frame before it hands the frame out,
// as SetAlgo last set it. The caller of SetAlgo destroys the previous
// algorithm object as soon as SetAlgo returns. An algorithm of our own
// library shares its filters (PointFilters), so a frame being filtered
// keeps them alive and SetAlgo never waits for it. An algorithm of another
// library is only known by its object: SetAlgo then waits for a Process
// call in progress, never for a callback.
#pragma once

#include <memory>
#include <mutex>

#include "device/lidar.h"
#include "devicelib/algo/filter_algo.h"

namespace kalvix::devlib {

class AlgoSlot {
public:
    // `owner` is the device, for the test hook.
    explicit AlgoSlot(const ILidarDevice* owner) : owner_(owner) {}

    void Set(ILidarAlgo* algo);

    // With an algorithm set: `out` becomes a copy of `cloud` (reusing its
    // capacity) that the algorithm processed, and the result is true. Without
    // one: false, and `out` is left as it is.
    bool Apply(const RawPointCloud& cloud, RawPointCloud& out);

private:
    const ILidarDevice* const owner_;
    // Guards the two below; never held while an algorithm runs.
    std::mutex mutex_;
    std::shared_ptr<const PointFilters> ours_;
    ILidarAlgo* foreign_ = nullptr;
    // Held while a foreign algorithm runs, and by Set.
    std::mutex foreign_running_;
};

}  // namespace kalvix::devlib
