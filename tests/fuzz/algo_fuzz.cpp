// The algorithm configuration and the point filters. A configuration text
// either parses, and then prints back to a text that parses to the very
// same configuration, or is refused with "configuration:<line>: <reason>".
// The filters, on small clouds that the input lays out (grids where many
// points lie exactly at the radius or on voxel boundaries, or any bits at
// all), must keep exactly the points that a plain O(n^2) reading of their
// documented rules keeps, in order; the isolated-point filter within its
// bound of work.
//
// Input: a length byte and that much configuration text, the sensor model,
// the cloud (layout byte, point count, points), then the filter settings.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicelib/algo/algo_config.h"
#include "devicelib/algo/filter_algo.h"
#include "devicelib/algo/point_filters.h"
#include "fuzz_support.h"

namespace {

using kalvix::LidarType;
using kalvix::RawPoint;
using kalvix::RawPointCloud;
using kalvix::devlib::AlgoConfig;
using kalvix::fuzz::BitsOf;
using kalvix::fuzz::Input;
using Ids = std::vector<uint32_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The references compare points pair by pair, so this bounds the work of one input: 96 points make
// at most 9216 pairs.
constexpr std::size_t kMostPoints = 96;

std::string Number(double v) {
    char text[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale. The round trip needs this, and 32 characters are enough for any double.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    FUZZ_CHECK(ec == std::errc(), "");
    return std::string(text, end);
}

// The configuration as text, one key a line.
std::string Print(const AlgoConfig& c) {
    std::string t = "model = " + std::string(kalvix::devlib::ModelText(c.model)) + "\n";
    if (c.intensity_min) {
        t += "intensity_min = " + Number(*c.intensity_min) + "\n";
    }
    if (c.stride) {
        t += "stride = " + std::to_string(*c.stride) + "\n";
    }
    if (c.voxel_size) {
        t += "voxel_size = " + Number(*c.voxel_size) + "\n";
    }
    // The two isolated keys are printed together, because a parsed configuration has either both
    // or neither.
    if (c.isolated_radius) {
        t += "isolated_radius = " + Number(*c.isolated_radius) + "\n";
        t += "isolated_min_neighbors = " + std::to_string(c.isolated_min_neighbors) + "\n";
    }
    return t;
}

bool SameOptional(const std::optional<double>& a, const std::optional<double>& b) {
    // Compares bits rather than values, so a zero that changed its sign on the way through the
    // text counts as a difference.
    return a.has_value() == b.has_value() && (!a || BitsOf(*a) == BitsOf(*b));
}

bool Same(const AlgoConfig& a, const AlgoConfig& b) {
    return a.model == b.model && SameOptional(a.intensity_min, b.intensity_min) && a.stride == b.stride &&
           SameOptional(a.voxel_size, b.voxel_size) && SameOptional(a.isolated_radius, b.isolated_radius) &&
           a.isolated_min_neighbors == b.isolated_min_neighbors;
}

// Gives nothing for a refused text. Only invalid_argument counts as a refusal; any other exception
// leaves this function.
std::optional<AlgoConfig> ParseChecked(const std::string& text, LidarType sensor) {
    try {
        const AlgoConfig c = kalvix::devlib::ParseAlgoConfig(text, "configuration", sensor);
        FUZZ_CHECK(!c.isolated_radius || (c.isolated_min_neighbors >= 1 &&
                                          c.isolated_min_neighbors <= kalvix::devlib::kMaxIsolatedMinNeighbors),
                   "");
        // Both sides are true when the pair is absent and both false when it is set. A radius with
        // a minimum of 0, or a minimum without a radius, makes them differ.
        FUZZ_CHECK(!c.isolated_radius == (c.isolated_min_neighbors == 0), "only one of the isolated pair");
        FUZZ_CHECK(!c.stride || *c.stride >= 1, "");
        FUZZ_CHECK(!c.voxel_size || (std::isfinite(*c.voxel_size) && *c.voxel_size > 0.0), "");
        FUZZ_CHECK(!c.isolated_radius || (std::isfinite(*c.isolated_radius) && *c.isolated_radius > 0.0), "");
        FUZZ_CHECK(!c.intensity_min || (std::isfinite(*c.intensity_min) && *c.intensity_min >= 0.0), "");
        return c;
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        const std::string prefix = "configuration:";
        FUZZ_CHECK(what.rfind(prefix, 0) == 0, what);
        std::size_t i = prefix.size();
        uint64_t line = 0;
        // For "configuration:12: reason" this leaves line at 12 and i on the second colon. Without
        // digits line stays 0 and the check below fails.
        while (i < what.size() && what[i] >= '0' && what[i] <= '9') {
            line = line * 10 + static_cast<uint64_t>(what[i] - '0');
            ++i;
        }
        // The size condition demands at least one character of reason after the colon and space.
        FUZZ_CHECK(line >= 1 && what.compare(i, 2, ": ") == 0 && what.size() > i + 2, what);
        return std::nullopt;
    }
}

// ---- the references: every rule applied as written, pair by pair ----

FUZZ_REFERENCE bool Finite(const RawPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// ReadCloud numbers the points by position in uint_b, so equal lists mean the same points in the
// same order, even where coordinates repeat.
Ids IdsOf(const std::vector<RawPoint>& points) {
    Ids ids;
    for (const RawPoint& p : points) {
        ids.push_back(p.uint_b);
    }
    return ids;
}

// The stride counts only points that passed the intensity limit: intensities 5, 20, 30, 40 with
// limit 10 and stride 2 keep 20 and 40. A NaN intensity fails any limit and a NaN limit drops
// every point. Stride 0 acts like 1.
FUZZ_REFERENCE std::vector<RawPoint> ByIntensityAndStride(const std::vector<RawPoint>& in, std::optional<double> low,
                                                          uint64_t stride) {
    std::vector<RawPoint> left;
    for (const RawPoint& p : in) {
        if (!low || p.intensity >= *low) {
            left.push_back(p);
        }
    }
    std::vector<RawPoint> out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (i % (stride == 0 ? 1 : stride) == 0) {
            out.push_back(left[i]);
        }
    }
    return out;
}

FUZZ_REFERENCE int64_t VoxelIndex(double q) {
    // Floor, not truncation, so that -0.5 falls in voxel -1 and not in voxel 0 together with 0.5.
    const double f = std::floor(q);
    // Converting a double outside the int64_t range is undefined, hence the clamping. 2^63 itself
    // does not fit, so the test is >=, while -2^63 does fit and the lower test is a plain <.
    // Quotients beyond an end all share one index.
    if (f >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (f < -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(f);
}

// The first point met in each voxel stays and points with a non-finite coordinate are dropped.
// With size 0.5, x = 0.0 and 0.49 share index 0, 0.5 has index 1 and -0.1 has index -1.
FUZZ_REFERENCE std::vector<RawPoint> ByVoxel(const std::vector<RawPoint>& in, double size) {
    std::vector<RawPoint> out;
    std::vector<int64_t> taken;  // x, y, z of each voxel met
    for (const RawPoint& p : in) {
        if (!Finite(p)) {
            continue;
        }
        const int64_t v[3] = {VoxelIndex(p.x / size), VoxelIndex(p.y / size), VoxelIndex(p.z / size)};
        bool met = false;
        for (std::size_t j = 0; j < taken.size(); j += 3) {
            met = met || (taken[j] == v[0] && taken[j + 1] == v[1] && taken[j + 2] == v[2]);
        }
        if (!met) {
            taken.insert(taken.end(), v, v + 3);
            out.push_back(p);
        }
    }
    return out;
}

// The one expression that decides whether two points are within the radius
// (docs/algo-config.md): squared differences against the squared radius, or
// in units of the radius far from 1, where a subnormal radius is scaled up
// by 2^1000 first so that its reciprocal is finite.
FUZZ_REFERENCE bool Within(double dx, double dy, double dz, double r) {
    // Within these limits r * r is an ordinary number. Outside it fails: 1e160 squared is infinite
    // and would accept every finite distance, and 1e-160 squared loses most of its digits.
    if (r > 1e-150 && r < 1e150) {
        return dx * dx + dy * dy + dz * dz <= r * r;
    }
    const double pre = std::isfinite(1.0 / r) ? 1.0 : 0x1p1000;
    const double unit = 1.0 / (r * pre);
    // The factors must be applied one after the other. For r = 2^-1074, pre is 2^1000 and unit is
    // 2^74; their product would overflow, but a difference of 2^-1074 becomes 2^-74 and then
    // exactly 1, which is still within the radius.
    dx = dx * pre * unit;
    dy = dy * pre * unit;
    dz = dz * pre * unit;
    return dx * dx + dy * dy + dz * dz <= 1.0;
}

// A point does not count itself, but another point at the same place counts as a neighbour.
// Non-finite points are never neighbours and end with a count of 0, so any k of at least 1 drops
// them.
FUZZ_REFERENCE std::vector<RawPoint> ByIsolation(const std::vector<RawPoint>& in, double r, uint64_t k) {
    std::vector<RawPoint> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        uint64_t count = 0;
        for (std::size_t j = 0; j < in.size() && Finite(in[i]); ++j) {
            if (j != i && Finite(in[j]) && Within(in[j].x - in[i].x, in[j].y - in[i].y, in[j].z - in[i].z, r)) {
                ++count;
            }
        }
        if (count >= k) {
            out.push_back(in[i]);
        }
    }
    return out;
}

// ---- the cloud ----

double Coordinate(Input& in, uint8_t layout, double step, double base) {
    // Layout 0 puts points on whole multiples of the step from -128 to 127, 1 takes any bits, and
    // 2 moves the grid by a common base. Layout 3 is a grid in which bytes from 0xF8 up are
    // replaced by any bits, so -8 to -1 steps do not occur there.
    switch (layout & 3U) {
        case 0:
            return static_cast<int8_t>(in.U8()) * step;
        case 1:
            return in.Bits();
        case 2:
            return base + static_cast<int8_t>(in.U8()) * step;
        default: {
            const uint8_t c = in.U8();
            return c >= 0xF8 ? in.Bits() : static_cast<int8_t>(c) * step;
        }
    }
}

std::vector<RawPoint> ReadCloud(Input& in) {
    static const double kSteps[8] = {1.0, 0.5, 0.25, 1.0 / 3.0, 0.1, 1e-9, 1e12, 0x1p-1070};
    // The low two bits choose the layout and the next three the step: 0x0A gives layout 2 with
    // step 0.25.
    const uint8_t layout = in.U8();
    const double step = kSteps[(layout >> 2) & 7U];
    // The base is read from the input only for layout 2, so in the other layouts the point count
    // follows the layout byte directly.
    const double base = (layout & 3U) == 2 ? in.Bits() : 0.0;
    const std::size_t n = in.U8() % (kMostPoints + 1);
    std::vector<RawPoint> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        RawPoint& p = points[i];
        p.x = Coordinate(in, layout, step, base);
        p.y = Coordinate(in, layout, step, base);
        p.z = Coordinate(in, layout, step, base);
        const uint8_t intensity = in.U8();
        p.intensity = intensity == 0xFF ? kNaN : intensity;
        p.uint_b = static_cast<uint32_t>(i);  // its identity
    }
    return points;
}

// Bytes below 0xF0 pick from the table, the others take the absolute value of any bits. Zero,
// infinity and NaN become 1.0, so the result is always finite and above zero.
double Positive(Input& in, const double (&table)[8]) {
    const uint8_t c = in.U8();
    if (c < 0xF0) {
        return table[c % 8];
    }
    const double v = std::fabs(in.Bits());
    return std::isfinite(v) && v > 0.0 ? v : 1.0;
}

void CheckSame(const std::vector<RawPoint>& got, const std::vector<RawPoint>& want, const char* filter) {
    FUZZ_CHECK(IdsOf(got) == IdsOf(want), std::string(filter) + " keeps other points than its rule (" +
                                              std::to_string(got.size()) + " instead of " +
                                              std::to_string(want.size()) + ")");
    // Equal id lists already imply equal sizes, so one index serves both. Bits are compared
    // because a NaN does not equal itself.
    for (std::size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(BitsOf(got[i].x) == BitsOf(want[i].x) && BitsOf(got[i].y) == BitsOf(want[i].y) &&
                       BitsOf(got[i].z) == BitsOf(want[i].z) && BitsOf(got[i].intensity) == BitsOf(want[i].intensity),
                   std::string(filter) + " changed a point it kept");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    const uint8_t* text_bytes = nullptr;
    const std::size_t text_size = in.Take(in.U8(), text_bytes);
    const std::string text(reinterpret_cast<const char*>(text_bytes), text_size);
    const auto sensor = static_cast<LidarType>(in.U8() % 5);

    // A refused text does not end the run; the single filters below still get the rest of the
    // input.
    const std::optional<AlgoConfig> config = ParseChecked(text, sensor);
    if (config) {
        // The printed text may differ from the input text; only the parsed values have to agree.
        const std::optional<AlgoConfig> again = ParseChecked(Print(*config), sensor);
        FUZZ_CHECK(again && Same(*again, *config),
                   "the printed configuration reads back otherwise:\n" + Print(*config));
        const kalvix::devlib::PointFilterAlgo algo(sensor, *config);
        FUZZ_CHECK(!algo.Describe().empty(), "");
    }

    const std::vector<RawPoint> cloud = ReadCloud(in);
    const std::size_t n = cloud.size();

    // The configuration's filters in their order, through Process.
    if (config) {
        const AlgoConfig& c = *config;
        RawPointCloud frame;
        frame.points = cloud;
        // With at most 96 points, neither number can come from the cloud, so it shows whether
        // Process set the dimensions or left them alone.
        frame.width = 12345;
        frame.height = 7;
        kalvix::devlib::PointFilterAlgo(sensor, c).Process(frame);
        std::vector<RawPoint> want = cloud;
        // The order matters: thinning by voxel first takes away neighbours that the isolated-point
        // rule would otherwise count.
        if (c.intensity_min || c.stride) {
            want = ByIntensityAndStride(want, c.intensity_min, c.stride.value_or(1));
        }
        if (c.voxel_size) {
            want = ByVoxel(want, *c.voxel_size);
        }
        if (c.isolated_radius) {
            want = ByIsolation(want, *c.isolated_radius, c.isolated_min_neighbors);
        }
        CheckSame(frame.points, want, "the configuration");
        if (c.filters()) {
            FUZZ_CHECK(frame.width == frame.points.size() && frame.height == 1, "");
        } else {
            FUZZ_CHECK(frame.width == 12345 && frame.height == 7, "a configuration without filters changed the frame");
        }
    }

    // Each filter alone with settings from the input, beyond what a
    // configuration may give (any neighbour minimum, subnormal sizes).
    static const double kLows[8] = {0.0, 1.0, 10.0, 100.0, 127.5, 200.0, 255.0, kNaN};
    const uint8_t low_choice = in.U8();
    // Bit 3 switches the limit off and the low three bits choose it: 0x04 gives 127.5, 0x0C gives
    // no limit.
    const std::optional<double> low =
        (low_choice & 8U) != 0 ? std::optional<double>() : std::optional<double>(kLows[low_choice % 8]);
    const uint64_t stride = in.U8() % 6;
    {
        std::vector<RawPoint> got = cloud;
        kalvix::devlib::FilterIntensityAndStride(got, low, stride);
        CheckSame(got, ByIntensityAndStride(cloud, low, stride), "the intensity and stride filter");
    }
    // The sizes near zero push quotients past the int64_t range, so the clamping of voxel indexes
    // is exercised too.
    static const double kSizes[8] = {0.5, 1.0, 0.25, 1.0 / 3.0, 1e-300, 5e-324, 1e300, 0.1};
    const double edge = Positive(in, kSizes);
    {
        std::vector<RawPoint> got = cloud;
        kalvix::devlib::FilterVoxel(got, edge);
        CheckSame(got, ByVoxel(cloud, edge), "the voxel filter");
    }
    // 1e-160, 1e160 and 5e-324 lie outside the plain range of Within and take its scaled branch;
    // 5e-324 also needs the extra factor.
    static const double kRadii[8] = {1.0, 0.5, 0.25, 2.0, 1e-9, 1e-160, 1e160, 5e-324};
    const double radius = Positive(in, kRadii);
    // Runs from 1 to n + 1. A point has at most n - 1 neighbours, so the two highest values must
    // leave nothing.
    const uint64_t k = 1 + in.U8() % (n + 1);
    {
        std::vector<RawPoint> got = cloud;
        kalvix::devlib::IsolationWork work;
        kalvix::devlib::FilterIsolated(got, radius, k, &work);
        CheckSame(got, ByIsolation(cloud, radius, k), "the isolated-point filter");
        // At most a fixed multiple of the points times the neighbour minimum.
        FUZZ_CHECK(work.point_tests + work.box_tests <= 64 * n * k,
                   std::to_string(work.point_tests) + " point and " + std::to_string(work.box_tests) +
                       " box tests for " + std::to_string(n) + " points");
    }
    return 0;
}
