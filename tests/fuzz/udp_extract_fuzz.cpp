// The IPv4/UDP extraction for every link type the capture reader hands on.
// The first byte picks the link type (fuzz_support.h), the rest is the
// frame. The verdict and the datagram must match a plain reading of the
// headers written out below, and an IPv4 packet must give the same datagram
// whichever link layer carries it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devicelib/base/byte_reader.h"
#include "devicelib/capture/udp.h"
#include "fuzz_support.h"

namespace {

namespace link = kalvix::devlib::link;
using kalvix::devlib::ByteOrder;
using kalvix::devlib::ExtractUdp;
using kalvix::devlib::UdpDatagram;
using kalvix::devlib::UdpExtract;
namespace bytes = kalvix::devlib::bytes;

// payload_at and udp mean something only when the verdict is Ok. The payload's place is kept as an
// offset, not in udp.payload, and Check turns it into a pointer into the frame.
struct Expected {
    UdpExtract verdict = UdpExtract::NotUdp;
    std::size_t payload_at = 0;  // offset in the frame
    UdpDatagram udp;
};

// Does no bounds check: the caller must have made sure that at + 2 bytes exist.
FUZZ_REFERENCE uint16_t Be16(const std::vector<uint8_t>& f, std::size_t at) {
    return bytes::Load16(f.data() + at, ByteOrder::Big);
}
FUZZ_REFERENCE uint32_t Be32(const std::vector<uint8_t>& f, std::size_t at) {
    return bytes::Load32(f.data() + at, ByteOrder::Big);
}

// Where the IPv4 header starts, by the link layer's layout; NotUdp or
// Malformed when there is none.
FUZZ_REFERENCE UdpExtract IpStart(uint32_t link_type, const std::vector<uint8_t>& f, std::size_t& at) {
    // The offset may be set even when the verdict is NotUdp, so the caller uses it only after Ok.
    const std::size_t n = f.size();
    switch (link_type) {
        case link::kNull:
            if (n < 4) {
                return UdpExtract::Malformed;
            }
            at = 4;
            // This field is in the byte order of the capturing host, so both 00 00 00 02 and 02 00
            // 00 00 count as IPv4. The kLoop case below accepts only the first.
            return Be32(f, 0) == 2 || bytes::Load32(f.data(), ByteOrder::Little) == 2 ? UdpExtract::Ok
                                                                                      : UdpExtract::NotUdp;
        case link::kLoop:
            if (n < 4) {
                return UdpExtract::Malformed;
            }
            at = 4;
            return Be32(f, 0) == 2 ? UdpExtract::Ok : UdpExtract::NotUdp;
        case link::kEthernet: {
            std::size_t type_at = 12;
            // Steps over any number of VLAN tags of four bytes each. Untagged, the type is at 12
            // and the packet at 14; with one tag they are at 16 and 18. The loop ends because
            // type_at grows until a type that is no tag is found or the frame runs out, which is
            // Malformed.
            for (;;) {
                if (n < type_at + 2) {
                    return UdpExtract::Malformed;
                }
                const uint16_t type = Be16(f, type_at);
                if (type != 0x8100 && type != 0x88A8) {
                    at = type_at + 2;
                    return type == 0x0800 ? UdpExtract::Ok : UdpExtract::NotUdp;
                }
                type_at += 4;
            }
        }
        case link::kLinuxSll:
            if (n < 16) {
                return UdpExtract::Malformed;
            }
            at = 16;
            // The protocol is in the last two bytes of this 16-byte header, but in the first two
            // of the 20-byte one below.
            return Be16(f, 14) == 0x0800 ? UdpExtract::Ok : UdpExtract::NotUdp;
        case link::kLinuxSll2:
            if (n < 20) {
                return UdpExtract::Malformed;
            }
            at = 20;
            return Be16(f, 0) == 0x0800 ? UdpExtract::Ok : UdpExtract::NotUdp;
        case link::kRaw:
        case link::kRawLegacy12:
        case link::kRawLegacy14:
        case link::kIpv4:
            // With no link header there is nothing to check, so even an empty frame is Ok here;
            // Reference then finds it Malformed.
            at = 0;
            return UdpExtract::Ok;
        default:
            return UdpExtract::NotUdp;
    }
}

// The IPv4 header, then UDP, as the header comments of udp.h describe them.
FUZZ_REFERENCE Expected Reference(uint32_t link_type, const std::vector<uint8_t>& f) {
    Expected e;
    std::size_t ip = 0;
    e.verdict = IpStart(link_type, f, ip);
    if (e.verdict != UdpExtract::Ok) {
        return e;
    }
    const std::size_t avail = f.size() - ip;
    // Set ahead of the checks, so each early return below that doesn't change it means Malformed.
    e.verdict = UdpExtract::Malformed;
    if (avail < 1) {
        return e;
    }
    // The version is judged before the header's length: a lone byte 0x60 is NotUdp, while a lone
    // 0x45 is Malformed.
    if ((f[ip] >> 4) != 4) {
        e.verdict = UdpExtract::NotUdp;
        return e;
    }
    if (avail < 20) {
        return e;
    }
    // The low four bits count 32-bit words, so 0x45 means 5 * 4 = 20 bytes, the smallest length
    // accepted.
    const std::size_t ihl = static_cast<std::size_t>(f[ip] & 0x0F) * 4;
    const std::size_t total = Be16(f, ip + 2);
    const uint16_t frag = Be16(f, ip + 6);
    if (ihl < 20 || ihl > avail) {
        return e;
    }
    // The mask takes in the more-fragments bit (0x2000) and the 13-bit offset, but not
    // don't-fragment: 0x4000 passes, while 0x2000, a first fragment, is NotUdp. A bad header
    // length was ruled out above, so it is Malformed whatever the protocol.
    if (f[ip + 9] != 17 || (frag & 0x3FFF) != 0) {
        e.verdict = UdpExtract::NotUdp;
        return e;
    }
    // total < ihl must be tested first, since the unsigned subtraction would wrap. A total below
    // avail is accepted, which lets link-layer padding follow the packet. With a 20-byte header
    // the smallest total is 28.
    if (total < ihl || total > avail || total - ihl < 8) {
        return e;
    }
    const std::size_t udp = ip + ihl;
    const std::size_t udp_len = Be16(f, udp + 4);
    // The datagram may be shorter than the space the IP packet leaves, but not longer. A length of
    // exactly 8 is Ok and gives an empty payload.
    if (udp_len < 8 || udp_len > total - ihl) {
        return e;
    }
    e.verdict = UdpExtract::Ok;
    e.udp.src_ip = Be32(f, ip + 12);
    e.udp.dst_ip = Be32(f, ip + 16);
    e.udp.src_port = Be16(f, udp);
    e.udp.dst_port = Be16(f, udp + 2);
    e.udp.length = static_cast<uint32_t>(udp_len - 8);
    e.payload_at = udp + 8;
    return e;
}

const char* Name(UdpExtract v) {
    switch (v) {
        case UdpExtract::Ok:
            return "Ok";
        case UdpExtract::NotUdp:
            return "NotUdp";
        case UdpExtract::Malformed:
            return "Malformed";
    }
    return "?";
}

// The extraction of `frame` (an exact-size buffer, so a read past it is
// caught) agrees with the reference; returns the verdict.
UdpExtract Check(uint32_t link_type, const std::vector<uint8_t>& frame, const char* how) {
    // An empty frame goes in as a null pointer with size 0, so the extraction has to decide from
    // the size alone.
    UdpDatagram got;
    const UdpExtract verdict =
        ExtractUdp(link_type, frame.empty() ? nullptr : frame.data(), static_cast<uint32_t>(frame.size()), got);
    const Expected want = Reference(link_type, frame);
    const std::string what = std::string(how) + ", link type " + std::to_string(link_type);
    FUZZ_CHECK(verdict == want.verdict, what + ": " + Name(verdict) + " instead of " + Name(want.verdict));
    // The output fields are compared only for Ok. Comparing pointers demands that the payload lies
    // inside the caller's frame, not in a copy.
    if (verdict == UdpExtract::Ok) {
        FUZZ_CHECK(got.payload == frame.data() + want.payload_at, what + ": the payload is elsewhere");
        FUZZ_CHECK(got.length == want.udp.length && got.src_ip == want.udp.src_ip && got.dst_ip == want.udp.dst_ip &&
                       got.src_port == want.udp.src_port && got.dst_port == want.udp.dst_port,
                   what + ": other addresses, ports or length");
    }
    return verdict;
}

// With n == 0 nothing is read through ip, which is why a null pointer will do when only the head
// is wanted.
std::vector<uint8_t> Wrapped(const std::vector<uint8_t>& head, const uint8_t* ip, std::size_t n) {
    std::vector<uint8_t> f = head;
    f.insert(f.end(), ip, ip + n);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte is spent on the link type, so a one-byte input tests an empty frame.
    const uint32_t link_type = kalvix::fuzz::LinkTypeOf(data[0]);
    const std::vector<uint8_t> frame(data + 1, data + size);
    Check(link_type, frame, "as given");

    // The rest as an IPv4 packet: every link layer that carries IPv4 gives
    // the same verdict and datagram.
    const uint8_t* ip = data + 1;
    const std::size_t n = size - 1;
    // This verdict is the yardstick for the wrapped forms below.
    const UdpExtract raw = Check(link::kRaw, frame, "raw");
    const std::vector<uint8_t> ether = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Entry l holds the heads to try for links[l], so both arrays must keep the same order. kNull
    // has two heads, one for each byte order of its family field.
    const std::vector<std::vector<uint8_t>> heads[] = {
        {{0, 0, 0, 2}, {2, 0, 0, 0}},  {{0, 0, 0, 2}}, {Wrapped(ether, nullptr, 0)}, {std::vector<uint8_t>(16, 0)},
        {std::vector<uint8_t>(20, 0)},
    };
    const uint32_t links[] = {link::kNull, link::kLoop, link::kEthernet, link::kLinuxSll, link::kLinuxSll2};
    for (std::size_t l = 0; l < sizeof links / sizeof links[0]; ++l) {
        // Taken by value because the head is extended or patched below.
        for (std::vector<uint8_t> head : heads[l]) {
            if (links[l] == link::kEthernet) {
                // With as many tags as the input's second byte says (up to 3).
                for (int t = 0; t < (n > 0 ? ip[0] % 4 : 0); ++t) {
                    // Tag types alternate between 0x8100 and 0x88A8. The count comes from the
                    // packet's first byte: 0x45 is 69, and 69 % 4 gives one tag.
                    head.insert(head.end(), {t % 2 == 0 ? uint8_t{0x81} : uint8_t{0x88},
                                             t % 2 == 0 ? uint8_t{0x00} : uint8_t{0xA8}, 0, static_cast<uint8_t>(t)});
                }
                // The IPv4 type after the last tag is what ends the tag loop in IpStart.
                head.insert(head.end(), {0x08, 0x00});
            } else if (links[l] == link::kLinuxSll) {
                // The following byte is already 0, so the two read 0x0800.
                head[14] = 0x08;
            } else if (links[l] == link::kLinuxSll2) {
                head[0] = 0x08;
            }
            // Only verdicts are compared here: Check has already held each datagram against the
            // reference, whose addresses, ports and length depend on the IP bytes alone.
            FUZZ_CHECK(Check(links[l], Wrapped(head, ip, n), "wrapped") == raw,
                       "link type " + std::to_string(links[l]) + " reads the packet otherwise");
        }
    }
    return 0;
}
