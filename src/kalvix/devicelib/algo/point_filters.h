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

// Drops points that have fewer than `min_neighbors` other points within
// `radius` (> 0; Euclidean in x, y, z; a point at exactly the radius counts).
// Points with a coordinate that is not finite have no neighbours.
void FilterIsolated(std::vector<RawPoint>& points, double radius, uint64_t min_neighbors);

}  // namespace kalvix::devlib
