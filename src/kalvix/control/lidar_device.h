// The object behind Python's LidarDevice: owns one device of the device
// library, receives its callbacks on library threads, and hands frames to
// Python through a locked queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "device/lidar.h"
#include "device/records.h"
#include "frames/block.h"
#include "frames/device_info.h"
#include "frames/point_cloud.h"

namespace KalvixPython {

class LidarDevice final : public kalvix::ILidarObserver {
public:
    // Queue limits: a live queue keeps the newest frames, a recording is
    // paused rather than dropped.
    static constexpr std::size_t kLiveDropLimit = 2;
    static constexpr std::size_t kPcapPauseLimit = 5;

    LidarDevice() = default;
    ~LidarDevice() override;
    LidarDevice(const LidarDevice&) = delete;
    LidarDevice& operator=(const LidarDevice&) = delete;
    LidarDevice(LidarDevice&&) = delete;
    LidarDevice& operator=(LidarDevice&&) = delete;

    void create(const std::string& lidarIPOrPcapPath, const std::string& hostIPOrLidarIPForFilter,
                int32_t pointloudPort, int32_t DIFPort, int32_t lidarType);
    bool start();
    void stop();

    bool parse_pcap();
    void seek(int32_t index);
    bool eof();
    int64_t get_total_frames() const;
    void set_distance_range(double min, double max);
    void set_angle_range(double min, double max);
    void set_echo_num(int32_t echo);
    void set_mirror_vertical_angle_offset(float a, float b, float c);
    void set_play_rate(float rate);
    // True when an algorithm object was built and handed to the device.
    bool parse_algo_config(const std::string& configuration);

    ReleasablePointCloud capture();
    ReleasableDeviceInfo device_info();

    // Observer operations, called on device library threads.
    void OnPointCloud(const kalvix::ILidarDevice* source, const kalvix::RawPointCloud& cloud) override;
    void OnStatistics(const kalvix::ILidarDevice* /*source*/, const kalvix::DeviceStatistics& /*stats*/) override {}
    void OnException(const kalvix::ILidarDevice* source, const kalvix::RawExceptionInfo& info) override;
    void OnDeviceInfo(const kalvix::ILidarDevice* source, const kalvix::RawDeviceInfo& info) override;
    void OnNotify(const kalvix::ILidarDevice* source, int32_t code) override;

private:
    kalvix::ILidarDevice& Device();
    void InstallDevice(std::unique_ptr<kalvix::ILidarDevice> fresh);
    // With `mutex` held: true for a frame or an end report of the current
    // device that was chosen before the latest seek.
    bool ChosenBeforeSeek(const kalvix::ILidarDevice* source, uint32_t epoch) const;

    // The storage of frames handed to Python comes back here and serves the
    // next ones; shared with those frames, so it outlives this object while
    // any of them lives. Made once, never replaced: library threads read it.
    const std::shared_ptr<FramePools> pools = std::make_shared<FramePools>();
    std::unique_ptr<kalvix::ILidarDevice> device;
    std::unique_ptr<kalvix::ILidarAlgo> algo;
    std::mutex mutex;
    std::deque<kalvix::RawPointCloud> FrameQueue;
    std::atomic<bool> liveMode{false};
    std::atomic<int64_t> totalFrames{0};
    std::atomic<bool> endOfFile{false};
    kalvix::RawDeviceInfo deviceInfo;
    int32_t lidarType = 0;

    // What library threads may call through: `device` is replaced on the
    // Python thread, so callbacks read this atomic copy.
    std::atomic<kalvix::ILidarDevice*> callbackDevice{nullptr};
    // Seek calls made on the current device, changed under the mutex: our
    // library stamps each frame and end report with its own count, so one
    // chosen before the latest seek is told apart (device/seek_epoch.h).
    std::atomic<uint32_t> seeksOnDevice{0};
    // Without such stamps (the maker's library), a frame that waited for the
    // mutex while a seek ran is dropped instead of queued.
    std::atomic<uint64_t> seekGeneration{0};
};

}  // namespace KalvixPython
