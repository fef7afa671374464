// Library threads delivering while a consumer captures; meant to run under
// ThreadSanitizer as well as in the plain build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

#include "control/lidar_device.h"
#include "fake_device.h"
#include "frames/frame.h"

using KalvixPython::LidarDevice;

namespace {

constexpr uint64_t kFrames = 3000;

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Library::Get().Reset(); }
    void TearDown() override { fake::Library::Get().Reset(); }
};

// A recording: the producer honours pause requests like a player, so every
// frame arrives, once, in order, and the queue stays near the pause limit.
TEST_F(ConcurrencyTest, RecordingLosesNoFrameWhileCaptured) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    std::atomic<bool> done{false};
    fake::Library::Get().latest->Produce([&dev, &done](fake::FakeDevice& self, const std::atomic<bool>& stop) {
        for (uint64_t i = 1; i <= kFrames && !stop.load(); ++i) {
            self.WaitWhilePaused(stop);
            dev.OnPointCloud(&self, fake::MakeCloud(i, 4));
        }
        done.store(true);  // before the end is reported, which lets the reader stop
        kalvix::RawExceptionInfo end;
        end.code = kalvix::kExceptionEndOfRecording;
        dev.OnException(&self, end);
    });
    std::vector<uint64_t> stamps;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!dev.eof() && std::chrono::steady_clock::now() < deadline) {
        auto cloud = dev.capture();
        if (!cloud.is_empty()) {
            stamps.push_back(cloud.stamp());
            ASSERT_EQ(cloud.value().points.size(), 4U);
        }
    }
    ASSERT_TRUE(done.load());
    ASSERT_EQ(stamps.size(), kFrames);
    for (uint64_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(stamps[i], i + 1);
    }
}

// A live source that outruns its reader: frames come out in order, the
// newest survive, and at most 3 wait once the reader stops.
TEST_F(ConcurrencyTest, LiveQueueStaysBoundedAndOrdered) {
    LidarDevice dev;
    dev.create("1.2.3.4", "", 0, 0, 0);
    std::atomic<bool> done{false};
    fake::Library::Get().latest->Produce([&dev, &done](fake::FakeDevice& self, const std::atomic<bool>& stop) {
        for (uint64_t i = 1; i <= kFrames && !stop.load(); ++i) {
            dev.OnPointCloud(&self, fake::MakeCloud(i, 4));
        }
        done.store(true);
    });
    uint64_t last = 0;
    while (!done.load()) {
        auto cloud = dev.capture();
        if (!cloud.is_empty()) {
            ASSERT_GT(cloud.stamp(), last);
            last = cloud.stamp();
        }
    }
    std::vector<uint64_t> left;
    for (;;) {
        auto cloud = dev.capture();
        if (cloud.is_empty()) {
            break;
        }
        left.push_back(cloud.stamp());
    }
    ASSERT_LE(left.size(), 3U);
    if (!left.empty()) {
        EXPECT_EQ(left.back(), kFrames);
    }
}

// Replacing the device while the previous one still delivers, and reading
// device information and counts while they change.
TEST_F(ConcurrencyTest, CreateWhileThePreviousDeviceDelivers) {
    LidarDevice dev;
    fake::Library::Get().script.total_frames = 5;
    for (int round = 0; round < 20; ++round) {
        dev.create(round % 2 ? "1.2.3.4" : "a.pcap", "", 0, 0, 0);
        fake::Library::Get().latest->Produce([&dev, round](fake::FakeDevice& self, const std::atomic<bool>& stop) {
            kalvix::RawDeviceInfo info;
            info.number = static_cast<uint32_t>(round);
            for (uint64_t i = 0; !stop.load(); ++i) {
                dev.OnPointCloud(&self, fake::MakeCloud(i));
                dev.OnDeviceInfo(&self, info);
                dev.OnNotify(&self, kalvix::kNotifyFrameCountReady);
                std::this_thread::yield();
            }
        });
        for (int i = 0; i < 50; ++i) {
            dev.capture();
            dev.device_info();
            dev.eof();
            dev.get_total_frames();
        }
    }
}

// Frame storage goes round between the library thread, which copies frames
// in, and the consumer, which drops clouds and arrays, some of them later
// than others: every frame and every array holds its own points only, at
// every size the frames change to, and storage is used again.
TEST_F(ConcurrencyTest, RecycledStorageCarriesOnlyItsOwnFrame) {
    LidarDevice dev;
    dev.create("a.pcap", "", 0, 0, 0);
    constexpr uint64_t kRounds = 600;
    const std::size_t sizes[] = {700, 300, 650, 64, 700, 2000};
    std::atomic<bool> done{false};
    fake::Library::Get().latest->Produce([&](fake::FakeDevice& self, const std::atomic<bool>& stop) {
        for (uint64_t i = 1; i <= kRounds && !stop.load(); ++i) {
            self.WaitWhilePaused(stop);  // a recording: every frame arrives
            dev.OnPointCloud(&self, fake::MakeCloud(i, sizes[i % 6]));
        }
        done.store(true);
    });
    std::deque<KalvixPython::Frame<KalvixPython::PointXYZ>> held;  // arrays kept a few frames longer
    std::set<const void*> storage;
    uint64_t reused = 0;  // clouds and arrays written into storage seen before
    uint64_t frames = 0;
    int wrong = 0;
    const auto check = [&](const KalvixPython::ReleasablePointCloud& cloud) {
        const auto& points = cloud.value().points;
        const double mark = static_cast<double>(cloud.stamp());
        wrong += points.size() != sizes[cloud.stamp() % 6];
        for (std::size_t i = 0; i < points.size(); ++i) {
            wrong += points[i].x != mark || points[i].y != static_cast<double>(i);
        }
        auto array = KalvixPython::ToFrame<KalvixPython::PointXYZ>(cloud);
        reused += storage.insert(points.data()).second ? 0 : 1;
        reused += storage.insert(array.data.get()).second ? 0 : 1;
        held.push_back(std::move(array));
        if (held.size() > 3) {
            const auto& oldest = held.front();
            const double its = oldest.at(0).x;
            for (uint32_t i = 0; i < oldest.width; ++i) {
                wrong += oldest.data[i].x != its || oldest.data[i].y != static_cast<double>(i);
            }
            held.pop_front();
        }
        ++frames;
    };
    for (bool last_pass = false;;) {
        const bool finished = done.load();  // before the poll: an empty one then means none is left
        auto cloud = dev.capture();
        if (!cloud.is_empty()) {
            check(cloud);
            if (frames % 2 == 0) {
                cloud.release();  // the other half go when dropped
            }
        } else if (last_pass) {
            break;
        } else {
            last_pass = finished;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(frames, kRounds);
    // How much is reused depends on how far the queue fills meanwhile (the
    // pools keep four of each); that it is, and what it holds, does not.
    EXPECT_GT(reused, 0U);
}

}  // namespace
