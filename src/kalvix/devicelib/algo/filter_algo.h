// The algorithm object of ILidarAlgo::Create: a configuration's point
// filters, applied to every frame a device hands out.
#pragma once

#include <string>

#include "device/lidar.h"
#include "devicelib/algo/algo_config.h"

namespace kalvix::devlib {

class PointFilterAlgo final : public ILidarAlgo {
public:
    // sensor: the model the device was opened for; config: already checked against it.
    PointFilterAlgo(LidarType sensor, const AlgoConfig& config);

    // The sensor's model, or the configuration's when the sensor is Any.
    LidarType QueryLidarType() const override;
    std::string Describe() const override;
    // Runs intensity, stride, voxel and isolated filters in that order; then
    // width is the number of points left and height 1. A configuration
    // without filters leaves the cloud as it is. Safe to call from several
    // threads at once.
    void Process(RawPointCloud& cloud) const override;

    const AlgoConfig& config() const { return config_; }

private:
    LidarType type_;
    AlgoConfig config_;
};

}  // namespace kalvix::devlib
