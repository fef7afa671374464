#include "devicelib/algo/point_filters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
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

// Sorts the keys, and their indices with them, in O(n): least significant
// digit first, 11 bits a pass, over the low `bits` bits (the rest are zero),
// skipping a digit all keys share.
constexpr std::size_t kSmallSort = 256;

template <typename Key>
void SortByKey(std::vector<Key>& keys, std::vector<uint32_t>& index, unsigned bits) {
    constexpr unsigned kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    const std::size_t n = keys.size();
    if (n < 2) {
        return;
    }
    // A pass costs its buckets as well as its keys: a few keys sort faster
    // by comparison (stable, so the order is the same).
    if (n < kSmallSort) {
        std::vector<uint32_t> by(n);
        for (std::size_t i = 0; i < n; ++i) {
            by[i] = static_cast<uint32_t>(i);
        }
        std::stable_sort(by.begin(), by.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        std::vector<Key> keys_out(n);
        std::vector<uint32_t> index_out(n);
        for (std::size_t i = 0; i < n; ++i) {
            keys_out[i] = keys[by[i]];
            index_out[i] = index[by[i]];
        }
        keys.swap(keys_out);
        index.swap(index_out);
        return;
    }
    std::vector<Key> keys_out(n);
    std::vector<uint32_t> index_out(n);
    std::vector<uint32_t> offset(kBuckets);
    const auto digit = [](Key k, unsigned shift) { return static_cast<std::size_t>(k >> shift) & (kBuckets - 1); };
    for (unsigned shift = 0; shift < bits; shift += kBits) {
        std::fill(offset.begin(), offset.end(), 0U);
        for (const Key k : keys) {
            ++offset[digit(k, shift)];
        }
        if (offset[digit(keys[0], shift)] == n) {
            continue;
        }
        uint32_t sum = 0;
        for (uint32_t& o : offset) {
            const uint32_t c = o;
            o = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t at = offset[digit(keys[i], shift)]++;
            keys_out[at] = keys[i];
            index_out[at] = index[i];
        }
        keys.swap(keys_out);
        index.swap(index_out);
    }
}

// A finite double as an unsigned integer of the same order.
uint64_t OrderKey(double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}

unsigned BitWidth(uint64_t v) {
    unsigned w = 0;
    for (; v != 0; v >>= 1) {
        ++w;
    }
    return w;
}

// Whether two points are within the radius is decided by one expression of
// the differences of their coordinates. Every shortcut of the search bounds
// the terms of that very expression from below or above (rounding is
// monotone), so it decides exactly as comparing every pair would.
class Reach {
public:
    explicit Reach(double radius) {
        const bool scaled = !(radius > 1e-150 && radius < 1e150);
        // Far from 1, the squared radius overflows or underflows: compare in
        // units of the radius instead, scaled up first by a power of two
        // (exactly) where the reciprocal of a subnormal radius overflows.
        if (scaled && !std::isfinite(1.0 / radius)) {
            pre_ = 0x1p1000;
        }
        unit_ = scaled ? 1.0 / (radius * pre_) : 1.0;
        r2_ = scaled ? 1.0 : radius * radius;
    }

    bool Within(double dx, double dy, double dz) const {
        dx = dx * pre_ * unit_;
        dy = dy * pre_ * unit_;
        dz = dz * pre_ * unit_;
        return dx * dx + dy * dy + dz * dz <= r2_;
    }

private:
    double pre_ = 1.0;
    double unit_ = 1.0;
    double r2_ = 1.0;
};

struct Box {
    double lo[3];
    double hi[3];

    void Add(const Xyz& p) {
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    void Add(const Box& b) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], b.lo[a]);
            hi[a] = std::max(hi[a], b.hi[a]);
        }
    }
};

Box BoxOf(const Xyz& p) { return Box{{p.x, p.y, p.z}, {p.x, p.y, p.z}}; }

enum class Span { None, All, Some };

// Whether every point of box b lies within reach of every point of box a,
// none does, or some may.
Span Compare(const Reach& reach, const Box& a, const Box& b) {
    double near[3];
    double far[3];
    for (int i = 0; i < 3; ++i) {
        const double below = b.lo[i] - a.hi[i];
        const double above = a.lo[i] - b.hi[i];
        near[i] = below > 0.0 ? below : above > 0.0 ? above : 0.0;
        far[i] = std::max(b.hi[i] - a.lo[i], a.hi[i] - b.lo[i]);
    }
    if (!reach.Within(near[0], near[1], near[2])) {
        return Span::None;
    }
    return reach.Within(far[0], far[1], far[2]) ? Span::All : Span::Some;
}

