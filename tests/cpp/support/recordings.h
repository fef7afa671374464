// Recordings for the player tests: a scratch folder, a writer that speaks in
// frames and datagrams, and opening a recording through the factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/lidar.h"
#include "devicelib/protocol/wire.h"
#include "devicelib/writer/capture_writer.h"
#include "support/observer.h"

namespace support {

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

class RecordingWriter {
public:
    explicit RecordingWriter(const std::string& path, CaptureWriterOptions options = {});

    // Number of datagrams the frame takes; all get the frame's capture time
    // plus 10 µs per packet.
    int Frame(const FrameSpec& spec);
    // One points datagram of frame `counter` with packet index `index`: point
    // i has range 1 m + index · 1 cm + i · 0.1 mm, echo 1, facet i % 3.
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

// Opens `path` as a recording through the factory, no filters.
std::unique_ptr<kalvix::ILidarDevice> Open(const std::string& path, kalvix::ILidarObserver* observer,
                                           const std::string& filter = "", int point_port = 0, int info_port = 0,
                                           kalvix::LidarType type = kalvix::LidarType::Any);

}  // namespace support
