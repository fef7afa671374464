#include "devicelib/capture/udp.h"

namespace kalvix::devlib {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint32_t kFamilyInet = 2;  // AF_INET on every system writing loopback captures
constexpr uint32_t kEthernetHeader = 14;
constexpr uint32_t kVlanTag = 4;
constexpr uint32_t kSllHeader = 16;
constexpr uint32_t kSll2Header = 20;
constexpr uint32_t kIpv4MinHeader = 20;
constexpr uint32_t kUdpHeader = 8;
constexpr uint8_t kProtoUdp = 17;
constexpr uint16_t kIpMoreFragments = 0x2000;
constexpr uint16_t kIpFragmentOffset = 0x1FFF;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

// Offset of the IPv4 header inside the frame, or the reason there is none.
UdpExtract LinkPayload(uint32_t link_type, const uint8_t* f, uint32_t caplen, uint32_t& off) {
    switch (link_type) {
        case link::kNull:
            // The family is in the writer's byte order, which the capture does
            // not record; 2 reads as 2 or as 2 << 24, never as another family.
            if (caplen < 4) {
                return UdpExtract::Malformed;
            }
            if (Le32(f) != kFamilyInet && Be32(f) != kFamilyInet) {
                return UdpExtract::NotUdp;
            }
            off = 4;
            return UdpExtract::Ok;
        case link::kLoop:
            if (caplen < 4) {
                return UdpExtract::Malformed;
            }
            if (Be32(f) != kFamilyInet) {
                return UdpExtract::NotUdp;
            }
            off = 4;
            return UdpExtract::Ok;
        case link::kEthernet: {
            if (caplen < kEthernetHeader) {
                return UdpExtract::Malformed;
            }
            uint16_t type = Be16(f + 12);
            off = kEthernetHeader;
            // Each tag is TPID (already read as `type`), TCI, then the next type.
            while (type == kEtherVlan || type == kEtherQinQ) {
                if (caplen - off < kVlanTag) {
                    return UdpExtract::Malformed;
                }
                type = Be16(f + off + 2);
                off += kVlanTag;
            }
            return type == kEtherIpv4 ? UdpExtract::Ok : UdpExtract::NotUdp;
        }
        case link::kLinuxSll:
            if (caplen < kSllHeader) {
                return UdpExtract::Malformed;
            }
            off = kSllHeader;
            return Be16(f + 14) == kEtherIpv4 ? UdpExtract::Ok : UdpExtract::NotUdp;
        case link::kLinuxSll2:
            if (caplen < kSll2Header) {
                return UdpExtract::Malformed;
            }
            off = kSll2Header;
            return Be16(f) == kEtherIpv4 ? UdpExtract::Ok : UdpExtract::NotUdp;
        case link::kRaw:
        case link::kRawLegacy12:
        case link::kRawLegacy14:
        case link::kIpv4:
            off = 0;
            return UdpExtract::Ok;
        default:
            return UdpExtract::NotUdp;
    }
}

}  // namespace

UdpExtract ExtractUdp(uint32_t link_type, const uint8_t* frame, uint32_t caplen, UdpDatagram& out) {
    if (frame == nullptr) {
        caplen = 0;
    }
    uint32_t off = 0;
    UdpExtract r = LinkPayload(link_type, frame, caplen, off);
    if (r != UdpExtract::Ok) {
        return r;
    }

    const uint8_t* ip = frame + off;
    const uint32_t avail = caplen - off;
    if (avail < 1) {
        return UdpExtract::Malformed;
    }
    if ((ip[0] >> 4) != 4) {
        return UdpExtract::NotUdp;  // raw links also carry IPv6
    }
    if (avail < kIpv4MinHeader) {
        return UdpExtract::Malformed;
    }
    const uint32_t ihl = static_cast<uint32_t>(ip[0] & 0x0F) * 4;
    if (ihl < kIpv4MinHeader || ihl > avail) {
        return UdpExtract::Malformed;
    }
    // Protocol and fragments are decided before the lengths, so traffic that
    // is not ours (a TCP segment cut by the snap length, say) is NotUdp, not
    // Malformed. Any fragment, the first included, belongs to a datagram too
    // large to be one of ours.
    if (ip[9] != kProtoUdp) {
        return UdpExtract::NotUdp;
    }
    const uint16_t frag = Be16(ip + 6);
    if ((frag & (kIpMoreFragments | kIpFragmentOffset)) != 0) {
        return UdpExtract::NotUdp;
    }
    const uint32_t total = Be16(ip + 2);
    // A total length below the captured bytes is fine: Ethernet pads short frames.
    if (total < ihl || total > avail) {
        return UdpExtract::Malformed;
    }
    const uint32_t ip_payload = total - ihl;
    if (ip_payload < kUdpHeader) {
        return UdpExtract::Malformed;
    }
    const uint8_t* udp = ip + ihl;
    const uint32_t udp_len = Be16(udp + 4);
    if (udp_len < kUdpHeader || udp_len > ip_payload) {
        return UdpExtract::Malformed;
    }
    // Checksums are not verified: captures taken on the sending host carry
    // the values left for the network card to fill in.
    out.src_ip = Be32(ip + 12);
    out.dst_ip = Be32(ip + 16);
    out.src_port = Be16(udp);
    out.dst_port = Be16(udp + 2);
    out.payload = udp + kUdpHeader;
    out.length = udp_len - kUdpHeader;
    return UdpExtract::Ok;
}

}  // namespace kalvix::devlib
