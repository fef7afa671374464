#include "devicelib/capture/udp.h"

#include "devicelib/base/byte_reader.h"

namespace kalvix::devlib {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint32_t kFamilyInet = 2;          // AF_INET on every system writing loopback captures
constexpr std::size_t kEthernetTypeAt = 12;  // after the two MAC addresses
constexpr std::size_t kVlanTci = 2;          // a tag's field between its TPID and the next type
constexpr std::size_t kSllProtocolAt = 14;
constexpr std::size_t kSll2Header = 20;  // protocol first
constexpr std::size_t kIpv4MinHeader = 20;
constexpr uint16_t kUdpHeader = 8;
constexpr uint8_t kProtoUdp = 17;
constexpr uint16_t kIpMoreFragments = 0x2000;
constexpr uint16_t kIpFragmentOffset = 0x1FFF;

// Positions the reader at the IPv4 header inside the frame, or says why
// there is none. Link headers are big-endian unless said otherwise.
UdpExtract LinkPayload(uint32_t link_type, ByteReader& f) {
    uint16_t type = 0;
    switch (link_type) {
        case link::kNull: {
            // The family is in the writer's byte order, which the capture does
            // not record; 2 reads as 2 or as 2 << 24, never as another family.
            const uint8_t* family = nullptr;
            if (!f.ReadBytes(4, family)) {
                return UdpExtract::Malformed;
            }
            return bytes::Load32(family, ByteOrder::Little) == kFamilyInet ||
                           bytes::Load32(family, ByteOrder::Big) == kFamilyInet
                       ? UdpExtract::Ok
                       : UdpExtract::NotUdp;
        }
        case link::kLoop: {
            uint32_t family = 0;
            if (!f.ReadU32(family)) {
                return UdpExtract::Malformed;
            }
            return family == kFamilyInet ? UdpExtract::Ok : UdpExtract::NotUdp;
        }
        case link::kEthernet:
            if (!f.Skip(kEthernetTypeAt) || !f.ReadU16(type)) {
                return UdpExtract::Malformed;
            }
            // Each tag is TPID (already read as `type`), TCI, then the next type.
            while (type == kEtherVlan || type == kEtherQinQ) {
                if (!f.Skip(kVlanTci) || !f.ReadU16(type)) {
                    return UdpExtract::Malformed;
                }
            }
            return type == kEtherIpv4 ? UdpExtract::Ok : UdpExtract::NotUdp;
        case link::kLinuxSll:
            if (!f.Skip(kSllProtocolAt) || !f.ReadU16(type)) {
                return UdpExtract::Malformed;
            }
            return type == kEtherIpv4 ? UdpExtract::Ok : UdpExtract::NotUdp;
        case link::kLinuxSll2:
            if (!f.ReadU16(type) || !f.Skip(kSll2Header - 2)) {
                return UdpExtract::Malformed;
            }
            return type == kEtherIpv4 ? UdpExtract::Ok : UdpExtract::NotUdp;
        case link::kRaw:
        case link::kRawLegacy12:
        case link::kRawLegacy14:
        case link::kIpv4:
            return UdpExtract::Ok;
        default:
            return UdpExtract::NotUdp;
    }
}

}  // namespace

UdpExtract ExtractUdp(uint32_t link_type, const uint8_t* frame, uint32_t caplen, UdpDatagram& out) {
    ByteReader f(frame, caplen, ByteOrder::Big);
    const UdpExtract r = LinkPayload(link_type, f);
    if (r != UdpExtract::Ok) {
        return r;
    }

    ByteReader ip;
    f.ReadSub(f.remaining(), ip);
    const std::size_t avail = ip.size();
    uint8_t version_ihl = 0;
    if (!ip.ReadU8(version_ihl)) {
        return UdpExtract::Malformed;
    }
    if ((version_ihl >> 4) != 4) {
        return UdpExtract::NotUdp;  // raw links also carry IPv6
    }
    uint8_t tos = 0;
    uint16_t total = 0;
    uint16_t id = 0;
    uint16_t frag = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint16_t checksum = 0;
    uint32_t src_ip = 0;
    uint32_t dst_ip = 0;
    ip.ReadU8(tos);
    ip.ReadU16(total);
    ip.ReadU16(id);
    ip.ReadU16(frag);
    ip.ReadU8(ttl);
    ip.ReadU8(protocol);
    ip.ReadU16(checksum);
    ip.ReadU32(src_ip);
    ip.ReadU32(dst_ip);
    if (!ip.ok()) {
        return UdpExtract::Malformed;
    }
    const std::size_t ihl = static_cast<std::size_t>(version_ihl & 0x0F) * 4;
    if (ihl < kIpv4MinHeader || ihl > avail) {
        return UdpExtract::Malformed;
    }
    // Protocol and fragments are decided before the lengths, so traffic that
    // is not ours (a TCP segment cut by the snap length, say) is NotUdp, not
    // Malformed. Any fragment, the first included, belongs to a datagram too
    // large to be one of ours.
    if (protocol != kProtoUdp) {
        return UdpExtract::NotUdp;
    }
    if ((frag & (kIpMoreFragments | kIpFragmentOffset)) != 0) {
        return UdpExtract::NotUdp;
    }
    // A total length below the captured bytes is fine: Ethernet pads short
    // frames; what lies beyond it is not looked at.
    ByteReader udp;
    if (total < ihl || !ip.Seek(ihl) || !ip.ReadSub(total - ihl, udp)) {
        return UdpExtract::Malformed;
    }
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint16_t udp_len = 0;
    const uint8_t* payload = nullptr;
    // Checksums are not verified: captures taken on the sending host carry
    // the values left for the network card to fill in.
    if (!udp.ReadU16(src_port) || !udp.ReadU16(dst_port) || !udp.ReadU16(udp_len) || !udp.Skip(2) ||
        udp_len < kUdpHeader || !udp.ReadBytes(udp_len - kUdpHeader, payload)) {
        return UdpExtract::Malformed;
    }
    out.src_ip = src_ip;
    out.dst_ip = dst_ip;
    out.src_port = src_port;
    out.dst_port = dst_port;
    out.payload = payload;
    out.length = udp_len - kUdpHeader;
    return UdpExtract::Ok;
}

}  // namespace kalvix::devlib
