// Finds the IPv4/UDP datagram inside a link-layer frame of a capture record.
#pragma once

#include <cstdint>

namespace kalvix::devlib {

// Link-layer types a capture may use for IPv4 traffic.
namespace link {
constexpr uint32_t kNull = 0;          // BSD loopback, 4-byte family in the writer's byte order
constexpr uint32_t kEthernet = 1;      // with any number of 802.1Q / 802.1ad tags
constexpr uint32_t kRawLegacy12 = 12;  // raw IP on some systems
constexpr uint32_t kRawLegacy14 = 14;  // raw IP on some others
constexpr uint32_t kRaw = 101;
constexpr uint32_t kLoop = 108;  // OpenBSD loopback, big-endian family
constexpr uint32_t kLinuxSll = 113;
constexpr uint32_t kIpv4 = 228;
constexpr uint32_t kLinuxSll2 = 276;
}  // namespace link

struct UdpDatagram {
    uint32_t src_ip = 0;  // host byte order: 192.168.1.201 is 0xC0A801C9
    uint32_t dst_ip = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    const uint8_t* payload = nullptr;  // points into the frame given to ExtractUdp
    uint32_t length = 0;               // UDP payload bytes (UDP length - 8)
};

enum class UdpExtract {
    Ok,
    NotUdp,     // another link type, EtherType, IP version or protocol; or a non-first fragment
    Malformed,  // a header is shorter than it claims, or lengths disagree with what was captured
};

// Never reads outside [frame, frame + caplen).
UdpExtract ExtractUdp(uint32_t link_type, const uint8_t* frame, uint32_t caplen, UdpDatagram& out);

}  // namespace kalvix::devlib
