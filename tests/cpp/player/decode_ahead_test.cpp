// The player's decode workers: whatever their number, the observer sees the
// same frames, device information and counters in the same order as when
// the player thread decodes alone; a seek, a stop or a failure while a
// worker decodes leaves playback as it would without workers; settings
// changed while frames are decoded ahead apply to every frame handed out
// after the change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicelib/core/test_hook.h"
#include "devicelib/player/recording_device.h"
#include "support/recordings.h"

namespace {

using namespace support;
using kalvix::devlib::HookPoint;
using kalvix::devlib::RecordingDevice;
using kalvix::devlib::SourceFilter;

constexpr int kFrames = 16;

// Frames 1..kFrames of uneven sizes, with device information between them,
// one frame with a packet missing and one without its last datagram.
void WriteMixed(const std::string& path) {
    RecordingWriter w(path);
    for (int i = 0; i < kFrames; ++i) {
        const uint64_t t = kStart + static_cast<uint64_t>(i) * 20 * kMs;
        if (i % 4 == 1) {
            w.DeviceInfo(static_cast<uint32_t>(i), t);
        }
        FrameSpec f;
        f.counter = static_cast<uint32_t>(i + 1);
        f.points = 40 + 97 * (i % 5);
        f.time_ns = t + kMs;
        if (i == 6) {
            f.drop_packets = {1};
        }
        f.last_flag = i != 9;
        w.Frame(f);
    }
    w.Close();
}

// Holds (or fails) the n-th decode of a given device, counting from 1;
// every other passes.
class DecodeHook {
public:
    enum class Action { Hold, Throw };

    DecodeHook(const kalvix::ILidarDevice* device, int nth, Action action)
        : device_(device), nth_(nth), action_(action) {
        kalvix::devlib::SetTestHook([this](HookPoint point, const kalvix::ILidarDevice* reached) {
            if (point != HookPoint::Decoding || reached != device_) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (++arrivals_ != nth_) {
                return;
            }
            if (action_ == Action::Throw) {
                throw std::runtime_error("decode failed on purpose");
            }
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
    }
    ~DecodeHook() {
        Release();
        kalvix::devlib::SetTestHook(nullptr);
    }
    DecodeHook(const DecodeHook&) = delete;
    DecodeHook& operator=(const DecodeHook&) = delete;

    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [this] { return held_; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    const kalvix::ILidarDevice* const device_;
    const int nth_;
    const Action action_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool held_ = false;
    bool released_ = false;
};

class DecodeAhead : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { WriteMixed(path_); }

    std::unique_ptr<RecordingDevice> Make(Observer& observer, int workers) {
        auto device = std::make_unique<RecordingDevice>(path_, SourceFilter{}, &observer, workers);
        device->SetPlayRate(0.0F);
        return device;
    }

    ScratchDir dir_;
    const std::string path_ = dir_.File("mixed.pcap");
};

// What a whole playback shows: every cloud, with the device information
// seen before it, and the counters at the end.
struct Playback {
    std::vector<CloudSeen> clouds;
    std::vector<std::size_t> infos_before;
    std::vector<uint32_t> infos;
    kalvix::DeviceStatistics stats;
};

TEST_P(DecodeAhead, FramesInfoAndCountersAsWithoutWorkers) {
    auto play = [&](int workers) {
        Observer observer;
        auto device = Make(observer, workers);
        std::mutex mutex;
        std::vector<std::size_t> infos_before;
        observer.on_cloud = [&](kalvix::ILidarDevice*, std::size_t) {
            const std::size_t infos = observer.DeviceInfoNumbers().size();
            std::lock_guard<std::mutex> lock(mutex);
            infos_before.push_back(infos);
        };
        EXPECT_TRUE(device->Start(true));
        EXPECT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
        device->Stop();
        Playback out{observer.Clouds(), infos_before, observer.DeviceInfoNumbers(), device->QueryStatistics()};
        return out;
    };
    const Playback alone = play(0);
    ASSERT_EQ(Counters(alone.clouds), Range(1, kFrames));
    EXPECT_EQ(alone.stats.frames_incomplete, 2U);

    const Playback ahead = play(GetParam());
    EXPECT_EQ(ahead.clouds, alone.clouds);
    EXPECT_EQ(ahead.infos_before, alone.infos_before);
    EXPECT_EQ(ahead.infos, alone.infos);
    EXPECT_EQ(ahead.stats.frames_delivered, alone.stats.frames_delivered);
    EXPECT_EQ(ahead.stats.frames_incomplete, alone.stats.frames_incomplete);
    EXPECT_EQ(ahead.stats.packets_accepted, alone.stats.packets_accepted);
    EXPECT_EQ(ahead.stats.packets_seen, alone.stats.packets_seen);
}

TEST_P(DecodeAhead, ASeekWhileAFrameIsDecodedPlaysFromTheTarget) {
    Observer observer;
    auto device = Make(observer, GetParam());
    ASSERT_TRUE(device->ParsePcap());
    DecodeHook hook(device.get(), 4, DecodeHook::Action::Hold);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(hook.WaitUntilHeld());
    auto seek = std::async(std::launch::async, [&] { device->Seek(2); });
    const bool prompt = seek.wait_for(kTimeout) == std::future_status::ready;
    hook.Release();
    ASSERT_TRUE(prompt) << "Seek waited for a decode";
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    // What came before the seek is a prefix of the recording; then index 2
    // (counter 3) onwards, each frame once.
    const std::vector<uint32_t> seen = Counters(observer.Clouds());
    const std::vector<uint32_t> tail = Range(3, kFrames);
    ASSERT_GE(seen.size(), tail.size());
    const std::size_t before = seen.size() - tail.size();
    EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before)),
              before == 0 ? std::vector<uint32_t>{} : Range(1, static_cast<uint32_t>(before)));
    EXPECT_EQ(std::vector<uint32_t>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()), tail);
    EXPECT_EQ(observer.ExceptionCodes(), std::vector<int32_t>{kalvix::kExceptionEndOfRecording});
}

