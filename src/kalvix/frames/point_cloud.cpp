/*
 * Gives a cloud's point storage to its device's pools on release and reads per-frame values off
 * the first point.
 */
#include "frames/point_cloud.h"

namespace KalvixPython {

void ReleasablePointCloud::release() noexcept {
    // Must precede the base release, which destroys the points; a repeat call finds alive() false
    // and recycles nothing.
    if (alive() && pools_) {
        pools_->Recycle(std::move(alive_value().points));
    }
    Releasable::release();
}

// The first point's values stand for the whole frame.
float ReleasablePointCloud::apd_temp() const {
    const auto& points = value().points;
    return points.empty() ? 0.0F : static_cast<float>(points.front().apd_temp);
}

int32_t ReleasablePointCloud::pulse_code_interval() const {
    const auto& points = value().points;
    return points.empty() ? 0 : points.front().pulse_code_interval;
}

}  // namespace KalvixPython
