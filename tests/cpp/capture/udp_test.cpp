/*
 * Checks that ExtractUdp finds the UDP datagram in a captured frame, or says why there is none,
 * for the link types and header shapes in one table. Cases() pairs each frame with the expected
 * verdict and, for Ok, the fields to report; the first test compares these and the second cuts the
 * Ok frames at every length. The last test feeds files made by text2pcap and editcap through
 * CaptureReader into ExtractUdp, so the two are also tried together on input not built by the
 * helpers here.
 */
#include "devicelib/capture/udp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "capture/capture_bytes.h"
#include "devicelib/capture/capture_reader.h"

namespace kalvix::devlib {
namespace {

using namespace testbytes;

struct UdpCase {
    const char* name;
    uint32_t link;
    Bytes frame;
    UdpExtract want;
    Ipv4Fields ip;  // what an Ok result must report
};

Bytes WithIp(const Bytes& link_header, const Ipv4Fields& ip) { return Cat({link_header, Ipv4Udp(ip)}); }

// The 16-byte header ends with the protocol, so the "cut" case keeps 15 bytes and loses half of
// that field.
Bytes Sll(uint16_t proto) { return Writer(true).u16(0).u16(1).u16(6).raw(Pattern(8, 0)).u16(proto).bytes(); }
// Version 2 puts the protocol first and is 2 + 2 + 4 + 2 + 1 + 1 + 8 = 20 bytes long. A cut to 19
// still shows the protocol, yet the frame has to be reported as malformed.
Bytes Sll2(uint16_t proto) {
    return Writer(true).u16(proto).u16(0).u32(3).u16(1).u8(0).u8(6).raw(Pattern(8, 0)).bytes();
}

std::vector<UdpCase> Cases() {
    Ipv4Fields ip;
    Ipv4Fields opts = ip;
    // IHL counts 4-byte words: 5 for the fixed header plus 40 / 4 = 10 for options gives 15, the
    // most its 4 bits can hold.
    opts.options = Pattern(40, 0x11);  // IHL 15
    Ipv4Fields one_opt = ip;
    one_opt.options = {0x94, 0x04, 0, 0};  // router alert, IHL 6
    Ipv4Fields empty = ip;
    // A datagram without payload is valid. Ethernet pads such a short frame: 14 + 20 + 8 = 42
    // bytes plus 18 of padding make 60, and the padding must not appear as payload.
    empty.payload = {};
    // Copies the default fields and lets the caller change them, so a case differs from a good
    // packet only in what it sets.
    auto with = [&](auto change) {
        Ipv4Fields s = ip;
        change(s);
        return s;
    };
    const Bytes eth = EthernetHeader({0x0800});
    // NotUdp marks frames that carry something else, Malformed those whose headers or lengths do
    // not fit. The family in a null header may be in either byte order, in a loop header only
    // big-endian. A total length of 27 leaves 7 bytes after the 20-byte IP header, one too few for
    // UDP. Fragments are NotUdp whether they have the more-fragments flag (0x2000), an offset
    // (0x00B9 is 185 * 8 = 1480 bytes) or the smallest offset, 1.
    std::vector<UdpCase> c = {
        {"ethernet", link::kEthernet, WithIp(eth, ip), UdpExtract::Ok, ip},
        {"ethernet, one VLAN tag", link::kEthernet, WithIp(EthernetHeader({0x8100, 0x0800}), ip), UdpExtract::Ok, ip},
        {"ethernet, stacked tags", link::kEthernet, WithIp(EthernetHeader({0x88A8, 0x8100, 0x8100, 0x0800}), ip),
         UdpExtract::Ok, ip},
        {"ethernet padding after the datagram", link::kEthernet, Cat({WithIp(eth, empty), Bytes(18, 0)}),
         UdpExtract::Ok, empty},
        {"ethernet IPv6", link::kEthernet, WithIp(EthernetHeader({0x86DD}), ip), UdpExtract::NotUdp, {}},
        {"ethernet ARP under a tag",
         link::kEthernet,
         WithIp(EthernetHeader({0x8100, 0x0806}), ip),
         UdpExtract::NotUdp,
         {}},
        {"ethernet header cut", link::kEthernet, Head(eth, 13), UdpExtract::Malformed, {}},
        {"ethernet tag cut", link::kEthernet, Head(EthernetHeader({0x8100, 0x0800}), 16), UdpExtract::Malformed, {}},
        {"null, little-endian family", link::kNull, WithIp(Writer(false).u32(2).bytes(), ip), UdpExtract::Ok, ip},
        {"null, big-endian family", link::kNull, WithIp(Writer(true).u32(2).bytes(), ip), UdpExtract::Ok, ip},
        {"null, IPv6 family", link::kNull, WithIp(Writer(false).u32(24).bytes(), ip), UdpExtract::NotUdp, {}},
        {"null cut", link::kNull, {2, 0, 0}, UdpExtract::Malformed, {}},
        {"loop", link::kLoop, WithIp(Writer(true).u32(2).bytes(), ip), UdpExtract::Ok, ip},
        {"loop, little-endian family", link::kLoop, WithIp(Writer(false).u32(2).bytes(), ip), UdpExtract::NotUdp, {}},
        {"linux cooked", link::kLinuxSll, WithIp(Sll(0x0800), ip), UdpExtract::Ok, ip},
        {"linux cooked IPv6", link::kLinuxSll, WithIp(Sll(0x86DD), ip), UdpExtract::NotUdp, {}},
        {"linux cooked cut", link::kLinuxSll, Head(Sll(0x0800), 15), UdpExtract::Malformed, {}},
        {"linux cooked v2", link::kLinuxSll2, WithIp(Sll2(0x0800), ip), UdpExtract::Ok, ip},
        {"linux cooked v2 IPv6", link::kLinuxSll2, WithIp(Sll2(0x86DD), ip), UdpExtract::NotUdp, {}},
        {"linux cooked v2 cut", link::kLinuxSll2, Head(Sll2(0x0800), 19), UdpExtract::Malformed, {}},
        {"raw 101", link::kRaw, Ipv4Udp(ip), UdpExtract::Ok, ip},
        {"raw 12", link::kRawLegacy12, Ipv4Udp(ip), UdpExtract::Ok, ip},
        {"raw 14", link::kRawLegacy14, Ipv4Udp(ip), UdpExtract::Ok, ip},
        {"ipv4 228", link::kIpv4, Ipv4Udp(ip), UdpExtract::Ok, ip},
        {"raw IPv6", link::kRaw, Ipv4Udp(with([](Ipv4Fields& s) { s.version = 6; })), UdpExtract::NotUdp, {}},
        {"unknown link type", 147, Ipv4Udp(ip), UdpExtract::NotUdp, {}},
        {"empty raw frame", link::kRaw, {}, UdpExtract::Malformed, {}},
        {"IPv4 options, IHL 15", link::kEthernet, WithIp(eth, opts), UdpExtract::Ok, opts},
        {"IPv4 option, IHL 6", link::kRaw, Ipv4Udp(one_opt), UdpExtract::Ok, one_opt},
        {"IHL 4", link::kRaw, Ipv4Udp(with([](Ipv4Fields& s) { s.ihl = 4; })), UdpExtract::Malformed, {}},
        {"IHL beyond the frame",
         link::kRaw,
         Head(Ipv4Udp(with([](Ipv4Fields& s) { s.ihl = 15; })), 40),
         UdpExtract::Malformed,
         {}},
        {"IP header cut", link::kRaw, Head(Ipv4Udp(ip), 19), UdpExtract::Malformed, {}},
        {"total length beyond the frame",
         link::kRaw,
         Ipv4Udp(with([](Ipv4Fields& s) { s.total = 41; })),
         UdpExtract::Malformed,
         {}},
        {"total length below the header",
         link::kRaw,
         Ipv4Udp(with([](Ipv4Fields& s) { s.total = 19; })),
         UdpExtract::Malformed,
         {}},
        {"no room for a UDP header",
         link::kRaw,
         Ipv4Udp(with([](Ipv4Fields& s) { s.total = 27; })),
         UdpExtract::Malformed,
         {}},
        {"TCP", link::kRaw, Ipv4Udp(with([](Ipv4Fields& s) { s.proto = 6; })), UdpExtract::NotUdp, {}},
        {"first fragment", link::kRaw, Ipv4Udp(with([](Ipv4Fields& s) { s.frag = 0x2000; })), UdpExtract::NotUdp, {}},
        {"later fragment", link::kRaw, Ipv4Udp(with([](Ipv4Fields& s) { s.frag = 0x00B9; })), UdpExtract::NotUdp, {}},
        {"last fragment", link::kRaw, Ipv4Udp(with([](Ipv4Fields& s) { s.frag = 0x0001; })), UdpExtract::NotUdp, {}},
        {"UDP length 7", link::kRaw, Ipv4Udp(with([](Ipv4Fields& s) { s.udp_len = 7; })), UdpExtract::Malformed, {}},
        {"UDP length beyond the IP payload",
         link::kRaw,
         Ipv4Udp(with([](Ipv4Fields& s) { s.udp_len = 21; })),
         UdpExtract::Malformed,
         {}},
    };
    // A UDP length below the IP payload bounds the datagram.
    Ipv4Fields shorter = with([](Ipv4Fields& s) { s.udp_len = 8 + 5; });
    // The frame is built from the full payload, while the expectation keeps only the 13 - 8 = 5
    // bytes that the UDP length covers. Trimming the payload before building would remove the
    // surplus this case is about.
    Ipv4Fields shorter_want = shorter;
    shorter_want.payload.resize(5);
    c.push_back({"UDP length below the IP payload", link::kRaw, Ipv4Udp(shorter), UdpExtract::Ok, shorter_want});
    return c;
}

TEST(ExtractUdp, LinkTypesAndHeaders) {
    for (const UdpCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // An exactly sized heap copy, so any read past caplen shows under ASan.
        const std::vector<uint8_t> frame(c.frame);
        UdpDatagram d;
        // For results other than Ok the contents of d are not looked at.
        ASSERT_EQ(ExtractUdp(c.link, frame.data(), uint32_t(frame.size()), d), c.want);
        if (c.want != UdpExtract::Ok) {
            continue;
        }
        EXPECT_EQ(d.src_ip, c.ip.src);
        EXPECT_EQ(d.dst_ip, c.ip.dst);
        EXPECT_EQ(d.src_port, c.ip.sport);
        EXPECT_EQ(d.dst_port, c.ip.dport);
        ASSERT_EQ(d.length, c.ip.payload.size());
        // The payload has to point into the frame itself and lie wholly inside it. Both bounds are
        // fatal checks because the comparison below reads through that pointer.
        ASSERT_GE(d.payload, frame.data());
        ASSERT_LE(d.payload + d.length, frame.data() + frame.size());
        EXPECT_EQ(Bytes(d.payload, d.payload + d.length), c.ip.payload);
    }
}

// Every cut of a good frame is refused, and none reads past the cut.
TEST(ExtractUdp, EveryTruncationIsMalformed) {
    for (const UdpCase& c : Cases()) {
        // (Padding past the datagram may be cut freely.)
        if (c.want != UdpExtract::Ok || std::string(c.name).find("padding") != std::string::npos) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // Starts at 0, where the vector is empty and data() may be null. Even a cut before the
        // protocol field must give Malformed and not NotUdp.
        for (size_t n = 0; n < c.frame.size(); ++n) {
            const std::vector<uint8_t> cut(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(n));
            UdpDatagram d;
            EXPECT_EQ(ExtractUdp(c.link, cut.data(), uint32_t(n), d), UdpExtract::Malformed) << n;
        }
    }
}

// Files written by a standard tool, read back as pcap, nanosecond pcap and
// pcapng: same datagrams, same times.
TEST(ExtractUdp, FilesFromStandardTools) {
    // The shell command fails if either tool is absent, and the test is then skipped.
    if (std::system("which text2pcap editcap >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "text2pcap/editcap not found";
    }
    // The process id keeps test runs going on at the same time from overwriting each other's
    // files.
    const std::string base = ::testing::TempDir() + "kalvix_tool_" + std::to_string(::getpid());
    const std::string text = base + ".txt";
    {
        // The inner scope closes the stream, so the text is flushed to disk before the tool reads
        // it.
        std::ofstream t(text);
        // Two packets with time stamps, payload only; the tool adds Ethernet, IPv4 and UDP.
        t << "2023-11-14 22:13:20.250000\n0000  de ad be ef 01 02 03\n"
          << "2023-11-14 22:13:21.500001\n0000  00 11 22 33 44 55 66 77 88 99\n";
    }
    const std::string pcap = base + ".pcap", nsec = base + ".nsec.pcap", ng = base + ".pcapng";
    // Runs on every return from the test, including one caused by a failed ASSERT. Removing a file
    // that was never created just fails without effect.
    struct Cleanup {
        std::vector<std::string> paths;
        ~Cleanup() {
            for (const std::string& p : paths) {
                std::remove(p.c_str());
            }
        }
    } cleanup{{text, pcap, nsec, ng}};
    // TZ=UTC is needed because the text has no time zone; in local time the expected values would
    // be off by the zone's offset. The && chain stops at the first tool that fails.
    const std::string cmd =
        "TZ=UTC text2pcap -q -F pcap -t '%Y-%m-%d %H:%M:%S.%f' -4 10.1.2.3,10.1.2.4 -u 41000,42000 " + text + " " +
        pcap + " && editcap -F nsecpcap " + pcap + " " + nsec + " && editcap -F pcapng " + pcap + " " + ng;
    // The parentheses make the redirection cover all three commands and not just the last.
    ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0) << cmd;

    const std::vector<Bytes> payloads = {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03},
                                         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}};
    // 2023-11-14 22:13:20 UTC is 1700000000 s. The second stamp, 21.500001 s, checks that the last
    // microsecond digit survives the conversions.
    const std::vector<uint64_t> times = {1700000000250000000ull, 1700000001500001000ull};
    for (const std::string& path : {pcap, nsec, ng}) {
        SCOPED_TRACE(path);
        CaptureReader reader(path);
        CaptureRecord r;
        size_t i = 0;
        while (reader.Next(r)) {
            // Fatal, so that an extra record cannot index past the expected lists.
            ASSERT_LT(i, payloads.size());
            UdpDatagram d;
            ASSERT_EQ(ExtractUdp(r.link_type, r.data, r.caplen, d), UdpExtract::Ok);
            EXPECT_EQ(d.src_ip, 0x0A010203u);
            EXPECT_EQ(d.dst_ip, 0x0A010204u);
            EXPECT_EQ(d.src_port, 41000);
            EXPECT_EQ(d.dst_port, 42000);
            EXPECT_EQ(Bytes(d.payload, d.payload + d.length), payloads[i]);
            EXPECT_EQ(r.time_ns, times[i]);
            ++i;
        }
        // Catches a file that yields too few records, which the loop alone would let pass.
        EXPECT_EQ(i, payloads.size());
        EXPECT_EQ(reader.end(), CaptureEnd::EndOfFile) << reader.end_message();
    }
}

}  // namespace
}  // namespace kalvix::devlib
