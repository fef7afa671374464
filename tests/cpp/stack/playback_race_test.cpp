// The module's LidarDevice over our own device library, with the player held
// at a chosen point while Python's side acts: a frame or an end of the
// recording that the player chose before a seek, and handed over after it,
// never reaches a capture; a new algorithm configuration never waits for the
// filters running on a frame.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "control/lidar_device.h"
#include "devicelib/core/test_hook.h"
#include "support/recordings.h"

namespace {

using namespace support;
using kalvix::devlib::HookPoint;
using KalvixPython::LidarDevice;

// Holds the first thread that reaches `point` until Release; every later
// arrival passes. Counts the arrivals at `after`.
class Stall {
public:
    explicit Stall(HookPoint point, HookPoint after = HookPoint::EndReported) : point_(point), after_(after) {
        kalvix::devlib::SetTestHook([this](HookPoint reached, const kalvix::ILidarDevice*) {
            if (reached == point_) {
                Hold();
            } else if (reached == after_) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++after_count_;
                changed_.notify_all();
            }
        });
    }
    ~Stall() {
        Release();
        kalvix::devlib::SetTestHook(nullptr);
    }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [this] { return held_; });
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    bool WaitForAfter(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [&] { return after_count_ >= count; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    void Hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_) {
            return;
        }
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    const HookPoint point_;
    const HookPoint after_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::size_t after_count_ = 0;
};

// The first frame a capture returns, polling as Python does; 0 if none comes.
uint32_t FirstCaptured(LidarDevice& dev) {
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < until) {
        KalvixPython::ReleasablePointCloud cloud = dev.capture();
        if (!cloud.is_empty()) {
            return CounterOf(cloud.stamp());
        }
    }
    return 0;
}

class PlaybackRace : public ::testing::Test {
protected:
    void Open(int frames) {
        path_ = dir_.File("race.pcap");
        WriteSimple(path_, frames, 20, 10 * kMs);  // frame i has counter i + 1
        dev_.create(path_, "", 0, 0, 0);
        ASSERT_TRUE(dev_.parse_pcap());
        dev_.set_play_rate(0.0F);
    }

    ScratchDir dir_;
    std::string path_;
    LidarDevice dev_;
};

TEST_F(PlaybackRace, AFrameChosenBeforeASeekIsNeverCaptured) {
    Open(10);
    Stall stall(HookPoint::FrameChosen);
    ASSERT_TRUE(dev_.start());
    ASSERT_TRUE(stall.WaitUntilHeld());  // frame 0 chosen, its callback not yet made
    dev_.seek(7);
    stall.Release();
    EXPECT_EQ(FirstCaptured(dev_), 8U);
}

TEST_F(PlaybackRace, AnEndChosenBeforeASeekDoesNotEndPlayback) {
    Open(5);
    Stall stall(HookPoint::EndChosen);
    ASSERT_TRUE(dev_.start());
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    while (!stall.Held() && std::chrono::steady_clock::now() < until) {
        dev_.capture();  // plays the recording to its end
    }
    ASSERT_TRUE(stall.WaitUntilHeld());  // the end chosen, its report not yet made
    dev_.seek(2);
    stall.Release();
    ASSERT_TRUE(stall.WaitForAfter(1));  // the stale end was reported
    EXPECT_EQ(FirstCaptured(dev_), 3U) << "playback did not resume after the seek";
    for (uint32_t counter = 4; counter <= 5; ++counter) {
        EXPECT_FALSE(dev_.eof());
        EXPECT_EQ(FirstCaptured(dev_), counter);
    }
    ASSERT_TRUE(Eventually([&] { return dev_.capture().is_empty() && dev_.eof(); }));
}

// The frame in the filters keeps the configuration it started with, though
// parse_algo_config destroyed the algorithm object meanwhile; the next frame
// gets the new one.
TEST_F(PlaybackRace, AnAlgorithmSwapNeverWaitsForTheFiltersAtWork) {
    Open(4);  // 20 points a frame
    ASSERT_TRUE(dev_.parse_algo_config("stride = 2"));
    Stall stall(HookPoint::Filtering);
    ASSERT_TRUE(dev_.start());
    ASSERT_TRUE(stall.WaitUntilHeld());  // frame 0 in the filters
    auto swapped = std::async(std::launch::async, [this] { return dev_.parse_algo_config("stride = 3"); });
    const bool prompt = swapped.wait_for(kTimeout) == std::future_status::ready;
    stall.Release();
    ASSERT_TRUE(prompt) << "parse_algo_config waited for the filters of a frame";
    EXPECT_TRUE(swapped.get());
    std::vector<std::size_t> points;
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    while (points.size() < 2 && std::chrono::steady_clock::now() < until) {
        KalvixPython::ReleasablePointCloud cloud = dev_.capture();
        if (!cloud.is_empty()) {
            points.push_back(cloud.value().points.size());
        }
    }
    EXPECT_EQ(points, (std::vector<std::size_t>{10, 7}));
}

}  // namespace