// Where the points lie along one axis, as an index of half cells from 0 up
// (the cell is half >> 1). A cell edge is a little over the radius: two
// points within the radius are at most one cell apart, and a half cell is
// about half the radius wide, so its points all lie within reach of each
// other.
struct AxisCells {
    bool direct = true;  // half cell floor(2 (c - low) / edge), else `halves`
    double low = 0.0;
    double edge = 0.0;
    uint64_t top = 0;  // the largest cell index
    std::vector<uint64_t> halves;

    uint64_t HalfOf(double c, std::size_t i) const {
        return direct ? static_cast<uint64_t>((c - low) / edge * 2.0) : halves[i];
    }
};

AxisCells CellsAlong(const std::vector<Xyz>& pts, double Xyz::*axis, double radius) {
    AxisCells a;
    a.edge = radius * (1.0 + 0x1p-8);
    if (!(a.edge > radius)) {
        a.edge = 2.0 * radius;  // a subnormal radius: the margin rounded away
    }
    double low = pts[0].*axis;
    double high = low;
    for (const Xyz& p : pts) {
        low = std::min(low, p.*axis);
        high = std::max(high, p.*axis);
    }
    // A quotient below 2^40 is off by less than 2^-11 of a cell, well within
    // the margin of the edge. NaN and infinity (overflow) fail the test.
    const double span = (high - low) / a.edge;
    if (a.edge >= std::numeric_limits<double>::min() && span < 0x1p40) {
        a.low = low;
        a.top = static_cast<uint64_t>(span);
        return a;
    }
    // A span too wide for that (a radius tiny against the cloud): cells laid
    // along the sorted coordinates instead, each beginning at a point; a gap
    // wider than the radius steps two cells, so no neighbourhood spans it.
    // Neither needs a quotient, so nothing overflows or rounds away.
    a.direct = false;
    const std::size_t n = pts.size();
    std::vector<uint64_t> keys(n);
    std::vector<uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = OrderKey(pts[i].*axis);
        order[i] = static_cast<uint32_t>(i);
    }
    SortByKey(keys, order, 64);
    keys = {};
    a.halves.resize(n);
    const double split = radius * (1.0 + 0x1p-8);
    const double half = a.edge * 0.5;
    uint64_t cell = 0;
    double start = pts[order[0]].*axis;
    double previous = start;
    for (const uint32_t i : order) {
        const double c = pts[i].*axis;
        if (!(c - previous <= split)) {
            cell += 2;
            start = c;
        } else if (!(c - start <= a.edge)) {
            cell += 1;
            start = c;
        }
        a.halves[i] = 2 * cell + (c - start > half ? 1 : 0);
        previous = c;
    }
    a.top = cell;
    return a;
}

// Points within reach of a point, counted up to a limit.
struct Counter {
    const Reach& reach;
    const std::vector<Xyz>& packed;
    IsolationWork& work;
    Xyz p;
    uint32_t self;  // p's own place in `packed`, never counted
    uint64_t limit;
    uint64_t count = 0;

    bool Done() const { return count >= limit; }

    void Scan(uint32_t from, uint32_t to) {
        uint32_t t = from;
        for (; t < to && count < limit; ++t) {
            if (reach.Within(packed[t].x - p.x, packed[t].y - p.y, packed[t].z - p.z) && t != self) {
                ++count;
            }
        }
        work.point_tests += t - from;
    }
};

// Groups of at most this many points are compared point by point: that is
// cheaper than judging their box first.
constexpr uint32_t kSmall = 8;

