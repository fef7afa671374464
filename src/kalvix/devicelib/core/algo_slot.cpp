#include "devicelib/core/algo_slot.h"

namespace kalvix::devlib {

void AlgoSlot::Set(ILidarAlgo* algo) {
    std::lock_guard<std::mutex> lock(mutex_);
    algo_ = algo;
}

bool AlgoSlot::Apply(const RawPointCloud& cloud, RawPointCloud& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (algo_ == nullptr) {
        return false;
    }
    out = cloud;
    algo_->Process(out);
    return true;
}

}  // namespace kalvix::devlib
