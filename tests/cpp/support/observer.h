// The observer every device test hands its device: it records each callback
// and lets a test wait for them, so that a fault shows as a failed
// expectation after kTimeout, not as a hung test. Also how a delivered frame
// tells which one it is, and polling waits with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/lidar.h"

namespace support {

// For waits that only a fault makes long.
constexpr std::chrono::seconds kTimeout{10};
constexpr uint64_t kMs = 1000000ULL;

// The stamp and temperature that every datagram of frame `counter` carries,
// in recordings and on the wire alike, so that a delivered cloud tells which
// frame it is even when its points were filtered out.
uint64_t StampOf(uint32_t counter);
uint32_t CounterOf(uint64_t stamp);
float TempOf(uint32_t counter);

struct CloudSeen {
    uint64_t stamp = 0;
    uint32_t counter = 0;  // the first point's frame counter, or the stamp's when there are no points
    std::size_t points = 0;
    double apd_temp = 0.0;  // of the first point, 0 if empty
    std::string label;
    double digest = 0.0;  // a weighted sum over every field of every point
    double first_elevation = 0.0;
    uint64_t incomplete_so_far = 0;  // the device's frames_incomplete when the cloud was handed over
    bool operator==(const CloudSeen& o) const {
        return stamp == o.stamp && points == o.points && apd_temp == o.apd_temp && counter == o.counter &&
               label == o.label && digest == o.digest;
    }
};

class Observer final : public kalvix::ILidarObserver {
public:
    static constexpr std::chrono::seconds kTimeout = support::kTimeout;

    void OnPointCloud(const kalvix::ILidarDevice* device, const kalvix::RawPointCloud& cloud) override;
    void OnStatistics(const kalvix::ILidarDevice* device, const kalvix::DeviceStatistics& stats) override;
    void OnException(const kalvix::ILidarDevice* device, const kalvix::RawExceptionInfo& info) override;
    void OnDeviceInfo(const kalvix::ILidarDevice* device, const kalvix::RawDeviceInfo& info) override;
    void OnNotify(const kalvix::ILidarDevice* device, int32_t code) override;

    // Runs inside OnPointCloud after the cloud was recorded, without the
    // observer's lock, with the number of clouds seen so far.
    std::function<void(kalvix::ILidarDevice*, std::size_t)> on_cloud;

    // Waits until `ready` holds (checked under the lock); false on timeout.
    bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kTimeout);
    bool WaitForClouds(std::size_t count);
    bool WaitForException(int32_t code, std::size_t occurrences = 1);

    std::vector<CloudSeen> Clouds();
    std::vector<uint64_t> Stamps();
    std::vector<kalvix::RawExceptionInfo> Exceptions();
    std::vector<int32_t> ExceptionCodes();
    std::vector<uint32_t> DeviceInfoNumbers();
    std::vector<int32_t> Notifies();
    std::size_t StatisticsCalls();
    // Callbacks of every kind, counted.
    std::size_t Callbacks();
    void Clear();
    // Counts a callback that arrives once the device was declared gone.
    void DeviceGone();
    std::size_t CallbacksAfterGone();

    // Read by WaitUntil predicates, which run under the lock.
    std::vector<CloudSeen> clouds_;
    std::vector<kalvix::RawExceptionInfo> exceptions_;
    std::vector<uint32_t> infos_;  // device information numbers
    std::vector<int32_t> notifies_;
    std::vector<kalvix::DeviceStatistics> statistics_;

private:
    void Count();  // lock held

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t callbacks_ = 0;
    bool gone_ = false;
    std::size_t after_gone_ = 0;
};

// The frame counters of delivered clouds, in order of delivery.
std::vector<uint32_t> Counters(const std::vector<CloudSeen>& clouds);
// The counters first..last, both included.
std::vector<uint32_t> Range(uint32_t first, uint32_t last);

// Polls until `ready` holds; false on timeout.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kTimeout);

// Polls the device's counters until `ready` holds; false on timeout.
bool WaitForStats(const kalvix::ILidarDevice& device, const std::function<bool(const kalvix::DeviceStatistics&)>& ready,
                  std::chrono::milliseconds timeout = kTimeout);

}  // namespace support
