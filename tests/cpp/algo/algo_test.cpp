/*
 * Checks the configuration parser and the point filters behind ILidarAlgo. Tables of cases pin the
 * exact descriptions, error messages and surviving ids; the voxel and isolated filters are then
 * run on larger clouds against slow reference versions, and last come bounds on counted
 * comparisons and on elapsed time. The helpers chain together: P builds a point from an id,
 * Survivors or IsolatedSurvivors filters a copy of the cloud, and the ids left over are compared
 * in order with the expected ones. Some checks also use an id as an index into the input, so those
 * clouds number their points from 0.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "device/lidar.h"
#include "devicelib/algo/point_filters.h"

namespace kalvix {
namespace {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A point whose every field tells it apart; uint_e carries its id.
RawPoint P(uint32_t id, double x, double y, double z, double intensity = 100.0) {
    // The fields are computed from the id so that a filter which mixed up two points would be
    // noticed. Id 5, for example, gets distance 1005, int_a -6, real_a 2.75, real_b -0.625, int_b
    // 3, uint_a 2, uint_c 0xFFFFFFEB and apd_temp 45.25. Id 0 gets a real_b of -0.0, whose sign an
    // ordinary == would miss but SameBits sees.
    RawPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.intensity = intensity;
    p.distance = 1000.0 + id;
    p.int_a = -static_cast<int32_t>(id) - 1;
    p.real_a = 0.5 * id + 0.25;
    p.real_b = -0.125 * id;
    p.int_b = static_cast<int32_t>(id % 3) + 1;
    p.uint_a = id % 3;
    p.uint_b = 7000 + id;
    p.uint_c = 0xFFFFFFF0U - id;
    p.uint_d = id / 89;
    p.uint_e = id;
    p.apd_temp = 40.25 + id;
    p.pulse_code_interval = 1220 + static_cast<int32_t>(id);
    return p;
}

// Takes the text first, the reverse of Create, so that the sensor can default to Any.
std::unique_ptr<ILidarAlgo> Make(const std::string& configuration, LidarType type = LidarType::Any) {
    return ILidarAlgo::Create(type, configuration);
}

// The message Create throws, or "" if it builds an algorithm.
std::string ErrorOf(const std::string& configuration, LidarType type = LidarType::Any) {
    // Catches std::invalid_argument alone, so another type of exception escapes and fails the
    // test. An accepted configuration gives the empty string, which matches no expected message.
    try {
        Make(configuration, type);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Ids of the points that survive, after checking width and height.
std::vector<uint32_t> Survivors(const std::string& configuration, const std::vector<RawPoint>& points) {
    RawPointCloud cloud;
    cloud.points = points;
    Make(configuration)->Process(cloud);
    // The cloud was filled without setting width or height, so these two hold Process to writing
    // them, even when no point is left. With no filter configured Process leaves both alone, so
    // the configuration passed in needs at least one filter.
    EXPECT_EQ(cloud.width, cloud.points.size());
    EXPECT_EQ(cloud.height, 1U);
    std::vector<uint32_t> ids;
    for (const RawPoint& p : cloud.points) {
        ids.push_back(p.uint_e);
    }
    return ids;
}

using Ids = std::vector<uint32_t>;

// --- configurations --------------------------------------------------------

TEST(AlgoConfig, AcceptsGoodConfigurations) {
    struct Case {
        LidarType sensor;
        std::string text;
        // With a sensor of Any the model comes from the text, so model = KL32 makes the algorithm
        // report KL32. With model = any the sensor's own type stands, as in the KL64 row.
        LidarType type;  // what QueryLidarType says
        std::string description;
    };
    // The rows also fix what the parser tolerates: blank lines, trailing comments, tabs, a
    // carriage return before the newline, a UTF-8 byte order mark at the start, lower-case model
    // names, and numbers such as .5 and 1e3. The description lists the filters in running order
    // whatever the order of the keys, and says "neighbour" for 1 but "neighbours" for 2.
    const std::vector<Case> cases = {
        {LidarType::Any, "", LidarType::Any, "no point filters (any model)"},
        {LidarType::KL32, "# nothing but a comment\n\n \t \n", LidarType::KL32, "no point filters (KL32)"},
        {LidarType::Any, "stride = 2", LidarType::Any, "point filters for any model: 1 point in 2"},
        {LidarType::Any,
         "model = KL32\nintensity_min = 10 # bright enough\n\tstride=3\r\nvoxel_size = 0.25\n"
         "isolated_radius = 0.5\nisolated_min_neighbors = 2\n",
         LidarType::KL32,
         "point filters for KL32: intensity >= 10, then 1 point in 3, then the first point per 0.25 m voxel, "
         "then drop points with fewer than 2 neighbours within 0.5 m"},
        {LidarType::KL64, "model = any", LidarType::KL64, "no point filters (KL64)"},
        {LidarType::KL16, "model = kl16\nintensity_min = 1e3", LidarType::KL16,
         "point filters for KL16: intensity >= 1000"},
        {LidarType::Any, "\xEF\xBB\xBFvoxel_size = .5  ", LidarType::Any,
         "point filters for any model: the first point per 0.5 m voxel"},
        {LidarType::Any, "isolated_min_neighbors = 1\nisolated_radius = 2", LidarType::Any,
         "point filters for any model: drop points with fewer than 1 neighbour within 2 m"},
        {LidarType::Any, "isolated_min_neighbors = 1000\nisolated_radius = 2", LidarType::Any,
         "point filters for any model: drop points with fewer than 1000 neighbours within 2 m"},
        {LidarType::KL128, "intensity_min = 0 # keeps all but NaN\nmodel = KL128", LidarType::KL128,
         "point filters for KL128: intensity >= 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<ILidarAlgo> algo;
        // Both assertions leave the test on failure, so algo is never dereferenced while null.
        ASSERT_NO_THROW(algo = Make(c.text, c.sensor));
        ASSERT_NE(algo, nullptr);
        EXPECT_EQ(algo->QueryLidarType(), c.type);
        EXPECT_EQ(algo->Describe(), c.description);
    }
}

TEST(AlgoConfig, RefusesBadConfigurationsWithLineAndReason) {
    struct Case {
        // Matters in the row that pairs a KL32 sensor with a configuration for KL64; the other
        // rows pass Any.
        LidarType sensor;
        std::string text;
        std::string message;
    };
    // Prefix of errors in text passed directly; a configuration read from a file gets its path
    // here instead. The line number that follows counts from 1 and includes blank and comment
    // lines.
    const std::string c = "configuration:";
    const std::vector<Case> cases = {
        {LidarType::Any, "voxel = 1", c + "1: unknown key 'voxel'"},
        {LidarType::Any, "Stride = 2", c + "1: unknown key 'Stride'"},
        {LidarType::Any, "stride = 0", c + "1: stride must be an integer >= 1, got '0'"},
        {LidarType::Any, "stride = 2.0", c + "1: stride must be an integer >= 1, got '2.0'"},
        {LidarType::Any, "stride = -1", c + "1: stride must be an integer >= 1, got '-1'"},
        {LidarType::Any, "stride = +2", c + "1: stride must be an integer >= 1, got '+2'"},
        {LidarType::Any, "stride = 2x", c + "1: stride must be an integer >= 1, got '2x'"},
        {LidarType::Any, "stride = 18446744073709551616",
         c + "1: stride must be an integer >= 1, got '18446744073709551616'"},
        {LidarType::Any, "\n# comment\nstride = 2\nstride = 3", c + "4: key 'stride' repeated (first set on line 3)"},
        {LidarType::Any, "intensity_min = nan", c + "1: intensity_min must be a number >= 0, got 'nan'"},
        {LidarType::Any, "intensity_min = inf", c + "1: intensity_min must be a number >= 0, got 'inf'"},
        {LidarType::Any, "intensity_min = -1", c + "1: intensity_min must be a number >= 0, got '-1'"},
        {LidarType::Any, "intensity_min = 1e400", c + "1: intensity_min must be a number >= 0, got '1e400'"},
        {LidarType::Any, "intensity_min = 0x10", c + "1: intensity_min must be a number >= 0, got '0x10'"},
        {LidarType::Any, "intensity_min = 1 0", c + "1: intensity_min must be a number >= 0, got '1 0'"},
        {LidarType::Any, "voxel_size = 0", c + "1: voxel_size must be a number of metres > 0, got '0'"},
        {LidarType::Any, "voxel_size = -0.1", c + "1: voxel_size must be a number of metres > 0, got '-0.1'"},
        {LidarType::Any, "isolated_radius = 0.5", c + "1: isolated_radius needs isolated_min_neighbors as well"},
        {LidarType::Any, "stride = 1\nisolated_min_neighbors = 2",
         c + "2: isolated_min_neighbors needs isolated_radius as well"},
        {LidarType::Any, "isolated_radius = 1\nisolated_min_neighbors = 0",
         c + "2: isolated_min_neighbors must be an integer >= 1, got '0'"},
        {LidarType::Any, "isolated_radius = 1000\nisolated_min_neighbors = 28000",
         c + "2: isolated_min_neighbors must be at most 1000, got '28000'"},
        {LidarType::Any, "isolated_radius = 1\nisolated_min_neighbors = 1001",
         c + "2: isolated_min_neighbors must be at most 1000, got '1001'"},
        {LidarType::Any, "isolated_radius = 1m\nisolated_min_neighbors = 1",
         c + "1: isolated_radius must be a number of metres > 0, got '1m'"},
        {LidarType::Any, "model = KL8", c + "1: model must be KL16, KL32, KL64, KL128 or any, got 'KL8'"},
        {LidarType::KL32, "stride = 2\nmodel = KL64", c + "2: configuration is for KL64, but the sensor is a KL32"},
        {LidarType::Any, "stride 2", c + "1: expected 'key = value', got 'stride 2'"},
        {LidarType::Any, "= 2", c + "1: missing key before '='"},
        {LidarType::Any, "stride =", c + "1: key 'stride' has no value"},
        {LidarType::Any, "stride = # none", c + "1: key 'stride' has no value"},
        {LidarType::Any, "stride = 2\n\x01", c + "2: byte 0x01 at column 1 is not printable UTF-8 text"},
        {LidarType::Any, "stride = \xC3\x28", c + "1: byte 0xC3 at column 10 is not printable UTF-8 text"},
        {LidarType::Any, "model = \xC0\xAF", c + "1: byte 0xC0 at column 9 is not printable UTF-8 text"},
        {LidarType::Any, "model = \xED\xA0\x80", c + "1: byte 0xED at column 9 is not printable UTF-8 text"},
        {LidarType::Any, std::string("stride = 2\0", 11), c + "1: byte 0x00 at column 11 is not printable UTF-8 text"},
        {LidarType::Any, std::string(70, 'k') + " = 1", c + "1: unknown key '" + std::string(64, 'k') + "...'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(ErrorOf(k.text, k.sensor), k.message);
    }
    // A sensor value outside the enumeration is refused with a message of its own, without the
    // configuration prefix, since no line of text is to blame. ADD_FAILURE is reached only if Make
    // returns.
    try {
        Make("", static_cast<LidarType>(9));
        ADD_FAILURE() << "built an algorithm for sensor type 9";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown sensor type 9");
    }
}

// Gives each test a fresh directory for its configuration files and removes it with everything in
// it afterwards. Tests build their paths through Write or from dir_, so parallel runs do not meet
// in the same files.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // dir_ must be taken from pattern after the call. A failure here is fatal and keeps the
        // test body from running.
        std::string pattern = (fs::temp_directory_path() / "kalvix-algo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        // Binary mode writes the bytes as given, which the size limit test depends on. The
        // temporary stream is closed at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    fs::path dir_;
};

TEST_F(ConfigFile, FileOrTextRule) {
    const std::string good = Write("kx.conf", "# yard\n\nstride = 4\n");
    EXPECT_EQ(Make(good)->Describe(), "point filters for any model: 1 point in 4");
    const std::string bad = Write("bad.conf", "# yard\n\nstride = 2\nvoxel = 1\n");
    EXPECT_EQ(ErrorOf(bad), bad + ":4: unknown key 'voxel'");
    EXPECT_EQ(Make(Write("empty.cfg", ""))->Describe(), "no point filters (any model)");
    // An existing file is a file whatever its name holds.
    EXPECT_EQ(Make(Write("a=b", "stride = 5"))->Describe(), "point filters for any model: 1 point in 5");

    struct Case {
        std::string configuration;
        std::string message;
    };
    const std::string dir = dir_.string();
    const std::vector<Case> cases = {
        {dir + "/missing.conf", dir + "/missing.conf: no such file"},
        {dir + "/no-such-folder/kx", dir + "/no-such-folder/kx: no such file"},
        {"kx-missing.cfg", "kx-missing.cfg: no such file"},
        {"notes.txt", "notes.txt: no such file"},
        {good + "/below", good + "/below: no such file"},
        {dir, dir + ": not a regular file"},
        // Not a path: no '/' and no file suffix, or an '=' or a newline.
        {"voxel_size", "configuration:1: expected 'key = value', got 'voxel_size'"},
        {"stride = 2/3", "configuration:1: stride must be an integer >= 1, got '2/3'"},
        {"# see /etc/kx.conf\nvoxel", "configuration:2: expected 'key = value', got 'voxel'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configuration);
        EXPECT_EQ(ErrorOf(c.configuration), c.message);
    }
}

TEST_F(ConfigFile, FilesUpToOneMebibyte) {
    const std::size_t limit = std::size_t{1} << 20;
    std::string text = "stride = 3\n";
    // Pads the text with one long comment line, so the content stays valid and only the size is in
    // play: 11 bytes of stride line, 1,048,564 of '#' and one newline make 1,048,576.
    text += std::string(limit - text.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size(), limit);
    EXPECT_EQ(Make(Write("full.conf", text))->Describe(), "point filters for any model: 1 point in 3");
    // One more newline brings the file to a single byte over the limit.
    const std::string over = Write("over.conf", text + "\n");
    const std::string message = ErrorOf(over);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(message.rfind(over + ": larger than 1 MiB", 0), 0U) << message;
}

// --- the filters -----------------------------------------------------------

TEST(PointFilters, EachFilterKeepsExactlyThesePoints) {
    struct Case {
        const char* name;
        std::string configuration;
        std::vector<RawPoint> points;
        // Compared as a sequence, so a filter must keep the input order as well as the right
        // points.
        Ids survivors;
    };
    // Several rows sit at the limits of a double. With a voxel size of 1e-300, 1e10 and 2e10 both
    // give an infinite quotient and share the outermost voxel, so id 1 goes, while 1e-300 lands in
    // voxel 1 and 0 in voxel 0. A radius of 1e200 has a square beyond the largest double. At the
    // smallest radius, 5e-324, squares underflow to 0, so comparing squares alone would keep ids 6
    // and 7, which are two such steps apart and must go.
    const std::vector<Case> cases = {
        {"intensity: the threshold itself passes, NaN does not",
         "intensity_min = 10",
         {P(0, 0, 0, 0, 5), P(1, 0, 0, 0, 10), P(2, 0, 0, 0, 9.999), P(3, 0, 0, 0, 10.0001), P(4, 0, 0, 0, kNaN),
          P(5, 0, 0, 0, 0), P(6, 0, 0, 0, kInf)},
         {1, 3, 6}},
        {"stride keeps the first of every n",
         "stride = 3",
         {P(0, 0, 0, 0), P(1, 0, 0, 0), P(2, 0, 0, 0), P(3, 0, 0, 0), P(4, 0, 0, 0), P(5, 0, 0, 0), P(6, 0, 0, 0),
          P(7, 0, 0, 0)},
         {0, 3, 6}},
        {"stride beyond the cloud", "stride = 1000", {P(0, 0, 0, 0), P(1, 1, 1, 1)}, {0}},
        {"voxel: floor(x / size), boundaries and negative coordinates",
         "voxel_size = 0.25",
         {
             P(0, 0, 0, 0),           // voxel (0,0,0)
             P(1, 0.2499, 0.1, 0.2),  // (0,0,0): dropped
             P(2, 0.25, 0, 0),        // on the boundary: (1,0,0)
             P(3, -0.0, 0, 0),        // floor(-0) = 0: (0,0,0), dropped
             P(4, -0.0001, 0, 0),     // (-1,0,0)
             P(5, -0.25, 0, 0),       // (-1,0,0): dropped
             P(6, -0.2500001, 0, 0),  // (-2,0,0)
             P(7, 0, 0, -0.125),      // (0,0,-1)
             P(8, 0, -0.5, 0),        // (0,-2,0)
             P(9, 0.5, 0.5, 0.5),     // (2,2,2)
             P(10, 0.74, 0.7, 0.51),  // (2,2,2): dropped
             P(11, kNaN, 0, 0),       // no voxel
             P(12, 0, kInf, 0),       // no voxel
             P(13, 1e300, 0, 0),      // beyond 2^63 voxels: the outermost one
             P(14, 3e307, 0, 0),      // the same outermost voxel: dropped
             P(15, -1e300, 0, 0),     // the outermost voxel at the other end
             P(16, 0.1, 0.1, 0.1),    // (0,0,0): dropped
         },
         {0, 2, 4, 6, 7, 8, 9, 13, 15}},
        {"voxel: a tiny size overflows the quotient, not the index",
         "voxel_size = 1e-300",
         {P(0, 1e10, 0, 0), P(1, 2e10, 0, 0), P(2, 1e-300, 0, 0), P(3, 0, 0, 0)},
         {0, 2, 3}},
        {"isolated: a neighbour at exactly the radius counts",
         "isolated_radius = 0.5\nisolated_min_neighbors = 1",
         {P(0, 0, 0, 0), P(1, 0.5, 0, 0),                   // exactly 0.5 apart
          P(2, 10, 0, 0), P(3, 10.5000001, 0, 0),           // just beyond
          P(4, 20, 20, 20), P(5, 20.375, 20.5, 20),         // a 3-4-5 triangle: exactly 0.625, too far
          P(6, -0.1, -5, 0), P(7, 0.3, -5, 0),              // across the cells -1 and 0
          P(8, 4.99, 4.99, 4.99), P(9, 5.01, 5.01, 5.01)},  // diagonal neighbours cells apart
         {0, 1, 6, 7, 8, 9}},
        {"isolated: exactly the radius in three dimensions",
         "isolated_radius = 0.625\nisolated_min_neighbors = 1",
         {P(0, 20, 20, 20), P(1, 20.375, 20.5, 20), P(2, -3, -3, -3), P(3, -3, -3, -3.625), P(4, -3, -3.6250001, 9)},
         {0, 1, 2, 3}},
        {"isolated: min_neighbors counts others, and duplicates are others",
         "isolated_radius = 1\nisolated_min_neighbors = 2",
         {P(0, 0, 0, 0), P(1, 0.5, 0, 0), P(2, 0, 0.5, 0),  // three together: each has two
          P(3, 10, 0, 0), P(4, 10.5, 0, 0),                 // a pair: one each
          P(5, -7, -7, -7), P(6, -7, -7, -7), P(7, -7, -7, -7)},
         {0, 1, 2, 5, 6, 7}},
        {"isolated: points that are not finite are nobody's neighbours",
         "isolated_radius = 1\nisolated_min_neighbors = 1",
         {P(0, 0, 0, 0), P(1, kNaN, 0, 0), P(2, kInf, 0, 0), P(3, kInf, 0, 0), P(4, 5, 5, 5), P(5, 5, 5, kNaN)},
         {}},
        {"isolated: more neighbours asked for than there are points",
         "isolated_radius = 100\nisolated_min_neighbors = 3",
         {P(0, 0, 0, 0), P(1, 0, 0, 0), P(2, 0, 0, 0)},
         {}},
        {"isolated: a huge radius takes everything finite",
         "isolated_radius = 1e200\nisolated_min_neighbors = 1",
         {P(0, -1e199, 0, 0), P(1, 1e199, 0, 0), P(2, 0, 0, kNaN)},
         {0, 1}},
        {"isolated: far out, two points still find each other",
         "isolated_radius = 1\nisolated_min_neighbors = 1",
         {P(0, 1e15, 3, 3), P(1, 1e15 + 0.5, 3, 3), P(2, -1e300, 0, 0), P(3, -1e300, 0, 0.5), P(4, 1e300, 0, 0)},
         {0, 1, 2, 3}},
        {"isolated: a cell with both cells beside it in its column and all eight columns around it occupied",
         "isolated_radius = 1\nisolated_min_neighbors = 1",
         {P(0, 0.5, 0.5, 0.5), P(1, 0.5, 0.5, -0.5), P(2, 0.5, 0.5, 1.5),                           // the column
          P(3, -0.5, -0.5, 0.5), P(4, -0.5, 0.5, 0.5), P(5, -0.5, 1.5, 0.5), P(6, 0.5, -0.5, 0.5),  // the eight
          P(7, 0.5, 1.5, 0.5), P(8, 1.5, -0.5, 0.5), P(9, 1.5, 0.5, 0.5), P(10, 1.5, 1.5, 0.5)},    // around it
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"isolated: the smallest radius there is still counts duplicates and a point at exactly the radius",
         "isolated_radius = 5e-324\nisolated_min_neighbors = 1",
         {P(0, 0, 0, 0), P(1, 0, 0, 0), P(2, 1, 1, 1), P(3, 1, 1, 1 + 2.220446049250313e-16), P(4, 5e-324, 7, 7),
          P(5, 0, 7, 7), P(6, 1e-323, 9, 9), P(7, 0, 9, 9)},
         {0, 1, 4, 5}},
        {"empty cloud", "stride = 2\nvoxel_size = 1\nisolated_radius = 1\nisolated_min_neighbors = 1", {}, {}},
    };
    // The name is traced rather than the configuration, because several rows share the same filter
    // settings or differ only in their numbers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Survivors(c.configuration, c.points), c.survivors);
    }
}

TEST(PointFilters, RunInTheOrderIntensityStrideVoxelIsolated) {
    // Each cloud gives another result if the two filters swap.
    struct Case {
        const char* name;
        std::string configuration;
        std::vector<RawPoint> points;
        Ids survivors;
    };
    // Each text names its filters in the reverse of the running order, so the order cannot come
    // from the text. In the first row intensity leaves 1, 2 and 4, of which stride keeps 1 and 4.
    // In the last, the voxel filter drops 1, which shares a voxel with 0; then 0 and 2 are 1.1 m
    // apart and isolated, while 3 and 4 are 0.2 m apart and stay.
    const std::vector<Case> cases = {
        {"intensity before stride",
         "stride = 2\nintensity_min = 50",
         {P(0, 0, 0, 0, 1), P(1, 0, 0, 0, 100), P(2, 0, 0, 0, 100), P(3, 0, 0, 0, 1), P(4, 0, 0, 0, 100)},
         {1, 4}},  // stride first would keep 2 and 4
        {"stride before voxel",
         "voxel_size = 1\nstride = 2",
         {P(0, 0, 0, 0), P(1, 0.1, 0, 0), P(2, 5, 0, 0)},
         {0, 2}},  // voxel first would keep 0 only
        {"voxel before isolated",
         "isolated_radius = 0.5\nisolated_min_neighbors = 1\nvoxel_size = 1",
         {P(0, 0.1, 0, 0), P(1, 0.9, 0, 0), P(2, 1.2, 0, 0), P(3, 9.9, 0, 0), P(4, 10.1, 0, 0)},
         {3, 4}},  // isolated first would keep 1, 2, 3 and 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Survivors(c.configuration, c.points), c.survivors);
    }
}

// Compares representations, not values: -0.0 differs from 0.0, and a NaN equals a NaN with the
// same bits. memcpy is the well-defined way to read a double's bits.
bool SameBits(double a, double b) {
    uint64_t bits_a = 0;
    uint64_t bits_b = 0;
    std::memcpy(&bits_a, &a, sizeof a);
    std::memcpy(&bits_b, &b, sizeof b);
    return bits_a == bits_b;
}

// Covers the same fields P fills in. A field added to RawPoint goes unnoticed until it is given a
// distinct value in P and compared here. Floating-point fields go through SameBits because the
// filters should move points, not recompute them.
void ExpectSamePoint(const RawPoint& a, const RawPoint& b) {
    EXPECT_TRUE(SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z));
    EXPECT_TRUE(SameBits(a.intensity, b.intensity) && SameBits(a.distance, b.distance));
    EXPECT_TRUE(SameBits(a.real_a, b.real_a) && SameBits(a.real_b, b.real_b) && SameBits(a.apd_temp, b.apd_temp));
    EXPECT_EQ(a.int_a, b.int_a);
    EXPECT_EQ(a.int_b, b.int_b);
    EXPECT_EQ(a.uint_a, b.uint_a);
    EXPECT_EQ(a.uint_b, b.uint_b);
    EXPECT_EQ(a.uint_c, b.uint_c);
    EXPECT_EQ(a.uint_d, b.uint_d);
    EXPECT_EQ(a.uint_e, b.uint_e);
    EXPECT_EQ(a.pulse_code_interval, b.pulse_code_interval);
}

TEST(PointFilters, ProcessKeepsEveryFieldOfTheSurvivors) {
    std::vector<RawPoint> points;
    for (uint32_t i = 0; i < 40; ++i) {
        // Pairs 0.1 m apart, 3 m between pairs, every fifth one dim.
        const uint32_t pair = i / 2;
        // For i = 7 the pair is 3, so x is 9 + 0.1 - 40 = -30.9. Pairs start at negative x and end
        // at positive x, so the voxel filter works on both sides of zero.
        const double x = 3.0 * pair + 0.1 * (i % 2) - 40.0;
        points.push_back(P(i, x, -0.5 * pair, 1.0 + 0.01 * i, i % 5 == 4 ? 1.0 : 200.0 + i));
    }
    struct Case {
        std::string configuration;
        Ids survivors;
    };
    // In the second row intensity leaves 32 points, stride 16 and voxel 12. Ids 17, 20 and 37 are
    // then about 6 m from their nearest neighbour, beyond the 3.5 m radius, which leaves nine. In
    // the third row a pair survives only whole: id 4 is dim, so id 5 loses its one neighbour and
    // goes too.
    const std::vector<Case> cases = {
        {"stride = 2", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}},
        {"intensity_min = 100\nstride = 2\nvoxel_size = 6\nisolated_radius = 3.5\nisolated_min_neighbors = 1",
         {0, 2, 5, 10, 12, 25, 27, 30, 32}},
        {"intensity_min = 100\nisolated_radius = 0.2\nisolated_min_neighbors = 1",
         {0, 1, 2, 3, 6, 7, 10, 11, 12, 13, 16, 17, 20, 21, 22, 23, 26, 27, 30, 31, 32, 33, 36, 37}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configuration);
        RawPointCloud cloud;
        // Height starts out wrong and width holds the unfiltered count, so both must be rewritten,
        // while the reserved value, stamp and label below must come through unchanged.
        cloud.height = 0;
        cloud.width = 40;
        cloud.reserved = 7;
        cloud.stamp = 1767225600123456789ULL;
        cloud.label = "KL32";
        cloud.points = points;
        Make(c.configuration)->Process(cloud);
        EXPECT_EQ(cloud.width, c.survivors.size());
        EXPECT_EQ(cloud.height, 1U);
        EXPECT_EQ(cloud.reserved, 7);
        EXPECT_EQ(cloud.stamp, 1767225600123456789ULL);
        EXPECT_EQ(cloud.label, "KL32");
        // Fatal on purpose: the loop indexes cloud.points by survivor number and would run past
        // the end of a shorter cloud.
        ASSERT_EQ(cloud.points.size(), c.survivors.size());
        for (std::size_t k = 0; k < c.survivors.size(); ++k) {
            SCOPED_TRACE(k);
            // An id is also its point's index in the input, so the survivor can be compared with
            // the point it came from.
            ExpectSamePoint(cloud.points[k], points[c.survivors[k]]);
        }
    }

    // No filters: the cloud is not touched at all, width and height included.
    RawPointCloud cloud;
    // A width of 3 disagrees with the 40 points, so a Process that recomputed it without a filter
    // would be caught.
    cloud.width = 3;
    cloud.points = points;
    Make("model = any # nothing else")->Process(cloud);
    EXPECT_EQ(cloud.width, 3U);
    EXPECT_EQ(cloud.height, 0U);
    ASSERT_EQ(cloud.points.size(), points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        ExpectSamePoint(cloud.points[k], points[k]);
    }
}

// Random clouds with clumps, points on cell boundaries and negative
// coordinates, against filters written the slow and obvious way.
std::vector<RawPoint> RandomCloud(uint32_t seed, std::size_t n, double step) {
    // The fixed seed repeats the cloud from run to run. The standard fixes the engine's numbers
    // but not how the distributions use them, so another library may give other points; expected
    // results are therefore computed from the cloud and not written down.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> wide(-6.0, 6.0);
    std::normal_distribution<double> clump(0.0, 0.15);
    std::uniform_int_distribution<int> grid(-20, 20);
    std::vector<RawPoint> points;
    double cx = 0, cy = 0, cz = 0;
    for (uint32_t i = 0; i < n; ++i) {
        double x, y, z;
        const uint32_t phase = i % 8;
        // Points come in groups of eight: the first six scatter around one centre and the last two
        // go on the lattice. Phase 0 falls on i = 0, so a centre is drawn before the first use.
        if (phase == 0) {  // a new clump
            cx = wide(rng);
            cy = wide(rng);
            cz = wide(rng);
        }
        if (phase < 6) {
            x = cx + clump(rng), y = cy + clump(rng), z = cz + clump(rng);
        } else {  // on the lattice of the cell size
            // With a step of 0.25 these are exact multiples from -5 to 5, so they lie right on
            // voxel faces, and lattice neighbours are exactly one step apart.
            x = grid(rng) * step, y = grid(rng) * step, z = grid(rng) * step;
        }
        points.push_back(P(i, x, y, z));
    }
    return points;
}

// The isolated-point rule written the slow and obvious way.
Ids IsolatedByBruteForce(const std::vector<RawPoint>& points, double r, uint64_t k) {
    // Compares all pairs, which is affordable for the few thousand points used here. It compares
    // squared distances, so r must be neither so large nor so small that r * r overflows or
    // vanishes; the radii passed in run from 1e-9 to 1.
    Ids kept;
    for (const RawPoint& p : points) {
        uint64_t count = 0;
        for (const RawPoint& q : points) {
            const double dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
            // Compares addresses and not coordinates, so a point skips itself but still counts a
            // duplicate at the same place.
            if (&q != &p && dx * dx + dy * dy + dz * dz <= r * r) {
                ++count;
            }
        }
        if (count >= k) {
            kept.push_back(p.uint_e);
        }
    }
    return kept;
}

TEST(PointFilters, VoxelAndIsolatedAgreeWithBruteForce) {
    for (const uint32_t seed : {1U, 2U, 3U}) {
        SCOPED_TRACE(seed);
        const double size = 0.25;
        // The lattice step equals both the voxel size and the search radius, which puts many
        // points exactly on a limit of each filter.
        const std::vector<RawPoint> points = RandomCloud(seed, 2000, size);

        Ids voxel_expected;
        std::set<std::tuple<double, double, double>> seen;
        for (const RawPoint& p : points) {
            // insert reports true only for a voxel not yet in the set, so the first point of each
            // voxel is kept. The indices stay doubles, with no conversion to an integer.
            if (seen.insert({std::floor(p.x / size), std::floor(p.y / size), std::floor(p.z / size)}).second) {
                voxel_expected.push_back(p.uint_e);
            }
        }
        EXPECT_EQ(Survivors("voxel_size = 0.25", points), voxel_expected);

        for (const uint64_t k : {1U, 3U}) {
            SCOPED_TRACE(k);
            const Ids isolated_expected = IsolatedByBruteForce(points, size, k);
            // These two guard the comparison itself: a cloud where nearly nothing or everything
            // survives would say little about the search.
            ASSERT_GT(isolated_expected.size(), 100U);
            ASSERT_LT(isolated_expected.size(), points.size());
            EXPECT_EQ(Survivors("isolated_radius = 0.25\nisolated_min_neighbors = " + std::to_string(k), points),
                      isolated_expected);
        }
    }
}

// Calls the filter directly instead of through a configuration, so that work can collect the
// comparison counts. points is taken by value because FilterIsolated removes points in place and
// callers reuse their cloud.
Ids IsolatedSurvivors(std::vector<RawPoint> points, double r, uint64_t k, devlib::IsolationWork* work = nullptr) {
    devlib::FilterIsolated(points, r, k, work);
    Ids ids;
    for (const RawPoint& p : points) {
        ids.push_back(p.uint_e);
    }
    return ids;
}

// Clouds built to trip up a grid search: pairs of clumps just within and
// just beyond the radius across cell corners, duplicates, a radius tiny
// against the spread of the cloud, and coordinates far from the origin.
TEST(PointFilters, IsolatedAgreesWithBruteForceOnHardClouds) {
    struct Case {
        const char* name;
        double radius;
        std::vector<RawPoint> points;
    };
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Case> cases;
    {
        Case c{"clumps across cell corners, just within and beyond the radius", 1.0, {}};
        for (uint32_t i = 0; c.points.size() < 3000; ++i) {
            const double x = 7.0 * (i % 11), y = 5.0 * (i % 7), z = 3.0 * (i % 5);
            // The same offset on three axes gives a distance of sqrt(3) times that offset, so
            // dividing by sqrt(3) puts the partner at 1 - 1e-9 for even i and 1 + 1e-9 for odd i,
            // on either side of the radius 1.
            const double apart = (i % 2 == 0 ? 1.0 - 1e-9 : 1.0 + 1e-9) / std::sqrt(3.0);
            // Puts one to four duplicates at each end, so the neighbour count changes from clump
            // to clump. The positions repeat after 11 * 7 * 5 = 385 steps, an odd number, so a
            // place visited twice gets partners both within and beyond the radius.
            for (int j = 0; j < 1 + static_cast<int>(i % 4); ++j) {
                c.points.push_back(P(static_cast<uint32_t>(c.points.size()), x, y, z));
                c.points.push_back(P(static_cast<uint32_t>(c.points.size()), x + apart, y + apart, z + apart));
            }
            c.points.push_back(P(static_cast<uint32_t>(c.points.size()), x + unit(rng), y + unit(rng), z));
        }
        cases.push_back(std::move(c));
    }
    {
        // Over 2^40 cells of this radius across: the cells follow the
        // points instead of a quotient.
        Case c{"a radius tiny against the cloud", 1e-9, {}};
        while (c.points.size() < 3000) {
            const double x = 2000.0 * unit(rng) - 1000.0, y = 2000.0 * unit(rng) - 1000.0, z = 10.0 * unit(rng);
            for (int j = 0; j < 3; ++j) {
                // The shift is at most half the radius on an axis, so two of the three points
                // differ by up to 1e-9 on x and on y together, and their distance can fall on
                // either side of the radius.
                const double d = 1e-9 * (unit(rng) - 0.5);
                c.points.push_back(P(static_cast<uint32_t>(c.points.size()), x + d, y - d, z + (j == 2 ? d : 0.0)));
            }
        }
        cases.push_back(std::move(c));
    }
    {
        Case c{"far from the origin, and points at both ends of the range", 0.25, {}};
        while (c.points.size() < 3000) {
            // Near 1e15 neighbouring doubles are 0.125 apart, so x is rounded to that step and
            // many points differ by exactly the radius, 0.25.
            c.points.push_back(
                P(static_cast<uint32_t>(c.points.size()), 1e15 + 4.0 * unit(rng), 3.0 * unit(rng), -1e12 + unit(rng)));
        }
        // The difference between the two ends exceeds the largest double and becomes infinite,
        // which must count as too far. The last two points share an end, 0.1 apart, and must still
        // find each other.
        c.points.push_back(P(3000, -1.7e308, 0, 0));
        c.points.push_back(P(3001, 1.7e308, 0, 0));
        c.points.push_back(P(3002, 1.7e308, 0, 0.1));
        cases.push_back(std::move(c));
    }
    {
        Case c{"a dense knot in a sparse ring", 0.3, {}};
        // Successive points are about 0.1 m apart along the circle, and 1,500 steps of 0.01 rad
        // wind round it more than twice.
        for (uint32_t i = 0; i < 1500; ++i) {
            const double a = 0.01 * i;
            c.points.push_back(P(i, 10.0 * std::cos(a), 10.0 * std::sin(a), 0.02 * (i % 13)));
        }
        while (c.points.size() < 3000) {
            // The knot is a square of 0.1 m with a diagonal of about 0.14 m, so every pair in it
            // lies within the radius of 0.3.
            c.points.push_back(P(static_cast<uint32_t>(c.points.size()), 0.1 * unit(rng), 0.1 * unit(rng), 0.0));
        }
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint64_t k : {1U, 2U, 5U, 40U}) {
            SCOPED_TRACE(k);
            const Ids expected = IsolatedByBruteForce(c.points, c.radius, k);
            EXPECT_EQ(IsolatedSurvivors(c.points, c.radius, k), expected);
        }
    }
}

// The work of the isolated-point search counted, not timed: clouds on which
// a search that compares each point with its neighbouring cells point by
// point does work quadratic in the points, or the points times the
// neighbour minimum.
TEST(PointFilters, IsolatedWorkStaysLinearInThePoints) {
    struct Case {
        const char* name;
        double radius;
        uint64_t k;
        std::vector<RawPoint> points;
        // Checked along with the work, so a search cannot pass by stopping early with a wrong
        // result.
        std::size_t kept;
    };
    std::vector<Case> cases;
    {
        Case c{"two clumps in one radius-wide cell, too far apart, the far one first", 1.0, 1, {}, 20000};
        for (uint32_t i = 0; i < 20000; ++i) {
            // The clumps are 0.989 * sqrt(3), about 1.71 m, apart, so neither helps the other;
            // each point is kept for the 9,999 duplicates at its own place. A scan of the cell in
            // input order would pass 10,000 far points before finding a near one for the second
            // clump.
            const double at = i < 10000 ? 0.99 : 0.001;
            c.points.push_back(P(i, at, at, at));
        }
        cases.push_back(std::move(c));
    }
    {
        // A sensor's rings of points: no two within a micrometre.
        Case c{"a radius tiny against the cloud", 1e-6, 1, {}, 0};
        for (uint32_t i = 0; i < 20000; ++i) {
            const double a = 2.0 * 3.14159265358979323846 * (i % 2000) / 2000.0;
            const uint32_t ring = i / 2000;
            // Ten rings from 5 to 14 m with 2,000 points each. Even on the smallest, neighbours
            // are about 16 mm apart, so nothing has company within the radius and none is kept.
            const double range = 5.0 + ring;
            c.points.push_back(P(i, range * std::cos(a), range * std::sin(a), 0.001 * (i % 7)));
        }
        cases.push_back(std::move(c));
    }
    {
        Case c{"a frame within a radius, asked for the most neighbours allowed", 1000.0, 1000, {}, 28800};
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> spread(-100.0, 100.0);
        for (uint32_t i = 0; i < 28800; ++i) {
            // The box is 200 by 200 by 20 m with a diagonal of about 284 m, well inside the
            // radius, so all 28,800 points have more than the 1,000 neighbours asked for.
            c.points.push_back(P(i, spread(rng), spread(rng), spread(rng) / 10.0));
        }
        cases.push_back(std::move(c));
    }
    {
        // Exact steps of 1/16 m: each point but the two ends has two within reach.
        Case c{"a line of points far from the origin", 0.1, 2, {}, 19998};
        for (uint32_t i = 0; i < 20000; ++i) {
            // At 1e12 doubles are 2^-13 apart, so steps of 0.0625 are exact. The radius of 0.1
            // reaches one step but not two, which leaves the ends with a single neighbour.
            c.points.push_back(P(i, 1e12 + 0.0625 * i, -1e11, 3.0));
        }
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh counter for each case, so no work is carried over from the previous one.
        devlib::IsolationWork work;
        EXPECT_EQ(IsolatedSurvivors(c.points, c.radius, c.k, &work).size(), c.kept);
        // Allows 64 comparisons a point whatever the cloud: 1,280,000 for 20,000 points, where
        // trying every ordered pair would take about 400 million.
        EXPECT_LE(work.point_tests + work.box_tests, 64 * c.points.size())
            << work.point_tests << " point and " << work.box_tests << " box comparisons";
    }
}

// Runs both grid filters on a full-size cloud under a generous time limit. The size bounds only
// show that each filter kept and dropped a plausible share; exact results are checked on the
// smaller clouds above.
TEST(PointFilters, FullFramesFinishWithoutQuadraticCost) {
    // 262,144 points of a scan: 128 rings of 2048, as a sensor near the
    // ground sees them, plus a dense knot of 20,000 points at one spot.
    std::vector<RawPoint> points;
    const uint32_t rings = 128;
    // The integer division gives 156, so each ring has 1,892 columns and the rings together
    // 242,176 points.
    const uint32_t columns = 2048 - 20000 / 128;
    for (uint32_t r = 0; r < rings; ++r) {
        const double range = 2.0 + 0.35 * r;
        for (uint32_t c = 0; c < columns; ++c) {
            const double a = 2.0 * 3.14159265358979323846 * c / columns;
            points.push_back(P(r * columns + c, range * std::cos(a), range * std::sin(a), -1.5 + 0.002 * c));
        }
    }
    // Fills up to the full size with 19,968 copies of one point, slightly under the round figure
    // because of the division above.
    while (points.size() < 262144) {
        points.push_back(P(static_cast<uint32_t>(points.size()), 1.0, 1.0, 1.0));
    }
    ASSERT_EQ(points.size(), 262144U);

    // A steady clock is unaffected by changes to the system time. The interval covers both filter
    // runs, including the cloud copies made in Survivors.
    const auto begin = std::chrono::steady_clock::now();
    const Ids voxel = Survivors("voxel_size = 0.1", points);
    const Ids isolated = Survivors("isolated_radius = 0.05\nisolated_min_neighbors = 2", points);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GT(voxel.size(), 10000U);
    EXPECT_LT(voxel.size(), points.size());
    // Near the sensor the columns are closer than 5 cm, far out they are not.
    EXPECT_GT(isolated.size(), 20000U);
    // Columns on a ring are 2 * pi * range / 1892 apart, about 0.7 cm at 2 m and 15 cm at 46 m,
    // and pass 5 cm near 15 m. The outer rings must therefore go, while the lower bound of 20,000
    // is more than the knot alone can supply, so some ring points must stay.
    EXPECT_LT(isolated.size(), points.size() - 10000);
    // A pairwise search takes minutes here; the grid, well under a second.
    EXPECT_LT(seconds, 20.0);
}

}  // namespace
}  // namespace kalvix
