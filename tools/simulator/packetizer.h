// Turns the scene into the sensor's datagrams, frame by frame. Every frame is
// made from its index alone, so a recorder can write frames in order and a
// live sender can make them as fast as it paces them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/lidar.h"
#include "devicelib/protocol/wire.h"
#include "scene.h"

namespace kalvix::sim {

struct SimConfig {
    LidarType model = LidarType::KL32;
    uint32_t points_per_frame = 28800;
    int echoes = 1;  // 1, or 2 for pairs of echoes of one ray
    double rate_hz = 10.0;
    uint64_t start_time_ns = 1767225600000000000ULL;
    uint32_t first_counter = 0;      // frame counter of frame 0; the counter wraps
    uint32_t device_info_every = 5;  // frames between device-information datagrams; 0 none
    uint32_t serial = 20260001;
    uint64_t seed = 1;
    uint32_t corrupt_every = 0;    // flip a byte of every M-th point datagram; 0 none
    uint32_t no_return_every = 0;  // every R-th ray measures nothing (range 0); 0 none
    uint64_t latency_ns = 200000;  // from a datagram's slot to its capture time
};

// Limits of the format that a configuration must respect.
constexpr uint32_t kMaxPointsPerFrame = 65536U * static_cast<uint32_t>(devlib::wire::kMaxPointsPerPacket);

// Empty when the configuration can be used; otherwise what is wrong with it.
std::string Validate(const SimConfig& config);

uint32_t LinesOf(LidarType model);
const char* ModelName(LidarType model);

struct SimDatagram {
    enum class Kind { Points, DeviceInfo };
    Kind kind = Kind::Points;
    uint64_t time_ns = 0;      // capture time
    uint32_t frame_index = 0;  // the frame it belongs to (device information: the frame it precedes)
    uint16_t packet_index = 0;
    bool corrupted = false;  // a byte was flipped after the CRC was sealed
    std::size_t corrupted_offset = 0;
    const uint8_t* data = nullptr;  // valid during the sink call only
    std::size_t length = 0;
};

struct DeviceInfoSummary {
    uint32_t sequence = 0;
    uint32_t before_frame = 0;
    RawDeviceInfo info;
};

struct FrameSummary {
    uint32_t index = 0;
    uint32_t counter = 0;
    uint64_t stamp_ns = 0;
    uint32_t points = 0;   // point records sent
    uint32_t returns = 0;  // of them, with a measured range
    float apd_temp = 0.0F;
    int32_t pulse_code_interval = 0;
    uint32_t datagrams = 0;  // point datagrams
    bool has_device_info = false;
    DeviceInfoSummary device_info;
};

class Packetizer {
public:
    using Sink = std::function<void(const SimDatagram&)>;

    // The configuration must have passed Validate(); throws std::invalid_argument otherwise.
    explicit Packetizer(const SimConfig& config);

    const SimConfig& config() const { return config_; }
    uint32_t datagrams_per_frame() const { return datagrams_per_frame_; }
    uint64_t FrameStamp(uint32_t index) const;

    // Sends the device-information datagram due before frame `index`, if
    // any, then every point datagram of the frame, in capture-time order.
    FrameSummary EmitFrame(uint32_t index, const Sink& sink);

private:
    // What a ray is in every frame: where it points, when in the frame it is
    // measured and what it meets of the fixed scene.
    struct Ray {
        devlib::wire::WirePoint point;  // channel, azimuth, elevation, facet and time offset; range and intensity unset
        Vec3 direction;
        Scene::Fixed fixed{};
        Scene::Crossing lane;
        bool no_return = false;
    };
    // Shared by copies of a packetiser (the stream's workers): made once.
    using RayTable = std::vector<Ray>;

    Ray MakeRay(uint32_t ray) const;
    void FillPoints(uint32_t index, double time_s, uint32_t first, uint32_t count, uint32_t& returns);
    DeviceInfoSummary MakeDeviceInfo(uint32_t index) const;

    SimConfig config_;
    Scene scene_;
    uint32_t lines_ = 0;
    uint32_t rays_ = 0;
    uint32_t columns_ = 0;
    uint32_t datagrams_per_frame_ = 0;
    uint64_t period_ns_ = 0;
    std::shared_ptr<const RayTable> rays_table_;  // none for frames too large to keep one
    devlib::wire::WirePoint points_[devlib::wire::kMaxPointsPerPacket];
    uint8_t buffer_[devlib::wire::kMaxDatagram] = {};
};

}  // namespace kalvix::sim
