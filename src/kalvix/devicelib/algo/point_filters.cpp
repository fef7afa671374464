#include "devicelib/algo/point_filters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace kalvix::devlib {
namespace {

struct Cell {
    int64_t x = 0;
    int64_t y = 0;
    int64_t z = 0;
    bool operator==(const Cell& o) const { return x == o.x && y == o.y && z == o.z; }
};

uint64_t Mix(uint64_t v) {
    v += 0x9E3779B97F4A7C15ULL;
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ULL;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBULL;
    return v ^ (v >> 31);
}

uint64_t Hash(const Cell& c) {
    // Chained, so that neighbouring cells and permuted indices spread apart.
    return Mix(Mix(Mix(static_cast<uint64_t>(c.x)) ^ static_cast<uint64_t>(c.y)) ^ static_cast<uint64_t>(c.z));
}

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Occupied cells, numbered 0, 1, ... in the order they were first added:
// open addressing with linear probing, at most half full.
class CellTable {
public:
    explicit CellTable(std::size_t most) {
        std::size_t capacity = 16;
        while (capacity < 2 * most) {
            capacity <<= 1;
        }
        slots_.assign(capacity, kNone);
        mask_ = capacity - 1;
        keys_.reserve(most);
    }

    uint32_t Insert(const Cell& cell, bool& added) {
        for (std::size_t i = Hash(cell) & mask_;; i = (i + 1) & mask_) {
            const uint32_t id = slots_[i];
            if (id == kNone) {
                slots_[i] = static_cast<uint32_t>(keys_.size());
                keys_.push_back(cell);
                added = true;
                return slots_[i];
            }
            if (keys_[id] == cell) {
                added = false;
                return id;
            }
        }
    }

    uint32_t Find(const Cell& cell) const {
        for (std::size_t i = Hash(cell) & mask_;; i = (i + 1) & mask_) {
            const uint32_t id = slots_[i];
            if (id == kNone || keys_[id] == cell) {
                return id;
            }
        }
    }

    std::size_t size() const { return keys_.size(); }
    const Cell& key(uint32_t id) const { return keys_[id]; }

private:
    std::vector<uint32_t> slots_;
    std::vector<Cell> keys_;
    std::size_t mask_ = 0;
};

bool Finite(const RawPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// floor(q) as a 64-bit index, held at the ends of the range; q is not NaN.
int64_t VoxelIndex(double q) {
    const double f = std::floor(q);
    if (f >= 0x1p63) {
        return std::numeric_limits<int64_t>::max();
    }
    if (f < -0x1p63) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(f);
}

// The isolated-point grid: cell indices within +-(2^20 - 2) on each axis,
// packed 21 bits each into one 64-bit key. There a quotient's rounding error
// (2^-33 of a cell) stays far below the cell's margin (below), and points
// beyond share the outermost cells, which costs time, never a neighbour.
constexpr int64_t kGridLimit = (int64_t{1} << 20) - 2;
constexpr int64_t kGridBias = int64_t{1} << 20;

uint64_t GridIndex(double q) {
    int64_t i = 0;
    if (!(q < static_cast<double>(kGridLimit))) {
        i = kGridLimit;
    } else if (!(q >= -static_cast<double>(kGridLimit))) {
        i = -kGridLimit;
    } else {
        // floor(q), exactly, without a library call: q is well inside the 64-bit range.
        i = static_cast<int64_t>(q);
        if (static_cast<double>(i) > q) {
            --i;
        }
    }
    return static_cast<uint64_t>(i + kGridBias);
}

uint64_t PackCell(uint64_t x, uint64_t y, uint64_t z) { return x << 42 | y << 21 | z; }

// Sorts the keys, and their indices with them, in O(n): least significant
// digit first, 11 bits a pass, skipping a digit all keys share.
void SortByKey(std::vector<uint64_t>& keys, std::vector<uint32_t>& index) {
    constexpr unsigned kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    const std::size_t n = keys.size();
    std::vector<uint64_t> keys_out(n);
    std::vector<uint32_t> index_out(n);
    std::vector<uint32_t> offset(kBuckets);
    for (unsigned shift = 0; shift < 64; shift += kBits) {
        std::fill(offset.begin(), offset.end(), 0U);
        for (const uint64_t k : keys) {
            ++offset[(k >> shift) & (kBuckets - 1)];
        }
        if (offset[(keys[0] >> shift) & (kBuckets - 1)] == n) {
            continue;
        }
        uint32_t sum = 0;
        for (uint32_t& o : offset) {
            const uint32_t c = o;
            o = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t at = offset[(keys[i] >> shift) & (kBuckets - 1)]++;
            keys_out[at] = keys[i];
            index_out[at] = index[i];
        }
        keys.swap(keys_out);
        index.swap(index_out);
    }
}

// Every cell, point index and count below fits 32 bits.
void CheckSize(std::size_t n) {
    if (n >= kNone) {
        throw std::length_error("a point cloud of 2^32 points or more cannot be filtered");
    }
}

template <class Keep>
void Compact(std::vector<RawPoint>& points, Keep keep) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!keep(i)) {
            continue;
        }
        if (out != i) {
            points[out] = points[i];
        }
        ++out;
    }
    points.resize(out);
}

