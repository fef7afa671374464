// The text of an algorithm configuration (docs/algo-config.md): which point
// filters run, with which settings, and for which sensor model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "device/lidar.h"

namespace kalvix::devlib {

struct AlgoConfig {
    LidarType model = LidarType::Any;       // the model the configuration names; Any when it names none
    std::optional<double> intensity_min;    // drop points whose intensity is below it
    std::optional<uint64_t> stride;         // keep every n-th point
    std::optional<double> voxel_size;       // one point per voxel of this edge, in metres
    std::optional<double> isolated_radius;  // with isolated_min_neighbors: drop points with fewer
    uint64_t isolated_min_neighbors = 0;    // other points than this within the radius

    bool filters() const { return intensity_min || stride || voxel_size || isolated_radius; }
};

constexpr std::size_t kMaxConfigFileSize = std::size_t{1} << 20;

// The isolated-point filter's cost grows with the points times the neighbour
// minimum; this bound keeps a frame's filtering within a fixed multiple of
// its size.
constexpr uint64_t kMaxIsolatedMinNeighbors = 1000;

// Parses configuration text. `source` names it in messages ("configuration"
// or the file's path); a configuration for another model than `sensor`
// (neither being Any) is refused. Throws std::invalid_argument with
// "<source>:<line>: <reason>".
AlgoConfig ParseAlgoConfig(const std::string& text, const std::string& source, LidarType sensor);

// The rule of ILidarAlgo::Create: an existing regular file is read (at most
// kMaxConfigFileSize bytes); a string that looks like a path but names no
// such file is an error about that path; anything else is the text itself.
// Throws std::invalid_argument: "<path>: <reason>" when the file cannot be
// read, otherwise as ParseAlgoConfig.
AlgoConfig LoadAlgoConfig(const std::string& configuration, LidarType sensor);

// "KL32", ..., or "any".
const char* ModelText(LidarType model);

}  // namespace kalvix::devlib
