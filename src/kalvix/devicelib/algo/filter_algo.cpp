/*
 * Applies a configuration's point filters to a frame in place and puts the same settings into
 * words. PointFilterAlgo passes frames to the PointFilters it shares, which thins the point vector
 * step by step and then rewrites the dimensions. Apply and Describe test the settings in the same
 * order, so a reordered step must move in both.
 */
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
    // to_chars writes no terminator, hence the string is built up to `end`; the shortest form of a
    // double needs at most 24 characters.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace

PointFilterAlgo::PointFilterAlgo(LidarType sensor, const AlgoConfig& config)
    : type_(sensor != LidarType::Any ? sensor : config.model), filters_(std::make_shared<const PointFilters>(config)) {}

LidarType PointFilterAlgo::QueryLidarType() const { return type_; }

void PointFilterAlgo::Process(RawPointCloud& cloud) const { filters_->Apply(cloud); }

std::string PointFilterAlgo::Describe() const {
    const AlgoConfig& c = config();
    const std::string model = type_ == LidarType::Any ? "any model" : ModelText(type_);
    if (!c.filters()) {
        return "no point filters (" + model + ")";
    }
    std::string steps;
    auto step = [&steps](const std::string& text) { steps += (steps.empty() ? "" : ", then ") + text; };
    if (c.intensity_min) {
        step("intensity >= " + Number(*c.intensity_min));
    }
    if (c.stride) {
        step("1 point in " + std::to_string(*c.stride));
    }
    if (c.voxel_size) {
        step("the first point per " + Number(*c.voxel_size) + " m voxel");
    }
    if (c.isolated_radius) {
        const uint64_t k = c.isolated_min_neighbors;
        step("drop points with fewer than " + std::to_string(k) + (k == 1 ? " neighbour" : " neighbours") + " within " +
             Number(*c.isolated_radius) + " m");
    }
    return "point filters for " + model + ": " + steps;
}

void PointFilters::Apply(RawPointCloud& cloud) const {
    if (!config_.filters()) {
        return;
    }
    std::vector<RawPoint>& points = cloud.points;
    // Counts and indices of the filters are 32-bit, as is the width.
    if (points.size() >= std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("a point cloud of 2^32 points or more cannot be filtered");
    }
    // One pass does both, and the stride counts only points that pass the intensity test: with
    // minimum 10 and stride 2, intensities 5, 20, 30, 40 leave 20 and 40.
    if (config_.intensity_min || config_.stride) {
        FilterIntensityAndStride(points, config_.intensity_min, config_.stride.value_or(1));
    }
    if (config_.voxel_size) {
        FilterVoxel(points, *config_.voxel_size);
    }
    // Neighbours are counted among the points the earlier steps left, so a coarse voxel size can
    // make a dense cluster count as isolated.
    if (config_.isolated_radius) {
        FilterIsolated(points, *config_.isolated_radius, config_.isolated_min_neighbors);
    }
    cloud.width = static_cast<uint32_t>(points.size());
    cloud.height = 1;
}

}  // namespace kalvix::devlib
