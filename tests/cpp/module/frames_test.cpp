// Releasable storage, the point cloud's answers and the frame conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "frames/device_info.h"
#include "frames/frame.h"
#include "frames/point_cloud.h"
#include "frames/recycler.h"

using namespace KalvixPython;

namespace {

// Counts live instances, so a double destruction or a leak shows.
struct Tracked {
    static int alive;
    Tracked() { ++alive; }
    Tracked(const Tracked&) { ++alive; }
    Tracked(Tracked&&) noexcept { ++alive; }
    ~Tracked() { --alive; }
};
int Tracked::alive = 0;

TEST(Releasable, ReleaseDestroysOnceAndCopiesOfReleasedAreReleased) {
    {
        Releasable<Tracked> a{Tracked{}};
        EXPECT_EQ(Tracked::alive, 1);
        Releasable<Tracked> copy(a);
        EXPECT_EQ(Tracked::alive, 2);
        a.release();
        a.release();
        EXPECT_EQ(Tracked::alive, 1);
        EXPECT_THROW(a.assert_not_released(), std::runtime_error);
        Releasable<Tracked> copyOfReleased(a);
        EXPECT_FALSE(copyOfReleased.alive());
        Releasable<Tracked> moved(std::move(a));
        EXPECT_FALSE(moved.alive());
        EXPECT_EQ(Tracked::alive, 1);
        copy.assert_not_released();
    }
    EXPECT_EQ(Tracked::alive, 0);
    try {
        Releasable<Tracked> r{Tracked{}};
        r.release();
        r.value();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Instance have been released");
    }
}

TEST(PointCloud, EmptyCloudAndFirstPointValues) {
    ReleasablePointCloud empty;
    EXPECT_EQ(empty.height(), 0U);
    EXPECT_EQ(empty.width(), 0U);
    EXPECT_EQ(empty.stamp(), 0U);
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(empty.apd_temp(), 0.0F);
    EXPECT_EQ(empty.pulse_code_interval(), 0);
    EXPECT_EQ(empty.value().label, "KalvixTP");

    kalvix::RawPointCloud record;
    record.stamp = uint64_t{1} << 63;
    record.points.resize(2);
    record.points[0].apd_temp = 36.6;
    record.points[0].pulse_code_interval = -1;
    record.points[1].apd_temp = 99;
    record.points[1].pulse_code_interval = 5;
    ReleasablePointCloud cloud(record);
    EXPECT_EQ(cloud.stamp(), uint64_t{9223372036854775808ULL});
    EXPECT_EQ(static_cast<double>(cloud.apd_temp()), 36.599998474121094);
    EXPECT_EQ(cloud.pulse_code_interval(), -1);
    EXPECT_FALSE(cloud.is_empty());

    kalvix::RawPointCloud noPoints;
    noPoints.height = 32;
    noPoints.width = 1000;
    EXPECT_TRUE(ReleasablePointCloud(noPoints).is_empty());
}

TEST(PointCloud, MoveTakesThePointsOverWithoutCopying) {
    kalvix::RawPointCloud record;
    record.label = "a label well beyond fifteen characters";
    record.points.resize(1000);
    const kalvix::RawPoint* block = record.points.data();
    ReleasablePointCloud source(std::move(record));
    ReleasablePointCloud target(std::move(source));
    EXPECT_EQ(target.value().points.data(), block);
    // The moved-from cloud's state is what this test checks.
    // NOLINTBEGIN(bugprone-use-after-move)
    EXPECT_TRUE(source.alive());
    EXPECT_TRUE(source.value().points.empty());
    EXPECT_TRUE(source.value().label.empty());
    // NOLINTEND(bugprone-use-after-move)
}

TEST(PointCloud, EveryAccessorRefusesAReleasedCloud) {
    ReleasablePointCloud cloud;
    cloud.release();
    EXPECT_THROW(cloud.height(), std::runtime_error);
    EXPECT_THROW(cloud.width(), std::runtime_error);
    EXPECT_THROW(cloud.stamp(), std::runtime_error);
    EXPECT_THROW(cloud.is_empty(), std::runtime_error);
    EXPECT_THROW(cloud.apd_temp(), std::runtime_error);
    EXPECT_THROW(cloud.pulse_code_interval(), std::runtime_error);
    EXPECT_THROW(ToFrame<PointXYZ>(cloud), std::runtime_error);
}

TEST(DeviceInfo, PrivateDataRangeComesBeforeTheReleasedTest) {
    kalvix::RawDeviceInfo record;
    record.private_data[0] = 1;
    record.private_data[1023] = 255;
    ReleasableDeviceInfo info(record);
    EXPECT_EQ(info.private_data(0), 1);
    EXPECT_EQ(info.private_data(1023), 255);
    EXPECT_EQ(info.private_data(1024), 0);
    EXPECT_EQ(info.private_data(-1), 0);
    info.release();
    EXPECT_EQ(info.private_data(1024), 0);
    EXPECT_EQ(info.private_data(std::numeric_limits<int32_t>::min()), 0);
    EXPECT_THROW(info.private_data(5), std::runtime_error);
    EXPECT_THROW(info.header(), std::runtime_error);
    ReleasableDeviceInfo copy(info);
    EXPECT_FALSE(copy.alive());
}

TEST(Frame, ConversionMapsEveryFieldAndNarrowsOnlyTheSinglePrecisionOnes) {
    kalvix::RawPointCloud record;
    record.height = 2;
    record.width = 3;
    record.points.resize(6);
    auto& p = record.points[0];
    p.x = 0.1;
    p.y = std::numeric_limits<double>::denorm_min();
    uint64_t payloadNan = 0x7FF8000000000123ULL;
    std::memcpy(&p.z, &payloadNan, sizeof payloadNan);
    p.intensity = 0.1;
    p.distance = 1e39;
    p.int_a = -5;
    p.real_a = -1e39;
    p.real_b = std::numeric_limits<double>::quiet_NaN();
    p.int_b = 2;
    p.uint_a = 4294967295U;
    p.uint_b = 1;
    p.uint_c = 2;
    p.uint_d = 3;
    p.uint_e = 4;
    for (int i = 1; i < 6; ++i) {
        record.points[i].x = i;
    }
    ReleasablePointCloud cloud(record);

    auto all = ToFrame<PointXYZALL>(cloud);
    EXPECT_EQ(all.width, 6U);
    EXPECT_EQ(all.height, 1U);
    const auto& q = all.at(0);
    EXPECT_EQ(q.x, 0.1);
    EXPECT_EQ(q.y, std::numeric_limits<double>::denorm_min());
    uint64_t bits = 0;
    std::memcpy(&bits, &q.z, sizeof bits);
    EXPECT_EQ(bits, payloadNan);
    EXPECT_EQ(q.intensity, 0.10000000149011612);
    EXPECT_EQ(q.distance, std::numeric_limits<double>::infinity());
    EXPECT_EQ(q.int_a, -5.0);
    EXPECT_EQ(q.real_a, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(q.real_b));
    EXPECT_EQ(q.int_b, 2.0);
    EXPECT_EQ(q.uint_a, 4294967295.0);
    EXPECT_EQ(q.uint_e, 4.0);
    for (uint32_t i = 1; i < 6; ++i) {
        EXPECT_EQ(all.at(i).x, i);  // cloud order, one row
    }
    EXPECT_THROW(all.at(6), std::out_of_range);

    auto xyzid = ToFrame<PointXYZID>(cloud);
    EXPECT_EQ(xyzid.at(0).distance, std::numeric_limits<double>::infinity());
    // Two conversions own two blocks.
    EXPECT_NE(ToFrame<PointXYZ>(cloud).data.get(), ToFrame<PointXYZ>(cloud).data.get());
}

// Long enough for the compiler's vectorised loop body, not only its scalar
// tail, with every narrowed field of every record checked against a
// conversion the compiler cannot fold: a run of this suite is built at -O2
// and another at -O3. A cloud of a device's frames, large enough, is
// converted in pieces shared out over the crew.
TEST(Frame, EveryRecordOfALongCloudIsNarrowed) {
    const struct {
        int points;
        bool device_frame;
    } cases[] = {{1031, false}, {70001, true}};
    for (const auto& c : cases) {
        kalvix::RawPointCloud record;
        record.points.resize(c.points);
        for (int i = 0; i < c.points; ++i) {
            kalvix::RawPoint& p = record.points[i];
            p.x = 0.1 * i;
            p.y = -0.3 * i;
            p.z = 1.0 / (i + 3);
            p.intensity = 0.1 * (i + 1);
            p.distance = 0.3 * (i + 1);
            p.real_a = 0.7 * (i + 1);
            p.real_b = 0.9 * (i + 1);
            p.int_a = -i;
            p.int_b = i % 3;
            p.uint_e = 4000000000U + static_cast<uint32_t>(i);
        }
        // Shared out from 1 MiB here, where a device shares out only frames
        // beyond the caches.
        const ReleasablePointCloud cloud(record,
                                         c.device_frame ? std::make_shared<FramePools>(std::size_t{1} << 20) : nullptr);
        const auto narrowed = [](double value) {
            volatile float f = static_cast<float>(value);
            return static_cast<double>(f);
        };
        const auto xyzi = ToFrame<PointXYZI>(cloud);
        const auto xyzid = ToFrame<PointXYZID>(cloud);
        const auto all = ToFrame<PointXYZALL>(cloud);
        const auto xyz = ToFrame<PointXYZ>(cloud);
        int wrong = 0;
        for (uint32_t i = 0; i < static_cast<uint32_t>(c.points); ++i) {
            const kalvix::RawPoint& p = record.points[i];
            const double intensity = narrowed(p.intensity);
            const double distance = narrowed(p.distance);
            wrong += xyz.at(i).x != p.x || xyz.at(i).y != p.y || xyz.at(i).z != p.z;
            wrong += xyzi.at(i).x != p.x || xyzi.at(i).z != p.z || xyzi.at(i).intensity != intensity;
            wrong += xyzid.at(i).z != p.z || xyzid.at(i).intensity != intensity || xyzid.at(i).distance != distance;
            const PointXYZALL& q = all.at(i);
            wrong += q.x != p.x || q.y != p.y || q.z != p.z || q.intensity != intensity || q.distance != distance;
            wrong += q.real_a != narrowed(p.real_a) || q.real_b != narrowed(p.real_b);
            wrong += q.int_a != p.int_a || q.int_b != p.int_b || q.uint_e != p.uint_e || q.uint_a != 0.0;
        }
        EXPECT_EQ(wrong, 0) << c.points;
    }
}

TEST(Frame, DefaultsAndEmptyClouds) {
    PointXYZALL point;
    EXPECT_EQ(point.int_b, 1.0);
    EXPECT_EQ(point.x + point.uint_e + point.real_a, 0.0);
    auto frame = ToFrame<PointXYZI>(ReleasablePointCloud{});
    EXPECT_EQ(frame.width, 0U);
    EXPECT_EQ(frame.height, 1U);
    EXPECT_THROW(frame.at(0), std::out_of_range);
    Frame<PointXYZ> none;
    EXPECT_THROW(none.at(0), std::out_of_range);
}

// A block kept by the recycler is owned by exactly one slot or one taker;
// what has no slot or no room in the bytes kept, or is refused, is freed
// rather than lost or kept twice.
TEST(Recycler, KeepsWhatFitsWithinItsSlotsAndBytesAndFreesTheRest) {
    struct Counted {
        explicit Counted(int v) : value(v) { ++Tracked::alive; }
        ~Counted() { --Tracked::alive; }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        int value;
    };
    const int before = Tracked::alive;
    {
        // Three slots and 6 bytes, a block's bytes being its value.
        Recycler<Counted, 3> recycler(6, [](const Counted& c) noexcept { return static_cast<std::size_t>(c.value); });
        recycler.Give(std::make_unique<Counted>(1));
        recycler.Give(std::make_unique<Counted>(2));
        recycler.Give(std::make_unique<Counted>(4));  // 7 bytes: freed, though a slot is free
        EXPECT_EQ(recycler.kept(), 2U);
        EXPECT_EQ(recycler.kept_bytes(), 3U);
        recycler.Give(std::make_unique<Counted>(3));
        recycler.Give(std::make_unique<Counted>(1));  // no slot left: freed
        EXPECT_EQ(recycler.kept(), 3U);
        EXPECT_EQ(recycler.kept_bytes(), 6U);
        EXPECT_EQ(Tracked::alive - before, 3);
        // Refused blocks are freed on the way to one that fits.
        auto taken = recycler.Take([](const Counted& c) { return c.value == 2; });
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken->value, 2);
        EXPECT_EQ(recycler.kept(), 1U);
        EXPECT_EQ(recycler.kept_bytes(), 3U);
        EXPECT_EQ(Tracked::alive - before, 2);
        auto last = recycler.Take([](const Counted&) { return true; });
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->value, 3);
        EXPECT_EQ(recycler.Take([](const Counted&) { return true; }), nullptr);
        EXPECT_EQ(recycler.kept_bytes(), 0U);
        recycler.Give(std::move(taken));
        EXPECT_EQ(recycler.kept(), 1U);
    }
    EXPECT_EQ(Tracked::alive, before);  // the kept one went with the recycler
}