TEST_P(DecodeAhead, StopWhileAFrameIsDecodedThenStartContinues) {
    if (GetParam() == 0) {
        GTEST_SKIP() << "without workers the decode is the player thread's, which Stop joins";
    }
    Observer observer;
    auto device = Make(observer, GetParam());
    DecodeHook hook(device.get(), 3, DecodeHook::Action::Hold);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(hook.WaitUntilHeld());
    auto stop = std::async(std::launch::async, [&] { device->Stop(); });
    const bool prompt = stop.wait_for(kTimeout) == std::future_status::ready;
    hook.Release();
    ASSERT_TRUE(prompt) << "Stop waited for a decode";
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    EXPECT_EQ(Counters(observer.Clouds()), Range(1, kFrames));
}

TEST_P(DecodeAhead, AFailedDecodeEndsPlaybackAfterTheFramesBeforeIt) {
    Observer observer;
    auto device = Make(observer, GetParam());
    DecodeHook hook(device.get(), 5, DecodeHook::Action::Throw);
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    // Which frame the fifth decode was is up to the workers; the frames
    // handed out are those before it, in order.
    const std::vector<uint32_t> seen = Counters(observer.Clouds());
    ASSERT_LT(seen.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(seen, seen.empty() ? std::vector<uint32_t>{} : Range(1, static_cast<uint32_t>(seen.size())));
    const std::vector<kalvix::RawExceptionInfo> reports = observer.Exceptions();
    ASSERT_EQ(reports.size(), 2U);
    EXPECT_EQ(reports[0].code, kalvix::kExceptionSourceError);
    EXPECT_NE(reports[0].message.find("decode failed on purpose"), std::string::npos) << reports[0].message;
    EXPECT_EQ(reports[1].code, kalvix::kExceptionEndOfRecording);
}

// Set from inside frame 1's callback, when later frames are already decoded
// ahead: every frame after it follows the new range.
TEST_P(DecodeAhead, SettingsChangedDuringPlaybackApplyToTheNextFrameHandedOut) {
    Observer observer;
    auto device = Make(observer, GetParam());
    observer.on_cloud = [](kalvix::ILidarDevice* d, std::size_t seen) {
        if (seen == 1) {
            d->SetDistanceRange(0.0, 0.5);  // every point is at 1 m or more
        }
    };
    ASSERT_TRUE(device->Start(true));
    ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording));
    const std::vector<CloudSeen> clouds = observer.Clouds();
    ASSERT_EQ(clouds.size(), static_cast<std::size_t>(kFrames));
    EXPECT_GT(clouds[0].points, 0U);
    for (std::size_t i = 1; i < clouds.size(); ++i) {
        EXPECT_EQ(clouds[i].points, 0U) << "frame " << i;
    }
}

// Stop from inside a frame's callback (made by the worker that decoded the
// frame, with two workers or more) ends playback once the callback has
// returned, keeping the position, and a Start later in the same callback
// cancels it: as from a callback on the player thread, and without waiting
// for the player, which waits for that callback.
TEST_P(DecodeAhead, StopAndStartFromInsideACallbackActAsOnThePlayerThread) {
    for (const bool restart : {false, true}) {
        Observer observer;
        auto device = Make(observer, GetParam());
        observer.on_cloud = [restart](kalvix::ILidarDevice* d, std::size_t seen) {
            if (seen == 3) {
                d->Stop();
                if (restart) {
                    d->Start(true);
                }
            }
        };
        ASSERT_TRUE(device->Start(true));
        if (!restart) {
            ASSERT_TRUE(observer.WaitForClouds(3));
            auto stop = std::async(std::launch::async, [&] { device->Stop(); });
            ASSERT_EQ(stop.wait_for(kTimeout), std::future_status::ready) << "the stop from the callback hung";
            EXPECT_EQ(Counters(observer.Clouds()), Range(1, 3)) << "a frame after the stop";
            observer.on_cloud = nullptr;
            ASSERT_TRUE(device->Start(true));
        }
        ASSERT_TRUE(observer.WaitForException(kalvix::kExceptionEndOfRecording)) << "restart " << restart;
        EXPECT_EQ(Counters(observer.Clouds()), Range(1, kFrames)) << "restart " << restart;
        device->Stop();
    }
}