// The points sorted by cell and, within a cell, by the eight half cells
// (octants). Keys hold the three cell indices, each raised by 1 in a field
// one index wider on either side than it needs, x highest and z lowest,
// then the three octant bits: the 3 x 3 columns around a cell are then nine
// stretches of three cell keys each, found by adding fixed offsets, and
// every stretch rises with the cell's own key.
template <typename Key>
class Neighbourhoods {
public:
    Neighbourhoods(const std::vector<Xyz>& pts, const AxisCells (&axes)[3], const unsigned (&width)[3],
                   const Reach& reach, uint64_t k, IsolationWork& work)
        : reach_(reach), k_(k), work_(work) {
        const std::size_t n = pts.size();
        std::vector<Key> keys(n);
        order_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const uint64_t h[3] = {axes[0].HalfOf(pts[i].x, i), axes[1].HalfOf(pts[i].y, i),
                                   axes[2].HalfOf(pts[i].z, i)};
            Key key = 0;
            for (int a = 0; a < 3; ++a) {
                key = (key << width[a]) | static_cast<Key>((h[a] >> 1) + 1);
            }
            keys[i] = (key << 3) | static_cast<Key>((h[0] & 1) << 2 | (h[1] & 1) << 1 | (h[2] & 1));
            order_[i] = static_cast<uint32_t>(i);
        }
        SortByKey(keys, order_, width[0] + width[1] + width[2] + 3);
        packed_.resize(n);
        for (std::size_t s = 0; s < n; ++s) {
            packed_[s] = pts[order_[s]];
        }
        // Boxes are kept for groups of more than kSmall points only: the
        // others are compared point by point, or boxed when needed.
        octant_start_.reserve(n + 1);
        for (std::size_t s = 0; s < n; ++s) {
            if (s == 0 || keys[s] != keys[s - 1]) {
                octant_start_.push_back(static_cast<uint32_t>(s));
            }
        }
        const std::size_t octants = octant_start_.size();
        octant_start_.push_back(static_cast<uint32_t>(n));
        octant_box_.assign(octants, kNone);
        cell_key_.reserve(octants);
        cell_octant_.reserve(octants + 1);
        for (std::size_t o = 0; o < octants; ++o) {
            const Key key = keys[octant_start_[o]] >> 3;
            if (o == 0 || key != cell_key_.back()) {
                cell_key_.push_back(key);
                cell_octant_.push_back(static_cast<uint32_t>(o));
            }
            if (OctantSize(o) > kSmall) {
                octant_box_[o] = static_cast<uint32_t>(boxes_.size());
                boxes_.push_back(BoxOf(octant_start_[o], octant_start_[o + 1]));
            }
        }
        cell_octant_.push_back(static_cast<uint32_t>(octants));
        cell_start_.resize(cell_octant_.size());
        for (std::size_t c = 0; c < cell_octant_.size(); ++c) {
            cell_start_[c] = octant_start_[cell_octant_[c]];
        }
        cell_box_.assign(cell_key_.size(), kNone);
        for (std::size_t c = 0; c < cell_key_.size(); ++c) {
            if (Size(c) > kSmall) {
                cell_box_[c] = static_cast<uint32_t>(boxes_.size());
                boxes_.push_back(BoxOf(Start(c), Start(c + 1)));
            }
        }
        int o = 0;
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                if (dx == 0 && dy == 0) {
                    continue;  // the cell's own column: the cells just before and after it
                }
                // A negative offset wraps, and wraps back when added: the
                // margin of each field keeps the sum's fields in bounds.
                column_[o++] = (static_cast<Key>(dx) << (width[1] + width[2])) + (static_cast<Key>(dy) << width[2]);
            }
        }
    }

    // keep[s] for the point at place s of `order()`.
    void Decide(std::vector<uint8_t>& keep) {
        keep.assign(packed_.size(), 0);
        for (std::size_t c = 0; c < cell_key_.size(); ++c) {
            DecideCell(c, keep);
        }
    }

    const std::vector<uint32_t>& order() const { return order_; }

