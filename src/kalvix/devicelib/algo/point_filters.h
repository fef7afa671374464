// The point filters of an algorithm configuration. Each one removes points
// from the vector in place and keeps the order and every field of the points
// it leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device/records.h"

namespace kalvix::devlib {

// Drops points whose intensity is below `intensity_min` (a NaN intensity
// too), then keeps the first of every `stride` points that are left.
void FilterIntensityAndStride(std::vector<RawPoint>& points, std::optional<double> intensity_min, uint64_t stride);

// Keeps the first point of each occupied voxel of edge `size` (> 0): voxel
// (floor(x/size), floor(y/size), floor(z/size)), with indices beyond the
// 64-bit range held at its ends. Points with a coordinate that is not finite
// lie in no voxel and are dropped.
void FilterVoxel(std::vector<RawPoint>& points, double size);

// What the isolated-point filter compared, so that its cost can be checked
// without a clock.
struct IsolationWork {
    uint64_t point_tests = 0;  // distances between two points
    uint64_t box_tests = 0;    // a point or a group against the box of a group
};

// Drops points that have fewer than `min_neighbors` other points within
// `radius` (> 0; Euclidean in x, y, z; a point at exactly the radius counts).
// Points with a coordinate that is not finite have no neighbours. The work
// is at most proportional to the points times `min_neighbors`, whatever
// the cloud and the radius; `work`, if given, is added what it took.
void FilterIsolated(std::vector<RawPoint>& points, double radius, uint64_t min_neighbors,
                    IsolationWork* work = nullptr);

}  // namespace kalvix::devlib