// Paused from the first frame's callback once the workers have decoded the
// next frames, which then wait for their turn: a stop, and destruction
// (after a stop or while paused), let them go instead of waiting for a turn
// that never comes, and none of them is handed out.
TEST_P(DecodeAhead, StopAndDestructionWhileDecodedFramesWaitEndPromptly) {
    for (const bool stop_first : {false, true}) {
        Observer observer;
        auto device = Make(observer, GetParam());
        std::mutex mutex;
        std::condition_variable changed;
        int decodes = 0;
        const kalvix::ILidarDevice* const watched = device.get();
        kalvix::devlib::SetTestHook([&](HookPoint point, const kalvix::ILidarDevice* reached) {
            if (point == HookPoint::Decoding && reached == watched) {
                std::lock_guard<std::mutex> lock(mutex);
                ++decodes;
                changed.notify_all();
            }
        });
        // With two workers or more, frame 1's worker delivers it while the
        // others take the next frames (read meanwhile), which then wait.
        const int others = GetParam() >= 2 ? GetParam() - 1 : 0;
        bool others_decoding = true;
        observer.on_cloud = [&](kalvix::ILidarDevice* d, std::size_t seen) {
            if (seen == 1) {
                d->SetPlaying(false);
                std::unique_lock<std::mutex> lock(mutex);
                others_decoding = changed.wait_for(lock, kTimeout, [&] { return decodes >= 1 + others; });
            }
        };
        ASSERT_TRUE(device->Start(true));
        ASSERT_TRUE(observer.WaitForClouds(1));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_TRUE(others_decoding) << decodes;
        }
        if (stop_first) {
            auto stop = std::async(std::launch::async, [&] { device->Stop(); });
            ASSERT_EQ(stop.wait_for(kTimeout), std::future_status::ready) << "Stop hung";
        }
        auto destroy = std::async(std::launch::async, [&] { device.reset(); });
        ASSERT_EQ(destroy.wait_for(kTimeout), std::future_status::ready)
            << "destruction hung, stop first " << stop_first;
        kalvix::devlib::SetTestHook(nullptr);
        EXPECT_EQ(Counters(observer.Clouds()), Range(1, 1)) << "stop first " << stop_first;
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, DecodeAhead, ::testing::Values(0, 1, 2, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// Frames larger than the bytes kept ahead (tens of megabytes) still overlap:
// while one frame's callback runs, a worker decodes the next. With one
// worker the player thread delivers what it decoded; with two, each worker
// delivers its own frames, and the other decodes meanwhile.
class DecodeAheadLargeFrames : public ::testing::TestWithParam<int> {};

TEST_P(DecodeAheadLargeFrames, TheNextFrameIsDecodedDuringACallback) {
    ScratchDir dir;
    const std::string path = dir.File("large.pcap");
    constexpr int kLargeFrames = 3;
    {
        RecordingWriter w(path);
        for (int i = 0; i < kLargeFrames; ++i) {
            FrameSpec f;
            f.counter = static_cast<uint32_t>(i + 1);
            f.points = 700000;  // 73 MB of device records
            f.time_ns = kStart + static_cast<uint64_t>(i) * 100 * kMs;
            w.Frame(f);
        }
        w.Close();
    }
    Observer observer;
    RecordingDevice device(path, SourceFilter{}, &observer, GetParam());
    device.SetPlayRate(0.0F);
    std::mutex mutex;
    std::condition_variable changed;
    int decodes = 0;
    kalvix::devlib::SetTestHook([&](HookPoint point, const kalvix::ILidarDevice* reached) {
        if (point == HookPoint::Decoding && reached == &device) {
            std::lock_guard<std::mutex> lock(mutex);
            ++decodes;
            changed.notify_all();
        }
    });
    std::vector<bool> overlapped;
    observer.on_cloud = [&](kalvix::ILidarDevice*, std::size_t seen) {
        if (seen == kLargeFrames) {
            return;  // no frame after it
        }
        std::unique_lock<std::mutex> lock(mutex);
        overlapped.push_back(changed.wait_for(lock, kTimeout, [&] { return decodes >= static_cast<int>(seen) + 1; }));
    };
    ASSERT_TRUE(device.Start(true));
    const bool ended = observer.WaitForException(kalvix::kExceptionEndOfRecording);
    device.Stop();
    kalvix::devlib::SetTestHook(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(Counters(observer.Clouds()), Range(1, kLargeFrames));
    EXPECT_EQ(overlapped, std::vector<bool>(kLargeFrames - 1, true));
}

INSTANTIATE_TEST_SUITE_P(Workers, DecodeAheadLargeFrames, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