private:
    static constexpr int kColumns = 8;

    uint32_t Start(std::size_t c) const { return cell_start_[c]; }
    uint32_t Size(std::size_t c) const { return Start(c + 1) - Start(c); }
    uint32_t OctantSize(std::size_t o) const { return octant_start_[o + 1] - octant_start_[o]; }
    bool Compact(const Box& b) const { return reach_.Within(b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]); }

    Box BoxOf(uint32_t from, uint32_t to) const {
        Box b = devlib::BoxOf(packed_[from]);
        for (uint32_t s = from + 1; s < to; ++s) {
            b.Add(packed_[s]);
        }
        return b;
    }
    Box CellBox(std::size_t c) const {
        return cell_box_[c] != kNone ? boxes_[cell_box_[c]] : BoxOf(Start(c), Start(c + 1));
    }
    Box OctantBox(std::size_t o) const {
        return octant_box_[o] != kNone ? boxes_[octant_box_[o]] : BoxOf(octant_start_[o], octant_start_[o + 1]);
    }

    // The cells around c (c itself not among them) into neighbours_.
    void FindNeighbours(std::size_t c) {
        neighbour_count_ = 0;
        const std::size_t cells = cell_key_.size();
        const Key key = cell_key_[c];
        if (c > 0 && cell_key_[c - 1] == key - 1) {
            neighbours_[neighbour_count_++] = static_cast<uint32_t>(c - 1);
        }
        if (c + 1 < cells && cell_key_[c + 1] == key + 1) {
            neighbours_[neighbour_count_++] = static_cast<uint32_t>(c + 1);
        }
        for (int o = 0; o < kColumns; ++o) {
            const Key centre = key + column_[o];
            std::size_t f = first_[o];
            while (f < cells && cell_key_[f] < centre - 1) {
                ++f;
            }
            std::size_t l = std::max(last_[o], f);
            while (l < cells && cell_key_[l] <= centre + 1) {
                ++l;
            }
            first_[o] = f;
            last_[o] = l;
            for (std::size_t d = f; d < l; ++d) {
                neighbours_[neighbour_count_++] = static_cast<uint32_t>(d);
            }
        }
    }

    // Counts the points of octant o within reach of the counter's point.
    void CountOctant(Counter& counter, std::size_t o) const {
        const uint32_t size = OctantSize(o);
        if (size > kSmall) {
            ++work_.box_tests;
            const Span span = Compare(reach_, devlib::BoxOf(counter.p), boxes_[octant_box_[o]]);
            if (span == Span::None) {
                return;
            }
            if (span == Span::All) {
                counter.count += size - (counter.self - octant_start_[o] < size ? 1 : 0);
                return;
            }
        }
        counter.Scan(octant_start_[o], octant_start_[o + 1]);
    }

    void CountCell(Counter& counter, std::size_t d) const {
        const uint32_t size = Size(d);
        if (size <= kSmall) {
            counter.Scan(Start(d), Start(d + 1));
            return;
        }
        ++work_.box_tests;
        const Span span = Compare(reach_, devlib::BoxOf(counter.p), boxes_[cell_box_[d]]);
        if (span == Span::All) {
            counter.count += size;
        } else if (span == Span::Some) {
            for (uint32_t o = cell_octant_[d]; o < cell_octant_[d + 1] && !counter.Done(); ++o) {
                CountOctant(counter, o);
            }
        }
    }

    void DecideCell(std::size_t c, std::vector<uint8_t>& keep) {
        const auto keep_all = [&](uint32_t from, uint32_t to) { std::fill(keep.begin() + from, keep.begin() + to, 1); };
        const uint32_t first_octant = cell_octant_[c];
        const uint32_t end_octant = cell_octant_[c + 1];
        if (Size(c) - 1 >= k_ && Compact(CellBox(c))) {
            keep_all(Start(c), Start(c + 1));
            return;
        }
        // A few points are compared one by one; of more, an octant that holds
        // enough keeps them all: they lie within reach of each other.
        const bool few = Size(c) <= kSmall;
        bool open = few;
        for (uint32_t o = first_octant; o < end_octant && !few; ++o) {
            if (OctantSize(o) - 1 >= k_ && Compact(OctantBox(o))) {
                keep_all(octant_start_[o], octant_start_[o + 1]);
            } else {
                open = true;
            }
        }
        if (!open) {
            return;
        }
        // Neighbouring cells wholly within reach of the whole cell count for
        // each of its points, those wholly out of reach for none.
        FindNeighbours(c);
        uint64_t base = 0;
        std::size_t some = 0;
        bool boxed = false;
        Box own{};
        for (std::size_t j = 0; j < neighbour_count_; ++j) {
            const uint32_t d = neighbours_[j];
            Span span = Span::Some;
            if (Size(d) > kSmall) {
                if (!boxed) {
                    own = CellBox(c);
                    boxed = true;
                }
                ++work_.box_tests;
                span = Compare(reach_, own, boxes_[cell_box_[d]]);
            }
            if (span == Span::All) {
                base += Size(d);
            } else if (span == Span::Some) {
                neighbours_[some++] = d;  // at or before j: read already
            }
        }
        for (uint32_t o = first_octant; o < end_octant; ++o) {
            if (keep[octant_start_[o]] != 0) {
                continue;
            }
            for (uint32_t s = octant_start_[o]; s < octant_start_[o + 1]; ++s) {
                Counter counter{reach_, packed_, work_, packed_[s], s, k_, base};
                if (few || end_octant - first_octant == 1) {
                    counter.Scan(Start(c), Start(c + 1));
                } else {
                    for (uint32_t q = first_octant; q < end_octant && !counter.Done(); ++q) {
                        CountOctant(counter, q);
                    }
                }
                for (std::size_t j = 0; j < some && !counter.Done(); ++j) {
                    CountCell(counter, neighbours_[j]);
                }
                keep[s] = counter.Done() ? 1 : 0;
            }
        }
    }

    const Reach& reach_;
    const uint64_t k_;
    IsolationWork& work_;
    std::vector<uint32_t> order_;
    std::vector<Xyz> packed_;
    // Cell c: its key, its octants cell_octant_[c] to cell_octant_[c + 1] - 1
    // (and one past the last cell); octant o: its points packed_[octant_start_[o]]
    // to packed_[octant_start_[o + 1] - 1] (and one past the last octant).
    // The box around a group's points, for the groups larger than kSmall:
    // boxes_[cell_box_[c]], boxes_[octant_box_[o]]; kNone for the others.
    std::vector<Key> cell_key_;
    std::vector<uint32_t> cell_octant_;
    std::vector<uint32_t> cell_start_;  // octant_start_[cell_octant_[c]]
    std::vector<uint32_t> cell_box_;
    std::vector<uint32_t> octant_start_;
    std::vector<uint32_t> octant_box_;
    std::vector<Box> boxes_;
    Key column_[kColumns] = {};
    std::size_t first_[kColumns] = {};
    std::size_t last_[kColumns] = {};  // one past
    // At most the two cells beside it in its own column and three in each
    // of the eight columns around it.
    uint32_t neighbours_[2 + 3 * kColumns] = {};
    std::size_t neighbour_count_ = 0;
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

