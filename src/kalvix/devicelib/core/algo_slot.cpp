/*
 * Keeps one algorithm and runs it on a copy of each cloud, with two mutexes between Set and Apply.
 * Where both are held, foreign_running_ is taken before mutex_, and keeping that order avoids a
 * deadlock.
 */
#include "devicelib/core/algo_slot.h"

#include "devicelib/core/test_hook.h"

namespace kalvix::devlib {

void AlgoSlot::Set(ILidarAlgo* algo) {
    std::shared_ptr<const PointFilters> ours;
    if (const auto* filter_algo = dynamic_cast<const PointFilterAlgo*>(algo)) {
        ours = filter_algo->filters();
    }
    // Only a foreign algorithm's Process holds this; ours never waits here.
    std::lock_guard<std::mutex> running(foreign_running_);
    std::lock_guard<std::mutex> lock(mutex_);
    ours_ = std::move(ours);
    // At most one pointer is set. A null algo fails the cast and clears both, so Apply returns
    // false.
    foreign_ = ours_ ? nullptr : algo;
}

bool AlgoSlot::Apply(const RawPointCloud& cloud, RawPointCloud& out) {
    std::shared_ptr<const PointFilters> ours;
    bool foreign = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ours = ours_;
        foreign = foreign_ != nullptr;
    }
    if (!ours && !foreign) {
        return false;
    }
    ReachHookPoint(HookPoint::Filtering, owner_);
    if (ours) {
        out = cloud;
        ours->Apply(out);
        return true;
    }
    std::lock_guard<std::mutex> running(foreign_running_);
    ILidarAlgo* algo = nullptr;
    {
        // Read again, since Set may have swapped the slot while this thread waited, and the object
        // seen earlier may be gone.
        std::lock_guard<std::mutex> lock(mutex_);
        ours = ours_;
        algo = foreign_;
    }
    out = cloud;
    if (ours) {
        ours->Apply(out);  // replaced by one of ours meanwhile
    } else if (algo != nullptr) {
        algo->Process(out);
    } else {
        return false;  // unset meanwhile
    }
    return true;
}

}  // namespace kalvix::devlib
