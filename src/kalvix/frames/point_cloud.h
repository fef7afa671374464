// One frame of points as Python sees it: a read-only snapshot of a device
// record until it is released.
#pragma once

#include <cstdint>

#include "device/records.h"
#include "frames/releasable.h"

namespace KalvixPython {

class ReleasablePointCloud : public Releasable<kalvix::RawPointCloud> {
public:
    // The empty cloud: the default record.
    ReleasablePointCloud() : Releasable(kalvix::RawPointCloud{}) {}
    explicit ReleasablePointCloud(kalvix::RawPointCloud cloud) : Releasable(std::move(cloud)) {}

    uint32_t height() const { return value().height; }
    uint32_t width() const { return value().width; }
    uint64_t stamp() const { return value().stamp; }
    bool is_empty() const { return value().points.empty(); }
    float apd_temp() const;
    int32_t pulse_code_interval() const;
};

}  // namespace KalvixPython