void FilterIsolated(std::vector<RawPoint>& points, double radius, uint64_t min_neighbors, IsolationWork* work) {
    const std::size_t n = points.size();
    CheckSize(n);
    if (n == 0) {
        return;
    }
    if (min_neighbors >= n) {  // no point has that many others
        points.clear();
        return;
    }
    std::vector<Xyz> finite;
    std::vector<uint32_t> finite_index;  // where each finite point sits in `points`
    finite.reserve(n);
    finite_index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RawPoint& p = points[i];
        if (Finite(p)) {
            finite.push_back(Xyz{p.x, p.y, p.z});
            finite_index.push_back(static_cast<uint32_t>(i));
        }
    }
    if (finite.empty()) {
        points.clear();
        return;
    }
    const Reach reach(radius);
    const AxisCells axes[3] = {CellsAlong(finite, &Xyz::x, radius), CellsAlong(finite, &Xyz::y, radius),
                               CellsAlong(finite, &Xyz::z, radius)};
    // Room for a margin of one cell below and one above the largest index.
    const unsigned width[3] = {BitWidth(axes[0].top + 2), BitWidth(axes[1].top + 2), BitWidth(axes[2].top + 2)};
    std::vector<uint8_t> keep(n, 0);
    const auto decide = [&](auto&& grid) {
        std::vector<uint8_t> keep_sorted;
        grid.Decide(keep_sorted);
        const std::vector<uint32_t>& order = grid.order();
        for (std::size_t s = 0; s < order.size(); ++s) {
            keep[finite_index[order[s]]] = keep_sorted[s];
        }
    };
    IsolationWork unused;
    IsolationWork& counted = work != nullptr ? *work : unused;
    if (width[0] + width[1] + width[2] + 3 <= 64) {
        decide(Neighbourhoods<uint64_t>(finite, axes, width, reach, min_neighbors, counted));
    } else {
        __extension__ typedef unsigned __int128 WideKey;
        decide(Neighbourhoods<WideKey>(finite, axes, width, reach, min_neighbors, counted));
    }
    Compact(points, [&](std::size_t i) { return keep[i] != 0; });
}

}  // namespace kalvix::devlib
