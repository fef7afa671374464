#include "devicelib/algo/filter_algo.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "devicelib/algo/point_filters.h"

namespace kalvix::devlib {
namespace {

// The shortest text that reads back as the same value.
std::string Number(double value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace

PointFilterAlgo::PointFilterAlgo(LidarType sensor, const AlgoConfig& config)
    : type_(sensor != LidarType::Any ? sensor : config.model), config_(config) {}

LidarType PointFilterAlgo::QueryLidarType() const { return type_; }

std::string PointFilterAlgo::Describe() const {
    const std::string model = type_ == LidarType::Any ? "any model" : ModelText(type_);
    if (!config_.filters()) {
        return "no point filters (" + model + ")";
    }
    std::string steps;
    auto step = [&steps](const std::string& text) { steps += (steps.empty() ? "" : ", then ") + text; };
    if (config_.intensity_min) {
        step("intensity >= " + Number(*config_.intensity_min));
    }
    if (config_.stride) {
        step("1 point in " + std::to_string(*config_.stride));
    }
    if (config_.voxel_size) {
        step("the first point per " + Number(*config_.voxel_size) + " m voxel");
    }
    if (config_.isolated_radius) {
        const uint64_t k = config_.isolated_min_neighbors;
        step("drop points with fewer than " + std::to_string(k) + (k == 1 ? " neighbour" : " neighbours") + " within " +
             Number(*config_.isolated_radius) + " m");
    }
    return "point filters for " + model + ": " + steps;
}

void PointFilterAlgo::Process(RawPointCloud& cloud) const {
    if (!config_.filters()) {
        return;
    }
    std::vector<RawPoint>& points = cloud.points;
    // Counts and indices of the filters are 32-bit, as is the width.
    if (points.size() >= std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("a point cloud of 2^32 points or more cannot be filtered");
    }
    if (config_.intensity_min || config_.stride) {
        FilterIntensityAndStride(points, config_.intensity_min, config_.stride.value_or(1));
    }
    if (config_.voxel_size) {
        FilterVoxel(points, *config_.voxel_size);
    }
    if (config_.isolated_radius) {
        FilterIsolated(points, *config_.isolated_radius, config_.isolated_min_neighbors);
    }
    cloud.width = static_cast<uint32_t>(points.size());
    cloud.height = 1;
}

}  // namespace kalvix::devlib
