// Shared pieces of the player tests: a scratch folder, a recording writer
// that speaks in frames and datagrams, and an observer that records every
// callback and lets a test wait for them.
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
#include "devicelib/protocol/wire.h"
#include "devicelib/writer/capture_writer.h"

namespace player_test {

using kalvix::devlib::CaptureWriterOptions;
using kalvix::devlib::UdpEndpoints;
namespace wire = kalvix::devlib::wire;

// A fresh folder under the system's temporary folder, removed with its content.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

constexpr uint16_t kPointPort = 52110;
constexpr uint16_t kInfoPort = 52111;
constexpr uint64_t kStart = 1700000000ULL * 1000000000ULL;  // capture time of the first record
constexpr uint64_t kMs = 1000000ULL;

UdpEndpoints SensorEndpoints(uint16_t dst_port = kPointPort);
uint32_t SensorAddress();  // 10.20.30.40

// What a frame of a test recording looks like.
struct FrameSpec {
    uint32_t counter = 0;
    int points = 10;
    uint64_t time_ns = 0;  // capture time of its first datagram
    uint16_t model = static_cast<uint16_t>(kalvix::LidarType::KL32);
    UdpEndpoints endpoints = SensorEndpoints();
    int per_packet = 89;
    std::vector<int> drop_packets;  // packet indexes left out
    bool last_flag = true;          // the last datagram carries the last-packet flag
};

// The stamp and temperature a frame's datagrams carry, from its counter, so
// a delivered cloud tells which frame it is.
uint64_t StampOf(uint32_t counter);
float TempOf(uint32_t counter);

class RecordingWriter {
public:
    explicit RecordingWriter(const std::string& path, CaptureWriterOptions options = {});

    // Number of datagrams the frame takes; all get the frame's capture time
    // plus 10 µs per packet.
    int Frame(const FrameSpec& spec);
    // One points datagram of frame `counter` with packet index `index`.
    void Packet(uint32_t counter, uint16_t index, int points, uint64_t time_ns, bool last,
                const UdpEndpoints& endpoints = SensorEndpoints(),
                uint16_t model = static_cast<uint16_t>(kalvix::LidarType::KL32), bool corrupt = false);
    void DeviceInfo(uint32_t number, uint64_t time_ns, const UdpEndpoints& endpoints = SensorEndpoints(kInfoPort));
    void Raw(uint64_t time_ns, const std::vector<uint8_t>& frame);
    void Close();

private:
    std::unique_ptr<kalvix::devlib::CaptureWriter> writer_;
};

// Writes `frames` frames of `points` points, `spacing_ns` apart, counters from 1.
void WriteSimple(const std::string& path, int frames, int points, uint64_t spacing_ns,
                 CaptureWriterOptions options = {});

struct CloudSeen {
    uint64_t stamp = 0;
    std::size_t points = 0;
    double apd_temp = 0.0;
    uint32_t counter = 0;  // from the first point, 0 if empty
    std::string label;
    double digest = 0.0;  // a weighted sum over every field of every point
    bool operator==(const CloudSeen& o) const {
        return stamp == o.stamp && points == o.points && apd_temp == o.apd_temp && counter == o.counter &&
               label == o.label && digest == o.digest;
    }
};

// Records callbacks; every wait gives up after a generous timeout so that a
// fault shows as a failed expectation, not a hung test.
class RecordingObserver final : public kalvix::ILidarObserver {
public:
    static constexpr std::chrono::seconds kTimeout{10};

    void OnPointCloud(const kalvix::ILidarDevice* device, const kalvix::RawPointCloud& cloud) override;
    void OnStatistics(const kalvix::ILidarDevice* device, const kalvix::DeviceStatistics& stats) override;
    void OnException(const kalvix::ILidarDevice* device, const kalvix::RawExceptionInfo& info) override;
    void OnDeviceInfo(const kalvix::ILidarDevice* device, const kalvix::RawDeviceInfo& info) override;
    void OnNotify(const kalvix::ILidarDevice* device, int32_t code) override;

    // Runs inside OnPointCloud after the cloud was recorded, without the
    // observer's lock; gets the number of clouds seen so far.
    std::function<void(const kalvix::ILidarDevice*, std::size_t)> on_cloud;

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

    // Members read by WaitUntil predicates, which run under the lock.
    std::vector<CloudSeen> clouds_;
    std::vector<kalvix::RawExceptionInfo> exceptions_;
    std::vector<uint32_t> device_infos_;
    std::vector<int32_t> notifies_;
    std::vector<kalvix::DeviceStatistics> statistics_;
    std::size_t callbacks_ = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Opens `path` as a recording through the factory, no filters.
std::unique_ptr<kalvix::ILidarDevice> Open(const std::string& path, kalvix::ILidarObserver* observer,
                                           const std::string& filter = "", int point_port = 0, int info_port = 0,
                                           kalvix::LidarType type = kalvix::LidarType::Any);

}  // namespace player_test
