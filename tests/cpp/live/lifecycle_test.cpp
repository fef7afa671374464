// A live device's life: what Create refuses, a consumer that stalls, Stop and
// Start again, a stop from inside a callback, and teardown while datagrams
// keep arriving.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/base/errno_text.h"
#include "devicelib/core/test_hook.h"
#include "support/live_sensor.h"

namespace {

using namespace support;
using kalvix::DeviceStatistics;
using kalvix::ILidarDevice;
using kalvix::LidarType;
using kalvix::devlib::LiveDevice;
using Clock = std::chrono::steady_clock;

std::unique_ptr<ILidarDevice> Create(const std::string& host, int point_port, int info_port, Observer& observer) {
    return ILidarDevice::Create(kSensor, host, point_port, info_port, &observer, LidarType::KL32, false, 0);
}

TEST(LiveCreate, RefusesWithTheAddressThePortAndTheReason) {
    const std::vector<uint16_t> ports = FreePorts(3);
    const uint16_t busy = ports[0];
    const uint16_t free = ports[1];
    const kalvix::devlib::UniqueFd holder = Occupy(busy);
    Observer observer;

    enum class Kind { Runtime, InvalidArgument };
    struct Case {
        const char* name;
        std::string host;
        int point_port;
        int info_port;
        Kind kind;
        std::vector<std::string> parts;
    };
    const std::string in_use = kalvix::devlib::ErrnoText(EADDRINUSE);
    const std::vector<Case> cases = {
        {"point port in use",
         kHost,
         busy,
         free,
         Kind::Runtime,
         {"127.0.0.1:" + std::to_string(busy) + ": cannot bind: " + in_use}},
        {"device information port in use",
         kHost,
         free,
         busy,
         Kind::Runtime,
         {"127.0.0.1:" + std::to_string(busy) + ": cannot bind: " + in_use}},
        // TEST-NET address, never local: only a bind is tried, nothing is sent.
        {"address not local",
         "192.0.2.1",
         free,
         0,
         Kind::Runtime,
         {"192.0.2.1:" + std::to_string(free) + ": cannot bind: " + kalvix::devlib::ErrnoText(EADDRNOTAVAIL)}},
        {"host is a name", "localhost", free, 0, Kind::InvalidArgument, {"\"localhost\"", "IPv4"}},
        {"host is empty", "", free, 0, Kind::InvalidArgument, {"\"\""}},
        {"host is not UTF-8", "127.0.0.\xFF", free, 0, Kind::InvalidArgument, {"\"127.0.0.\\xff\""}},
        {"no point port", kHost, 0, free, Kind::InvalidArgument, {kSensor, "point cloud port"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Create(c.host, c.point_port, c.info_port, observer);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.kind, Kind::InvalidArgument) << e.what();
            for (const std::string& part : c.parts) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            }
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.kind, Kind::Runtime) << e.what();
            for (const std::string& part : c.parts) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            }
        }
    }

    // The sensor's ports are the device's alone: a second device cannot share them.
    const auto first = Create(kHost, free, ports[2], observer);
    EXPECT_TRUE(first->IsLive());
    EXPECT_THROW(Create(kHost, free, 0, observer), std::runtime_error);
    EXPECT_THROW(Create(kHost, ports[2], 0, observer), std::runtime_error);
    EXPECT_THROW(Occupy(free), std::runtime_error);
    EXPECT_EQ(observer.Callbacks(), 0U) << "Create starts nothing";
}

// Lets a test hold the device's decode thread inside OnPointCloud.
class Gate {
public:
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Called by the callback.
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        waiting_ = false;
        ++passed_;
        changed_.notify_all();
    }
    bool WaitForPasses(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [&] { return passed_ >= count; });
    }
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [this] { return waiting_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool waiting_ = false;
    std::size_t passed_ = 0;
};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { port_ = FreePorts(1)[0]; }
    void TearDown() override {
        gate_.Open();
        device_.reset();
        observer_.DeviceGone();
        EXPECT_EQ(observer_.CallbacksAfterGone(), 0U);
    }

    uint16_t port_ = 0;
    Gate gate_;
    Observer observer_;
    Sender sensor_;
    std::unique_ptr<ILidarDevice> device_;
};