struct Xyz {
    double x, y, z;
};

}  // namespace

void FilterIntensityAndStride(std::vector<RawPoint>& points, std::optional<double> intensity_min, uint64_t stride) {
    const bool by_intensity = intensity_min.has_value();
    const double low = intensity_min.value_or(0.0);
    const uint64_t step = stride == 0 ? 1 : stride;
    uint64_t skip = 0;  // points still to pass over before the next one kept
    std::size_t out = 0;
    const std::size_t n = points.size();
    RawPoint* p = points.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (by_intensity && !(p[i].intensity >= low)) {
            continue;
        }
        if (skip != 0) {
            --skip;
            continue;
        }
        skip = step - 1;
        if (out != i) {
            p[out] = p[i];
        }
        ++out;
    }
    points.resize(out);
}

void FilterVoxel(std::vector<RawPoint>& points, double size) {
    CheckSize(points.size());
    CellTable voxels(points.size());
    // Division, not a product with 1/size, so that a point on a voxel
    // boundary lands where floor(x/size) says.
    Compact(points, [&](std::size_t i) {
        const RawPoint& p = points[i];
        if (!Finite(p)) {
            return false;
        }
        bool added = false;
        voxels.Insert(Cell{VoxelIndex(p.x / size), VoxelIndex(p.y / size), VoxelIndex(p.z / size)}, added);
        return added;
    });
}