// A device's copies are written into the storage that earlier copies gave
// back, whatever that storage still held, and storage that no longer suits
// the frames' size goes.
TEST(FramePools, CopiesOverwriteKeptStorageWhateverItHeld) {
    const auto cloud = [](std::size_t n, double mark) {
        std::vector<kalvix::RawPoint> points(n);
        for (std::size_t i = 0; i < n; ++i) {
            points[i].x = mark;
            points[i].y = static_cast<double>(i);
            points[i].pulse_code_interval = static_cast<int32_t>(i);
        }
        return points;
    };
    const auto same = [](const std::vector<kalvix::RawPoint>& a, const std::vector<kalvix::RawPoint>& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
    };
    FramePools pools(std::size_t{1} << 20);  // shares out copies from 1 MiB
    std::vector<kalvix::RawPoint> first = pools.CopyOf(cloud(100, 1));
    const kalvix::RawPoint* storage = first.data();
    pools.Recycle(std::move(first));
    EXPECT_EQ(pools.kept_copies(), 1U);

    // (points, storage reused) in turn: smaller, larger within capacity,
    // beyond capacity, far smaller than what is kept; then copies large
    // enough to be shared out over the crew (and, where the process may run
    // on more than one CPU, to stream past the caches), whose length is no
    // multiple of the streamed stores, into and beyond what the kept
    // storage holds.
    const struct {
        std::size_t points;
        bool reused;
    } steps[] = {{60, true},   {90, true},     {100, true},   {500, false},
                 {100, false}, {45000, false}, {44001, true}, {44999, true}};
    double mark = 2;
    for (const auto& step : steps) {
        const std::vector<kalvix::RawPoint> source = cloud(step.points, mark);
        std::vector<kalvix::RawPoint> copy = pools.CopyOf(source);
        EXPECT_TRUE(same(copy, source)) << step.points;
        EXPECT_EQ(pools.kept_copies(), 0U) << step.points;
        if (step.reused) {
            EXPECT_EQ(copy.data(), storage) << step.points;
        }
        storage = copy.data();
        pools.Recycle(std::move(copy));
        mark += 1;
    }
    EXPECT_TRUE(pools.CopyOf({}).empty());
    pools.Recycle({});  // nothing to keep
    EXPECT_EQ(pools.kept_copies(), 1U);
}