TEST_F(Lifecycle, StalledConsumerLosesNothingUpToTheRingAndStaysResponsive) {
    device_ = std::make_unique<LiveDevice>(Config(port_, 0), &observer_);  // a ring of 1024 slots
    observer_.on_cloud = [this](ILidarDevice*, std::size_t) { gate_.Pass(); };
    ASSERT_TRUE(device_->Start(true));

    // Held inside the first frame's callback while 900 datagrams arrive.
    gate_.Close();
    sensor_.Frame(port_, 1, 1);
    ASSERT_TRUE(gate_.WaitUntilHeld());
    constexpr int kPerFrame = 10;
    uint32_t counter = 2;
    for (int f = 0; f < 90; ++f) {
        sensor_.Frame(port_, counter++, kPerFrame);
    }
    // Control calls do not wait for the stalled thread.
    device_->SetPlaying(true);
    device_->SetFrameTimeout(100);
    device_->SetAlgo(nullptr);
    EXPECT_TRUE(device_->IsPlaying());
    EXPECT_TRUE(device_->Start(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(device_->QueryStatistics().ring_overflows, 0U);
    gate_.Open();
    ASSERT_TRUE(gate_.WaitForPasses(91));
    ASSERT_TRUE(WaitForStats(*device_, [](const DeviceStatistics& st) { return st.packets_accepted == 901; }));
    DeviceStatistics s = device_->QueryStatistics();
    EXPECT_EQ(observer_.Clouds().size(), 91U);
    EXPECT_EQ(s.frames_incomplete, 0U);
    EXPECT_EQ(s.ring_overflows + s.kernel_drops, 0U);

    // Held again, with three rings' worth sent: the receiver keeps reading,
    // so what does not fit in the ring is counted there, not lost in the kernel.
    gate_.Close();
    sensor_.Frame(port_, counter++, 1);
    ASSERT_TRUE(gate_.WaitUntilHeld());
    constexpr int kFloodFrames = 307;
    constexpr uint64_t kFlood = uint64_t{kFloodFrames} * kPerFrame;
    for (int f = 0; f < kFloodFrames; ++f) {
        sensor_.Frame(port_, counter++, kPerFrame);
    }
    // The ring holds 1023 of them: its 1024 slots less the one whose frame
    // is in the callback. Every other one was read and dropped.
    ASSERT_TRUE(WaitForStats(*device_, [&](const DeviceStatistics& st) { return st.ring_overflows == kFlood - 1023; }))
        << "the receiver stopped reading while the consumer stalled, or dropped too early: "
        << device_->QueryStatistics().ring_overflows;
    s = device_->QueryStatistics();
    EXPECT_EQ(s.kernel_drops, 0U);

    // The loss is reported once the consumer is back, within about a second.
    gate_.Open();
    ASSERT_TRUE(observer_.WaitUntil([&] {
        for (const kalvix::RawExceptionInfo& e : observer_.exceptions_) {
            if (e.code == kalvix::kExceptionDataDropped && e.level == 1 &&
                e.message.find(std::to_string(kFlood - 1023) + " datagrams lost") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));

    // Held once more: Stop waits for the callback in progress, and nothing follows it.
    ASSERT_TRUE(
        WaitForStats(*device_, [&](const DeviceStatistics& st) { return st.packets_seen == 901 + 1 + kFlood; }));
    const std::size_t before_hold = observer_.Clouds().size();
    gate_.Close();
    sensor_.Frame(port_, counter++, 1);
    ASSERT_TRUE(gate_.WaitUntilHeld());
    for (int f = 0; f < 50; ++f) {
        sensor_.Frame(port_, counter++, kPerFrame);
    }
    auto stopped = std::async(std::launch::async, [this] { device_->Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "Stop returned while a callback was running";
    const auto released = Clock::now();
    gate_.Open();
    ASSERT_EQ(stopped.wait_for(kTimeout), std::future_status::ready);
    EXPECT_LT(Clock::now() - released, std::chrono::seconds(2));
    const std::size_t callbacks = observer_.Callbacks();
    const std::size_t clouds = observer_.Clouds().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(observer_.Callbacks(), callbacks);
    EXPECT_EQ(clouds, before_hold + 1) << "frames of the ring's backlog were delivered once Stop was called";
    s = device_->QueryStatistics();
    EXPECT_EQ(s.packets_seen - s.packets_accepted, s.ring_overflows);
    EXPECT_FALSE(device_->IsPlaying());
}

// Datagrams of another sender are dropped as they are read, before they take
// a slot of the ring: two rings' worth of them, while the consumer stalls,
// leave room for every datagram of the sensor.
TEST_F(Lifecycle, AForeignFloodTakesNoRingSlotFromTheSensor) {
    device_ = std::make_unique<LiveDevice>(Config(port_, 0), &observer_);  // a ring of 1024 slots
    observer_.on_cloud = [this](ILidarDevice*, std::size_t) { gate_.Pass(); };
    ASSERT_TRUE(device_->Start(true));
    gate_.Close();
    sensor_.Frame(port_, 1, 1);
    ASSERT_TRUE(gate_.WaitUntilHeld());

    constexpr uint64_t kFlood = 2048;
    Sender stranger(kStranger);
    PacketSpec spec;
    spec.counter = 500;
    const std::vector<uint8_t> foreign = PointsDatagram(spec);
    for (uint64_t i = 0; i < kFlood; ++i) {
        stranger.Send(port_, foreign);
    }
    constexpr int kFrames = 30;
    for (int f = 0; f < kFrames; ++f) {
        sensor_.Frame(port_, static_cast<uint32_t>(2 + f), 10);
    }
    // Counted while the consumer still stalls: the receive thread drops them.
    ASSERT_TRUE(WaitForStats(*device_, [](const DeviceStatistics& s) { return s.skipped_address == kFlood; }))
        << device_->QueryStatistics().skipped_address;
    gate_.Open();
    ASSERT_TRUE(gate_.WaitForPasses(1 + kFrames));
    const DeviceStatistics s = device_->QueryStatistics();
    EXPECT_EQ(s.ring_overflows, 0U);
    EXPECT_EQ(s.frames_incomplete, 0U);
    EXPECT_EQ(observer_.Clouds().back().counter, static_cast<uint32_t>(1 + kFrames));
}

TEST_F(Lifecycle, StopClosesTheSocketsAndStartBindsThemAgain) {
    device_ = Create(kHost, port_, 0, observer_);
    ASSERT_TRUE(device_->Start(true));
    sensor_.Frame(port_, 1, 2);
    ASSERT_TRUE(observer_.WaitForClouds(1));

    device_->Stop();
    device_->Stop();  // twice is harmless
    EXPECT_FALSE(device_->IsPlaying());
    {
        // The port is free again; held by someone else, Start fails and says why.
        const kalvix::devlib::UniqueFd holder = Occupy(port_);
        EXPECT_FALSE(device_->Start(true));
        const std::vector<kalvix::RawExceptionInfo> exceptions = observer_.Exceptions();
        ASSERT_EQ(exceptions.size(), 1U);
        EXPECT_EQ(exceptions[0].code, kalvix::kExceptionSourceError);
        EXPECT_NE(exceptions[0].message.find(std::to_string(port_) +
                                             ": cannot bind: " + kalvix::devlib::ErrnoText(EADDRINUSE)),
                  std::string::npos)
            << exceptions[0].message;
    }
    ASSERT_TRUE(device_->Start(true));
    EXPECT_TRUE(device_->Start(true)) << "a second Start while running";
    sensor_.Frame(port_, 2, 2);
    ASSERT_TRUE(observer_.WaitForClouds(2));
    EXPECT_EQ(observer_.Clouds().back().counter, 2U);
}

TEST_F(Lifecycle, StopFromInsideACallbackDoesNotWaitForItself) {
    device_ = Create(kHost, port_, 0, observer_);
    std::atomic<int> restarted{-1};
    observer_.on_cloud = [&](ILidarDevice* device, std::size_t count) {
        if (count == 1) {
            device->Stop();
            restarted.store(device->Start(true) ? 1 : 0);
        }
    };
    ASSERT_TRUE(device_->Start(true));
    sensor_.Frame(port_, 1, 1);
    ASSERT_TRUE(observer_.WaitForClouds(1));
    ASSERT_TRUE(Eventually([&] { return restarted.load() != -1; }));
    EXPECT_EQ(restarted.load(), 0) << "a device stopping cannot be restarted from its own callback";

    // The threads end by themselves and give the port back.
    ASSERT_TRUE(Eventually([&] {
        try {
            Occupy(port_);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    })) << "the sockets stayed open after a stop from a callback";
    EXPECT_EQ(observer_.Clouds().size(), 1U);

    ASSERT_TRUE(device_->Start(true));
    sensor_.Frame(port_, 2, 1);
    ASSERT_TRUE(observer_.WaitForClouds(2));
}

TEST_F(Lifecycle, TeardownWhileStreamingIsPromptAndFinal) {
    device_ = Create(kHost, port_, 0, observer_);
    ASSERT_TRUE(device_->Start(true));
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        Sender sender;
        for (uint32_t counter = 1; streaming.load(); ++counter) {
            sender.Frame(port_, counter, 4);
        }
    });
    ASSERT_TRUE(observer_.WaitForClouds(20));

    device_->Stop();
    const std::size_t after_stop = observer_.Callbacks();
    std::size_t clouds_at_stop = 0;
    observer_.WaitUntil([&] {
        clouds_at_stop = observer_.clouds_.size();
        return true;
    });
    ASSERT_TRUE(device_->Start(true));
    // Frames again after the restart, however many came before the stop.
    ASSERT_TRUE(observer_.WaitUntil([&] { return observer_.clouds_.size() >= clouds_at_stop + 20; }));
    EXPECT_GT(observer_.Callbacks(), after_stop);

    const auto begin = Clock::now();
    device_.reset();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
    observer_.DeviceGone();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    streaming.store(false);
    stream.join();
}

// A failure that escapes what a thread handles (out of memory, say) is
// reported with its own code, and reception goes on: each of the three
// threads in turn throws once at the top of its loop.
TEST_F(Lifecycle, AThreadThatFailsReportsItAndReceptionGoesOn) {
    struct Case {
        kalvix::devlib::HookPoint point;
        const char* thread;
    };
    const std::vector<Case> cases = {{kalvix::devlib::HookPoint::ReceiveTurn, "receive"},
                                     {kalvix::devlib::HookPoint::CheckTurn, "check"},
                                     {kalvix::devlib::HookPoint::DecodeTurn, "decode"}};
    device_ = Create(kHost, port_, 0, observer_);
    ASSERT_TRUE(device_->Start(true));
    uint32_t counter = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        std::atomic<bool> armed{true};
        const ILidarDevice* device = device_.get();
        kalvix::devlib::SetTestHook([&](kalvix::devlib::HookPoint point, const ILidarDevice* owner) {
            if (point == c.point && owner == device && armed.exchange(false)) {
                throw std::bad_alloc();
            }
        });
        const std::size_t clouds = observer_.Clouds().size();
        sensor_.Frame(port_, counter++, 1);
        const std::string expected = std::string(c.thread) + " thread failed and went on: std::bad_alloc";
        EXPECT_TRUE(observer_.WaitUntil([&] {
            for (const kalvix::RawExceptionInfo& e : observer_.exceptions_) {
                if (e.code == kalvix::kExceptionThreadFailure && e.level == 2 &&
                    e.message.find(expected) != std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
        kalvix::devlib::SetTestHook(nullptr);
        EXPECT_FALSE(armed.load());
        // Reception goes on: a frame sent now arrives.
        sensor_.Frame(port_, counter++, 1);
        EXPECT_TRUE(observer_.WaitUntil([&] { return observer_.clouds_.size() > clouds; }));
    }
}

}  // namespace
