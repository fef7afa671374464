// A sensor for the live reception tests: free loopback ports, datagrams, and
// a sender that speaks in frames and datagrams from a loopback address of its
// choice. Everything stays on loopback: the device listens on 127.0.0.1 and
// the senders bind 127.x.y.z addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/lidar.h"
#include "devicelib/live/live_device.h"
#include "devicelib/live/udp_socket.h"
#include "devicelib/protocol/wire.h"
#include "support/observer.h"

namespace support {

namespace wire = kalvix::devlib::wire;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kSensor = "127.1.1.1";
constexpr const char* kStranger = "127.2.2.2";

// Distinct UDP ports that were free on 127.0.0.1 a moment ago.
std::vector<uint16_t> FreePorts(std::size_t count);

// A socket that holds 127.0.0.1:port (or another address), as another program would.
kalvix::devlib::UniqueFd Occupy(uint16_t port, const std::string& address = kHost);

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
    // The datagrams in one segmented send (UDP_SEGMENT), which the kernel
    // may hand a receiver in one piece: all of one size, the last maybe
    // shorter. False where the kernel cannot send so.
    bool SendRun(uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams);
    // Packets 0 .. packets-1 of a frame, the last flagged, except the indexes in `skip`.
    void Frame(uint16_t port, uint32_t counter, int packets, const std::vector<int>& skip = {}, bool last_flag = true);

private:
    kalvix::devlib::UniqueFd fd_;
};

// The sensor kSensor of model KL32, received on kHost with a small ring.
kalvix::devlib::LiveConfig Config(uint16_t point_port, uint16_t info_port);

}  // namespace support