void FilterIsolated(std::vector<RawPoint>& points, double radius, uint64_t min_neighbors) {
    const std::size_t n = points.size();
    CheckSize(n);
    if (n == 0) {
        return;
    }
    if (min_neighbors >= n) {  // no point has that many others
        points.clear();
        return;
    }
    // A cell a millionth wider than the radius: two points within the radius
    // then never land two cells apart through rounding of x / cell.
    const double cell = radius * (1.0 + 0x1p-20);
    // Far from 1, the squared radius overflows or underflows: compare in
    // units of the radius instead.
    const bool scaled = !(radius > 1e-150 && radius < 1e150);
    const double r2 = scaled ? 1.0 : radius * radius;
    const double per_unit = scaled ? 1.0 / radius : 1.0;

    // The finite points sorted by cell; a cell is a run of one key, and the
    // cells (x, y, z - 1) to (x, y, z + 1) of a column are one stretch of the
    // order, since z is the low field of the key.
    std::vector<uint64_t> keys;
    std::vector<uint32_t> order;
    keys.reserve(n);
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RawPoint& p = points[i];
        if (!Finite(p)) {
            continue;
        }
        keys.push_back(PackCell(GridIndex(p.x / cell), GridIndex(p.y / cell), GridIndex(p.z / cell)));
        order.push_back(static_cast<uint32_t>(i));
    }
    std::vector<uint8_t> keep(n, 0);
    if (keys.empty()) {
        points.clear();
        return;
    }
    SortByKey(keys, order);
    std::vector<Xyz> packed(keys.size());
    for (std::size_t s = 0; s < keys.size(); ++s) {
        const RawPoint& p = points[order[s]];
        packed[s] = Xyz{p.x, p.y, p.z};
    }
    std::vector<uint64_t> cell_key;    // ascending
    std::vector<uint32_t> cell_start;  // cell c holds packed[cell_start[c]] to packed[cell_start[c + 1] - 1]
    for (std::size_t s = 0; s < keys.size(); ++s) {
        if (s == 0 || keys[s] != keys[s - 1]) {
            cell_key.push_back(keys[s]);
            cell_start.push_back(static_cast<uint32_t>(s));
        }
    }
    cell_start.push_back(static_cast<uint32_t>(keys.size()));
    keys = {};
    const std::size_t cells = cell_key.size();

    // The nine columns around a cell: (x + dx, y + dy, z - 1 .. z + 1).
    // Fields stay within 1 to 2^21 - 1, so no offset carries into another
    // field, and each column's bounds rise with the key: one sweep over the
    // cells finds them all.
    constexpr int64_t kX = int64_t{1} << 42;
    constexpr int64_t kY = int64_t{1} << 21;
    constexpr int64_t kColumns[8] = {-kX - kY, -kX, -kX + kY, -kY, kY, kX - kY, kX, kX + kY};
    std::size_t first[8] = {};
    std::size_t last[8] = {};  // one past
    for (std::size_t c = 0; c < cells; ++c) {
        const uint64_t key = cell_key[c];
        // Where to look, in the order most likely to find neighbours soon:
        // the cell itself, the cells above and below, then the columns around.
        // The cell, the cells below and above it, and the eight columns: 11.
        constexpr std::size_t kRanges = 3 + sizeof kColumns / sizeof kColumns[0];
        uint32_t from[kRanges];
        uint32_t to[kRanges];
        std::size_t ranges = 0;
        from[ranges] = cell_start[c];
        to[ranges++] = cell_start[c + 1];
        if (c > 0 && cell_key[c - 1] == key - 1) {
            from[ranges] = cell_start[c - 1];
            to[ranges++] = cell_start[c];
        }
        if (c + 1 < cells && cell_key[c + 1] == key + 1) {
            from[ranges] = cell_start[c + 1];
            to[ranges++] = cell_start[c + 2];
        }
        for (std::size_t o = 0; o < 8; ++o) {
            const uint64_t centre = key + static_cast<uint64_t>(kColumns[o]);
            std::size_t f = first[o];
            while (f < cells && cell_key[f] < centre - 1) {
                ++f;
            }
            std::size_t l = std::max(last[o], f);
            while (l < cells && cell_key[l] <= centre + 1) {
                ++l;
            }
            first[o] = f;
            last[o] = l;
            if (f < l) {
                from[ranges] = cell_start[f];
                to[ranges++] = cell_start[l];
            }
        }
        for (uint32_t s = cell_start[c]; s < cell_start[c + 1]; ++s) {
            const Xyz p = packed[s];
            uint64_t count = 0;
            for (std::size_t o = 0; o < ranges && count < min_neighbors; ++o) {
                for (uint32_t t = from[o]; t < to[o]; ++t) {
                    const double dx = (packed[t].x - p.x) * per_unit;
                    const double dy = (packed[t].y - p.y) * per_unit;
                    const double dz = (packed[t].z - p.z) * per_unit;
                    if (dx * dx + dy * dy + dz * dz <= r2 && t != s && ++count >= min_neighbors) {
                        break;
                    }
                }
            }
            if (count >= min_neighbors) {
                keep[order[s]] = 1;
            }
        }
    }
    Compact(points, [&](std::size_t i) { return keep[i] != 0; });
}

}  // namespace kalvix::devlib
