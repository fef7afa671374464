// Shared pieces of the live reception tests: free loopback ports, a sender
// that speaks in frames and datagrams from a loopback address of its choice,
// and an observer that records every callback and lets a test wait for them.
// Everything stays on loopback: the device listens on 127.0.0.1 and the
// senders bind 127.x.y.z addresses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/lidar.h"
#include "devicelib/live/live_device.h"
#include "devicelib/live/udp_socket.h"
#include "devicelib/protocol/wire.h"

namespace live_test {

namespace wire = kalvix::devlib::wire;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kSensor = "127.1.1.1";
constexpr const char* kStranger = "127.2.2.2";
constexpr auto kTimeout = std::chrono::seconds(10);  // for waits that only a fault makes long

// Distinct UDP ports that were free on 127.0.0.1 a moment ago.
std::vector<uint16_t> FreePorts(std::size_t count);

// A socket that holds 127.0.0.1:port (or another address), as another program would.
kalvix::devlib::UniqueFd Occupy(uint16_t port, const std::string& address = kHost);

// The stamp a frame's datagrams carry, so that a delivered cloud tells its counter.
uint64_t StampOf(uint32_t counter);
uint32_t CounterOf(uint64_t stamp);

struct PacketSpec {
    uint32_t counter = 0;
    uint16_t index = 0;
    int points = 89;
    bool last = false;
    uint16_t model = static_cast<uint16_t>(kalvix::LidarType::KL32);
};

// A valid points datagram; point i of packet k has range 10000 + 100 k + i
// (0.1 mm units), echo 1 + i % 2, facet i % 3.
std::vector<uint8_t> PointsDatagram(const PacketSpec& spec);
std::vector<uint8_t> DeviceInfoDatagram(uint32_t number, uint16_t model = 2);
// Stores a fresh CRC after a test changed the bytes on purpose.
void Reseal(std::vector<uint8_t>& datagram);

class Sender {
public:
    explicit Sender(const std::string& from = kSensor);
    void Send(uint16_t port, const std::vector<uint8_t>& datagram);
    // Packets 0 .. packets-1 of a frame, the last flagged, except the indexes in `skip`.
    void Frame(uint16_t port, uint32_t counter, int packets, const std::vector<int>& skip = {}, bool last_flag = true);

private:
    kalvix::devlib::UniqueFd fd_;
};

struct CloudSeen {
    uint32_t counter = 0;
    std::size_t points = 0;
    std::string label;
    uint64_t incomplete_so_far = 0;  // the device's frames_incomplete when the cloud was handed over
    double first_elevation = 0.0;
};

// Records callbacks; waits give up after kTimeout so that a fault shows as a
// failed expectation, not a hung test.
class Observer final : public kalvix::ILidarObserver {
public:
    void OnPointCloud(const kalvix::ILidarDevice* device, const kalvix::RawPointCloud& cloud) override;
    void OnStatistics(const kalvix::ILidarDevice* device, const kalvix::DeviceStatistics& stats) override;
    void OnException(const kalvix::ILidarDevice* device, const kalvix::RawExceptionInfo& info) override;
    void OnDeviceInfo(const kalvix::ILidarDevice* device, const kalvix::RawDeviceInfo& info) override;
    void OnNotify(const kalvix::ILidarDevice* device, int32_t code) override;

    // Runs inside OnPointCloud after the cloud was recorded, without the
    // observer's lock, with the number of clouds seen so far.
    std::function<void(kalvix::ILidarDevice*, std::size_t)> on_cloud;

    bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kTimeout);
    bool WaitForClouds(std::size_t count);

    std::vector<CloudSeen> Clouds();
    std::vector<uint32_t> DeviceInfoNumbers();
    std::vector<kalvix::RawExceptionInfo> Exceptions();
    std::size_t Callbacks();
    // Counts a callback that arrives once the device was declared gone.
    void DeviceGone();
    std::size_t CallbacksAfterGone();

    // Read by WaitUntil predicates, which run under the lock.
    std::vector<CloudSeen> clouds_;
    std::vector<uint32_t> infos_;
    std::vector<kalvix::RawExceptionInfo> exceptions_;

private:
    void Count();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t callbacks_ = 0;
    bool gone_ = false;
    std::size_t after_gone_ = 0;
};

// Polls until `ready` holds; false on timeout.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kTimeout);

// Polls the device's counters until `ready` holds; false on timeout.
bool WaitForStats(const kalvix::ILidarDevice& device, const std::function<bool(const kalvix::DeviceStatistics&)>& ready,
                  std::chrono::milliseconds timeout = kTimeout);

kalvix::devlib::LiveConfig Config(uint16_t point_port, uint16_t info_port);

}  // namespace live_test