// An array's storage goes back to its device's pools only when the last
// share of it is dropped (numpy views hold shares), and a released cloud's
// points go back too.
TEST(FramePools, ArrayStorageComesBackWithItsLastShareOnly) {
    const auto pools = std::make_shared<FramePools>();
    kalvix::RawPointCloud record;
    record.points.resize(2000);
    for (std::size_t i = 0; i < record.points.size(); ++i) {
        record.points[i].x = static_cast<double>(i);
        record.points[i].intensity = 0.1 * static_cast<double>(i);
    }
    ReleasablePointCloud cloud(record, pools);
    auto frame = ToFrame<PointXYZI>(cloud);
    PointXYZI* const block = frame.data.get();
    std::shared_ptr<PointXYZI[]> view = frame.data;
    frame.data.reset();
    EXPECT_EQ(pools->kept_arrays(), 0U);
    auto second = ToFrame<PointXYZI>(cloud);
    EXPECT_NE(second.data.get(), block);  // still in use by the view
    EXPECT_EQ(view[1999].x, 1999.0);
    view.reset();
    EXPECT_EQ(pools->kept_arrays(), 1U);
    // Smaller records fit the same storage.
    auto third = ToFrame<PointXYZ>(cloud);
    EXPECT_EQ(static_cast<void*>(third.data.get()), static_cast<void*>(block));
    int wrong = 0;
    for (uint32_t i = 0; i < third.width; ++i) {
        wrong += third.at(i).x != record.points[i].x || third.at(i).z != 0.0;
    }
    EXPECT_EQ(wrong, 0);

    EXPECT_EQ(pools->kept_copies(), 0U);
    ReleasablePointCloud moved(std::move(cloud));
    cloud.release();  // NOLINT(bugprone-use-after-move): the emptied source keeps nothing
    EXPECT_EQ(pools->kept_copies(), 0U);
    moved.release();
    EXPECT_EQ(pools->kept_copies(), 1U);
    EXPECT_EQ(pools->CopyOf(record.points).size(), record.points.size());
    EXPECT_EQ(pools->kept_copies(), 0U);
}

}  // namespace
