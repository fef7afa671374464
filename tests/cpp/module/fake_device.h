// A scripted stand-in for the device library: records every call the module
// makes, in order, and lets a test play the library's side of the callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/lidar.h"

namespace fake {

class FakeDevice;

struct Script {
    // What the next Create does.
    bool create_throws = false;
    bool create_returns_null = false;
    bool start_result = true;
    int total_frames = 0;
    bool parse_result = true;
    // Called inside SetPlaying / Seek, on the caller's thread.
    std::function<void(bool)> on_set_playing;
    std::function<void(int)> on_seek;
    // Called first in a device's destructor, on the destroying thread.
    std::function<void(FakeDevice&)> on_destroy;
    // What the next ILidarAlgo::Create does.
    bool algo_throws = false;
    bool algo_returns_null = false;
};

// The shared log and script; reset by every test fixture.
struct Library {
    static Library& Get();
    void Reset();
    void Log(const std::string& entry);
    std::vector<std::string> Calls();
    // Calls logged since the last Take.
    std::vector<std::string> Take();

    Script script;
    kalvix::ILidarObserver* observer = nullptr;
    FakeDevice* latest = nullptr;
    int created = 0;
    int algos_created = 0;

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::size_t taken_ = 0;
};

class FakeDevice final : public kalvix::ILidarDevice {
public:
    explicit FakeDevice(int id) : id_(id) {}
    ~FakeDevice() override;

    int id() const { return id_; }
    // Runs `body` on a library thread of this device until the device is
    // destroyed, as a real device delivers from its own thread.
    void Produce(std::function<void(FakeDevice&, const std::atomic<bool>& stop)> body);
    // Library side: pause and resume as a player would, so producers can wait.
    bool playing() const { return playing_.load(); }
    void WaitWhilePaused(const std::atomic<bool>& stop);
    // Seek calls received, as our library counts them for its epochs.
    uint32_t seeks() const { return seeks_.load(); }

    bool Start(bool deliver) override;
    void SetPlayRate(float rate) override;
    void Stop() override;
    void SetPlaying(bool playing) override;
    void Seek(int frameIndex) override;
    bool IsPlaying() const override { return playing_.load(); }
    int QueryCurrentFrame() const override { return 0; }
    void SetEchoNum(int echo) override;
    int QueryEchoNum() const override { return 0; }
    void SetMirrorVerticalAngleOffset(float a, float b, float c) override;
    void QueryMirrorVerticalAngleOffset(float& a, float& b, float& c) const override { a = b = c = 0.0F; }
    kalvix::DeviceStatistics QueryStatistics() const override { return {}; }
    bool IsLive() const override { return false; }
    float QueryPlayRate() const override { return 1.0F; }
    void SetFrameTimeout(int /*milliseconds*/) override {}
    void SetDistanceRange(double min, double max) override;
    void SetAngleRange(double min, double max) override;
    bool ParsePcap() override;
    void QueryDistanceRange(double& min, double& max) const override { min = max = 0.0; }
    int QueryTotalFrames() override;
    void SetAlgo(kalvix::ILidarAlgo* algo) override;
    void QueryAngleRange(double& min, double& max) const override { min = max = 0.0; }
    kalvix::LidarType QueryLidarType() const override { return kalvix::LidarType::Any; }

private:
    std::string Name() const;

    int id_;
    std::atomic<uint32_t> seeks_{0};
    std::atomic<bool> playing_{true};
    std::atomic<bool> stop_{false};
    std::thread producer_;
    mutable std::mutex pause_mutex_;
    std::condition_variable pause_cv_;
};

class FakeAlgo final : public kalvix::ILidarAlgo {
public:
    explicit FakeAlgo(int id) : id_(id) {}
    ~FakeAlgo() override;
    kalvix::LidarType QueryLidarType() const override { return kalvix::LidarType::Any; }
    std::string Describe() const override { return "algo" + std::to_string(id_); }
    void Process(kalvix::RawPointCloud& /*cloud*/) const override {}

private:
    int id_;
};

// A frame whose points carry recognisable values.
kalvix::RawPointCloud MakeCloud(uint64_t stamp, std::size_t points = 1);

}  // namespace fake
