// The algorithm object of ILidarAlgo::Create: a configuration's point
// filters, applied to every frame a device hands out.
#pragma once

#include <memory>
#include <string>

#include "device/lidar.h"
#include "devicelib/algo/algo_config.h"

namespace kalvix::devlib {

// The filters of one configuration, immutable once made.
class PointFilters {
public:
    explicit PointFilters(const AlgoConfig& config) : config_(config) {}

    // Runs intensity, stride, voxel and isolated filters in that order; then
    // width is the number of points left and height 1. A configuration
    // without filters leaves the cloud as it is. Safe to call from several
    // threads at once.
    void Apply(RawPointCloud& cloud) const;

    const AlgoConfig& config() const { return config_; }

private:
    AlgoConfig config_;
};

class PointFilterAlgo final : public ILidarAlgo {
public:
    // sensor: the model the device was opened for; config: already checked against it.
    PointFilterAlgo(LidarType sensor, const AlgoConfig& config);

    // The sensor's model, or the configuration's when the sensor is Any.
    LidarType QueryLidarType() const override;
    std::string Describe() const override;
    // Applies the filters (PointFilters::Apply).
    void Process(RawPointCloud& cloud) const override;

    const AlgoConfig& config() const { return filters_->config(); }
    // Shared, so that a device of this library can keep running them on a
    // frame while the algorithm object is replaced and destroyed.
    const std::shared_ptr<const PointFilters>& filters() const { return filters_; }

private:
    LidarType type_;
    std::shared_ptr<const PointFilters> filters_;
};

}  // namespace kalvix::devlib
